// The gradient of the speech network: the output gradients carried back
// through both layers as products whose every element sums its terms over
// frames (or outputs) in order, as one frame after another would.
//
// Terms that are exactly zero are left out where that saves work (inputs of
// 0, hidden units the ReLU closed): a sum that starts at +0 never becomes -0,
// so adding a zero product changes nothing.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "speech/network_gradient_kernel.h"
#include "speech/speech.h"

const vn_gradient_kernels vn_gradient_kernels_portable = {vn_gradient::product<4>};

const vn_gradient_kernels& vn_gradient_kernels_active() {
  static constexpr const vn_gradient_kernels* kByLevel[VN_LEVEL_COUNT] = {
      &vn_gradient_kernels_portable, &vn_gradient_kernels_avx2, &vn_gradient_kernels_avx2};
  return *kByLevel[vn_cpu_level()];
}

namespace {

float* floats(int64_t n) { return static_cast<float*>(std::malloc(static_cast<size_t>(n) * sizeof(float))); }

// gw1[k][i] += dh[f][k] x[f][i] over frames in order, visiting only nonzero
// inputs: the sums run over k in a transposed copy so that each is a vector
// loop.  -1 when out of memory.
int first_layer_sparse(const float* x, const float* dh, int64_t frames, int64_t in, int64_t hid, float* gw1) {
  float* t = floats(in * hid);
  if (!t) return -1;
  for (int64_t k = 0; k < hid; k++)
    for (int64_t i = 0; i < in; i++) t[i * hid + k] = gw1[k * in + i];
  for (int64_t f = 0; f < frames; f++)
    for (int64_t i = 0; i < in; i++) {
      const float xi = x[f * in + i];
      if (xi == 0.0f) continue;
      float* row = t + i * hid;
      const float* d = dh + f * hid;
      for (int64_t k = 0; k < hid; k++) row[k] = row[k] + xi * d[k];
    }
  for (int64_t k = 0; k < hid; k++)
    for (int64_t i = 0; i < in; i++) gw1[k * in + i] = t[i * hid + k];
  std::free(t);
  return 0;
}

}  // namespace

int vn_speech_mlp_gradient(const vn_speech_mlp* mlp, const float* x, const float* h, const float* dy, int64_t frames,
                           float* grad) {
  if (!mlp || !mlp->parameters || !x || !h || !dy || !grad || frames < 1 || frames > kVnMlpMaxFrames) return -1;
  const int64_t in = mlp->inputs, hid = mlp->hidden, out = mlp->outputs;
  for (int64_t i = 0; i < frames * out; i++)
    if (!std::isfinite(dy[i])) return -1;
  const vn_speech_mlp_layout lay = vn_speech_mlp_layout_of(mlp);
  const float* w2 = mlp->parameters + lay.w2;
  float *gw1 = grad + lay.w1, *gb1 = grad + lay.b1, *gw2 = grad + lay.w2, *gb2 = grad + lay.b2;
  float* dh = floats(frames * hid);
  if (!dh) return -1;
  const vn_gradient_kernels& k = vn_gradient_kernels_active();
  // dh[f][n] = sum over outputs j of w2[j][n] dy[f][j], closed where the
  // forward pass's ReLU was.
  std::memset(dh, 0, static_cast<size_t>(frames * hid) * sizeof(float));
  k.product({dy, 1, out, w2, hid, dh, hid, out, frames, hid});
  for (int64_t i = 0; i < frames * hid; i++) dh[i] = h[i] > 0.0f ? dh[i] : 0.0f;
  // Second layer: gw2[j][n] += dy[f][j] h[f][n], gb2[j] += dy[f][j].
  k.product({dy, out, 1, h, hid, gw2, hid, frames, out, hid});
  for (int64_t f = 0; f < frames; f++)
    for (int64_t j = 0; j < out; j++) gb2[j] += dy[f * out + j];
  // First layer: gw1[n][i] += dh[f][n] x[f][i], gb1[n] += dh[f][n].
  for (int64_t f = 0; f < frames; f++)
    for (int64_t n = 0; n < hid; n++) gb1[n] += dh[f * hid + n];
  int rc = 0;
  if (vn_speech_mostly_zero(x, frames * in))
    rc = first_layer_sparse(x, dh, frames, in, hid, gw1);
  else
    k.product({dh, hid, 1, x, in, gw1, in, frames, hid, in});
  std::free(dh);
  return rc;
}
