// vn-sanitize: address thread
// Matrix-product backward on the host: batch entries meeting in a shared or
// broadcast operand's gradient, the bias column sums, an empty inner
// extent, the f64 linear layer, CSR with nothing to do, and the parallel
// and serial paths giving the same bits.
#include <gtest/gtest.h>
#include <vector>

#include "tensor/autodiff.h"
#include "tensor_fixtures.h"
#include "vjp_fixtures.h"

namespace {

using namespace vn_tensor_test;

// A recorded product: inputs, out, plan, and host buffers for the call.
struct recorded_product {
  vn_tensor* in[3] = {};
  vn_tensor* out = nullptr;
  vn_vjp_plan* plan = nullptr;
  vjp_buffers b;
  recorded_product(int64_t op, int64_t dtype, const operand& x, const operand& y, const operand* bias = nullptr,
                   uint32_t seed = 1) {
    in[0] = tensor_of(x, dtype);
    in[1] = tensor_of(y, dtype);
    if (bias) in[2] = tensor_of(*bias, dtype);
    out = vn_dyn_tensor_apply(op, dtype, in[0], in[1], in[2]);
    if (!out) return;
    plan = vn_dyn_tensor_vjp_plan(op, out, in[0], in[1], in[2]);
    const bool wanted[3] = {true, true, bias != nullptr};
    b = buffers_for(out, in, uniform(static_cast<size_t>(out->count), seed), wanted);
  }
  ~recorded_product() {
    vn_dyn_tensor_vjp_free(plan);
    vn_dyn_tensor_free(out);
    for (vn_tensor* t : in) vn_dyn_tensor_free(t);
  }
  const float* grad(int i) const { return reinterpret_cast<const float*>(b.grad[i].data()); }
  const float* g() const { return reinterpret_cast<const float*>(b.g.data()); }
  const float* src(int i) const { return reinterpret_cast<const float*>(b.src[i].data()); }
};

operand of(dims shape, uint32_t seed) { return {shape, uniform(static_cast<size_t>(count_of(shape)), seed)}; }

}  // namespace

TEST(VjpProducts, BatchEntriesMeetInASharedOrBroadcastOperandsGradient) {
  struct Case {
    const char* what;
    dims a, b;
    int64_t batches, a_step, b_step;  // matrix offsets per entry, in matrices
  } cases[] = {
      {"shared b", {2, 3, 4}, {4, 5}, 2, 1, 0},
      {"broadcast a", {1, 3, 4}, {2, 4, 5}, 2, 0, 1},
      {"batched", {2, 3, 4}, {2, 4, 5}, 2, 1, 1},
  };
  const int64_t m = 3, k = 4, n = 5;
  // Each entry adds what the serial product kernel adds for its matrices.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorded_product p(6, VN_F32, of(c.a, 1), of(c.b, 2));
    ASSERT_NE(p.plan, nullptr);
    std::vector<float> want_a(static_cast<size_t>(count_of(c.a)), 0), want_b(static_cast<size_t>(count_of(c.b)), 0);
    for (int64_t i = 0; i < c.batches; i++)
      vn_dyn_linear_backward_f32(p.src(0) + i * c.a_step * m * k, p.src(1) + i * c.b_step * k * n, p.g() + i * m * n,
                                 want_a.data() + i * c.a_step * m * k, want_b.data() + i * c.b_step * k * n, m, n, k);
    ASSERT_EQ(run_vjp(p.plan, p.b), 0);
    EXPECT_EQ(std::vector<float>(p.grad(0), p.grad(0) + want_a.size()), want_a);
    EXPECT_EQ(std::vector<float>(p.grad(1), p.grad(1) + want_b.size()), want_b);
  }
}

TEST(VjpProducts, BiasGradientIsEachColumnsSumOverTheRows) {
  const operand bias = of({5}, 3);
  recorded_product p(7, VN_F32, of({3, 4}, 1), of({4, 5}, 2), &bias);
  ASSERT_NE(p.plan, nullptr);
  ASSERT_EQ(run_vjp(p.plan, p.b), 0);
  for (int64_t j = 0; j < 5; j++) {
    const double s = static_cast<double>(p.g()[j]) + p.g()[5 + j] + p.g()[10 + j];
    EXPECT_EQ(p.grad(2)[j], static_cast<float>(s)) << j;
  }
}

TEST(VjpProducts, AnEmptyInnerExtentAddsOnlyTheBiasGradient) {
  const operand bias = of({5}, 3);
  recorded_product p(7, VN_F32, {{3, 0}, {}}, {{0, 5}, {}}, &bias);
  ASSERT_NE(p.plan, nullptr);
  ASSERT_EQ(run_vjp(p.plan, p.b), 0);
  for (int64_t j = 0; j < 5; j++)
    EXPECT_EQ(p.grad(2)[j], static_cast<float>(static_cast<double>(p.g()[j]) + p.g()[5 + j] + p.g()[10 + j]));
}

TEST(VjpProducts, F64LinearAddsInF64FromThePlansCopies) {
  const operand bias = of({5}, 3);
  recorded_product p(7, VN_F64, of({3, 4}, 1), of({4, 5}, 2), &bias);
  ASSERT_NE(p.plan, nullptr);
  ASSERT_NE(p.plan->a_copy, nullptr);
  // The sources passed are not read: the plan's copies are.
  const std::vector<double> junk(20, NAN);
  std::vector<double> ga(12, 0), gb(20, 0), gc(5, 0);
  const auto* g = reinterpret_cast<const double*>(p.b.g.data());
  ASSERT_EQ(vn_dyn_tensor_vjp(p.plan, junk.data(), junk.data(), nullptr, g, ga.data(), gb.data(), gc.data()), 0);
  const std::vector<double> a = values_f64(p.in[0]), b = values_f64(p.in[1]);
  for (int64_t r = 0; r < 3; r++)
    for (int64_t c = 0; c < 4; c++) {
      double s = 0;
      for (int64_t j = 0; j < 5; j++) s += g[r * 5 + j] * b[c * 5 + j];
      EXPECT_EQ(ga[r * 4 + c], s);
    }
  for (int64_t c = 0; c < 4; c++)
    for (int64_t j = 0; j < 5; j++) {
      double s = 0;
      for (int64_t r = 0; r < 3; r++) s += a[r * 4 + c] * g[r * 5 + j];
      EXPECT_EQ(gb[c * 5 + j], s);
    }
  for (int64_t j = 0; j < 5; j++) EXPECT_EQ(gc[j], (g[j] + g[5 + j]) + g[10 + j]);
}

TEST(VjpProducts, CsrWithAnEmptyDenseMatrixTouchesNothing) {
  const int32_t row_ptr[] = {0, 0, 0};
  const int64_t zero = 0;
  const int64_t dense_shape[] = {3, 0};
  vn_tensor* values = vn_dyn_tensor_create(VN_F32, 1, &zero, nullptr);
  vn_tensor* dense = vn_dyn_tensor_create(VN_F32, 2, dense_shape, nullptr);
  vn_dyn_tensor_track_buffer(values);
  vn_tensor* out = vn_dyn_tensor_csr_matmul(values, dense, row_ptr, nullptr, 2, 0);
  ASSERT_NE(out, nullptr);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(171, out, values, dense, nullptr);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // The same for a hand-made plan with an out gradient but an empty dense side.
  vn_vjp_plan empty_b = *plan;
  empty_b.op.count = 1;
  empty_b.a_count = 1;
  float g = 1, ga = 5;
  EXPECT_EQ(vn_dyn_tensor_vjp(&empty_b, &g, nullptr, nullptr, &g, &ga, nullptr, nullptr), 0);
  EXPECT_EQ(ga, 5);
  vn_dyn_tensor_vjp_free(plan);
  for (vn_tensor* t : {values, dense, out}) vn_dyn_tensor_free(t);
}

TEST(VjpProducts, ParallelAndSerialPathsGiveTheSameBits) {
  // 96 x 160 x 144 units: enough for the pool to split.
  const int64_t m = 96, k = 160, n = 144;
  const operand bias = of({n}, 3);
  recorded_product p(7, VN_F32, of({m, k}, 1), of({k, n}, 2), &bias);
  ASSERT_NE(p.plan, nullptr);
  with_threads(8, [&] { ASSERT_EQ(run_vjp(p.plan, p.b), 0); });

  // The same call with the bias gradient lying over a's last element:
  // the buffer check sends it down the serial path.
  std::vector<float> a_and_bias(static_cast<size_t>(m * k + n - 1), 0);
  std::memcpy(a_and_bias.data(), p.src(0), static_cast<size_t>(m * k) * 4);
  std::vector<float> ga(static_cast<size_t>(m * k), 0), gb(static_cast<size_t>(k * n), 0);
  float* gc = a_and_bias.data() + m * k - 1;
  ASSERT_EQ(vn_dyn_vjp_buffers_ok(p.plan, a_and_bias.data(), p.src(1), p.g(), ga.data(), gb.data(), gc), 0);
  with_threads(8, [&] {
    ASSERT_EQ(vn_dyn_tensor_vjp(p.plan, a_and_bias.data(), p.src(1), nullptr, p.g(), ga.data(), gb.data(), gc), 0);
  });
  EXPECT_EQ(ga, std::vector<float>(p.grad(0), p.grad(0) + m * k));
  EXPECT_EQ(gb, std::vector<float>(p.grad(1), p.grad(1) + k * n));
}

TEST(VjpProducts, Nf4WithOnlyTheBiasGradientAddsTheColumnSums) {
  // W [4, 2] in NF4 codes: a word of codes, one of absmax bytes, the scale.
  uint32_t words[3] = {0x7A3F15C9, 200, 0};
  const float scale = 1.5f;
  std::memcpy(&words[2], &scale, 4);
  const int64_t three = 3;
  vn_tensor* w = vn_dyn_tensor_create(VN_F32, 1, &three, words);
  vn_tensor* x = tensor_of(of({3, 4}, 1), VN_F32);
  vn_tensor* bias = tensor_of(of({2}, 2), VN_F32);
  vn_tensor* out = vn_dyn_tensor_nf4_linear(x, w, bias);
  ASSERT_NE(out, nullptr);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(168, out, x, bias, nullptr);
  ASSERT_NE(plan, nullptr);
  const std::vector<float> g = {1, 2, 3, 4, 5, 6e-8f};
  std::vector<float> gb = {0.5f, 0.5f};
  ASSERT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, g.data(), nullptr, gb.data(), nullptr), 0);
  EXPECT_EQ(gb, std::vector<float>({9.5f, static_cast<float>(0.5 + (2.0 + 4.0 + static_cast<double>(6e-8f)))}));
  // The weights are read, never written.
  std::vector<uint32_t> after(3);
  vn_dyn_gather_host(after.data(), w);
  EXPECT_EQ(std::memcmp(after.data(), words, sizeof words), 0);
  // Without the out gradient there is nothing to add from.
  EXPECT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, nullptr, nullptr, gb.data(), nullptr), -1);
  vn_dyn_tensor_vjp_free(plan);
  for (vn_tensor* t : {w, x, bias, out}) vn_dyn_tensor_free(t);
}
