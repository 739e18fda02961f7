// NF4 linear layer: weights of 4-bit NormalFloat codes with an absmax byte
// per 64 values and an f32 scale per 16,384, always kept on the host.  The
// output holds a reference to the weights for the layer's backward pass,
// which runs the same kernel transposed.
#include <algorithm>

#include "tensor/quant.h"

// The published NormalFloat4 code book as f32 bit patterns, except code 6,
// one step further from zero than the published f32 (0xbdba7871).
const uint32_t vn_nf4_code_bits[16] = {
    0xbf800000, 0xbf3239b1, 0xbf066b30, 0xbeca32a0, 0xbe91a24d, 0xbe3d353f, 0xbdba7872, 0x00000000,
    0x3da2faff, 0x3e24cae3, 0x3e7c04dd, 0x3ead033a, 0x3ee1a4b8, 0x3f1007ab, 0x3f3913b3, 0x3f800000,
};

namespace {

constexpr int64_t kRows = 8;
constexpr int64_t kTile = 32;

// Words of the three parts for E elements.
struct nf4_layout {
  int64_t codes, absmax, scales;
};

nf4_layout layout_of(int64_t e) {
  const int64_t groups = (e + 63) / 64;
  return {(e + 7) / 8, (groups + 3) / 4, (groups + 255) / 256};
}

float code_value(unsigned code) {
  float f;
  std::memcpy(&f, &vn_nf4_code_bits[code], 4);
  return f;
}

template <void (*Range)(const vn_nf4_linear_job&, int64_t, int64_t, float*)>
void dequantize_nf4(const void* job, int64_t first, int64_t n, float* out) {
  Range(*static_cast<const vn_nf4_linear_job*>(job), first, n, out);
}

// out[r][k] += sum over n of x[r][n] w(k, n) for the c inputs from k0, the
// sum in f64 and the addition into out in f32.
void transposed_tile(const vn_nf4_linear_job& job, int64_t r0, int64_t rows, int64_t k0, int64_t c) {
  float w[kTile];
  for (int64_t k = k0; k < k0 + c; k++) {
    double acc[kRows] = {};
    for (int64_t p = 0; p < job.n; p += kTile) {
      const int64_t run = std::min(kTile, job.n - p);
      vn_nf4_dequantize_range(job, k * job.n + p, run, w);
      for (int64_t r = 0; r < rows; r++)
        for (int64_t j = 0; j < run; j++)
          acc[r] = acc[r] + static_cast<double>(job.x[(r0 + r) * job.n + p + j]) * static_cast<double>(w[j]);
    }
    for (int64_t r = 0; r < rows; r++) {
      float& o = job.out[(r0 + r) * job.k + k];
      o = o + static_cast<float>(acc[r]);
    }
  }
}

// The outputs of one item: a group of up to 8 rows and a tile of 32
// outputs (forward) or inputs (transposed).  Every output's sum is the
// same whichever item computes it.
int64_t tiles_of(const vn_nf4_linear_job& job) { return ((job.mode == 0 ? job.n : job.k) + kTile - 1) / kTile; }

void nf4_linear_worker(void* context, int64_t first, int64_t end) {
  const auto& job = *static_cast<const vn_nf4_linear_job*>(context);
  if (job.mode == 0) {
    const vn_quant_rows rows{
        &job,
        vn_simd_avx2() ? dequantize_nf4<vn_nf4_dequantize_range_avx2> : dequantize_nf4<vn_nf4_dequantize_range>,
        job.x,
        job.bias,
        job.out,
        job.m,
        job.k,
        job.n};
    vn_quant_forward_items(rows, kTile, first, end);
    return;
  }
  const int64_t tiles = tiles_of(job);
  for (int64_t item = first; item < end; item++) {
    const int64_t r0 = (item / tiles) * kRows, k0 = (item % tiles) * kTile;
    transposed_tile(job, r0, std::min(kRows, job.m - r0), k0, std::min(kTile, job.k - k0));
  }
}

}  // namespace

// The absmax byte and the scale are read once per run inside one group of 64.
void vn_nf4_dequantize_range(const vn_nf4_linear_job& job, int64_t first, int64_t n, float* out) {
  const int64_t end = first + n;
  for (int64_t e = first; e < end;) {
    const double factor =
        static_cast<double>(job.scales[e / 16384]) * (static_cast<double>(job.absmax[e / 64]) / 255.0);
    for (const int64_t stop = std::min(end, (e / 64 + 1) * 64); e < stop; e++) {
      const unsigned code = (job.codes[e / 2] >> (4 * (e & 1))) & 15u;
      *out++ = static_cast<float>(static_cast<double>(code_value(code)) * factor);
    }
  }
}

int64_t vn_nf4_weight_bytes(int64_t elements) {
  const nf4_layout l = layout_of(elements);
  return 4 * (l.codes + l.absmax + l.scales);
}

int64_t vn_dyn_nf4_linear_run(vn_storage* weights, const void* x, const void* bias, void* out, int64_t m, int64_t k,
                              int64_t n, int64_t device, int64_t mode) {
  if (device < 0) {
    const nf4_layout l = layout_of(k * n);
    const auto* words = static_cast<const uint32_t*>(weights->data);
    vn_nf4_linear_job job{reinterpret_cast<const uint8_t*>(words),
                          reinterpret_cast<const uint8_t*>(words + l.codes),
                          reinterpret_cast<const float*>(words + l.codes + l.absmax),
                          static_cast<const float*>(x),
                          static_cast<const float*>(bias),
                          static_cast<float*>(out),
                          m,
                          k,
                          n,
                          static_cast<int32_t>(mode)};
    int64_t work;
    if (__builtin_mul_overflow(m, k, &work) || __builtin_mul_overflow(work, n, &work)) work = INT64_MAX;
    vn_tensor_parallel_for(tiles_of(job) * ((m + kRows - 1) / kRows), work, nf4_linear_worker, &job);
    return 0;
  }
  // No device copy of the weights outlives the call.
  vn_storage* scratch = vn_dyn_device_alloc(weights->size, device);
  if (!scratch) return -1;
  int64_t r = vn_native_vl_cuda_memcpy(scratch->data, weights->data, weights->size, 1);
  if (r == 0) r = vn_native_vl_gpu_nf4_linear(x, scratch->data, bias, out, m, k, n, mode);
  if (vn_storage_drop(scratch) != 0) return -1;
  return r;
}

namespace {

struct layer_call {
  vn_storage* weights;
  int64_t m, k, n;
};

int64_t layer_body(const void* context, const float* x, const float* bias, float* out, int64_t device) {
  const auto& c = *static_cast<const layer_call*>(context);
  return vn_dyn_nf4_linear_run(c.weights, x, bias, out, c.m, c.k, c.n, device, 0);
}

}  // namespace

VN_API vn_tensor* vn_dyn_tensor_nf4_linear(const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias) {
  if (!x || !w || !bias || x->dtype != VN_F32 || x->ndim < 1 || x->count <= 0) return nullptr;
  if (w->dtype != VN_F32 || w->ndim != 1 || w->offset != 0 || !vn_dyn_is_contiguous(w) || !w->values ||
      w->values->device != -1)
    return nullptr;
  if (bias->dtype != VN_F32 || bias->ndim != 1) return nullptr;
  const int64_t k = x->shape[x->ndim - 1], n = bias->count;
  if (vn_tensor_device_of(bias) != vn_tensor_device_of(x) || k <= 0 || n <= 0 || n > kQuantMaxValues / k)
    return nullptr;
  const nf4_layout l = layout_of(k * n);
  const int64_t words = l.codes + l.absmax + l.scales;
  if (w->values->size != 4 * words || w->count != words) return nullptr;
  const auto* scales =
      reinterpret_cast<const float*>(static_cast<const uint32_t*>(w->values->data) + l.codes + l.absmax);
  for (int64_t s = 0; s < l.scales; s++)
    if (!(scales[s] >= 0.0f && std::isfinite(scales[s]))) return nullptr;
  const layer_call c{w->values, x->count / k, k, n};
  vn_tensor* out = vn_quant_layer_run(x, bias, n, layer_body, &c);
  // A storage already in destruction is never revived.
  if (out && vn_storage_try_retain(w->values)) {
    out->aux[1] = w->values;
    return out;
  }
  vn_dyn_tensor_free(out);
  return nullptr;
}
