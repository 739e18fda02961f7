// vn-sanitize: address
// The contiguous convolution kernels against the naive reference, bit for
// bit at every processor level: forward, the three gradients, the argument
// checks and the cases where a vector path must step aside.
#include "tensor/conv2d.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "conv_reference.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Shapes around every threshold of the vector paths: W - KW + 1 of 15 and
// 16, stride 2, padding 0, 1 and beyond the kernel, OW below and above 16.
const conv_case kCases[] = {
    {1, 1, 5, 5, 1, 3, 3, 1, 2},   {2, 3, 6, 17, 4, 3, 3, 0, 1},  {2, 3, 6, 18, 5, 3, 3, 0, 1},
    {1, 2, 7, 40, 3, 3, 5, 1, 1},  {2, 2, 9, 37, 6, 3, 3, 2, 2},  {1, 3, 5, 20, 2, 2, 2, 4, 1},
    {1, 1, 4, 48, 1, 1, 1, 0, 1},  {2, 4, 8, 33, 9, 3, 3, 1, 1},  {1, 2, 3, 70, 2, 3, 7, 3, 1},
    {3, 1, 10, 16, 2, 5, 1, 0, 1}, {1, 2, 12, 64, 3, 4, 4, 5, 1}, {1, 1, 1, 100, 1, 1, 33, 0, 1},
};

// Spells out the sizes for the failure trace, so a failing row of kCases can be found without a
// debugger.
std::string name_of(const conv_case& k) {
  return "N" + std::to_string(k.n) + " C" + std::to_string(k.c) + " " + std::to_string(k.h) + "x" +
         std::to_string(k.w) + " OC" + std::to_string(k.oc) + " K" + std::to_string(k.kh) + "x" + std::to_string(k.kw) +
         " pad" + std::to_string(k.pad) + " stride" + std::to_string(k.stride);
}

// Picks the f32 or f64 entry point by the size of T at compile time. A plain if would not compile,
// because the branch not taken would pass pointers of the wrong type. Any T that is not 4 bytes
// goes to the f64 call.
template <typename T>
int64_t forward(const T* x, const T* w, const T* b, T* y, const conv_case& k) {
  if constexpr (sizeof(T) == 4)
    return vn_conv2d_forward_f32(x, w, b, y, k.n, k.c, k.h, k.w, k.oc, k.kh, k.kw, k.pad, k.stride);
  else
    return vn_conv2d_forward_f64(x, w, b, y, k.n, k.c, k.h, k.w, k.oc, k.kh, k.kw, k.pad, k.stride);
}

// The same choice for the backward call. The grad-output comes first, then the operands, then the
// three gradients. acc concerns the grad-input: 0 clears it first, 1 adds to it. The grad-weight
// and grad-bias are added to in both cases.
template <typename T>
int64_t backward(const T* gy, const T* x, const T* w, T* gi, T* gw, T* gb, const conv_case& k, int32_t acc) {
  if constexpr (sizeof(T) == 4)
    return vn_conv2d_backward_f32(gy, x, w, gi, gw, gb, k.n, k.c, k.h, k.w, k.oc, k.kh, k.kw, k.pad, k.stride, acc);
  else
    return vn_conv2d_backward_f64(gy, x, w, gi, gw, gb, k.n, k.c, k.h, k.w, k.oc, k.kh, k.kw, k.pad, k.stride, acc);
}

// Float to double is exact, so both element types are tested on the same numbers.
template <typename T>
std::vector<T> as(const std::vector<float>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// For each level and shape, runs forward with and without bias, then backward with all three
// gradients, then with each of grad-input and grad-weight alone. The single calls matter because
// they may take a different route through the kernels than the combined one.
template <typename T>
void every_case_matches_the_reference() {
  for (vn_level level : levels()) {
    at_level at(level);
    for (const conv_case& k : kCases) {
      SCOPED_TRACE(name_of(k) + " level " + std::to_string(level));
      const vn_conv2d_geometry g = geometry(k);
      // Each buffer has its own seed, so swapped operands would not go unnoticed.
      const auto x = as<T>(values_for(x_count(g), 1, VN_F32)), w = as<T>(values_for(w_count(g), 2, VN_F32));
      const auto b = as<T>(values_for(g.oc, 3, VN_F32)), gy = as<T>(values_for(y_count(g), 4, VN_F32));
      std::vector<T> y(y_count(g));
      ASSERT_EQ(forward<T>(x.data(), w.data(), b.data(), y.data(), k), 0);
      EXPECT_TRUE(same_bits(y, ref_forward<T>(g, x, w, b.data())));
      // Reuses y while it still holds the result with bias. The forward call has to overwrite it,
      // or the comparison fails.
      ASSERT_EQ(forward<T>(x.data(), w.data(), nullptr, y.data(), k), 0);
      EXPECT_TRUE(same_bits(y, ref_forward<T>(g, x, w, nullptr)));
      // Gradients added to what the buffers hold; grad-input zeroed first.
      const auto gw0 = as<T>(values_for(w_count(g), 5, VN_F32)), gb0 = as<T>(values_for(g.oc, 6, VN_F32));
      // The 7s must be gone after the call because acc is 0, while gw and gb start from values
      // that must survive in the sums.
      std::vector<T> gi(x_count(g), T(7)), gw = gw0, gb = gb0;
      ASSERT_EQ(backward<T>(gy.data(), x.data(), w.data(), gi.data(), gw.data(), gb.data(), k, 0), 0);
      EXPECT_TRUE(same_bits(gi, ref_grad_input<T>(g, gy, w)));
      EXPECT_TRUE(same_bits(gw, ref_grad_weight<T>(g, gy, x, gw0)));
      EXPECT_TRUE(same_bits(gb, ref_grad_bias<T>(g, gy, gb0)));
      // Accumulating grad-input alone, and grad-weight alone.
      const auto gi0 = as<T>(values_for(x_count(g), 8, VN_F32));
      gi = gi0;
      // The input may be null here, since a grad-input is made from the grad-output and the
      // weights. With acc at 1 the sums continue from gi0.
      ASSERT_EQ(backward<T>(gy.data(), nullptr, w.data(), gi.data(), nullptr, nullptr, k, 1), 0);
      EXPECT_TRUE(same_bits(gi, ref_grad_input<T>(g, gy, w, gi0)));
      gw = gw0;
      // acc is 0, yet the result is expected on top of gw0: the flag clears the grad-input and not
      // the weight gradient.
      ASSERT_EQ(backward<T>(gy.data(), x.data(), nullptr, nullptr, gw.data(), nullptr, k, 0), 0);
      EXPECT_TRUE(same_bits(gw, ref_grad_weight<T>(g, gy, x, gw0)));
    }
  }
}

TEST(Conv2d, F32KernelsGiveTheReferenceBitsAtEveryLevel) { every_case_matches_the_reference<float>(); }
TEST(Conv2d, F64KernelsGiveTheReferenceBits) { every_case_matches_the_reference<double>(); }

// This entry point takes a ready geometry and has no acc flag and no bias gradient. It adds to
// both buffers, so the reference starts from gi0 and gw0.
TEST(Conv2d, ContiguousGeometryBackwardAddsBothGradients) {
  for (vn_level level : levels()) {
    at_level at(level);
    for (const conv_case& k : kCases) {
      SCOPED_TRACE(name_of(k));
      const vn_conv2d_geometry g = geometry(k);
      const auto x = values_for(x_count(g), 1, VN_F32), w = values_for(w_count(g), 2, VN_F32);
      const auto gy = values_for(y_count(g), 4, VN_F32), gi0 = values_for(x_count(g), 5, VN_F32);
      const auto gw0 = values_for(w_count(g), 6, VN_F32);
      auto gi = gi0, gw = gw0;
      vn_conv2d_backward_contig_f32(g, gy.data(), x.data(), w.data(), gi.data(), gw.data());
      EXPECT_TRUE(same_bits(gi, ref_grad_input<float>(g, gy, w, gi0)));
      EXPECT_TRUE(same_bits(gw, ref_grad_weight<float>(g, gy, x, gw0)));
    }
  }
}

// The buffers fit a 4x4 input with a 3x3 kernel, which gives 2x2 outputs. Their fillings of 5 and
// 9 are compared once after all rows, so a write by any refused call shows up there.
TEST(Conv2d, RefusalsLeaveEveryBufferUntouched) {
  const conv_case k{1, 1, 4, 4, 1, 3, 3, 0, 1};
  std::vector<float> x(16, 1), w(9, 1), y(4, 5), gi(16, 9), gw(9, 9), gb(1, 9);
  struct refusal {
    const char* what;
    // Sizes passed to both calls. In the overflow row, twice INT64_MAX / 2 is INT64_MAX - 1, and
    // adding the height of 4 goes past the range, so the check has to come before the addition.
    conv_case k;
    bool null_x, null_w, null_y;
  } const rows[] = {
      {"kernel beyond the padded input", {1, 1, 4, 4, 1, 5, 3, 0, 1}, false, false, false},
      {"zero stride", {1, 1, 4, 4, 1, 3, 3, 0, 0}, false, false, false},
      {"negative padding", {1, 1, 4, 4, 1, 3, 3, -1, 1}, false, false, false},
      {"zero batch", {0, 1, 4, 4, 1, 3, 3, 0, 1}, false, false, false},
      {"padding that overflows", {1, 1, 4, 4, 1, 3, 3, INT64_MAX / 2, 1}, false, false, false},
      {"null input", k, true, false, false},
      {"null weight", k, false, true, false},
      {"null output", k, false, false, true},
  };
  for (const refusal& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(vn_conv2d_forward_f32(r.null_x ? nullptr : x.data(), r.null_w ? nullptr : w.data(), nullptr,
                                    r.null_y ? nullptr : y.data(), r.k.n, r.k.c, r.k.h, r.k.w, r.k.oc, r.k.kh, r.k.kw,
                                    r.k.pad, r.k.stride),
              -1);
    // y stands in for the grad-output here. All three gradients are requested, which makes a null
    // input or null weights an error, unlike the calls elsewhere that ask for one gradient.
    EXPECT_EQ(backward<float>(r.null_y ? nullptr : y.data(), r.null_x ? nullptr : x.data(),
                              r.null_w ? nullptr : w.data(), gi.data(), gw.data(), gb.data(), r.k, 0),
              -1);
  }
  EXPECT_EQ(y, std::vector<float>(4, 5));
  EXPECT_EQ(gi, std::vector<float>(16, 9));
  EXPECT_EQ(gw, std::vector<float>(9, 9));
  EXPECT_EQ(gb, std::vector<float>(1, 9));
}

// Each bias receives 2 images x 4 outputs = 8 values on top of its start of 1 or 2. The last call
// requests no gradient at all and still succeeds.
TEST(Conv2d, OnlyGradBiasAddsThePlaneSumsAndNothingElse) {
  const conv_case k{2, 1, 4, 4, 2, 3, 3, 0, 1};
  const vn_conv2d_geometry g = geometry(k);
  const auto gy = values_for(y_count(g), 4, VN_F32);
  std::vector<float> gb{1, 2};
  EXPECT_EQ(backward<float>(gy.data(), nullptr, nullptr, nullptr, nullptr, gb.data(), k, 0), 0);
  EXPECT_TRUE(same_bits(gb, ref_grad_bias<float>(g, gy, {1, 2})));
  EXPECT_EQ(backward<float>(gy.data(), nullptr, nullptr, nullptr, nullptr, nullptr, k, 0), 0);
}

TEST(Conv2d, OverlappingBuffersOnlyTurnTheVectorPathsOff) {
  // The output laid over the input: the scalar rule then reads inputs that
  // earlier outputs overwrote, which the reference run in the same order shows.
  const conv_case k{1, 1, 4, 40, 1, 1, 3, 0, 1};
  const vn_conv2d_geometry g = geometry(k);
  // The 4x40 input takes the first 160 values and the 4x38 output 152 from the same start. The 40
  // values after the input are compared too and must stay as they were.
  auto buf = values_for(200, 1, VN_F32);
  const auto w = values_for(3, 2, VN_F32);
  std::vector<float> expect = buf;
  for (int64_t oh = 0; oh < g.oh; oh++)
    for (int64_t ow = 0; ow < g.ow; ow++) {
      // Summed in float in kernel order, since another order or a wider type could round to
      // different bits.
      float s = 0;
      for (int64_t kw = 0; kw < 3; kw++) s += expect[oh * 40 + ow + kw] * w[kw];
      expect[oh * g.ow + ow] = s;
    }
  EXPECT_EQ(vn_conv2d_forward_f32(buf.data(), w.data(), nullptr, buf.data(), 1, 1, 4, 40, 1, 1, 3, 0, 1), 0);
  EXPECT_TRUE(same_bits(buf, expect));
  // A grad-input over the grad-output: the fast path declines, the call works.
  auto go = values_for(y_count(g) + x_count(g), 3, VN_F32);
  const auto x = values_for(x_count(g), 4, VN_F32);
  // The grad-input starts at the third value of go and runs for 160, across the 152 values of the
  // grad-output. Null stands for gradients that were not requested.
  EXPECT_FALSE(vn_conv2d_buffers_disjoint(g, go.data(), x.data(), w.data(), go.data() + 2, nullptr, nullptr));
  // The return value alone is checked here, not the numbers the overlapping call leaves behind.
  EXPECT_EQ(backward<float>(go.data(), x.data(), w.data(), go.data() + 2, nullptr, nullptr, k, 1), 0);
}

TEST(Conv2d, OutputSizeChecksEachExtentAndTheByteCounts) {
  int64_t oh = -1, ow = -1;
  // (5 + 2 - 3) / 2 + 1 = 3 for both extents. This function returns 1 for success and 0 for
  // failure, unlike the kernels with their 0 and -1.
  EXPECT_EQ(vn_conv2d_output_size(1, 1, 5, 5, 1, 3, 3, 1, 2, &oh, &ow, 4), 1);
  EXPECT_EQ(oh, 3);
  EXPECT_EQ(ow, 3);
  // A 9-wide kernel does not fit a width of 7 without padding, although the height of 5 takes the
  // 3-high kernel.
  EXPECT_EQ(vn_conv2d_output_size(1, 1, 5, 7, 1, 3, 9, 0, 1, &oh, &ow, 4), 0);
  EXPECT_EQ(oh, 3) << "the height is written before the width fails";
  // INT64_MAX / 8 elements of 8 bytes come to INT64_MAX - 7 and just fit; doubling the first
  // extent goes over.
  EXPECT_TRUE(vn_shape4_bytes_ok(1, 1, 1, INT64_MAX / 8, 8));
  EXPECT_FALSE(vn_shape4_bytes_ok(2, 1, 1, INT64_MAX / 8, 8));
  // 2^32 x 2^32 = 2^64 wraps to 0 in 64 bits, so a test of the final product would miss it. Each
  // multiplication has to be checked.
  EXPECT_FALSE(vn_shape4_bytes_ok(int64_t{1} << 32, int64_t{1} << 32, 1, 1, 4));
  // A zero extent is refused as well, though its byte count of 0 would fit.
  EXPECT_FALSE(vn_shape4_bytes_ok(1, 0, 1, 1, 4));
}

}  // namespace
