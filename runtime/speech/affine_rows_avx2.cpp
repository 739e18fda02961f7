// Built with -mavx2 (affine_rows.cmake); called only after the processor check.
#include "speech/affine_rows_kernel.h"

int vn_speech_affine_rows_avx2(const float* w, const float* b, int64_t outs, int64_t ins, const float* in,
                               int64_t frames, float* out, bool relu) {
  return vn_affine::rows<8>(w, b, outs, ins, in, frames, out, relu);
}
