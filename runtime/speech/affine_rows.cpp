#include "platform/cpu.h"
#include "speech/affine_rows_kernel.h"

// Four frames per SSE vector everywhere; eight per AVX register where the
// processor has AVX2.  Both give the same bits.
int vn_speech_affine_rows(const float* w, const float* b, int64_t outs, int64_t ins, const float* in, int64_t frames,
                          float* out, bool relu) {
  if (!w || !b || !in || !out || outs < 1 || ins < 1 || frames < 1) return -1;
  if (vnp_cpu().avx2) return vn_speech_affine_rows_avx2(w, b, outs, ins, in, frames, out, relu);
  return vn_affine::rows<4>(w, b, outs, ins, in, frames, out, relu);
}
