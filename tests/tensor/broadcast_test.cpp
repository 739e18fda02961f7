// vn-sanitize: address
// Broadcasting ops: the checked walk, op 24's formulas where operands
// repeat, and op 26's compensated sums over the repeated axes, the same bits
// at every processor level as a plain reference written from the rules.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "tensor/tensor.h"
#include "tensor_fixtures.h"

namespace {

using vn_tensor_test::at_level;
using vn_tensor_test::awkward_values;
using vn_tensor_test::buffer_of;
using vn_tensor_test::first_difference;
using vn_tensor_test::levels;

using axes = std::vector<vn_broadcast_axis>;

// Puts the number of axes in param_a, the size of operand 0 in param_b and the size of operand 1
// in param_c. For a reduction there is no second operand, and param_c is the length of the output
// instead.
vn_tensor_op descriptor(vn_op code, int64_t out_dtype, int64_t in0_dtype, int64_t in1_dtype, int64_t count,
                        int64_t size0, int64_t size1, const axes& a, int64_t sub_op = 0) {
  vn_tensor_op d = vn_tensor_test::op_of(code, out_dtype, in0_dtype, in1_dtype, count);
  d.param_a.i = static_cast<int64_t>(a.size());
  d.param_b.i = size0;
  d.param_c = size1;
  d.sub_op = sub_op;
  // At most eight axes are copied, while param_a keeps the full number. That is how a list of nine
  // can be described without writing past the descriptor's array.
  for (size_t i = 0; i < a.size() && i < 8; i++) d.axes[i] = a[i];
  return d;
}

// The number of positions in the walk; an empty list gives 1, the empty product.
int64_t total_of(const axes& a) {
  int64_t n = 1;
  for (const auto& x : a) n *= x.extent;
  return n;
}

// Offsets of position p found by division, not by an odometer.
void offsets(const axes& a, int64_t p, int64_t* o0, int64_t* o1) {
  *o0 = *o1 = 0;
  // The last axis varies fastest, so it is split off first. With axes {9, 16, 0} and {16, 1, 1},
  // position 35 gives index 3 on the inner axis and 2 on the outer, hence offset 2 * 16 + 3 = 35
  // in operand 0 and 3 in operand 1.
  for (size_t i = a.size(); i-- > 0;) {
    const int64_t idx = p % a[i].extent;
    p /= a[i].extent;
    *o0 += idx * a[i].stride0;
    *o1 += idx * a[i].stride1;
  }
}

// Element counts that the axes reach exactly.
int64_t reach(const axes& a, bool second) {
  // Strides are not negative here, so the furthest element is the one with each index at its end.
  // For {9, 16, 0} and {16, 1, 1} that is 8 * 16 + 15, a size of 144, for operand 0 and 15, a size
  // of 16, for operand 1.
  int64_t last = 0;
  for (const auto& x : a) last += (x.extent - 1) * (second ? x.stride1 : x.stride0);
  return last + 1;
}

// Computes each position on its own in double and converts only on storing, whatever the operand
// types. There is no shortcut for repeated operands, which is what makes it a fair yardstick for
// the faster paths.
std::vector<unsigned char> reference_broadcast(const vn_tensor_op& d, const axes& a, const void* in0, const void* in1) {
  std::vector<unsigned char> out(d.count * vn_tensor_dtype_size(d.out_dtype));
  for (int64_t p = 0; p < d.count; p++) {
    int64_t o0, o1;
    offsets(a, p, &o0, &o1);
    const double x = vn_tensor_load_f64(in0, o0, d.in0_dtype), y = vn_tensor_load_f64(in1, o1, d.in1_dtype);
    // Any sub_op other than 2, 3 or 4 divides, so callers should pass only 2 to 5.
    const double r = d.sub_op == 2 ? x + y : d.sub_op == 3 ? x - y : d.sub_op == 4 ? x * y : x / y;
    vn_tensor_store_f64(out.data(), p, d.out_dtype, r);
  }
  return out;
}

// Op 26 by the rule: every position adds its element to the output its
// kept indices name, in walk order, with the compensated rule written out.
std::vector<unsigned char> reference_reduce(const vn_tensor_op& d, const axes& a, const void* in0) {
  // s holds the running sums and c the rounding error collected for each, so that one walk can
  // feed several outputs in turn.
  std::vector<double> s(d.count, 0.0), c(d.count, 0.0);
  for (int64_t p = 0; p < d.param_b.i; p++) {
    int64_t o0, o1;
    offsets(a, p, &o0, &o1);
    const double x = vn_tensor_load_f64(in0, o0, d.in0_dtype);
    const double t = s[o1] + x;
    // Once a sum is infinite, the correction would subtract infinity from infinity and turn the
    // result into NaN. Clearing it lets the infinity stand.
    if (std::isfinite(t))
      c[o1] += std::fabs(s[o1]) >= std::fabs(x) ? (s[o1] - t) + x : (x - t) + s[o1];
    else
      c[o1] = 0;
    // The old sum is needed for the correction, so it is replaced last.
    s[o1] = t;
  }
  std::vector<unsigned char> out(d.count * vn_tensor_dtype_size(d.out_dtype));
  // The correction is added once, at the end. For 1e16, 1, -1e16 the 1 is lost from s but kept in
  // c, so 0 + 1 gives the exact answer.
  for (int64_t i = 0; i < d.count; i++) vn_tensor_store_f64(out.data(), i, d.out_dtype, s[i] + c[i]);
  return out;
}

std::vector<unsigned char> run(const vn_tensor_op& d, const void* in0, const void* in1, int64_t* rc) {
  // The 0xCC filling makes an element that was never written differ from the reference, even where
  // the right answer is zero.
  std::vector<unsigned char> out(d.count * vn_tensor_dtype_size(d.out_dtype), 0xCC);
  *rc = vn_tensor_eval(out.data(), in0, in1, nullptr, &d);
  return out;
}

// Shapes named by what repeats: {extent, stride in operand 0, stride in operand 1}.
struct shape_case {
  const char* what;
  axes a;
};

// A stride of 0 is what repeats an operand along an axis. The extents lie on and around 16, 32 and
// 128, so that both full blocks and leftovers are exercised. Operand sizes are not listed, as the
// tests derive them with reach.
const shape_case kBroadcastShapes[] = {
    {"row added to each of 9 rows of 16", {{9, 16, 0}, {16, 1, 1}}},
    {"row of 15, below the block", {{9, 15, 0}, {15, 1, 1}}},
    {"row of 17", {{8, 17, 0}, {17, 1, 1}}},
    {"column repeated along rows of 33", {{5, 33, 1}, {33, 1, 0}}},
    {"scalar second operand, 127 elements", {{127, 1, 0}}},
    {"scalar second operand, 128 elements", {{128, 1, 0}}},
    {"scalar first operand", {{200, 0, 1}}},
    {"middle axis repeated", {{3, 40, 20}, {2, 0, 0}, {4, 10, 0}, {10, 1, 1}}},
    {"innermost extent 1", {{7, 20, 20}, {20, 1, 1}, {1, 0, 0}}},
    {"transposed first operand", {{24, 1, 24}, {24, 24, 1}}},
    {"both repeated along the inner axis", {{6, 1, 1}, {32, 0, 0}}},
};

}  // namespace

TEST(Broadcast, WalksThatDoNotExactlyCoverTheOperandsAreRefused) {
  std::vector<double> a(64, 1.0), b(64, 2.0), out(64, -7.0);
  struct {
    const char* what;
    int64_t count, size0, size1;
    axes a;
    int64_t sub_op;
  } refused[] = {
      {"no axes", 4, 4, 4, {}, 2},
      {"nine axes",
       4,
       4,
       4,
       {{4, 1, 1}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}},
       2},
      {"operand 0 one element too large", 4, 5, 4, {{4, 1, 1}}, 2},
      {"operand 1 one element too large", 4, 4, 5, {{4, 1, 1}}, 2},
      {"operand 0 one element short", 4, 3, 4, {{4, 1, 1}}, 2},
      {"extents multiply to less than count", 8, 4, 4, {{4, 1, 1}}, 2},
      {"extents multiply to more than count", 4, 8, 8, {{8, 1, 1}}, 2},
      {"extent 0", 4, 4, 4, {{0, 1, 1}, {4, 1, 1}}, 2},
      {"negative stride", 4, 4, 4, {{2, -2, 2}, {2, 1, 1}}, 2},
      {"sub_op 6", 4, 4, 4, {{4, 1, 1}}, 6},
      {"sub_op 1", 4, 4, 4, {{4, 1, 1}}, 1},
  };
  for (const auto& c : refused) {
    vn_tensor_op d = descriptor(VN_OP_BROADCAST, 4, 4, 4, c.count, c.size0, c.size1, c.a, c.sub_op);
    if (c.a.size() > 8) d.param_a.i = 9;
    EXPECT_EQ(vn_tensor_eval(out.data(), a.data(), b.data(), nullptr, &d), -1) << c.what;
    // A refusal has to come before the first write; -7 is the value the buffer started with.
    EXPECT_EQ(out[0], -7.0) << c.what;
  }
  // The same small walk as in most of the refused cases, now with matching sizes. Its success
  // shows that those were turned down for the field that was changed.
  vn_tensor_op ok = descriptor(VN_OP_BROADCAST, 4, 4, 4, 4, 4, 4, {{4, 1, 1}}, 2);
  EXPECT_EQ(vn_tensor_eval(out.data(), a.data(), nullptr, nullptr, &ok), -1) << "no second operand";
  EXPECT_EQ(vn_tensor_eval(out.data(), a.data(), b.data(), nullptr, &ok), 0);
  EXPECT_EQ(out[3], 3.0);
}

TEST(Broadcast, PlanChecksEachOperandAgainstItsSpan) {
  // Op 25's use: positions covering whole matrices.
  vn_tensor_op d = descriptor(VN_OP_BATCHED_MATMUL, 4, 4, 4, 0, 2 * 6, 6, {{2, 6, 0}});
  vn_broadcast_plan plan;
  // Each position covers a span of 6 elements. In operand 0 the last one starts at 6 and ends at
  // 12, exactly the size given; in operand 1 the span fills all 6.
  EXPECT_EQ(vn_tensor_broadcast_plan(&plan, &d, 2, 6, 6, 4), 1);
  EXPECT_EQ(plan.count, 1);
  EXPECT_EQ(plan.axes[0].stride0, 6);
  // A span of 7 from offset 6 would reach 13 elements, one more than operand 0 has.
  EXPECT_EQ(vn_tensor_broadcast_plan(&plan, &d, 2, 7, 6, 4), 0) << "span past operand 0";
  EXPECT_EQ(vn_tensor_broadcast_plan(&plan, &d, 3, 6, 6, 4), 0) << "wrong total";
  EXPECT_EQ(vn_tensor_broadcast_plan(&plan, &d, 2, 6, 6, 7), 0) << "operand 1 of no float dtype";
}

TEST(Broadcast, EveryDtypeMixAndLevelGivesTheReferenceBits) {
  for (const shape_case& s : kBroadcastShapes) {
    const int64_t count = total_of(s.a), size0 = reach(s.a, false), size1 = reach(s.a, true);
    const auto va = awkward_values(size0, 11, false), vb = awkward_values(size1, 12);
    // Four operations and three independent dtypes make 256 mixes for each shape, all repeated at
    // each level.
    for (int64_t sub = 2; sub <= 5; sub++)
      for (int64_t t0 = 1; t0 <= 4; t0++)
        for (int64_t t1 = 1; t1 <= 4; t1++)
          for (int64_t to = 1; to <= 4; to++) {
            const auto a = buffer_of(va, t0), b = buffer_of(vb, t1);
            vn_tensor_op d = descriptor(VN_OP_BROADCAST, to, t0, t1, count, size0, size1, s.a, sub);
            // Worked out once per mix, outside the loop over levels, so each level is held to the
            // same bits.
            const auto want = reference_broadcast(d, s.a, a.data(), b.data());
            for (vn_level level : levels()) {
              // The object needs a name: an unnamed temporary would be destroyed at the end of
              // this statement, before the call it is meant to cover.
              at_level at(level);
              int64_t rc;
              const auto got = run(d, a.data(), b.data(), &rc);
              ASSERT_EQ(rc, 0) << s.what;
              const int64_t i = first_difference(got, want, to);
              ASSERT_EQ(i, -1) << s.what << " sub_op " << sub << " dtypes " << to << "<-" << t0 << "," << t1
                               << " level " << level << " at " << i;
            }
          }
  }
}

TEST(Broadcast, RepeatedOperandsAndDivisionByARepeatedZero) {
  const double a[6] = {1, 2, 3, -4, 0, 6}, one = 10, zero = 0;
  // One axis of 6 with stride 0 in operand 1, so its single element serves all six positions.
  vn_tensor_op d = descriptor(VN_OP_BROADCAST, 4, 4, 4, 6, 6, 1, {{6, 1, 0}}, 2);
  int64_t rc;
  auto out = run(d, a, &one, &rc);
  ASSERT_EQ(rc, 0);
  for (int i = 0; i < 6; i++) EXPECT_EQ(vn_tensor_load_f64(out.data(), i, 4), a[i] + 10);
  d.sub_op = 5;
  out = run(d, a, &zero, &rc);
  ASSERT_EQ(rc, 0);
  // 1 / 0 is +inf, -4 / 0 is -inf and 0 / 0 is NaN. The last needs isnan, since NaN compares
  // unequal even to itself.
  EXPECT_EQ(vn_tensor_load_f64(out.data(), 0, 4), INFINITY);
  EXPECT_EQ(vn_tensor_load_f64(out.data(), 3, 4), -INFINITY);
  EXPECT_TRUE(std::isnan(vn_tensor_load_f64(out.data(), 4, 4)));
}

TEST(Broadcast, OutputOnAnOperandIsComputedInWalkOrder) {
  // Added in place onto operand 0 with a repeated row: each element is read
  // before it is written, so in place equals a separate output.
  for (vn_level level : levels()) {
    at_level at(level);
    std::vector<double> m(32 * 16), row(16);
    for (size_t i = 0; i < m.size(); i++) m[i] = double(i) * 0.5;
    for (size_t i = 0; i < row.size(); i++) row[i] = double(i) - 3;
    vn_tensor_op d = descriptor(VN_OP_BROADCAST, 4, 4, 4, 512, 512, 16, {{32, 16, 0}, {16, 1, 1}}, 4);
    int64_t rc;
    // This has to run before the in-place call, which overwrites the m that both start from.
    const auto separate = run(d, m.data(), row.data(), &rc);
    ASSERT_EQ(vn_tensor_eval(m.data(), m.data(), row.data(), nullptr, &d), 0);
    EXPECT_EQ(std::memcmp(m.data(), separate.data(), separate.size()), 0) << "level " << level;
  }
}

// ---- Op 26 -----------------------------------------------------------------

TEST(BroadcastReduce, SpecialSums) {
  struct {
    const char* what;
    std::vector<double> in;
    double want;
  } cases[] = {
      {"compensated: 1e16 + 1 - 1e16", {1e16, 1, -1e16}, 1.0},
      {"+inf and -inf", {INFINITY, 1, -INFINITY}, NAN},
      {"+inf and finite values", {1e308, INFINITY, 1e308, -5}, INFINITY},
      {"overflow to +inf stays +inf", {1e308, 1e308, -1e308}, INFINITY},
      {"-0 alone", {-0.0}, -0.0},
  };
  for (const auto& c : cases) {
    const int64_t n = static_cast<int64_t>(c.in.size());
    // The terms along a summed axis, two outputs side by side (the second sums zeros).
    std::vector<double> in(2 * n, 0.0);
    // The terms take the even places and zeros the odd ones. This matches the outer axis, which
    // steps by 2 in the input and by 0 in the output, so output 0 collects the terms and output 1
    // the zeros.
    for (int64_t i = 0; i < n; i++) in[2 * i] = c.in[i];
    for (vn_level level : levels()) {
      at_level at(level);
      vn_tensor_op d = descriptor(VN_OP_BROADCAST_REDUCE, 4, 4, 0, 2, 2 * n, 2, {{n, 2, 0}, {2, 1, 1}});
      int64_t rc;
      auto out = run(d, in.data(), nullptr, &rc);
      // With a single term the output is as long as the input, so there is nothing to add up.
      if (n == 1) {
        // Nothing summed: the copy, bit for bit.
        ASSERT_EQ(rc, 0);
        // The sign bit is examined because -0.0 == 0.0. A sum started from +0 would have lost the
        // sign.
        EXPECT_TRUE(std::signbit(vn_tensor_load_f64(out.data(), 0, 4))) << c.what;
        continue;
      }
      ASSERT_EQ(rc, 0) << c.what;
      const double got = vn_tensor_load_f64(out.data(), 0, 4);
      // An expected NaN cannot be tested with EXPECT_EQ, as no value equals it.
      if (std::isnan(c.want))
        EXPECT_TRUE(std::isnan(got)) << c.what << " level " << level;
      else
        EXPECT_EQ(got, c.want) << c.what << " level " << level;
    }
  }
}

TEST(BroadcastReduce, NothingToSumIsACopyOrConversionWithoutTheLayoutCheck) {
  const double in[4] = {1.5, -2.25, 1e-30, 3};
  // The output strides are not dense, yet with count = param_b the axes are
  // not consulted beyond the plan.
  vn_tensor_op d = descriptor(VN_OP_BROADCAST_REDUCE, 4, 4, 0, 4, 4, 4, {{2, 1, 2}, {2, 2, 1}});
  int64_t rc;
  auto out = run(d, in, nullptr, &rc);
  ASSERT_EQ(rc, 0);
  // The expected result is the input in its own order, not the transposed one the strides
  // describe.
  EXPECT_EQ(std::memcmp(out.data(), in, sizeof in), 0);
  d.out_dtype = 3;
  out = run(d, in, nullptr, &rc);
  ASSERT_EQ(rc, 0);
  // The expected value goes through float as well, because 1e-30 has no exact float form and the
  // stored result is the rounded one.
  for (int i = 0; i < 4; i++) EXPECT_EQ(vn_tensor_load_f64(out.data(), i, 3), double(float(in[i])));
}

TEST(BroadcastReduce, LayoutsItCannotSumIntoAreRefused) {
  std::vector<double> in(24, 1.0), out(24, -7.0);
  struct {
    const char* what;
    int64_t count, size0;
    axes a;
  } refused[] = {
      {"kept axes not dense in the output", 6, 24, {{2, 12, 1}, {4, 3, 0}, {3, 1, 2}}},
      {"param_c differs from count", 5, 24, {{2, 12, 1}, {12, 1, 0}}},
      {"an output longer than the walk reaches", 24, 12, {{12, 1, 1}}},
  };
  // In the first case the kept axes still reach exactly 6 outputs, 1 + 4 + 1, so the size checks
  // pass. What is wrong is the order: the inner kept axis steps by 2 and the outer by 1.
  for (const auto& c : refused) {
    vn_tensor_op d = descriptor(VN_OP_BROADCAST_REDUCE, 4, 4, 0, c.count, c.size0, reach(c.a, true), c.a);
    // Makes param_c agree with count, which leaves the walk's reach of 12 as the only thing that
    // does not fit.
    if (c.count == 24) d.param_c = 24;
    EXPECT_EQ(vn_tensor_eval(out.data(), in.data(), nullptr, nullptr, &d), -1) << c.what;
    EXPECT_EQ(out[0], -7.0) << c.what;
  }
}

TEST(BroadcastReduce, EveryLayoutDtypeMixAndLevelGivesTheReferenceBits) {
  // {extent, stride in the input, stride in the output}; stride 0 in the output sums.
  const shape_case shapes[] = {
      {"columns of a 37 x 16 matrix", {{37, 16, 0}, {16, 1, 1}}},
      {"columns of a 20 x 15 matrix", {{20, 15, 0}, {15, 1, 1}}},
      {"rows of a 9 x 70 matrix", {{9, 70, 1}, {70, 1, 0}}},
      {"middle axis", {{3, 40, 10}, {4, 10, 0}, {10, 1, 1}}},
      {"outer and inner axes", {{5, 60, 0}, {12, 5, 1}, {5, 1, 0}}},
      {"transposed input", {{24, 1, 1}, {13, 24, 0}}},
      {"run across two axes, walk outside it", {{2, 24, 0}, {3, 8, 1}, {2, 4, 0}, {4, 1, 0}}},
      {"extent-1 axes anywhere", {{1, 0, 0}, {17, 8, 1}, {1, 0, 0}, {8, 1, 0}, {1, 0, 0}}},
      {"only three outputs", {{3, 50, 1}, {50, 1, 0}}},
  };
  for (const shape_case& s : shapes) {
    // In these shapes each position reads a different input element, so the input is as long as
    // the walk. The output is as long as its strides reach: for the 9 x 70 rows that is 630 inputs
    // and 9 outputs.
    const int64_t size0 = total_of(s.a), count = reach(s.a, true);
    const auto v = awkward_values(size0, 21);
    for (int64_t t0 = 1; t0 <= 4; t0++)
      for (int64_t to = 1; to <= 4; to++) {
        const auto in = buffer_of(v, t0);
        vn_tensor_op d = descriptor(VN_OP_BROADCAST_REDUCE, to, t0, 0, count, size0, count, s.a);
        // The reference adds in walk order with the same compensation, since rounding depends on
        // the order of the terms and the comparison is between stored results, not within a
        // tolerance.
        const auto want = reference_reduce(d, s.a, in.data());
        for (vn_level level : levels()) {
          at_level at(level);
          int64_t rc;
          const auto got = run(d, in.data(), nullptr, &rc);
          ASSERT_EQ(rc, 0) << s.what;
          const int64_t i = first_difference(got, want, to, true);
          ASSERT_EQ(i, -1) << s.what << " dtypes " << to << "<-" << t0 << " level " << level << " at " << i;
        }
      }
  }
}
