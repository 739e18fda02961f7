// vn-sanitize: address
// Softmax backward: op 21 over rows of any dtypes, the f32 row kernel of
// the host backward, the f64 export along any axis with causal groups, and
// the generator's jump-ahead.  Every path adds its dots in index order, so
// each gives the bits of the plain loops written here.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "tensor/reduce.h"
#include "tensor_fixtures.h"

namespace {

using vn_tensor_test::at_level;
using vn_tensor_test::awkward_values;
using vn_tensor_test::buffer_of;
using vn_tensor_test::first_difference;
using vn_tensor_test::levels;
using vn_tensor_test::wild;

// The dtypes go in the order output, y, gradient. Count covers all rows together and has to be a
// multiple of cols, the length of one row.
vn_tensor_op grad_op(int64_t out, int64_t y, int64_t g, int64_t count, int64_t cols) {
  vn_tensor_op d = vn_tensor_test::op_of(VN_OP_SOFTMAX_GRAD, out, y, g, count);
  d.cols = cols;
  return d;
}

// Works in f64 whatever the dtypes and rounds once, at the store. It takes two passes over a row,
// because each output entry needs the finished dot.
std::vector<unsigned char> reference_op21(const std::vector<unsigned char>& y, const std::vector<unsigned char>& g,
                                          const vn_tensor_op& d) {
  std::vector<unsigned char> out(d.count * vn_tensor_dtype_size(d.out_dtype));
  for (int64_t r = 0; r < d.count; r += d.cols) {
    double dot = 0;
    for (int64_t i = r; i < r + d.cols; i++) {
      const double yi = vn_tensor_load_f64(y.data(), i, d.in0_dtype);
      // Skipping is not a shortcut: 0 times NaN or infinity is NaN, which would spread through the
      // dot to the whole row. The test also skips -0.0, since it compares equal to 0.
      if (yi != 0) dot = dot + yi * vn_tensor_load_f64(g.data(), i, d.in1_dtype);
    }
    for (int64_t i = r; i < r + d.cols; i++) {
      const double yi = vn_tensor_load_f64(y.data(), i, d.in0_dtype);
      // A zero y stores a literal +0.0, even where y is -0.0 or the gradient is negative.
      vn_tensor_store_f64(out.data(), i, d.out_dtype,
                          yi != 0 ? (vn_tensor_load_f64(g.data(), i, d.in1_dtype) - dot) * yi : 0.0);
    }
  }
  return out;
}

// Softmax-like y with zeros in it, and gradients with specials (a NaN or
// infinity beside a zero y must not reach the dot).
std::vector<double> probabilities(size_t n, uint32_t seed) {
  auto v = wild<double>(n, seed);
  // Indices 2, 7, 12 and so on become 0.0, and 3, 10 and others become -0.0. The first rule wins
  // where both match, as at 17. The rest are made positive and small.
  for (size_t i = 0; i < n; i++) v[i] = i % 5 == 2 ? 0.0 : i % 7 == 3 ? -0.0 : std::fabs(v[i]) / 4096;
  return v;
}

std::vector<double> upstream(size_t n, uint32_t seed) {
  auto v = wild<double>(n, seed);
  // Steps of 10 from 2 always land on i % 5 == 2, where the probabilities are 0.0. NaN goes to 2,
  // 22 and so on, infinity to 12, 32 and so on. Changing either pattern alone would let specials
  // reach the dot.
  for (size_t i = 2; i < n; i += 10) v[i] = i % 20 == 2 ? NAN : INFINITY;  // only where y is 0
  return v;
}

// The f64 export by its rule: dot over all valid entries, then add.
void reference_f64(std::vector<double>& dx, const std::vector<double>& y, const std::vector<double>& g, int64_t len,
                   int64_t inner, int64_t causal) {
  // The layout is groups of len * inner values, with inner interleaved columns in each.
  const int64_t groups = static_cast<int64_t>(dx.size()) / (len * inner);
  for (int64_t i = 0; i < groups; i++) {
    // The valid length grows by one per group and starts over after causal groups, capped at len.
    // With causal 2 and len 3, the groups use 1, 2, 1, 2 entries.
    const int64_t valid = causal ? std::min(i % causal + 1, len) : len;
    for (int64_t j = 0; j < inner; j++) {
      const int64_t b = i * len * inner + j;
      double dot = 0;
      // Unlike op 21, zeros are not skipped here, so a NaN beside a zero y does reach the dot.
      for (int64_t k = 0; k < valid; k++) dot = dot + y[b + k * inner] * g[b + k * inner];
      for (int64_t k = 0; k < valid; k++)
        dx[b + k * inner] = dx[b + k * inner] + (g[b + k * inner] - dot) * y[b + k * inner];
    }
  }
}

}  // namespace

// Row lengths of 15, 16 and 17 and totals just under, at and over 128 exercise both whole vectors
// and leftovers. Each count is a whole number of rows.
TEST(SoftmaxBackward, RowsOfEveryDtypeMixGiveTheLoopBitsAtEveryLevel) {
  struct {
    int64_t count, cols;
  } shapes[] = {{127, 127}, {128, 16}, {120, 15}, {135, 15}, {136, 17}, {512, 512}, {1030, 515}, {60, 20}};
  for (const auto& s : shapes) {
    const auto vy = probabilities(s.count, 1), vg = upstream(s.count, 2);
    for (int64_t yd = 1; yd <= 4; yd++)
      for (int64_t gd = 1; gd <= 4; gd++)
        for (int64_t od = 1; od <= 4; od++) {
          // The reference reads these converted buffers and not the f64 originals, so rounding on
          // the way in is the same for both sides.
          const auto y = buffer_of(vy, yd), g = buffer_of(vg, gd);
          const vn_tensor_op d = grad_op(od, yd, gd, s.count, s.cols);
          const auto want = reference_op21(y, g, d);
          for (vn_level level : levels()) {
            at_level at(level);
            // The fill makes an element that the kernel never wrote show up as a difference.
            std::vector<unsigned char> out(want.size(), 0xCC);
            ASSERT_EQ(vn_tensor_eval(out.data(), y.data(), g.data(), nullptr, &d), 0);
            const int64_t i = first_difference(out, want, od);
            ASSERT_EQ(i, -1) << s.count << "/" << s.cols << " " << od << "<-" << yd << "," << gd << " level " << level
                             << " at " << i;
          }
        }
  }
}

// The NaN must affect neither its own entry nor the dot, which stays near 31 * (1 / 31) * 0.5 =
// 0.5.
TEST(SoftmaxBackward, ZeroProbabilityStopsANaNGradient) {
  // y = 0 beside g = NaN gives exactly 0 there, and the rest of the row stays finite.
  std::vector<double> y(32, 1.0 / 31), g(32, 0.5);
  y[5] = 0;
  g[5] = NAN;
  for (vn_level level : levels()) {
    at_level at(level);
    std::vector<double> out(32, -7);
    const vn_tensor_op d = grad_op(VN_F64, VN_F64, VN_F64, 32, 32);
    ASSERT_EQ(vn_tensor_eval(out.data(), y.data(), g.data(), nullptr, &d), 0);
    EXPECT_EQ(out[5], 0.0);
    // The check above passes for -0.0 too, so the sign is tested on its own.
    EXPECT_FALSE(std::signbit(out[5]));
    for (double v : out) EXPECT_TRUE(std::isfinite(v)) << "level " << level;
  }
}

// Writing over an input is allowed only if a row's dot is complete before its first store, and
// each entry is read before it is replaced. One dtype throughout keeps the elements lined up.
TEST(SoftmaxBackward, InPlaceOnEitherInputEqualsASeparateOutput) {
  const int64_t count = 256, cols = 32;
  const auto y = buffer_of(probabilities(count, 3), VN_F32), g = buffer_of(upstream(count, 4), VN_F32);
  const vn_tensor_op d = grad_op(VN_F32, VN_F32, VN_F32, count, cols);
  for (vn_level level : levels()) {
    at_level at(level);
    std::vector<unsigned char> separate(y.size());
    ASSERT_EQ(vn_tensor_eval(separate.data(), y.data(), g.data(), nullptr, &d), 0);
    // Fresh copies at each level, because the calls below overwrite them.
    auto on_y = y, on_g = g;
    ASSERT_EQ(vn_tensor_eval(on_y.data(), on_y.data(), g.data(), nullptr, &d), 0);
    ASSERT_EQ(vn_tensor_eval(on_g.data(), y.data(), on_g.data(), nullptr, &d), 0);
    EXPECT_EQ(on_y, separate) << "level " << level;
    EXPECT_EQ(on_g, separate) << "level " << level;
  }
}

TEST(SoftmaxBackward, RowKernelAddsIntoTheF32GradientWhereYIsNotZero) {
  if (!vn_simd_avx2()) GTEST_SKIP() << "an AVX2 kernel: its callers use it only on AVX2 processors";
  for (int64_t yd : {VN_F16, VN_BF16, VN_F32})
    for (int64_t len : {16, 17, 64}) {
      const int64_t count = len * 9;
      const auto y = buffer_of(probabilities(count, 5), yd);
      const auto gd = upstream(count, 6);
      const std::vector<float> g(gd.begin(), gd.end());
      // Starting from nonzero values tells adding into the gradient apart from overwriting it.
      const auto start = wild<float>(count, 7);
      std::vector<float> want(start), got(start);
      for (int64_t r = 0; r < count; r += len) {
        double dot = 0;
        for (int64_t i = r; i < r + len; i++) {
          const double yi = vn_tensor_load_f64(y.data(), i, yd);
          if (yi != 0) dot = dot + yi * double(g[i]);
        }
        for (int64_t i = r; i < r + len; i++) {
          const double yi = vn_tensor_load_f64(y.data(), i, yd);
          // The order of rounding matters: the f64 product is rounded to f32 first and then added
          // in f32. Adding in f64 and rounding once could give other bits.
          if (yi != 0) want[i] = static_cast<float>((double(g[i]) - dot) * yi) + want[i];
        }
      }
      vn_tensor_dot_f16_f32(got.data(), y.data(), g.data(), count, len, yd);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), count * 4), 0) << "dtype " << yd << " len " << len;
      // Index 2 is where both input patterns place their specials, so adding even a zero product
      // there would have turned it into NaN.
      EXPECT_EQ(got[2], start[2]) << "y is 0 there and g NaN: untouched";
    }
}

// ---- The f64 export ------------------------------------------------------------

TEST(SoftmaxBackwardF64, ArgumentsItCannotWalkAreRefused) {
  // The arrays hold 64 values, enough for the small counts below. The count of 2^60 must be turned
  // down before anything is read.
  std::vector<double> a(64, 0.5), dx(64, -7);
  struct {
    const char* what;
    int64_t count, len, inner, causal;
  } refused[] = {
      {"count 0", 0, 1, 1, 0},
      {"count 2^60", int64_t{1} << 60, 1, 1, 0},
      {"len 0", 8, 0, 1, 0},
      {"inner 0", 8, 2, 0, 0},
      {"len past count / inner", 8, 5, 2, 0},
      {"count not whole groups", 9, 2, 2, 0},
      {"negative causal", 8, 2, 1, -1},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(vn_tensor_softmax_backward_f64(dx.data(), a.data(), a.data(), c.count, c.len, c.inner, c.causal), -1)
        << c.what;
    // The marker is still there, so a refusal happens before the first write.
    EXPECT_EQ(dx[0], -7) << c.what;
  }
  // The remaining arguments are valid, 4 groups of 2, so the one null pointer is what gets
  // refused.
  EXPECT_EQ(vn_tensor_softmax_backward_f64(nullptr, a.data(), a.data(), 8, 2, 1, 0), -1);
  EXPECT_EQ(vn_tensor_softmax_backward_f64(dx.data(), nullptr, a.data(), 8, 2, 1, 0), -1);
  EXPECT_EQ(vn_tensor_softmax_backward_f64(dx.data(), a.data(), nullptr, 8, 2, 1, 0), -1);
}

TEST(SoftmaxBackwardF64, CausalGroupsUseTheirValidEntriesAndLeaveTheRest) {
  // causal 3, L 3, inner 1, 6 groups: groups 0 and 3 use one entry, 1 and 4 two, 2 and 5 three.
  const std::vector<double> y = {0.5, 0.3, 0.2, 0.5, 0.3, 0.2, 0.5, 0.3, 0.2,
                                 0.5, 0.3, 0.2, 0.5, 0.3, 0.2, 0.5, 0.3, 0.2};
  const std::vector<double> g = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
  // Adding +0.0 to -0.0 gives +0.0, so an entry that was given a zero loses its sign and can be
  // told from one never touched.
  std::vector<double> dx(18, -0.0);
  ASSERT_EQ(vn_tensor_softmax_backward_f64(dx.data(), y.data(), g.data(), 18, 3, 1, 3), 0);
  const int used[6] = {1, 2, 3, 1, 2, 3};
  for (int i = 0; i < 6; i++)
    for (int k = 0; k < 3; k++) {
      const double v = dx[i * 3 + k];
      if (k >= used[i]) {
        EXPECT_TRUE(v == 0 && std::signbit(v)) << "group " << i << " entry " << k << " must keep -0";
        continue;
      }
      // The inputs repeat the same three values in each group, so y and g need no group offset. In
      // group 1 the dot is 0.5 * 1 + 0.3 * 2 = 1.1, and entry 0 gets (1 - 1.1) * 0.5 = -0.05.
      double dot = 0;
      for (int q = 0; q < used[i]; q++) dot = dot + y[q] * g[q];
      EXPECT_EQ(v, -0.0 + (g[k] - dot) * y[k]) << "group " << i << " entry " << k;
    }
}

TEST(SoftmaxBackwardF64, EveryLayoutAndLevelGivesTheLoopBits) {
  // An inner of 4, 8 or 64 fills whole vectors of four f64 values, while 3, 5 and 130 leave
  // columns over. Some cases combine inner columns with causal groups.
  struct {
    int64_t len, inner, groups, causal;
  } shapes[] = {{16, 1, 9, 0}, {17, 1, 8, 0}, {15, 1, 9, 0}, {40, 1, 5, 7}, {5, 4, 8, 0},
                {6, 5, 6, 4},  {3, 8, 6, 2},  {9, 3, 7, 0},  {2, 64, 2, 0}, {1, 130, 1, 0}};
  for (const auto& s : shapes) {
    const int64_t count = s.len * s.inner * s.groups;
    const auto y = awkward_values(count, 8, false), g = awkward_values(count, 9, false);
    const auto start = wild<double>(count, 10);
    std::vector<double> want(start);
    reference_f64(want, y, g, s.len, s.inner, s.causal);
    for (vn_level level : levels()) {
      at_level at(level);
      std::vector<double> dx(start);
      ASSERT_EQ(vn_tensor_softmax_backward_f64(dx.data(), y.data(), g.data(), count, s.len, s.inner, s.causal), 0);
      for (int64_t i = 0; i < count; i++) {
        // Which NaN's payload survives such a sum depends on operand order, so being NaN on both
        // sides is enough. Other values must match to the bit, the sign of zero included.
        if (std::isnan(want[i]) && std::isnan(dx[i])) continue;  // two NaNs met in a sum
        ASSERT_EQ(std::memcmp(&dx[i], &want[i], 8), 0)
            << s.len << "x" << s.inner << " causal " << s.causal << " level " << level << " at " << i;
      }
    }
  }
}

TEST(SoftmaxBackwardF64, OutputOnOrPartWayIntoYEqualsSeparateArrays) {
  const int64_t len = 32, count = 256;
  const auto yv = probabilities(count, 11), gv = wild<double>(count, 12);
  for (vn_level level : levels()) {
    at_level at(level);
    // Exactly on y: added in place.
    std::vector<double> want(yv);
    // The expected result comes from a separate copy that also starts as y, since the in-place
    // call adds onto y itself.
    ASSERT_EQ(vn_tensor_softmax_backward_f64(want.data(), yv.data(), gv.data(), count, len, 1, 0), 0);
    std::vector<double> on_y(yv);
    ASSERT_EQ(vn_tensor_softmax_backward_f64(on_y.data(), on_y.data(), gv.data(), count, len, 1, 0), 0);
    EXPECT_EQ(on_y, want) << "level " << level;
    // dx starting half way into y: worked on a copy, then added.
    std::vector<double> buf(count + count / 2);
    std::copy(yv.begin(), yv.end(), buf.begin());
    // Taken before the overlapping call, so both runs start from the same values: the second half
    // of y, then 128 zeros.
    std::vector<double> dx_alone(buf.begin() + count / 2, buf.begin() + count / 2 + count);
    ASSERT_EQ(vn_tensor_softmax_backward_f64(dx_alone.data(), yv.data(), gv.data(), count, len, 1, 0), 0);
    // The output covers buf[128] to buf[383] and y covers buf[0] to buf[255]. Writing straight
    // through would change rows 4 to 7 of y before they were read.
    ASSERT_EQ(vn_tensor_softmax_backward_f64(buf.data() + count / 2, buf.data(), gv.data(), count, len, 1, 0), 0);
    EXPECT_EQ(std::memcmp(buf.data() + count / 2, dx_alone.data(), count * 8), 0) << "level " << level;
  }
}

// ---- Generator jump-ahead ---------------------------------------------------------

namespace {

// One step of the generator, which the jumps are checked against. From 1 the shifts give 8193,
// then 8193 again, then 8193 ^ 262176 = 270369. State 0 maps to itself.
uint32_t xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

}  // namespace

TEST(RngSkip, JumpsEqualSteppingAndBadArgumentsGiveZero) {
  // The period is 2^32 - 1, because the generator runs through each nonzero 32-bit state once. It
  // divides by 3, so 3 and P / 3 multiply back to exactly P.
  constexpr int64_t P = 4294967295;
  const int64_t s = 0x9E3779B9;
  struct {
    const char* what;
    int64_t state, n, m, want;
  } cases[] = {
      {"one step from 1", 1, 1, 1, 270369},
      {"no steps (n 0)", s, 0, 5, s},
      {"no steps (m 0)", s, 7, 0, s},
      {"a whole period", s, P, 1, s},
      {"a whole period as factors", s, 3, P / 3, s},
      {"state 0", 0, 1, 1, 0},
      {"state 2^32", int64_t{1} << 32, 1, 1, 0},
      {"negative n", 1, -1, 1, 0},
      {"negative m", 1, 1, -1, 0},
  };
  // The jump length is n * m. Zero serves as the refusal, which is unambiguous because no nonzero
  // state ever steps to 0.
  for (const auto& c : cases) EXPECT_EQ(vn_tensor_rng_skip(c.state, c.n, c.m), c.want) << c.what;
  // 255 steps by the loop, 300 by the matrix, and a product past 2^32.
  uint32_t x = static_cast<uint32_t>(s);
  for (int i = 1; i <= 300; i++) {
    x = xorshift(x);
    if (i == 255) {
      EXPECT_EQ(vn_tensor_rng_skip(s, 255, 1), x);
    }
    if (i == 256) {
      // The same 256 steps given as two factors, so the product and not either count sets the
      // distance.
      EXPECT_EQ(vn_tensor_rng_skip(s, 16, 16), x);
    }
  }
  EXPECT_EQ(vn_tensor_rng_skip(s, 300, 1), x);
  EXPECT_EQ(vn_tensor_rng_skip(s, 100, 3), x);
  // The product is near 2^64 and would overflow 64-bit signed arithmetic. Reduced first, the
  // counts are 300 and 1, so the answer is the state after 300 steps.
  EXPECT_EQ(vn_tensor_rng_skip(s, P + 300, P + 1), x) << "counts reduced by the period first";
  // The largest valid state has its top bit set and must be treated as unsigned.
  EXPECT_EQ(vn_tensor_rng_skip(0xFFFFFFFF, 1, 1), xorshift(0xFFFFFFFF));
}

TEST(SoftmaxBackward, NoFusedMultiplyAdd) {
  // x a is inexact: summed as x a - x a the dot is 0 only when each product
  // is rounded first, and dx + a x differs from fma(a, x, dx).
  const double x = 1.0 + std::ldexp(1.0, -29) + std::ldexp(1.0, -52), a = 1.0 + std::ldexp(1.0, -23);
  // Volatile forces the product to be rounded to f64 by itself, so the compiler cannot merge it
  // into a later sum.
  volatile double product = a * x;
  // These two checks make sure that the chosen numbers really tell fused from separate arithmetic
  // on this machine; otherwise the test would prove nothing.
  ASSERT_NE(std::fma(a, x, -1.0), -1.0 + product);
  ASSERT_NE(std::fma(x, -a, product), 0.0);
  const int64_t len = 16;
  std::vector<double> y(len, 1.0), g(len, 0.0), dx(len, 0.0);
  // Entries 0 and 1 contribute x a and -x a. Rounded separately they cancel to 0; fused, the
  // second would leave the first one's rounding error in the dot.
  y[0] = y[1] = x;
  g[0] = a;
  g[1] = -a;
  dx[0] = -1;
  for (vn_level level : levels()) {
    at_level at(level);
    // Rows of 16 on their own and four neighbouring vectors (inner 4).
    for (int64_t inner : {1, 4}) {
      std::vector<double> ys(len * inner * 2), gs(ys.size()), dxs(ys.size());
      for (size_t i = 0; i < ys.size(); i++) {
        // Turns a flat index into the position along the axis, so inner neighbours share one value
        // and the second group repeats the first.
        const size_t k = i / inner % len;
        ys[i] = y[k], gs[i] = g[k], dxs[i] = dx[k];
      }
      ASSERT_EQ(vn_tensor_softmax_backward_f64(dxs.data(), ys.data(), gs.data(), int64_t(ys.size()), len, inner, 0), 0);
      EXPECT_EQ(dxs[0], -1.0 + product) << "inner " << inner << " level " << level;
      // Here y is 1 and g is 0, so the entry is minus the dot and shows any rounding error left in
      // it.
      EXPECT_EQ(dxs[2 * inner], 0.0) << "inner " << inner << " level " << level;
    }
    // Op 21 over 8 rows: the dot is 0 and the entries with g = 0 give +0.
    std::vector<double> ys, gs;
    for (int r = 0; r < 8; r++) ys.insert(ys.end(), y.begin(), y.end()), gs.insert(gs.end(), g.begin(), g.end());
    std::vector<double> out(ys.size(), -7);
    const vn_tensor_op d = grad_op(VN_F64, VN_F64, VN_F64, int64_t(ys.size()), len);
    ASSERT_EQ(vn_tensor_eval(out.data(), ys.data(), gs.data(), nullptr, &d), 0);
    // With a dot of 0 this entry is (a - 0) * x, the plainly rounded product.
    EXPECT_EQ(out[0], a * x) << "level " << level;
    EXPECT_EQ(vn_tensor_test::bits(out[2]), vn_tensor_test::bits(0.0)) << "level " << level;
  }
}
