// vn-sanitize: address thread
// q8 layers: the input-major layer against the dense layer over the
// dequantised weights, the output-major layer against the fused formula in
// both its forms, embedding rows, expansion, the refusals and the device
// calls.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "fake_device.h"
#include "quant_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Expands blocks in storage order, 32 values each, so w[i] comes from block i / 32. Each value is
// the int8 times its block's half-precision scale, in f32.
std::vector<float> dequantised(const std::vector<vn_q8_block>& blocks) {
  std::vector<float> w;
  for (const auto& b : blocks)
    for (int8_t q : b.q) w.push_back(static_cast<float>(q) * vn_f16_to_f32(b.scale));
  return w;
}

// y[m][n] = bias[n] + the sum over k in order of w(k, n) x[m][k], in f64.
std::vector<float> dense_reference(const std::vector<float>& x, const std::vector<float>& w,
                                   const std::vector<float>& bias, int64_t m, int64_t k, int64_t n, bool output_major) {
  std::vector<float> y(m * n);
  for (int64_t r = 0; r < m; r++)
    for (int64_t c = 0; c < n; c++) {
      // Accumulates in f64 and rounds to f32 once, after the bias is added last. The order
      // matters, since the input-major test compares bits.
      double acc = 0;
      for (int64_t i = 0; i < k; i++)
        acc = acc + static_cast<double>(output_major ? w[c * k + i] : w[i * n + c]) * static_cast<double>(x[r * k + i]);
      y[r * n + c] = static_cast<float>(static_cast<double>(bias[c]) + acc);
    }
  return y;
}

// The output-major formula with std::fma, written from its description.
std::vector<float> fused_reference(const std::vector<float>& x, const std::vector<vn_q8_block>& w,
                                   const std::vector<float>& bias, int64_t m, int64_t k, int64_t n) {
  // Blocks are output-major: output c owns the k / 32 consecutive blocks from c * nb, so k must be
  // a multiple of 32.
  std::vector<float> y(m * n);
  const int64_t nb = k / 32;
  for (int64_t r = 0; r < m; r++)
    for (int64_t c = 0; c < n; c++) {
      // Eight running sums per output: a block's 32 values are taken in groups of 8, the first
      // four of a group going to u and the last four to v. Value 13 is 8 + 4 + 1, so it lands in
      // v[1].
      double big_u[4] = {}, big_v[4] = {}, dot = 0;
      bool special = false;
      for (int64_t b = 0; b < nb; b++) {
        const vn_q8_block& blk = w[c * nb + b];
        // All exponent bits set in a half-precision scale means infinity or NaN. One such block
        // switches the whole output to the value-by-value sum, not just its own 32 values.
        special |= (blk.scale & 0x7C00) == 0x7C00;
        double u[4] = {}, v[4] = {};
        for (int cc = 0; cc < 4; cc++)
          for (int l = 0; l < 4; l++) {
            u[l] = std::fma(double(x[r * k + 32 * b + 8 * cc + l]), double(blk.q[8 * cc + l]), u[l]);
            v[l] = std::fma(double(x[r * k + 32 * b + 8 * cc + 4 + l]), double(blk.q[8 * cc + 4 + l]), v[l]);
          }
        // The scale is applied once per block to each lane's sum, not to each value, so rounding
        // differs from the dense formula.
        const double s = vn_f16_to_f32(blk.scale);
        for (int l = 0; l < 4; l++) {
          big_u[l] = std::fma(u[l], s, big_u[l]);
          big_v[l] = std::fma(v[l], s, big_v[l]);
        }
      }
      // The lane form would lose a zero weight under an infinite scale, because the zero vanishes
      // in the lane sum before scaling. Here each weight is scaled first, so 0 times infinity
      // gives NaN and reaches the output. The sum restarts from 0 over all k values.
      if (special) {
        for (int64_t i = 0; i < k; i++) {
          const vn_q8_block& blk = w[c * nb + i / 32];
          dot = dot + double(float(blk.q[i % 32]) * vn_f16_to_f32(blk.scale)) * double(x[r * k + i]);
        }
      } else {
        double s[4];
        // This order of additions is part of the result: floating-point addition is not
        // associative, and the outputs are compared bit for bit.
        for (int l = 0; l < 4; l++) s[l] = big_v[l] + big_u[l];
        dot = ((s[0] + s[1]) + s[2]) + s[3];
      }
      y[r * n + c] = static_cast<float>(static_cast<double>(bias[c]) + dot);
    }
  return y;
}

// Compares bits rather than values, so equal NaNs match and +0 differs from -0. The size check
// comes first to keep want[i] in range. A failed ASSERT leaves only this helper, not the calling
// test.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(f32_bits(got[i]), f32_bits(want[i])) << what << " output " << i;
}

struct layer_case {
  int64_t m, k, n;
};

// N = 40 makes blocks cross weight rows; M = 9 gives a short row group.
// The last one is enough work for the pool's threads.
const layer_case kLayers[] = {{1, 8, 40}, {9, 8, 40}, {3, 64, 70}, {9, 96, 130}, {16, 256, 520}};

TEST(Q8Linear, MatchesTheDenseLayerOverTheDequantisedWeightsAtEveryLevel) {
  for (const auto& c : kLayers)
    for (auto [level, threads] : {std::pair{VN_LEVEL_PORTABLE, 1}, std::pair{VN_LEVEL_AVX512, 4}}) {
      at_level at(level);
      // K N must fill whole blocks: 8 x 40 is 320 values, or 10 blocks. The seed depends only on
      // the shape, so both level and thread settings see the same weights.
      const auto blocks = random_q8(c.k * c.n / 32, static_cast<uint32_t>(c.k * c.n));
      const auto x = random_f32(c.m * c.k, 1), bias = random_f32(c.n, 2);
      owned w(q8_tensor(blocks)), xt(f32_tensor({c.m, c.k}, x)), bt(f32_tensor({c.n}, bias));
      with_threads(threads, [&] {
        owned y(vn_dyn_tensor_q8_linear(xt.get(), w.get(), bt.get(), c.k));
        ASSERT_NE(y.get(), nullptr);
        expect_same_bits(host_values(y.get()), dense_reference(x, dequantised(blocks), bias, c.m, c.k, c.n, false),
                         "input-major");
      });
    }
}

TEST(Q8OutputRows, EveryLevelGivesTheFusedFormula) {
  // Each K is a multiple of 32, as this layer needs whole blocks per output; K = 8 from kLayers
  // would not do.
  const layer_case cases[] = {{1, 64, 40}, {9, 64, 70}, {2, 128, 130}, {16, 256, 520}};
  for (const auto& c : cases)
    for (vn_level level : levels())
      for (int64_t threads : {1, 4}) {
        const auto blocks = random_q8(c.k * c.n / 32, static_cast<uint32_t>(c.k + c.n));
        const auto x = random_f32(c.m * c.k, 3), bias = random_f32(c.n, 4);
        owned w(q8_tensor(blocks)), xt(f32_tensor({c.m, c.k}, x)), bt(f32_tensor({c.n}, bias));
        at_level at(level);
        with_threads(threads, [&] {
          owned y(vn_dyn_tensor_q8_output_rows(xt.get(), w.get(), bt.get(), c.k));
          ASSERT_NE(y.get(), nullptr);
          const auto got = host_values(y.get());
          expect_same_bits(got, fused_reference(x, blocks, bias, c.m, c.k, c.n), "fused");
          const auto dense = dense_reference(x, dequantised(blocks), bias, c.m, c.k, c.n, true);
          // A second check that does not share the fused reference's lane layout. The sums are
          // ordered differently, so a tolerance is used: a dense value of 3 allows 4e-5.
          for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], dense[i], 1e-5 * (1 + std::fabs(dense[i])));
        });
      }
}

TEST(Q8OutputRows, ABlockWithAnInfiniteScaleSumsItsOutputValueByValue) {
  const int64_t k = 64, n = 3;
  // Six blocks, two per output, so the changed block 3 affects output 1 alone; outputs 0 and 2
  // still take the lane form. Its value 7 is weighted by input 32 + 7 = 39.
  auto blocks = random_q8(n * k / 32, 5);
  blocks[3].scale = 0x7C00;  // output 1, second block
  blocks[3].q[7] = 0;        // infinity times zero: NaN
  const auto x = random_f32(k, 6), bias = random_f32(n, 7);
  // x has a single extent here, which counts as one row: the reference is called with M = 1.
  owned w(q8_tensor(blocks)), xt(f32_tensor({k}, x)), bt(f32_tensor({n}, bias));
  for (vn_level level : levels()) {
    at_level at(level);
    owned y(vn_dyn_tensor_q8_output_rows(xt.get(), w.get(), bt.get(), k));
    ASSERT_NE(y.get(), nullptr);
    const auto got = host_values(y.get());
    EXPECT_TRUE(std::isnan(got[1]));
    expect_same_bits(got, fused_reference(x, blocks, bias, 1, k, n), "infinite scale");
  }
}

TEST(Q8Layers, RefuseBadShapesAndMatrices) {
  owned x48(f32_tensor({2, 48}, random_f32(96, 8))), bias(f32_tensor({2}, {0, 0}));
  // Three blocks are 96 values, which is 48 x 2. The matrix fits both layers' K N, but an output
  // row of 48 would end halfway through a block, so only the output-major layer refuses it.
  owned w48(q8_tensor(random_q8(3, 9)));
  EXPECT_EQ(vn_dyn_tensor_q8_output_rows(x48.get(), w48.get(), bias.get(), 48), nullptr) << "K = 48";
  EXPECT_NE(owned(vn_dyn_tensor_q8_linear(x48.get(), w48.get(), bias.get(), 48)).get(), nullptr)
      << "the input-major layer takes any K";
  owned x64(f32_tensor({1, 64}, random_f32(64, 10)));
  owned w64(q8_tensor(random_q8(4, 11)));
  EXPECT_NE(owned(vn_dyn_tensor_q8_output_rows(x64.get(), w64.get(), bias.get(), 64)).get(), nullptr) << "K = 64";
  EXPECT_EQ(vn_dyn_tensor_q8_linear(x64.get(), w64.get(), bias.get(), 63), nullptr) << "K not x's last extent";
  // N comes from the bias: three outputs would need 64 x 3 = 192 values, but the matrix holds 128.
  owned bias3(f32_tensor({3}, {0, 0, 0}));
  EXPECT_EQ(vn_dyn_tensor_q8_linear(x64.get(), w64.get(), bias3.get(), 64), nullptr) << "K N not the matrix";
  owned as_f32(f32_tensor({68}, std::vector<float>(68)));
  EXPECT_EQ(vn_dyn_tensor_q8_linear(x64.get(), as_f32.get(), bias.get(), 64), nullptr) << "f32 container";
  // 3 x 5 values are not whole blocks.
  EXPECT_FALSE(vn_q8_matrix_ok(w64.get(), 3, 5, -1));
  EXPECT_EQ(vn_dyn_tensor_q8_expand(w48.get(), 3, 5), nullptr);
  // 2 x 64 is exactly the four blocks held. The next check changes only the device argument, where
  // -1 stands for the host.
  EXPECT_TRUE(vn_q8_matrix_ok(w64.get(), 2, 64, -1));
  EXPECT_FALSE(vn_q8_matrix_ok(w64.get(), 2, 64, 0)) << "not on that device";
}

TEST(Q8Embedding, GivesTheDequantisedRowsAndRefusesIdsOutOfRange) {
  // 4 x 40 is 160 values, or 5 blocks. Row 3 starts at value 120, which is value 24 of block 3.
  const int64_t vocab = 4, dim = 40;  // rows that start inside a block
  const auto blocks = random_q8(vocab * dim / 32, 12);
  const auto w = dequantised(blocks);
  owned table(q8_tensor(blocks));
  // Out of order and with a repeat, so rows must follow the ids and not the table.
  const int32_t ids[] = {3, 0, 2, 2};
  const int64_t n = 4;
  owned idt(vn_dyn_tensor_create(VN_I32, 1, &n, ids));
  owned y(vn_dyn_tensor_q8_embedding(table.get(), idt.get(), vocab, dim));
  ASSERT_NE(y.get(), nullptr);
  const auto got = host_values(y.get());
  for (int64_t i = 0; i < n; i++)
    for (int64_t c = 0; c < dim; c++) ASSERT_EQ(got[i * dim + c], w[ids[i] * dim + c]) << i << ", " << c;
  // The first id past the table and the first below it. Each follows a valid id, so checking only
  // the first entry would miss it.
  for (int32_t bad : {4, -1}) {
    const int32_t bad_ids[] = {1, bad};
    const int64_t two = 2;
    owned b(vn_dyn_tensor_create(VN_I32, 1, &two, bad_ids));
    EXPECT_EQ(vn_dyn_tensor_q8_embedding(table.get(), b.get(), vocab, dim), nullptr) << "id " << bad;
  }
  owned as_i64(vn_dyn_tensor_create(VN_I64, 1, &n, nullptr));
  EXPECT_EQ(vn_dyn_tensor_q8_embedding(table.get(), as_i64.get(), vocab, dim), nullptr);
}

TEST(Q8Expand, GivesEveryDequantisedValue) {
  const auto blocks = random_q8(5, 13);
  owned q(q8_tensor(blocks));
  // Rows are cut from the blocks in storage order, so the flat result equals the expanded blocks
  // whatever the row length.
  owned y(vn_dyn_tensor_q8_expand(q.get(), 4, 40));
  ASSERT_NE(y.get(), nullptr);
  EXPECT_EQ(y.get()->shape[0], 4);
  EXPECT_EQ(host_values(y.get()), dequantised(blocks));
}

class Q8Device : public FakeDevice {};

TEST_F(Q8Device, EachLayerIsOneBackendCallOnTheOperandsDevice) {
  owned w(to_device(q8_tensor(random_q8(4, 14)), "W", 1));
  owned x(to_device(f32_tensor({2, 64}, random_f32(128, 15)), "x", 1));
  owned bias(to_device(f32_tensor({2}, {1, 2}), "bias", 1));
  // Starts a fresh log, so each comparison sees only the calls made since.
  start_log();
  {
    owned y(vn_dyn_tensor_q8_output_rows(x.get(), w.get(), bias.get(), 64));
    ASSERT_NE(y.get(), nullptr);
    EXPECT_EQ(vn_tensor_device_of(y.get()), 1);
  }
  // Operands appear under the names given to to_device, the new output as dev, followed by M, K
  // and N.
  EXPECT_EQ(kernel_log(), "gpu_q8_output_rows x W bias dev 2 64 2\n");
  start_log();
  // A backend error makes the layer return null after a single call; it is not tried again.
  fake_vlgpu_fail("gpu_q8_linear", 0, 9);
  EXPECT_EQ(vn_dyn_tensor_q8_linear(x.get(), w.get(), bias.get(), 64), nullptr);
  EXPECT_EQ(fake_vlgpu_calls("gpu_q8_linear"), 1);

  // Id 7 is outside the two rows of the table. The host refuses such ids, but here the call goes
  // through to the backend.
  const int32_t ids[] = {1, 7};
  const int64_t n = 2;
  owned idt(to_device(vn_dyn_tensor_create(VN_I32, 1, &n, ids), "ids", 1));
  start_log();
  owned e(vn_dyn_tensor_q8_embedding(w.get(), idt.get(), 2, 64));
  ASSERT_NE(e.get(), nullptr) << "ids out of range are the backend's business";
  EXPECT_EQ(kernel_log(), "gpu_q8_embedding W ids dev 2 2 64\n");
  owned host_x(f32_tensor({2, 64}, random_f32(128, 16)));
  EXPECT_EQ(vn_dyn_tensor_q8_linear(host_x.get(), w.get(), bias.get(), 64), nullptr) << "mixed devices";
}

}  // namespace
