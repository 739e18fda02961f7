// AVX2 bodies of the elementwise evaluator.  Each computes exactly what the
// portable loop computes (f64 arithmetic, one rounding on store), a few
// elements per step, and returns how far it got; the portable loop finishes.
// Built with -mavx2 only (never -mfma): no multiply-add is ever fused.
#include <immintrin.h>

#include "tensor/tensor.h"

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

// ---- general: 4 lanes of f64 ----------------------------------------------

__m256d load4(const void* buf, int64_t i, int64_t dtype) {
  switch (dtype) {
    case VN_F64: return _mm256_loadu_pd(static_cast<const double*>(buf) + i);
    case VN_F32: return _mm256_cvtps_pd(_mm_loadu_ps(static_cast<const float*>(buf) + i));
    case VN_F16: {
      const uint16_t* h = static_cast<const uint16_t*>(buf) + i;
      return _mm256_cvtps_pd(
          _mm_setr_ps(vn_f16_to_f32(h[0]), vn_f16_to_f32(h[1]), vn_f16_to_f32(h[2]), vn_f16_to_f32(h[3])));
    }
    default: {  // bf16: the upper half of an f32
      __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(buf) + i));
      __m128i bits = _mm_unpacklo_epi16(_mm_setzero_si128(), h);
      return _mm256_cvtps_pd(_mm_castsi128_ps(bits));
    }
  }
}

void store4(void* buf, int64_t i, int64_t dtype, __m256d y) {
  if (dtype == VN_F64) {
    _mm256_storeu_pd(static_cast<double*>(buf) + i, y);
    return;
  }
  __m128 f = _mm256_cvtpd_ps(y);  // one rounding to f32, as the portable store
  if (dtype == VN_F32) {
    _mm_storeu_ps(static_cast<float*>(buf) + i, f);
    return;
  }
  if (dtype == VN_F16) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, f);
    uint16_t* h = static_cast<uint16_t*>(buf) + i;
    for (int k = 0; k < 4; k++) h[k] = vn_f32_to_f16(lanes[k]);
    return;
  }
  // bf16: nearest even on the low half; a NaN keeps its top bits and is made quiet.
  __m128i b = _mm_castps_si128(f);
  __m128i rounded = _mm_srli_epi32(
      _mm_add_epi32(_mm_add_epi32(b, _mm_set1_epi32(0x7FFF)), _mm_and_si128(_mm_srli_epi32(b, 16), _mm_set1_epi32(1))),
      16);
  __m128i nan = _mm_cmpgt_epi32(_mm_and_si128(b, _mm_set1_epi32(0x7FFFFFFF)), _mm_set1_epi32(0x7F800000));
  __m128i quieted = _mm_or_si128(_mm_srli_epi32(b, 16), _mm_set1_epi32(0x0040));
  __m128i r = _mm_blendv_epi8(rounded, quieted, nan);
  // Keep the low 16 bits of each lane and pack them.
  r = _mm_and_si128(r, _mm_set1_epi32(0xFFFF));
  __m128i packed = _mm_packus_epi32(r, r);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(static_cast<uint16_t*>(buf) + i), packed);
}

__m256d compute4(int64_t op, __m256d a, __m256d b) {
  switch (op) {
    case VN_OP_ADD: return _mm256_add_pd(a, b);
    case VN_OP_SUB: return _mm256_sub_pd(a, b);
    case VN_OP_MUL: return _mm256_mul_pd(a, b);
    case VN_OP_DIV: return _mm256_div_pd(a, b);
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
    __m256d d = _mm256_sub_pd(load4(in0, i, op->in0_dtype), load4(in1, i, op->in1_dtype));
    store4(out, i, op->out_dtype, _mm256_mul_pd(d, s));
  }
  return i;
}

int64_t elementwise(void* out, const void* in0, const void* in1, int64_t begin, int64_t end, const vn_tensor_op* op,
                    double s) {
  const int64_t code = op->op;
  if (code == VN_OP_MSE_GRAD) return mse_grad(out, in0, in1, begin, end, op, s);
  if (code == VN_OP_RELU && op->in0_dtype == VN_F16 && op->out_dtype == VN_F16)
    return relu_f16(static_cast<uint16_t*>(out), static_cast<const uint16_t*>(in0), begin, end);
  const bool binary = code >= VN_OP_ADD && code <= VN_OP_DIV;
  if (op->in0_dtype == VN_F32 && op->out_dtype == VN_F32 &&
      (code == VN_OP_RELU || (binary && code != VN_OP_DIV && op->in1_dtype == VN_F32)))
    return all_f32(code, static_cast<float*>(out), static_cast<const float*>(in0), static_cast<const float*>(in1),
                   begin, end, op->count * 4 >= kStreamBytes);
  int64_t i = begin;
  for (; i + 4 <= end; i += 4) {
    __m256d a = load4(in0, i, op->in0_dtype);
    __m256d b = binary ? load4(in1, i, op->in1_dtype) : _mm256_setzero_pd();
    store4(out, i, op->out_dtype, compute4(code, a, b));
  }
  return i;
}

}  // namespace

const vn_eval_bodies vn_eval_bodies_avx2 = {elementwise};
