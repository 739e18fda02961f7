// AVX2 loops of the packed attention kernel (this file alone is built with
// -mavx2).  Nothing here is inline in a header or taken from the C++
// library: a copy compiled for AVX2 could be picked by the linker for
// callers on processors without it.
#include <immintrin.h>

#include "tensor/attention.h"
#include "tensor/lanes_avx2.h"

namespace {

struct S {
  using V = __m256d;
  static constexpr int64_t kLanes = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V sum_error(V s, V x, V t) { return vn_sum_error4(s, x, t); }
  static bool finite(V s) {
    const V mag = _mm256_andnot_pd(_mm256_set1_pd(-0.0), s);
    return _mm256_movemask_pd(_mm256_cmp_pd(mag, _mm256_set1_pd(INFINITY), _CMP_LT_OQ)) == 0xF;
  }
};

#include "tensor/sdpa_kernels_lanes.inc"

}  // namespace

const vn_sdpa_row_ops vn_sdpa_row_ops_avx2 = {S::kLanes, dots, output, axpy};
