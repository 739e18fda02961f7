// The layers' blend, eight pixels at a time.
//
// Each byte is widened to 16 bits, where every product plus 127 fits, and
// the division by 255 is exact as a multiplication by 0x8081 and a shift by
// 23: the results are the portable path's, bit for bit.
#include <immintrin.h>

#include "window/window.h"

namespace {

inline __m256i div255(__m256i v, __m256i bias, __m256i magic) {
  return _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(v, bias), magic), 7);
}

// Each pixel's alpha lane copied into its four lanes.
inline __m256i alphas(__m256i v) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xFF), 0xFF); }

}  // namespace

void vn_layer_row_avx2(const uint32_t* src, uint32_t* dst, int64_t count, uint32_t opacity, uint32_t keep) {
  const __m256i zero = _mm256_setzero_si256(), bias = _mm256_set1_epi16(127);
  const __m256i magic = _mm256_set1_epi16(static_cast<int16_t>(0x8081)), full = _mm256_set1_epi16(255);
  const __m256i o = _mm256_set1_epi16(static_cast<int16_t>(opacity));
  const __m256i kept = _mm256_set1_epi32(static_cast<int32_t>(keep));
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    if (_mm256_testz_si256(s, s)) continue;  // transparent: nothing changes
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i slo = _mm256_unpacklo_epi8(s, zero), shi = _mm256_unpackhi_epi8(s, zero);
    if (opacity != 255) {
      slo = div255(_mm256_mullo_epi16(slo, o), bias, magic);
      shi = div255(_mm256_mullo_epi16(shi, o), bias, magic);
    }
    const __m256i klo = _mm256_sub_epi16(full, alphas(slo)), khi = _mm256_sub_epi16(full, alphas(shi));
    const __m256i dlo = div255(_mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), klo), bias, magic);
    const __m256i dhi = div255(_mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), khi), bias, magic);
    const __m256i blended = _mm256_packus_epi16(_mm256_add_epi16(slo, dlo), _mm256_add_epi16(shi, dhi));
    const __m256i out = _mm256_or_si256(_mm256_andnot_si256(kept, blended), _mm256_and_si256(kept, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), out);
  }
  if (i < count) vn_layer_row_portable(src + i, dst + i, count - i, opacity, keep);
}
