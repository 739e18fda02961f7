// The quantised layers' accumulation four outputs at a time: each lane
// takes the same products and sums as the portable loop.
#include <immintrin.h>

#include "tensor/quant.h"

void vn_quant_accumulate_avx2(double* acc, int64_t stride, const float* w, int64_t n, const double* x, int64_t rows) {
  int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m256d wv = _mm256_cvtps_pd(_mm_loadu_ps(w + j));
    for (int64_t r = 0; r < rows; r++) {
      double* a = acc + r * stride + j;
      _mm256_storeu_pd(a, _mm256_add_pd(_mm256_loadu_pd(a), _mm256_mul_pd(wv, _mm256_set1_pd(x[r]))));
    }
  }
  for (int64_t r = 0; r < rows; r++)
    for (int64_t i = j; i < n; i++) acc[r * stride + i] = acc[r * stride + i] + static_cast<double>(w[i]) * x[r];
}
