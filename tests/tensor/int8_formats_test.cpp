// vn-sanitize: address
// Int8 weight formats: the quantisation rule in its scalar and AVX2 forms,
// packing dense weights, the q8 conversions, the interleaved layout and its
// way back to the canonical one.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "fake_device.h"
#include "quant_fixtures.h"

namespace {

using namespace vn_tensor_test;

using quantizer = bool (*)(vn_int8_block*, const float*, int64_t, int64_t);

// The quantisers this machine can run.
std::vector<quantizer> quantizers() {
  // The AVX2 form is added only where the processor has the instructions, since calling it
  // elsewhere would fault. The scalar form is present on every machine.
  std::vector<quantizer> v{vn_int8_quantize_block};
  if (vn_simd_avx2()) v.push_back(vn_int8_quantize_block_avx2);
  return v;
}

struct quant_case {
  const char* what;
  std::vector<float> x;  // padded with zeros to 32
  float scale;
  std::vector<int> q;  // the leading values
};

TEST(Int8Quantize, FollowsTheRuleInEveryForm) {
  // The smallest positive f32. Divided by 127 it rounds to zero, which could not serve as a scale.
  const float tiny = std::ldexp(1.0f, -149);
  // The scale is the largest magnitude over 127, and each value is divided by it and rounded. For
  // {-254, 1, 3, 2} it is 254 / 127 = 2, so 1 becomes 0.5 and rounds to 1, and 3 becomes 1.5 and
  // rounds to 2.
  const quant_case cases[] = {
      {"halves round away from zero", {127, 2.5f, -2.5f, 0.5f, -0.5f, 0.49f}, 1.0f, {127, 3, -3, 1, -1, 0}},
      {"the largest magnitude becomes -127", {-254, 1, 3, 2}, 2.0f, {-127, 1, 2, 1}},
      {"all zeros get scale 1", {0, -0.0f}, 1.0f, {0, 0}},
      {"a scale that underflows becomes 1", {tiny, -tiny}, 1.0f, {0, 0}},
  };
  for (quantizer fn : quantizers())
    for (const auto& c : cases) {
      std::vector<float> x = c.x;
      // The call below reads 32 values, more than the cases list. Zeros never raise the largest
      // magnitude, so the scale is unaffected.
      x.resize(32, 0.0f);
      vn_int8_block b;
      ASSERT_TRUE(fn(&b, x.data(), 32, 1)) << c.what;
      EXPECT_EQ(b.scale, c.scale) << c.what;
      for (size_t i = 0; i < c.q.size(); i++) EXPECT_EQ(b.q[i], c.q[i]) << c.what << " value " << i;
    }
}

TEST(Int8Quantize, RefusesNonFiniteValuesInEveryForm) {
  for (quantizer fn : quantizers())
    for (float bad : {INFINITY, -INFINITY, NAN})
      for (int at : {0, 17, 31}) {
        std::vector<float> x(32, 1.0f);
        // Positions 0, 17 and 31 fall into the first, third and last group of eight floats, so a
        // vector form that skips part of the block when checking would be caught.
        x[at] = bad;
        vn_int8_block b;
        EXPECT_FALSE(fn(&b, x.data(), 32, 1)) << bad << " at " << at;
      }
}

TEST(Int8Quantize, ScalarAndAvx2GiveTheSameBytes) {
  if (!vn_simd_avx2()) GTEST_SKIP() << "no AVX2";
  // Fixed seeds here and in random_f32 make a failing round repeatable by its number.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    std::vector<float> x = random_f32(32, static_cast<uint32_t>(round), -3.0f, 3.0f);
    // Values that land on halves after scaling, and one-sided blocks.
    if (round % 3 == 0)
      for (auto& v : x) v = std::round(v * 2.0f) / 2.0f;
    // The other values lie within 3 of zero, so 63.5 is the largest and the scale is exactly 63.5
    // / 127 = 0.5.
    if (round % 5 == 0) x[rng() % 32] = 63.5f;
    if (round % 7 == 0)
      for (auto& v : x) v = std::ldexp(std::fabs(v), -130);
    vn_int8_block a, b;
    ASSERT_TRUE(vn_int8_quantize_block(&a, x.data(), 32, 1));
    ASSERT_TRUE(vn_int8_quantize_block_avx2(&b, x.data(), 32, 1));
    // Compares the scale's bits along with all 32 values; nearly equal is not enough.
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "round " << round;
  }
}

TEST(Int8Pack, QuantisesEachOutputColumnInBlocksOf32) {
  // K = 33: each row gets a second block with one value and 31 zeros.
  const int64_t k = 33, n = 3;
  std::vector<float> w = random_f32(k * n, 3);
  owned wt(f32_tensor({k, n}, w));
  owned packed(vn_dyn_tensor_int8_pack(wt.get()));
  ASSERT_NE(packed.get(), nullptr);
  ASSERT_TRUE(vn_int8_canonical_ok(packed.get(), k, n, -1));
  // Two 36-byte blocks for each of the three outputs, counted in 4-byte elements: nine per block,
  // 54 in all.
  EXPECT_EQ(packed.get()->count, 9 * 2 * n);
  const vn_int8_block* b = int8_blocks(packed.get());
  for (int64_t c = 0; c < n; c++) {
    std::vector<float> col(32);
    // The weights are stored row by row with K rows of N, so one output's weights lie n floats
    // apart. In the packed form they sit together: output c owns blocks 2c and 2c + 1.
    for (int i = 0; i < 32; i++) col[i] = w[i * n + c];
    vn_int8_block want;
    ASSERT_TRUE(vn_int8_quantize_block(&want, col.data(), 32, 1));
    EXPECT_EQ(std::memcmp(&b[2 * c], &want, 36), 0) << "column " << c;
    // The 33rd weight is alone in its block and so is its largest magnitude: it becomes 127 or
    // -127. Scale 1 is expected to go with a zero weight.
    EXPECT_EQ(b[2 * c + 1].q[0], b[2 * c + 1].scale == 1.0f ? 0 : (w[32 * n + c] > 0 ? 127 : -127));
    for (int i = 1; i < 32; i++) EXPECT_EQ(b[2 * c + 1].q[i], 0);
  }
  owned back(vn_dyn_tensor_int8_expand(packed.get(), k, n));
  ASSERT_NE(back.get(), nullptr);
  ASSERT_EQ(back.get()->shape[0], k);
  const std::vector<float> y = host_values(back.get());
  for (int64_t i = 0; i < k; i++)
    for (int64_t c = 0; c < n; c++) {
      const vn_int8_block& blk = b[c * 2 + i / 32];
      // Expanding gives scale times stored value, which is only near the original weight, so the
      // comparison is with the blocks and not with w.
      EXPECT_EQ(y[i * n + c], blk.scale * static_cast<float>(blk.q[i % 32]));
    }
}

TEST(Int8Pack, AStridedViewPacksLikeItsDenseCopy) {
  std::vector<float> w = random_f32(40 * 64, 5);
  owned wide(f32_tensor({40, 64}, w));
  owned view(vn_dyn_tensor_swap_axes(wide.get(), 0, 1));  // [64, 40], strided
  owned dense(vn_dyn_tensor_reshape(view.get(), 2, view.get()->shape));
  owned a(vn_dyn_tensor_int8_pack(view.get())), b(vn_dyn_tensor_int8_pack(dense.get()));
  ASSERT_NE(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);
  // K is 64 and N is 40 after the swap: 40 outputs of two 36-byte blocks.
  EXPECT_EQ(std::memcmp(vn_dyn_element_base(a.get()), vn_dyn_element_base(b.get()), 36 * 2 * 40), 0);
}

TEST(Int8Pack, RefusesWhatIsNotFiniteDenseF32OnTheHost) {
  for (float bad : {INFINITY, NAN}) {
    std::vector<float> w(33 * 2, 1.0f);
    // Element 65 is row 32, column 1: the single real value in that output's second block, so the
    // check has to reach partial blocks too.
    w[65] = bad;
    owned t(f32_tensor({33, 2}, w));
    EXPECT_EQ(vn_dyn_tensor_int8_pack(t.get()), nullptr) << bad;
  }
  owned one_dim(f32_tensor({8}, std::vector<float>(8, 1.0f)));
  EXPECT_EQ(vn_dyn_tensor_int8_pack(one_dim.get()), nullptr);
  const int64_t shape[2] = {4, 4};
  owned f64(vn_dyn_tensor_create(VN_F64, 2, shape, nullptr));
  EXPECT_EQ(vn_dyn_tensor_int8_pack(f64.get()), nullptr);
  EXPECT_EQ(vn_dyn_tensor_int8_pack(nullptr), nullptr);
}

TEST(Int8Sizes, RowBytesAndLimits) {
  // The size is rows x (K / 32 rounded up) x 36, so 2 rows of 33 values take 2 x 2 x 36 = 144
  // bytes. K may be as large as 2^28; one more gives 0.
  struct {
    int64_t rows, k, bytes;
  } cases[] = {{1, 1, 36},
               {2, 33, 144},
               {0, 32, 0},
               {1, 0, 0},
               {1, 1 << 28, 301989888},
               {-1, 32, 0},
               {1, (1 << 28) + 1, 0},
               {29127, 1024, 29127 * 36 * 32}};
  // 0 stands both for an empty matrix and for a refused size, so a caller who must tell them apart
  // has to look at rows and K.
  for (const auto& c : cases) EXPECT_EQ(vn_int8_rows_bytes(c.rows, c.k), c.bytes) << c.rows << " x " << c.k;
}

// The wanted scale and values are looked at only when ok is true.
struct q8_conversion {
  const char* what;
  float scale;
  std::vector<int> q;  // padded with zeros
  bool ok;
  float want_scale;
  std::vector<int> want_q;
};

TEST(Q8ToInt8, KeepsFullRangeBlocksAndRequantisesTheRest) {
  // In the third case the largest weight is 100 x 0.5 = 50, so the new scale is 50 / 127 and -20
  // becomes -50.8, stored as -51. With -128 the scale is 128 / 127, and 60 becomes 59.5 and rounds
  // back to 60. The last case holds a 127 but is not copied, because every weight it stands for is
  // zero.
  const q8_conversion cases[] = {
      {"a negative scale moves onto the values", -0.5f, {127, -3, 5}, true, 0.5f, {-127, 3, -5}},
      {"full range with a positive scale is copied", 0.25f, {-127, 64}, true, 0.25f, {-127, 64}},
      {"short of full range is requantised", 0.5f, {100, -40}, true, 50.0f / 127.0f, {127, -51}},
      {"-128 counts as 128", 1.0f, {-128, 60}, true, 128.0f / 127.0f, {-127, 60}},
      {"an infinite scale fails", INFINITY, {1}, false, 0, {}},
      {"a zero scale gives zeros with scale 1", 0.0f, {127, 1}, true, 1.0f, {0, 0}},
  };
  for (const auto& c : cases) {
    // Clearing the block first supplies the zeros after the listed values; otherwise leftover
    // bytes could change the largest magnitude.
    vn_q8_block in{};
    in.scale = vn_f32_to_f16(c.scale);
    for (size_t i = 0; i < c.q.size(); i++) in.q[i] = static_cast<int8_t>(c.q[i]);
    vn_int8_block out;
    ASSERT_EQ(vn_q8_block_to_int8(&out, &in), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_FLOAT_EQ(out.scale, c.want_scale) << c.what;
    for (size_t i = 0; i < c.want_q.size(); i++) EXPECT_EQ(out.q[i], c.want_q[i]) << c.what << " value " << i;
  }
}

TEST(Int8PackQ8, RowsModeConvertsEveryBlock) {
  const int64_t k = 64, n = 3;
  const auto blocks = random_q8(n * k / 32, 11);
  owned q(q8_tensor(blocks));
  owned packed(vn_dyn_tensor_int8_pack_q8_rows(q.get(), k, n));
  ASSERT_NE(packed.get(), nullptr);
  ASSERT_TRUE(vn_int8_canonical_ok(packed.get(), k, n, -1));
  for (size_t i = 0; i < blocks.size(); i++) {
    vn_int8_block want;
    ASSERT_TRUE(vn_q8_block_to_int8(&want, &blocks[i]));
    // The block order is kept as well as the contents: block i of the input becomes block i of the
    // output.
    EXPECT_EQ(std::memcmp(&int8_blocks(packed.get())[i], &want, 36), 0) << "block " << i;
  }
  EXPECT_EQ(vn_dyn_tensor_int8_pack_q8_profile(q.get(), k, n, 2), nullptr) << "mode 2";
  // Two outputs of 48 values match the 96 exactly, so only the K that is no multiple of 32 can
  // cause the refusal.
  owned q48(q8_tensor(random_q8(3, 1)));  // 96 values, K = 48 not a multiple of 32
  EXPECT_EQ(vn_dyn_tensor_int8_pack_q8_rows(q48.get(), 48, 2), nullptr);
  EXPECT_EQ(vn_dyn_tensor_int8_pack_q8_rows(q.get(), k, n + 1), nullptr) << "wrong N";
}

TEST(Int8PackQ8, ProfileModeGivesTheInterleavedFormOnlyWithAvxVnni) {
  const int64_t k = 64, n = 16;
  owned q(q8_tensor(random_q8(n * k / 32, 12, true)));
  owned packed(vn_dyn_tensor_int8_pack_q8_profile(q.get(), k, n, 1));
  ASSERT_NE(packed.get(), nullptr);
  // The number of dimensions tells the forms apart: 2 for interleaved, 1 for canonical.
  EXPECT_EQ(packed.get()->ndim, vn_simd_avx_vnni() ? 2 : 1);
  at_level portable(VN_LEVEL_PORTABLE);
  owned forced(vn_dyn_tensor_int8_pack_q8_profile(q.get(), k, n, 1));
  ASSERT_NE(forced.get(), nullptr);
  EXPECT_EQ(forced.get()->ndim, 1) << "the level switch hides AVX-VNNI";
}

TEST(Int8Interleave, HoldsTheSameWeightsAsTheCanonicalForm) {
  // Full-range blocks are copied, the others requantised where their new
  // scale survives f16 (2^-k scales do).
  const int64_t k = 96, n = 16;
  auto blocks = random_q8(n * k / 32, 13, true);
  for (size_t i = 0; i < blocks.size(); i += 5) {
    blocks[i].scale = vn_f32_to_f16(-0.25f);  // negated on the way
    blocks[i].q[3] = 127;
  }
  owned q(q8_tensor(blocks));
  owned inter(vn_int8_interleave_q8(q.get(), k, n));
  ASSERT_NE(inter.get(), nullptr);
  ASSERT_TRUE(vn_int8_interleaved_ok(inter.get(), k, n));
  EXPECT_FALSE(vn_int8_canonical_ok(inter.get(), k, n, -1));
  // Scale bits copied unchanged; quad t of row r at byte 16 + 32t + 4r.
  const auto* g = static_cast<const vn_int8_interleaved_group*>(vn_dyn_element_base(inter.get()));
  // With K = 96 each output has three blocks, so this is block 1 of output 2. Group 1 holds block
  // 1 of the first eight outputs: groups advance along K before moving to the next eight.
  EXPECT_EQ(g[1].scale[2], blocks[2 * 3 + 1].scale);
  // Quad 5 is bytes 20 to 23 of the block. In the group it starts at 32 x 5 + 4 x 2 = 168, counted
  // from behind the 16 bytes of scales.
  EXPECT_EQ(std::memcmp(g[1].q + 32 * 5 + 4 * 2, blocks[2 * 3 + 1].q + 20, 4), 0);

  owned canonical(vn_dyn_tensor_int8_canonical(inter.get(), k, n));
  owned rows(vn_dyn_tensor_int8_pack_q8_rows(q.get(), k, n));
  ASSERT_NE(canonical.get(), nullptr);
  ASSERT_NE(rows.get(), nullptr);
  // Going through the interleaved form and back must give the same bytes as converting the q8
  // blocks directly: 16 outputs of three blocks.
  EXPECT_EQ(std::memcmp(vn_dyn_element_base(canonical.get()), vn_dyn_element_base(rows.get()), 36 * 3 * n), 0);
  owned e1(vn_dyn_tensor_int8_expand(inter.get(), k, n)), e2(vn_dyn_tensor_int8_expand(rows.get(), k, n));
  ASSERT_NE(e1.get(), nullptr);
  EXPECT_EQ(host_values(e1.get()), host_values(e2.get()));
}

TEST(Int8Interleave, RefusesAScaleThatDoesNotSurviveF16) {
  // Values 0..100 at scale 0.5: the new scale 50/127 has no exact f16.
  std::vector<vn_q8_block> blocks = random_q8(8, 14, true);
  blocks[5].scale = vn_f32_to_f16(0.5f);
  // The values run from 7 up to 100 and never reach 127, so this block cannot simply be copied.
  for (int i = 0; i < 32; i++) blocks[5].q[i] = static_cast<int8_t>(i * 3 + 7);
  blocks[5].q[0] = 100;
  owned q(q8_tensor(blocks));
  // One such block out of eight is enough to refuse the whole matrix.
  EXPECT_EQ(vn_int8_interleave_q8(q.get(), 32, 8), nullptr);
  // The profile export then gives the canonical form on any processor.
  owned packed(vn_dyn_tensor_int8_pack_q8_profile(q.get(), 32, 8, 1));
  ASSERT_NE(packed.get(), nullptr);
  EXPECT_EQ(packed.get()->ndim, 1);
}

TEST(Int8Canonical, SharesAHostMatrixAndRefusesOthers) {
  owned w(f32_tensor({40, 8}, random_f32(320, 15)));
  owned packed(vn_dyn_tensor_int8_pack(w.get()));
  owned again(vn_dyn_tensor_int8_canonical(packed.get(), 40, 8));
  ASSERT_NE(again.get(), nullptr);
  // The result is a tensor of its own over the same storage, so both have to be freed.
  EXPECT_NE(again.get(), packed.get());
  EXPECT_EQ(again.get()->values, packed.get()->values);
  EXPECT_EQ(vn_dyn_tensor_int8_canonical(packed.get(), 40, 9), nullptr);
  // 65 values would need three blocks per output where the matrix has two.
  EXPECT_EQ(vn_dyn_tensor_int8_canonical(packed.get(), 65, 8), nullptr);
  EXPECT_EQ(vn_dyn_tensor_int8_expand(packed.get(), 40, 0), nullptr);
}

class Int8Device : public FakeDevice {};

TEST_F(Int8Device, CanonicalOfADeviceMatrixIsRefused) {
  owned w(f32_tensor({32, 8}, random_f32(256, 16)));
  owned packed(vn_dyn_tensor_int8_pack(w.get()));
  owned on_device(vn_dyn_tensor_transfer(packed.get(), 1, 0));
  ASSERT_NE(on_device.get(), nullptr);
  // The layout check itself accepts device memory. Its last argument is the expected device, with
  // -1 for the host, so the refusals below come from the conversions.
  EXPECT_TRUE(vn_int8_canonical_ok(on_device.get(), 32, 8, 0));
  EXPECT_EQ(vn_dyn_tensor_int8_canonical(on_device.get(), 32, 8), nullptr);
  EXPECT_EQ(vn_dyn_tensor_int8_expand(on_device.get(), 32, 8), nullptr);
}

}  // namespace
