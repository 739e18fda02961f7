// The blend of vn_fb_composite_rect, eight pixels at a time.
//
// Each byte is widened to 16 bits, so old x (255 - alpha) + colour x alpha
// + 127 (at most 65152) fits a lane, and the division by 255 is exact as
// a multiplication by 0x8081 and a shift by 23 for every 16-bit value: the
// results are the portable path's, bit for bit.
#include <immintrin.h>

#include "window/window.h"

void vn_blend_row_avx2(uint32_t* row, int64_t count, uint32_t color, uint32_t alpha) {
  const auto a = static_cast<int16_t>(alpha);
  const auto term = [&](int shift) { return static_cast<int16_t>(((color >> shift) & 0xFF) * alpha + 127); };
  const __m256i keep = _mm256_set1_epi16(static_cast<int16_t>(255 - a));
  // Lanes in memory order: blue, green, red, alpha (whose result is replaced).
  const __m256i add = _mm256_setr_epi16(term(0), term(8), term(16), 0, term(0), term(8), term(16), 0, term(0), term(8),
                                        term(16), 0, term(0), term(8), term(16), 0);
  const __m256i magic = _mm256_set1_epi16(static_cast<int16_t>(0x8081));
  const __m256i opaque = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const __m256i zero = _mm256_setzero_si256();
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    __m256i lo = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(p, zero), keep), add);
    __m256i hi = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(p, zero), keep), add);
    lo = _mm256_srli_epi16(_mm256_mulhi_epu16(lo, magic), 7);
    hi = _mm256_srli_epi16(_mm256_mulhi_epu16(hi, magic), 7);
    const __m256i out = _mm256_or_si256(_mm256_packus_epi16(lo, hi), opaque);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), out);
  }
  if (i < count) vn_blend_row_portable(row + i, count - i, color, alpha);
}
