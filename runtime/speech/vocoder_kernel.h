// The vocoder's convolution kernels for a vector of W positions.  Each lane is
// one output position and keeps its own single-precision sum in the order the
// layer defines, so every width gives the bits of the plain loop.  A pass
// carries CB output channels over PV vectors: each input load serves CB
// channels, and CB x PV sums in flight hide the add latency.  Included by the
// portable file and by the AVX2 file, which is built with -mavx2.
#pragma once

#include <bit>
#include <cstring>

#include "speech/float_lanes.h"
#include "speech/vocoder.h"

namespace vn_vocoder_simd {

// Channels and vectors of positions per pass: an input vector serves four
// channels, and eight or twelve sums in flight hide the add latency.
constexpr int kChannels = 4;
template <int W>
constexpr int kVectors = W >= 8 ? 2 : 3;

using vn_lanes::Lanes;
using vn_lanes::load;
using vn_lanes::splat;

// Negative lanes times slope (a NaN stays as it is).
template <int W>
inline typename Lanes<W>::f leaky(typename Lanes<W>::f v, float slope) {
  using F = typename Lanes<W>::f;
  using I = typename Lanes<W>::i;
  const I negative = v < splat<W>(0.0f);
  const F scaled = v * slope;
  return (F)(((I)scaled & negative) | ((I)v & ~negative));
}

// The smallest float not below 1e-12: for a float x, |x| < this exactly when
// |x| < 1e-12 in double precision.
constexpr float skip_bound() {
  const float f = static_cast<float>(1e-12);
  return static_cast<double>(f) < 1e-12 ? std::bit_cast<float>(std::bit_cast<uint32_t>(f) + 1) : f;
}

// Lanes of magnitude below 1e-12 become 0, so their products add nothing;
// NaN compares false and goes through.
template <int W>
inline typename Lanes<W>::f skip_small(typename Lanes<W>::f x) {
  using F = typename Lanes<W>::f;
  using I = typename Lanes<W>::i;
  const F magnitude = (F)((I)x & 0x7FFFFFFF);
  const I small = magnitude < splat<W>(skip_bound());
  return (F)((I)x & ~small);
}

// Every sum of a pass starts at its channel's bias (0 without biases).
template <int W, int CB, int PV>
inline void start_at_bias(typename Lanes<W>::f (&acc)[CB][PV], const vn_vocoder_conv& layer, int64_t o0) {
#pragma GCC unroll 8
  for (int c = 0; c < CB; c++) {
    const typename Lanes<W>::f b = splat<W>(layer.bias ? layer.bias[o0 + c] : 0.0f);
#pragma GCC unroll 8
    for (int v = 0; v < PV; v++) acc[c][v] = b;
  }
}

// Writes the lanes of v that fall before `end` positions from p.
template <int W>
inline void store(float* p, typename Lanes<W>::f v, int64_t end) {
  if (end >= W) {
    std::memcpy(p, &v, sizeof v);
    return;
  }
  for (int64_t l = 0; l < end; l++) p[l] = v[l];
}

// y = leaky ReLU(x); y may be x.
template <int W>
void leaky_relu(const vn_vocoder_signal& in, const vn_vocoder_signal& out, float slope) {
  for (int64_t c = 0; c < in.channels; c++) {
    const float* x = in.data + c * in.stride;
    float* y = out.data + c * out.stride;
    for (int64_t t = 0; t < in.length; t += W) store<W>(y + t, leaky<W>(load<W>(x + t), slope), in.length - t);
  }
}

// x = leaky ReLU((a + b) x 0.5): the two residual blocks of a stage averaged.
template <int W>
void average(const vn_vocoder_signal& a, const vn_vocoder_signal& b, const vn_vocoder_signal& x, float slope) {
  for (int64_t c = 0; c < x.channels; c++) {
    const float* pa = a.data + c * a.stride;
    const float* pb = b.data + c * b.stride;
    float* px = x.data + c * x.stride;
    for (int64_t t = 0; t < x.length; t += W)
      store<W>(px + t, leaky<W>((load<W>(pa + t) + load<W>(pb + t)) * 0.5f, slope), x.length - t);
  }
}

template <int W, int CB, int PV>
void conv_channels(const vn_vocoder_conv& layer, const vn_vocoder_signal& in, const vn_vocoder_signal& out,
                   const vn_vocoder_signal* residual, float slope, int64_t o0, int64_t t_begin, int64_t t_end) {
  using F = typename Lanes<W>::f;
  const int64_t cin = layer.in, taps = layer.kernel, dilation = layer.step;
  const int64_t per_out = cin * taps;  // weights between output channels
  const float* weights = layer.weight + o0 * per_out;
  for (int64_t t0 = t_begin; t0 < t_end; t0 += PV * W) {
    F acc[CB][PV];
    start_at_bias<W, CB, PV>(acc, layer, o0);
    for (int64_t i = 0; i < cin; i++) {
      const float* x = in.data + i * in.stride + t0 - layer.padding;
      const float* w = weights + i * taps;
      for (int64_t k = 0; k < taps; k++) {
        F xv[PV];
#pragma GCC unroll 8
        for (int v = 0; v < PV; v++) xv[v] = load<W>(x + k * dilation + v * W);
#pragma GCC unroll 8
        for (int c = 0; c < CB; c++) {
          const float wc = w[c * per_out + k];
#pragma GCC unroll 8
          for (int v = 0; v < PV; v++) acc[c][v] = acc[c][v] + xv[v] * wc;
        }
      }
    }
#pragma GCC unroll 8
    for (int c = 0; c < CB; c++) {
      float* o = out.data + (o0 + c) * out.stride + t0;
      const float* r = residual ? residual->data + (o0 + c) * residual->stride + t0 : nullptr;
#pragma GCC unroll 8
      for (int v = 0; v < PV; v++) {
        F s = acc[c][v];
        if (r) s = s + load<W>(r + v * W);
        if (slope != 1.0f) s = leaky<W>(s, slope);
        store<W>(o + v * W, s, t_end - (t0 + v * W));
      }
    }
  }
}

template <int W>
void conv1d(const vn_vocoder_conv& layer, const vn_vocoder_signal& in, const vn_vocoder_signal& out,
            const vn_vocoder_signal* residual, float slope) {
  // A tile of positions is read by every channel block while it is in cache.
  constexpr int64_t kTile = 256;
  for (int64_t t = 0; t < out.length; t += kTile) {
    const int64_t end = t + kTile < out.length ? t + kTile : out.length;
    int64_t o = 0;
    for (; o + kChannels <= layer.out; o += kChannels)
      conv_channels<W, kChannels, kVectors<W>>(layer, in, out, residual, slope, o, t, end);
    for (; o < layer.out; o++) conv_channels<W, 1, kVectors<W>>(layer, in, out, residual, slope, o, t, end);
  }
}

// Outputs u = q x stride + phase - padding for q in [q_begin, q_end): every
// one of them takes taps phase, phase + stride, ... from inputs q, q - 1, ...,
// so consecutive q are consecutive inputs and one load serves a vector.
template <int W, int CB, int PV>
void transpose_channels(const vn_vocoder_conv& layer, const vn_vocoder_signal& in, const vn_vocoder_signal& out,
                        int64_t o0, int64_t phase, int64_t q_begin, int64_t q_end) {
  using F = typename Lanes<W>::f;
  const int64_t stride = layer.step, taps = layer.kernel, cout = layer.out;
  const int64_t phase_taps = (taps - phase + stride - 1) / stride;
  for (int64_t q0 = q_begin; q0 < q_end; q0 += PV * W) {
    F acc[CB][PV];
    start_at_bias<W, CB, PV>(acc, layer, o0);
    for (int64_t i = 0; i < layer.in; i++) {
      const float* x = in.data + i * in.stride + q0;
      const float* w = layer.weight + (i * cout + o0) * taps + phase;
      // Input positions ascending: the taps of this phase from the last down.
      for (int64_t j = phase_taps - 1; j >= 0; j--) {
        F xv[PV];
#pragma GCC unroll 8
        for (int v = 0; v < PV; v++) xv[v] = skip_small<W>(load<W>(x - j + v * W));
#pragma GCC unroll 8
        for (int c = 0; c < CB; c++) {
          const float wc = w[c * taps + j * stride];
#pragma GCC unroll 8
          for (int v = 0; v < PV; v++) acc[c][v] = acc[c][v] + xv[v] * wc;
        }
      }
    }
#pragma GCC unroll 8
    for (int c = 0; c < CB; c++) {
      float* o = out.data + (o0 + c) * out.stride + phase - layer.padding;
#pragma GCC unroll 8
      for (int v = 0; v < PV; v++)
        for (int l = 0; l < W; l++) {
          const int64_t q = q0 + v * W + l;
          if (q < q_end) o[q * stride] = acc[c][v][l];
        }
    }
  }
}

template <int W>
void conv_transpose(const vn_vocoder_conv& layer, const vn_vocoder_signal& in, const vn_vocoder_signal& out) {
  constexpr int64_t kTile = 256;
  const int64_t stride = layer.step, padding = layer.padding, n_out = out.length;
  for (int64_t phase = 0; phase < stride; phase++) {
    // q x stride + phase - padding must lie in 0 .. n_out - 1.
    const int64_t lead = padding - phase;
    const int64_t q_begin = lead > 0 ? (lead + stride - 1) / stride : 0;
    const int64_t q_end = (n_out - 1 + padding - phase) / stride + 1;
    for (int64_t q = q_begin; q < q_end; q += kTile) {
      const int64_t end = q + kTile < q_end ? q + kTile : q_end;
      int64_t o = 0;
      for (; o + kChannels <= layer.out; o += kChannels)
        transpose_channels<W, kChannels, kVectors<W>>(layer, in, out, o, phase, q, end);
      for (; o < layer.out; o++) transpose_channels<W, 1, kVectors<W>>(layer, in, out, o, phase, q, end);
    }
  }
}

}  // namespace vn_vocoder_simd
