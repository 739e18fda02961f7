// The int8 linear layer: each input row quantised block by block, every
// output the sum over blocks of an exact byte dot product times the two
// scales, in f64 from the bias.  The worker is chosen on every call from
// the processor's instruction sets; all give the same bits.
#include <algorithm>

#include "tensor/tensor.h"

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
  const int64_t m = x->count / k, scratch_bytes = vn_int8_rows_bytes(m, k);
  int64_t shape[kMaxDims], count;
  if (scratch_bytes == 0 || !vn_quant_output_shape(x, n, shape, &count)) return nullptr;

  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(VN_F32, x->ndim, shape, count, nullptr, device);
  vn_storage* scratch = !out         ? nullptr
                        : device < 0 ? vn_tensor_storage_new(scratch_bytes, 1, true)
                                     : vn_dyn_device_alloc(scratch_bytes, device);
  vn_staged s;
  int64_t r = scratch && vn_dyn_stage_operands(&s, x, bias, nullptr, nullptr) ? 0 : -1;
  if (r == 0) {
    const auto* xs = static_cast<const float*>(s.data[0]);
    const auto* bs = static_cast<const float*>(s.data[1]);
    if (device < 0) {
      auto* q = static_cast<vn_int8_block*>(scratch->data);
      if (!quantize_rows(q, xs, m, k)) {
        r = -1;
      } else {
        const int64_t tiles = (n + kTile - 1) / kTile;
        const worker_choice c = choose(interleaved, m);
        vn_int8_linear_job job{q,
                               vn_dyn_element_base(w),
                               bs,
                               static_cast<float*>(vn_dyn_data(out)),
                               n,
                               (k + 31) / 32,
                               m,
                               vn_int8_dot32,
                               static_cast<int32_t>(relu)};
        vn_tensor_parallel_for(tiles * (c.pairs ? (m + 1) / 2 : m), saturated_work(k, m, n), c.fn, &job);
      }
    } else {
      r = vn_native_vl_gpu_int8_linear(xs, vn_dyn_element_base(w), bs, vn_dyn_data(out), scratch->data, m, k, n, relu);
    }
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  if (vn_storage_drop(scratch) != 0) r = -1;
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}
