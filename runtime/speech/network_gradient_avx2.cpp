// The gradient's product eight columns at a time (this file alone is built
// with -mavx2).
#include "speech/network_gradient_kernel.h"

const vn_gradient_kernels vn_gradient_kernels_avx2 = {vn_gradient::product<8>};
