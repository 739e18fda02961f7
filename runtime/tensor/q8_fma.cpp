// The output-major q8 worker on four-lane FMA instructions: the same fused
// steps as its std::fma form, lane for lane, so both give the same bits.
#include <immintrin.h>

#include "tensor/quant.h"

namespace {

// Eight signed bytes as two vectors of four doubles.
inline void widen_q(const int8_t* q, __m256d* lo, __m256d* hi) {
  int64_t bytes;
  std::memcpy(&bytes, q, 8);
  const __m256i q32 = _mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bytes));
  *lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(q32));
  *hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(q32, 1));
}

}  // namespace

double vn_q8_fused_dot_fma(const vn_q8_block* w, const float* x, int64_t k) {
  __m256d big_u = _mm256_setzero_pd(), big_v = _mm256_setzero_pd();
  for (int64_t b = 0; b < k / 32; b++) {
    if ((w[b].scale & 0x7C00) == 0x7C00) return vn_q8_dot_row(w, x, k);
    __m256d u = _mm256_setzero_pd(), v = _mm256_setzero_pd();
    const float* xb = x + 32 * b;
    for (int c = 0; c < 4; c++) {
      __m256d qlo, qhi;
      widen_q(w[b].q + 8 * c, &qlo, &qhi);
      u = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(xb + 8 * c)), qlo, u);
      v = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(xb + 8 * c + 4)), qhi, v);
    }
    const __m256d s = _mm256_set1_pd(_cvtsh_ss(w[b].scale));
    big_u = _mm256_fmadd_pd(u, s, big_u);
    big_v = _mm256_fmadd_pd(v, s, big_v);
  }
  double sum[4];
  _mm256_storeu_pd(sum, _mm256_add_pd(big_v, big_u));
  return ((sum[0] + sum[1]) + sum[2]) + sum[3];
}
