// The eight-frame affine rows (this file alone is built with -mavx2).
#include "speech/affine_rows_kernel.h"

const vn_affine_kernels vn_affine_kernels_avx2 = {vn_affine::rows<8>};
