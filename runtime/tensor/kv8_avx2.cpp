// AVX2 bodies of the int8 attention worker (this file alone is built with
// -mavx2): eight keys' dot products with up to four query rows side by side,
// one lane per key, each in feature order; and the f32 value accumulation eight columns at a time.
// Both give the portable loops' bits.  Nothing here is inline in a header
// or taken from the C++ library (see row_kernels_avx2.cpp).
#include <immintrin.h>

#include "tensor/attention.h"

namespace {

// Bytes c .. c + 3 of four rows, regrouped by feature: four bytes of
// feature c (one per row), then those of c + 1, c + 2 and c + 3.
__m128i by_feature(const int8_t* const rows[4], int64_t c) {
  const __m128i transpose = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  int32_t w[4];
  for (int u = 0; u < 4; u++) std::memcpy(&w[u], rows[u] + c, 4);
  return _mm_shuffle_epi8(_mm_setr_epi32(w[0], w[1], w[2], w[3]), transpose);
}

// Feature c + K of the four rows as f64 lanes.
template <int K>
__m256d feature(__m128i grouped) {
  return _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(_mm_srli_si128(grouped, 4 * K)));
}

// Adds feature c + K of the eight rows times each query's feature c + K.
template <int K>
void step(__m256d lo[], __m256d hi[], __m128i a, __m128i b, const float* const q[], int64_t nq, int64_t c) {
  const __m256d ka = feature<K>(a), kb = feature<K>(b);
  for (int64_t r = 0; r < nq; r++) {
    const __m256d qc = _mm256_set1_pd(q[r][c + K]);
    lo[r] = _mm256_add_pd(lo[r], _mm256_mul_pd(qc, ka));
    hi[r] = _mm256_add_pd(hi[r], _mm256_mul_pd(qc, kb));
  }
}

}  // namespace

void vn_kv8_dots8_avx2(const int8_t* const rows[8], const float* const q[], int64_t nq, int64_t d, double dot[][8]) {
  __m256d lo[kKv8QueriesAtOnce], hi[kKv8QueriesAtOnce];
  for (int64_t r = 0; r < nq; r++) lo[r] = hi[r] = _mm256_setzero_pd();
  int64_t c = 0;
  for (; c + 4 <= d; c += 4) {
    const __m128i a = by_feature(rows, c), b = by_feature(rows + 4, c);
    step<0>(lo, hi, a, b, q, nq, c);
    step<1>(lo, hi, a, b, q, nq, c);
    step<2>(lo, hi, a, b, q, nq, c);
    step<3>(lo, hi, a, b, q, nq, c);
  }
  for (; c < d; c++) {
    const __m256d ka = _mm256_setr_pd(rows[0][c], rows[1][c], rows[2][c], rows[3][c]);
    const __m256d kb = _mm256_setr_pd(rows[4][c], rows[5][c], rows[6][c], rows[7][c]);
    for (int64_t r = 0; r < nq; r++) {
      const __m256d qc = _mm256_set1_pd(q[r][c]);
      lo[r] = _mm256_add_pd(lo[r], _mm256_mul_pd(qc, ka));
      hi[r] = _mm256_add_pd(hi[r], _mm256_mul_pd(qc, kb));
    }
  }
  for (int64_t r = 0; r < nq; r++) {
    _mm256_storeu_pd(dot[r], lo[r]);
    _mm256_storeu_pd(dot[r] + 4, hi[r]);
  }
}

void vn_kv8_accumulate_avx2(float* const out[], const float weight[], int64_t nq, const int8_t* v, int64_t d) {
  int64_t c = 0;
  for (; c + 8 <= d; c += 8) {
    int64_t bytes;
    std::memcpy(&bytes, v + c, 8);
    const __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bytes)));
    for (int64_t r = 0; r < nq; r++)
      _mm256_storeu_ps(out[r] + c,
                       _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(weight[r])), _mm256_loadu_ps(out[r] + c)));
  }
  for (; c < d; c++)
    for (int64_t r = 0; r < nq; r++) {
      const float term = static_cast<float>(v[c]) * weight[r];
      out[r][c] = term + out[r][c];
    }
}
