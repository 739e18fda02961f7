// q8 layers: weights with one f16 scale per 32 consecutive values, used
// input-major or output-major by a linear layer, as embedding rows, or
// expanded to f32.  Host workers dequantise into f32 and sum in f64.
#include <algorithm>

#include "tensor/quant.h"

namespace {

// Runs linear layers, embedding lookups and full expansion on weights stored as blocks of 32 int8
// values with a shared scale. Both linear entry points meet in one routine that checks the
// operands and hands a small call record to the common layer runner, which is given layer_body as
// its callback. That body picks a device kernel or splits the outputs into tiles for the parallel
// loop. Embedding and expansion skip the tiles and dequantise ranges straight into their output.
// Invalid operands give a null result.
constexpr int64_t kTile = 64;  // outputs per item
constexpr int64_t kRows = 8;   // input rows per item of the input-major worker

// The product only serves as a size estimate for the parallel loop, so an overflow is capped at
// the largest value instead of wrapping to a small or negative one.
int64_t saturated_work(int64_t a, int64_t b, int64_t c) {
  int64_t w;
  if (__builtin_mul_overflow(a, b, &w) || __builtin_mul_overflow(w, c, &w)) return INT64_MAX;
  return w;
}

// Gives a typed range function the untyped signature that the row description takes; the target is
// fixed at compile time.
template <void (*Range)(const vn_q8_block*, int64_t, int64_t, float*)>
void dequantize_q8(const void* weights, int64_t first, int64_t n, float* out) {
  Range(static_cast<const vn_q8_block*>(weights), first, n, out);
}

// Item i: tile i mod T, input rows 8 (i / T) onward.
void q8_linear_worker(void* context, int64_t first, int64_t end) {
  const auto& job = *static_cast<const vn_q8_linear_job*>(context);
  const vn_quant_rows rows{
      job.w,   vn_simd_avx2() ? dequantize_q8<vn_q8_dequantize_range_avx2> : dequantize_q8<vn_q8_dequantize_range>,
      job.x,   job.bias,
      job.out, job.m,
      job.k,   job.n};
  vn_quant_forward_items(rows, kTile, first, end);
}

// An f16 with all exponent bits set is an infinity or a NaN. The largest finite value, 0x7BFF,
// masks to 0x7800 and passes as finite.
bool f16_not_finite(uint16_t h) { return (h & 0x7C00) == 0x7C00; }

// The output-major worker: item i is tile i mod T of input row i / T.
template <double (*Dot)(const vn_q8_block*, const float*, int64_t)>
void output_rows_worker(void* context, int64_t first, int64_t end) {
  const auto& job = *static_cast<const vn_q8_linear_job*>(context);
  for (int64_t item = first; item < end; item++) {
    // With 100 outputs there are two tiles, so item 5 is tile 1 of input row 2 and covers outputs
    // 64 to 99.
    const int64_t j0 = (item % job.tiles) * kTile, row = item / job.tiles;
    for (int64_t n = j0; n < std::min(j0 + kTile, job.n); n++) {
      // Each output's weights start on a block boundary because k is a multiple of 32 here. The
      // bias is added in f64, leaving one rounding to f32 at the end.
      const double dot = Dot(job.w + n * (job.k / 32), job.x + row * job.k, job.k);
      job.out[row * job.n + n] = static_cast<float>(static_cast<double>(job.bias[n]) + dot);
    }
  }
}

struct layer_call {
  const vn_q8_block* w;
  int64_t m, k, n;
  int flag;  // 0: W[K, N]; 1: W[N, K]
};

int64_t layer_body(const void* context, const float* x, const float* bias, float* out, int64_t device) {
  const auto& c = *static_cast<const layer_call*>(context);
  if (device >= 0)
    return (c.flag == 0 ? vn_native_vl_gpu_q8_linear : vn_native_vl_gpu_q8_output_rows)(x, c.w, bias, out, c.m, c.k,
                                                                                        c.n);
  // Tiles round up, as do the groups of input rows. For m 20 and n 100 the input-major form has 2
  // * 3 = 6 items and the output-major form 2 * 20 = 40.
  vn_q8_linear_job job{c.w, x, bias, out, c.m, c.k, c.n, (c.n + kTile - 1) / kTile};
  const int64_t work = saturated_work(c.k, c.m, c.n);
  if (c.flag == 0)
    vn_tensor_parallel_for(job.tiles * ((c.m + kRows - 1) / kRows), work, q8_linear_worker, &job);
  else
    vn_tensor_parallel_for(
        job.tiles * c.m, work,
        vn_simd_fma_f16c() ? output_rows_worker<vn_q8_fused_dot_fma> : output_rows_worker<vn_q8_fused_dot>, &job);
  return 0;
}

vn_tensor* q8_linear_run(const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias, int64_t k, int flag) {
  if (!x || !w || !bias || x->dtype != VN_F32 || bias->dtype != VN_F32 || x->ndim < 1 || bias->ndim != 1)
    return nullptr;
  // Only the output-major form needs k to be a multiple of 32, since it addresses every output's
  // weights as whole blocks. Input-major rows may begin inside a block.
  if (k <= 0 || (flag == 1 && k % 32 != 0) || x->shape[x->ndim - 1] != k) return nullptr;
  const int64_t device = vn_tensor_device_of(x), n = bias->count;
  if (vn_tensor_device_of(bias) != device || !vn_q8_matrix_ok(w, k, n, device)) return nullptr;
  const layer_call c{static_cast<const vn_q8_block*>(vn_dyn_element_base(w)), x->count / k, k, n, flag};
  return vn_quant_layer_run(x, bias, n, layer_body, &c);
}

}  // namespace

bool vn_q8_matrix_ok(const vn_tensor* t, int64_t rows, int64_t cols, int64_t device) {
  // The bound is tested by division first, so rows * cols cannot overflow in the tests that
  // follow.
  if (!t || rows <= 0 || cols <= 0 || rows > kQuantMaxValues / cols || (rows * cols) % 32 != 0) return false;
  // A block takes 17 f16 elements: one for the scale and 16 for the 32 bytes of values. A 64 by 32
  // matrix has 64 blocks and so 1088 elements.
  if (t->dtype != VN_F16 || t->ndim != 1 || t->count != rows * cols / 32 * 17) return false;
  return t->offset == 0 && vn_dyn_is_contiguous(t) && vn_tensor_device_of(t) == device;
}

void vn_q8_dequantize_range(const vn_q8_block* m, int64_t first, int64_t n, float* out) {
  int64_t e = first;
  const int64_t end = first + n;
  while (e < end) {
    const vn_q8_block& b = m[e / 32];
    const float s = vn_f16_to_f32(b.scale);
    // Stops at the block's end or the range's, so a range may begin and end inside blocks. For
    // first 40 and n 50 it writes 24 values from block 1 and 26 from block 2, starting at out[0].
    const int64_t stop = std::min(end, (e / 32 + 1) * 32);
    for (; e < stop; e++) *out++ = static_cast<float>(b.q[e % 32]) * s;
  }
}

// Every weight is rounded to f32 as value times scale before the f64 product, matching what
// dequantising first would give. Only whole blocks are read, so k should be a multiple of 32.
double vn_q8_dot_row(const vn_q8_block* row, const float* x, int64_t k) {
  double sum = 0.0;
  for (int64_t b = 0; b < k / 32; b++) {
    const float s = vn_f16_to_f32(row[b].scale);
    for (int i = 0; i < 32; i++)
      sum = sum + static_cast<double>(static_cast<float>(row[b].q[i]) * s) * static_cast<double>(x[32 * b + i]);
  }
  return sum;
}

// Per block, two four-lane fused sums of x times q, each then scaled into
// its running total; a block with an infinite or NaN scale sends the output
// to the value-by-value sum, so that each weight meets its scale on its own.
double vn_q8_fused_dot(const vn_q8_block* w, const float* x, int64_t k) {
  double big_u[4] = {}, big_v[4] = {};
  for (int64_t b = 0; b < k / 32; b++) {
    // Scaling a block's sum is not equivalent here: a zero weight times an infinite scale is NaN,
    // but a nonzero block sum times infinity is just infinity. Returning drops the totals so far
    // and starts the row again.
    if (f16_not_finite(w[b].scale)) return vn_q8_dot_row(w, x, k);
    double u[4] = {}, v[4] = {};
    const float* xb = x + 32 * b;
    for (int c = 0; c < 4; c++)
      for (int l = 0; l < 4; l++) {
        // Within each eight values the first four feed u and the next four feed v, lane by lane.
        u[l] = std::fma(double(xb[8 * c + l]), double(w[b].q[8 * c + l]), u[l]);
        v[l] = std::fma(double(xb[8 * c + 4 + l]), double(w[b].q[8 * c + 4 + l]), v[l]);
      }
    const double s = vn_f16_to_f32(w[b].scale);
    for (int l = 0; l < 4; l++) {
      big_u[l] = std::fma(u[l], s, big_u[l]);
      big_v[l] = std::fma(v[l], s, big_v[l]);
    }
  }
  double sum[4];
  // The order of these additions is part of the result, since f64 addition rounds at each step.
  for (int l = 0; l < 4; l++) sum[l] = big_v[l] + big_u[l];
  return ((sum[0] + sum[1]) + sum[2]) + sum[3];
}

VN_API vn_tensor* vn_dyn_tensor_q8_linear(const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias, int64_t k) {
  return q8_linear_run(x, w, bias, k, 0);
}

VN_API vn_tensor* vn_dyn_tensor_q8_output_rows(const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias,
                                               int64_t k) {
  return q8_linear_run(x, w, bias, k, 1);
}

VN_API vn_tensor* vn_dyn_tensor_q8_embedding(const vn_tensor* table, const vn_tensor* ids, int64_t vocab, int64_t dim) {
  if (!ids || ids->ndim != 1 || ids->dtype != VN_I32 || ids->count < 1) return nullptr;
  const int64_t device = vn_tensor_device_of(ids), n = ids->count;
  if (!vn_q8_matrix_ok(table, vocab, dim, device)) return nullptr;
  if (n > kQuantMaxValues || dim < 0 || (dim > 0 && n > kQuantMaxValues / dim) || n * dim < 1) return nullptr;
  const int64_t shape[2] = {n, dim};

  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(VN_F32, 2, shape, n * dim, nullptr, device);
  vn_staged s;
  int64_t r = out && vn_dyn_stage_operands(&s, ids, nullptr, nullptr, nullptr) ? 0 : -1;
  if (r == 0) {
    const auto* weights = static_cast<const vn_q8_block*>(vn_dyn_element_base(table));
    const auto* id = static_cast<const int32_t*>(s.data[0]);
    auto* y = static_cast<float*>(vn_dyn_data(out));
    if (device < 0) {
      for (int64_t i = 0; i < n && r == 0; i++) {
        // One bad id ends the loop and fails the whole call; the partly filled output is freed
        // below. A good id may start inside a block: id 3 with dim 48 begins at value 144, which
        // is position 16 of block 4.
        if (id[i] < 0 || id[i] >= vocab)
          r = -1;
        else
          vn_q8_dequantize_range(weights, id[i] * dim, dim, y + i * dim);
      }
    } else {
      r = vn_native_vl_gpu_q8_embedding(weights, id, y, n, vocab, dim);
    }
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}

VN_API vn_tensor* vn_dyn_tensor_q8_expand(const vn_tensor* q, int64_t rows, int64_t cols) {
  // Passing -1 as the device accepts host matrices only, so the weights can be read directly.
  if (!vn_q8_matrix_ok(q, rows, cols, -1)) return nullptr;
  const int64_t shape[2] = {rows, cols};
  vn_tensor* out = vn_dyn_new_tensor(VN_F32, 2, shape, rows * cols, nullptr, -1);
  if (out)
    vn_q8_dequantize_range(static_cast<const vn_q8_block*>(vn_dyn_element_base(q)), 0, rows * cols,
                           static_cast<float*>(vn_dyn_data(out)));
  return out;
}
