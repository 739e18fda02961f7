// AVX2 paths of the row kernels (this file alone is built with -mavx2).
//
// Nothing here is inline in a header or taken from the C++ library: a copy
// of such code compiled for AVX2 could be picked by the linker for callers on
// processors without it.
#include <immintrin.h>

#include <cstdint>

#include "tensor/row_kernels.h"

namespace {

struct F32 {
  using T = float;
  using V = __m256;
  static constexpr int kLanes = 8;
  static constexpr int64_t kDepth = 256;  // k-block: the panel of B is 16 KiB
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const T* p) { return _mm256_loadu_ps(p); }
  static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
  static V broadcast(const T* p) { return _mm256_broadcast_ss(p); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
};

struct F64 {
  using T = double;
  using V = __m256d;
  static constexpr int kLanes = 4;
  static constexpr int64_t kDepth = 128;
  static V zero() { return _mm256_setzero_pd(); }
  static V load(const T* p) { return _mm256_loadu_pd(p); }
  static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
  static V broadcast(const T* p) { return _mm256_broadcast_sd(p); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
};

#include "tensor/row_kernels_tiles.inc"

}  // namespace

void vn_vec_add_f32_avx2(float* out, const float* a, const float* b, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    _mm256_storeu_ps(out + i + 8, _mm256_add_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  for (; i < n; i++) out[i] = a[i] + b[i];
}

void vn_vec_mul_f32_avx2(float* out, const float* a, const float* b, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  for (; i < n; i++) out[i] = a[i] * b[i];
}

void vn_vec_axpy_f32_avx2(float* out, const float* y, const float* x, float alpha, int64_t n) {
  __m256 va = _mm256_set1_ps(alpha);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 p0 = _mm256_mul_ps(va, _mm256_loadu_ps(x + i));
    __m256 p1 = _mm256_mul_ps(va, _mm256_loadu_ps(x + i + 8));
    _mm256_storeu_ps(out + i, _mm256_add_ps(p0, _mm256_loadu_ps(y + i)));
    _mm256_storeu_ps(out + i + 8, _mm256_add_ps(p1, _mm256_loadu_ps(y + i + 8)));
  }
  for (; i < n; i++) {
    float p = alpha * x[i];
    out[i] = p + y[i];
  }
}

const vn_row_kernels vn_row_kernels_avx2 = {
    vn_vec_add_f32_avx2, vn_vec_mul_f32_avx2, vn_vec_axpy_f32_avx2,
    matmul_f32_tiled,    matmul_f64_tiled,    matmul_i8_f64_tiled,
};
