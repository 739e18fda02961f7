// vn-sanitize: address
// Rotary position embedding (the tensor ops, the two f64 exports over
// strided buffers) and the inverse square root, on the host and through
// the fake device.
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "fake_device.h"
#include "tensor/norm.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Code 4 is f64, so the elements go in as they are. The create call gets no length for the values,
// so v must hold as many elements as the extents multiply to: {2, 3, 4} needs 24.
vn_tensor* f64_tensor(dims shape, const std::vector<double>& v) {
  return vn_dyn_tensor_create(4, static_cast<int64_t>(shape.size()), shape.data(), v.data());
}

// The vector is sized from the tensor's own count and receives doubles, so the callers here pass
// f64 tensors. Strided views are compared through a reshaped copy instead.
std::vector<double> f64_values(const vn_tensor* t) {
  std::vector<double> v(static_cast<size_t>(t->count));
  vn_dyn_gather_host(v.data(), t);
  return v;
}

void free_all(std::initializer_list<vn_tensor*> ts) {
  for (vn_tensor* t : ts) vn_dyn_tensor_free(t);
}

// A dense [batch, heads, S, D] layout.
vn_rope_layout dense_layout(int64_t batch, int64_t heads, int64_t s, int64_t d, int64_t pos = 0, int64_t at = 0) {
  // Strides count elements, from the outermost axis inwards, followed by the start index and the
  // first position. dense_layout(2, 1, 3, 4, 5) gives strides 12, 12, 4, 1, start 0 and positions
  // 5, 6, 7.
  return {batch, heads, s, d, heads * s * d, s * d, d, 1, at, pos};
}

}  // namespace

// At position 0 the angle is 0 for each pair, so cos is 1 and sin is 0 and the values must come
// back exactly, even 1e-300. The first tensor has a single row because a second one would sit at
// position 1 and turn.
TEST(Rope, PositionZeroIsLeftAloneAndBaseOneTurnsByThePosition) {
  const double base = 10000;
  vn_tensor* x = f64_tensor({1, 4}, {0.5, -2, 3, 1e-300});
  for (int64_t op : {34, 35}) {
    vn_tensor* r = vn_dyn_tensor_rope(op, x, 0, &base);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(f64_values(r), f64_values(x)) << op;
    vn_dyn_tensor_free(r);
  }
  // Base 1: each pair turns by the angle pos itself.
  const double one = 1;
  // Each row is the pair (1, 0), which a turn by t sends to (cos t, sin t). Row i sits at position
  // 3 + i, so the angles are 3 and 4 and the expected values need no arithmetic beyond cos and
  // sin.
  vn_tensor* unit = f64_tensor({2, 2}, {1, 0, 1, 0});
  vn_tensor* r = vn_dyn_tensor_rope(34, unit, 3, &one);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(f64_values(r), (std::vector<double>{std::cos(3.0), std::sin(3.0), std::cos(4.0), std::sin(4.0)}));
  // The result carries the base and the position offset it was made with, so both can be read back
  // from the tensor.
  EXPECT_EQ(vn_dyn_tensor_rope_base(r), 1.0);
  EXPECT_EQ(r->param_i64, 3);
  vn_tensor* back = vn_dyn_tensor_rope(35, r, 3, &one);
  ASSERT_NE(back, nullptr);
  // Going back computes cos² + sin² from rounded factors, so the round trip is close to 1 and 0
  // but need not be exact.
  EXPECT_NEAR(f64_values(back)[0], 1.0, 1e-15);
  EXPECT_NEAR(f64_values(back)[3], 0.0, 1e-15);
  free_all({x, unit, r, back});
}

// Offset -7 with three rows covers positions -7, -6 and -5, so negative angles are part of the
// round trip. Width 8 gives four pairs, each with its own frequency.
TEST(Rope, TheInverseUndoesTheForwardInEveryDtype) {
  const double base = 500;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-4, 4);
  std::vector<double> v(2 * 3 * 8);
  for (double& e : v) e = u(rng);
  for (int64_t dtype : {1, 2, 3, 4}) {
    SCOPED_TRACE(dtype);
    // Conversion to the stored type already rounds the values. The comparison below therefore
    // reads its expected value from x and not from v, which keeps this first rounding out of the
    // tolerance.
    const auto bytes = buffer_of(v, dtype);
    const int64_t shape[] = {2, 3, 8};
    vn_tensor* x = vn_dyn_tensor_create(dtype, 3, shape, bytes.data());
    vn_tensor* y = vn_dyn_tensor_rope(34, x, -7, &base);
    ASSERT_NE(y, nullptr);
    vn_tensor* back = vn_dyn_tensor_rope(35, y, -7, &base);
    ASSERT_NE(back, nullptr);
    // Two roundings of the stored type per value, relative to the pair's size.
    const double tol = dtype == 4 ? 1e-14 : dtype == 3 ? 1e-6 : dtype == 1 ? 4e-3 : 3e-2;
    for (int64_t i = 0; i < x->count; i++) {
      // Clearing the low bit gives the first member of the pair: i = 5 gives 4, so elements 4 and
      // 5 belong together. This works on the flat index because the width is even and the rows are
      // dense.
      const int64_t pair = i & ~int64_t{1};
      const double a = vn_tensor_load_f64(vn_dyn_element_base(x), i, dtype);
      // A rotation mixes both members, so a small value takes on the rounding error of a large
      // partner. The tolerance is scaled by the length of the pair, which the rotation preserves,
      // and not by the value itself.
      const double scale = std::hypot(vn_tensor_load_f64(vn_dyn_element_base(x), pair, dtype),
                                      vn_tensor_load_f64(vn_dyn_element_base(x), pair + 1, dtype));
      EXPECT_NEAR(vn_tensor_load_f64(vn_dyn_element_base(back), i, dtype), a, tol * scale) << i;
    }
    free_all({x, y, back});
  }
}

TEST(Rope, RefusesBadWidthsPositionsAndBases) {
  // A base must be finite and above zero. Negative zero compares equal to zero and has to be
  // refused with it.
  const double bases[] = {0, -1, INFINITY, NAN, -0.0};
  std::vector<double> data(64, 1.0), out(64, 0.0);
  for (double b : bases) {
    SCOPED_TRACE(b);
    // Shape and position are valid here, which leaves the base as the one reason for a refusal.
    // The buffer form below gets an equally valid 2 x 4 layout.
    vn_tensor* x = f64_tensor({2, 4}, std::vector<double>(8, 1.0));
    EXPECT_EQ(vn_dyn_tensor_rope(34, x, 1, &b), nullptr);
    const vn_rope_layout l = dense_layout(1, 1, 2, 4, 1);
    EXPECT_EQ(vn_tensor_rope_f64(data.data(), nullptr, &l, nullptr, &b), -1);
    vn_dyn_tensor_free(x);
  }
  const double base = 10000;
  struct shape_case {
    int64_t s, d;
  };
  // An odd width leaves a column without a partner, and the other two cases have no rows or no
  // columns. All three entry points below must refuse each of them.
  for (shape_case c : {shape_case{2, 3}, shape_case{0, 4}, shape_case{2, 0}}) {
    SCOPED_TRACE(c.d);
    // Filling the descriptor by hand reaches the evaluator without creating a tensor. The braces
    // zero the fields that are not set here.
    vn_tensor_op d{};
    d.op = 34;
    d.out_dtype = d.in0_dtype = 4;
    d.count = 8;
    d.rows = c.s;
    d.cols = c.d;
    d.param_b.f = base;
    EXPECT_EQ(vn_tensor_eval(out.data(), data.data(), nullptr, nullptr, &d), -1);
    const vn_rope_layout l = {1, 1, c.s, c.d, 64, 64, 4, 1, 0, 1};
    EXPECT_EQ(vn_tensor_rope_f64(data.data(), nullptr, &l, nullptr, &base), -1);
    vn_rope_transform_desc t{2, c.s * c.d, 0, 1, {c.s, c.d}, {c.d, 1}};
    EXPECT_EQ(vn_tensor_rope_transform_f64(out.data(), data.data(), &t, &base, 0), -1);
  }
  vn_tensor* odd = f64_tensor({2, 3}, std::vector<double>(6, 1.0));
  EXPECT_EQ(vn_dyn_tensor_rope(34, odd, 0, &base), nullptr);
  // One axis is not enough: the op needs a position axis as well as a width, even when the width
  // itself is even.
  vn_tensor* flat = f64_tensor({4}, std::vector<double>(4, 1.0));
  EXPECT_EQ(vn_dyn_tensor_rope(34, flat, 0, &base), nullptr);
  EXPECT_EQ(vn_dyn_tensor_rope(34, odd, 0, nullptr), nullptr);
  free_all({odd, flat});
}

TEST(Rope, SmallBasesAreLimitedByTheirLargestAngle) {
  double neg_ln;
  // D = 1000 and base 1e-300: the last pair turns about 1e299 times per position.
  EXPECT_TRUE(vn_tensor_rope_check(0, 1001, 1000, 1e-300, &neg_ln));
  // The arguments are first position, number of positions, width and base. Position -1000 has the
  // same magnitude as the far end of 0..1000, so it passes too: 1000 x 1e299 is still a finite
  // f64.
  EXPECT_TRUE(vn_tensor_rope_check(-1000, 1, 1000, 1e-300, &neg_ln));
  // 2^62 is about 4.6e18, and times 1e299 that passes the f64 limit of about 1.8e308, so the angle
  // would be infinite.
  EXPECT_FALSE(vn_tensor_rope_check(int64_t{1} << 62, 1, 1000, 1e-300, &neg_ln));
  EXPECT_FALSE(vn_tensor_rope_check(INT64_MIN, 1, 1000, 1e-300, &neg_ln));
  // The far end is taken in f64, even at the most negative offset.
  EXPECT_TRUE(vn_tensor_rope_check(INT64_MIN, 1, 2, 0.5, &neg_ln));
  EXPECT_TRUE(vn_tensor_rope_check(INT64_MAX, 1, 1000, 2, &neg_ln));  // bases from 1 up are not limited
  EXPECT_FALSE(vn_tensor_rope_check(INT64_MAX, 2, 2, 2, &neg_ln));    // the last position overflows
}

TEST(RopeF64, OneBufferTwiceRotatesOnceAndOverlapsAreRefused) {
  const double base = 10000;
  const std::vector<double> start = wild<double>(2 * 3 * 4, 9);
  std::vector<double> once = start, twice = start;
  const vn_rope_layout l = dense_layout(2, 1, 3, 4, 5);
  ASSERT_EQ(vn_tensor_rope_f64(once.data(), nullptr, &l, nullptr, &base), 0);
  // The same buffer with the same layout as queries and keys counts as one set of data. Handling
  // the two arguments independently would turn it twice, and the result would no longer match the
  // single call.
  ASSERT_EQ(vn_tensor_rope_f64(twice.data(), twice.data(), &l, &l, &base), 0);
  EXPECT_EQ(once, twice);
  // The same as the tensor op on the dense data.
  vn_tensor* x = f64_tensor({2, 3, 4}, start);
  vn_tensor* y = vn_dyn_tensor_rope(34, x, 5, &base);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(f64_values(y), once);
  // Another layout over the same elements (heads taken as batches) overlaps.
  const vn_rope_layout other = {2, 1, 3, 4, 12, 1, 4, 1, 0, 5};
  std::vector<double> buf = start;
  // The second layout differs from l in its head stride alone, which a single head does not use.
  // Both reach the same 24 elements, yet layouts that are not equal count as an overlap.
  EXPECT_EQ(vn_tensor_rope_f64(buf.data(), buf.data(), &l, &other, &base), -1);
  // The refusal has to come before the first write, so the buffer still holds its starting values.
  EXPECT_EQ(buf, start);
  free_all({x, y});
}

TEST(RopeF64, QueriesAndKeysWithTheirOwnHeadCountsInOneBuffer) {
  const double base = 100;
  // q: [1, 4 heads, 2, 4] at 0; k: [1, 2 heads, 2, 4] right after it.
  std::vector<double> buf = wild<double>(48, 3);
  // The queries take 4 x 2 x 4 = 32 elements, indexes 0 to 31, and the keys take 16 from index 32
  // on. The ranges touch without overlapping, so one buffer may hold both.
  const vn_rope_layout q = dense_layout(1, 4, 2, 4, 1), k = dense_layout(1, 2, 2, 4, 1, 32);
  std::vector<double> q_alone(buf.begin(), buf.begin() + 32), k_alone(buf.begin() + 32, buf.end());
  // The separate copy of the keys starts at its own first element, so its layout has offset 0
  // where k has 32.
  const vn_rope_layout k_at0 = dense_layout(1, 2, 2, 4, 1);
  ASSERT_EQ(vn_tensor_rope_f64(buf.data(), buf.data(), &q, &k, &base), 0);
  ASSERT_EQ(vn_tensor_rope_f64(q_alone.data(), k_alone.data(), &q, &k_at0, &base), 0);
  EXPECT_EQ(std::vector<double>(buf.begin(), buf.begin() + 32), q_alone);
  EXPECT_EQ(std::vector<double>(buf.begin() + 32, buf.end()), k_alone);
  vn_rope_layout shifted = k;
  shifted.position_offset = 2;  // both must share their positions
  EXPECT_EQ(vn_tensor_rope_f64(buf.data(), buf.data(), &q, &shifted, &base), -1);
}

TEST(RopeF64, LayoutChecks) {
  const double base = 10000;
  std::vector<double> buf(64, 1.0);
  struct layout_case {
    const char* what;
    vn_rope_layout l;
  };
  // Each layout breaks one rule. With the negative stride, offset 8 keeps the indexes at 4 and
  // above, so the sign itself is refused. The third batch at stride 2^59 starts at 2 x 2^59 =
  // 2^60, one past the limit.
  const layout_case refused[] = {
      {"two heads with head stride 0", {1, 2, 2, 4, 8, 0, 4, 1, 0, 1}},
      {"negative stride", {1, 1, 2, 4, 8, 8, -4, 1, 8, 1}},
      {"negative offset", {1, 1, 2, 4, 8, 8, 4, 1, -1, 1}},
      {"offset at 2^60", {1, 1, 2, 4, 8, 8, 4, 1, int64_t{1} << 60, 1}},
      {"largest index past 2^60 - 1", {3, 1, 2, 4, int64_t{1} << 59, 8, 4, 1, 0, 1}},
      {"product overflowing 64 bits", {1 << 20, 1, 2, 4, int64_t{1} << 50, 8, 4, 1, 0, 1}},
      {"no batch", {0, 1, 2, 4, 8, 8, 4, 1, 0, 1}},
  };
  // Some of these layouts point far beyond the 64 elements of the buffer, so the checks must
  // finish before any element is touched.
  for (const layout_case& c : refused)
    EXPECT_EQ(vn_tensor_rope_f64(buf.data(), nullptr, &c.l, nullptr, &base), -1) << c.what;
  // With one batch and one head both indexes stay 0, so their strides are never multiplied by
  // anything else and 0 is accepted.
  const vn_rope_layout one_head_stride0 = {1, 1, 2, 4, 0, 0, 4, 1, 0, 1};
  EXPECT_EQ(vn_tensor_rope_f64(buf.data(), nullptr, &one_head_stride0, nullptr, &base), 0);
}

TEST(RopeTransform, ModeZeroRotatesAStridedInputAndModeOneAddsTheInverse) {
  const double base = 300;
  // x is a [3, 2, 4] view of a [4, 3, 2] buffer: strides {2, 1, 6}.
  const std::vector<double> raw = wild<double>(24, 4);
  vn_tensor* buffer = f64_tensor({4, 3, 2}, raw);
  vn_tensor* t1 = vn_dyn_tensor_swap_axes(buffer, 0, 2);  // [2, 3, 4]
  vn_tensor* view = vn_dyn_tensor_swap_axes(t1, 0, 1);    // [3, 2, 4]
  vn_rope_transform_desc desc{3, 24, 0, 2, {}, {}};
  // The descriptor takes its extents and strides straight from the view, so the raw buffer is read
  // in the same order as the tensor. Axis 1 is the position axis, with positions 2 and 3.
  for (int i = 0; i < 3; i++) desc.shape[i] = view->shape[i], desc.strides[i] = view->strides[i];
  std::vector<double> out(24, -1.0);
  ASSERT_EQ(vn_tensor_rope_transform_f64(out.data(), raw.data(), &desc, &base, 0), 0);
  vn_tensor* dense = vn_dyn_tensor_reshape(view, 3, view->shape);  // a contiguous copy
  vn_tensor* expect = vn_dyn_tensor_rope(34, dense, 2, &base);
  ASSERT_NE(expect, nullptr);
  EXPECT_EQ(out, f64_values(expect));
  // Mode 1 adds the inverse turn: twice adds twice as much.
  std::vector<double> acc(24, 0.0);
  // The accumulator starts at zero, so the first pass leaves the inverse rotation itself, which is
  // compared with op 35 below.
  ASSERT_EQ(vn_tensor_rope_transform_f64(acc.data(), raw.data(), &desc, &base, 1), 0);
  const std::vector<double> once = acc;
  ASSERT_EQ(vn_tensor_rope_transform_f64(acc.data(), raw.data(), &desc, &base, 1), 0);
  // Adding a number to itself is exact in binary floating point, so equality holds without a
  // tolerance.
  for (int i = 0; i < 24; i++) EXPECT_EQ(acc[i], 2 * once[i]) << i;
  vn_tensor* inverse = vn_dyn_tensor_rope(35, dense, 2, &base);
  EXPECT_EQ(once, f64_values(inverse));
  EXPECT_EQ(vn_tensor_rope_transform_f64(acc.data(), raw.data(), &desc, &base, 2), -1);
  desc.count = 23;  // the extents must make up the count
  EXPECT_EQ(vn_tensor_rope_transform_f64(acc.data(), raw.data(), &desc, &base, 0), -1);
  free_all({buffer, t1, view, dense, expect, inverse});
}

TEST(Rsqrt, ValuesAndRefusals) {
  const float v[] = {0.0f, -0.0f, 3.0f, 8.0f};
  const int64_t shape[] = {2, 2};
  vn_tensor* x = vn_dyn_tensor_create(3, 2, shape, v);
  // Swapping the axes makes the reading order 0, 3, -0, 8. With 1 added the roots are 1, 2, 1 and
  // 3, which gives 1, 0.5, 1 and 1/3. Code that ignored the strides would return them in another
  // order.
  vn_tensor* xt = vn_dyn_tensor_swap_axes(x, 0, 1);
  vn_tensor* r = vn_dyn_tensor_rsqrt(xt, 1.0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(host_values(r), (std::vector<float>{1, 0.5f, 1, 1 / 3.0f}));
  const int64_t one = 1;
  // The last value is the negative f32 nearest to zero. It is refused although adding 1 would make
  // it positive, while -0.0 above is accepted.
  for (float bad : {-1.0f, NAN, INFINITY, -0x1p-149f}) {
    vn_tensor* b = vn_dyn_tensor_create(3, 1, &one, &bad);
    EXPECT_EQ(vn_dyn_tensor_rsqrt(b, 1.0), nullptr) << bad;
    vn_dyn_tensor_free(b);
  }
  EXPECT_EQ(vn_dyn_tensor_rsqrt(x, 0.0), nullptr);
  EXPECT_EQ(vn_dyn_tensor_rsqrt(x, NAN), nullptr);
  // The f64 tensor holds the same valid values as x, so its type is what gets it refused.
  vn_tensor* f64 = vn_dyn_tensor_apply(1, 4, x, nullptr, nullptr);
  EXPECT_EQ(vn_dyn_tensor_rsqrt(f64, 1.0), nullptr);
  free_all({x, xt, r, f64});
}

// ---- on a device ------------------------------------------------------------------

class RopeDevice : public FakeDevice {};

TEST_F(RopeDevice, EachDtypeCallsItsKernel) {
  const double base = 10000;
  struct device_case {
    int64_t dtype, op;
    std::string log;
  };
  // A log line names the kernel, then input, output, batch, rows, width, first position, base and
  // a flag that is 1 for the inverse op 35. The reduced kernel serves types 1 and 2 and gets the
  // type as a last argument.
  const device_case cases[] = {
      {3, 34, "gpu_typed_rope_f32 x dev 2 3 4 -5 10000 0\n"},
      {4, 35, "gpu_typed_rope_f64 x dev 2 3 4 -5 10000 1\n"},
      {1, 34, "gpu_typed_rope_reduced x dev 2 3 4 -5 10000 0 1\n"},
      {2, 35, "gpu_typed_rope_reduced x dev 2 3 4 -5 10000 1 2\n"},
  };
  for (const device_case& c : cases) {
    SCOPED_TRACE(c.dtype);
    const std::vector<double> zeros(24, 0.0);
    const auto bytes = buffer_of(zeros, c.dtype);
    const int64_t shape[] = {2, 3, 4};
    vn_tensor* x = to_device(vn_dyn_tensor_create(c.dtype, 3, shape, bytes.data()), "x");
    // Starting the log after the upload keeps the transfer out of the text compared below.
    start_log();
    vn_tensor* r = vn_dyn_tensor_rope(c.op, x, -5, &base);
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(kernel_log(), c.log);
    free_all({x, r});
  }
  // An empty tensor is refused before anything divides by its extents.
  vn_tensor* empty = to_device(vn_dyn_tensor_create(3, 2, dims{0, 0}.data(), nullptr), "empty");
  EXPECT_EQ(vn_dyn_tensor_rope(34, empty, 0, &base), nullptr);
  vn_dyn_tensor_free(empty);
}

TEST_F(RopeDevice, RsqrtGivesTheKernelAScratchAndFreesIt) {
  vn_tensor* x = to_device(iota_f32({2, 3}), "x");
  start_log();
  vn_tensor* r = vn_dyn_tensor_rsqrt(x, 0.5);
  ASSERT_NE(r, nullptr);
  // The two device pointers after x are the result and the scratch, followed by the element count
  // 6 and the added constant.
  EXPECT_EQ(kernel_log(), "gpu_inverse_std_f32 x dev dev 6 0.5\n");
  EXPECT_EQ(fake_vlgpu_calls("cuda_free_on"), 1);
  start_log();
  // The kernel is now made to fail, and the op has to report that as null and not hand back a
  // tensor with unset values.
  fake_vlgpu_fail("gpu_inverse_std_f32", 0, 3);
  EXPECT_EQ(vn_dyn_tensor_rsqrt(x, 0.5), nullptr);
  free_all({x, r});
}
