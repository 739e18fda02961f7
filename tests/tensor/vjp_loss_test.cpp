// vn-sanitize: address
// The backward of the two losses through their plans, and the two host f64
// exports: the values the formulas give, the refusals that add nothing,
// the vectorised and fast paths giving the bits of the plain loops, and the
// normalisation backward against numpy.
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "support/vn_test.h"
#include "tensor/autodiff.h"
#include "tensor_fixtures.h"
#include "vjp_fixtures.h"

namespace {

using namespace vn_tensor_test;

// A loss recorded over a (dtype ad) and b (dtype bd) and planned.
struct recorded_loss {
  vn_tensor *a, *b, *out = nullptr;
  // Stays null when the forward gives no output. Tests that depend on the plan assert on it before
  // they run anything.
  vn_vjp_plan* plan = nullptr;
  // Dense copies of the inputs in their own dtypes, which `run` hands to the backward by default.
  // For an f16 input they hold the rounded values, not the f64 ones the test started from.
  std::vector<unsigned char> a_bytes, b_bytes;
  recorded_loss(int64_t op, const operand& x, const operand& y, int64_t ad = VN_F32, int64_t bd = VN_F32)
      : a(tensor_of(x, ad)), b(tensor_of(y, bd)), a_bytes(buffer_of(x.values, ad)), b_bytes(buffer_of(y.values, bd)) {
    out = vn_dyn_tensor_apply(op, VN_F32, a, b, nullptr);
    if (out) plan = vn_dyn_tensor_vjp_plan(op, out, a, b, nullptr);
  }
  ~recorded_loss() {
    vn_dyn_tensor_vjp_free(plan);
    for (vn_tensor* t : {a, b, out}) vn_dyn_tensor_free(t);
  }
  // Runs the backward with a single f32 out gradient, passed by address, and without the output's
  // values. A given a_src or b_src replaces the recorded input, which lets a test show the
  // backward data that the forward never saw. Either gradient may be null.
  int64_t run(float g, float* ga, float* gb, const void* a_src = nullptr, const void* b_src = nullptr) {
    return vn_dyn_tensor_vjp(plan, a_src ? a_src : a_bytes.data(), b_src ? b_src : b_bytes.data(), nullptr, &g, ga, gb,
                             nullptr);
  }
};

// The softmax of one row in f64.
std::vector<double> softmax(const std::vector<double>& x) {
  // Taking the maximum off first makes the largest exponent 0, so exp cannot overflow and z is at
  // least 1 for finite input. For (0.5, -1, 2, 0.25) the maximum is 2, the exponentials are about
  // 0.223, 0.050, 1 and 0.174, z is 1.447, and the third probability is 0.691.
  double m = -INFINITY, z = 0;
  for (double v : x) m = std::fmax(m, v);
  for (double v : x) z += std::exp(v - m);
  std::vector<double> p;
  for (double v : x) p.push_back(std::exp(v - m) / z);
  return p;
}

}  // namespace

// The gradient of a is 2 (a - b) g / n. With n = 2 and g = 1 the factor is 1, so the differences 1
// and 2 arrive unchanged, and b gets them with the sign turned.
TEST(VjpLoss, MseAddsTheScaledDifferenceToAAndTakesItFromB) {
  recorded_loss l(150, {{2}, {1, 2}}, {{2}, {0, 0}});
  ASSERT_NE(l.plan, nullptr);
  std::vector<float> ga(2, 0), gb(2, 0);
  ASSERT_EQ(l.run(1, ga.data(), gb.data()), 0);
  EXPECT_EQ(ga, std::vector<float>({1, 2}));
  EXPECT_EQ(gb, std::vector<float>({-1, -2}));
}

TEST(VjpLoss, MseOfNoElementsReadsNothing) {
  // Zeroed, so the input sizes are 0, and filled by hand instead of recorded. With null for every
  // buffer, a read or write of even one element would crash. The call is made through the plan and
  // then on the f32 kernel directly, so both have to cope with it.
  vn_vjp_plan plan{};
  plan.op.op = 150;
  plan.op.count = 1;
  plan.op.in0_dtype = plan.op.in1_dtype = plan.op.out_dtype = VN_F32;
  EXPECT_EQ(vn_dyn_tensor_vjp(&plan, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  const vn_vjp_call call{&plan, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(vn_dyn_mse_backward_f32(call), 0);
}

// Targets are divided by their row's sum before they are taken from the softmax. (2, 0, 0, 2) sums
// to 4 and becomes (0.5, 0, 0, 0.5), so the first gradient is about 0.154 - 0.5 = -0.346. With one
// row and g = 1, no other factor enters the expected value.
TEST(VjpLoss, CrossEntropyAddsSoftmaxMinusTheNormalisedTargets) {
  const std::vector<double> logits = {0.5, -1, 2, 0.25};
  struct Case {
    const char* what;
    std::vector<double> targets, normalised;
  } cases[] = {
      {"one-hot", {0, 0, 1, 0}, {0, 0, 1, 0}},
      {"unnormalised", {2, 0, 0, 2}, {0.5, 0, 0, 0.5}},
  };
  const std::vector<double> p = softmax(logits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorded_loss l(151, {{1, 4}, logits}, {{1, 4}, c.targets});
    ASSERT_NE(l.plan, nullptr);
    std::vector<float> ga(4, 0);
    ASSERT_EQ(l.run(1, ga.data(), nullptr), 0);
    for (int k = 0; k < 4; k++) EXPECT_NEAR(ga[k], p[k] - c.normalised[k], 1e-6) << k;
  }
  // Targets (2, 0) give the gradient of (1, 0) bit for bit.
  std::vector<float> twice(2, 0), once(2, 0);
  recorded_loss l2(151, {{1, 2}, {0.3, -0.7}}, {{1, 2}, {2, 0}});
  recorded_loss l1(151, {{1, 2}, {0.3, -0.7}}, {{1, 2}, {1, 0}});
  ASSERT_EQ(l2.run(1, twice.data(), nullptr), 0);
  ASSERT_EQ(l1.run(1, once.data(), nullptr), 0);
  EXPECT_EQ(twice, once);
}

// There are two rows of 32 and the bad value is in the second one. A loop that checked and added
// row by row would already have written the first row's gradient, so the checks must be complete
// before the first addition. The buffers start at 7 to make such a write visible.
TEST(VjpLoss, ABadRowRefusesTheCallBeforeAnyGradientIsTouched) {
  struct Case {
    const char* what;
    double logit, target;  // put into the last row's first element
    bool zero_row;
  } cases[] = {
      {"all-zero targets", 0.5, 0, true},
      {"negative target", 0.5, -1, false},
      {"NaN logit", NAN, 1, false},
      {"infinite logit", INFINITY, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorded targets are at least 0.1, so both rows begin with a positive sum.
    std::vector<double> logits = uniform(64, 1), targets = uniform(64, 2, 0.1, 1);
    // Recorded over good rows; the backward meets the bad one.
    recorded_loss l(151, {{2, 32}, logits}, {{2, 32}, targets});
    ASSERT_NE(l.plan, nullptr);
    logits[32] = c.logit;
    targets[32] = c.target;
    // Element 32 is already 0 from the case. Clearing the others makes the row's sum 0, and there
    // is nothing left to normalise by.
    if (c.zero_row)
      for (int k = 32; k < 64; k++) targets[k] = 0;
    const std::vector<float> x(logits.begin(), logits.end()), y(targets.begin(), targets.end());
    std::vector<float> ga(64, 7), gb(64, 7);
    EXPECT_EQ(l.run(1, ga.data(), gb.data(), x.data(), y.data()), -1);
    EXPECT_EQ(ga, std::vector<float>(64, 7));
    EXPECT_EQ(gb, std::vector<float>(64, 7));
    std::vector<double> da(64, 7), db(64, 7);
    const double one = 1;
    // The f64 export gets the same rows directly, without a plan, and has to refuse them in the
    // same way.
    EXPECT_EQ(
        vn_dyn_tensor_classification_backward_f64(da.data(), db.data(), logits.data(), targets.data(), &one, 64, 32),
        -1);
    EXPECT_EQ(da, std::vector<double>(64, 7));
    EXPECT_EQ(db, std::vector<double>(64, 7));
  }
}

TEST(VjpLoss, MixedMseGivesTheBitsOfTheElementLoop) {
  // Neither length is a multiple of 16, with remainders of 4 and 8, so a loop that takes 16
  // elements at a time has a tail to finish in both.
  for (int64_t n : {100, 1000}) {
    SCOPED_TRACE(n);
    const std::vector<double> x = uniform(static_cast<size_t>(n), 3, -4, 4), y = uniform(static_cast<size_t>(n), 4);
    recorded_loss l(150, {{n}, x}, {{n}, y}, VN_F16, VN_F32);
    ASSERT_NE(l.plan, nullptr);
    const float g = 0.75f;
    std::vector<float> ga(static_cast<size_t>(n), 0.5f), gb(static_cast<size_t>(n), -0.5f);
    // The expected gradients start from the same 0.5 and -0.5 as the real ones, because the
    // rounding of the final addition is part of the bits compared.
    std::vector<float> want_a = ga, want_b = gb;
    // The scale stays in f64; for n = 100 it is 2 x 0.75 / 100 = 0.015.
    const double s = 2.0 * g / static_cast<double>(n);
    for (int64_t i = 0; i < n; i++) {
      // Read back from the f16 bytes, since x itself has more precision than the backward gets to
      // see.
      const double u = static_cast<float>(vn_tensor_load_f64(l.a_bytes.data(), i, VN_F16));
      const double v = static_cast<float>(y[i]);
      // The difference and the product are taken in f64 and rounded to f32 once. That one rounded
      // value is added to a and taken from b, so a path that rounds earlier, or once per side,
      // could differ in the last bit.
      const float d = static_cast<float>((u - v) * s);
      want_a[i] += d;
      want_b[i] -= d;
    }
    ASSERT_EQ(l.run(g, ga.data(), gb.data()), 0);
    EXPECT_EQ(ga, want_a);
    EXPECT_EQ(gb, want_b);
  }
}

TEST(VjpLoss, ClassificationF64BufferPathGivesTheBitsOfTheRowPath) {
  // Four rows of 32, and no element has a special value, so both paths have to accept the data.
  const int64_t n = 32, count = 4 * n;
  const std::vector<double> logits = uniform(count, 5, -3, 3), targets = uniform(count, 6, 0, 1);
  const double g = 0.625;
  // Both gradients in their own buffers: the buffer path.
  std::vector<double> fast_a(count, 0.125), fast_b(count, 0.125);
  ASSERT_EQ(vn_dyn_tensor_classification_backward_f64(fast_a.data(), fast_b.data(), logits.data(), targets.data(), &g,
                                                      count, n),
            0);
  // Without an a gradient the b gradient takes the row path.
  std::vector<double> row_b(count, 0.125);
  ASSERT_EQ(
      vn_dyn_tensor_classification_backward_f64(nullptr, row_b.data(), logits.data(), targets.data(), &g, count, n), 0);
  EXPECT_EQ(row_b, fast_b);
  // A b gradient added into the targets themselves sends the a gradient
  // down the row path too; each row reads its targets before adding there.
  std::vector<double> in_place = targets, row_a(count, 0.125);
  ASSERT_EQ(vn_dyn_tensor_classification_backward_f64(row_a.data(), in_place.data(), logits.data(), in_place.data(), &g,
                                                      count, n),
            0);
  EXPECT_EQ(row_a, fast_a);
}

TEST(VjpLoss, ClassificationF64RefusesBadShapes) {
  const std::vector<double> x(8, 1), t(8, 1);
  std::vector<double> ga(8, 0);
  const double g = 1;
  // Each case spoils one argument and leaves the others usable. The last count, 2^27 + 4, is still
  // a multiple of 4, so the row length cannot be the reason for refusing it. As the vectors hold 8
  // elements, the refusal has to come before they are read.
  struct Case {
    const char* what;
    const double *logits, *targets, *g;
    int64_t count, n;
  } cases[] = {
      {"count not a multiple of n", x.data(), t.data(), &g, 6, 4},
      {"no elements", x.data(), t.data(), &g, 0, 4},
      {"no row length", x.data(), t.data(), &g, 8, 0},
      {"no logits", nullptr, t.data(), &g, 8, 4},
      {"no targets", x.data(), nullptr, &g, 8, 4},
      {"no out gradient", x.data(), t.data(), nullptr, 8, 4},
      {"too many", x.data(), t.data(), &g, (int64_t{1} << 27) + 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vn_dyn_tensor_classification_backward_f64(ga.data(), nullptr, c.logits, c.targets, c.g, c.count, c.n),
              -1);
  }
  EXPECT_EQ(ga, std::vector<double>(8, 0));
}

TEST(VjpLoss, NormBackwardF64RefusesWhatItCannotDo) {
  const std::vector<double> x(8, 1), w(4, 1), dy(8, 1);
  std::vector<double> gx(8, 0), gw(4, 0), gb(4, 0);
  // The usable shape is 2 rows of 4. A NaN epsilon fails any ordered comparison, so it slips past
  // a test for "not positive" that is written as eps <= 0. The last case asks for 2^26 x 4 = 2^28
  // elements over buffers of 8 and must be turned down on size alone.
  struct Case {
    const char* what;
    const double *x, *w, *dy;
    double* gb;
    int64_t rows, len;
    double eps;
    int64_t centred;
  } cases[] = {
      {"bias gradient without centring", x.data(), w.data(), dy.data(), gb.data(), 2, 4, 1e-5, 0},
      {"epsilon 0", x.data(), w.data(), dy.data(), nullptr, 2, 4, 0, 1},
      {"NaN epsilon", x.data(), w.data(), dy.data(), nullptr, 2, 4, NAN, 1},
      {"no x", nullptr, w.data(), dy.data(), nullptr, 2, 4, 1e-5, 1},
      {"no weight", x.data(), nullptr, dy.data(), nullptr, 2, 4, 1e-5, 1},
      {"no out gradient", x.data(), w.data(), nullptr, nullptr, 2, 4, 1e-5, 1},
      {"no rows", x.data(), w.data(), dy.data(), nullptr, 0, 4, 1e-5, 1},
      {"too many elements", x.data(), w.data(), dy.data(), nullptr, int64_t{1} << 26, 4, 1e-5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        vn_dyn_tensor_norm_backward_f64(gx.data(), gw.data(), c.gb, c.x, c.w, c.dy, c.rows, c.len, c.eps, c.centred),
        -1);
  }
  EXPECT_EQ(gx, std::vector<double>(8, 0));
  EXPECT_EQ(gw, std::vector<double>(4, 0));
}

TEST(VjpLoss, NormBackwardF64MatchesNumpy) {
  struct Case {
    // The lengths include 1, a single element per row, and 33, which is one more than a multiple
    // of 32.
    int64_t rows, len, centred;
    double eps;
  } cases[] = {{3, 8, 0, 1e-5}, {3, 8, 1, 1e-5}, {5, 33, 1, 0.5}, {2, 1, 0, 1e-3}, {4, 64, 0, 1e-6}};
  std::string input;
  std::vector<std::vector<double>> got;
  for (const Case& c : cases) {
    const int64_t n = c.rows * c.len;
    const std::vector<double> x = uniform(n, 7, -3, 3), w = uniform(c.len, 8), dy = uniform(n, 9);
    std::vector<double> gx(n, 0), gw(c.len, 0), gb(c.len, 0);
    // The bias gradient is passed only for centred cases, since the function refuses one without
    // centring. The gradients start at 0, so what is stored is the backward's own contribution.
    ASSERT_EQ(vn_dyn_tensor_norm_backward_f64(gx.data(), gw.data(), c.centred ? gb.data() : nullptr, x.data(), w.data(),
                                              dy.data(), c.rows, c.len, c.eps, c.centred),
              0);
    std::ostringstream line;
    // Hexadecimal floats carry an f64 through text without rounding. The flag stays set on the
    // stream, so the values of x, w and dy written below use it too.
    line << c.rows << " " << c.len << " " << c.centred << " " << std::hexfloat << c.eps;
    for (const auto* v : {&x, &w, &dy})
      for (double e : *v) line << " " << e;
    input += line.str() + "\n";
    // Joins the gradients in the order x, weight, bias, the order in which the answers are
    // compared. A centred 3 x 8 case gives 24 + 8 + 8 = 40 values, an uncentred one 32.
    gx.insert(gx.end(), gw.begin(), gw.end());
    if (c.centred) gx.insert(gx.end(), gb.begin(), gb.end());
    got.push_back(gx);
  }
  vn_test::ChildOptions opts;
  opts.input = input;
  opts.timeout_ms = 120000;
  const auto r =
      vn_test::run_child({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/tensor/vjp_norm_oracle.py"}, opts);
  ASSERT_EQ(r.exit_code, 0) << "the oracle needs Debian's python3-numpy: " << r.err;
  std::istringstream answers(r.out);
  for (size_t i = 0; i < got.size(); i++) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line));
    std::istringstream words(line);
    std::vector<double> want;
    // strtod reads hexadecimal floats as well as decimal ones, which extracting a double from a
    // stream does not do reliably.
    for (std::string w; words >> w;) want.push_back(std::strtod(w.c_str(), nullptr));
    // The answer may hold more values than are compared, but never fewer, or the loop below would
    // read past its end.
    ASSERT_GE(want.size(), got[i].size());
    // The tolerance is absolute up to a size of 1 and relative above it: 1e-10 for an expected
    // 0.01, and 5e-9 for an expected 50.
    for (size_t j = 0; j < got[i].size(); j++)
      EXPECT_NEAR(got[i][j], want[j], 1e-10 * std::fmax(1.0, std::fabs(want[j]))) << "case " << i << " value " << j;
  }
}
