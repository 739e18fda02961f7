// vn-sanitize: address thread
// NF4 linear: the buffer layout and its checks, the code table, nibble
// order, outputs and the transposed kernel against references written from
// the formula, the weights' lifetime, and the device path.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "fake_device.h"
#include "quant_fixtures.h"

namespace {

using namespace vn_tensor_test;

// An NF4 buffer for K x N weights, built from its parts.
struct nf4_weights {
  // Values 0 to 15, row by row: the weight of input i and output c is element i x N + c.
  std::vector<uint8_t> codes;   // one code per element
  // A group's byte is divided by 255, so 255 leaves the scale whole and 0 makes all its weights
  // zero.
  std::vector<uint8_t> absmax;  // one per 64 elements
  // 16,384 elements are 256 groups of 64.
  std::vector<float> scales;    // one per 16,384 elements

  // The packed form is codes, then absmax bytes, then scales, with the first two parts each
  // rounded up to whole 32-bit words. For 65 elements that is (65 + 7) / 8 = 9 words, (2 + 3) / 4
  // = 1 word and 1 scale, 11 in all.
  std::vector<uint32_t> words() const {
    const size_t e = codes.size(), c = (e + 7) / 8, a = (absmax.size() + 3) / 4;
    std::vector<uint32_t> w(c + a + scales.size(), 0);
    auto* bytes = reinterpret_cast<uint8_t*>(w.data());
    // The even element takes the low four bits of its byte and the odd one the high four. The OR
    // relies on the words starting at zero, which also leaves the padding zero.
    for (size_t i = 0; i < e; i++) bytes[i / 2] |= static_cast<uint8_t>(codes[i] << (4 * (i & 1)));
    std::memcpy(bytes + 4 * c, absmax.data(), absmax.size());
    std::memcpy(w.data() + c + a, scales.data(), 4 * scales.size());
    return w;
  }
  // The tensor is typed f32 only to carry 32-bit words; the code and absmax words are raw bits,
  // not numbers.
  vn_tensor* tensor() const {
    const auto w = words();
    const int64_t n = static_cast<int64_t>(w.size());
    return vn_dyn_tensor_create(VN_F32, 1, &n, w.data());
  }
  // The dequantised weight of element e, from the formula.
  float weight(size_t e) const {
    float t;
    std::memcpy(&t, &vn_nf4_code_bits[codes[e]], 4);
    // The product is formed in f64 in this order and rounded to f32 once. The tests compare bits,
    // so regrouping the factors or rounding earlier could break them.
    return static_cast<float>(double(t) * (double(scales[e / 16384]) * (double(absmax[e / 64]) / 255.0)));
  }
};

nf4_weights random_nf4(int64_t k, int64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // Both counts round up so that a partial group still has its byte and scale: 130 x 130 = 16,900
  // elements need 265 groups and 2 scales.
  const size_t e = static_cast<size_t>(k * n), groups = (e + 63) / 64;
  nf4_weights w{std::vector<uint8_t>(e), std::vector<uint8_t>(groups), std::vector<float>((groups + 255) / 256)};
  for (auto& c : w.codes) c = rng() % 16;
  for (auto& a : w.absmax) a = rng() % 256;
  // Scales run from 0.125 to just under 2, so the buffer passes the check for finite, non-negative
  // scales.
  for (auto& s : w.scales) s = std::ldexp(1.0f + float(rng() % 100) / 100.0f, -int(rng() % 4));
  return w;
}

// Computes y = bias + x W in f64, adding the terms in order of i and the bias last, with one
// rounding to f32 at the end. A kernel that sums in another order may differ in the last bit.
std::vector<float> reference(const nf4_weights& w, const std::vector<float>& x, const std::vector<float>& bias,
                             int64_t m, int64_t k, int64_t n) {
  std::vector<float> y(m * n);
  for (int64_t r = 0; r < m; r++)
    for (int64_t c = 0; c < n; c++) {
      double acc = 0;
      for (int64_t i = 0; i < k; i++) acc = acc + double(w.weight(i * n + c)) * double(x[r * k + i]);
      y[r * n + c] = static_cast<float>(double(bias[c]) + acc);
    }
  return y;
}

TEST(Nf4Codes, TableHoldsThePublishedValuesWithCodeSixOneStepOut) {
  const double published[16] = {-1.0,
                                -0.6961928009986877,
                                -0.5250730514526367,
                                -0.39491748809814453,
                                -0.28444138169288635,
                                -0.18477343022823334,
                                -0.09105003625154495,
                                0.0,
                                0.07958029955625534,
                                0.16093020141124725,
                                0.24611230194568634,
                                0.33791524171829224,
                                0.44070982933044434,
                                0.5626170039176941,
                                0.7229568362236023,
                                1.0};
  for (int c = 0; c < 16; c++) {
    float want = static_cast<float>(published[c]);
    // Shows that the decimal literals survive the conversion to f32, so a mismatch below comes
    // from the table and not from rounding here.
    ASSERT_EQ(double(want), published[c]) << "code " << c << " is an exact f32";
    // Moves one f32 step away from zero, since the value is negative and the direction is -1.
    if (c == 6) want = std::nextafter(want, -1.0f);
    EXPECT_EQ(vn_nf4_code_bits[c], f32_bits(want)) << "code " << c;
  }
  EXPECT_EQ(vn_nf4_code_bits[6], 0xbdba7872u);
}

// Byte 0x7F holds code 15 (value 1) low and code 7 (value 0) high. With absmax 255 / 255 = 1,
// scale 2 and x = 1, the outputs are 1 x 2 x 1 = 2 and 0; swapped nibbles would give {0, 2}.
TEST(Nf4Linear, ReadsTheLowNibbleFirstAndScalesByAbsmaxAndScale) {
  // K = 1, N = 2: element 0 is code 15 (low nibble), element 1 code 7.
  const uint32_t words[3] = {0x7F, 255, 0};
  float two = 2.0f;
  uint32_t buf[3];
  std::memcpy(buf, words, sizeof buf);
  // The scale word must hold the bits of 2.0f, not the integer 2, so it is copied in as bytes.
  std::memcpy(&buf[2], &two, 4);
  const int64_t count = 3;
  owned w(vn_dyn_tensor_create(VN_F32, 1, &count, buf));
  owned x(f32_tensor({1}, {1.0f})), bias(f32_tensor({2}, {0.0f, 0.0f}));
  owned y(vn_dyn_tensor_nf4_linear(x.get(), w.get(), bias.get()));
  ASSERT_NE(y.get(), nullptr);
  EXPECT_EQ(host_values(y.get()), (std::vector<float>{2.0f, 0.0f}));
}

TEST(Nf4Linear, ChecksTheBufferSizeAndScales) {
  // K N = 65: 9 code words, 2 absmax bytes in 1 word, 1 scale.
  const auto w65 = random_nf4(5, 13, 1);
  const auto words = w65.words();
  ASSERT_EQ(words.size(), 11u);
  owned x(f32_tensor({2, 5}, random_f32(10, 2))), bias(f32_tensor({13}, random_f32(13, 3)));
  owned good(w65.tensor());
  EXPECT_NE(owned(vn_dyn_tensor_nf4_linear(x.get(), good.get(), bias.get())).get(), nullptr);
  // A spare word at the end is refused too: the length must match K and N exactly, not merely be
  // enough.
  auto longer = words;
  longer.push_back(0);
  const int64_t twelve = 12;
  owned bad_size(vn_dyn_tensor_create(VN_F32, 1, &twelve, longer.data()));
  EXPECT_EQ(vn_dyn_tensor_nf4_linear(x.get(), bad_size.get(), bias.get()), nullptr);

  // The check goes by value and not by sign bit, so -0 passes while -1, NaN and infinity fail.
  const struct {
    float scale;
    bool ok;
  } scales[] = {{-0.0f, true}, {0.0f, true}, {1.5f, true}, {-1.0f, false}, {NAN, false}, {INFINITY, false}};
  for (const auto& s : scales) {
    nf4_weights w = w65;
    w.scales[0] = s.scale;
    owned t(w.tensor());
    owned y(vn_dyn_tensor_nf4_linear(x.get(), t.get(), bias.get()));
    EXPECT_EQ(y.get() != nullptr, s.ok) << "scale " << s.scale;
  }
  // A slice over all 11 words is as good as the tensor itself, but one starting at word 1 has only
  // 10 and is refused.
  owned view(vn_dyn_tensor_slice(good.get(), 0, 0, 11, 1));
  EXPECT_NE(owned(vn_dyn_tensor_nf4_linear(x.get(), view.get(), bias.get())).get(), nullptr);
  owned shorter(vn_dyn_tensor_slice(good.get(), 0, 1, 11, 1));
  EXPECT_EQ(vn_dyn_tensor_nf4_linear(x.get(), shorter.get(), bias.get()), nullptr) << "offset";
}

TEST(Nf4Linear, MatchesTheReferenceAcrossGroupsScalesLevelsAndThreads) {
  // 130 x 130 weights span two scales; 9 rows make a short row group.
  const struct {
    // The shapes also cover uneven edges. 7 x 40 = 280 weights end in a group of 24, and with N =
    // 33 the second row starts at element 33, in the high half of a byte and in the middle of a
    // group.
    int64_t m, k, n;
  } cases[] = {{9, 130, 130}, {1, 7, 40}, {17, 64, 33}, {16, 256, 520}};  // the last is worth threads
  for (const auto& c : cases)
    for (auto [level, threads] : {std::pair{VN_LEVEL_PORTABLE, 1}, std::pair{VN_LEVEL_AVX512, 4}}) {
      at_level at(level);
      const auto w = random_nf4(c.k, c.n, uint32_t(c.k * c.n));
      const auto x = random_f32(c.m * c.k, 4), bias = random_f32(c.n, 5);
      owned wt(w.tensor()), xt(f32_tensor({c.m, c.k}, x)), bt(f32_tensor({c.n}, bias));
      with_threads(threads, [&] {
        owned y(vn_dyn_tensor_nf4_linear(xt.get(), wt.get(), bt.get()));
        ASSERT_NE(y.get(), nullptr);
        const auto got = host_values(y.get()), want = reference(w, x, bias, c.m, c.k, c.n);
        // Comparing bits leaves no tolerance and tells -0 from +0.
        for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(f32_bits(got[i]), f32_bits(want[i])) << i;
      });
    }
}

// Here x has N columns and the output K: output i is the sum over c of x[c] times weight (i, c).
// The weights keep their K x N layout.
TEST(Nf4Linear, TransposedKernelAddsIntoItsOutput) {
  const int64_t m = 24, k = 300, n = 300;  // enough work for threads
  const auto w = random_nf4(k, n, 6);
  const auto x = random_f32(m * n, 7);
  // The output starts with random values, so a kernel that overwrote instead of adding would fail.
  std::vector<float> out = random_f32(m * k, 8), want = out;
  for (int64_t r = 0; r < m; r++)
    for (int64_t i = 0; i < k; i++) {
      double acc = 0;
      for (int64_t c = 0; c < n; c++) acc = acc + double(x[r * n + c]) * double(w.weight(i * n + c));
      // The f64 sum is rounded to f32 before it is added to the f32 output. Adding in f64 and
      // rounding once could give other bits.
      want[r * k + i] = want[r * k + i] + static_cast<float>(acc);
    }
  owned wt(w.tensor());
  for (int64_t threads : {1, 4}) {
    // A fresh copy for each thread count, since the kernel adds to what it finds.
    std::vector<float> got = out;
    with_threads(threads, [&] {
      // No bias is passed, and the final 1 selects the transposed direction.
      EXPECT_EQ(vn_dyn_nf4_linear_run(wt.get()->values, x.data(), nullptr, got.data(), m, k, n, -1, 1), 0);
    });
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(f32_bits(got[i]), f32_bits(want[i])) << i;
  }
}

TEST(Nf4Linear, TheOutputKeepsTheWeightsAfterTheyAreFreed) {
  const auto w = random_nf4(4, 8, 9);
  vn_tensor* wt = w.tensor();
  vn_storage* storage = wt->values;
  owned x(f32_tensor({4}, random_f32(4, 10))), bias(f32_tensor({8}, random_f32(8, 11)));
  vn_tensor* y = vn_dyn_tensor_nf4_linear(x.get(), wt, bias.get());
  ASSERT_NE(y, nullptr);
  // The output holds the weights' storage itself in aux[1], with its own reference. The count is 2
  // while both tensors live and 1 once wt is freed, which is what keeps the data readable until y
  // goes.
  EXPECT_EQ(y->aux[1], storage);
  EXPECT_EQ(storage->refcount.load(), 2);
  vn_dyn_tensor_free(wt);
  EXPECT_EQ(storage->refcount.load(), 1);
  EXPECT_EQ(std::memcmp(storage->data, w.words().data(), 4 * w.words().size()), 0) << "still readable";
  vn_dyn_tensor_free(y);
}

class Nf4Device : public FakeDevice {};

TEST_F(Nf4Device, CopiesTheWeightsForEachCallAndFreesTheCopy) {
  const auto w = random_nf4(4, 8, 12);
  owned wt(w.tensor());
  owned x(to_device(f32_tensor({3, 4}, random_f32(12, 13)), "x", 1));
  owned bias(to_device(f32_tensor({8}, random_f32(8, 14)), "bias", 1));
  // Starts the log after the operands have moved to the device, so their own copies are not
  // counted.
  start_log();
  {
    owned y(vn_dyn_tensor_nf4_linear(x.get(), wt.get(), bias.get()));
    ASSERT_NE(y.get(), nullptr);
    // The output refers to the host weights, not to the temporary device copy.
    EXPECT_EQ(y.get()->aux[1], wt.get()->values);
  }
  const std::string log = fake_vlgpu_log();
  // 32 codes fill 4 words, the single absmax byte 1 and the scale 1, so 6 words or 24 bytes are
  // copied.
  EXPECT_NE(log.find("cuda_memcpy 24 1 1"), std::string::npos) << log;  // 6 words, host to device
  EXPECT_EQ(kernel_log(), "gpu_nf4_linear x dev bias dev 3 4 8 0\n");
  start_log();
  // With the copy made to fail, the call must return null before it reaches the kernel.
  fake_vlgpu_fail("cuda_memcpy", 0, 7);
  EXPECT_EQ(vn_dyn_tensor_nf4_linear(x.get(), wt.get(), bias.get()), nullptr);
  EXPECT_EQ(fake_vlgpu_calls("gpu_nf4_linear"), 0) << "no kernel after a failed copy";
  owned on_device(vn_dyn_tensor_transfer(wt.get(), 1, 1));
  EXPECT_EQ(vn_dyn_tensor_nf4_linear(x.get(), on_device.get(), bias.get()), nullptr) << "weights stay on the host";
}

}  // namespace
