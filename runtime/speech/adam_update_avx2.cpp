// Eight parameters per pass (this file alone is built with -mavx2).
#include <immintrin.h>

#include "speech/adam_kernel.h"

template <>
inline void vn_adam::sqrt_lanes<8>(Lanes<8>::d& x) {
  __m256d half[2];
  std::memcpy(half, &x, sizeof x);
  half[0] = _mm256_sqrt_pd(half[0]);
  half[1] = _mm256_sqrt_pd(half[1]);
  std::memcpy(&x, half, sizeof x);
}

const vn_adam_kernels vn_adam_kernels_avx2 = {vn_adam::update<8>};
