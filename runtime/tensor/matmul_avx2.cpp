// Register tiles of the matrix products on AVX2 (the traits F64x4 of
// lanes_avx2.h).
#include <cstdlib>

#include "tensor/lanes_avx2.h"
#include "tensor/matmul.h"

namespace {

#include "tensor/matmul_tiles.inc"

}  // namespace

bool vn_tensor_matmul_tiles_avx2(const vn_matmul_product* p, int64_t first, int64_t end) {
  return product_tiles<F64x4>(p, first, end);
}
