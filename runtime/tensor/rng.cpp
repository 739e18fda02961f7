// Jump-ahead of the engine's 32-bit xorshift generator (shifts 13, 17, 5).
// One step is linear over GF(2), a 32 x 32 bit matrix, so n x m steps are
// that matrix to the power n x m mod the period, by square and multiply.
#include "tensor/tensor.h"

namespace {

constexpr uint64_t kPeriod = 0xFFFFFFFFu;  // every non-zero state, once
constexpr uint64_t kLoopMax = 255;         // up to here stepping is cheaper

uint32_t step(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// A matrix by its columns: column b is the image of the state 1 << b.
struct gf2_matrix {
  uint32_t column[32];
};

uint32_t apply(const gf2_matrix& m, uint32_t x) {
  uint32_t r = 0;
  for (int b = 0; b < 32; b++)
    if (x >> b & 1) r ^= m.column[b];
  return r;
}

gf2_matrix square(const gf2_matrix& m) {
  gf2_matrix r;
  for (int b = 0; b < 32; b++) r.column[b] = apply(m, m.column[b]);
  return r;
}

}  // namespace

VN_API int64_t vn_tensor_rng_skip(int64_t state, int64_t n, int64_t m) {
  if (state < 1 || state > static_cast<int64_t>(kPeriod) || n < 0 || m < 0) return 0;
  uint32_t x = static_cast<uint32_t>(state);
  uint64_t k = (static_cast<uint64_t>(n) % kPeriod) * (static_cast<uint64_t>(m) % kPeriod) % kPeriod;
  if (k <= kLoopMax) {
    for (uint64_t i = 0; i < k; i++) x = step(x);
    return x;
  }
  gf2_matrix power;
  for (int b = 0; b < 32; b++) power.column[b] = step(uint32_t{1} << b);
  for (;;) {
    if (k & 1) x = apply(power, x);
    k >>= 1;
    if (k == 0) return x;
    power = square(power);
  }
}
