// vn-sanitize: address
// The character 4-gram model: counts done by hand, the interpolation, the
// training limits and the checksummed block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "speech/speech.h"

namespace {

struct LmFree {
  void operator()(vn_char_lm* lm) const { vn_native_free(lm); }
};
using Lm = std::unique_ptr<vn_char_lm, LmFree>;

Lm trained(const std::vector<int64_t>& symbols) {
  Lm lm(vn_char_lm_new());
  EXPECT_EQ(vn_char_lm_train(lm.get(), symbols.data(), static_cast<int64_t>(symbols.size())), 0);
  return lm;
}

double lp(const vn_char_lm* lm, const std::vector<uint16_t>& context, int64_t next) {
  return vn_char_lm_log_prob(lm, context.data(), static_cast<int64_t>(context.size()), next);
}

std::vector<unsigned char> block_of(const vn_char_lm* lm) {
  FILE* f = std::tmpfile();
  EXPECT_EQ(vn_char_lm_write(f, lm), 0);
  std::vector<unsigned char> b(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
  std::fclose(f);
  return b;
}

Lm read_block(const std::vector<unsigned char>& b) {
  FILE* f = std::tmpfile();
  std::fwrite(b.data(), 1, b.size(), f);
  std::rewind(f);
  Lm lm(vn_char_lm_read(f));
  std::fclose(f);
  return lm;
}

void reseal(std::vector<unsigned char>& b) {
  const uint32_t crc = ~vn_speech_crc32(0xFFFFFFFFu, b.data(), b.size() - 4);
  std::memcpy(b.data() + b.size() - 4, &crc, 4);
}

constexpr double kInf = INFINITY;

}  // namespace

TEST(CharLm, OneSymbolGivesTheInterpolatedProbabilities) {
  Lm lm = trained({3});
  EXPECT_NEAR(lp(lm.get(), {}, 3), -1.07476, 1e-5);
  EXPECT_NEAR(lp(lm.get(), {}, 7), -3.71345, 1e-5);
  double sum = 0;
  for (int s = 1; s <= 28; s++) sum += std::exp(lp(lm.get(), {}, s));
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(CharLm, ProbabilitiesFollowCountsDoneByHand) {
  // "ab a": a b space a.  Counts by hand for the query "b after a":
  //   order 0: b once in 4 symbols;
  //   order 1, context (a): seen once (before b), followed by b once;
  //   order 2, context (start, a): once, b once;
  //   order 3, context (start, start, a): once, b once.
  Lm lm = trained({3, 4, 1, 3});
  const double p0 = (1 + 10.0 / 28) / (4 + 10);
  const double p1 = (1 + 10 * p0) / (1 + 10);
  const double p2 = (1 + 10 * p1) / (1 + 10);
  const double p3 = (1 + 10 * p2) / (1 + 10);
  EXPECT_NEAR(lp(lm.get(), {3}, 4), std::log(p3), 1e-12);
  // "a after (x y) a": order 1 (a) has one b and no a; the order 2 and 3
  // contexts (y, a) and (x, y, a) were never seen and pass order 1 through.
  const double q0 = (2 + 10.0 / 28) / 14;
  const double q1 = (0 + 10 * q0) / 11;
  EXPECT_NEAR(lp(lm.get(), {5, 6, 3}, 3), std::log(q1), 1e-12);
  // "a after space": order 1 (space): once, followed by a; order 2 (b, space):
  // once, a; order 3 (a, b, space): once, a.
  const double r1 = (1 + 10 * q0) / 11, r2 = (1 + 10 * r1) / 11, r3 = (1 + 10 * r2) / 11;
  EXPECT_NEAR(lp(lm.get(), {3, 4, 1}, 3), std::log(r3), 1e-12);
  // Context starts afresh with each batch: a second batch "a" adds to the
  // start-of-text contexts, not to those after the first batch.
  ASSERT_EQ(vn_char_lm_train(lm.get(), std::vector<int64_t>{3}.data(), 1), 0);
  EXPECT_EQ(vn_char_lm_total(lm.get()), 5u);
  EXPECT_EQ(lm->cells[(1 + 0) * 29], 2u);      // order 1, context (start): two batches
  EXPECT_EQ(lm->cells[(1 + 3) * 29 + 3], 0u);  // never "a" after "a"
}

TEST(CharLm, UnanswerableQueriesAreMinusInfinity) {
  Lm lm = trained({3, 4});
  Lm empty(vn_char_lm_new());
  std::vector<uint16_t> long_context(3001, 3);
  struct {
    const char* what;
    const vn_char_lm* model;
    std::vector<uint16_t> context;
    int64_t next;
  } cases[] = {
      {"next 0", lm.get(), {}, 0},          {"next 29", lm.get(), {}, 29},       {"untrained", empty.get(), {}, 3},
      {"null model", nullptr, {}, 3},      {"context symbol 0", lm.get(), {0}, 3}, {"context symbol 29", lm.get(), {3, 29, 3}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(lp(c.model, c.context, c.next), -kInf) << c.what;
  EXPECT_EQ(vn_char_lm_log_prob(lm.get(), long_context.data(), 3001, 3), -kInf);
  EXPECT_NE(vn_char_lm_log_prob(lm.get(), long_context.data(), 3000, 3), -kInf);
  EXPECT_EQ(vn_char_lm_log_prob(lm.get(), nullptr, 2, 3), -kInf);
  // A negative count would reach before the symbols.
  EXPECT_EQ(vn_char_lm_log_prob(lm.get(), long_context.data() + 3, -1, 3), -kInf);
  // Only the last three symbols are context: an odd symbol further back is fine.
  EXPECT_NE(lp(lm.get(), {29, 3, 3, 3}, 3), -kInf);
}

TEST(CharLm, TrainingRefusesBadBatchesWithoutCounting) {
  Lm lm = trained({3});
  std::vector<int64_t> batch(513, 3);
  EXPECT_EQ(vn_char_lm_train(lm.get(), batch.data(), 513), -1);
  EXPECT_EQ(vn_char_lm_train(lm.get(), batch.data(), 0), -1);
  EXPECT_EQ(vn_char_lm_train(lm.get(), batch.data(), -1), -1);
  EXPECT_EQ(vn_char_lm_train(lm.get(), nullptr, 1), -1);
  EXPECT_EQ(vn_char_lm_train(nullptr, batch.data(), 1), -1);
  std::vector<int64_t> bad = {3, 4, 29};
  EXPECT_EQ(vn_char_lm_train(lm.get(), bad.data(), 3), -1);
  bad[2] = 0;
  EXPECT_EQ(vn_char_lm_train(lm.get(), bad.data(), 3), -1);
  EXPECT_EQ(vn_char_lm_total(lm.get()), 1u);
  EXPECT_EQ(lm->cells[0], 1u);
  EXPECT_EQ(vn_char_lm_total(nullptr), 0u);
}

TEST(CharLm, TotalStopsAtOneBillionAndStillRoundTrips) {
  // A consistent model just under the limit: all of it in the order-0 row.
  Lm lm(vn_char_lm_new());
  lm->total = 999999500;
  lm->cells[0] = 999999500;
  lm->cells[3] = 999999500;
  std::vector<int64_t> batch(512, 4);
  EXPECT_EQ(vn_char_lm_train(lm.get(), batch.data(), 512), -1);
  EXPECT_EQ(vn_char_lm_total(lm.get()), 999999500u);
  EXPECT_EQ(vn_char_lm_train(lm.get(), batch.data(), 500), 0);
  EXPECT_EQ(vn_char_lm_total(lm.get()), 1000000000u);
  EXPECT_EQ(vn_char_lm_train(lm.get(), batch.data(), 1), -1);
  Lm back = read_block(block_of(lm.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::memcmp(back.get(), lm.get(), sizeof(vn_char_lm)), 0);
}

TEST(CharLm, BlockRoundTripsAndRefusesDamage) {
  Lm lm = trained({21, 9, 3, 20, 1, 2, 19, 1, 3, 12, 12});
  const auto good = block_of(lm.get());
  ASSERT_EQ(good.size(), 2930176u);
  Lm back = read_block(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(block_of(back.get()), good);
  FILE* f = std::tmpfile();
  Lm empty(vn_char_lm_new());
  EXPECT_EQ(vn_char_lm_write(f, empty.get()), -1);  // an empty model is never written
  EXPECT_EQ(vn_char_lm_write(f, nullptr), -1);
  EXPECT_EQ(vn_char_lm_write(nullptr, lm.get()), -1);
  std::fclose(f);
  EXPECT_EQ(vn_char_lm_read(nullptr), nullptr);

  auto put32 = [](std::vector<unsigned char>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  struct Case {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> edit;
    bool resealed;
  } cases[] = {
      {"flipped cell byte", [](auto& b) { b[12 + 4 * 500] ^= 4; }, false},
      {"flipped CRC", [](auto& b) { b.back() ^= 0x80; }, false},
      {"truncated", [](auto& b) { b.resize(b.size() - 5); }, false},
      {"cell count", [&](auto& b) { put32(b, 0, 732541); }, true},
      {"total 0", [&](auto& b) { std::memset(b.data() + 4, 0, 8); }, true},
      {"total above one billion", [&](auto& b) { uint64_t t = 1000000001; std::memcpy(b.data() + 4, &t, 8); }, true},
      // Row 1 (order 1, start context) gets an extra count of symbol 5.
      {"row sum differs from its total", [&](auto& b) { put32(b, 12 + 4 * (29 + 5), 1); }, true},
      {"order-0 total differs from the total", [&](auto& b) { uint64_t t = 12; std::memcpy(b.data() + 4, &t, 8); }, true},
      {"row total above the total",
       [&](auto& b) {
         // Both the row total and one count grow, so the row still adds up.
         uint32_t v;
         std::memcpy(&v, b.data() + 12 + 4 * 29, 4);
         put32(b, 12 + 4 * 29, v + 100);
         std::memcpy(&v, b.data() + 12 + 4 * (29 + 21), 4);
         put32(b, 12 + 4 * (29 + 21), v + 100);
       },
       true},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.edit(b);
    if (c.resealed) reseal(b);
    EXPECT_FALSE(read_block(b)) << c.what;
  }
}

TEST(CharLm, ScoresAreTheInterpolationBitForBit) {
  // The beam search compares fused scores exactly, so the last bit counts:
  // the floor is 10/28, not 10 x (1/28).  "ab a" as above, counts by hand.
  Lm lm = trained({3, 4, 1, 3});
  const double floor = 10.0 / 28;
  // "c" at the start: never seen in any order; the start contexts of orders
  // 1..3 were seen once (followed by a).
  const double c0 = (0 + floor) / 14, c1 = (0 + 10 * c0) / 11, c2 = (0 + 10 * c1) / 11, c3 = (0 + 10 * c2) / 11;
  EXPECT_EQ(lp(lm.get(), {}, 5), std::log(c3));
  // "b after a", as in the hand count above.
  const double b0 = (1 + floor) / 14, b1 = (1 + 10 * b0) / 11, b2 = (1 + 10 * b1) / 11, b3 = (1 + 10 * b2) / 11;
  EXPECT_EQ(lp(lm.get(), {3}, 4), std::log(b3));
  // "z after z z z": unseen contexts pass order 0 through.
  EXPECT_EQ(lp(lm.get(), {28, 28, 28}, 28), std::log((0 + floor) / 14));
}
