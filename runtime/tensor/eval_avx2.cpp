// AVX2 bodies of the elementwise evaluator.  Each computes exactly what the
// portable loop computes (f64 arithmetic, one rounding on store), a few
// elements per step, and returns how far it got; the portable loop finishes.
// Built with -mavx2 only (never -mfma): no multiply-add is ever fused.
#include "tensor/lanes_avx2.h"

namespace {

// ---- f16 ReLU, 16 halves per step -----------------------------------------

int64_t relu_f16(uint16_t* out, const uint16_t* in, int64_t begin, int64_t end) {
  const __m256i abs_mask = _mm256_set1_epi16(0x7FFF);
  const __m256i inf = _mm256_set1_epi16(0x7C00);
  const __m256i quiet = _mm256_set1_epi16(0x0200);
  const __m256i zero = _mm256_setzero_si256();
  int64_t i = begin;
  for (; i + 16 <= end; i += 16) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i mag = _mm256_and_si256(x, abs_mask);
    // Magnitudes fit in 15 bits, so signed compares are exact.
    __m256i nan = _mm256_cmpgt_epi16(mag, inf);
    __m256i negative = _mm256_cmpgt_epi16(zero, x);
    __m256i nonzero = _mm256_xor_si256(_mm256_cmpeq_epi16(mag, zero), _mm256_set1_epi16(-1));
    __m256i to_zero = _mm256_andnot_si256(nan, _mm256_and_si256(negative, nonzero));
    // A NaN comes out quiet, as the store of the widened value makes it.
    __m256i y = _mm256_or_si256(x, _mm256_and_si256(nan, quiet));
    y = _mm256_andnot_si256(to_zero, y);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), y);
  }
  return i;
}

// ---- all f32, 8 per step --------------------------------------------------
// For f32 operands one f32 add, subtract or multiply equals the f64 result
// rounded once to f32, and ReLU does no arithmetic.

// Outputs this large are written around the caches: they will not be read
// back soon, and streaming saves reading each line before writing it.
constexpr int64_t kStreamBytes = int64_t{16} << 20;

inline float f32_scalar(int64_t op, float a, float b) {
  switch (op) {
    case VN_OP_ADD: return a + b;
    case VN_OP_SUB: return a - b;
    case VN_OP_MUL: return a * b;
    default: return a < 0 ? 0.0f : a;  // VN_OP_RELU
  }
}

template <vn_op Op, bool Stream>
int64_t f32_loop(float* out, const float* a, const float* b, int64_t i, int64_t end) {
  const __m256 zero = _mm256_setzero_ps();
  for (; i + 8 <= end; i += 8) {
    __m256 x = _mm256_loadu_ps(a + i), y;
    if constexpr (Op == VN_OP_ADD) y = _mm256_add_ps(x, _mm256_loadu_ps(b + i));
    if constexpr (Op == VN_OP_SUB) y = _mm256_sub_ps(x, _mm256_loadu_ps(b + i));
    if constexpr (Op == VN_OP_MUL) y = _mm256_mul_ps(x, _mm256_loadu_ps(b + i));
    // Ordered less-than: NaN and -0 are kept.
    if constexpr (Op == VN_OP_RELU) y = _mm256_blendv_ps(x, zero, _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
    if constexpr (Stream)
      _mm256_stream_ps(out + i, y);
    else
      _mm256_storeu_ps(out + i, y);
  }
  if constexpr (Stream) _mm_sfence();
  return i;
}

template <bool Stream>
int64_t f32_dispatch(int64_t op, float* out, const float* a, const float* b, int64_t i, int64_t end) {
  switch (op) {
    case VN_OP_ADD: return f32_loop<VN_OP_ADD, Stream>(out, a, b, i, end);
    case VN_OP_SUB: return f32_loop<VN_OP_SUB, Stream>(out, a, b, i, end);
    case VN_OP_MUL: return f32_loop<VN_OP_MUL, Stream>(out, a, b, i, end);
    case VN_OP_RELU: return f32_loop<VN_OP_RELU, Stream>(out, a, b, i, end);
    default: return i;
  }
}

int64_t all_f32(int64_t op, float* out, const float* a, const float* b, int64_t begin, int64_t end, bool large) {
  int64_t i = begin;
  if (!large) return f32_dispatch<false>(op, out, a, b, i, end);
  // Streaming stores need 32-byte alignment: one element at a time up to it.
  while (i < end && (reinterpret_cast<uintptr_t>(out + i) & 31) != 0) {
    out[i] = f32_scalar(op, a[i], op == VN_OP_RELU ? 0.0f : b[i]);
    i++;
  }
  return f32_dispatch<true>(op, out, a, b, i, end);
}

// ---- f32 GELU, 4 lanes of f64 ---------------------------------------------

struct S {
  using V = __m256d;
  using I = __m128i;
  static constexpr int kLanes = 4;
  static constexpr int kVectors = 4;
  static constexpr bool kStepsInBits = false;
  static V widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
  static void store(double* p, V a) { _mm256_storeu_pd(p, a); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  // This level does not promise FMA: two roundings.
  static V fma(V a, V b, V c) { return _mm256_add_pd(_mm256_mul_pd(a, b), c); }
  static V fms(V a, V b, V c) { return _mm256_sub_pd(_mm256_mul_pd(a, b), c); }
  static V fnma(V a, V b, V c) { return _mm256_sub_pd(c, _mm256_mul_pd(a, b)); }
  static V floor_add(V a, V b, V c) { return _mm256_add_pd(_mm256_floor_pd(_mm256_mul_pd(a, b)), c); }
  static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  static V min(V a, V b) { return _mm256_min_pd(a, b); }
  static I piece(V, V mid) { return _mm256_cvttpd_epi32(mid); }
  // The masked gather: the plain one starts from an undefined register,
  // which GCC 12 takes for an uninitialised read.
  static V pick(const double* row, I k) {
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), row, k, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
  }
  static V tail(V a) { return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(a), 32)); }
  // max gives its second operand for two zeros and for a NaN: -0 stays.
  static V relu(V x) { return _mm256_max_pd(_mm256_setzero_pd(), x); }
  static unsigned at_least(V x, double t) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(x, _mm256_set1_pd(t), _CMP_GE_OQ)));
  }
  static unsigned narrow_if_same(float* out, V a, V b) {
    const __m128 fa = _mm256_cvtpd_ps(a), fb = _mm256_cvtpd_ps(b);
    _mm_storeu_ps(out, fa);
    return static_cast<unsigned>(_mm_movemask_ps(_mm_cmp_ps(fa, fb, _CMP_EQ_OQ)));
  }
};

#include "tensor/gelu_lanes.inc"

// ---- general: 4 lanes of f64 ----------------------------------------------

__m256d compute4(int64_t op, __m256d a, __m256d b) {
  switch (op) {
    case VN_OP_ADD:
    case VN_OP_SUB:
    case VN_OP_MUL:
    case VN_OP_DIV: return vn_arith4(op, a, b);
    case VN_OP_RELU: {
      __m256d zero = _mm256_setzero_pd();
      return _mm256_blendv_pd(a, zero, _mm256_cmp_pd(a, zero, _CMP_LT_OQ));
    }
    default: return a;  // VN_OP_COPY: a cast
  }
}

// (in0 - in1) * scale, four at a time.
int64_t mse_grad(void* out, const void* in0, const void* in1, int64_t begin, int64_t end, const vn_tensor_op* op,
                 double scale) {
  const __m256d s = _mm256_set1_pd(scale);
  int64_t i = begin;
  for (; i + 4 <= end; i += 4) {
    __m256d d = _mm256_sub_pd(vn_load4(in0, i, op->in0_dtype), vn_load4(in1, i, op->in1_dtype));
    vn_store4(out, i, op->out_dtype, _mm256_mul_pd(d, s));
  }
  return i;
}

int64_t elementwise(void* out, const void* in0, const void* in1, int64_t begin, int64_t end, const vn_tensor_op* op,
                    double s) {
  const int64_t code = op->op;
  if (code == VN_OP_MSE_GRAD) return mse_grad(out, in0, in1, begin, end, op, s);
  if (code == VN_OP_GELU) {
    if (op->in0_dtype != VN_F32 || op->out_dtype != VN_F32) return begin;
    const int64_t i = gelu_f32_lanes(static_cast<float*>(out), static_cast<const float*>(in0), begin, end);
    return vn_eval_bodies_portable.elementwise(out, in0, in1, i, end, op, s);
  }
  if (code == VN_OP_RELU && op->in0_dtype == VN_F16 && op->out_dtype == VN_F16)
    return relu_f16(static_cast<uint16_t*>(out), static_cast<const uint16_t*>(in0), begin, end);
  const bool binary = code >= VN_OP_ADD && code <= VN_OP_DIV;
  if (op->in0_dtype == VN_F32 && op->out_dtype == VN_F32 &&
      (code == VN_OP_RELU || (binary && code != VN_OP_DIV && op->in1_dtype == VN_F32)))
    return all_f32(code, static_cast<float*>(out), static_cast<const float*>(in0), static_cast<const float*>(in1),
                   begin, end, op->count * 4 >= kStreamBytes);
  int64_t i = begin;
  for (; i + 4 <= end; i += 4) {
    __m256d a = vn_load4(in0, i, op->in0_dtype);
    __m256d b = binary ? vn_load4(in1, i, op->in1_dtype) : _mm256_setzero_pd();
    vn_store4(out, i, op->out_dtype, compute4(code, a, b));
  }
  return i;
}

}  // namespace

const vn_eval_bodies vn_eval_bodies_avx2 = {elementwise};
