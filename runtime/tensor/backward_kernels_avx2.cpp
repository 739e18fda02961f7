// The matrix-product backward's range bodies, four f64 accumulators to a
// register.  Each gradient element is still one f64 sum in increasing index
// order, rounded once, so the results are the portable loop's bits.
#include <immintrin.h>

#include "tensor/tensor.h"

namespace {

constexpr int64_t kColumns = 4;     // gA columns per register
constexpr int64_t kRows = 8;        // gA rows per block
constexpr int64_t kBlock = 256;     // B entries widened at a time
constexpr int64_t kHalfLanes = 32;  // gB columns per block

// Rows [r0, r0 + rows) of gA columns [c, c + 4).
void column_block(const vn_linear_backward_job* j, int64_t c, int64_t r0, int64_t rows) {
  alignas(32) double tile[kBlock][kColumns];
  float scratch[kBlock];
  __m256d acc[kRows];
  for (int64_t r = 0; r < rows; r++) acc[r] = _mm256_setzero_pd();
  for (int64_t k0 = 0; k0 < j->n; k0 += kBlock) {
    const int64_t len = j->n - k0 < kBlock ? j->n - k0 : kBlock;
    for (int64_t q = 0; q < kColumns; q++) {
      const float* b = vn_dyn_widen_row_f32(scratch, j->src, (c + q) * j->n + k0, len, j->src_dtype);
      for (int64_t k = 0; k < len; k++) tile[k][q] = b[k];
    }
    for (int64_t k = 0; k < len; k++) {
      const __m256d bk = _mm256_load_pd(tile[k]);
      for (int64_t r = 0; r < rows; r++) {
        const __m256d g = _mm256_set1_pd(j->gy[(r0 + r) * j->n + k0 + k]);
        acc[r] = _mm256_add_pd(acc[r], _mm256_mul_pd(g, bk));
      }
    }
  }
  for (int64_t r = 0; r < rows; r++) {
    alignas(32) double sums[kColumns];
    _mm256_store_pd(sums, acc[r]);
    float* out = j->grad + (r0 + r) * j->k + c;
    for (int64_t q = 0; q < kColumns; q++) out[q] += static_cast<float>(sums[q]);
  }
}

}  // namespace

void vn_dyn_linear_backward_range_f32_avx2(const vn_linear_backward_job* j, int64_t first, int64_t end) {
  int64_t c = 0;
  for (; c + kColumns <= j->k; c += kColumns)
    for (int64_t r = first; r < end; r += kRows) column_block(j, c, r, end - r < kRows ? end - r : kRows);
  vn_dyn_linear_backward_columns(j, c, j->k, first, end);
}

void vn_dyn_linear_backward_range_half_avx2(const vn_linear_backward_job* j, int64_t first, int64_t end) {
  const int64_t n = j->n;
  for (int64_t r = first; r < end; r++) {
    int64_t n0 = 0;
    for (; n0 + kHalfLanes <= n; n0 += kHalfLanes) {
      __m256d acc[kHalfLanes / 4];
      for (auto& a : acc) a = _mm256_setzero_pd();
      for (int64_t i = 0; i < j->m; i++) {
        const __m256d a = _mm256_set1_pd(vn_tensor_load_f64(j->src, i * j->k + r, j->src_dtype));
        const float* gy = j->gy + i * n + n0;
        for (int64_t q = 0; q < kHalfLanes / 4; q++)
          acc[q] = _mm256_add_pd(acc[q], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(gy + 4 * q)), a));
      }
      for (int64_t q = 0; q < kHalfLanes / 4; q++) {
        alignas(32) double sums[4];
        _mm256_store_pd(sums, acc[q]);
        for (int64_t l = 0; l < 4; l++) j->grad[r * n + n0 + 4 * q + l] += static_cast<float>(sums[l]);
      }
    }
    vn_dyn_linear_backward_half_columns(j, n0, r, r + 1);
  }
}
