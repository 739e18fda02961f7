// The f64 convolution kernels against numpy (sliding windows and einsum in
// f64, tests/tensor/conv_numpy.py under Debian's /usr/bin/python3), and their
// gradients against central differences of the forward pass.
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "conv_reference.h"
#include "support/vn_test.h"
#include "tensor/conv2d.h"

namespace {

using namespace vn_tensor_test;

// Checks the f64 forward and backward kernels in two independent ways. Random problems from a
// fixed seed go as text, one line each, to a Python child, whose answer lines are read back in the
// same order and compared within a small tolerance. The second test needs no child: it nudges
// single operand values, reruns the forward and compares the slope of a weighted output sum with
// the backward's gradient. Here the bias gradient's values are checked by that second test alone.
const conv_case kCases[] = {
    {1, 1, 5, 5, 1, 3, 3, 1, 2}, {2, 3, 7, 9, 4, 3, 3, 0, 1},  {2, 2, 8, 20, 3, 3, 5, 2, 1},
    {1, 3, 9, 9, 2, 2, 3, 4, 3}, {3, 2, 6, 18, 2, 1, 1, 0, 1}, {1, 2, 10, 11, 5, 4, 2, 1, 2},
};

std::vector<double> random_values(int64_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

struct problem {
  vn_conv2d_geometry g;
  std::vector<double> x, w, b, gy;
};

problem make(const conv_case& k, std::mt19937& rng) {
  problem p{geometry(k), {}, {}, {}, {}};
  p.x = random_values(x_count(p.g), rng);
  p.w = random_values(w_count(p.g), rng);
  p.b = random_values(p.g.oc, rng);
  p.gy = random_values(y_count(p.g), rng);
  return p;
}

std::vector<double> forward(const problem& p, const std::vector<double>& x, const std::vector<double>& w,
                            const std::vector<double>& b) {
  const vn_conv2d_geometry& g = p.g;
  std::vector<double> y(y_count(g));
  EXPECT_EQ(vn_conv2d_forward_f64(x.data(), w.data(), b.data(), y.data(), g.n, g.c, g.h, g.w, g.oc, g.kh, g.kw, g.pad,
                                  g.stride),
            0);
  return y;
}

// The three gradients of sum(y * gy).
void grads(const problem& p, std::vector<double>* gi, std::vector<double>* gw, std::vector<double>* gb) {
  const vn_conv2d_geometry& g = p.g;
  gi->assign(x_count(g), 0);
  gw->assign(w_count(g), 0);
  gb->assign(g.oc, 0);
  // ASSERT_EQ needs a function returning void, so the gradients come back through pointers. A
  // failure leaves this function but not the test that called it.
  ASSERT_EQ(vn_conv2d_backward_f64(p.gy.data(), p.x.data(), p.w.data(), gi->data(), gw->data(), gb->data(), g.n, g.c,
                                   g.h, g.w, g.oc, g.kh, g.kw, g.pad, g.stride, 0),
            0);
}

// Hex floats carry every bit of a double, so the child gets exactly the operands used here. The
// longest finite one takes 24 characters, well inside the buffer.
std::string hex(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%a", v);
  return b;
}

// The bound is absolute near zero and relative for large values: 1e-12 at 0, 1e-10 at 99. A NaN
// result fails, as it compares false.
void expect_close(double got, double want, const char* what, size_t i) {
  EXPECT_LE(std::fabs(got - want), 1e-12 * (1 + std::fabs(want))) << what << " " << i << ": " << got << " vs " << want;
}

TEST(ConvNumpy, F64ForwardAndGradientsAgreeWithNumpy) {
  std::mt19937 rng(38);
  std::vector<problem> problems;
  std::string input;
  for (const conv_case& k : kCases) {
    problems.push_back(make(k, rng));
    const problem& p = problems.back();
    std::string line;
    for (int64_t v : {k.n, k.c, k.h, k.w, k.oc, k.kh, k.kw, k.pad, k.stride}) line += std::to_string(v) + " ";
    for (const auto* v : {&p.x, &p.w, &p.b, &p.gy})
      for (double d : *v) line += hex(d) + " ";
    input += line + "\n";
  }
  vn_test::ChildOptions opts;
  opts.input = input;
  opts.timeout_ms = 120000;
  const auto r =
      vn_test::run_child({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/tensor/conv_numpy.py"}, opts);
  ASSERT_EQ(r.exit_code, 0) << "the oracle needs Debian's python3-numpy: " << r.err;
  std::istringstream answers(r.out);
  for (const problem& p : problems) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line));
    std::istringstream in(line);
    std::vector<double> want;
    // strtod accepts both hex and decimal floats, whereas reading a double straight from a stream
    // is not reliable for hex.
    std::string t;
    while (in >> t) want.push_back(std::strtod(t.c_str(), nullptr));
    const auto y = forward(p, p.x, p.w, p.b);
    std::vector<double> gi, gw, gb;
    grads(p, &gi, &gw, &gb);
    // Checked before want is indexed. The first case needs 9 outputs, 25 input and 9 weight
    // gradients, 43 numbers in all; gb is not among them.
    ASSERT_EQ(want.size(), y.size() + gi.size() + gw.size());
    size_t at = 0;
    for (size_t i = 0; i < y.size(); i++) expect_close(y[i], want[at++], "output", i);
    for (size_t i = 0; i < gi.size(); i++) expect_close(gi[i], want[at++], "grad-input", i);
    for (size_t i = 0; i < gw.size(); i++) expect_close(gw[i], want[at++], "grad-weight", i);
  }
}

TEST(ConvNumpy, F64GradientsAreTheCentralDifferencesOfTheForward) {
  std::mt19937 rng(7);
  for (const conv_case& k : kCases) {
    problem p = make(k, rng);
    std::vector<double> gi, gw, gb;
    grads(p, &gi, &gw, &gb);
    // The derivative of this sum by each y is its gy, the seed the backward was given, so its
    // slopes are the gradients in gi, gw and gb.
    auto loss = [&](const std::vector<double>& x, const std::vector<double>& w, const std::vector<double>& b) {
      const auto y = forward(p, x, w, b);
      double s = 0;
      for (size_t i = 0; i < y.size(); i++) s += y[i] * p.gy[i];
      return s;
    };
    // The forward is linear in each single operand, so a central difference has no truncation
    // error and the step can be this large; a tiny one would magnify rounding.
    const double h = 1e-3;
    auto check = [&](std::vector<double>* v, const std::vector<double>& grad, const char* what) {
      for (int probe = 0; probe < 6; probe++) {
        const size_t i = rng() % v->size();
        // The saved value is put back later rather than h subtracted, since rounding could
        // otherwise leave the next probes a changed operand.
        const double keep = (*v)[i];
        (*v)[i] = keep + h;
        const double up = loss(p.x, p.w, p.b);
        (*v)[i] = keep - h;
        const double down = loss(p.x, p.w, p.b);
        (*v)[i] = keep;
        EXPECT_NEAR((up - down) / (2 * h), grad[i], 1e-9) << what << " " << i;
      }
    };
    check(&p.x, gi, "input");
    check(&p.w, gw, "weight");
    check(&p.b, gb, "bias");
  }
}

}  // namespace
