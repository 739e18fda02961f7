// Register tiles of the matrix products on AVX-512: 12 rows by 16 columns
// of f64 accumulators, 24 of the 32 registers.  Separate multiply and add
// issue on two 512-bit ports, which is what a product without fused
// multiply-add gains from the wider registers (built with -mavx512f only;
// packing and finishing use the AVX2 lanes, which AVX-512 includes).
#include <cstdlib>

#include "tensor/lanes_avx2.h"
#include "tensor/lanes_avx512.h"
#include "tensor/matmul.h"

namespace {

#include "tensor/matmul_tiles.inc"

}  // namespace

bool vn_tensor_matmul_tiles_avx512(const vn_matmul_product* p, int64_t first, int64_t end) {
  return product_tiles<F64x8>(p, first, end);
}
