// Four frames per SSE vector everywhere; eight per AVX register from the
// AVX2 level up.  Both give the same bits.
//
// Rows that are mostly zeros (one-hot symbol windows) feeding a ReLU layer
// are walked by their nonzero inputs instead: a zero input's term can change
// only the sign of a zero sum, and the ReLU makes that +0 either way.
#include <cmath>
#include <cstdlib>

#include "core/core.h"
#include "speech/affine_rows_kernel.h"

const vn_affine_kernels vn_affine_kernels_portable = {vn_affine::rows<4>};

const vn_affine_kernels& vn_affine_kernels_active() {
  static constexpr const vn_affine_kernels* kByLevel[VN_LEVEL_COUNT] = {
      &vn_affine_kernels_portable, &vn_affine_kernels_avx2, &vn_affine_kernels_avx2};
  return *kByLevel[vn_cpu_level()];
}

namespace {

constexpr int64_t kSparseShare = 8;  // at most one value in eight nonzero

int relu_rows_sparse(const float* w, const float* b, int64_t outs, int64_t ins, const float* in, int64_t frames,
                     float* out) {
  // Columns of w as rows, so that each input's terms are one vector loop.
  float* wt = static_cast<float*>(std::malloc(static_cast<size_t>(ins * outs) * sizeof(float)));
  if (!wt) return -1;
  for (int64_t j = 0; j < outs; j++)
    for (int64_t k = 0; k < ins; k++) wt[k * outs + j] = w[j * ins + k];
  int rc = 0;
  for (int64_t f = 0; f < frames; f++) {
    float* a = out + f * outs;
    for (int64_t j = 0; j < outs; j++) a[j] = b[j];
    for (int64_t k = 0; k < ins; k++) {
      const float x = in[f * ins + k];
      if (x == 0.0f) continue;
      const float* col = wt + k * outs;
      for (int64_t j = 0; j < outs; j++) a[j] = a[j] + col[j] * x;
    }
    for (int64_t j = 0; j < outs; j++) {
      if (!std::isfinite(a[j])) rc = -1;
      a[j] = a[j] > 0.0f ? a[j] : 0.0f;
    }
  }
  std::free(wt);
  return rc;
}

}  // namespace

bool vn_speech_mostly_zero(const float* x, int64_t n) {
  int64_t nonzero = 0;
  for (int64_t i = 0; i < n; i++) nonzero += x[i] != 0.0f;
  return nonzero * kSparseShare <= n;
}

int vn_speech_affine_rows(const float* w, const float* b, int64_t outs, int64_t ins, const float* in, int64_t frames,
                          float* out, bool relu) {
  if (!w || !b || !in || !out || outs < 1 || ins < 1 || frames < 1) return -1;
  if (relu && vn_speech_mostly_zero(in, frames * ins)) return relu_rows_sparse(w, b, outs, ins, in, frames, out);
  return vn_affine_kernels_active().rows(w, b, outs, ins, in, frames, out, relu);
}
