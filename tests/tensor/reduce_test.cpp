// vn-sanitize: address
// Whole-buffer sum, mean and mean squared error: compensated sums, the
// eight-lane form with its give-up rules on every processor level, and the
// fixed results for infinities and NaN.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "tensor/tensor.h"
#include "tensor_fixtures.h"

namespace {

using vn_tensor_test::at_level;
using vn_tensor_test::awkward_values;
using vn_tensor_test::bits;
using vn_tensor_test::buffer_of;
using vn_tensor_test::levels;

// The compensated step, written out; `reset` drops the compensation of a
// sum that stops being finite.
void step(double* s, double* c, double x, bool reset) {
  const double t = *s + x;
  if (!reset || std::isfinite(t))
    *c += std::fabs(*s) >= std::fabs(x) ? (*s - t) + x : (x - t) + *s;
  else
    *c = 0;
  *s = t;
}

double scalar_reference(const std::vector<double>& v, bool mean) {
  const double n = static_cast<double>(v.size());
  double s = 0, c = 0;
  for (double x : v) step(&s, &c, mean ? x / n : x, true);
  return s + c;
}

// The eight-lane result before the cancellation test; false when a term is
// not finite.
bool lane_result(const std::vector<double>& v, bool mean, double* r, double* largest) {
  const size_t n = v.size();
  const double dn = static_cast<double>(n);
  double s[8] = {}, c[8] = {};
  *largest = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; l++) {
      if (!std::isfinite(v[i + l])) return false;
      const double x = mean ? v[i + l] / dn : v[i + l];
      step(&s[l], &c[l], x, false);
      *largest = std::max(*largest, std::fabs(x));
    }
  double fs = 0, fc = 0;
  for (int l = 0; l < 8; l++) step(&fs, &fc, s[l], true);
  for (int l = 0; l < 8; l++) step(&fs, &fc, c[l], true);
  for (; i < n; i++) {
    if (!std::isfinite(v[i])) return false;
    const double x = mean ? v[i] / dn : v[i];
    step(&fs, &fc, x, true);
    *largest = std::max(*largest, std::fabs(x));
  }
  *r = fs + fc;
  return true;
}

bool cancels(double r, double largest, size_t n) {
  return largest > 0 && std::fabs(r) <= (std::ldexp(1.0, -26) * static_cast<double>(n)) * largest;
}

// The value op 13 or 14 must give for these (already widened) elements.
double reference(const std::vector<double>& v, int64_t dtype, bool mean) {
  double r, largest;
  if (v.size() >= 128 && dtype != VN_F64 && lane_result(v, mean, &r, &largest) && !cancels(r, largest, v.size()))
    return r;
  return scalar_reference(v, mean);
}

std::vector<double> widened(const std::vector<unsigned char>& b, int64_t dtype, size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; i++) v[i] = vn_tensor_load_f64(b.data(), static_cast<int64_t>(i), dtype);
  return v;
}

double eval_reduce(vn_op code, const void* x, const void* y, int64_t x_dtype, int64_t y_dtype, int64_t n) {
  const vn_tensor_op d = vn_tensor_test::op_of(code, VN_F64, x_dtype, y_dtype, n);
  double out = -7;
  EXPECT_EQ(vn_tensor_eval(&out, x, y, nullptr, &d), 0);
  return out;
}

}  // namespace

TEST(Reduce, SumAndMeanGiveTheReferenceBitsAtEveryLevel) {
  for (size_t n : {1u, 7u, 127u, 128u, 129u, 1000u, 1003u, 4096u}) {
    for (uint32_t seed = 1; seed <= 3; seed++) {
      // Seed 3 mixes in infinities and NaNs, which stop the lanes.
      const auto values = seed < 3 ? vn_tensor_test::wild<double>(n, seed) : awkward_values(n, seed);
      for (int64_t dtype = 1; dtype <= 4; dtype++) {
        const auto buf = buffer_of(values, dtype);
        const auto v = widened(buf, dtype, n);
        for (vn_op code : {VN_OP_SUM, VN_OP_MEAN}) {
          const double want = reference(v, dtype, code == VN_OP_MEAN);
          for (vn_level level : levels()) {
            at_level at(level);
            const double got = eval_reduce(code, buf.data(), nullptr, dtype, 0, static_cast<int64_t>(n));
            if (std::isnan(want)) {
              EXPECT_TRUE(std::isnan(got));
              continue;
            }
            ASSERT_EQ(bits(got), bits(want)) << "op " << code << " n " << n << " dtype " << dtype << " seed " << seed
                                             << " level " << level << ": " << got << " vs " << want;
          }
        }
      }
    }
  }
}

TEST(Reduce, LaneSumDoubtfulFromCancellationFallsBackToTheScalarValue) {
  // Lane 0 takes 2^120 and -2^120, lane 1 takes 2^60 and -2^60, lane 2
  // takes 1: the lanes sum to 1 exactly.  In index order the compensation
  // holds 2^60 when the 1 arrives and drops it, so the scalar sum is 0.
  // 1 is within 2^-26 x n x 2^120 of zero: the lanes' value is doubtful and
  // the scalar one stands.
  std::vector<float> x(128, 0.0f);
  x[0] = std::ldexp(1.0f, 120);
  x[1] = std::ldexp(1.0f, 60);
  x[2] = 1;
  x[8] = -x[0];
  x[9] = -x[1];
  std::vector<double> v(x.begin(), x.end());
  double lanes, largest;
  ASSERT_TRUE(lane_result(v, false, &lanes, &largest));
  ASSERT_EQ(lanes, 1.0);
  ASSERT_EQ(scalar_reference(v, false), 0.0);
  for (int64_t dtype : {VN_F32, VN_BF16}) {
    const auto buf = buffer_of(v, dtype);
    for (vn_level level : levels()) {
      at_level at(level);
      EXPECT_EQ(eval_reduce(VN_OP_SUM, buf.data(), nullptr, dtype, 0, 128), 0.0)
          << "dtype " << dtype << " level " << level;
    }
  }
  // Without the pair at 2^120 the compensation keeps the 1 either way.
  x[0] = x[8] = 0;
  for (vn_level level : levels()) {
    at_level at(level);
    EXPECT_EQ(eval_reduce(VN_OP_SUM, x.data(), nullptr, VN_F32, 0, 128), 1.0) << "level " << level;
  }
}

TEST(Reduce, SpecialValues) {
  struct {
    const char* what;
    vn_op code;
    std::vector<double> a, b;  // b only for MSE
    double want;
  } cases[] = {
      {"sum with +inf", VN_OP_SUM, {1, INFINITY, 2}, {}, INFINITY},
      {"sum with +inf and -inf", VN_OP_SUM, {INFINITY, 1, -INFINITY}, {}, NAN},
      {"sum with NaN", VN_OP_SUM, {1, NAN, 2}, {}, NAN},
      {"sum cancelling 1e16", VN_OP_SUM, {1e16, 1, -1e16}, {}, 1.0},
      {"mean of 1, 2, 3, 4", VN_OP_MEAN, {1, 2, 3, 4}, {}, 2.5},
      {"mse of an infinity then NaN", VN_OP_MSE, {INFINITY, 1, NAN}, {0, 0, 0}, NAN},
      {"mse of an infinity", VN_OP_MSE, {1, INFINITY, 2}, {0, 0, 1}, INFINITY},
      {"mse of NaN then an infinity", VN_OP_MSE, {NAN, INFINITY}, {0, 0}, NAN},
      {"mse whose square is past the f64 range", VN_OP_MSE, {1.5e154, 0}, {0, 0}, (0.5 * 1.5e154) * 1.5e154},
      {"mse of 3, 4", VN_OP_MSE, {3, 0}, {0, 4}, 12.5},
      {"mse of zeros", VN_OP_MSE, {1, 2}, {1, 2}, 0.0},
  };
  for (auto& c : cases) {
    // Repeated to 136 elements (zeros added) to reach the lanes as well.
    for (size_t n : {c.a.size(), size_t{136}}) {
      if (c.code == VN_OP_MSE && n != c.a.size()) continue;
      if (c.code == VN_OP_MEAN && n != c.a.size()) continue;
      std::vector<double> a(c.a), b(c.b);
      a.resize(n, 0.0);
      for (int64_t dtype : {VN_F32, VN_F64}) {
        if (dtype == VN_F32 && std::fabs(c.want) > 1e30 && std::isfinite(c.want)) continue;
        const auto ab = buffer_of(a, dtype), bb = buffer_of(b, dtype);
        for (vn_level level : levels()) {
          at_level at(level);
          const double got = eval_reduce(c.code, ab.data(), bb.data(), dtype, dtype, static_cast<int64_t>(n));
          if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(got)) << c.what << " n " << n << " got " << got;
          else
            EXPECT_EQ(got, c.want) << c.what << " n " << n << " dtype " << dtype << " level " << level;
        }
      }
    }
  }
}

TEST(Reduce, MeanSquaredErrorAgainstItsScaledRule) {
  const auto va = vn_tensor_test::wild<double>(1000, 8), vb = vn_tensor_test::wild<double>(1000, 9);
  for (int64_t ta = 1; ta <= 4; ta++)
    for (int64_t tb = 1; tb <= 4; tb++) {
      const auto a = buffer_of(va, ta), b = buffer_of(vb, tb);
      double scale = 0, q = 0;
      for (int64_t i = 0; i < 1000; i++) {
        const double d = std::fabs(vn_tensor_load_f64(a.data(), i, ta) - vn_tensor_load_f64(b.data(), i, tb));
        if (d == 0) continue;
        if (d > scale) {
          q = q * (scale / d) * (scale / d) + 1;
          scale = d;
        } else {
          q = q + (d / scale) * (d / scale);
        }
      }
      const double want = ((q / 1000) * scale) * scale;
      EXPECT_EQ(bits(eval_reduce(VN_OP_MSE, a.data(), b.data(), ta, tb, 1000)), bits(want)) << ta << "," << tb;
    }
}
