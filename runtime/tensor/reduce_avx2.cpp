// The eight-lane sum and mean on AVX2: lanes 0-3 and 4-7 in two vectors,
// each lane taking the same steps as the portable lanes (built with -mavx2
// only, so no step is fused).
#include "tensor/lanes_avx2.h"

namespace {

struct lanes {
  __m256d s, c, largest;
};

// The compensated step without the reset, and the largest |term|.
inline void lanes_add(lanes* a, __m256d x) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d ax = _mm256_andnot_pd(sign, x);
  const __m256d t = _mm256_add_pd(a->s, x);
  const __m256d s_big = _mm256_cmp_pd(_mm256_andnot_pd(sign, a->s), ax, _CMP_GE_OQ);
  const __m256d big = _mm256_blendv_pd(x, a->s, s_big), small = _mm256_blendv_pd(a->s, x, s_big);
  a->c = _mm256_add_pd(a->c, _mm256_add_pd(_mm256_sub_pd(big, t), small));
  a->s = t;
  a->largest = _mm256_max_pd(a->largest, ax);
}

// Load(i) gives elements i .. i + 7 as f32.
template <class Load>
int sum8(const void* x, int64_t dtype, int64_t n, bool mean, double* result, Load load) {
  const __m256d zero = _mm256_setzero_pd(), dn = _mm256_set1_pd(static_cast<double>(n));
  lanes lo{zero, zero, zero}, hi{zero, zero, zero};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = load(i);
    __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(v)), b = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    if (mean) {
      a = _mm256_div_pd(a, dn);
      b = _mm256_div_pd(b, dn);
    }
    lanes_add(&lo, a);
    lanes_add(&hi, b);
  }
  alignas(32) double s[8], c[8], largest[8];
  _mm256_store_pd(s, lo.s);
  _mm256_store_pd(s + 4, hi.s);
  _mm256_store_pd(c, lo.c);
  _mm256_store_pd(c + 4, hi.c);
  _mm256_store_pd(largest, lo.largest);
  _mm256_store_pd(largest + 4, hi.largest);
  // Terms in the f32 range cannot carry an f64 sum past the finite range,
  // so a lane ends finite exactly when all its terms were: the check the
  // portable lanes make term by term.
  double m = 0;
  for (int l = 0; l < 8; l++) {
    if (!(std::fabs(s[l]) < INFINITY)) return 0;
    if (largest[l] > m) m = largest[l];
  }
  return vn_tensor_sum_lanes_finish(s, c, m, x, dtype, i, n, mean, result) ? 1 : 0;
}

}  // namespace

int vn_tensor_sum_avx2_f32(const float* x, int64_t n, bool mean, double* result) {
  return sum8(x, VN_F32, n, mean, result, [x](int64_t i) { return _mm256_loadu_ps(x + i); });
}

int vn_tensor_sum_avx2_half(const uint16_t* x, int64_t dtype, int64_t n, bool mean, double* result) {
  const auto at = [x](int64_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)); };
  if (dtype == VN_F16) return sum8(x, dtype, n, mean, result, [at](int64_t i) { return vn_f16x8_to_f32(at(i)); });
  return sum8(x, dtype, n, mean, result, [at](int64_t i) { return vn_bf16x8_to_f32(at(i)); });
}
