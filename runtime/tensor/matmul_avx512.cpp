// Register tiles of the matrix products on AVX-512: 12 rows by 16 columns
// of f64 accumulators, 24 of the 32 registers.  Separate multiply and add
// issue on two 512-bit ports, which is what a product without fused
// multiply-add gains from the wider registers (built with -mavx512f only;
// packing and finishing use the AVX2 lanes, which AVX-512 includes).
#include <cstdlib>

#include "tensor/lanes_avx2.h"
#include "tensor/matmul.h"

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

#include "tensor/matmul_tiles.inc"

}  // namespace

bool vn_tensor_matmul_tiles_avx512(const vn_matmul_product* p, int64_t first, int64_t end) {
  return product_tiles<F64x8>(p, first, end);
}
