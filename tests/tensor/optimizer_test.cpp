// vn-sanitize: address thread
// Optimizer steps: SGD and Adam against numpy written in the same order
// (tests/tensor/optimizer_numpy.py under Debian's /usr/bin/python3), the
// eight-lane path against the element loop, the hyper-parameter rules,
// overlapping operands, and the device and host-pages paths on the fake
// backend.
#include "tensor/optimizer.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "fake_device.h"
#include "quant_fixtures.h"
#include "support/vn_test.h"

namespace {

using namespace vn_tensor_test;

// In order: lr, wd, beta1, beta2, eps, step. Step 3 keeps the bias corrections well away from 1.
constexpr vn_optimizer_hyper kAdam{1e-3, 0.01, 0.9, 0.999, 1e-8, 3};
// SGD is accepted with beta2, eps and step at 0, values that Adam refuses.
constexpr vn_optimizer_hyper kSgd{0.05, 1e-4, 0.9, 0, 0, 0};

// Exact text for a double, so that the peer starts from the same bits and a bitwise comparison
// makes sense.
std::string hex(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%a", v);
  return b;
}

// One step's operands as host tensors of the parameter's dtype and the
// state's; values read back as doubles.
struct step_case {
  // kind is 1 for SGD and 2 for Adam; n is the element count of each operand.
  int64_t kind, dtype, n;
  vn_optimizer_hyper h;
  // Values as they read back after rounding to their dtype, so converting them again loses
  // nothing. v stays empty for SGD.
  std::vector<double> p, g, m, v;

  // Uses the seeds from seed to seed + 3, so cases that should not share operands need seeds at
  // least 4 apart.
  step_case(int64_t kind_, int64_t dtype_, int64_t n_, vn_optimizer_hyper h_, uint32_t seed)
      : kind(kind_), dtype(dtype_), n(n_), h(h_) {
    // The gradient and the moments are f32 for f16, bf16 and f32 parameters, and f64 for f64 ones.
    const int64_t state = dtype == VN_F64 ? VN_F64 : VN_F32;
    auto fill = [&](std::vector<double>& out, int64_t dt, uint32_t s, double lo, double hi) {
      // The values pass through a buffer of dtype dt before being kept. Without that the peer
      // would compute from unrounded numbers, and f16 parameters would differ before the step
      // began.
      const auto raw = random_f32(static_cast<size_t>(n), s, static_cast<float>(lo), static_cast<float>(hi));
      const auto b = buffer_of(std::vector<double>(raw.begin(), raw.end()), dt);
      for (int64_t i = 0; i < n; i++) out.push_back(vn_tensor_load_f64(b.data(), i, dt));
    };
    fill(p, dtype, seed, -2, 2);
    fill(g, state, seed + 1, -1, 1);
    fill(m, state, seed + 2, -0.5, 0.5);
    // Not negative, because Adam takes the root of v.
    if (kind == 2) fill(v, state, seed + 3, 0, 0.25);
  }
  int64_t state() const { return dtype == VN_F64 ? VN_F64 : VN_F32; }
  // Makes a one-dimensional tensor that the caller has to free, here by way of owned.
  static vn_tensor* make(const std::vector<double>& x, int64_t dt) {
    const auto b = buffer_of(x, dt);
    const int64_t n = static_cast<int64_t>(x.size());
    return vn_dyn_tensor_create(dt, 1, &n, b.data());
  }
  std::string line() const {
    // Indexed by dtype code; codes start at 1, so entry 0 is a filler.
    const char* names[] = {"", "f16", "bf16", "f32", "f64"};
    std::string s = std::to_string(kind) + " " + names[dtype] + " " + std::to_string(n);
    for (double x : {h.lr, h.wd, h.beta1, h.beta2, h.eps}) s += " " + hex(x);
    s += " " + std::to_string(h.step);
    // An empty v adds nothing, so the line ends after 3n values for SGD and 4n for Adam. The kind
    // and n at its start tell the peer which to expect.
    for (const auto* a : {&p, &g, &m, &v})
      for (double x : *a) s += " " + hex(x);
    return s;
  }
};

// The step's results: p, then m, then v, as doubles.
std::vector<double> run_step(const step_case& c) {
  // Fresh tensors are made for each call, so a step that writes p, m and v leaves the case
  // unchanged and it can be run again at another level or thread count.
  owned p(step_case::make(c.p, c.dtype)), g(step_case::make(c.g, c.state())), m(step_case::make(c.m, c.state()));
  owned v(c.kind == 2 ? step_case::make(c.v, c.state()) : nullptr);
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(c.kind, p.get(), g.get(), m.get(), v.get(), &c.h), 0);
  std::vector<double> out;
  // A null v is skipped, which gives 2n values for SGD and 3n for Adam; m starts at index n. The
  // gradient is an input and is not returned.
  for (const vn_tensor* t : {p.get(), m.get(), v.get()})
    if (t)
      for (int64_t i = 0; i < c.n; i++) out.push_back(vn_tensor_load_f64(vn_dyn_element_base(t), i, t->dtype));
  return out;
}

TEST(OptimizerStep, MatchesNumpyWrittenInTheSameOrder) {
  std::vector<step_case> cases;
  uint32_t seed = 1;
  // With the sizes below, 7, 0 and 5 elements remain after whole groups of eight, so both full
  // groups and remainders are covered.
  for (int64_t dtype : {VN_F32, VN_F64, VN_F16})
    for (int64_t n : {15, 16, 37})
      for (int64_t kind : {1, 2}) cases.emplace_back(kind, dtype, n, kind == 1 ? kSgd : kAdam, seed += 4);
  // At step 1 the second bias correction is 1 - 0.5 = 0.5, far from 1, so leaving it out would
  // show.
  cases.emplace_back(2, VN_F32, 40, vn_optimizer_hyper{0.5, 0, 0, 0.5, 1e-3, 1}, seed += 4);  // beta1 = 0
  // At step 1000 both 0.8^1000 and 0.95^1000 lie far below half a unit in the last place of 1, so
  // the bias corrections round to 1 in f64.
  cases.emplace_back(2, VN_F32, 24, vn_optimizer_hyper{2e-3, 0.1, 0.8, 0.95, 1e-6, 1000}, seed += 4);
  std::string input;
  for (const auto& c : cases) input += c.line() + "\n";
  vn_test::ChildOptions opts;
  opts.input = input;
  opts.timeout_ms = 120000;
  const auto r =
      vn_test::run_child({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/tensor/optimizer_numpy.py"}, opts);
  ASSERT_EQ(r.exit_code, 0) << "the peer needs Debian's python3-numpy: " << r.err;
  std::istringstream answers(r.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(answers, line);) lines.push_back(line);
  // One answer line per case; the indexing by k below depends on it.
  ASSERT_EQ(lines.size(), cases.size());
  // The peer runs once, and its answers are held against the results at each level in turn, so the
  // levels must also agree with one another.
  for (vn_level level : levels()) {
    at_level at(level);
    for (size_t k = 0; k < cases.size(); k++) {
      const auto got = run_step(cases[k]);
      std::istringstream words(lines[k]);
      std::vector<double> want;
      for (std::string w; words >> w;) want.push_back(std::strtod(w.c_str(), nullptr));
      // Equal sizes come first because the loop indexes want by got's length. The values are then
      // compared as bits, so even a zero of the wrong sign fails, where the numpy oracle test
      // allows one unit.
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(bits(got[i]), bits(want[i]))
            << "case " << k << " (kind " << cases[k].kind << ", dtype " << cases[k].dtype << ", n " << cases[k].n
            << ") value " << i << " at level " << level;
    }
  }
}

TEST(OptimizerStep, BetaOneOfZeroMakesTheMomentTheGradient) {
  step_case c(2, VN_F32, 16, vn_optimizer_hyper{1e-3, 0, 0, 0.999, 1e-8, 5}, 99);
  const auto got = run_step(c);
  // With beta1 = 0 the new moment is 0 * m + 1 * g, which is g exactly. The moment starts at c.n
  // because run_step returns p first.
  for (int64_t i = 0; i < c.n; i++) EXPECT_EQ(got[c.n + i], c.g[i]);
}

TEST(OptimizerStep, EightLanesAndTheElementLoopGiveTheSameBits) {
  // 16 dense elements take the lanes; the same values through a strided
  // view take the element loop.
  for (int64_t kind : {1, 2}) {
    step_case c(kind, VN_F32, 16, kind == 1 ? kSgd : kAdam, 50);
    const auto dense = run_step(c);
    // Puts the values at the even places and 7.0 between them: {a, b} becomes {a, 7, b, 7}. The 7s
    // reveal a write that ignores the stride.
    auto spread = [](const std::vector<double>& x) {
      std::vector<double> y(2 * x.size(), 7.0);
      for (size_t i = 0; i < x.size(); i++) y[2 * i] = x[i];
      return y;
    };
    owned p(step_case::make(spread(c.p), VN_F32)), g(step_case::make(c.g, VN_F32)), m(step_case::make(c.m, VN_F32));
    owned v(kind == 2 ? step_case::make(c.v, VN_F32) : nullptr);
    // Elements 0, 2, up to 30 of p: 16 in all, with the step's writes landing in p's own storage.
    // One strided operand is enough to leave the dense path; g, m and v stay dense.
    owned pv(vn_dyn_tensor_slice(p.get(), 0, 0, 32, 2));
    ASSERT_EQ(vn_dyn_tensor_optimizer_step(kind, pv.get(), g.get(), m.get(), v.get(), &c.h), 0);
    for (int64_t i = 0; i < 16; i++) {
      // The narrowing to float is exact, since run_step widened these values from f32.
      EXPECT_EQ(bits(static_cast<const float*>(vn_dyn_element_base(p.get()))[2 * i]), bits(float(dense[i])));
      EXPECT_EQ(static_cast<const float*>(vn_dyn_element_base(p.get()))[2 * i + 1], 7.0f) << "gaps untouched";
      // dense holds the 16 parameters first, so m begins at 16.
      EXPECT_EQ(bits(static_cast<const float*>(vn_dyn_element_base(m.get()))[i]), bits(float(dense[16 + i])));
    }
  }
}

TEST(OptimizerStep, ALargeAdamStepGivesTheSameBitsOnAnyThreadCount) {
  step_case c(2, VN_F32, 300000, kAdam, 60);
  std::vector<double> one;
  with_threads(1, [&] { one = run_step(c); });
  // Compares p, m and v together, 900000 values, with the run on one thread.
  with_threads(4, [&] { EXPECT_EQ(run_step(c), one); });
}

TEST(OptimizerStep, Bf16NanStaysQuiet) {
  step_case c(1, VN_BF16, 4, kSgd, 70);
  // Set after construction, so it replaces the rounded random value; make() then stores it in the
  // f32 gradient.
  c.g[2] = NAN;
  const auto got = run_step(c);
  EXPECT_TRUE(std::isnan(got[2]));
  // The step is repeated on tensors kept at hand, because run_step returns doubles and the stored
  // bf16 pattern is what matters here.
  owned p(step_case::make(c.p, VN_BF16)), g(step_case::make(c.g, VN_F32)), m(step_case::make(c.m, VN_F32));
  ASSERT_EQ(vn_dyn_tensor_optimizer_step(1, p.get(), g.get(), m.get(), nullptr, &c.h), 0);
  const uint16_t b = static_cast<const uint16_t*>(vn_dyn_element_base(p.get()))[2];
  // 0x7FC0 is the full exponent plus the top fraction bit, which marks a quiet NaN; sign and lower
  // bits are free. Careless narrowing can lose the NaN: cutting 0x7F800001 to its upper half gives
  // 0x7F80, infinity, and rounding 0x7FFFFFFF up gives 0x8000, negative zero.
  EXPECT_EQ(b & 0x7FC0, 0x7FC0) << std::hex << b;
}

TEST(OptimizerParams, RefuseWhatTheRulesRefuse) {
  const struct {
    const char* what;
    int64_t kind;
    // Selects the precision in which the rules are judged. In f32, 1 - 1e-10 rounds to 1, 1e-50 to
    // 0 and 1e39 to infinity, so these three are refused there and accepted for f64.
    bool is_f64;
    vn_optimizer_hyper h;
    bool ok;
  } cases[] = {
      {"Adam", 2, false, kAdam, true},
      {"SGD", 1, false, kSgd, true},
      {"kind 3", 3, false, kAdam, false},
      {"step 0 for Adam", 2, false, {1e-3, 0, 0.9, 0.999, 1e-8, 0}, false},
      {"step 0 for SGD", 1, false, {1e-3, 0, 0.9, 0.999, 1e-8, 0}, true},
      {"beta1 1 for SGD", 1, true, {1e-3, 0, 1.0, 0, 0, 0}, false},
      {"beta1 1 for Adam", 2, true, {1e-3, 0, 1.0, 0.999, 1e-8, 1}, false},
      {"beta1 rounding to 1 in f32", 1, false, {1e-3, 0, 1 - 1e-10, 0, 0, 0}, false},
      {"beta1 rounding to 1 in f32, f64", 1, true, {1e-3, 0, 1 - 1e-10, 0, 0, 0}, true},
      {"beta2 1", 2, true, {1e-3, 0, 0.9, 1.0, 1e-8, 1}, false},
      {"eps 1e-50 for f32", 2, false, {1e-3, 0, 0.9, 0.999, 1e-50, 1}, false},
      {"eps 1e-50 for f64", 2, true, {1e-3, 0, 0.9, 0.999, 1e-50, 1}, true},
      {"eps 0", 2, true, {1e-3, 0, 0.9, 0.999, 0, 1}, false},
      {"lr 1e39 for f32", 1, false, {1e39, 0, 0.9, 0, 0, 0}, false},
      {"lr 1e39 for f64", 1, true, {1e39, 0, 0.9, 0, 0, 0}, true},
      {"lr NaN", 1, true, {NAN, 0, 0.9, 0, 0, 0}, false},
      {"negative wd", 1, true, {1e-3, -1e-4, 0.9, 0, 0, 0}, false},
      {"infinite wd", 1, true, {1e-3, INFINITY, 0.9, 0, 0, 0}, false},
      {"negative beta1", 1, true, {1e-3, 0, -0.1, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    vn_optimizer_prepared p;
    EXPECT_EQ(vn_tensor_optimizer_params(c.kind, c.is_f64, &c.h, &p), c.ok) << c.what;
  }
  vn_optimizer_prepared p;
  // A null hyper-parameter pointer is refused with false.
  EXPECT_FALSE(vn_tensor_optimizer_params(1, false, nullptr, &p));
  ASSERT_TRUE(vn_tensor_optimizer_params(2, true, &kAdam, &p));
  // The bias corrections are 1 - beta^step. For kAdam at step 3 they are 0.271 and about 0.002997.
  EXPECT_NEAR(p.bc1, 1 - 0.9 * 0.9 * 0.9, 1e-15);
  EXPECT_NEAR(p.bc2, 1 - std::pow(0.999, 3), 1e-15);
}

TEST(OptimizerStep, RefusesMismatchedOrOverlappingOperandsBeforeWriting) {
  owned p(f32_tensor({4, 8}, random_f32(32, 80))), g(f32_tensor({4, 8}, random_f32(32, 81)));
  owned m_flat(f32_tensor({32}, random_f32(32, 82)));
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(1, p.get(), g.get(), m_flat.get(), nullptr, &kSgd), 0)
      << "a one-dimensional m of the same count";
  // The same 32 elements as m_flat, yet refused: a state must have the parameter's shape or be
  // one-dimensional with its count.
  owned m_bad(f32_tensor({8, 4}, random_f32(32, 83)));
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(1, p.get(), g.get(), m_bad.get(), nullptr, &kSgd), -1) << "m's shape";
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(2, p.get(), g.get(), m_flat.get(), nullptr, &kAdam), -1) << "Adam without v";
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(1, p.get(), g.get(), m_flat.get(), m_flat.get(), &kSgd), -1) << "SGD with v";
  const int64_t shape[2] = {4, 8};
  // The parameter's shape is right, so the refusal comes from the dtypes: an f64 parameter needs
  // f64 state.
  owned p64(vn_dyn_tensor_create(VN_F64, 2, shape, nullptr));
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(1, p64.get(), g.get(), m_flat.get(), nullptr, &kSgd), -1) << "f32 state";
  owned pi(vn_dyn_tensor_create(VN_I32, 2, shape, nullptr));
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(1, pi.get(), g.get(), m_flat.get(), nullptr, &kSgd), -1) << "int param";

  // grad and m over the same storage, overlapping by half.
  owned both(f32_tensor({48}, random_f32(48, 84)));
  // g_view covers elements 0 to 31 and m_view 16 to 47, so elements 16 to 31 belong to both, and
  // writing m would change gradients still to be read.
  owned g_view(vn_dyn_tensor_slice(both.get(), 0, 0, 32, 1)), m_view(vn_dyn_tensor_slice(both.get(), 0, 16, 48, 1));
  owned p_flat(f32_tensor({32}, random_f32(32, 85)));
  // Taken before the refused calls. A refusal has to come before the first write, which the return
  // value alone would not show.
  const auto before = host_values(p_flat.get()), state = host_values(both.get());
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(1, p_flat.get(), g_view.get(), m_view.get(), nullptr, &kSgd), -1);
  EXPECT_EQ(host_values(p_flat.get()), before);
  EXPECT_EQ(host_values(both.get()), state);
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(1, p_flat.get(), p_flat.get(), m_flat.get(), nullptr, &kSgd), -1)
      << "grad is param";
  // The operands of this call are acceptable, so beta1 is the sole reason for the refusal.
  vn_optimizer_hyper bad = kSgd;
  bad.beta1 = 1.0;
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(1, p_flat.get(), g_view.get(), m_flat.get(), nullptr, &bad), -1);
  // Still the first snapshot, after three refused calls on p_flat.
  EXPECT_EQ(host_values(p_flat.get()), before);
}

class OptimizerDevice : public FakeDevice {};

TEST_F(OptimizerDevice, AStepIsOneBackendCallWithTheStridedLayouts) {
  // The name given to to_device is what the call log prints in place of an address.
  owned p(to_device(f32_tensor({4, 8}, random_f32(32, 90)), "p", 1));
  owned g(to_device(f32_tensor({8, 4}, random_f32(32, 91)), "g", 1));
  // g is [8, 4] with steps {4, 1}; swapping the axes gives shape [4, 8] with steps {1, 4}, so it
  // matches p's shape without being dense.
  owned gt(vn_dyn_tensor_swap_axes(g.get(), 0, 1));  // [4, 8], strided
  owned m(to_device(f32_tensor({32}, random_f32(32, 92)), "m", 1));
  owned v(to_device(f32_tensor({4, 8}, random_f32(32, 93)), "v", 1));
  // Started after the operands are in place, so that their set-up does not appear in the expected
  // text.
  start_log();
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(2, p.get(), gt.get(), m.get(), v.get(), &kAdam), 0);
  // Kind 2, dtype 3 (f32), the four operands, and 32 elements. Of the four figures after the count
  // only the second is not 0, in keeping with the gradient being the one strided operand.
  EXPECT_EQ(kernel_log(), "gpu_typed_optimizer_step 2 3 p g m v 32 0 2 0 0 3\n");
  // The second argument is the number of calls let through first and the third the result to
  // return, so here the very next call gives 12.
  fake_vlgpu_fail("gpu_typed_optimizer_step", 0, 12);
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(2, p.get(), gt.get(), m.get(), v.get(), &kAdam), 12) << "the backend's result";
  // One host operand among device ones is refused, with -1 rather than a backend result.
  owned host_m(f32_tensor({32}, random_f32(32, 94)));
  EXPECT_EQ(vn_dyn_tensor_optimizer_step(2, p.get(), gt.get(), host_m.get(), v.get(), &kAdam), -1) << "mixed";
}

// Host-pages: m and v stay in host memory; each chunk goes through the
// device scratch and back.
struct pages_fixture {
  owned p, g, m, v;
  // The parameter is bf16 and the gradient and state f32, so a chunk moves p by 2 bytes an element
  // and the state by 4. The offsets in the expected logs rest on this.
  pages_fixture(int64_t n, bool adam)
      : p(to_device(vn_dyn_tensor_create(VN_BF16, 1, &n, nullptr), "p", 1)),
        g(to_device(f32_tensor({n}, random_f32(n, 95)), "g", 1)),
        m(f32_tensor({n}, random_f32(n, 96))),
        v(adam ? f32_tensor({n}, random_f32(n, 97, 0.0f, 1.0f)) : nullptr) {}
};

// The calls of the log that matter here, one word each.
std::string pages_calls() {
  // Reduces the log to copies, steps and allocations. Other calls are dropped, so they do not
  // affect the comparison.
  std::istringstream in(fake_vlgpu_log());
  std::string line, out;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string name, a, b;
    w >> name >> a >> b;
    // The direction code 1 is CUDA's host-to-device copy; other codes count as down. a is the size
    // in bytes.
    if (name == "cuda_memcpy") out += (b == "1" ? "up" : "down") + std::string(" ") + a + " ";
    if (name == "gpu_typed_optimizer_step") {
      // a and b already took the kind and the dtype, so these words are p, g, m, v, the count and
      // what follows.
      std::string words[8];
      for (auto& x : words) w >> x;
      out += "step " + a + " " + words[0] + " " + words[3] + " " + words[4] + " ";  // kind, p, v, count
    }
    if (name == "cuda_malloc") out += "malloc " + a + " ";
  }
  return out;
}

TEST_F(OptimizerDevice, HostPagesStreamTheStateChunkByChunkInOrder) {
  pages_fixture f(10, true);
  start_log();
  EXPECT_EQ(vn_dyn_tensor_optimizer_host_pages(2, f.p.get(), f.g.get(), f.m.get(), f.v.get(), 4, &kAdam), 0);
  // Ten elements in chunks of 4 give 4, 4 and 2. The one allocation of 32 bytes holds a chunk of m
  // and, at dev+16, a chunk of v, 4 * 4 bytes each, and is reused. p advances by 4 * 2 = 8 bytes.
  // State goes back to the host before the next chunk overwrites the scratch.
  EXPECT_EQ(pages_calls(),
            "malloc 32 "
            "up 16 up 16 step 2 p dev+16 4 down 16 down 16 "
            "up 16 up 16 step 2 p+8 dev+16 4 down 16 down 16 "
            "up 8 up 8 step 2 p+16 dev+16 2 down 8 down 8 ");
  start_log();
  pages_fixture s(3, false);
  // Restarted because building the SGD fixture may itself make logged calls.
  start_log();
  EXPECT_EQ(vn_dyn_tensor_optimizer_host_pages(1, s.p.get(), s.g.get(), s.m.get(), nullptr, 100, &kSgd), 0);
  // A chunk of 100 is cut to the 3 elements there are, so the scratch is 3 * 4 = 12 bytes. Without
  // v there is one copy each way, and the step gets 0 in v's place.
  EXPECT_EQ(pages_calls(), "malloc 12 up 12 step 1 p 0 3 down 12 ");
}

TEST_F(OptimizerDevice, HostPagesStopAtTheFirstFailure) {
  pages_fixture f(10, true);
  start_log();
  // Lets the first chunk's step through and fails the second's.
  fake_vlgpu_fail("gpu_typed_optimizer_step", 1, 33);
  EXPECT_EQ(vn_dyn_tensor_optimizer_host_pages(2, f.p.get(), f.g.get(), f.m.get(), f.v.get(), 4, &kAdam), 33);
  // The third chunk is not started.
  EXPECT_EQ(fake_vlgpu_calls("gpu_typed_optimizer_step"), 2);
  EXPECT_EQ(fake_vlgpu_calls("cuda_memcpy"), 6) << "the first chunk's four copies, the second's two";
  start_log();
  // Three copies pass: m and v up, then m down. The fourth fails after the first chunk's step has
  // run, so that error must stop the loop as well.
  fake_vlgpu_fail("cuda_memcpy", 3, 21);  // the first chunk's copy of v back
  EXPECT_EQ(vn_dyn_tensor_optimizer_host_pages(2, f.p.get(), f.g.get(), f.m.get(), f.v.get(), 4, &kAdam), 21);
  EXPECT_EQ(fake_vlgpu_calls("gpu_typed_optimizer_step"), 1);
}

TEST_F(OptimizerDevice, HostPagesRefuseBadOperands) {
  pages_fixture f(8, true);
  // A chunk of 0 elements would make no progress, so it is refused.
  EXPECT_EQ(vn_dyn_tensor_optimizer_host_pages(2, f.p.get(), f.g.get(), f.m.get(), f.v.get(), 0, &kAdam), -1);
  EXPECT_EQ(vn_dyn_tensor_optimizer_host_pages(2, f.p.get(), f.g.get(), f.m.get(), f.m.get(), 4, &kAdam), -1)
      << "m and v overlap";
  EXPECT_EQ(vn_dyn_tensor_optimizer_host_pages(2, f.p.get(), f.g.get(), f.m.get(), nullptr, 4, &kAdam), -1);
  owned host_p(f32_tensor({8}, random_f32(8, 98)));
  // The parameter has to be on the device, and in the next case the state has to be in host
  // memory; the opposite placement of either is refused.
  EXPECT_EQ(vn_dyn_tensor_optimizer_host_pages(2, host_p.get(), f.g.get(), f.m.get(), f.v.get(), 4, &kAdam), -1);
  owned dev_m(to_device(f32_tensor({8}, random_f32(8, 99)), "m", 1));
  EXPECT_EQ(vn_dyn_tensor_optimizer_host_pages(2, f.p.get(), f.g.get(), dev_m.get(), f.v.get(), 4, &kAdam), -1);
  // None of the refused calls reached the kernel.
  EXPECT_EQ(fake_vlgpu_calls("gpu_typed_optimizer_step"), 0);
}

}  // namespace
