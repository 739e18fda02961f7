// Four frames per SSE vector everywhere; eight per AVX register from the
// AVX2 level up.  Both give the same bits.
#include "core/core.h"
#include "speech/affine_rows_kernel.h"

const vn_affine_kernels vn_affine_kernels_portable = {vn_affine::rows<4>};

const vn_affine_kernels& vn_affine_kernels_active() {
  static constexpr const vn_affine_kernels* kByLevel[VN_LEVEL_COUNT] = {
      &vn_affine_kernels_portable, &vn_affine_kernels_avx2, &vn_affine_kernels_avx2};
  return *kByLevel[vn_cpu_level()];
}

int vn_speech_affine_rows(const float* w, const float* b, int64_t outs, int64_t ins, const float* in, int64_t frames,
                          float* out, bool relu) {
  if (!w || !b || !in || !out || outs < 1 || ins < 1 || frames < 1) return -1;
  return vn_affine_kernels_active().rows(w, b, outs, ins, in, frames, out, relu);
}
