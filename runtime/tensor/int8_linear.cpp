// The int8 linear layer: each input row quantised block by block, every
// output the sum over blocks of an exact byte dot product times the two
// scales, in f64 from the bias.  The worker is chosen on every call from
// the processor's instruction sets; all give the same bits.
#include <algorithm>

#include "tensor/quant.h"

namespace {

constexpr int64_t kTile = 32;  // outputs per item

int64_t saturated_work(int64_t a, int64_t b, int64_t c) {
  int64_t w;
  if (__builtin_mul_overflow(a, b, &w) || __builtin_mul_overflow(w, c, &w)) return INT64_MAX;
  return w;
}

struct worker_choice {
  vn_range_fn fn;
  bool pairs;  // items cover two input rows
};

worker_choice choose(bool interleaved, int64_t m) {
  if (interleaved)
    return m == 1 ? worker_choice{vn_int8_linear_worker_interleaved_row, false}
                  : worker_choice{vn_int8_linear_worker_interleaved, true};
  if (!vn_simd_avx2()) return {vn_int8_linear_worker_generic, false};
  return {vn_simd_avx_vnni_bit() ? vn_int8_linear_worker_vnni : vn_int8_linear_worker_avx2, false};
}

// Quantises every row of x into the scratch, rows and blocks in order.
bool quantize_rows(vn_int8_block* dst, const float* x, int64_t m, int64_t k) {
  const int64_t nb = (k + 31) / 32;
  const bool avx2 = vn_simd_avx2();
  for (int64_t r = 0; r < m; r++)
    for (int64_t b = 0; b < nb; b++) {
      const float* src = x + r * k + 32 * b;
      const int64_t n = std::min<int64_t>(32, k - 32 * b);
      vn_int8_block* out = &dst[r * nb + b];
      if (!(avx2 ? vn_int8_quantize_block_avx2(out, src, n, 1) : vn_int8_quantize_block(out, src, n, 1))) return false;
    }
  return true;
}

struct layer_call {
  const void* w;
  int64_t m, k, n, relu;
  bool interleaved;
};

// The scratch of quantised rows lives for the call only; on a device the
// backend may use it as it likes.
int64_t layer_body(const void* context, const float* x, const float* bias, float* out, int64_t device) {
  const auto& c = *static_cast<const layer_call*>(context);
  const int64_t bytes = vn_int8_rows_bytes(c.m, c.k);
  vn_storage* scratch = device < 0 ? vn_tensor_storage_new(bytes, 1, true) : vn_dyn_device_alloc(bytes, device);
  if (!scratch) return -1;
  int64_t r = 0;
  if (device >= 0) {
    r = vn_native_vl_gpu_int8_linear(x, c.w, bias, out, scratch->data, c.m, c.k, c.n, c.relu);
  } else if (!quantize_rows(static_cast<vn_int8_block*>(scratch->data), x, c.m, c.k)) {
    r = -1;
  } else {
    const int64_t tiles = (c.n + kTile - 1) / kTile;
    const worker_choice w = choose(c.interleaved, c.m);
    vn_int8_linear_job job{static_cast<const vn_int8_block*>(scratch->data),
                           c.w,
                           bias,
                           out,
                           c.n,
                           (c.k + 31) / 32,
                           c.m,
                           vn_int8_dot32,
                           static_cast<int32_t>(c.relu)};
    vn_tensor_parallel_for(tiles * (w.pairs ? (c.m + 1) / 2 : c.m), saturated_work(c.k, c.m, c.n), w.fn, &job);
  }
  if (vn_storage_drop(scratch) != 0) r = -1;
  return r;
}

}  // namespace

void vn_int8_linear_worker_generic(void* context, int64_t first, int64_t end) {
  const auto& job = *static_cast<const vn_int8_linear_job*>(context);
  const int64_t tiles = (job.n + kTile - 1) / kTile;
  const auto* w = static_cast<const vn_int8_block*>(job.w);
  for (int64_t item = first; item < end; item++) {
    const int64_t row = item / tiles, j0 = (item % tiles) * kTile;
    const vn_int8_block* x = job.x + row * job.b;
    for (int64_t n = j0; n < std::min(j0 + kTile, job.n); n++) {
      double acc = job.bias[n];
      for (int64_t b = 0; b < job.b; b++)
        acc = vn_int8_block_term(acc, w[n * job.b + b].scale, x[b].scale, job.dot32(x[b].q, w[n * job.b + b].q));
      job.out[row * job.n + n] = vn_int8_output(acc, job.relu);
    }
  }
}

VN_API vn_tensor* vn_dyn_tensor_int8_linear(const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias, int64_t k,
                                            int64_t relu) {
  if (!x || !bias || x->dtype != VN_F32 || bias->dtype != VN_F32 || x->ndim < 1 || bias->ndim != 1) return nullptr;
  if (x->count <= 0 || k <= 0 || x->shape[x->ndim - 1] != k || bias->count <= 0 || (relu != 0 && relu != 1))
    return nullptr;
  const int64_t device = vn_tensor_device_of(x), n = bias->count;
  if (vn_tensor_device_of(bias) != device) return nullptr;
  const bool interleaved = device < 0 && vn_int8_interleaved_ok(w, k, n);
  // The interleaved form has no fallback: its workers need AVX-VNNI.
  if (interleaved ? !vn_simd_avx_vnni() : !vn_int8_canonical_ok(w, k, n, device)) return nullptr;
  const int64_t m = x->count / k;
  if (vn_int8_rows_bytes(m, k) == 0) return nullptr;
  const layer_call c{vn_dyn_element_base(w), m, k, n, relu, interleaved};
  return vn_quant_layer_run(x, bias, n, layer_body, &c);
}
