// vn-sanitize: address
// The vocoder's layers: hand-computed convolutions at the edges, the
// transposed convolution's clipping and its 1e-12 skip, both leaky ReLU
// slopes, and every layer shape of the generator against the layers' defining
// loops, bit for bit, at both processor levels.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

#include "core/core.h"
#include "speech/vocoder.h"
#include "speech/vocoder_file.h"

namespace {

// A signal with its own buffer, filled channel-major from `values`.
struct Signal {
  // s points into this buffer, so a copied Signal would still refer to the buffer of the one it
  // was copied from; the tests build each one in place.
  std::vector<float> buffer;
  vn_vocoder_signal s;
  Signal(int64_t channels, int64_t length, const std::vector<float>& values = {}) {
    // Floats that belong to no channel position, such as those between length and stride, keep
    // -999, so a layer that wrongly used one of them would give a visibly wrong sum.
    buffer.assign(static_cast<size_t>(vn_vocoder_signal_floats(channels, length)), -999.0f);
    s = vn_vocoder_signal_over(buffer.data(), channels, length);
    // Input values are packed at c * length + t while the signal places channels stride floats
    // apart; values() undoes this, so results compare directly with the plain loops. An empty list
    // gives zeros.
    for (int64_t c = 0; c < channels; c++)
      for (int64_t t = 0; t < length; t++)
        s.data[c * s.stride + t] = values.empty() ? 0.0f : values[static_cast<size_t>(c * length + t)];
  }
  std::vector<float> values() const {
    std::vector<float> v;
    for (int64_t c = 0; c < s.channels; c++)
      for (int64_t t = 0; t < s.length; t++) v.push_back(s.data[c * s.stride + t]);
    return v;
  }
};

// The result only borrows the weights and biases, so both vectors must outlive it. A null b means
// a layer without bias. step is the spacing of the taps in a convolution and the stride in a
// transposed one.
vn_vocoder_conv layer(int32_t in, int32_t out, int32_t kernel, int32_t step, int32_t padding, std::vector<float>& w,
                      std::vector<float>* b) {
  return {in, out, kernel, step, padding, 0, w.data(), b ? b->data() : nullptr};
}

// The layers' defining loops, in their order of summation.
std::vector<float> plain_conv(const vn_vocoder_conv& l, const std::vector<float>& x, int64_t n) {
  std::vector<float> out(static_cast<size_t>(l.out * n));
  for (int64_t o = 0; o < l.out; o++)
    for (int64_t t = 0; t < n; t++) {
      // The bias comes first, then the taps by input channel and kernel index. Float addition
      // rounds at each step, so another order could change the last bits and break the exact
      // comparison.
      float acc = l.bias ? l.bias[o] : 0.0f;
      for (int64_t i = 0; i < l.in; i++)
        for (int64_t k = 0; k < l.kernel; k++) {
          // With kernel 3, step 2 and padding 2, position t reads t - 2, t and t + 2. Taps outside
          // 0 .. n - 1 add nothing, as if the signal were surrounded by zeros.
          const int64_t at = t + l.step * k - l.padding;
          if (at >= 0 && at < n) acc += l.weight[(o * l.in + i) * l.kernel + k] * x[static_cast<size_t>(i * n + at)];
        }
      out[static_cast<size_t>(o * n + t)] = acc;
    }
  return out;
}

std::vector<float> plain_transpose(const vn_vocoder_conv& l, const std::vector<float>& x, int64_t n) {
  const int64_t n_out = n * l.step;
  std::vector<float> out(static_cast<size_t>(l.out * n_out));
  // All outputs start at their bias before any input is spread over them, since several inputs add
  // to the same output.
  for (int64_t o = 0; o < l.out; o++)
    for (int64_t u = 0; u < n_out; u++) out[static_cast<size_t>(o * n_out + u)] = l.bias ? l.bias[o] : 0.0f;
  for (int64_t i = 0; i < l.in; i++)
    for (int64_t t = 0; t < n; t++) {
      const float v = x[static_cast<size_t>(i * n + t)];
      // The comparison is made in double, because 1e-12 rounded to float is slightly smaller and
      // would let that very value through. A NaN fails >= as well, so it needs the second test to
      // avoid being skipped.
      if (!(std::fabs(static_cast<double>(v)) >= 1e-12) && !std::isnan(v)) continue;
      for (int64_t o = 0; o < l.out; o++)
        for (int64_t k = 0; k < l.kernel; k++) {
          // With stride 8, kernel 16 and padding 4, input 0 covers outputs -4 .. 11, and the first
          // four are dropped. Weights are stored by input channel first here, the reverse of
          // plain_conv().
          const int64_t u = t * l.step - l.padding + k;
          if (u >= 0 && u < n_out)
            out[static_cast<size_t>(o * n_out + u)] += v * l.weight[(i * l.out + o) * l.kernel + k];
        }
    }
  return out;
}

// No residual and a slope of 1 leave the bare sum, which is what plain_conv() computes.
std::vector<float> conv(const vn_vocoder_conv& l, const std::vector<float>& x, int64_t n) {
  Signal in(l.in, n, x), out(l.out, n);
  vn_vocoder_conv1d(l, in.s, out.s, nullptr, 1.0f);
  return out.values();
}

std::vector<float> transpose(const vn_vocoder_conv& l, const std::vector<float>& x, int64_t n) {
  Signal in(l.in, n, x), out(l.out, n * l.step);
  vn_vocoder_conv_transpose(l, in.s, out.s);
  return out.values();
}

// Compares as floats: the kernels may give 0 where the loop gives -0, never more.
void expect_same(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  // Stops this helper on a size mismatch, before the loop could index past the end of want.
  ASSERT_EQ(got.size(), want.size()) << what;
  // Mismatches are counted and reported once, as a wrong kernel could otherwise print thousands of
  // lines.
  int64_t differ = 0;
  for (size_t i = 0; i < got.size(); i++)
    if (!(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])))) differ++;
  EXPECT_EQ(differ, 0) << what << ": " << differ << " of " << got.size() << " outputs differ";
}

}  // namespace

TEST(VocoderLayers, ConvolutionLeavesOutTapsBeyondBothEdges) {
  // out[t] = 0.5 + 1 x[t - 2] + 10 x[t] + 100 x[t + 2]
  std::vector<float> w = {1, 10, 100}, b = {0.5f};
  // At t = 0 the first tap falls at -2, leaving 0.5 + 10 * 1 + 100 * 3 = 310.5; at t = 4 the last
  // falls at 6, leaving 0.5 + 1 * 3 + 10 * 5 = 53.5. Only t = 2 uses all three taps.
  EXPECT_EQ(conv(layer(1, 1, 3, 2, 2, w, &b), {1, 2, 3, 4, 5}, 5),
            (std::vector<float>{310.5f, 420.5f, 531.5f, 42.5f, 53.5f}));
  // Two input channels, two outputs; without bias the sums start at 0.
  std::vector<float> w2 = {1, 2, 3, 4, /* out 1 */ -1, 0, 0, 1};
  // At the last position the second tap of either channel lies past the end, so output 0 is 1 * 3
  // + 3 * 30 and output 1 is just -3.
  EXPECT_EQ(conv(layer(2, 2, 2, 1, 0, w2, nullptr), {1, 2, 3, 10, 20, 30}, 3),
            (std::vector<float>{1 * 1 + 2 * 2 + 3 * 10 + 4 * 20, 1 * 2 + 2 * 3 + 3 * 20 + 4 * 30, 1 * 3 + 3 * 30,
                                -1 + 20, -2 + 30, -3}));
}

TEST(VocoderLayers, TransposedConvolutionClipsOutputsAtBothEnds) {
  // Stride 2, padding 1: input t feeds outputs 2t - 1 .. 2t + 2; -1 and 6 fall off.
  std::vector<float> w = {1, 10, 100, 1000}, b = {0.25f};
  // Output 2 is where inputs 0 and 1 overlap: 0.25 + 1000 * 1 + 10 * 2 = 1020.25. The decimal
  // weights show in each digit which tap contributed.
  EXPECT_EQ(transpose(layer(1, 1, 4, 2, 1, w, &b), {1, 2, 3}, 3),
            (std::vector<float>{10.25f, 102.25f, 1020.25f, 203.25f, 2030.25f, 300.25f}));
}

TEST(VocoderLayers, TransposedConvolutionSkipsOnlyInputsBelowOneTrillionth) {
  const float below = static_cast<float>(1e-12);  // 9.9999998e-13: under 1e-12
  // The very next float lies above 1e-12, so the two values straddle the threshold with nothing
  // between them.
  const float at_least = std::nextafter(below, 1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A weight of 1e12 lifts inputs near the threshold to about 1: a skipped input leaves the bias
  // of 1 exactly, while a used one gives about 2 or 0.
  std::vector<float> w = {1e12f}, b = {1.0f};
  const vn_vocoder_conv l = layer(1, 1, 1, 1, 0, w, &b);
  const std::vector<float> out = transpose(l, {below, -below, at_least, -at_least, 0.0f, nan}, 6);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_NEAR(out[2], 2.0f, 1e-6);
  EXPECT_NEAR(out[3], 0.0f, 1e-6);
  EXPECT_EQ(out[4], 1.0f);
  EXPECT_TRUE(std::isnan(out[5])) << "a NaN must reach the output, not be skipped";
}

TEST(VocoderLayers, LeakyReluScalesOnlyNegativesByEitherSlope) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> x = {-2.0f, 3.0f, -0.0f, 0.0f, -1e-30f, nan, -7.5f, 1.0f, -3.0f};
  for (float slope : {0.1f, 0.01f}) {
    Signal s(1, static_cast<int64_t>(x.size()), x);
    // Input and output are the same signal, so this also covers use in place.
    vn_vocoder_leaky_relu(s.s, s.s, slope);
    const std::vector<float> y = s.values();
    for (size_t i = 0; i < x.size(); i++) {
      if (std::isnan(x[i])) {
        EXPECT_TRUE(std::isnan(y[i]));
        continue;
      }
      const float want = x[i] < 0 ? x[i] * slope : x[i];
      // Comparing the bits tells -0 from 0: -0 is not below zero, so it must come out unscaled
      // with its sign kept. NaN is handled above because its bits are not fixed.
      EXPECT_EQ(std::memcmp(&y[i], &want, 4), 0) << "x " << x[i] << " slope " << slope;
    }
  }
}

TEST(VocoderLayers, EveryLayerShapeMatchesItsDefiningLoopAtEachLevel) {
  struct Shape {
    int32_t in, out, kernel, step, padding;
    bool transposed;
  };
  // The paddings keep lengths in step: step * (kernel - 1) / 2 for a convolution, giving n
  // outputs, and (kernel - stride) / 2 for a transposed one, giving n * stride. For example, (11 -
  // 5) / 2 = 3. The last row has odd channel counts that the generator does not use.
  const Shape shapes[] = {
      {80, 128, 7, 1, 3, false}, {128, 64, 16, 8, 4, true}, {64, 32, 11, 5, 3, true}, {32, 16, 4, 2, 1, true},
      {16, 8, 4, 2, 1, true},    {64, 64, 3, 1, 1, false},  {64, 64, 3, 5, 5, false}, {32, 32, 7, 3, 9, false},
      {16, 16, 7, 5, 15, false}, {8, 8, 7, 1, 3, false},    {8, 1, 7, 1, 3, false},   {3, 5, 5, 2, 4, false},
  };
  uint32_t seed = 99;
  for (const Shape& sh : shapes)
    for (int64_t n : {1, 7, 61, 300}) {  // 300 crosses a tile of positions
      const int64_t weights = int64_t{sh.in} * sh.out * sh.kernel;
      std::vector<float> w = vocoder_file::uniform(&seed, weights, 0.5);
      std::vector<float> b = vocoder_file::uniform(&seed, sh.out, 0.5);
      std::vector<float> x = vocoder_file::uniform(&seed, sh.in * n, 2.0);
      x[0] = 1e-13f;  // skipped by the transposed convolution
      const vn_vocoder_conv l = layer(sh.in, sh.out, sh.kernel, sh.step, sh.padding, w, &b);
      // Computed once per input, so both processor levels are held to the same reference.
      const std::vector<float> want = sh.transposed ? plain_transpose(l, x, n) : plain_conv(l, x, n);
      for (vn_level level : {VN_LEVEL_PORTABLE, VN_LEVEL_AVX2}) {
        // A level that could not be set is passed over rather than failed.
        if (vn_cpu_force_level(level) != level) continue;
        const std::string what = "in " + std::to_string(sh.in) + " out " + std::to_string(sh.out) + " kernel " +
                                 std::to_string(sh.kernel) + " n " + std::to_string(n) + " level " +
                                 std::to_string(level);
        expect_same(sh.transposed ? transpose(l, x, n) : conv(l, x, n), want, what.c_str());
      }
    }
}

TEST(VocoderLayers, ResidualAndSlopeApplyAfterTheSum) {
  uint32_t seed = 5;
  const int64_t n = 300;  // the residual is read once per position, also across tiles
  std::vector<float> w = vocoder_file::uniform(&seed, 16 * 16 * 7, 0.5), b = vocoder_file::uniform(&seed, 16, 0.5);
  const std::vector<float> x = vocoder_file::uniform(&seed, 16 * n, 2.0), r = vocoder_file::uniform(&seed, 16 * n, 2.0);
  const vn_vocoder_conv l = layer(16, 16, 7, 3, 9, w, &b);
  const std::vector<float> sum = plain_conv(l, x, n);
  for (vn_level level : {VN_LEVEL_PORTABLE, VN_LEVEL_AVX2}) {
    if (vn_cpu_force_level(level) != level) continue;
    Signal in(16, n, x), out(16, n), res(16, n, r);
    // res is residual and output at once, so each old value must be read before it is overwritten.
    // Reading one again after its position was written would add the sum twice.
    vn_vocoder_conv1d(l, in.s, res.s, &res.s, 1.0f);  // in place over the residual
    vn_vocoder_conv1d(l, in.s, out.s, nullptr, 0.1f);
    std::vector<float> with_residual(sum.size()), activated(sum.size());
    for (size_t i = 0; i < sum.size(); i++) {
      // The residual joins the finished sum, bias included; starting the sum from it instead would
      // round differently.
      with_residual[i] = sum[i] + r[i];
      activated[i] = sum[i] < 0 ? sum[i] * 0.1f : sum[i];
    }
    expect_same(res.values(), with_residual, "residual");
    expect_same(out.values(), activated, "slope");
  }
}
