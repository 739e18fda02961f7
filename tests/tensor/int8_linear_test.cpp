// vn-sanitize: address thread
// The int8 linear layer: every worker this machine can run against the
// output formula computed here in integers and f64, the front end's
// choices, refusals and ReLU, and the device call.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "fake_device.h"
#include "quant_fixtures.h"

namespace {

using namespace vn_tensor_test;

// x quantised row by row with the scalar rule.
std::vector<vn_int8_block> quantised_rows(const std::vector<float>& x, int64_t m, int64_t k) {
  // Rounded up, so K = 33 gives two blocks. Each row starts a new block, and its last one is
  // quantised from the K - 32b values that are left, here a single one.
  const int64_t nb = (k + 31) / 32;
  std::vector<vn_int8_block> q(m * nb);
  for (int64_t r = 0; r < m; r++)
    for (int64_t b = 0; b < nb; b++)
      EXPECT_TRUE(
          vn_int8_quantize_block(&q[r * nb + b], x.data() + r * k + 32 * b, std::min<int64_t>(32, k - 32 * b), 1));
  return q;
}

// The formula: from the bias, per block (w scale x x scale) x integer dot.
std::vector<float> formula(const std::vector<vn_int8_block>& x, const vn_int8_block* w, const std::vector<float>& bias,
                           int64_t m, int64_t nb, int64_t n, bool relu) {
  std::vector<float> y(m * n);
  for (int64_t r = 0; r < m; r++)
    for (int64_t c = 0; c < n; c++) {
      // The order of the arithmetic is part of the contract, because results are compared bit by
      // bit: start from the bias, add block after block in f64, and round to f32 once at the end.
      // The product of two f32 scales is exact in f64.
      double acc = bias[c];
      for (int64_t b = 0; b < nb; b++) {
        // The dot product is exact: 32 products of at most 127 x 127 sum to no more than 516,128.
        int64_t dot = 0;
        for (int i = 0; i < 32; i++) dot += int64_t{x[r * nb + b].q[i]} * int64_t{w[c * nb + b].q[i]};
        acc = acc + (double(w[c * nb + b].scale) * double(x[r * nb + b].scale)) * double(dot);
      }
      float v = static_cast<float>(acc);
      // ReLU acts on the rounded value. A negative zero is not below zero and so keeps its sign
      // bit.
      y[r * n + c] = relu && v < 0 ? 0.0f : v;
    }
  return y;
}

// Comparing bits tells 0 from -0, which a float comparison would not. A failed ASSERT leaves only
// this helper, so the calling test carries on.
void expect_same_bits(const float* got, const std::vector<float>& want, const std::string& what) {
  for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(f32_bits(got[i]), f32_bits(want[i])) << what << " output " << i;
}

// The interleaved flag selects the weight layout the worker reads. With pairs set, one unit of its
// range covers two input rows instead of one, so the range must be computed to match.
struct worker {
  const char* name;
  vn_range_fn fn;
  bool interleaved, pairs;
  int (*available)();
};

// Fills the availability slot of the generic worker, which needs no special instructions.
int always() { return 1; }

const worker kWorkers[] = {
    {"generic", vn_int8_linear_worker_generic, false, false, always},
    {"avx2", vn_int8_linear_worker_avx2, false, false, vn_simd_avx2},
    {"vnni", vn_int8_linear_worker_vnni, false, false, vn_simd_avx_vnni_bit},
    {"interleaved one row", vn_int8_linear_worker_interleaved_row, true, false, vn_simd_avx_vnni},
    {"interleaved two rows", vn_int8_linear_worker_interleaved, true, true, vn_simd_avx_vnni},
};

struct shape_case {
  int64_t m, k, n;
};

TEST(Int8LinearWorkers, EveryWorkerGivesTheFormulasBits) {
  // N = 40: a tile of 32 and one of 8; odd M; K = 33 and K = 100 end in a
  // partial block.
  const shape_case shapes[] = {{1, 64, 40}, {3, 33, 40}, {5, 100, 16}, {2, 256, 72}};
  for (const worker& wk : kWorkers) {
    if (!wk.available()) {
      std::printf("skipping the %s worker: the processor lacks its instructions\n", wk.name);
      continue;
    }
    for (const auto& s : shapes) {
      // The interleaved form needs K in whole blocks and N in groups of eight, which leaves the
      // first and last shapes.
      if (wk.interleaved && (s.k % 32 != 0 || s.n % 8 != 0)) continue;
      const int64_t nb = (s.k + 31) / 32;
      const auto x = random_f32(s.m * s.k, 21), bias = random_f32(s.n, 22);
      const auto qx = quantised_rows(x, s.m, s.k);
      // Weights through q8 so that the interleaved form holds the same ones.
      owned q(q8_tensor(random_q8(s.n * nb, 23, true)));
      // The q8 route takes only whole blocks, so for K = 33 and K = 100 the weights are packed
      // from floats instead.
      owned canonical(s.k % 32 == 0
                          ? vn_dyn_tensor_int8_pack_q8_rows(q.get(), s.k, s.n)
                          : vn_dyn_tensor_int8_pack(owned(f32_tensor({s.k, s.n}, random_f32(s.k * s.n, 24))).get()));
      ASSERT_NE(canonical.get(), nullptr);
      owned inter(wk.interleaved ? vn_int8_interleave_q8(q.get(), s.k, s.n) : nullptr);
      for (bool relu : {false, true}) {
        // Starting from -1 makes an output that a worker skips stand out, above all with ReLU,
        // where no result can be negative.
        std::vector<float> out(s.m * s.n, -1.0f);
        const int64_t tiles = (s.n + 31) / 32;
        // The job only points to the rows, weights, bias and output, so all of them must stay
        // alive until the worker returns.
        vn_int8_linear_job job{
            qx.data(),   wk.interleaved ? vn_dyn_element_base(inter.get()) : vn_dyn_element_base(canonical.get()),
            bias.data(), out.data(),
            s.n,         nb,
            s.m,         vn_int8_dot32,
            relu ? 1 : 0};
        // The range counts tiles times rows: N = 72 has three tiles, so M = 2 makes six units, or
        // three for the worker that takes rows in pairs. With an odd M the last pair holds one
        // row.
        wk.fn(&job, 0, tiles * (wk.pairs ? (s.m + 1) / 2 : s.m));
        expect_same_bits(out.data(), formula(qx, int8_blocks(canonical.get()), bias, s.m, nb, s.n, relu),
                         std::string(wk.name) + " M=" + std::to_string(s.m) + " K=" + std::to_string(s.k));
      }
    }
  }
}

TEST(Int8Linear, GivesTheSameBitsAtEveryLevelAndThreadCount) {
  // These sizes also leave uneven ends: 260 values are eight full blocks and one of 4, 600 outputs
  // are 18 full tiles and one of 24, and 15 rows do not pair up.
  const int64_t m = 15, k = 260, n = 600;  // enough work for the pool's threads
  const auto x = random_f32(m * k, 31), bias = random_f32(n, 32);
  owned w(vn_dyn_tensor_int8_pack(owned(f32_tensor({k, n}, random_f32(k * n, 33))).get()));
  owned xt(f32_tensor({m, k}, x)), bt(f32_tensor({n}, bias));
  // Computed once, outside the loops, so every level and thread count is held to the same bits;
  // splitting the work must not change the result.
  const auto want = formula(quantised_rows(x, m, k), int8_blocks(w.get()), bias, m, (k + 31) / 32, n, false);
  for (vn_level level : levels())
    for (int64_t threads : {1, 4}) {
      at_level at(level);
      with_threads(threads, [&] {
        owned y(vn_dyn_tensor_int8_linear(xt.get(), w.get(), bt.get(), k, 0));
        ASSERT_NE(y.get(), nullptr);
        EXPECT_EQ(y.get()->shape[1], n);
        expect_same_bits(host_values(y.get()).data(), want, "level " + std::to_string(level));
      });
    }
}

TEST(Int8Linear, ReluClearsNegativeOutputsToPositiveZero) {
  const int64_t k = 32, n = 8;
  owned w(vn_dyn_tensor_int8_pack(owned(f32_tensor({k, n}, random_f32(k * n, 34))).get()));
  owned x(f32_tensor({3, k}, random_f32(3 * k, 35))), bias(f32_tensor({n}, random_f32(n, 36)));
  owned plain(vn_dyn_tensor_int8_linear(x.get(), w.get(), bias.get(), k, 0));
  owned relu(vn_dyn_tensor_int8_linear(x.get(), w.get(), bias.get(), k, 1));
  ASSERT_NE(relu.get(), nullptr);
  const auto a = host_values(plain.get()), b = host_values(relu.get());
  int negatives = 0;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] < 0) negatives++;
    // A cleared output must be all zero bits, while the others keep theirs exactly.
    EXPECT_EQ(f32_bits(b[i]), a[i] < 0 ? 0u : f32_bits(a[i]));
  }
  // Without a negative output in the plain run, the comparison above would prove nothing about
  // ReLU.
  EXPECT_GT(negatives, 0);
  EXPECT_EQ(vn_dyn_tensor_int8_linear(x.get(), w.get(), bias.get(), k, 2), nullptr) << "relu 2";
}

TEST(Int8Linear, RefusesNonFiniteInputsAndMismatchedOperands) {
  const int64_t k = 33, n = 8;
  owned w(vn_dyn_tensor_int8_pack(owned(f32_tensor({k, n}, random_f32(k * n, 37))).get()));
  owned bias(f32_tensor({n}, random_f32(n, 38)));
  for (float bad : {INFINITY, NAN}) {
    auto v = random_f32(2 * k, 39);
    v[k + 32] = bad;  // the one value of row 1's second block
    owned x(f32_tensor({2, k}, v));
    EXPECT_EQ(vn_dyn_tensor_int8_linear(x.get(), w.get(), bias.get(), k, 0), nullptr) << bad;
  }
  owned x(f32_tensor({2, k}, random_f32(2 * k, 40)));
  owned bias9(f32_tensor({9}, random_f32(9, 41)));
  EXPECT_EQ(vn_dyn_tensor_int8_linear(x.get(), w.get(), bias9.get(), k, 0), nullptr) << "N";
  // The operands hold 33 values per row, so a K of 32 is refused rather than used to read part of
  // them.
  EXPECT_EQ(vn_dyn_tensor_int8_linear(x.get(), w.get(), bias.get(), 32, 0), nullptr) << "K";
  EXPECT_EQ(vn_dyn_tensor_int8_linear(x.get(), nullptr, bias.get(), k, 0), nullptr);
}

TEST(Int8Linear, InterleavedWeightsNeedAvxVnniAndMatchTheirCanonicalForm) {
  const int64_t m = 3, k = 64, n = 16;
  owned q(q8_tensor(random_q8(n * k / 32, 42, true)));
  // Building the interleaved form and turning it back do not need AVX-VNNI; only multiplying with
  // it does.
  owned inter(vn_int8_interleave_q8(q.get(), k, n));
  owned canonical(vn_dyn_tensor_int8_canonical(inter.get(), k, n));
  ASSERT_NE(canonical.get(), nullptr);
  owned x(f32_tensor({m, k}, random_f32(m * k, 43))), bias(f32_tensor({n}, random_f32(n, 44)));
  owned ref(vn_dyn_tensor_int8_linear(x.get(), canonical.get(), bias.get(), k, 0));
  ASSERT_NE(ref.get(), nullptr);
  {
    // The lower level lasts until the closing brace, so the checks after it see the processor's
    // real abilities again.
    at_level portable(VN_LEVEL_PORTABLE);
    // Canonical weights run at every level, but interleaved ones have no portable worker. A caller
    // without AVX-VNNI must convert them with vn_dyn_tensor_int8_canonical first.
    EXPECT_EQ(vn_dyn_tensor_int8_linear(x.get(), inter.get(), bias.get(), k, 0), nullptr) << "no fallback";
  }
  if (!vn_simd_avx_vnni()) {
    EXPECT_EQ(vn_dyn_tensor_int8_linear(x.get(), inter.get(), bias.get(), k, 0), nullptr);
    GTEST_SKIP() << "the processor lacks AVX-VNNI";
  }
  owned y(vn_dyn_tensor_int8_linear(x.get(), inter.get(), bias.get(), k, 0));
  ASSERT_NE(y.get(), nullptr);
  EXPECT_EQ(host_values(y.get()), host_values(ref.get()));
}

class Int8LinearDevice : public FakeDevice {};

TEST_F(Int8LinearDevice, IsOneBackendCallWithAScratchForTheQuantisedRows) {
  const int64_t k = 40, n = 8;
  owned host_w(vn_dyn_tensor_int8_pack(owned(f32_tensor({k, n}, random_f32(k * n, 45))).get()));
  owned w(vn_dyn_tensor_transfer(host_w.get(), 1, 1));
  // Naming the storage makes the log show W for this pointer, so the expected line can be written
  // out in full.
  fake_vlgpu_name(w.get()->values->data, "W");
  owned x(to_device(f32_tensor({3, k}, random_f32(3 * k, 46)), "x", 1));
  owned bias(to_device(f32_tensor({n}, random_f32(n, 47)), "bias", 1));
  start_log();
  {
    owned y(vn_dyn_tensor_int8_linear(x.get(), w.get(), bias.get(), k, 1));
    ASSERT_NE(y.get(), nullptr);
  }
  // The last four numbers are M, K, N and the ReLU flag.
  EXPECT_EQ(kernel_log(), "gpu_int8_linear x W bias dev dev 3 40 8 1\n");
  // K = 40 takes two blocks per row, the second one partial, so the scratch is 216 bytes.
  EXPECT_NE(std::string(fake_vlgpu_log()).find("cuda_malloc 216 1"), std::string::npos) << "3 rows x 2 blocks x 36";
  fake_vlgpu_fail("gpu_int8_linear", 0, 4);
  // A failing kernel gives null, not a tensor with unfinished contents.
  EXPECT_EQ(vn_dyn_tensor_int8_linear(x.get(), w.get(), bias.get(), k, 0), nullptr);
  // The input and bias are on device 1 and the weights are not: operands are never moved to match,
  // the call is refused.
  EXPECT_EQ(vn_dyn_tensor_int8_linear(x.get(), host_w.get(), bias.get(), k, 0), nullptr) << "weights on the host";
}

}  // namespace
