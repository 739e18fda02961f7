// The eight-lane sum and mean on AVX2: lanes 0-3 and 4-7 in two vectors,
// each lane taking the same steps as the portable lanes (built with -mavx2
// only, so no step is fused).
#include "tensor/lanes_avx2.h"
#include "tensor/reduce.h"

namespace {

struct lanes {
  __m256d s, c, largest;
};

// The compensated step without the reset, and the largest |term|.
inline void lanes_add(lanes* a, __m256d x) {
  const __m256d t = _mm256_add_pd(a->s, x);
  a->c = _mm256_add_pd(a->c, vn_sum_error4(a->s, x, t));
  a->s = t;
  a->largest = _mm256_max_pd(a->largest, _mm256_andnot_pd(_mm256_set1_pd(-0.0), x));
}

// The lanes keep the core busy enough that the memory stream falls behind
// unless it is asked for this far ahead.
constexpr int64_t kPrefetchBytes = 8192;

// Load(i) gives elements i .. i + 3 as f64.
template <bool Mean, class Load>
int sum8(const void* x, int64_t dtype, int64_t n, double* result, Load load) {
  const __m256d zero = _mm256_setzero_pd(), dn = _mm256_set1_pd(static_cast<double>(n));
  const char* bytes = static_cast<const char*>(x);
  const int64_t size = dtype == VN_F32 ? 4 : 2, per_line = 64 / size;
  lanes lo{zero, zero, zero}, hi{zero, zero, zero};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if ((i & (per_line - 1)) == 0) _mm_prefetch(bytes + i * size + kPrefetchBytes, _MM_HINT_T0);
    __m256d a = load(i), b = load(i + 4);
    if constexpr (Mean) {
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
  return vn_tensor_sum_lanes_finish(s, c, m, x, dtype, i, n, Mean, result) ? 1 : 0;
}

template <class Load>
int sum8(const void* x, int64_t dtype, int64_t n, bool mean, double* result, Load load) {
  return mean ? sum8<true>(x, dtype, n, result, load) : sum8<false>(x, dtype, n, result, load);
}

}  // namespace

int vn_tensor_sum_avx2_f32(const float* x, int64_t n, bool mean, double* result) {
  return sum8(x, VN_F32, n, mean, result, [x](int64_t i) { return _mm256_cvtps_pd(_mm_loadu_ps(x + i)); });
}

int vn_tensor_sum_avx2_half(const uint16_t* x, int64_t dtype, int64_t n, bool mean, double* result) {
  const auto at = [x](int64_t i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i)); };
  if (dtype == VN_F16)
    return sum8(x, dtype, n, mean, result, [at](int64_t i) { return _mm256_cvtps_pd(vn_f16x4_to_f32(at(i))); });
  return sum8(x, dtype, n, mean, result, [at](int64_t i) { return _mm256_cvtps_pd(vn_bf16x4_to_f32(at(i))); });
}
