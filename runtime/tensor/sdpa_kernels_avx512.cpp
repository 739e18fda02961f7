// AVX-512 loops of the packed attention kernel (this file alone is built
// with -mavx512f): the AVX2 loops on vectors twice as wide.  Nothing here
// is inline in a header or taken from the C++ library (see the AVX2 file).
#include <immintrin.h>

#include "tensor/attention.h"

namespace {

struct S {
  using V = __m512d;
  static constexpr int64_t kLanes = 8;
  static V zero() { return _mm512_setzero_pd(); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V set1(double x) { return _mm512_set1_pd(x); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static __m512i magnitude(V a) {
    return _mm512_and_epi64(_mm512_castpd_si512(a), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFF));
  }
  // (big - t) + small, big the one of s and x with the larger magnitude (s
  // on a tie), magnitudes compared as integers as the AVX2 lanes do.
  static V sum_error(V s, V x, V t) {
    const __mmask8 x_bigger = _mm512_cmpgt_epi64_mask(magnitude(x), magnitude(s));
    const V big = _mm512_mask_blend_pd(x_bigger, s, x), small = _mm512_mask_blend_pd(x_bigger, x, s);
    return _mm512_add_pd(_mm512_sub_pd(big, t), small);
  }
  static bool finite(V s) {
    return _mm512_cmplt_epi64_mask(magnitude(s), _mm512_set1_epi64(0x7FF0000000000000)) == 0xFF;
  }
};

#include "tensor/sdpa_kernels_lanes.inc"

}  // namespace

const vn_sdpa_row_ops vn_sdpa_row_ops_avx512 = {S::kLanes, dots, output, axpy};
