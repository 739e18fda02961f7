// vn-sanitize: address
// Backward execution on the host: every differentiable op run forward
// through its front end, planned, and run backward in f32 and with mixed
// dtypes, against central differences of L = sum(g x out); the results the
// routing defines bit for bit; running a plan twice; empty outputs.
#include <cfenv>
#include <gtest/gtest.h>
#include <vector>

#include "tensor/autodiff.h"
#include "tensor_fixtures.h"
#include "vjp_fixtures.h"

namespace {

using namespace vn_tensor_test;

// The op number is a template argument, so each instance is a plain function that fits the table's
// `forward` pointer. The dtype asked for the output is `d`.
template <int64_t Op>
vn_tensor* apply(int64_t d, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c) {
  return vn_dyn_tensor_apply(Op, d, a, b, c);
}

// Softmax keeps its input's dtype.
vn_tensor* softmax(int64_t d, const vn_tensor* a, const vn_tensor*, const vn_tensor*) {
  // In the mixed run `d` is f32 while the input is f16, so passing `d` on would ask for an output
  // dtype other than the input's. In an f64 difference both are f64 anyway.
  return vn_dyn_tensor_apply(12, d == VN_F64 ? d : a->dtype, a, nullptr, nullptr);
}

template <int64_t Op>
vn_tensor* norm(int64_t d, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c) {
  // The plan call takes the op, the output and the inputs but no eps, so the backward can match
  // the differences only if it learns this value from the forward's own record. The same goes for
  // the base, padding and stride below.
  const double eps = 1e-3;
  return vn_dyn_tensor_norm(Op, d, a, b, c, &eps);
}

vn_tensor* rope(int64_t, const vn_tensor* a, const vn_tensor*, const vn_tensor*) {
  const double base = 100;
  return vn_dyn_tensor_rope(34, a, 3, &base);
}

vn_tensor* attention(int64_t d, const vn_tensor* q, const vn_tensor* k, const vn_tensor* v) {
  return vn_dyn_tensor_sdpa(36, d, q, k, v, nullptr, 2);
}

vn_tensor* slice(int64_t, const vn_tensor* a, const vn_tensor*, const vn_tensor*) {
  return vn_dyn_tensor_slice(a, 1, 1, 5, 2);
}

// Builds the index the op needs. Op 165 gets a mask of a's shape, and as there are 12 mask bytes,
// `a` must have 12 elements: six are set, so six come out. The other ops get rows 2 and 0 along
// axis 0, so `a` needs at least three rows, and index copy needs a `b` of two rows.
template <int64_t Op>
vn_tensor* select(int64_t, const vn_tensor* a, const vn_tensor* b, const vn_tensor*) {
  const int32_t rows[] = {2, 0};
  const int64_t n = 2;
  const uint8_t mask[] = {1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 1};
  vn_tensor* index =
      Op == 165 ? vn_dyn_tensor_create(VN_U8, a->ndim, a->shape, mask) : vn_dyn_tensor_create(VN_I32, 1, &n, rows);
  vn_tensor* out = vn_dyn_tensor_select(Op, a, 0, index, b);
  // The index is gone before the caller plans the backward, so whatever the plan needs from it
  // must be held by `out`.
  vn_dyn_tensor_free(index);
  return out;
}

// `a` holds the three stored values of a 3 x 3 matrix. Row 0 has columns 0 and 2, row 1 is empty
// and row 2 has column 1, so out row 0 is a[0] * b row 0 + a[1] * b row 2, row 1 is zero and row 2
// is a[2] * b row 1.
vn_tensor* csr(int64_t, const vn_tensor* a, const vn_tensor* b, const vn_tensor*) {
  // Static, so pointers to these arrays stay valid after the return, when the plan is built and
  // run.
  static const int32_t row_ptr[] = {0, 2, 2, 3};
  static const int32_t columns[] = {0, 2, 1};
  return vn_dyn_tensor_csr_matmul(a, b, row_ptr, columns, 3, 3);
}

// A null result for any other dtype makes `loss` return NaN, which sends `difference` on from f64
// to f32.
vn_tensor* rsqrt(int64_t, const vn_tensor* a, const vn_tensor*, const vn_tensor*) {
  return a->dtype == VN_F32 ? vn_dyn_tensor_rsqrt(a, 1e-30) : nullptr;
}

// Output sizes follow (in + 2 * Pad - kernel) / Stride + 1. The stride 2 case has a 6 x 5 input
// and a 2 x 3 kernel without padding, which gives 3 x 2.
template <int64_t Pad, int64_t Stride>
vn_tensor* conv(int64_t, const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias) {
  return vn_dyn_tensor_vision(152, x, w, bias, Pad, Stride, 0);
}

vn_tensor* pool(int64_t, const vn_tensor* x, const vn_tensor*, const vn_tensor*) {
  return vn_dyn_tensor_vision(156, x, nullptr, nullptr, 2, 2, 2);
}

// y = x W + bias with W [4, 2] in NF4 codes: one word of codes, one of
// absmax bytes, the f32 scale.
vn_tensor* nf4(int64_t, const vn_tensor* x, const vn_tensor* bias, const vn_tensor*) {
  // As in `rsqrt`, the null result moves the differences to f32.
  if (x->dtype != VN_F32) return nullptr;
  // Eight weights share one 32-bit word, four bits each. The f32 tensor made from these words only
  // carries their bits; its elements are not meant as numbers.
  uint32_t words[3] = {0x7A3F15C9, 200, 0};
  const float scale = 1.5f;
  // Copies the bits of the scale. Assigning it to the integer word would convert 1.5 to 1.
  std::memcpy(&words[2], &scale, 4);
  const int64_t n = 3;
  vn_tensor* w = vn_dyn_tensor_create(VN_F32, 1, &n, words);
  // The packed weights are made here and are not a table operand, so they get no gradient check;
  // the bias stands second in the table and its gradient is therefore input 1.
  vn_tensor* out = vn_dyn_tensor_nf4_linear(x, w, bias);
  vn_dyn_tensor_free(w);
  return out;
}

// One row of the table. An operand with an empty shape is absent and is passed as a null tensor,
// and a row whose `what` is null ends the loops over the table.
struct vjp_case {
  const char* what;
  // Can differ from the op that `forward` runs: the byte copy row runs op 1 from f32 to f32 but
  // plans op 19.
  int64_t op;  // as the program records it
  forward_fn forward;
  operand in[3];
  // Inputs whose gradient is requested and compared. Entries left out of a row are false.
  bool wanted[3];
  const int64_t* mixed;  // the input dtypes of the mixed-dtype run, or null
};

const int64_t kMixed[3] = {VN_F16, VN_BF16, VN_F32};
// Index copy uses this one, so that the target and the values copied into it are both f16.
const int64_t kHalves[3] = {VN_F16, VN_F16, VN_F32};

// The seed fixes the values, so a failure repeats. The range matters where an op is undefined or
// steep near zero: divisors and inverse square root inputs come from 0.5 to 2, and the second
// cross-entropy operand from 0.1 to 1.
operand of(dims shape, uint32_t seed, double lo = -1, double hi = 1) {
  return {shape, uniform(static_cast<size_t>(count_of(shape)), seed, lo, hi)};
}

// Built on the first call and shared by both table tests. Differences are only meaningful where
// the op is smooth across x - h to x + h, so a relu input must not lie within a step of zero, nor
// two top entries of a max pool window within a step of each other. Keep this in mind when
// changing a seed or a shape.
const vjp_case* cases() {
  static const vjp_case table[] = {
      {"cast", 1, apply<1>, {of({3, 4}, 1)}, {true}, kMixed},
      {"byte copy", 19, apply<1>, {of({3, 4}, 2)}, {true}, nullptr},
      {"add", 2, apply<2>, {of({3, 4}, 3), of({3, 4}, 4)}, {true, true}, kMixed},
      {"sub", 3, apply<3>, {of({3, 4}, 5), of({3, 4}, 6)}, {true, true}, kMixed},
      {"mul", 4, apply<4>, {of({3, 4}, 7), of({3, 4}, 8)}, {true, true}, kMixed},
      {"div", 5, apply<5>, {of({3, 4}, 9), of({3, 4}, 10, 0.5, 2)}, {true, true}, kMixed},
      {"broadcast mul", 4, apply<4>, {of({3, 4}, 11), of({4}, 12)}, {true, true}, kMixed},
      {"broadcast div", 5, apply<5>, {of({2, 1, 4}, 13), of({3, 1}, 14, 0.5, 2)}, {true, true}, kMixed},
      {"matmul", 6, apply<6>, {of({2, 3, 4}, 15), of({4, 5}, 16)}, {true, true}, kMixed},
      {"batched broadcast matmul", 6, apply<6>, {of({1, 3, 4}, 17), of({2, 4, 5}, 18)}, {true, true}, kMixed},
      {"linear", 7, apply<7>, {of({3, 4}, 19), of({4, 5}, 20), of({5}, 21)}, {true, true, true}, kMixed},
      {"transpose", 8, apply<8>, {of({2, 3, 4}, 22)}, {true}, nullptr},
      {"relu", 9, apply<9>, {of({3, 4}, 23)}, {true}, kMixed},
      {"gelu", 10, apply<10>, {of({3, 4}, 24)}, {true}, kMixed},
      {"sigmoid", 11, apply<11>, {of({3, 4}, 25)}, {true}, kMixed},
      {"softmax", 12, softmax, {of({3, 4}, 26)}, {true}, kMixed},
      {"rms norm", 27, norm<27>, {of({3, 6}, 27), of({6}, 28)}, {true, true}, kMixed},
      {"layer norm", 28, norm<28>, {of({3, 6}, 29), of({6}, 30), of({6}, 31)}, {true, true, true}, kMixed},
      {"rotary embedding", 34, rope, {of({2, 3, 6}, 32)}, {true}, kMixed},
      {"attention",
       36,
       attention,
       {of({2, 3, 4}, 33), of({2, 5, 4}, 34), of({2, 5, 4}, 35)},
       {true, true, true},
       kMixed},
      {"sum", 146, apply<146>, {of({3, 4}, 36)}, {true}, kMixed},
      {"mean", 147, apply<147>, {of({3, 4}, 37)}, {true}, kMixed},
      {"mse", 150, apply<150>, {of({2, 5}, 38), of({2, 5}, 39)}, {true, true}, kMixed},
      {"cross-entropy", 151, apply<151>, {of({3, 5}, 40, -2, 2), of({3, 5}, 41, 0.1, 1)}, {true, true}, kMixed},
      {"conv2d",
       152,
       conv<1, 1>,
       {of({2, 2, 5, 5}, 50), of({3, 2, 3, 3}, 51), of({3}, 52)},
       {true, true, true},
       kMixed},
      {"conv2d with stride 2",
       152,
       conv<0, 2>,
       {of({1, 2, 6, 5}, 53), of({2, 2, 2, 3}, 54), of({2}, 55)},
       {true, true, true},
       kMixed},
      {"max pool", 156, pool, {of({2, 2, 4, 4}, 56)}, {true}, kMixed},
      {"nf4 linear", 168, nf4, {of({3, 4}, 57), of({2}, 58)}, {true, true}, nullptr},
      {"slice", 158, slice, {of({2, 5, 3}, 42)}, {true}, nullptr},
      {"index select", 163, select<163>, {of({3, 4}, 43)}, {true}, kMixed},
      {"index copy", 164, select<164>, {of({3, 4}, 44), of({2, 4}, 45)}, {true, true}, kHalves},
      {"mask select", 165, select<165>, {of({3, 4}, 46)}, {true}, kMixed},
      {"inverse square root", 170, rsqrt, {of({3, 4}, 47, 0.5, 2)}, {true}, nullptr},
      {"csr times dense", 171, csr, {of({3}, 48), of({3, 4}, 49)}, {true, true}, nullptr},
      {nullptr, 0, nullptr, {}, {}, nullptr},
  };
  return table;
}

// L = sum(g x out) for inputs of `dtype` holding `values`; NaN when the
// front end refuses the dtype.
double loss(const vjp_case& c, const std::vector<double> values[3], const std::vector<double>& g, int64_t dtype) {
  // Absent operands stay null and `out` may be null too, and all of them are passed to
  // `vn_dyn_tensor_free` below, which therefore has to accept null.
  vn_tensor* in[3] = {};
  for (int i = 0; i < 3; i++)
    if (!c.in[i].shape.empty()) in[i] = tensor_of({c.in[i].shape, values[i]}, dtype);
  vn_tensor* out = c.forward(dtype, in[0], in[1], in[2]);
  double l = NAN;
  if (out) {
    const std::vector<double> y = values_f64(out);
    // `g` needs a value for each output element. It was sized from the f32 forward, and the
    // output's shape does not depend on the dtype.
    l = 0;
    for (size_t i = 0; i < y.size(); i++) l += g[i] * y[i];
  }
  vn_dyn_tensor_free(out);
  for (vn_tensor* t : in) vn_dyn_tensor_free(t);
  return l;
}

// Central differences in f64 where the front end takes f64, else in f32
// with a wider step.
double difference(const vjp_case& c, std::vector<double> values[3], int i, size_t j, const std::vector<double>& g,
                  double* tolerance) {
  const double x = values[i][j];
  for (int64_t dtype : {VN_F64, VN_F32}) {
    // The step grows with the value once |x| passes 1: x = -2 gives 2e-6 in f64 and 0.02 in f32.
    // Neighbouring f32 values just above 1 are about 1.2e-7 apart, so a step of 1e-6 would be
    // mostly rounding error there.
    const double h = (dtype == VN_F64 ? 1e-6 : 1e-2) * std::fmax(1.0, std::fabs(x));
    values[i][j] = x + h;
    const double up = loss(c, values, g, dtype);
    values[i][j] = x - h;
    const double down = loss(c, values, g, dtype);
    // Put back before the NaN test, so that the next dtype and the next element start from
    // unchanged values on either path.
    values[i][j] = x;
    if (std::isnan(up) || std::isnan(down)) continue;
    *tolerance = dtype == VN_F64 ? 2e-4 : 2e-2;
    return (up - down) / (2 * h);
  }
  // Neither dtype was accepted. The caller asserts against NaN, so such a case fails instead of
  // being skipped.
  return NAN;
}

// Runs the forward on inputs of the given dtypes, plans and runs the backward once, compares each
// wanted gradient element with a difference quotient, then runs the same plan again. A fatal
// assertion leaves only this function, so the calling test still goes on to the next row.
void check_against_differences(const vjp_case& c, const int64_t dtypes[3]) {
  vn_tensor* in[3] = {};
  for (int i = 0; i < 3; i++)
    if (!c.in[i].shape.empty()) {
      in[i] = tensor_of(c.in[i], dtypes[i]);
      // Front ends keep what the backward needs only for tracked inputs.
      ASSERT_EQ(vn_dyn_tensor_track_buffer(in[i]), 0);
    }
  // The output is requested in f32 even for half inputs. Wrappers that ignore the requested dtype
  // leave the choice to the front end.
  vn_tensor* out = c.forward(VN_F32, in[0], in[1], in[2]);
  ASSERT_NE(out, nullptr);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(c.op, out, in[0], in[1], in[2]);
  ASSERT_NE(plan, nullptr);
  const std::vector<double> g = uniform(static_cast<size_t>(out->count), 99);
  vjp_buffers b = buffers_for(out, in, g, c.wanted);
  ASSERT_EQ(run_vjp(plan, b), 0);

  // Read back from the tensors, not taken from the table: an f16 or bf16 input holds rounded
  // values, and the differences must be taken at the point the backward saw.
  std::vector<double> values[3];
  for (int i = 0; i < 3; i++)
    if (in[i]) values[i] = values_f64(in[i]);
  for (int i = 0; i < 3; i++) {
    if (!c.wanted[i]) continue;
    for (size_t j = 0; j < values[i].size(); j++) {
      double tolerance = 0;
      // The differences run in f64 or f32 whatever `dtypes` says, because in half precision
      // rounding would swamp the step. Mixed gradients are thus judged against a finer forward.
      const double fd = difference(c, values, i, j, g, &tolerance);
      ASSERT_FALSE(std::isnan(fd));
      // The tolerance is absolute up to |fd| = 1 and relative above it: with f64 differences, fd =
      // 3 allows 6e-4 and fd = 0.1 allows 2e-4.
      EXPECT_NEAR(b.grad_at(i, static_cast<int64_t>(j), dtypes[i]), fd, tolerance * std::fmax(1.0, std::fabs(fd)))
          << "input " << i << " element " << j;
    }
  }

  // Run again: every gradient doubles.
  vjp_buffers twice = b;
  // The copy starts from the first run's gradients, and the backward adds to what a buffer holds,
  // so g + g is expected. Running on a copy leaves the single result in `b` to compare with.
  ASSERT_EQ(run_vjp(plan, twice), 0);
  for (int i = 0; i < 3; i++)
    if (c.wanted[i])
      for (size_t j = 0; j < values[i].size(); j++) {
        const double once = b.grad_at(i, static_cast<int64_t>(j), dtypes[i]);
        EXPECT_NEAR(twice.grad_at(i, static_cast<int64_t>(j), dtypes[i]), 2 * once,
                    4e-6 * std::fmax(1.0, std::fabs(once)));
      }
  // The plan is released first, so none of the tensors it was made from goes away while it exists.
  EXPECT_EQ(vn_dyn_tensor_vjp_free(plan), 0);
  vn_dyn_tensor_free(out);
  for (vn_tensor* t : in) vn_dyn_tensor_free(t);
}

}  // namespace

TEST(Vjp, EveryOpMatchesCentralDifferencesInF32) {
  const int64_t f32[3] = {VN_F32, VN_F32, VN_F32};
  for (const vjp_case* c = cases(); c->what; c++) {
    SCOPED_TRACE(c->what);
    check_against_differences(*c, f32);
  }
}

// Rows without a mixed dtype list are skipped. For the rest, inputs of different precision meet in
// one op, so the backward has to convert sources and gradients as well as compute.
TEST(Vjp, EveryOpMatchesCentralDifferencesWithMixedDtypes) {
  for (const vjp_case* c = cases(); c->what; c++) {
    if (!c->mixed) continue;
    SCOPED_TRACE(c->what);
    check_against_differences(*c, c->mixed);
  }
}

TEST(Vjp, TransposeSendsEachOutGradientBackToItsSource) {
  // a is 2 x 3, out 3 x 2: a gradient element 1 takes out gradient element 2.
  const std::vector<double> g = {0.25, 1, 2, 3, 4, 5}, want = {1.25, 3, 5, 2, 4, 6};
  for (int64_t dtype : {VN_F32, VN_F64}) {
    SCOPED_TRACE(dtype);
    vn_tensor* a = tensor_of({{2, 3}, {0, 1, 2, 3, 4, 5}}, dtype);
    vn_tensor* out = vn_dyn_tensor_apply(8, dtype, a, nullptr, nullptr);
    vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(8, out, a, nullptr, nullptr);
    ASSERT_NE(plan, nullptr);
    const std::vector<unsigned char> gy = buffer_of(g, dtype);
    // Starting from ones tells adding from overwriting: element 0 must end at 1 + 0.25, not 0.25.
    // All sums here are exact in f32, which allows the exact comparison.
    std::vector<unsigned char> ga = buffer_of(std::vector<double>(6, 1.0), dtype);
    // After the plan come the values of a, b and out, then the out gradient, then the gradients of
    // a and b to add into. Transposing only moves gradients, so all three value pointers may be
    // null.
    ASSERT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, gy.data(), ga.data(), nullptr, nullptr), 0);
    for (int64_t i = 0; i < 6; i++) EXPECT_EQ(vn_tensor_load_f64(ga.data(), i, dtype), want[i]) << i;
    vn_dyn_tensor_vjp_free(plan);
    vn_dyn_tensor_free(out);
    vn_dyn_tensor_free(a);
  }
}

// With y = x^(-1/2) the derivative is -y^3 / 2. For x = 4, y is 0.5 and the result is -0.125 / 2 =
// -0.0625, exact in f32.
TEST(Vjp, InverseSquareRootOfAHalfAddsMinusOneSixteenth) {
  const float x = 4;
  const int64_t one = 1;
  vn_tensor* a = vn_dyn_tensor_create(VN_F32, 1, &one, &x);
  vn_tensor* out = vn_dyn_tensor_rsqrt(a, 1e-30);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(170, out, a, nullptr, nullptr);
  ASSERT_NE(plan, nullptr);
  const float y = 0.5f, g = 1;
  float ga = 0;
  ASSERT_EQ(vn_dyn_tensor_vjp(plan, &x, nullptr, &y, &g, &ga, nullptr, nullptr), 0);
  EXPECT_EQ(ga, -0.0625f);
  // The out values are needed.
  EXPECT_EQ(vn_dyn_tensor_vjp(plan, &x, nullptr, nullptr, &g, &ga, nullptr, nullptr), -1);
  // The refused call must leave the gradient alone; had it run, this would be -0.125.
  EXPECT_EQ(ga, -0.0625f);
  vn_dyn_tensor_vjp_free(plan);
  vn_dyn_tensor_free(out);
  vn_dyn_tensor_free(a);
}

TEST(Vjp, CastToF64AddsTheF64OutGradientIntoTheF32Gradient) {
  vn_tensor* a = iota_f32({3});
  vn_tensor* out = vn_dyn_tensor_apply(1, VN_F64, a, nullptr, nullptr);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(1, out, a, nullptr, nullptr);
  ASSERT_NE(plan, nullptr);
  // 1 + 2^-30 is no f32, but 0.5 + (1 + 2^-30) rounds once to the f32 nearest.
  const std::vector<double> g = {1 + std::ldexp(1.0, -30), -0.25, 1e300};
  std::vector<float> ga = {0.5f, 0.5f, 0.5f};
  ASSERT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, g.data(), ga.data(), nullptr, nullptr), 0);
  // 0.5 - 0.25 is exact, and 1e300 lies far beyond the f32 range, so the last sum becomes
  // infinity.
  EXPECT_EQ(ga, std::vector<float>({1.5f, 0.25f, INFINITY}));
  vn_dyn_tensor_vjp_free(plan);
  vn_dyn_tensor_free(out);
  vn_dyn_tensor_free(a);
}

TEST(Vjp, MaskSelectAddsIntoTheSelectedPlaces) {
  vn_tensor* a = iota_f32({3});
  const uint8_t bytes[] = {1, 0, 1};
  const int64_t three = 3;
  vn_tensor* mask = vn_dyn_tensor_create(VN_U8, 1, &three, bytes);
  // Must come before the select. The mask is not passed to the plan or to the backward, so it can
  // only come from what the forward kept for a tracked input.
  vn_dyn_tensor_track_buffer(a);
  vn_tensor* out = vn_dyn_tensor_select(165, a, 0, mask, nullptr);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(165, out, a, nullptr, nullptr);
  ASSERT_NE(plan, nullptr);
  const std::vector<float> g = {7, 9};
  std::vector<float> ga = {1, 1, 1};
  ASSERT_EQ(vn_dyn_tensor_vjp(plan, vn_dyn_tensor_vjp_source(a, plan), nullptr, nullptr, g.data(), ga.data(), nullptr,
                              nullptr),
            0);
  // The mask picks elements 0 and 2, so 7 and 9 are added there to the initial ones, and element 1
  // keeps its 1.
  EXPECT_EQ(ga, std::vector<float>({8, 1, 10}));
  vn_dyn_tensor_vjp_free(plan);
  for (vn_tensor* t : {a, mask, out}) vn_dyn_tensor_free(t);
}

TEST(Vjp, IndexCopyWithARepeatedIndexSendsTheSlotToTheLaterCopy) {
  vn_tensor* a = iota_f32({3, 2});
  vn_tensor* values = iota_f32({2, 2});
  // Both rows of `values` are written to row 1 of the output, and the second write is the one that
  // stays.
  const int32_t rows[] = {1, 1};
  const int64_t two = 2;
  vn_tensor* index = vn_dyn_tensor_create(VN_I32, 1, &two, rows);
  vn_dyn_tensor_track_buffer(a);
  vn_tensor* out = vn_dyn_tensor_select(164, a, 0, index, values);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(164, out, a, values, nullptr);
  ASSERT_NE(plan, nullptr);
  const std::vector<float> g = {1, 2, 3, 4, 5, 6};
  std::vector<float> ga(6, 0), gb(4, 0);
  ASSERT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, g.data(), ga.data(), gb.data(), nullptr), 0);
  // Row 1 of `a` was overwritten, so it gets nothing while rows 0 and 2 pass their gradients
  // through. The out gradient {3, 4} of row 1 belongs to the second row of `values`; the first row
  // had no effect on the output and gets zeros.
  EXPECT_EQ(ga, std::vector<float>({1, 2, 0, 0, 5, 6}));
  EXPECT_EQ(gb, std::vector<float>({0, 0, 3, 4}));
  vn_dyn_tensor_vjp_free(plan);
  for (vn_tensor* t : {a, values, index, out}) vn_dyn_tensor_free(t);
}

TEST(Vjp, AnEmptyOutputAddsNothingEvenWithoutSources) {
  const int64_t shape[] = {0, 3};
  vn_tensor* a = vn_dyn_tensor_create(VN_F32, 2, shape, nullptr);
  for (int64_t op : {9, 11, 146}) {
    SCOPED_TRACE(op);
    vn_tensor* out = vn_dyn_tensor_apply(op, VN_F32, a, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(op, out, a, nullptr, nullptr);
    ASSERT_NE(plan, nullptr);
    // The input has no elements, so there is no gradient element to write, and null values, out
    // gradient and destinations are all accepted. A null plan is still an error, as the last check
    // shows.
    EXPECT_EQ(
        vn_dyn_tensor_vjp_with_third(plan, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    vn_dyn_tensor_vjp_free(plan);
    vn_dyn_tensor_free(out);
  }
  vn_dyn_tensor_free(a);
  EXPECT_EQ(vn_dyn_tensor_vjp(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

// Ops 9 and 10 need the input values in their backward, while 11 and 12 work from the output
// values. Each row passes only the array its op does not use, and the call must return -1.
TEST(Vjp, MissingValuesAKernelReadsAreRefusedNotRead) {
  vn_tensor* a = iota_f32({4});
  struct Case {
    int64_t op;
    bool a, y;  // what is passed
  } cases[] = {{9, false, true}, {10, false, true}, {11, true, false}, {12, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    vn_tensor* out = vn_dyn_tensor_apply(c.op, VN_F32, a, nullptr, nullptr);
    vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(c.op, out, a, nullptr, nullptr);
    ASSERT_NE(plan, nullptr);
    const std::vector<float> x = host_values(a), y = host_values(out), g(4, 1.0f);
    std::vector<float> ga(4, 0);
    EXPECT_EQ(vn_dyn_tensor_vjp(plan, c.a ? x.data() : nullptr, nullptr, c.y ? y.data() : nullptr, g.data(), ga.data(),
                                nullptr, nullptr),
              -1);
    // Here both value arrays are present and only the out gradient is missing, which is refused as
    // well.
    EXPECT_EQ(vn_dyn_tensor_vjp(plan, x.data(), nullptr, y.data(), nullptr, ga.data(), nullptr, nullptr), -1);
    EXPECT_EQ(ga, std::vector<float>(4, 0));
    vn_dyn_tensor_vjp_free(plan);
    vn_dyn_tensor_free(out);
  }
  vn_dyn_tensor_free(a);
}

TEST(Vjp, ConvolutionOverAStridedInputGivesTheDenseInputsGradients) {
  // Small enough that the plan keeps the view's strides and the backward
  // walks them instead of a dense copy.
  const operand x{{1, 2, 3, 4}, uniform(24, 70)}, w{{2, 2, 2, 2}, uniform(16, 71)}, bias{{2}, uniform(2, 72)};
  vn_tensor* base = tensor_of(x, VN_F32);
  vn_tensor* weights = tensor_of(w, VN_F32);
  vn_tensor* b = tensor_of(bias, VN_F32);
  vn_tensor* view = vn_dyn_tensor_swap_axes(base, 2, 3);                      // 1 x 2 x 4 x 3, strided
  vn_tensor* dense = vn_dyn_tensor_apply(1, VN_F32, view, nullptr, nullptr);  // the same values, dense
  for (vn_tensor* t : {view, dense, weights, b}) ASSERT_EQ(vn_dyn_tensor_track_buffer(t), 0);
  // One gradient for each output element: a 2 x 2 kernel without padding over 4 x 3 gives 3 x 2,
  // for two output channels. The count is asserted below, before the backward reads `gy`.
  const std::vector<double> g = uniform(2 * 3 * 2, 73);
  const std::vector<float> gy(g.begin(), g.end()), wv = host_values(weights);
  std::vector<float> grads[2][3];
  vn_tensor* inputs[2] = {view, dense};
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k == 0 ? "strided" : "dense");
    vn_tensor* out = vn_dyn_tensor_vision(152, inputs[k], weights, b, 0, 1, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->count, static_cast<int64_t>(gy.size()));
    vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(152, out, inputs[k], weights, b);
    ASSERT_NE(plan, nullptr);
    // Makes sure the two rounds really differ. Only the plan for the view may record a layout for
    // `a`; if it did not, the test would compare the dense path with itself.
    EXPECT_EQ(plan->triple.a.ndim != 0, k == 0);
    grads[k][0].assign(24, 0), grads[k][1].assign(16, 0), grads[k][2].assign(2, 0);
    const void* a_src = vn_dyn_tensor_vjp_source(inputs[k], plan);
    // Neither bias nor output values are passed: a convolution is linear in each operand, and none
    // of its gradients depends on them.
    ASSERT_EQ(vn_dyn_tensor_vjp_with_third(plan, a_src, wv.data(), nullptr, nullptr, gy.data(), grads[k][0].data(),
                                           grads[k][1].data(), grads[k][2].data()),
              0);
    vn_dyn_tensor_vjp_free(plan);
    vn_dyn_tensor_free(out);
  }
  for (int i = 0; i < 3; i++)
    for (size_t j = 0; j < grads[0][i].size(); j++)
      EXPECT_NEAR(grads[0][i][j], grads[1][i][j], 1e-6 * std::fmax(1.0f, std::fabs(grads[1][i][j]))) << i << " " << j;
  for (vn_tensor* t : {base, weights, b, view, dense}) vn_dyn_tensor_free(t);
}

TEST(Vjp, AGradientOverAHalfSourceIsComputedFromF32CopiesOfTheSources) {
  // a f16 and b f32, multiplied: gb reads a.  The a gradient's buffer holds
  // a's own bytes, so the mixed kernels may not run over it in place.
  const operand x{{8}, uniform(8, 80)}, y{{8}, uniform(8, 81)};
  vn_tensor* a = tensor_of(x, VN_F16);
  vn_tensor* b = tensor_of(y, VN_F32);
  vn_tensor* out = vn_dyn_tensor_apply(4, VN_F32, a, b, nullptr);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(4, out, a, b, nullptr);
  ASSERT_NE(plan, nullptr);
  const std::vector<unsigned char> a_bytes = buffer_of(x.values, VN_F16);
  const std::vector<float> bv = host_values(b), g = host_values(b);
  std::vector<float> shared(8, 0), clean(8, 0), gb_shared(8, 0), gb_clean(8, 0);
  // The f16 values fill the first 16 of the 32 bytes. Writing f32 gradient element 0 in place
  // would destroy a's elements 0 and 1, and the b gradient, g * a, would then be computed from
  // garbage.
  std::memcpy(shared.data(), a_bytes.data(), a_bytes.size());
  // Both runs must start from the same gradient contents, since the results are added to them.
  // Only the first run also reads its source from that buffer.
  clean = shared;
  ASSERT_EQ(
      vn_dyn_tensor_vjp(plan, shared.data(), bv.data(), nullptr, g.data(), shared.data(), gb_shared.data(), nullptr),
      0);
  ASSERT_EQ(
      vn_dyn_tensor_vjp(plan, a_bytes.data(), bv.data(), nullptr, g.data(), clean.data(), gb_clean.data(), nullptr), 0);
  // The full 32 bytes are compared bit for bit, so the overlap may not change even the rounding.
  EXPECT_EQ(std::memcmp(shared.data(), clean.data(), 32), 0);
  EXPECT_EQ(gb_shared, gb_clean);
  vn_dyn_tensor_vjp_free(plan);
  for (vn_tensor* t : {a, b, out}) vn_dyn_tensor_free(t);
}
