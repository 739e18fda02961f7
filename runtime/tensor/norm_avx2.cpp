// AVX2 forms of f32 row normalisation.  The statistics take four rows at
// once, one row per lane, each lane adding its row's terms in index order
// exactly as the portable loop does; the output runs along a row, four
// independent elements at a time.  Same bits as the portable code.
// Built with -mavx2 only (never -mfma): no multiply-add is ever fused.
#include "tensor/lanes_avx2.h"
#include "tensor/norm.h"

namespace {

// Element i of four rows `len` apart, one row per lane.
inline __m256d column4(const float* x, int64_t len, int64_t i) {
  return _mm256_set_pd(x[3 * len + i], x[2 * len + i], x[len + i], x[i]);
}

// Elements i .. i + 3 of four rows, as four vectors of one element each.
inline void block4(const float* x, int64_t len, int64_t i, __m256d v[4]) {
  __m128 r0 = _mm_loadu_ps(x + i), r1 = _mm_loadu_ps(x + len + i), r2 = _mm_loadu_ps(x + 2 * len + i),
         r3 = _mm_loadu_ps(x + 3 * len + i);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  v[0] = _mm256_cvtps_pd(r0);
  v[1] = _mm256_cvtps_pd(r1);
  v[2] = _mm256_cvtps_pd(r2);
  v[3] = _mm256_cvtps_pd(r3);
}

// Calls step(v) on every element of the four rows in index order.
template <typename Step>
inline void walk4(const float* x, int64_t len, Step step) {
  int64_t i = 0;
  for (; i + 4 <= len; i += 4) {
    __m256d v[4];
    block4(x, len, i, v);
    for (const __m256d& e : v) step(e);
  }
  for (; i < len; i++) step(column4(x, len, i));
}

bool rows_finite(const float* x, int64_t n) {
  const __m256 mag_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 inf = _mm256_set1_ps(INFINITY);
  int64_t i = 0;
  __m256 bad = _mm256_setzero_ps();
  for (; i + 8 <= n; i += 8) {
    // Not below infinity: infinite or NaN.
    bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), mag_mask), inf, _CMP_NLT_UQ));
  }
  if (_mm256_movemask_ps(bad) != 0) return false;
  for (; i < n; i++)
    if (!std::isfinite(x[i])) return false;
  return true;
}

}  // namespace

bool vn_tensor_norm_stats4_f32_avx2(vn_norm_row_stats st[4], const float* x, int64_t len, bool centred, double r) {
  if (!rows_finite(x, 4 * len)) return false;
  const __m256d count = _mm256_set1_pd(static_cast<double>(len));
  const __m256d c = centred ? column4(x, len, 0) : _mm256_setzero_pd();
  __m256d m = _mm256_setzero_pd();
  if (centred) {
    // The compensated sum of x - c; f32 rows never overflow it.
    __m256d s = _mm256_setzero_pd(), comp = _mm256_setzero_pd();
    walk4(x, len, [&](__m256d e) {
      const __m256d d = _mm256_sub_pd(e, c), t = _mm256_add_pd(s, d);
      comp = _mm256_add_pd(comp, vn_sum_error4(s, d, t));
      s = t;
    });
    m = _mm256_div_pd(_mm256_add_pd(s, comp), count);
  }
  __m256d q = _mm256_setzero_pd();
  walk4(x, len, [&](__m256d e) {
    const __m256d d = _mm256_sub_pd(_mm256_sub_pd(e, c), m);
    q = _mm256_add_pd(q, _mm256_mul_pd(d, d));
  });
  alignas(32) double cs[4], ms[4], qs[4];
  _mm256_store_pd(cs, c);
  _mm256_store_pd(ms, m);
  _mm256_store_pd(qs, _mm256_div_pd(q, count));
  for (int k = 0; k < 4; k++) st[k] = {1.0, cs[k], ms[k], std::hypot(std::sqrt(qs[k]), r)};
  return true;
}

void vn_tensor_norm_forward_row_f32_avx2(float* out, const float* x, const float* w, const float* b, int64_t len,
                                         const vn_norm_row_stats& st) {
  const __m256d c = _mm256_set1_pd(st.c), m = _mm256_set1_pd(st.m), o = _mm256_set1_pd(st.o);
  int64_t i = 0;
  for (; i + 4 <= len; i += 4) {
    // The scale of an f32 row is 1: its shifted value is x - c itself.
    const __m256d v = _mm256_div_pd(_mm256_sub_pd(_mm256_sub_pd(vn_load4(x, i, VN_F32), c), m), o);
    __m256d y = _mm256_mul_pd(vn_load4(w, i, VN_F32), v);
    if (b) y = _mm256_add_pd(y, vn_load4(b, i, VN_F32));
    vn_store4(out, i, VN_F32, y);
  }
  for (; i < len; i++) {
    double y = w[i] * vn_norm_value(&st, x[i]);
    if (b) y = y + b[i];
    out[i] = static_cast<float>(y);
  }
}
