// AVX2 bodies of the int8 attention worker (this file alone is built with
// -mavx2): eight keys' dot products side by side, one lane per key, each in
// feature order; and the f32 value accumulation eight columns at a time.
// Both give the portable loops' bits.  Nothing here is inline in a header
// or taken from the C++ library (see row_kernels_avx2.cpp).
#include <immintrin.h>

#include "tensor/attention.h"

namespace {

// Byte c of four rows as four f64 lanes, for c = 0 .. 3 of their next four bytes.
struct four_columns {
  __m256d k[4];
};

four_columns columns_of(const int8_t* const rows[4], int64_t c) {
  // Byte c of each of the four rows gathered into one group of four.
  const __m128i transpose = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  int32_t w[4];
  for (int u = 0; u < 4; u++) std::memcpy(&w[u], rows[u] + c, 4);
  const __m128i bytes = _mm_shuffle_epi8(_mm_setr_epi32(w[0], w[1], w[2], w[3]), transpose);
  return {{_mm256_cvtepi32_pd(_mm_cvtepi8_epi32(bytes)),
           _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(_mm_srli_si128(bytes, 4))),
           _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(_mm_srli_si128(bytes, 8))),
           _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(_mm_srli_si128(bytes, 12)))}};
}

}  // namespace

void vn_kv8_dots8_avx2(const int8_t* const rows[8], const float* q, int64_t d, double dot[8]) {
  __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
  int64_t c = 0;
  for (; c + 4 <= d; c += 4) {
    const four_columns a = columns_of(rows, c), b = columns_of(rows + 4, c);
    for (int k = 0; k < 4; k++) {
      const __m256d qc = _mm256_set1_pd(q[c + k]);
      lo = _mm256_add_pd(lo, _mm256_mul_pd(qc, a.k[k]));
      hi = _mm256_add_pd(hi, _mm256_mul_pd(qc, b.k[k]));
    }
  }
  for (; c < d; c++) {
    const __m256d qc = _mm256_set1_pd(q[c]);
    lo = _mm256_add_pd(lo, _mm256_mul_pd(qc, _mm256_setr_pd(rows[0][c], rows[1][c], rows[2][c], rows[3][c])));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(qc, _mm256_setr_pd(rows[4][c], rows[5][c], rows[6][c], rows[7][c])));
  }
  _mm256_storeu_pd(dot, lo);
  _mm256_storeu_pd(dot + 4, hi);
}

void vn_kv8_accumulate_avx2(float* out, const int8_t* v, float weight, int64_t d) {
  const __m256 w = _mm256_set1_ps(weight);
  int64_t c = 0;
  for (; c + 8 <= d; c += 8) {
    int64_t bytes;
    std::memcpy(&bytes, v + c, 8);
    const __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bytes)));
    _mm256_storeu_ps(out + c, _mm256_add_ps(_mm256_mul_ps(x, w), _mm256_loadu_ps(out + c)));
  }
  for (; c < d; c++) {
    const float term = static_cast<float>(v[c]) * weight;
    out[c] = term + out[c];
  }
}
