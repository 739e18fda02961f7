// AVX-512 bodies of the elementwise evaluator (this file alone is built with
// -mavx512f): the f32 GELU on eight f64 lanes; every other op is the AVX2
// body's.  Nothing here is inline in a header or taken from the C++ library.
#include <immintrin.h>

#include "tensor/tensor.h"

namespace {

// The masked forms throughout: the plain ones start from an undefined
// register, which GCC 12 takes for an uninitialised read.
struct S {
  using V = __m512d;
  using I = __m512i;
  static constexpr int kLanes = 8;
  static V widen(const float* p) { return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p)); }
  static V set1(double x) { return _mm512_set1_pd(x); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  // Fused: one rounding a step (the AVX-512 foundation has it).
  static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V abs(V a) { return _mm512_abs_pd(a); }
  static V min(V a, V b) { return _mm512_maskz_min_pd(0xFF, a, b); }
  // r = whole + 1.5 * 2^52 holds it in its low bits, which are all that the
  // two-register permute reads.
  static I piece(V r, V) { return _mm512_castpd_si512(r); }
  static V pick(const double* row, I k) {
    return _mm512_permutex2var_pd(_mm512_load_pd(row), k, _mm512_load_pd(row + 8));
  }
  static V if_negative(V x, V a, V b) {
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_LT_OQ), b, a);
  }
  static unsigned at_least(V x, double t) { return _mm512_cmp_pd_mask(x, _mm512_set1_pd(t), _CMP_GE_OQ); }
  static unsigned narrow_if_same(float* out, V a, V b) {
    const __m256 fa = _mm512_maskz_cvtpd_ps(0xFF, a), fb = _mm512_maskz_cvtpd_ps(0xFF, b);
    _mm256_storeu_ps(out, fa);
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(fa, fb, _CMP_EQ_OQ)));
  }
};

#include "tensor/gelu_lanes.inc"

int64_t elementwise(void* out, const void* in0, const void* in1, int64_t begin, int64_t end, const vn_tensor_op* op,
                    double s) {
  if (op->op != VN_OP_GELU || op->in0_dtype != VN_F32 || op->out_dtype != VN_F32)
    return vn_eval_bodies_avx2.elementwise(out, in0, in1, begin, end, op, s);
  const int64_t i = gelu_f32_lanes(static_cast<float*>(out), static_cast<const float*>(in0), begin, end);
  return vn_eval_bodies_portable.elementwise(out, in0, in1, i, end, op, s);
}

}  // namespace

const vn_eval_bodies vn_eval_bodies_avx512 = {elementwise};
