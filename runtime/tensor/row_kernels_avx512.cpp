// AVX-512 paths of the matrix products (this file alone is built with
// -mavx512f): the same tiles as the AVX2 file on vectors twice as wide.
// Separate multiply and add issue on two 512-bit ports where AVX2 spreads
// them over three 256-bit ones, which is what a product without fused
// multiply-add gains from the wider registers.  The elementwise kernels
// stay on AVX2: they wait on memory, not arithmetic.
//
// Nothing here is inline in a header or taken from the C++ library (see the
// AVX2 file).
#include <immintrin.h>

#include <cstdint>

#include "tensor/row_kernels.h"

namespace {

struct F32 {
  using T = float;
  using V = __m512;
  static constexpr int kLanes = 16;
  static constexpr int64_t kDepth = 128;  // k-block: the panel of B is 16 KiB
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const T* p) { return _mm512_loadu_ps(p); }
  static void store(T* p, V v) { _mm512_storeu_ps(p, v); }
  static V broadcast(const T* p) { return _mm512_set1_ps(*p); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
};

struct F64 {
  using T = double;
  using V = __m512d;
  static constexpr int kLanes = 8;
  static constexpr int64_t kDepth = 128;
  static V zero() { return _mm512_setzero_pd(); }
  static V load(const T* p) { return _mm512_loadu_pd(p); }
  static void store(T* p, V v) { _mm512_storeu_pd(p, v); }
  static V broadcast(const T* p) { return _mm512_set1_pd(*p); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
};

#include "tensor/row_kernels_tiles.inc"

}  // namespace

const vn_row_kernels vn_row_kernels_avx512 = {
    vn_vec_add_f32_avx2, vn_vec_mul_f32_avx2, vn_vec_axpy_f32_avx2,
    matmul_f32_tiled,    matmul_f64_tiled,    matmul_i8_f64_tiled,
};
