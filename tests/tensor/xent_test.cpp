// vn-sanitize: address
// Softmax cross-entropy (ops 22 and 23): soft targets scaled per row, the
// log-sum-exp around the row maximum, refusals row by row, and the same
// values with and without the row buffer.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "tensor/tensor.h"
#include "tensor_fixtures.h"

namespace {

using vn_tensor_test::buffer_of;
using vn_tensor_test::first_difference;

vn_tensor_op xent_op(vn_op code, int64_t out, int64_t logits, int64_t targets, int64_t count, int64_t cols) {
  vn_tensor_op d = vn_tensor_test::op_of(code, out, logits, targets, count);
  d.cols = cols;
  return d;
}

double loss_of(const std::vector<double>& x, const std::vector<double>& y, int64_t cols, int64_t* rc) {
  vn_tensor_op d = xent_op(VN_OP_XENT, VN_F64, VN_F64, VN_F64, static_cast<int64_t>(x.size()), cols);
  double out = -7;
  *rc = vn_tensor_eval(&out, x.data(), y.data(), nullptr, &d);
  return out;
}

std::vector<double> gradient_of(const std::vector<double>& x, const std::vector<double>& y, int64_t cols, int64_t* rc) {
  vn_tensor_op d = xent_op(VN_OP_XENT_GRAD, VN_F64, VN_F64, VN_F64, static_cast<int64_t>(x.size()), cols);
  std::vector<double> out(x.size(), -7);
  *rc = vn_tensor_eval(out.data(), x.data(), y.data(), nullptr, &d);
  return out;
}

// Both ops by the rule, row by row, into dtype `out` (op 23) or one f64.
struct reference {
  double loss = 0;
  std::vector<unsigned char> gradient;
};

reference reference_of(const std::vector<unsigned char>& xb, const std::vector<unsigned char>& yb, int64_t xd,
                       int64_t yd, int64_t od, int64_t count, int64_t cols) {
  reference r;
  r.gradient.resize(count * vn_tensor_dtype_size(od));
  const double rows = static_cast<double>(count / cols);
  for (int64_t f = 0; f < count; f += cols) {
    double m = -INFINITY, t = 0;
    for (int64_t i = f; i < f + cols; i++) {
      m = std::max(m, vn_tensor_load_f64(xb.data(), i, xd));
      t = std::max(t, vn_tensor_load_f64(yb.data(), i, yd));
    }
    double s = 0, tt = 0;
    for (int64_t i = f; i < f + cols; i++) {
      s = s + std::exp(vn_tensor_load_f64(xb.data(), i, xd) - m);
      tt = tt + vn_tensor_load_f64(yb.data(), i, yd) / t;
    }
    r.loss = r.loss + std::log(s) / rows;
    for (int64_t i = f; i < f + cols; i++) {
      const double x = vn_tensor_load_f64(xb.data(), i, xd), p = (vn_tensor_load_f64(yb.data(), i, yd) / t) / tt;
      vn_tensor_store_f64(r.gradient.data(), i, od, (std::exp(x - m) / s - p) / rows);
      if (p > 0) r.loss = r.loss + (m - x) * (p / rows);
    }
  }
  return r;
}

}  // namespace

TEST(Xent, UniformLogitsAgainstOneHotTargetsGiveLogThree) {
  int64_t rc;
  // Two rows: the first as the rule's example, the second with its target on the first class.
  const std::vector<double> x = {0, 0, 0, 0, 0, 0}, y = {0, 0, 1, 1, 0, 0};
  EXPECT_DOUBLE_EQ(loss_of(x, y, 3, &rc), std::log(3.0));
  ASSERT_EQ(rc, 0);
  const auto g = gradient_of(x, y, 3, &rc);
  ASSERT_EQ(rc, 0);
  const double third = (1.0 / 3 - 0) / 2, last = (1.0 / 3 - 1) / 2;
  const std::vector<double> want = {third, third, last, last, third, third};
  EXPECT_EQ(g, want);
}

TEST(Xent, TargetsAreScaledToSumToOne) {
  int64_t rc;
  const std::vector<double> x = {0.25, -1.5};
  EXPECT_EQ(loss_of(x, {2, 2}, 2, &rc), loss_of(x, {0.5, 0.5}, 2, &rc));
  EXPECT_EQ(gradient_of(x, {2, 2}, 2, &rc), gradient_of(x, {0.5, 0.5}, 2, &rc));
  // A large common offset changes nothing.
  EXPECT_EQ(loss_of({1000, 1000, 1000}, {0, 0, 1}, 3, &rc), loss_of({0, 0, 0}, {0, 0, 1}, 3, &rc));
}

TEST(Xent, LogitDifferenceThatOverflowsIsTakenApart) {
  // m - x = 2e308 overflows; q m - x q does not.
  int64_t rc;
  EXPECT_EQ(loss_of({1e308, -1e308}, {1, 1}, 2, &rc), 1e308);
  EXPECT_EQ(rc, 0);
}

TEST(Xent, BadRowsAreRefusedRowByRow) {
  struct {
    const char* what;
    std::vector<double> x, y;
    int64_t cols;
  } refused[] = {
      {"row of zero targets", {1, 2, 3, 4}, {0, 1, 0, 0}, 2},
      {"negative target", {1, 2, 3, 4}, {0, 1, -0.5, 1}, 2},
      {"NaN logit", {1, 2, NAN, 4}, {0, 1, 0, 1}, 2},
      {"infinite logit", {1, 2, 3, -INFINITY}, {0, 1, 0, 1}, 2},
      {"infinite target", {1, 2, 3, 4}, {0, 1, INFINITY, 1}, 2},
      {"cols not dividing the count", {1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1}, 4},
      {"cols 0", {1, 2}, {1, 1}, 0},
  };
  for (const auto& c : refused) {
    int64_t rc;
    EXPECT_EQ(loss_of(c.x, c.y, c.cols, &rc), -7) << c.what << ": the loss stays unwritten";
    EXPECT_EQ(rc, -1) << c.what;
    const auto g = gradient_of(c.x, c.y, c.cols, &rc);
    EXPECT_EQ(rc, -1) << c.what;
    // Rows before the bad one keep their gradients; nothing after it is written.
    if (c.cols == 2) {
      EXPECT_NE(g[0], -7) << c.what;
      EXPECT_EQ(g[2], -7) << c.what;
    }
  }
}

TEST(Xent, EveryDtypeMixAndRowLengthMatchesTheRule) {
  for (int64_t cols : {1, 3, 15, 16, 512, 513}) {
    const int64_t count = cols * (cols > 100 ? 2 : 6);
    const auto vx = vn_tensor_test::wild<double>(count, 31);
    auto vy = vn_tensor_test::wild<double>(count, 32);
    // Every third weight zero, but never a whole row.
    for (int64_t i = 0; i < count; i++) vy[i] = cols > 1 && i % 3 == 1 ? 0 : std::fabs(vy[i]);
    for (int64_t xd = 1; xd <= 4; xd++)
      for (int64_t yd = 1; yd <= 4; yd++)
        for (int64_t od = 1; od <= 4; od++) {
          const auto xb = buffer_of(vx, xd), yb = buffer_of(vy, yd);
          const reference want = reference_of(xb, yb, xd, yd, od, count, cols);
          vn_tensor_op d = xent_op(VN_OP_XENT_GRAD, od, xd, yd, count, cols);
          std::vector<unsigned char> g(want.gradient.size(), 0xCC);
          ASSERT_EQ(vn_tensor_eval(g.data(), xb.data(), yb.data(), nullptr, &d), 0);
          EXPECT_EQ(first_difference(g, want.gradient, od), -1) << cols << " " << od << "<-" << xd << "," << yd;
          if (od != VN_F64) continue;
          d.op = VN_OP_XENT;
          double loss = 0;
          ASSERT_EQ(vn_tensor_eval(&loss, xb.data(), yb.data(), nullptr, &d), 0);
          EXPECT_EQ(loss, want.loss) << cols << " <-" << xd << "," << yd;
        }
  }
}

TEST(Xent, GradientInPlaceOnTheLogitsEqualsASeparateOutput) {
  // 16 classes and the same address: no row buffer, exponentials computed twice.
  const int64_t cols = 16, count = 64;
  const auto x = buffer_of(vn_tensor_test::wild<double>(count, 41), VN_F32);
  auto y = vn_tensor_test::wild<double>(count, 42);
  for (auto& v : y) v = std::fabs(v);
  const auto yb = buffer_of(y, VN_F32);
  vn_tensor_op d = xent_op(VN_OP_XENT_GRAD, VN_F32, VN_F32, VN_F32, count, cols);
  std::vector<unsigned char> separate(x.size());
  ASSERT_EQ(vn_tensor_eval(separate.data(), x.data(), yb.data(), nullptr, &d), 0);
  auto inplace = x;
  ASSERT_EQ(vn_tensor_eval(inplace.data(), inplace.data(), yb.data(), nullptr, &d), 0);
  EXPECT_EQ(inplace, separate);
}

TEST(Xent, NoFusedMultiplyAdd) {
  // The loss adds d q per element with d q inexact: a fused step would
  // round once where the rule rounds the product first.  One row of three
  // classes with equal targets (q = 1/3) and logits {0, -x, -x}.
  const double x = 1.0 + std::ldexp(1.0, -17), q = 1.0 / 3.0;
  const std::vector<double> logits = {0, -x, -x}, targets = {1, 1, 1};
  double s = 0;
  for (double v : logits) s = s + std::exp(v);
  double separate = std::log(s), fused = separate;
  for (double v : logits) {
    volatile double dq = (0 - v) * q;
    separate = separate + dq;
    fused = std::fma(0 - v, q, fused);
  }
  ASSERT_NE(separate, fused);
  int64_t rc;
  EXPECT_EQ(loss_of(logits, targets, 3, &rc), separate);
  EXPECT_EQ(rc, 0);
}
