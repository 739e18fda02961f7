// The 512-point FFT and the Griffin-Lim frame steps for a vector of W frames.
// Each lane is one frame and goes through the operations of the plain loop
// in the same order, so every width gives the same bits.  Included by the
// portable file and by the AVX2 file, which is built with -mavx2.
#pragma once

#include <array>
#include <cmath>
#include <cstring>

#include "speech/vocoder.h"

namespace vn_gl_simd {

template <int W>
struct Lanes {
  typedef double d __attribute__((vector_size(W * sizeof(double))));
};

constexpr std::array<uint16_t, kVnFftSize> bit_reversed() {
  std::array<uint16_t, kVnFftSize> r{};
  for (int i = 0; i < kVnFftSize; i++) {
    int v = 0;
    for (int b = 0; b < 9; b++) v |= ((i >> b) & 1) << (8 - b);
    r[i] = static_cast<uint16_t>(v);
  }
  return r;
}
inline constexpr std::array<uint16_t, kVnFftSize> kBitReversed = bit_reversed();

// Radix-2 decimation in time over T (a double, or a vector of one value per
// frame): the bit-reversal permutation, then butterflies of sizes 2 to 512,
// t = w x x[j + b/2]; x[j + b/2] = x[j] - t; x[j] = x[j] + t.
template <typename T>
void fft(T* re, T* im, const vn_fft_twiddles& tw, bool inverse) {
  for (int i = 0; i < kVnFftSize; i++) {
    const int j = kBitReversed[i];
    if (j > i) {
      const T r = re[i], m = im[i];
      re[i] = re[j];
      im[i] = im[j];
      re[j] = r;
      im[j] = m;
    }
  }
  const int dir = inverse ? 1 : 0;
  for (int b = 2; b <= kVnFftSize; b <<= 1) {
    const int h = b / 2;
    const double* wr = tw.re[dir] + h - 1;
    const double* wi = tw.im[dir] + h - 1;
    for (int g = 0; g < kVnFftSize; g += b)
      for (int j = 0; j < h; j++) {
        T* ar = re + g + j;
        T* ai = im + g + j;
        const T xr = ar[h], xi = ai[h];
        const T tr = xr * wr[j] - xi * wi[j];
        const T ti = xi * wr[j] + xr * wi[j];
        const T ur = *ar, ui = *ai;
        ar[h] = ur - tr;
        ai[h] = ui - ti;
        *ar = ur + tr;
        *ai = ui + ti;
      }
  }
  if (inverse)
    for (int i = 0; i < kVnFftSize; i++) {
      re[i] = re[i] * (1.0 / kVnFftSize);
      im[i] = im[i] * (1.0 / kVnFftSize);
    }
}

// Frame f0 + l for lane l; lanes past the last frame repeat it, so they hold
// ordinary numbers and are never written back.
inline int64_t frame_of(const vn_griffin_lim& g, int64_t f0, int l) {
  return f0 + l < g.frames ? f0 + l : g.frames - 1;
}
inline int lanes_in(const vn_griffin_lim& g, int64_t f0, int W) {
  return g.frames - f0 < W ? static_cast<int>(g.frames - f0) : W;
}

template <int W>
void synthesize(const vn_griffin_lim& g, int64_t f0) {
  using D = typename Lanes<W>::d;
  D re[kVnFftSize], im[kVnFftSize];
  for (int k = 0; k < kVnSpectrumBins; k++)
    for (int l = 0; l < W; l++) {
      const int64_t at = frame_of(g, f0, l) * kVnSpectrumBins + k;
      re[k][l] = g.magnitude[at] * g.phase_cos[at];
      im[k][l] = g.magnitude[at] * g.phase_sin[at];
    }
  // A real signal: no imaginary part at 0 and 256, the upper half mirrored.
  im[0] = D{};
  im[kVnFftSize / 2] = im[0];
  for (int k = 1; k < kVnFftSize / 2; k++) {
    re[kVnFftSize - k] = re[k];
    im[kVnFftSize - k] = -im[k];
  }
  fft(re, im, *g.twiddles, true);
  const int lanes = lanes_in(g, f0, W);
  for (int l = 0; l < lanes; l++) {  // frames in order: each sample's sum runs by frame
    double* out = g.out + (f0 + l) * kVnVocoderHop;
    for (int n = 0; n < kVnAnalysisWindow; n++) out[n] += re[n][l] * g.window[n];
  }
}

template <int W>
void analyse(const vn_griffin_lim& g, int64_t f0) {
  using D = typename Lanes<W>::d;
  D re[kVnFftSize], im[kVnFftSize];
  for (int n = 0; n < kVnAnalysisWindow; n++)
    for (int l = 0; l < W; l++) re[n][l] = g.out[frame_of(g, f0, l) * kVnVocoderHop + n] * g.window[n];
  for (int n = kVnAnalysisWindow; n < kVnFftSize; n++) re[n] = D{};
  for (int n = 0; n < kVnFftSize; n++) im[n] = D{};
  fft(re, im, *g.twiddles, false);
  const int lanes = lanes_in(g, f0, W);
  for (int l = 0; l < lanes; l++)
    for (int k = 0; k < kVnSpectrumBins; k++) {
      const int64_t at = (f0 + l) * kVnSpectrumBins + k;
      const double a = re[k][l], b = im[k][l];
      const double pa = g.prev_re[at], pb = g.prev_im[at];
      g.prev_re[at] = a;
      g.prev_im[at] = b;
      // Momentum: the phase runs ahead along its latest change.
      const double am = a + 0.9 * (a - pa), bm = b + 0.9 * (b - pb);
      const double m = std::hypot(am, bm);
      if (m > 1e-15) {
        g.phase_cos[at] = am / m;
        g.phase_sin[at] = bm / m;
      }
    }
}

}  // namespace vn_gl_simd
