// Register tiles of the matrix products on AVX2: 6 rows by 8 columns of f64
// accumulators, 12 of the 16 registers (built with -mavx2 only: every
// product is rounded before it is added).
#include <cstdlib>

#include "tensor/lanes_avx2.h"

namespace {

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

#include "tensor/matmul_tiles.inc"

}  // namespace

bool vn_tensor_matmul_tiles_avx2(const vn_matmul_product* p, int64_t first, int64_t end) {
  return product_tiles<F64x4>(p, first, end);
}
