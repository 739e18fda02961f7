// q8 dequantisation eight values at a time: the same f32 products as the
// portable loop.
#include <immintrin.h>

#include "tensor/quant.h"

void vn_q8_dequantize_range_avx2(const vn_q8_block* m, int64_t first, int64_t n, float* out) {
  const int64_t end = first + n;
  // A partial first block, whole blocks, then a partial last one.
  const int64_t head = first % 32 == 0 ? first : (first / 32 + 1) * 32;
  if (head >= end) return vn_q8_dequantize_range(m, first, n, out);
  vn_q8_dequantize_range(m, first, head - first, out);
  out += head - first;
  int64_t e = head;
  for (; e + 32 <= end; e += 32, out += 32) {
    const vn_q8_block& b = m[e / 32];
    const __m256 s = _mm256_set1_ps(vn_f16_to_f32(b.scale));
    for (int i = 0; i < 32; i += 8) {
      int64_t bytes;
      std::memcpy(&bytes, b.q + i, 8);
      const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bytes)));
      _mm256_storeu_ps(out + i, _mm256_mul_ps(q, s));
    }
  }
  vn_q8_dequantize_range(m, e, end - e, out);
}
