// NF4 dequantisation eight codes at a time: the code book looked up in
// two halves of eight lanes, each value widened to f64 for its product and
// rounded once, as the portable loop does.
#include <immintrin.h>

#include <algorithm>

#include "tensor/quant.h"

void vn_nf4_dequantize_range_avx2(const vn_nf4_linear_job& job, int64_t first, int64_t n, float* out) {
  const __m256 low = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(vn_nf4_code_bits)));
  const __m256 high = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(vn_nf4_code_bits + 8)));
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const int64_t end = first + n;
  int64_t e = first;
  // Whole groups of eight codes inside one absmax group; the rest one by one.
  const int64_t lead = std::min(end, (first + 7) / 8 * 8);
  vn_nf4_dequantize_range(job, e, lead - e, out);
  out += lead - e;
  e = lead;
  while (e + 8 <= end) {
    const double factor =
        static_cast<double>(job.scales[e / 16384]) * (static_cast<double>(job.absmax[e / 64]) / 255.0);
    const __m256d f = _mm256_set1_pd(factor);
    for (const int64_t stop = std::min(end, (e / 64 + 1) * 64); e + 8 <= stop; e += 8, out += 8) {
      uint32_t word;
      std::memcpy(&word, job.codes + e / 2, 4);
      const __m256i codes = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int32_t>(word)), shifts),
                                             _mm256_set1_epi32(15));
      const __m256 t = _mm256_blendv_ps(_mm256_permutevar8x32_ps(low, codes), _mm256_permutevar8x32_ps(high, codes),
                                        _mm256_castsi256_ps(_mm256_slli_epi32(codes, 28)));
      const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(t)), f));
      const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(t, 1)), f));
      _mm256_storeu_ps(out, _mm256_set_m128(hi, lo));
    }
  }
  vn_nf4_dequantize_range(job, e, end - e, out);
}
