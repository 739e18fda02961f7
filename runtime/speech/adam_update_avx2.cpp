// Eight parameters per pass (this file alone is built with -mavx2).
#include <immintrin.h>

#include "speech/adam_kernel.h"

template <>
inline void vn_adam::sqrt_lanes<8>(Lanes<8>::d& x) {
  sqrt_chunks<__m256d, 8>(x, [](__m256d c) { return _mm256_sqrt_pd(c); });
}

const vn_adam_kernels vn_adam_kernels_avx2 = {vn_adam::update<8>};
