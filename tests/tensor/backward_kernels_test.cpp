// vn-sanitize: address thread
// Host backward kernels: the edge rules of the elementwise and unary
// gradients, finite differences of the forward, cross-entropy against numpy,
// and the matrix-product backward's bits across its serial, parallel,
// portable and AVX2 forms.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

#include "support/vn_test.h"
#include "tensor/autodiff.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Builds an f32 plan whose input and output both have `count` elements. Tests that need something
// else overwrite fields afterwards: the mean test raises a_count, and the mixed tests change the
// dtypes. rows and cols matter where a kernel works by row or matrix. There count may cover
// several matrices, as in the transpose case with 12 elements of 2 x 3.
vn_vjp_plan unary_plan(int64_t op, int64_t count, int64_t rows = 0, int64_t cols = 0) {
  vn_vjp_plan p{};
  p.op.op = op;
  p.op.count = count;
  p.op.rows = rows;
  p.op.cols = cols;
  p.op.in0_dtype = p.op.out_dtype = VN_F32;
  p.a_count = count;
  return p;
}

// The generator is seeded by the caller, so a failing element can be reproduced by running the
// test again.
std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -2, float hi = 2) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Compares representations, not values: +0 and -0 differ, and a NaN equals a NaN with the same
// bits, which == would get wrong both ways. The size test comes first because memcmp reads
// a.size() floats from both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

}  // namespace

// b {3} is repeated over the two rows of a {2, 3}, so each element of gb collects one column of g:
// 1 + 4 = 5, 2 + 5 = 7, 3 + 6 = 9. ga has the output's shape and receives g unchanged. The op is
// recorded as VN_OP_ADD but must read VN_OP_BROADCAST once the shape is inferred.
TEST(BackwardKernels, BroadcastAddSumsIntoTheSmallerGradient) {
  vn_tensor* a = iota_f32({2, 3});
  vn_tensor* b = iota_f32({3});
  vn_tensor_op op = vn_dyn_op_record(VN_OP_ADD, VN_F32, a, b, nullptr);
  int64_t shape[8];
  ASSERT_EQ(vn_dyn_infer_shape(VN_OP_ADD, a, b, nullptr, shape, &op), 2);
  // The output is 2 x 3; the test fills in the element count itself before it calls the kernel.
  op.count = 6;
  ASSERT_EQ(op.op, VN_OP_BROADCAST);
  const float x0[6] = {}, x1[3] = {}, g[6] = {1, 2, 3, 4, 5, 6};
  float ga[6] = {}, gb[3] = {};
  ASSERT_EQ(vn_dyn_vjp_binary_f32(&op, x0, x1, g, ga, gb), 0);
  EXPECT_EQ(std::vector<float>(gb, gb + 3), (std::vector<float>{5, 7, 9}));
  EXPECT_EQ(std::vector<float>(ga, ga + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  op.param_a.i = 7;  // axes that no longer cover the output
  EXPECT_EQ(vn_dyn_vjp_binary_f32(&op, x0, x1, g, ga, nullptr), -1);
  vn_dyn_tensor_free(a);
  vn_dyn_tensor_free(b);
}

TEST(BackwardKernels, ElementwiseRules) {
  // u and w are the operands, g the upstream gradient, ga and gb the expected gradients. Division
  // gives g / w and -g * u / (w * w): for 3 / 4 with g = 2 that is 0.5 and -6 / 16 = -0.375. With
  // w = 0 the IEEE results must come through unchanged, including NaN for the 0 / 0 in gb.
  struct Case {
    int64_t op;
    float u, w, g, ga, gb;
  } cases[] = {
      {VN_OP_ADD, 3, 4, 2, 2, 2},
      {VN_OP_SUB, 3, 4, 2, 2, -2},
      {VN_OP_MUL, 3, 4, 2, 8, 6},
      {VN_OP_DIV, 3, 4, 2, 0.5f, -0.375f},
      {VN_OP_DIV, 3, 0, 2, INFINITY, -INFINITY},
      {VN_OP_DIV, 0, 0, 2, INFINITY, NAN},
  };
  for (const Case& c : cases) {
    vn_tensor_op op{};
    op.op = c.op;
    op.count = 1;
    float ga = 0, gb = 0;
    ASSERT_EQ(vn_dyn_vjp_binary_f32(&op, &c.u, &c.w, &c.g, &ga, &gb), 0);
    for (auto [got, want] : {std::pair{ga, c.ga}, std::pair{gb, c.gb}}) {
      // NaN compares unequal to itself, so an expected NaN needs its own check.
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << c.op << " " << c.w;
      else
        EXPECT_EQ(got, want) << c.op << " " << c.w;
    }
  }
}

TEST(BackwardKernels, UnaryEdgeRules) {
  // relu: NaN passes into the gradient, 0 adds nothing.
  vn_vjp_plan relu = unary_plan(VN_OP_RELU, 3);
  const float rx[3] = {NAN, 0, 2}, rg[3] = {1, 1, 1};
  float rgx[3] = {};
  vn_dyn_vjp_unary_f32(&relu, rx, nullptr, rg, rgx);
  EXPECT_TRUE(std::isnan(rgx[0]));
  EXPECT_EQ(rgx[1], 0);
  EXPECT_EQ(rgx[2], 1);
  // mean of four elements with upstream 1.
  vn_vjp_plan mean = unary_plan(147, 1);
  // count is the single output element, while a_count is the number of inputs that share the
  // upstream gradient.
  mean.a_count = 4;
  const float one = 1;
  // The gradient starts at 1, not 0, to show that the kernel adds to it: 1 + 1/4 = 1.25. A kernel
  // that overwrote would leave 0.25.
  float mgx[4] = {1, 1, 1, 1};
  vn_dyn_vjp_unary_f32(&mean, nullptr, nullptr, &one, mgx);
  EXPECT_EQ(std::vector<float>(mgx, mgx + 4), std::vector<float>(4, 1.25f));
  // GELU at 0 adds half the upstream.
  vn_vjp_plan gelu = unary_plan(VN_OP_GELU, 1);
  // GELU's slope at 0 is the normal distribution function at 0, which is 0.5, so an upstream of 3
  // gives 1.5.
  const float zero = 0, g3 = 3;
  float ggx = 0;
  vn_dyn_vjp_unary_f32(&gelu, &zero, nullptr, &g3, &ggx);
  EXPECT_EQ(ggx, 1.5f);
  // softmax skips entries whose output is exactly 0, even under an infinite g.
  vn_vjp_plan soft = unary_plan(VN_OP_SOFTMAX, 3, 1, 3);
  // The infinite g sits on the entry whose output is 0. If that entry took part in the weighted
  // sum, 0 * INFINITY would be NaN and spoil the whole row.
  const float sy[3] = {0.25f, 0, 0.75f}, sg[3] = {1, INFINITY, 2};
  float sgx[3] = {};
  vn_dyn_vjp_unary_f32(&soft, nullptr, sy, sg, sgx);
  EXPECT_EQ(sgx[1], 0);
  // The softmax gradient is (g[i] - s) * y[i], where s is the sum of g * y over the row. Here s =
  // 1.75, so the outer entries become -0.75 * 0.25 = -0.1875 and 0.25 * 0.75 = 0.1875.
  const double s = 0.25 * 1 + 0.75 * 2;
  EXPECT_EQ(sgx[0], static_cast<float>((1 - s) * 0.25));
  EXPECT_EQ(sgx[2], static_cast<float>((2 - s) * 0.75));
  // transpose: input element i of a 2 x 3 matrix (batch 2) reads g at the
  // transposed position of its own batch.
  vn_vjp_plan tr = unary_plan(VN_OP_TRANSPOSE, 12, 2, 3);
  // g holds its own indices, so each result names the position it was read from. Element 1 (row 0,
  // column 1) reads g[1 * 2 + 0] = 2. Element 7 is the same place in the second matrix and reads 6
  // + 2 = 8.
  std::vector<float> tg(12), tgx(12, 0);
  for (int i = 0; i < 12; i++) tg[i] = static_cast<float>(i);
  vn_dyn_vjp_unary_f32(&tr, nullptr, nullptr, tg.data(), tgx.data());
  EXPECT_EQ(tgx, (std::vector<float>{0, 2, 4, 1, 3, 5, 6, 8, 10, 7, 9, 11}));
  // a null gx returns at once.
  EXPECT_EQ(vn_dyn_vjp_unary_f32(&tr, nullptr, nullptr, nullptr, nullptr), 0);
}

// Checks the analytic gradients against central differences of the forward function, computed in
// f64. With g all 1 and gx starting at 0, gx is the derivative itself.
TEST(BackwardKernels, UnaryGradientsMatchFiniteDifferences) {
  struct Case {
    int64_t op;
    double (*f)(double);
  } cases[] = {
      {VN_OP_GELU, [](double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }},
      {VN_OP_SIGMOID, [](double x) { return 1 / (1 + std::exp(-x)); }},
  };
  const std::vector<float> x = random_floats(64, 7, -4, 4);
  for (const Case& c : cases) {
    std::vector<float> y(x.size()), g(x.size(), 1), gx(x.size(), 0);
    for (size_t i = 0; i < x.size(); i++) y[i] = static_cast<float>(c.f(x[i]));
    vn_vjp_plan p = unary_plan(c.op, 64);
    vn_dyn_vjp_unary_f32(&p, x.data(), y.data(), g.data(), gx.data());
    for (size_t i = 0; i < x.size(); i++) {
      // x[i] is a float, but adding the double h widens it first, so the step is not lost to f32
      // rounding. The error of the difference is far below the 1e-6 tolerance at this h.
      const double h = 1e-5, fd = (c.f(x[i] + h) - c.f(x[i] - h)) / (2 * h);
      // sigmoid's derivative comes from the rounded output y.
      EXPECT_NEAR(gx[i], fd, 1e-6 + 1e-6 * std::fabs(fd)) << c.op << " at " << x[i];
    }
  }
}

// The same values go through the f32, the half and the mixed kernel, and the gradients must agree
// bit for bit. The one array serves as both input and output of the op, since only the reading of
// the operands is compared, not whether y belongs to x.
TEST(BackwardKernels, BfloatAndMixedReadersAgreeWithF32) {
  const std::vector<float> x = random_floats(40, 3);
  std::vector<uint16_t> xb(x.size());
  std::vector<float> xw(x.size());
  for (size_t i = 0; i < x.size(); i++) {
    xb[i] = vn_f32_to_bf16(x[i]);
    // The f32 kernel gets the bf16 values widened again, not the original x, whose extra mantissa
    // bits would give other gradients.
    xw[i] = vn_bf16_to_f32(xb[i]);
  }
  const std::vector<float> g = random_floats(40, 4);
  for (int64_t op : {VN_OP_RELU, VN_OP_GELU, VN_OP_SIGMOID, VN_OP_SOFTMAX}) {
    vn_vjp_plan p = unary_plan(op, 40, 5, 8);
    std::vector<float> want(40, 0), bf(40, 0), mixed(40, 0);
    vn_dyn_vjp_unary_f32(&p, xw.data(), xw.data(), g.data(), want.data());
    vn_dyn_vjp_unary_f16(&p, xb.data(), xb.data(), g.data(), bf.data());
    // The dtypes change only now: the two calls above take their element type from the function,
    // while the mixed kernel is told through the plan that its data is bf16.
    p.op.in0_dtype = p.op.out_dtype = VN_BF16;
    vn_dyn_vjp_unary_mixed(&p, xb.data(), xb.data(), g.data(), mixed.data());
    EXPECT_TRUE(same_bits(want, bf)) << op;
    EXPECT_TRUE(same_bits(want, mixed)) << op;
  }
}

// Despite its name, the function called here is used as a check that answers 1 for usable buffers
// and 0 for refused ones. The cases cover a missing operand, a gradient laid over an operand it is
// computed from, and an unsupported dtype.
TEST(BackwardKernels, MixedInputCheck) {
  std::vector<uint16_t> half(8);
  std::vector<float> f(8), grad(8);
  vn_vjp_plan p = unary_plan(VN_OP_MUL, 8);
  p.op.in0_dtype = VN_F16;
  p.op.in1_dtype = VN_F32;
  p.b_count = 8;
  EXPECT_EQ(vn_dyn_vjp_unary_f64(&p, half.data(), f.data(), f.data(), grad.data(), grad.data()), 1);
  EXPECT_EQ(vn_dyn_vjp_unary_f64(&p, nullptr, f.data(), f.data(), grad.data(), nullptr), 0);
  // a gradient over the half input it reads
  EXPECT_EQ(vn_dyn_vjp_unary_f64(&p, half.data(), f.data(), f.data(), reinterpret_cast<float*>(half.data()), nullptr),
            0);
  // relu reads x0 only for g0; sigmoid reads y only for g0.
  vn_vjp_plan s = unary_plan(VN_OP_SIGMOID, 8);
  s.op.out_dtype = VN_BF16;
  EXPECT_EQ(vn_dyn_vjp_unary_f64(&s, f.data(), nullptr, half.data(), reinterpret_cast<float*>(half.data()), nullptr),
            0);
  // The same buffers pass once no gradient is asked for, so the refusal above came from the
  // gradient lying over y.
  EXPECT_EQ(vn_dyn_vjp_unary_f64(&s, f.data(), nullptr, half.data(), nullptr, nullptr), 1);
  // An integer output dtype is refused even when no gradient is wanted.
  s.op.out_dtype = VN_I32;
  EXPECT_EQ(vn_dyn_vjp_unary_f64(&s, f.data(), nullptr, half.data(), nullptr, nullptr), 0);
}

// The return value is the number of elements done: 4 of 6. The last two gradients must stay 0,
// left for the caller to finish. Each element gets 0.5 * (pred - target) in gp and its negative in
// gt, so pred 3 gives 1.5 and -1.5.
TEST(BackwardKernels, MseBodyDoesWholeGroupsOfFour) {
  const float pred[6] = {1, 2, 3, 4, 5, 6}, target[6] = {0, 0, 0, 0, 0, 0};
  float gp[6] = {}, gt[6] = {};
  EXPECT_EQ(vn_dyn_vjp_binary_typed(pred, target, gp, gt, 6, VN_F32, VN_F32, 0.5), 4);
  EXPECT_EQ(std::vector<float>(gp, gp + 6), (std::vector<float>{0.5f, 1, 1.5f, 2, 0, 0}));
  EXPECT_EQ(std::vector<float>(gt, gt + 6), (std::vector<float>{-0.5f, -1, -1.5f, -2, 0, 0}));
}

TEST(BackwardKernels, MixedCrossEntropyRefusesAPartialRow) {
  const float logits[6] = {1, 2, 3, 4, 5, 6}, targets[6] = {1, 0, 0, 0, 1, 0}, up = 1;
  // The 9s show that a refused call writes nothing: 6 elements do not divide into rows of 4, and
  // the first row must not be done before that is noticed.
  float gl[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(vn_dyn_vjp_xent_mixed(logits, targets, &up, gl, nullptr, 6, 4, VN_F32, VN_F32), -1);
  EXPECT_EQ(std::vector<float>(gl, gl + 6), std::vector<float>(6, 9));
  const float bad[4] = {1, 0, -1, 0};  // a negative target
  EXPECT_EQ(vn_dyn_vjp_xent_mixed(logits, bad, &up, gl, nullptr, 4, 4, VN_F32, VN_F32), -1);
  // With neither gradient wanted, the call succeeds.
  EXPECT_EQ(vn_dyn_vjp_xent_mixed(logits, targets, &up, nullptr, nullptr, 4, 4, VN_F32, VN_F32), 0);
}

TEST(BackwardKernels, CrossEntropyGradientsMatchNumpy) {
  // Rows of 20 and of 600 (past the row buffer); f64 and f32 data.
  struct Case {
    int64_t rows, c;
  } cases[] = {{3, 20}, {2, 600}};
  std::string input;
  std::vector<std::vector<double>> got;
  for (const Case& k : cases) {
    const int64_t n = k.rows * k.c;
    std::vector<double> x(n), t(n);
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<double> d(-3, 3), u(0, 1);
    // About three targets in ten are nonzero, so both zero and positive targets are covered.
    for (int64_t i = 0; i < n; i++) x[i] = d(rng), t[i] = u(rng) < 0.3 ? u(rng) : 0;
    // The oracle divides by each row's target sum, which must therefore not be 0.
    for (int64_t r = 0; r < k.rows; r++) t[r * k.c] = 0.5;  // every row has a positive target
    std::vector<double> gl(n, 0), gt(n, 0);
    const double scale = 0.75;
    if (k.c <= 512) {
      vn_dyn_classification_grad_f64(x.data(), t.data(), gl.data(), gt.data(), n, k.c, VN_F64, scale);
    } else {
      // the mixed kernel over f32 data that holds the same values
      std::vector<float> xf(x.begin(), x.end()), tf(t.begin(), t.end());
      // The oracle must see exactly the numbers the f32 kernel saw, so the rounded values replace
      // the f64 ones before they are printed.
      for (int64_t i = 0; i < n; i++) x[i] = xf[i], t[i] = tf[i];
      std::vector<float> glf(n, 0), gtf(n, 0);
      // The f64 kernel takes the per-row scale directly, whereas this one takes the upstream
      // gradient of a loss averaged over the rows. For 2 rows, 0.75 * 2 = 1.5 yields the same 0.75
      // per row.
      const float up = static_cast<float>(scale * k.rows);
      ASSERT_EQ(vn_dyn_vjp_xent_mixed(xf.data(), tf.data(), &up, glf.data(), gtf.data(), n, k.c, VN_F32, VN_F32), 0);
      gl.assign(glf.begin(), glf.end());
      gt.assign(gtf.begin(), gtf.end());
    }
    std::ostringstream line;
    // 17 significant digits are enough for a double to survive the trip through text unchanged.
    line.precision(17);
    line << k.rows << " " << k.c << " " << scale;
    for (double v : x) line << " " << v;
    for (double v : t) line << " " << v;
    input += line.str() + "\n";
    // Logit gradients first, then target gradients: the order in which the oracle prints them.
    gl.insert(gl.end(), gt.begin(), gt.end());
    got.push_back(gl);
  }
  // Each input line holds rows, columns, scale, the logits and the targets. The targets are
  // normalised to q = t / sum(t), which is why the target gradient has the extra q * logp term and
  // the division by the sum. Subtracting the row maximum keeps exp from overflowing and does not
  // change the softmax.
  const char* oracle = R"(
import sys
import numpy as np
for line in sys.stdin:
    v = line.split()
    r, c, s = int(v[0]), int(v[1]), float(v[2])
    x = np.array(v[3:3 + r * c], dtype=np.float64).reshape(r, c)
    t = np.array(v[3 + r * c:], dtype=np.float64).reshape(r, c)
    q = t / t.sum(axis=1, keepdims=True)
    z = x - x.max(axis=1, keepdims=True)
    logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    gl = (np.exp(logp) - q) * s
    gt = (-logp + (q * logp).sum(axis=1, keepdims=True)) / t.sum(axis=1, keepdims=True) * s
    print(" ".join(repr(float(a)) for a in np.concatenate([gl.ravel(), gt.ravel()])))
)";
  vn_test::ChildOptions opts;
  opts.input = input;
  opts.timeout_ms = 120000;
  const auto r = vn_test::run_child({"/usr/bin/python3", "-c", oracle}, opts);
  ASSERT_EQ(r.exit_code, 0) << "the oracle needs Debian's python3-numpy: " << r.err;
  std::istringstream answers(r.out);
  for (size_t k = 0; k < got.size(); k++) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line));
    std::istringstream in(line);
    const double tol = cases[k].c <= 512 ? 1e-13 : 2e-7;  // f64 gradients, or f32 ones
    for (size_t i = 0; i < got[k].size(); i++) {
      double want;
      ASSERT_TRUE(in >> want);
      // The 1 + |want| makes the tolerance absolute for gradients near 0 and relative for large
      // ones.
      ASSERT_NEAR(got[k][i], want, tol * (1 + std::fabs(want))) << "case " << k << " element " << i;
    }
  }
}

namespace {

// gA += gY B^T and gB += A^T gY, each element one f64 sum in index order.
void naive_linear_backward(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& gy,
                           std::vector<float>& ga, std::vector<float>& gb, int64_t m, int64_t n, int64_t k) {
  // A is m x k, B is k x n and gY is m x n, all row by row. A product of two floats is exact in
  // f64, so only the order of the additions and the single rounding to f32 before the += decide
  // the bits. A kernel has to keep both to match.
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j < k; j++) {
      double s = 0;
      for (int64_t q = 0; q < n; q++) s += static_cast<double>(gy[i * n + q]) * b[j * n + q];
      ga[i * k + j] += static_cast<float>(s);
    }
  // Here the sum runs down column j of A and column q of gY, so its m terms are not adjacent in
  // memory.
  for (int64_t j = 0; j < k; j++)
    for (int64_t q = 0; q < n; q++) {
      double s = 0;
      for (int64_t i = 0; i < m; i++) s += static_cast<double>(a[i * k + j]) * gy[i * n + q];
      gb[j * n + q] += static_cast<float>(s);
    }
}

// The sizes of a product of an m x k matrix and a k x n matrix, whose result is m x n.
struct linear_shape {
  int64_t m, n, k;
};

// The last two pass the tiles' blocks of 96 rows, 256 columns and 256
// terms, with partial tiles at every edge.
const linear_shape kShapes[] = {{1, 1, 1},   {5, 37, 7},      {17, 300, 9}, {33, 64, 12},
                                {9, 520, 5}, {100, 270, 263}, {290, 13, 7}};

}  // namespace

// Demands identical bits, not closeness, from the portable and the AVX2 code, so a change to the
// order of summation in either one fails here.
TEST(BackwardKernels, LinearBackwardGivesTheNaiveSumsOnEveryPath) {
  for (vn_level level : {VN_LEVEL_PORTABLE, VN_LEVEL_AVX2}) {
    at_level at(level);
    for (const linear_shape& s : kShapes) {
      SCOPED_TRACE(testing::Message() << "level " << level << " m " << s.m << " n " << s.n << " k " << s.k);
      const auto a = wild<float>(s.m * s.k, 1), b = wild<float>(s.k * s.n, 2), gy = wild<float>(s.m * s.n, 3);
      // The gradients start at nonzero values, and the expected ones as copies of them, so a
      // kernel that overwrites instead of adding is caught.
      std::vector<float> ga(s.m * s.k, 0.5f), gb(s.k * s.n, 0.25f), wa = ga, wb = gb;
      naive_linear_backward(a, b, gy, wa, wb, s.m, s.n, s.k);
      vn_dyn_linear_backward_f32(a.data(), b.data(), gy.data(), ga.data(), gb.data(), s.m, s.n, s.k);
      EXPECT_TRUE(same_bits(ga, wa));
      EXPECT_TRUE(same_bits(gb, wb));
    }
  }
}

// Splitting the work must not change a bit. The reference is one full range at the portable level,
// computed for each operand dtype; the threaded run is outside that scope, so it need not use the
// portable code.
TEST(BackwardKernels, LinearBackwardRangesInParallelGiveTheSerialBits) {
  // Four ranges of 100 gA rows, past a row block of the tiles, each row of
  // 200 columns summing 260 terms; four of 50 gB rows of 260 columns
  // summing 400.
  const linear_shape s{400, 260, 200};
  const auto a = wild<float>(s.m * s.k, 4), b = wild<float>(s.k * s.n, 5), gy = wild<float>(s.m * s.n, 6);
  std::vector<uint16_t> ah(a.size()), bh(b.size());
  for (int64_t dtype : {VN_F32, VN_F16, VN_BF16}) {
    const void* asrc = a.data();
    const void* bsrc = b.data();
    if (dtype != VN_F32) {
      for (size_t i = 0; i < a.size(); i++) ah[i] = dtype == VN_F16 ? vn_f32_to_f16(a[i]) : vn_f32_to_bf16(a[i]);
      for (size_t i = 0; i < b.size(); i++) bh[i] = dtype == VN_F16 ? vn_f32_to_f16(b[i]) : vn_f32_to_bf16(b[i]);
      asrc = ah.data(), bsrc = bh.data();
    }
    std::vector<float> serial_a(s.m * s.k, 0), serial_b(s.k * s.n, 0), par_a = serial_a, par_b = serial_b;
    // Each job carries the operand its gradient is computed from: gA needs B, and gB needs A.
    // Ranges count rows of the gradient, so they run to m for gA and to k for gB.
    vn_linear_backward_job ja{bsrc, dtype, gy.data(), serial_a.data(), s.m, s.n, s.k};
    vn_linear_backward_job jb{asrc, dtype, gy.data(), serial_b.data(), s.m, s.n, s.k};
    {
      at_level portable(VN_LEVEL_PORTABLE);
      vn_dyn_linear_backward_range_f32(&ja, 0, s.m);
      vn_dyn_linear_backward_range_half(&jb, 0, s.k);
    }
    // Only the destination changes; operands, dtype and sizes stay those of the serial run.
    ja.grad = par_a.data();
    jb.grad = par_b.data();
    int64_t used = 0;
    with_threads(4, [&] {
      vn_tensor_parallel_for(s.m, kParallelMinWork * 8, vn_dyn_linear_backward_range_f32, &ja);
      vn_tensor_parallel_for(s.k, kParallelMinWork * 8, vn_dyn_linear_backward_range_half, &jb);
      used = vn_tensor_budget_cpu_peak();
    });
    // Without this check the test would still pass if everything ran serially, and would prove
    // nothing about the split.
    EXPECT_GT(used, 1) << "the ranges ran on one thread";
    EXPECT_TRUE(same_bits(serial_a, par_a)) << dtype;
    EXPECT_TRUE(same_bits(serial_b, par_b)) << dtype;
  }
}

// gB is A^T gY, so B may be null when gA is not wanted. With gY all ones, each row of gB repeats a
// column sum of A: 1 + 3 = 4 and 2 + 4 = 6.
TEST(BackwardKernels, LinearBackwardWithoutGaNeverReadsB) {
  const std::vector<float> a{1, 2, 3, 4}, gy{1, 1, 1, 1};
  std::vector<float> gb(4, 0);
  vn_dyn_linear_backward_f32(a.data(), nullptr, gy.data(), nullptr, gb.data(), 2, 2, 2);
  EXPECT_EQ(gb, (std::vector<float>{4, 4, 6, 6}));
  std::vector<double> ad{1, 2, 3, 4}, gyd{1, 1, 1, 1}, gbd(4, 0);
  vn_dyn_linear_backward_f64(ad.data(), nullptr, gyd.data(), nullptr, gbd.data(), 2, 2, 2);
  EXPECT_EQ(gbd, (std::vector<double>{4, 4, 6, 6}));
}

// The plan describes a 2 x 3 by 3 x 2 product with 4 outputs in 2 columns, hence a bias gradient
// of 2. Overlap is judged by what is read: gA is computed from B and gY, so it may not lie over B
// but may lie over A while gB is not wanted.
TEST(BackwardKernels, ProductBufferCheck) {
  std::vector<float> a(6), b(6), gy(4), ga(6), gb(6), gbias(2);
  vn_vjp_plan p{};
  p.op.in0_dtype = p.op.in1_dtype = VN_F32;
  p.op.count = 4;
  p.op.cols = 2;
  p.a_count = 6;
  p.b_count = 6;
  EXPECT_EQ(vn_dyn_vjp_buffers_ok(&p, a.data(), b.data(), gy.data(), ga.data(), gb.data(), gbias.data()), 1);
  EXPECT_EQ(vn_dyn_vjp_buffers_ok(&p, a.data(), b.data(), gy.data(), b.data(), nullptr, nullptr), 0);
  EXPECT_EQ(vn_dyn_vjp_buffers_ok(&p, a.data(), b.data(), gy.data(), a.data(), nullptr, nullptr), 1);  // A unread
  EXPECT_EQ(vn_dyn_vjp_buffers_ok(&p, a.data(), b.data(), gy.data(), nullptr, nullptr, gy.data()), 0);
  // A null A is refused even though only gA is asked for, which does not read it.
  EXPECT_EQ(vn_dyn_vjp_buffers_ok(&p, nullptr, b.data(), gy.data(), ga.data(), nullptr, nullptr), 0);
  // An f32 operand paired with an f64 one is refused, although the buffers are otherwise fine.
  p.op.in1_dtype = VN_F64;
  EXPECT_EQ(vn_dyn_vjp_buffers_ok(&p, a.data(), b.data(), gy.data(), ga.data(), nullptr, nullptr), 0);
}
