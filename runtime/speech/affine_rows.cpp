#include <cmath>
#include <cstdlib>
#include <cstring>

#include "speech.h"

namespace {

// Four frames side by side: one lane per frame, so every output keeps its own
// single-precision sum in input order and the vector result equals the
// scalar one bit for bit.
typedef float v4f __attribute__((vector_size(16)));

constexpr int kFrames = 4;
constexpr int kOuts = 8;

inline v4f splat(float v) { return v4f{v, v, v, v}; }

inline v4f load4(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Stores lane f of acc as output (f0 + f, j); false on a non-finite sum.
inline bool store(v4f acc, int frames, float* out, int64_t stride, bool relu) {
  for (int f = 0; f < frames; f++) {
    float v = acc[f];
    if (!std::isfinite(v)) return false;
    out[f * stride] = (relu && !(v > 0.0f)) ? 0.0f : v;
  }
  return true;
}

}  // namespace

int vn_speech_affine_rows(const float* w, const float* b, int64_t outs, int64_t ins, const float* in, int64_t frames,
                          float* out, bool relu) {
  if (!w || !b || !in || !out || outs < 1 || ins < 1 || frames < 1) return -1;
  // The frame block transposed: xt[k * 4 + f] = in[f0 + f][k].
  float* xt = static_cast<float*>(std::malloc(static_cast<size_t>(ins) * kFrames * sizeof(float)));
  if (!xt) return -1;
  int rc = 0;
  for (int64_t f0 = 0; f0 < frames && rc == 0; f0 += kFrames) {
    const int nf = static_cast<int>(frames - f0 < kFrames ? frames - f0 : kFrames);
    for (int64_t k = 0; k < ins; k++)
      for (int f = 0; f < kFrames; f++) xt[k * kFrames + f] = f < nf ? in[(f0 + f) * ins + k] : 0.0f;
    float* ob = out + f0 * outs;
    int64_t j = 0;
    for (; j + kOuts <= outs; j += kOuts) {
      const float* r = w + j * ins;
      v4f a0 = splat(b[j]), a1 = splat(b[j + 1]), a2 = splat(b[j + 2]), a3 = splat(b[j + 3]);
      v4f a4 = splat(b[j + 4]), a5 = splat(b[j + 5]), a6 = splat(b[j + 6]), a7 = splat(b[j + 7]);
      for (int64_t k = 0; k < ins; k++) {
        const v4f x = load4(xt + k * kFrames);
        a0 = a0 + splat(r[k]) * x;
        a1 = a1 + splat(r[ins + k]) * x;
        a2 = a2 + splat(r[2 * ins + k]) * x;
        a3 = a3 + splat(r[3 * ins + k]) * x;
        a4 = a4 + splat(r[4 * ins + k]) * x;
        a5 = a5 + splat(r[5 * ins + k]) * x;
        a6 = a6 + splat(r[6 * ins + k]) * x;
        a7 = a7 + splat(r[7 * ins + k]) * x;
      }
      const v4f acc[kOuts] = {a0, a1, a2, a3, a4, a5, a6, a7};
      for (int i = 0; i < kOuts; i++)
        if (!store(acc[i], nf, ob + j + i, outs, relu)) rc = -1;
    }
    for (; j < outs; j++) {
      const float* r = w + j * ins;
      v4f a = splat(b[j]);
      for (int64_t k = 0; k < ins; k++) a = a + splat(r[k]) * load4(xt + k * kFrames);
      if (!store(a, nf, ob + j, outs, relu)) rc = -1;
    }
  }
  std::free(xt);
  return rc;
}
