// Int8 on AVX2: the vector form of the quantisation rule and the canonical
// worker on unsigned-by-signed byte multiply-adds.
#include <immintrin.h>

#include <algorithm>

#include "tensor/quant.h"

namespace {

// Pairs of byte products as 16-bit sums (at most 2 x 127 x 127, so never
// saturated), then pairs of those as 32-bit lanes.
inline __m256i block_lanes(__m256i aw, __m256i sx) {
  // maddubs reads its first operand as unsigned, so aw must hold magnitudes and sx the signed
  // factor. The largest sum is 32258, below the 16-bit limit of 32767.
  return _mm256_madd_epi16(_mm256_maddubs_epi16(aw, sx), _mm256_set1_epi16(1));
}

#include "tensor/int8_tiles.inc"

}  // namespace

// Only a full, contiguous block takes the vector path; short tail blocks and strided columns go to
// the scalar rule, whose results this one must match.
bool vn_int8_quantize_block_avx2(vn_int8_block* out, const float* x, int64_t n, int64_t stride) {
  if (n != 32 || stride != 1) return vn_int8_quantize_block(out, x, n, stride);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 largest = _mm256_set1_ps(3.40282347e38f);
  __m256 m = _mm256_setzero_ps();
  int finite = 0xFF;
  for (int i = 0; i < 32; i += 8) {
    const __m256 a = _mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask);
    // The ordered compare is false for NaN as well as infinity, so one cleared bit in `finite`
    // rejects the block before anything is written to out.
    finite &= _mm256_movemask_ps(_mm256_cmp_ps(a, largest, _CMP_LE_OQ));
    m = _mm256_max_ps(m, a);
  }
  if (finite != 0xFF) return false;
  // Folds eight lane maxima into one: first the two halves, then pairs of lanes, then neighbours.
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_shuffle_ps(h, h, 0x4E));
  h = _mm_max_ps(h, _mm_shuffle_ps(h, h, 0xB1));
  float scale = static_cast<float>(static_cast<double>(_mm_cvtss_f32(h)) / 127.0);
  if (scale == 0.0f) scale = 1.0f;
  out->scale = scale;
  const __m256d inv = _mm256_set1_pd(1.0 / static_cast<double>(scale));
  const __m256d sign_mask = _mm256_set1_pd(-0.0), top = _mm256_set1_pd(127.0), half = _mm256_set1_pd(0.5),
                one = _mm256_set1_pd(1.0);
  __m128i q[8];
  for (int i = 0; i < 8; i++) {
    const __m256d v = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + 4 * i)), inv);
    const __m256d a = _mm256_min_pd(top, _mm256_andnot_pd(sign_mask, v));
    // Rounds halves away from zero as std::round does: truncate the magnitude, add one if the
    // remainder is at least 0.5, then restore the sign. Thus -2.5 becomes -3, where the
    // processor's default rounding gives -2.
    __m256d t = _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    t = _mm256_add_pd(t, _mm256_and_pd(one, _mm256_cmp_pd(_mm256_sub_pd(a, t), half, _CMP_GE_OQ)));
    q[i] = _mm256_cvttpd_epi32(_mm256_or_pd(t, _mm256_and_pd(sign_mask, v)));
  }
  // The 128-bit packs keep the element order, and values within -127..127 never reach their
  // saturation.
  const __m128i lo = _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
  const __m128i hi = _mm_packs_epi16(_mm_packs_epi32(q[4], q[5]), _mm_packs_epi32(q[6], q[7]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out->q), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out->q + 16), hi);
  return true;
}

void vn_int8_linear_worker_avx2(void* context, int64_t first, int64_t end) {
  canonical_items(*static_cast<const vn_int8_linear_job*>(context), first, end);
}
