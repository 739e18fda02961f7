// The Griffin-Lim frame steps four frames at a time (this file alone is
// built with -mavx2).
#include "speech/griffin_lim_kernel.h"

const vn_griffin_lim_kernels vn_griffin_lim_kernels_avx2 = {4, vn_gl_simd::synthesize<4>, vn_gl_simd::analyse<4>};
