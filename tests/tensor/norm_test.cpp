// vn-sanitize: address
// Row normalisation: the front end's checks, worked values of the forward
// and gradient formulas in every dtype, refusals, the adding backward
// entry, that its two memory forms agree, and the device calls.
#include "tensor/norm.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "fake_device.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

constexpr double kEps = 1e-5;

// A host tensor of dtype holding the values as the store rule narrows them.
vn_tensor* tensor_of(int64_t dtype, dims shape, const std::vector<double>& v) {
  const auto bytes = buffer_of(v, dtype);
  return vn_dyn_tensor_create(dtype, static_cast<int64_t>(shape.size()), shape.data(), bytes.data());
}

// Widens each element to f64 according to its dtype. It walks consecutive elements from the base
// and ignores strides, so it suits contiguous tensors only.
std::vector<double> values_of(const vn_tensor* t) {
  std::vector<double> v(static_cast<size_t>(t->count));
  for (int64_t i = 0; i < t->count; i++) v[i] = vn_tensor_load_f64(vn_dyn_element_base(t), i, t->dtype);
  return v;
}

void free_all(std::initializer_list<vn_tensor*> ts) {
  for (vn_tensor* t : ts) vn_dyn_tensor_free(t);
}

// The op record of rows of `cols`: x, w and dy in operands 0, 1 and 2.
vn_tensor_op record(int64_t op, int64_t out, int64_t x, int64_t w, int64_t dy, int64_t count, int64_t cols) {
  // The third operand's dtype is called dy here, but the forward layer norm passes its bias in
  // that place.
  vn_tensor_op d = op_of(static_cast<vn_op>(op), out, x, w, count);
  d.in2_dtype = dy;
  d.cols = cols;
  // count must be a multiple of cols, or the last partial row is dropped.
  d.rows = count / cols;
  return d;
}

}  // namespace

// Every element equals the mean, so the centred row is zero and weight x 0 / root(epsilon) adds
// nothing to the bias. This holds even where a 16-bit type rounds 1e4, because the row stays
// constant.
TEST(Norm, AConstantRowGivesTheBiasInEveryDtype) {
  const double eps = kEps;
  for (int64_t dtype : {1, 2, 3, 4}) {
    SCOPED_TRACE(dtype);
    vn_tensor* x = tensor_of(dtype, {2, 3}, {3.5, 3.5, 3.5, -1e4, -1e4, -1e4});
    vn_tensor* w = tensor_of(dtype, {3}, {2, -3, 4});
    vn_tensor* b = tensor_of(dtype, {3}, {0.25, -0.5, 8});
    // The op numbers used in these tests: 27 is RMS norm, 28 layer norm, 29 and 30 their gradients
    // for x, 31 and 32 those for the weight, and 33 the bias gradient. Among the dtypes, 3 is f32
    // and 4 is f64.
    vn_tensor* y = vn_dyn_tensor_norm(28, dtype, x, w, b, &eps);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(values_of(y), (std::vector<double>{0.25, -0.5, 8, 0.25, -0.5, 8}));
    EXPECT_EQ(vn_dyn_tensor_norm_epsilon(y), eps);
    EXPECT_EQ(vn_dyn_tensor_rope_base(y), eps);  // one accessor, two names
    free_all({x, w, b, y});
  }
  // A null tensor is allowed and reports 0.
  EXPECT_EQ(vn_dyn_tensor_norm_epsilon(nullptr), 0.0);
}

// With x = 0 the mean square is 0 and the divisor is root(0.0625) = 0.25. The gradient's term
// along x vanishes, which leaves w x dy / 0.25: 1 x 0.5 / 0.25 = 2, -2 x 0.5 / 0.25 = -4, and so
// on.
TEST(Norm, AZeroRowNormalisesToZeroAndItsGradientIsWeightTimesDyOverRootEpsilon) {
  const double eps = 0.0625;  // root 0.25: every value below is exact
  for (int64_t dtype : {3, 4}) {
    SCOPED_TRACE(dtype);
    vn_tensor* x = tensor_of(dtype, {1, 4}, {0, 0, 0, 0});
    vn_tensor* w = tensor_of(dtype, {4}, {1, -2, 3, 0.5});
    vn_tensor* dy = tensor_of(dtype, {1, 4}, {0.5, 0.5, -1, 3});
    vn_tensor* y = vn_dyn_tensor_norm(27, dtype, x, w, nullptr, &eps);
    vn_tensor* dx = vn_dyn_tensor_norm(29, dtype, x, w, dy, &eps);
    ASSERT_NE(y, nullptr);
    ASSERT_NE(dx, nullptr);
    EXPECT_EQ(values_of(y), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(values_of(dx), (std::vector<double>{2, -4, -12, 6}));
    free_all({x, w, dy, y, dx});
  }
}

TEST(Norm, WorkedRowsOfBothNormalisations) {
  // x = {1, 2, 3, 6}: mean 3, biased variance 3.5, mean square 12.5.
  const double eps = 0.5;
  vn_tensor* x = tensor_of(4, {1, 4}, {1, 2, 3, 6});
  vn_tensor* w = tensor_of(4, {4}, {1, 1, 2, 1});
  vn_tensor* b = tensor_of(4, {4}, {0, 1, 0, 0});
  // The variance 3.5 plus epsilon 0.5 is 4, so the divisor is 2. The second output is (2 - 3) / 2
  // x 1 + 1 = 0.5.
  vn_tensor* ln = vn_dyn_tensor_norm(28, 4, x, w, b, &eps);
  // The mean is not taken off here: the divisor is root(12.5 + 0.5) = 3.60555, and the third
  // output is 3 x 2 / 3.60555 = 1.6641.
  vn_tensor* rms = vn_dyn_tensor_norm(27, 4, x, w, nullptr, &eps);
  ASSERT_NE(ln, nullptr);
  ASSERT_NE(rms, nullptr);
  const std::vector<double> want_ln = {-1, 0.5, 0, 1.5}, want_rms = {0.27735, 0.5547, 1.6641, 1.6641};
  for (int i = 0; i < 4; i++) {
    EXPECT_NEAR(values_of(ln)[i], want_ln[i], 1e-15) << i;  // sd = 2 exactly
    // Root 13 is not exact and the wanted values are written to a few decimals, hence the wider
    // tolerance.
    EXPECT_NEAR(values_of(rms)[i], want_rms[i], 1e-5) << i;
  }
  free_all({x, w, b, ln, rms});
}

// f32 rows take vector statistics four rows at a time where the processor
// has AVX2: the same bits as the portable loop, in place too.
TEST(Norm, EveryProcessorLevelGivesTheSameBits) {
  // Nine rows make two groups of four and one row over, and 37 columns leave a remainder after
  // whole vectors, so the tail code runs as well.
  const int64_t rows = 9, cols = 37, n = rows * cols;
  std::vector<double> awkward = awkward_values(n, 11, false);
  // A non-finite x would fail the op, so such values are replaced. The test is made after
  // narrowing because a finite f64 can overflow to infinity in f32.
  for (double& v : awkward)
    if (!std::isfinite(static_cast<float>(v))) v = 0.75;
  // Rows whose mean is lost without the compensation: 2^60 + 1 - 2^60 + 1.
  std::vector<double> cancelling(n, 0.0);
  for (int64_t r = 0; r < rows; r++) {
    // In plain f64 addition 2^60 + 1 rounds back to 2^60, so the row would sum to 1 instead of 2
    // and its mean would be half of what it should be.
    cancelling[r * cols + 1] = 0x1p60;
    cancelling[r * cols + 2] = 1;
    cancelling[r * cols + 3] = -0x1p60;
    cancelling[r * cols + 4] = 1;
  }
  const std::vector<double> ones(cols, 1.0), zeros(cols, 0.0);
  struct input {
    std::vector<double> x, w, b;
  };
  // Weights of 1 and a bias of 0 let the statistics of the cancelling rows show directly in the
  // output.
  const input inputs[] = {{awkward, awkward_values(cols, 12, false), awkward_values(cols, 13, false)},
                          {cancelling, ones, zeros}};
  for (const input& in : inputs) {
    const auto x = buffer_of(in.x, 3), w = buffer_of(in.w, 3), b = buffer_of(in.b, 3);
    for (int64_t op : {27, 28}) {
      vn_tensor_op d = record(op, 3, 3, 3, 3, n, cols);
      d.param_a.f = 1e-3;
      std::vector<std::vector<unsigned char>> results;
      for (vn_level level : levels()) {
        at_level at(level);
        // The second buffer is both input and output, so a row's statistics must be complete
        // before any of that row is overwritten.
        std::vector<unsigned char> out(x.size(), 0xCC), in_place = x;
        ASSERT_EQ(vn_tensor_eval(out.data(), x.data(), w.data(), b.data(), &d), 0);
        ASSERT_EQ(vn_tensor_eval(in_place.data(), in_place.data(), w.data(), b.data(), &d), 0);
        EXPECT_EQ(first_difference(out, in_place, 3), -1) << "level " << level;
        results.push_back(out);
      }
      // All levels are compared with the first one, whichever levels the machine offers.
      for (size_t i = 1; i < results.size(); i++) EXPECT_EQ(first_difference(results[0], results[i], 3), -1) << op;
    }
  }
  // A non-finite element in a later group still fails the op.
  std::vector<double> bad = awkward;
  // Row 6 falls in the second group of four, rows 4 to 7, so a check made only on the first group
  // would miss it.
  bad[6 * cols + 5] = NAN;
  const auto xb = buffer_of(bad, 3), w = buffer_of(ones, 3);
  vn_tensor_op d = record(28, 3, 3, 3, 3, n, cols);
  d.param_a.f = 1e-3;
  std::vector<unsigned char> out(xb.size());
  EXPECT_EQ(vn_tensor_eval(out.data(), xb.data(), w.data(), w.data(), &d), -1);
}

TEST(Norm, FrontEndRefusals) {
  vn_tensor* x = iota_f32({4, 8});
  vn_tensor* w = iota_f32({8});
  vn_tensor* w7 = iota_f32({7});
  vn_tensor* dy = iota_f32({4, 8});
  // The same 32 elements as dy but in one dimension, so only a comparison of shapes, not of
  // counts, can refuse it.
  vn_tensor* flat_dy = iota_f32({32});
  const double good = kEps, zero = 0, negative = -1, inf = INFINITY, nan = NAN;
  struct refusal {
    const char* what;
    int64_t op;
    // What these hold depends on the op: weight and nothing for 27, weight and bias for 28, weight
    // and dy for 29 and 30, dy and nothing for 31 and 32. Op 33 takes neither, as its dy comes
    // first.
    const vn_tensor *second, *third;
    // A pointer, so that a missing epsilon (null) can be told from a bad value.
    const double* eps;
  };
  const refusal refusals[] = {
      {"epsilon 0", 27, w, nullptr, &zero},
      {"negative epsilon", 28, w, w, &negative},
      {"infinite epsilon", 29, w, dy, &inf},
      {"NaN epsilon", 30, w, dy, &nan},
      {"no epsilon", 31, dy, nullptr, nullptr},
      {"no epsilon, centred", 32, dy, nullptr, nullptr},
      {"weight of 7", 27, w7, nullptr, &good},
      {"RMS norm with a third operand", 27, w, w, &good},
      {"layer norm without a bias", 28, w, nullptr, &good},
      {"dy of another shape", 29, w, flat_dy, &good},
      {"weight gradient with a third operand", 31, dy, w, &good},
      {"bias gradient with a second operand", 33, dy, nullptr, &good},
      {"op 34", 34, w, nullptr, &good},
  };
  for (const refusal& r : refusals)
    EXPECT_EQ(vn_dyn_tensor_norm(r.op, 3, x, r.second, r.third, r.eps), nullptr) << r.what;
  EXPECT_EQ(vn_dyn_tensor_norm(27, 5, x, w, nullptr, &good), nullptr) << "integer output";
  // The weight gradient has one value per column; the bias gradient ignores epsilon.
  vn_tensor* dw = vn_dyn_tensor_norm(31, 3, x, dy, nullptr, &good);
  // The bias gradient depends on dy alone, so dy takes the place of x and a null epsilon is
  // accepted.
  vn_tensor* db = vn_dyn_tensor_norm(33, 3, dy, nullptr, nullptr, nullptr);
  ASSERT_NE(dw, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(dw->ndim, 1);
  EXPECT_EQ(dw->shape[0], 8);
  // Column 3 of a 4 x 8 tensor counting from 0 holds 3, 11, 19 and 27; the bias gradient sums dy
  // down each column.
  EXPECT_EQ(values_of(db)[3], 3.0 + 11 + 19 + 27);
  free_all({x, w, w7, dy, flat_dy, dw, db});
}

// A gradient element depends on sums over its whole row of dy, so one NaN spoils all three
// elements of row 0 and none of row 1. In x, by contrast, a NaN or an infinity makes the call fail
// and return null.
TEST(Norm, NanInXFailsWhileNanInDyOnlySpreads) {
  vn_tensor* x = tensor_of(3, {2, 3}, {1, 2, 3, 4, 5, 7});
  vn_tensor* w = tensor_of(3, {3}, {1, 1, 1});
  vn_tensor* dy = tensor_of(3, {2, 3}, {1, NAN, 0, 1, 2, 3});
  const double eps = kEps;
  vn_tensor* dx = vn_dyn_tensor_norm(30, 3, x, w, dy, &eps);
  ASSERT_NE(dx, nullptr);
  const std::vector<double> v = values_of(dx);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(std::isnan(v[i])) << i;
  for (int i = 3; i < 6; i++) EXPECT_TRUE(std::isfinite(v[i])) << i;
  vn_tensor* bad = tensor_of(3, {2, 3}, {1, 2, 3, 4, INFINITY, 7});
  EXPECT_EQ(vn_dyn_tensor_norm(28, 3, bad, w, w, &eps), nullptr);
  free_all({x, w, dy, dx, bad});
}

// One call yields the gradients for x, weight and bias together and adds them to the buffers.
// Doubling is exact in binary floating point, so a second call that adds the same totals must give
// exactly twice the first result.
TEST(NormBackward, AddsSoTwoCallsDoubleAndABadXTouchesNothing) {
  const std::vector<double> x = {0.5, -1, 2, 3, 1e-3, 7, -2, 4}, w = {1, 2, 3, 4}, dy = {1, -1, 0.5, 2, 3, 0, -2, 1};
  // The same record serves both normalisations; the separate centred argument chooses between
  // them.
  const vn_tensor_op d = record(30, 4, 4, 4, 4, 8, 4);
  for (int centred : {0, 1}) {
    std::vector<double> dx(8, 0.0), dw(4, 0.0), db(4, 0.0);
    ASSERT_EQ(
        vn_tensor_norm_backward(dx.data(), dw.data(), db.data(), x.data(), w.data(), dy.data(), &d, kEps, centred), 0);
    const std::vector<double> dx1 = dx, dw1 = dw, db1 = db;
    ASSERT_EQ(
        vn_tensor_norm_backward(dx.data(), dw.data(), db.data(), x.data(), w.data(), dy.data(), &d, kEps, centred), 0);
    for (int i = 0; i < 8; i++) EXPECT_EQ(dx[i], 2 * dx1[i]) << i;
    for (int i = 0; i < 4; i++) EXPECT_EQ(dw[i], 2 * dw1[i]) << i;
    for (int i = 0; i < 4; i++) EXPECT_EQ(db[i], 2 * db1[i]) << i;
    // Column 0 of dy holds 1 and 3. The bias sum is the same whether or not the rows are centred.
    EXPECT_EQ(db1[0], 1 + 3.0);
  }
  std::vector<double> bad = x;
  // Element 7 lies in the second row, so x must be checked in full before the first row's
  // gradients are written. Checking row by row would leave half an update behind.
  bad[7] = NAN;
  std::vector<double> dx(8, 5.0), dw(4, 5.0);
  EXPECT_EQ(vn_tensor_norm_backward(dx.data(), dw.data(), nullptr, bad.data(), w.data(), dy.data(), &d, kEps, 1), -1);
  EXPECT_EQ(dx, std::vector<double>(8, 5.0));  // the first row was not written either
  EXPECT_EQ(dw, std::vector<double>(4, 5.0));
  EXPECT_EQ(vn_tensor_norm_backward(dx.data(), nullptr, nullptr, x.data(), nullptr, dy.data(), &d, kEps, 1), -1)
      << "dx needs the weight";
}

// Wide rows take the tiled form when every buffer is apart, and the
// row-by-row form when dx is written over x: the same bits either way.
TEST(NormBackward, BothMemoryFormsGiveTheSameBits) {
  const int64_t rows = 16, cols = 200, n = rows * cols;
  const std::vector<double> x = awkward_values(n, 7, false), w = awkward_values(cols, 8, false),
                            dy = awkward_values(n, 9, false);
  std::vector<double> xs(n);
  // The rows are f64 here, so the finite test needs no narrowing first.
  for (int64_t i = 0; i < n; i++) xs[i] = std::isfinite(x[i]) ? x[i] : 1.0;
  const vn_tensor_op d = record(30, 4, 4, 4, 4, n, cols);
  for (int centred : {0, 1}) {
    // dx starts as a copy of x because the gradient is added to what is there. The in-place run
    // below necessarily starts from x, and the two could not agree if this one started from zero.
    std::vector<double> dx = xs, dw(cols, 0.0), db(cols, 0.0);
    ASSERT_EQ(
        vn_tensor_norm_backward(dx.data(), dw.data(), db.data(), xs.data(), w.data(), dy.data(), &d, kEps, centred), 0);
    std::vector<double> in_place = xs, dw2(cols, 0.0), db2(cols, 0.0);
    ASSERT_EQ(vn_tensor_norm_backward(in_place.data(), dw2.data(), db2.data(), in_place.data(), w.data(), dy.data(), &d,
                                      kEps, centred),
              0);
    for (int64_t i = 0; i < n; i++) ASSERT_EQ(bits(dx[i]), bits(in_place[i])) << i;
    for (int64_t j = 0; j < cols; j++) ASSERT_EQ(bits(dw[j]), bits(dw2[j])) << j;
    for (int64_t j = 0; j < cols; j++) ASSERT_EQ(bits(db[j]), bits(db2[j])) << j;
    // One buffer for both weight gradients receives their total.
    std::vector<double> both(cols, 0.0);
    // With dw and db the same buffer, each column must receive both totals. The bits are compared
    // with a single addition of the separate results, so each total has to be complete before it
    // is added.
    ASSERT_EQ(
        vn_tensor_norm_backward(nullptr, both.data(), both.data(), xs.data(), w.data(), dy.data(), &d, kEps, centred),
        0);
    for (int64_t j = 0; j < cols; j++) ASSERT_EQ(bits(both[j]), bits(db[j] + dw[j])) << j;
  }
}

// ---- on a device ------------------------------------------------------------------

class NormDevice : public FakeDevice {};

TEST_F(NormDevice, EachOpCallsItsKernelWithEpsilonItself) {
  // These cases check which kernel is chosen and with what arguments, read from the fake device's
  // log; no arithmetic is compared.
  struct device_case {
    const char* what;
    int64_t op, dtype;
    // Operands appear under the names given to to_device, 0 is a null pointer and dev an unnamed
    // device buffer such as the output. Backward kernels list x, weight, dy, then the outputs dx,
    // dw, db, then rows, columns, epsilon and the centred flag. The bias gradient logs epsilon 0
    // although 0.25 is passed in.
    std::string log;
  };
  const device_case cases[] = {
      {"f32 RMS norm", 27, 3, "gpu_typed_norm_owned_f32 x w 0 dev 4 8 0.25\n"},
      {"f32 layer norm", 28, 3, "gpu_typed_norm_owned_f32 x w t dev 4 8 0.25\n"},
      // The fake has no owned f64 kernel: the quiet -2 sends it to the plain one.
      {"f64 layer norm", 28, 4, "gpu_typed_norm_f64 x w t dev 4 8 0.25\n"},
      {"f32 RMS dx", 29, 3, "gpu_typed_norm_backward_f32 x w t dev 0 0 4 8 0.25 0 0\n"},
      {"f64 layer dx", 30, 4, "gpu_typed_norm_backward_f64 x w t dev 0 0 4 8 0.25 1 0\n"},
      {"f32 RMS dw", 31, 3, "gpu_typed_norm_backward_f32 x 0 s 0 dev 0 4 8 0.25 0 0\n"},
      {"f32 layer dw", 32, 3, "gpu_typed_norm_backward_f32 x 0 s 0 dev 0 4 8 0.25 1 0\n"},
      {"f64 bias gradient", 33, 4, "gpu_typed_norm_backward_f64 0 0 x 0 0 dev 4 8 0 1 0\n"},
  };
  const double eps = 0.25;
  for (const device_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The logs show names, sizes and parameters but no data, so ones will do for every operand.
    vn_tensor* x = to_device(tensor_of(c.dtype, {4, 8}, std::vector<double>(32, 1.0)), "x");
    vn_tensor* row = to_device(tensor_of(c.dtype, {8}, std::vector<double>(8, 1.0)), "w");
    vn_tensor* like_x = to_device(tensor_of(c.dtype, {4, 8}, std::vector<double>(32, 1.0)), "s");
    // Shares the name t with the next tensor, since an op takes at most one of them as its third
    // operand: a row for the bias, or the shape of x for dy.
    vn_tensor* third_row = to_device(tensor_of(c.dtype, {8}, std::vector<double>(8, 1.0)), "t");
    vn_tensor* like_x3 = to_device(tensor_of(c.dtype, {4, 8}, std::vector<double>(32, 1.0)), "t");
    const vn_tensor *second = nullptr, *third = nullptr;
    // The weight goes second up to op 30. Ops 31 and 32 take dy there instead, and op 33 gets only
    // x, which then stands for dy.
    if (c.op <= 30) second = row;
    if (c.op == 28) third = third_row;
    if (c.op == 29 || c.op == 30) third = like_x3;
    if (c.op == 31 || c.op == 32) second = like_x;
    // Leaves the transfers above out of the log that is compared.
    start_log();
    vn_tensor* out = vn_dyn_tensor_norm(c.op, c.dtype, x, second, third, &eps);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(kernel_log(), c.log);
    free_all({x, row, like_x, third_row, like_x3, out});
  }
}

// A half x is cast to f32 (8 elements, dtype 1 to 3), the norm runs in f32, and the result is cast
// back from 3 to 1. The weight is f32 already and is passed as it is, under its own name.
TEST_F(NormDevice, HalfOutputsRunInF32AndACastAndTheOwnedKernelMayDecline) {
  const double eps = 0.25;
  vn_tensor* x = to_device(tensor_of(1, {2, 4}, std::vector<double>(8, 1.0)), "x");
  vn_tensor* w = to_device(tensor_of(3, {4}, std::vector<double>(4, 1.0)), "w");
  start_log();
  // -2 means the owned kernel declines, not that it fails. The plain kernel must then run with the
  // same arguments, which is why two norm calls appear between the casts.
  fake_vlgpu_fail("gpu_typed_norm_owned_f32", 0, -2);
  vn_tensor* y = vn_dyn_tensor_norm(27, 1, x, w, nullptr, &eps);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(kernel_log(),
            "gpu_typed_cast_f32_family x dev 8 1 3\n"
            "gpu_typed_norm_owned_f32 dev w 0 dev 2 4 0.25\ngpu_typed_norm_f32 dev w 0 dev 2 4 0.25\n"
            "gpu_typed_cast_f32_family dev dev 8 3 1\n");
  // f64 outputs need f64 operands on a device.
  EXPECT_EQ(vn_dyn_tensor_norm(27, 4, x, w, nullptr, &eps), nullptr);
  free_all({x, w, y});
}
