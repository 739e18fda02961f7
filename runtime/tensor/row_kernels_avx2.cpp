// AVX2 paths of the row kernels (this file alone is built with -mavx2).
//
// The matrix products keep a tile of 6 rows by two vectors of outputs in
// registers, each lane one output with its own accumulator, and walk k in
// increasing order: the same additions in the same order as the portable
// code, only more outputs at once.  Blocking k changes nothing either: a
// partial sum stored to the output and loaded back is the same value.
// Multiply and add stay separate instructions (no FMA), so every product is
// rounded before it is added.
//
// Nothing here is inline in a header or taken from the C++ library: a copy
// of such code compiled for AVX2 could be picked by the linker for callers on
// processors without it.
#include <immintrin.h>

#include <cstdint>

#include "row_kernels.h"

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

constexpr int kRows = 6;
// Rows of A packed at a time: a block of whole tiles, reused by every panel.
constexpr int64_t kBlockRows = 4 * kRows;

// c[r, 0 .. 2 * lanes) (+)= sum over p < kc of bp[p, .] * ap[p, r], rows r < R.
// bp is a packed panel of kc rows of 2 * lanes values, ap a packed tile of A
// (kc rows of kRows values).
template <class S, int R>
void tile(int64_t kc, const typename S::T* ap, const typename S::T* bp, typename S::T* c, int64_t ldc, bool first) {
  constexpr int W = 2 * S::kLanes;
  typename S::V acc[R][2];
#pragma GCC unroll 6
  for (int r = 0; r < R; r++) {
    acc[r][0] = first ? S::zero() : S::load(c + r * ldc);
    acc[r][1] = first ? S::zero() : S::load(c + r * ldc + S::kLanes);
  }
  for (int64_t p = 0; p < kc; p++) {
    typename S::V b0 = S::load(bp + p * W);
    typename S::V b1 = S::load(bp + p * W + S::kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < R; r++) {
      typename S::V av = S::broadcast(ap + p * kRows + r);
      acc[r][0] = S::add(acc[r][0], S::mul(b0, av));
      acc[r][1] = S::add(acc[r][1], S::mul(b1, av));
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; r++) {
    S::store(c + r * ldc, acc[r][0]);
    S::store(c + r * ldc + S::kLanes, acc[r][1]);
  }
}

template <class S>
void tile_rows(int rows, int64_t kc, const typename S::T* ap, const typename S::T* bp, typename S::T* c, int64_t ldc,
               bool first) {
  switch (rows) {
    case 6: tile<S, 6>(kc, ap, bp, c, ldc, first); break;
    case 5: tile<S, 5>(kc, ap, bp, c, ldc, first); break;
    case 4: tile<S, 4>(kc, ap, bp, c, ldc, first); break;
    case 3: tile<S, 3>(kc, ap, bp, c, ldc, first); break;
    case 2: tile<S, 2>(kc, ap, bp, c, ldc, first); break;
    default: tile<S, 1>(kc, ap, bp, c, ldc, first); break;
  }
}

// out[M, N] = A[M, K] x B, where pack(panel, p0, kc, j0, w) writes rows
// p0 .. p0 + kc of B's columns j0 .. j0 + w into a panel of 2 * lanes columns
// (the rest zero).  Loops: a k-block, then a block of rows of A packed tile
// by tile, then the panels of B across the whole width.  The packed block,
// the panel and the edge tile live on the stack (about 40 KiB).
template <class S, class Pack>
void matmul(typename S::T* out, const typename S::T* a, int64_t m, int64_t n, int64_t k, Pack pack) {
  using T = typename S::T;
  constexpr int W = 2 * S::kLanes;
  alignas(32) T apack[kBlockRows * S::kDepth];
  alignas(32) T panel[S::kDepth * W];
  alignas(32) T edge[kRows * W];
  for (int64_t i0 = 0; i0 < m; i0 += kBlockRows) {
    int64_t mc = m - i0 < kBlockRows ? m - i0 : kBlockRows;
    for (int64_t p0 = 0; p0 < k; p0 += S::kDepth) {
      int64_t kc = k - p0 < S::kDepth ? k - p0 : S::kDepth;
      bool first = p0 == 0;
      for (int64_t t = 0; t < mc; t += kRows) {
        T* dst = apack + t * kc;
        int rows = mc - t < kRows ? int(mc - t) : kRows;
        for (int r = 0; r < rows; r++) {
          const T* src = a + (i0 + t + r) * k + p0;
          for (int64_t p = 0; p < kc; p++) dst[p * kRows + r] = src[p];
        }
      }
      for (int64_t j0 = 0; j0 < n; j0 += W) {
        int w = n - j0 < W ? int(n - j0) : W;
        pack(panel, p0, kc, j0, w);
        for (int64_t t = 0; t < mc; t += kRows) {
          int rows = mc - t < kRows ? int(mc - t) : kRows;
          const T* ap = apack + t * kc;
          T* c = out + (i0 + t) * n + j0;
          if (w == W) {
            tile_rows<S>(rows, kc, ap, panel, c, n, first);
            continue;
          }
          for (int r = 0; r < rows && !first; r++)
            for (int j = 0; j < w; j++) edge[r * W + j] = c[r * n + j];
          tile_rows<S>(rows, kc, ap, panel, edge, W, first);
          for (int r = 0; r < rows; r++)
            for (int j = 0; j < w; j++) c[r * n + j] = edge[r * W + j];
        }
      }
    }
  }
}

template <class T>
struct PackPlain {
  const T* b;
  int64_t n;
  void operator()(T* panel, int64_t p0, int64_t kc, int64_t j0, int w) const {
    constexpr int W = sizeof(T) == 4 ? 16 : 8;
    for (int64_t p = 0; p < kc; p++) {
      const T* src = b + (p0 + p) * n + j0;
      T* dst = panel + p * W;
      int j = 0;
      for (; j < w; j++) dst[j] = src[j];
      for (; j < W; j++) dst[j] = 0;
    }
  }
};

// The int8 panel holds the rounded products b[k, j] * s[j], the first factor
// of each term.
struct PackI8 {
  const int8_t* b;
  const double* scale;
  int64_t n;
  void operator()(double* panel, int64_t p0, int64_t kc, int64_t j0, int w) const {
    constexpr int W = 8;
    double s[W];
    for (int j = 0; j < W; j++) s[j] = j < w ? vn_i8_column_scale(scale, j0 + j) : 0.0;
    for (int64_t p = 0; p < kc; p++) {
      const int8_t* src = b + (p0 + p) * n + j0;
      double* dst = panel + p * W;
      int j = 0;
      for (; j < w; j++) dst[j] = double(src[j]) * s[j];
      for (; j < W; j++) dst[j] = 0;
    }
  }
};

void matmul_f32_avx2(float* out, const float* a, const float* b, int64_t m, int64_t n, int64_t k) {
  matmul<F32>(out, a, m, n, k, PackPlain<float>{b, n});
}

void matmul_f64_avx2(double* out, const double* a, const double* b, int64_t m, int64_t n, int64_t k) {
  matmul<F64>(out, a, m, n, k, PackPlain<double>{b, n});
}

void matmul_i8_f64_avx2(double* out, const double* a, const int8_t* b, const double* scale, int64_t m, int64_t n,
                        int64_t k) {
  matmul<F64>(out, a, m, n, k, PackI8{b, scale, n});
}

// Elementwise: 16 floats per step, the tail one at a time.
void vec_add_avx2(float* out, const float* a, const float* b, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    _mm256_storeu_ps(out + i + 8, _mm256_add_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  for (; i < n; i++) out[i] = a[i] + b[i];
}

void vec_mul_avx2(float* out, const float* a, const float* b, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  for (; i < n; i++) out[i] = a[i] * b[i];
}

void vec_axpy_avx2(float* out, const float* y, const float* x, float alpha, int64_t n) {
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

}  // namespace

const vn_row_kernels vn_row_kernels_avx2 = {
    vec_add_avx2,    vec_mul_avx2,    vec_axpy_avx2,
    matmul_f32_avx2, matmul_f64_avx2, matmul_i8_f64_avx2,
};
