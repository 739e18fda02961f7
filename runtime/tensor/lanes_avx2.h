// Four f64 lanes read from and written to buffers of any float dtype, for
// the AVX2 files only.  Widening is exact and narrowing rounds as
// vn_tensor_store_f64 does, so a vector body gives its portable loop's bits.
// Everything here has internal linkage (see tensor.h).
#pragma once

#include <immintrin.h>

#include "tensor/tensor.h"

// Eight f16 values as f32, exactly as vn_f16_to_f32: normal numbers by
// moving their fields, subnormals as mantissa x 2^-24 (exact, and no
// subnormal f32 is ever an operand), infinities and NaNs with their payload.
static inline __m256 vn_f16x8_to_f32(__m128i h) {
  const __m256i x = _mm256_cvtepu16_epi32(h);
  const __m256i mag = _mm256_and_si256(x, _mm256_set1_epi32(0x7FFF));
  const __m256i sign = _mm256_slli_epi32(_mm256_xor_si256(x, mag), 16);
  const __m256i fields = _mm256_slli_epi32(mag, 13);
  const __m256i normal = _mm256_add_epi32(fields, _mm256_set1_epi32(112 << 23));
  const __m256i special = _mm256_or_si256(fields, _mm256_set1_epi32(0x7F800000));
  const __m256i subnormal = _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(mag), _mm256_set1_ps(0x1p-24f)));
  __m256i r = _mm256_blendv_epi8(normal, special, _mm256_cmpgt_epi32(mag, _mm256_set1_epi32(0x7BFF)));
  r = _mm256_blendv_epi8(r, subnormal, _mm256_cmpgt_epi32(_mm256_set1_epi32(0x0400), mag));
  return _mm256_castsi256_ps(_mm256_or_si256(r, sign));
}

// Four f16 values (the low 64 bits of h).
static inline __m128 vn_f16x4_to_f32(__m128i h) { return _mm256_castps256_ps128(vn_f16x8_to_f32(h)); }

// Eight bf16 values: the upper halves of f32s.
static inline __m256 vn_bf16x8_to_f32(__m128i h) {
  const __m128i zero = _mm_setzero_si128();
  return _mm256_castsi256_ps(_mm256_set_m128i(_mm_unpackhi_epi16(zero, h), _mm_unpacklo_epi16(zero, h)));
}

// Four bf16 values (the low 64 bits of h): the upper halves of f32s.
static inline __m128 vn_bf16x4_to_f32(__m128i h) {
  return _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), h));
}

static inline __m256d vn_load4(const void* buf, int64_t i, int64_t dtype) {
  switch (dtype) {
    case VN_F64: return _mm256_loadu_pd(static_cast<const double*>(buf) + i);
    case VN_F32: return _mm256_cvtps_pd(_mm_loadu_ps(static_cast<const float*>(buf) + i));
    case VN_F16: {
      __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(buf) + i));
      return _mm256_cvtps_pd(vn_f16x4_to_f32(h));
    }
    default: {
      __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(buf) + i));
      return _mm256_cvtps_pd(vn_bf16x4_to_f32(h));
    }
  }
}

// Element i repeated in four lanes.
static inline __m256d vn_load1x4(const void* buf, int64_t i, int64_t dtype) {
  return _mm256_set1_pd(vn_tensor_load_f64(buf, i, dtype));
}

static inline void vn_store4(void* buf, int64_t i, int64_t dtype, __m256d y) {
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

// The two-operand formulas 2-5 on four lanes.
static inline __m256d vn_arith4(int64_t op, __m256d a, __m256d b) {
  switch (op) {
    case VN_OP_ADD: return _mm256_add_pd(a, b);
    case VN_OP_SUB: return _mm256_sub_pd(a, b);
    case VN_OP_MUL: return _mm256_mul_pd(a, b);
    default: return _mm256_div_pd(a, b);
  }
}

// The rounding error of t = s + x in each lane as the compensated sums
// take it: (big - t) + small, big the one of the two with the larger
// magnitude (s when they tie).  Magnitudes are compared as integers, which
// orders every number that is not NaN as the float compare would, and is
// cheaper on the add units that the sums keep busy.
static inline __m256d vn_sum_error4(__m256d s, __m256d x, __m256d t) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256i mag_s = _mm256_castpd_si256(_mm256_andnot_pd(sign, s));
  const __m256i mag_x = _mm256_castpd_si256(_mm256_andnot_pd(sign, x));
  const __m256d x_bigger = _mm256_castsi256_pd(_mm256_cmpgt_epi64(mag_x, mag_s));
  const __m256d big = _mm256_blendv_pd(s, x, x_bigger), small = _mm256_blendv_pd(x, s, x_bigger);
  return _mm256_add_pd(_mm256_sub_pd(big, t), small);
}

// Lanes whose value is not zero (a NaN is not zero).
static inline __m256d vn_nonzero4(__m256d y) { return _mm256_cmp_pd(y, _mm256_setzero_pd(), _CMP_NEQ_UQ); }

// The traits of the f64 register tiles (f64_tiles.inc) on AVX2: 6 rows by
// 8 columns of accumulators, 12 of the 16 registers.  Built with -mavx2
// only, so every product is rounded before it is added.
struct F64x4 {
  using V = __m256d;
  static constexpr int kLanes = 4;
  static constexpr int kRows = 6;
  static V zero() { return _mm256_setzero_pd(); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V broadcast(const double* p) { return _mm256_broadcast_sd(p); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
};
