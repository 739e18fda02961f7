// The affine kernel of the speech network, for a vector of W frames.  Each
// lane is one frame and keeps its own single-precision sum in input order,
// so every width gives the bits of the plain loop.  Included by the
// portable file and by the AVX2 file, which is built with -mavx2.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "speech/float_lanes.h"
#include "speech/speech.h"

namespace vn_affine {

using vn_lanes::Lanes;
using vn_lanes::load;
using vn_lanes::splat;

// Stores lane f as output row f of column j; false on a non-finite sum.
template <int W>
inline bool store(const typename Lanes<W>::f& acc, int frames, float* out, int64_t stride, bool relu) {
  for (int f = 0; f < frames; f++) {
    const float v = acc[f];
    if (!std::isfinite(v)) return false;
    out[f * stride] = (relu && !(v > 0.0f)) ? 0.0f : v;
  }
  return true;
}

template <int W>
int rows(const float* w, const float* b, int64_t outs, int64_t ins, const float* in, int64_t frames, float* out,
         bool relu) {
  using V = typename Lanes<W>::f;
  constexpr int kOuts = 8;  // eight sums in flight hide the add latency
  // The frame block transposed: xt[k * W + f] = in[f0 + f][k].
  float* xt = static_cast<float*>(std::malloc(static_cast<size_t>(ins) * W * sizeof(float)));
  if (!xt) return -1;
  int rc = 0;
  for (int64_t f0 = 0; f0 < frames && rc == 0; f0 += W) {
    const int nf = static_cast<int>(frames - f0 < W ? frames - f0 : W);
    for (int64_t k = 0; k < ins; k++)
      for (int f = 0; f < W; f++) xt[k * W + f] = f < nf ? in[(f0 + f) * ins + k] : 0.0f;
    float* ob = out + f0 * outs;
    int64_t j = 0;
    for (; j + kOuts <= outs; j += kOuts) {
      const float* r = w + j * ins;
      V a0 = splat<W>(b[j]), a1 = splat<W>(b[j + 1]), a2 = splat<W>(b[j + 2]), a3 = splat<W>(b[j + 3]);
      V a4 = splat<W>(b[j + 4]), a5 = splat<W>(b[j + 5]), a6 = splat<W>(b[j + 6]), a7 = splat<W>(b[j + 7]);
      for (int64_t k = 0; k < ins; k++) {
        const V x = load<W>(xt + k * W);
        a0 = a0 + x * r[k];
        a1 = a1 + x * r[ins + k];
        a2 = a2 + x * r[2 * ins + k];
        a3 = a3 + x * r[3 * ins + k];
        a4 = a4 + x * r[4 * ins + k];
        a5 = a5 + x * r[5 * ins + k];
        a6 = a6 + x * r[6 * ins + k];
        a7 = a7 + x * r[7 * ins + k];
      }
      const V acc[kOuts] = {a0, a1, a2, a3, a4, a5, a6, a7};
      for (int i = 0; i < kOuts; i++)
        if (!store<W>(acc[i], nf, ob + j + i, outs, relu)) rc = -1;
    }
    for (; j < outs; j++) {
      const float* r = w + j * ins;
      V a = splat<W>(b[j]);
      for (int64_t k = 0; k < ins; k++) a = a + load<W>(xt + k * W) * r[k];
      if (!store<W>(a, nf, ob + j, outs, relu)) rc = -1;
    }
  }
  std::free(xt);
  return rc;
}

}  // namespace vn_affine

// The affine rows at one processor level.
struct vn_affine_kernels {
  int (*rows)(const float* w, const float* b, int64_t outs, int64_t ins, const float* in, int64_t frames, float* out,
              bool relu);
};

extern const vn_affine_kernels vn_affine_kernels_portable;  // four frames per vector
extern const vn_affine_kernels vn_affine_kernels_avx2;      // eight, built with -mavx2

// The set of the processor level in force (AVX-512 uses the AVX2 set).
const vn_affine_kernels& vn_affine_kernels_active();
