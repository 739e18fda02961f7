// The vocoder's convolutions eight positions at a time (this file alone is
// built with -mavx2).
#include "speech/vocoder_kernel.h"

const vn_vocoder_kernels vn_vocoder_kernels_avx2 = {vn_vocoder_simd::conv1d<8>, vn_vocoder_simd::conv_transpose<8>,
                                                    vn_vocoder_simd::leaky_relu<8>, vn_vocoder_simd::average<8>};
