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
  // Eight vectors' chains side by side keep the units busy; their values
  // fill the registers, so the table's rows come from memory (see pick).
  static constexpr int kVectors = 8;
  static constexpr bool kStepsInBits = true;
  static V widen(const float* p) { return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p)); }
  static void store(double* p, V a) { _mm512_storeu_pd(p, a); }
  static V set1(double x) { return _mm512_set1_pd(x); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  // Fused: one rounding a step (the AVX-512 foundation has it).
  static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V fms(V a, V b, V c) { return _mm512_fmsub_pd(a, b, c); }
  static V fnma(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
  // One fused step rounded down: the whole part of the exact product.
  static V floor_add(V a, V b, V c) {
    return _mm512_fmadd_round_pd(a, b, c, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
  static V abs(V a) { return _mm512_abs_pd(a); }
  static V min(V a, V b) { return _mm512_maskz_min_pd(0xFF, a, b); }
  // r = k + 2^52 holds it in its low bits, which are all that the
  // two-register permute reads.
  static I piece(V r, V) { return _mm512_castpd_si512(r); }
  // The empty asm hides that `row` is the same on every step: the rows are
  // loaded where they are used, instead of held in registers that the
  // eight vectors' values then leave to the stack.
  static V pick(const double* row, I k) {
    asm("" : "+r"(row));
    return _mm512_permutex2var_pd(_mm512_load_pd(row), k, _mm512_load_pd(row + 8));
  }
  static V tail(V a) { return _mm512_castsi512_pd(_mm512_maskz_slli_epi64(0xFF, _mm512_castpd_si512(a), 32)); }
  // x where it is not below 0, NaN and -0 included (max gives its second
  // operand for two zeros and for a NaN).
  static V relu(V x) { return _mm512_maskz_max_pd(0xFF, _mm512_setzero_pd(), x); }
  static unsigned at_least(V x, double t) { return _mm512_cmp_pd_mask(x, _mm512_set1_pd(t), _CMP_GE_OQ); }
  // z - 1 as an unsigned number is at least tiny's - 1 where z >= tiny or
  // z = 0; lanes outside `within` stay out.
  static unsigned not_tiny(V z, double tiny, __mmask8 within) {
    const __m512i one = _mm512_set1_epi64(1);
    return _mm512_mask_cmpge_epu64_mask(within, _mm512_sub_epi64(_mm512_castpd_si512(z), one),
                                        _mm512_sub_epi64(_mm512_castpd_si512(set1(tiny)), one));
  }
  // Integer steps on the bits: y's low 29 bits minus (2^28 - steps), wrapped
  // to 29 bits, fall below 2 * steps just where they are near 2^28, that is
  // where their bits from 2 * steps (a power of two) up to 2^28 are all 0.
  // Lanes outside `within` stay out.
  static unsigned narrow_if_clear(float* out, V y, uint64_t steps, __mmask8 within) {
    _mm256_storeu_ps(out, _mm512_maskz_cvtpd_ps(0xFF, y));
    const __m512i low = _mm512_add_epi64(_mm512_castpd_si512(y), _mm512_set1_epi64((1 << 28) + steps));
    return _mm512_mask_test_epi64_mask(within, low, _mm512_set1_epi64((1 << 29) - 2 * steps));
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
