// vn-sanitize: address
// Max pooling: the choice rule (ties keep the earlier element, a NaN wins
// only at the origin) on contiguous, strided and 16-bit planes, the argmax
// limits, and the three backward passes agreeing with each other.
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "conv_reference.h"
#include "tensor/conv2d.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

constexpr float kNaN = NAN;

// One plane of n = c = 1 per case. The argmax values are flat indices into the h x w input plane,
// not into the window or the output.
struct window_case {
  const char* what;
  int64_t h, w, kh, kw, stride;
  std::vector<float> x;
  std::vector<float> out;  // compared bit for bit (NaN as NaN)
  std::vector<int32_t> argmax;
};

// The last row shows the arithmetic: (5 - 2) / 2 + 1 gives two windows each way, the first covers
// 1, 2, 5, 6 and its maximum 6 sits at row 1, column 1, which is index 1 x 5 + 1 = 6. The 99s lie
// in row 4 and column 4, so a window that read too far would return 99.
const window_case kWindows[] = {
    {"ties keep the top-left", 2, 2, 2, 2, 1, {5, 5, 5, 5}, {5}, {0}},
    {"a NaN origin stays", 1, 2, 1, 2, 1, {kNaN, 9}, {kNaN}, {0}},
    {"a NaN elsewhere is never chosen", 1, 3, 1, 3, 1, {1, kNaN, 3}, {3}, {2}},
    {"first of two equal maxima in row order", 2, 2, 2, 2, 1, {1, 3, 3, 2}, {3}, {1}},
    {"NaN origin, later larger", 2, 2, 2, 2, 1, {kNaN, 5, 7, 1}, {kNaN}, {0}},
    {"NaN second, 7 below", 2, 2, 2, 2, 1, {1, kNaN, 7, 2}, {7}, {2}},
    {"kernel as tall as the input", 3, 3, 3, 2, 1, {1, 2, 3, 4, 9, 6, 7, 8, 0}, {9, 9}, {4, 4}},
    {"2x2 stride 2 on 5x5 drops the last row and column",
     5,
     5,
     2,
     2,
     2,
     {1, 2, 3, 4, 99, 5, 6, 7, 8, 99, 9, 10, 11, 12, 99, 13, 14, 15, 16, 99, 99, 99, 99, 99, 99},
     {6, 8, 14, 16},
     {6, 8, 16, 18}},
};

// Any NaN matches any NaN, whatever its sign or payload, but -0 and +0 differ because other values
// compare by their bits.
bool same_float(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

TEST(MaxPool, WindowsFollowTheChoiceRuleOnEveryPath) {
  for (const window_case& c : kWindows) {
    SCOPED_TRACE(c.what);
    // Integer division drops a partial window at the bottom or right edge.
    const int64_t oh = (c.h - c.kh) / c.stride + 1, ow = (c.w - c.kw) / c.stride + 1, n = oh * ow;
    const vn_conv2d_geometry g{1, 1, c.h, c.w, 1, c.kh, c.kw, 0, c.stride, oh, ow};
    // Stops a badly written table row before the loops below index past the end of c.out.
    ASSERT_EQ(n, static_cast<int64_t>(c.out.size()));
    // Contiguous f32 and f64.
    std::vector<float> out(n);
    // No window can choose -7, so an argmax entry that was never written shows up as a mismatch.
    std::vector<int32_t> am(n, -7);
    ASSERT_EQ(vn_maxpool2d_forward_f32(c.x.data(), out.data(), am.data(), 1, 1, c.h, c.w, c.kh, c.kw, c.stride), 0);
    EXPECT_EQ(am, c.argmax);
    for (int64_t i = 0; i < n; i++) EXPECT_TRUE(same_float(out[i], c.out[i])) << i;
    // Widening f32 to f64 is exact and keeps order and ties, so the same argmax must come out.
    const std::vector<double> xd(c.x.begin(), c.x.end());
    std::vector<double> outd(n);
    ASSERT_EQ(vn_maxpool2d_forward_f64(xd.data(), outd.data(), am.data(), 1, 1, c.h, c.w, c.kh, c.kw, c.stride), 0);
    EXPECT_EQ(am, c.argmax);
    // Through strides (a transposed f32 tensor) and as f16 (integer keys).
    for (int64_t dtype : {int64_t{VN_F32}, int64_t{VN_F16}, int64_t{VN_BF16}}) {
      for (layout l : {layout::transposed, layout::sliced, layout::dense}) {
        tensors ts;
        vn_tensor* x = ts.make(c.x, {1, 1, c.h, c.w}, dtype, l);
        const int64_t shape[4] = {1, 1, oh, ow};
        vn_tensor* r = ts.keep(vn_dyn_new_tensor(dtype, 4, shape, n, nullptr, -1));
        // The strided entry takes no flag asking for an argmax, so x is given a gradient buffer
        // before either entry runs; both are then expected to leave the argmax in r->aux[0].
        x->gradient = vn_tensor_storage_new(x->count, 4, true);
        // Only dense 16-bit planes use the half entry, which takes a bare pointer to contiguous
        // data. Dense f32 joins the transposed and sliced layouts on the strided entry.
        if (l == layout::dense && dtype != VN_F32)
          ASSERT_EQ(vn_maxpool_forward_half(g, vn_dyn_element_base(x), r, true), 0);
        else
          ASSERT_EQ(vn_maxpool_forward_strided(g, x, r), 0);
        ASSERT_TRUE(r->aux[0]);
        const auto* got = static_cast<const int32_t*>(r->aux[0]->data);
        EXPECT_EQ(std::vector<int32_t>(got, got + n), c.argmax) << "dtype " << dtype;
        // The table holds small integers and NaN, all exact in f16 and bf16, so the results can be
        // compared without a tolerance.
        for (int64_t i = 0; i < n; i++)
          EXPECT_TRUE(same_float(static_cast<float>(vn_tensor_load_f64(vn_dyn_element_base(r), i, dtype)), c.out[i]));
      }
    }
  }
}

// One 2x2 window over one 2x2 plane, given as raw f16 bits. The cases pin down what integer keys
// could get wrong: the order of the two zeros, and NaN patterns that sort beyond infinity as plain
// integers.
TEST(MaxPool, HalfKeysKeepTheOriginOnSignedZeroTiesAndQuietNaNs) {
  const vn_conv2d_geometry g{1, 1, 2, 2, 1, 2, 2, 0, 1, 1, 1};
  // The zeros are equal as numbers, so the tie stays with the origin and the result keeps its sign
  // bit. Keys that put -0 below +0 would return 0x0000.
  const uint16_t zeros[4] = {0x8000, 0x0000, 0xBC00, 0xC000};  // -0, +0, -1, -2
  const int64_t shape[4] = {1, 1, 1, 1};
  tensors ts;
  vn_tensor* r = ts.keep(vn_dyn_new_tensor(VN_F16, 4, shape, 1, nullptr, -1));
  ASSERT_EQ(vn_maxpool_forward_half(g, zeros, r, false), 0);
  EXPECT_EQ(*static_cast<uint16_t*>(vn_dyn_element_base(r)), 0x8000);
  EXPECT_EQ(r->aux[0], nullptr) << "no argmax without a gradient";
  // The origin wins even against the infinity at index 2. Its quiet bit 0x0200 is clear, and the
  // result must have it set with the payload kept: 0x7C01 | 0x0200 = 0x7E01.
  const uint16_t nan_origin[4] = {0x7C01, 0x3C00, 0x7C00, 0};  // a signalling NaN first
  ASSERT_EQ(vn_maxpool_forward_half(g, nan_origin, r, false), 0);
  EXPECT_EQ(*static_cast<uint16_t*>(vn_dyn_element_base(r)), 0x7E01);
  // The NaN at index 1 is not the origin, so it must lose to both the 1 before it and the infinity
  // after it.
  const uint16_t inf_after_nan[4] = {0x3C00, 0xFE00, 0x7C00, 0};
  ASSERT_EQ(vn_maxpool_forward_half(g, inf_after_nan, r, false), 0);
  EXPECT_EQ(*static_cast<uint16_t*>(vn_dyn_element_base(r)), 0x7C00);
}

TEST(MaxPool, RefusalsTouchNothing) {
  // The fills 7 and 9 are checked at the end, after all refused calls, so a write by any one of
  // them is caught.
  std::vector<float> x(16, 1), out(16, 7), gi(16, 9);
  std::vector<int32_t> am(16, 0);
  struct refusal {
    const char* what;
    int64_t n, c, h, w, kh, kw, stride;
  } const rows[] = {
      {"KH above H", 1, 1, 2, 4, 3, 1, 1},  {"KW above W", 1, 1, 4, 2, 1, 3, 1}, {"zero KH", 1, 1, 4, 4, 0, 1, 1},
      {"zero stride", 1, 1, 4, 4, 2, 2, 0}, {"zero batch", 0, 1, 4, 4, 2, 2, 1}, {"negative W", 1, 1, 4, -4, 2, 2, 1},
  };
  // Each row breaks one size and leaves the others usable, so the refusal can be tied to that
  // size.
  for (const refusal& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(vn_maxpool2d_forward_f32(x.data(), out.data(), am.data(), r.n, r.c, r.h, r.w, r.kh, r.kw, r.stride), -1);
  }
  EXPECT_EQ(vn_maxpool2d_forward_f32(nullptr, out.data(), nullptr, 1, 1, 4, 4, 2, 2, 2), -1);
  // An argmax of a plane with 2^31 elements cannot be indexed in 32 bits; the
  // check comes before any data is read.
  const int64_t h = int64_t{1} << 16, w = int64_t{1} << 15;
  // 2^16 x 2^15 = 2^31, one more than the largest int32_t. The vectors hold just 16 elements, so
  // going ahead would run far outside them.
  EXPECT_EQ(vn_maxpool2d_forward_f32(x.data(), out.data(), am.data(), 1, 1, h, w, 2, 2, 2), -1);
  EXPECT_EQ(vn_maxpool2d_backward_indexed_f32(x.data(), am.data(), gi.data(), 1, 1, h, w, 1, 1, 0), -1);
  // The indexed backward cannot work without an argmax, so null is refused here even with a small
  // plane.
  EXPECT_EQ(vn_maxpool2d_backward_indexed_f32(x.data(), nullptr, gi.data(), 1, 1, 4, 4, 2, 2, 0), -1);
  EXPECT_EQ(out, std::vector<float>(16, 7));
  EXPECT_EQ(gi, std::vector<float>(16, 9));
}

// Each output gradient goes to the input cell its argmax names: 2 to cell 3 and 8 to cell 0, while
// the 1 and the 4 are dropped. The last argument chooses between adding to the input gradient (1)
// and replacing it (0).
TEST(MaxPool, IndexedBackwardSkipsIndicesOutsideThePlane) {
  const std::vector<float> go{1, 2, 4, 8};
  const std::vector<int32_t> am{-1, 3, 4, 0};  // plane of 2x2: -1 and 4 are outside
  std::vector<float> gi(4, 100);
  ASSERT_EQ(vn_maxpool2d_backward_indexed_f32(go.data(), am.data(), gi.data(), 1, 1, 2, 2, 2, 2, 1), 0);
  // Adding keeps the 100s already there: 100 + 8 and 100 + 2, with cells 1 and 2 unchanged.
  EXPECT_EQ(gi, (std::vector<float>{108, 100, 100, 102}));
  // Replacing must also clear the cells no index reaches, so the 100s left in cells 1 and 2 become
  // 0.
  ASSERT_EQ(vn_maxpool2d_backward_indexed_f32(go.data(), am.data(), gi.data(), 1, 1, 2, 2, 2, 2, 0), 0);
  EXPECT_EQ(gi, (std::vector<float>{8, 0, 0, 2}));
}

TEST(MaxPool, IndexedAndRecomputingBackwardsGiveTheSameGradients) {
  // Few distinct values (many ties), NaNs and a stride larger than the window.
  struct shape {
    // In the third shape a 2x3 window moves by 4, so some input cells belong to no window and must
    // end with a zero gradient.
    int64_t n, c, h, w, kh, kw, stride;
  } const shapes[] = {{2, 3, 7, 9, 2, 2, 2}, {1, 2, 8, 8, 3, 3, 1}, {1, 1, 9, 10, 2, 3, 4}, {2, 1, 5, 5, 2, 2, 1}};
  std::mt19937 rng(5);
  // 1 and 2 appear twice, which makes ties for the maximum more frequent.
  const float pool[] = {0, 1, 2, -1, kNaN, 2, 1};
  for (const shape& s : shapes) {
    const int64_t oh = (s.h - s.kh) / s.stride + 1, ow = (s.w - s.kw) / s.stride + 1;
    const vn_conv2d_geometry g{s.n, s.c, s.h, s.w, s.c, s.kh, s.kw, 0, s.stride, oh, ow};
    const int64_t xn = s.n * s.c * s.h * s.w, yn = s.n * s.c * oh * ow;
    std::vector<float> x(xn);
    for (float& v : x) v = pool[rng() % 7];
    const auto go = values_for(yn, 9, VN_F16);
    std::vector<float> out(yn);
    std::vector<int32_t> am(yn);
    ASSERT_EQ(vn_maxpool2d_forward_f32(x.data(), out.data(), am.data(), s.n, s.c, s.h, s.w, s.kh, s.kw, s.stride), 0);
    std::vector<float> indexed(xn), plane(xn, 0);
    ASSERT_EQ(vn_maxpool2d_backward_indexed_f32(go.data(), am.data(), indexed.data(), s.n, s.c, s.h, s.w, oh, ow, 0),
              0);
    // This routine works on one plane and finds the winners again from x instead of reading am, so
    // both must apply the same rule to ties and NaNs. x and the input gradient step by h x w, the
    // output gradient by oh x ow.
    for (int64_t p = 0; p < s.n * s.c; p++)
      vn_maxpool2d_backward_plane_f32(g, x.data() + p * s.h * s.w, go.data() + p * oh * ow,
                                      plane.data() + p * s.h * s.w);
    EXPECT_TRUE(same_bits(indexed, plane));
    // The host driver over staged data and through strides, f32 and f16.
    for (int64_t dtype : {int64_t{VN_F32}, int64_t{VN_F16}}) {
      for (bool strided : {false, true}) {
        tensors ts;
        vn_tensor* xt = ts.make(x, {s.n, s.c, s.h, s.w}, dtype, strided ? layout::transposed : layout::dense);
        vn_tensor* ut = ts.make(go, {s.n, s.c, oh, ow}, dtype, strided ? layout::sliced : layout::dense);
        const int64_t shape4[4] = {s.n, s.c, s.h, s.w};
        vn_tensor* r = ts.keep(vn_dyn_new_tensor(dtype, 4, shape4, xn, nullptr, -1));
        vn_staged st{};
        st.data[0] = vn_dyn_element_base(xt);
        st.data[1] = vn_dyn_element_base(ut);
        // A null staged record makes the driver read xt and ut through their own strides;
        // otherwise it gets the contiguous bases set above.
        ASSERT_EQ(vn_maxpool_backward_host(g, strided ? nullptr : &st, r, xt, ut), 0);
        // The expected bytes are the f32 sums narrowed once, so an f16 run that rounded after each
        // addition could differ.
        EXPECT_TRUE(bytes_of(r) == narrowed(indexed, dtype)) << "dtype " << dtype << (strided ? " strided" : "");
      }
    }
  }
}

TEST(MaxPool, HalfGradientOfOverlappingWindowsIsSummedInF32AndRoundedOnce) {
  // 3x3 windows at stride 1 on a plane whose centre is the maximum of all.
  const vn_conv2d_geometry g{1, 1, 5, 5, 1, 3, 3, 0, 1, 3, 3};
  // Cell 12 is row 2, column 2 of the 5x5 plane. The nine windows start at rows and columns 0 to 2
  // and all cover it, so every output gradient lands there.
  std::vector<float> x(25, 0);
  x[12] = 1;
  // 1 + 2^-11 is halfway between 1 and the next f16 value, 1 + 2^-10, and rounding to even goes
  // back to 1.
  const std::vector<float> go{1, 0x1p-11f, 0x1p-11f, 0x1p-11f, 0x1p-11f, 0x1p-11f, 0x1p-11f, 0x1p-11f, 0x1p-11f};
  tensors ts;
  vn_tensor* xt = ts.make(x, {1, 1, 5, 5}, VN_F16, layout::dense);
  vn_tensor* ut = ts.make(go, {1, 1, 3, 3}, VN_F16, layout::dense);
  const int64_t shape[4] = {1, 1, 5, 5};
  vn_tensor* r = ts.keep(vn_dyn_new_tensor(VN_F16, 4, shape, 25, nullptr, -1));
  vn_staged st{};
  st.data[0] = vn_dyn_element_base(xt);
  st.data[1] = vn_dyn_element_base(ut);
  ASSERT_EQ(vn_maxpool_backward_host(g, &st, r, xt, ut), 0);
  // 1 + 8 x 2^-11 is exact in f32 and rounds once to 1 + 2^-8 in f16;
  // adding in f16 would lose every 2^-11 step.
  EXPECT_EQ(static_cast<uint16_t*>(vn_dyn_element_base(r))[12], vn_f32_to_f16(1.0f + 8 * 0x1p-11f));
}

}  // namespace
