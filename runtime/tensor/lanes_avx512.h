// The traits of the f64 register tiles (f64_tiles.inc, matmul_tiles.inc) on
// AVX-512: 12 rows by 16 columns of accumulators, 24 of the 32 registers.
// Separate multiply and add issue on two 512-bit ports, which is what a
// product without fused multiply-add gains from the wider registers; for the
// AVX-512 files only (built with -mavx512f, so every product is rounded
// before it is added).  In an unnamed namespace, so that no other file's
// copy, built for another processor, can stand in for it (see tensor.h).
#pragma once

#include <immintrin.h>

namespace {

struct F64x8 {
  using V = __m512d;
  static constexpr int kLanes = 8;
  static constexpr int kRows = 12;
  static V zero() { return _mm512_setzero_pd(); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V broadcast(const double* p) { return _mm512_set1_pd(*p); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
};

}  // namespace
