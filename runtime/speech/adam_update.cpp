// Four parameters per pass everywhere (square roots two at a time, SSE2);
// eight from the AVX2 level up.  Both give the bits of the plain loop.
#include <emmintrin.h>

#include "core/core.h"
#include "speech/adam_kernel.h"

template <>
inline void vn_adam::sqrt_lanes<4>(Lanes<4>::d& x) {
  sqrt_chunks<__m128d, 4>(x, [](__m128d c) { return _mm_sqrt_pd(c); });
}

const vn_adam_kernels vn_adam_kernels_portable = {vn_adam::update<4>};

const vn_adam_kernels& vn_adam_kernels_active() {
  static constexpr const vn_adam_kernels* kByLevel[VN_LEVEL_COUNT] = {&vn_adam_kernels_portable, &vn_adam_kernels_avx2,
                                                                      &vn_adam_kernels_avx2};
  return *kByLevel[vn_cpu_level()];
}
