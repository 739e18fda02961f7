// vn-sanitize: address
// Prefix beam search: exact against every path of tiny inputs (a beam wide
// enough to keep every prefix is exact), with and without the language model,
// and on hand-built score tables.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "speech/speech.h"

namespace {

// Compares vn_ctc_beam_search with a brute-force reference, then with results that can be worked
// out by hand. The reference walks each path through the frames, reduces it to its labels and adds
// up the probabilities; with a language model the test adds the model's score and the length bonus
// itself. Logits lie frame after frame, so class k of frame t is at t * classes + k, and class 0
// is the blank. The last test feeds in bad arguments and checks that the outputs stay as they
// were.
constexpr float kLow = -30.0f, kHigh = 10.0f;

// A fixed seed gives the same table on each run. The narrow range keeps the classes close, so many
// paths count towards the result and no single one decides it.
std::vector<float> random_logits(int frames, int classes, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(static_cast<size_t>(frames) * classes);
  for (auto& x : v) x = d(g);
  return v;
}

// Frames each dominated by one class (the rest at kLow).
std::vector<float> peaked(const std::vector<int>& classes_per_frame, int classes) {
  // The gap of 40 leaves every other class about e^-40 of the winner's probability, far too little
  // to change a decoding.
  std::vector<float> v(classes_per_frame.size() * classes, kLow);
  for (size_t t = 0; t < classes_per_frame.size(); t++) v[t * classes + classes_per_frame[t]] = kHigh;
  return v;
}

// log P of every label sequence, by summing over all paths.
std::map<std::vector<int32_t>, double> sequence_log_probs(const std::vector<float>& logits, int frames, int classes) {
  std::vector<double> lp(logits.size());
  for (int t = 0; t < frames; t++) EXPECT_EQ(vn_ctc_log_softmax(&logits[t * classes], classes, &lp[t * classes]), 0);
  std::map<std::vector<int32_t>, double> probs;
  std::vector<int> path(frames, 0);
  for (;;) {
    std::vector<int32_t> seq;
    int prev = -1;
    double q = 0;
    for (int t = 0; t < frames; t++) {
      // A label counts when it differs from the frame before, and prev also takes blanks. So 3, 3
      // gives one label, while 3, 0, 3 gives two. The start value -1 matches no class.
      if (path[t] != prev && path[t] != 0) seq.push_back(path[t]);
      prev = path[t];
      q += lp[t * classes + path[t]];
    }
    // Different paths can reduce to the same labels, so probabilities are added here and the
    // logarithm is taken only once all paths are in.
    probs[seq] += std::exp(q);
    // Counts up like an odometer from the last frame: with 3 classes, 0 0 2 is followed by 0 1 0.
    // When every frame has wrapped, t is -1 and all classes^frames paths are done, 243 for 5
    // frames of 3 classes.
    int t = frames - 1;
    while (t >= 0 && ++path[t] == classes) path[t--] = 0;
    if (t < 0) break;
  }
  for (auto& [seq, p] : probs) p = std::log(p);
  return probs;
}

// The model comes from the library's own allocation, so the smart pointer hands it back through
// vn_native_free instead of delete.
struct LmFree {
  void operator()(vn_char_lm* lm) const { vn_native_free(lm); }
};
using Lm = std::unique_ptr<vn_char_lm, LmFree>;

Lm lm_of(const std::vector<int64_t>& text) {
  Lm lm(vn_char_lm_new());
  EXPECT_EQ(vn_char_lm_train(lm.get(), text.data(), static_cast<int64_t>(text.size())), 0);
  return lm;
}

// Each symbol is scored with all those before it as context, starting from none, and an empty
// sequence scores 0.
double lm_log_prob(const vn_char_lm* lm, const std::vector<int32_t>& seq) {
  double s = 0;
  std::vector<uint16_t> ctx;
  for (int32_t sym : seq) {
    s += vn_char_lm_log_prob(lm, ctx.data(), static_cast<int64_t>(ctx.size()), sym);
    ctx.push_back(static_cast<uint16_t>(sym));
  }
  return s;
}

std::vector<int32_t> decode(const std::vector<float>& logits, int classes, int beam, const vn_char_lm* lm, double alpha,
                            double beta, double* score = nullptr, int64_t capacity = 3000) {
  // The number of frames follows from the table's size, which has to be a multiple of classes.
  const int frames = static_cast<int>(logits.size() / classes);
  std::vector<int32_t> out(frames);
  const int64_t n = vn_ctc_beam_search(logits.data(), frames, classes, beam, lm, alpha, beta, out.data(), capacity, score);
  EXPECT_GE(n, 0);
  // A refused call has already failed the test above; the empty result only keeps the resize
  // valid.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(CtcBeamSearch, WideBeamFindsTheMostLikelySequence) {
  // Frames and classes, small enough to enumerate. The 4 by 4 case has the most reachable
  // sequences, 1 + 3 + 9 + 24 + 24 = 61 for lengths 0 to 4, so a beam of 128 never has to drop
  // one.
  const int shapes[][2] = {{5, 3}, {4, 4}, {3, 5}};
  for (const auto& s : shapes) {
    for (uint32_t seed = 1; seed <= 6; seed++) {
      const auto logits = random_logits(s[0], s[1], seed * 13 + s[1]);
      const auto probs = sequence_log_probs(logits, s[0], s[1]);
      auto best = probs.begin();
      for (auto it = probs.begin(); it != probs.end(); ++it)
        if (it->second > best->second) best = it;
      double score = 0;
      EXPECT_EQ(decode(logits, s[1], 128, nullptr, 0, 0, &score), best->first) << s[0] << "x" << s[1] << " seed " << seed;
      EXPECT_NEAR(score, best->second, 1e-9);
    }
  }
}

TEST(CtcBeamSearch, WideBeamWithLanguageModelAndBonusMaximisesTheFusedScore) {
  // Classes: blank, space, apostrophe, a.  The model prefers "a a".
  Lm lm = lm_of({3, 1, 3, 1, 3, 3, 2, 3, 1, 3});
  // Includes the highest weights accepted, 2 and 5, and an alpha of 0, for which the model is left
  // out.
  struct {
    double alpha, beta;
  } weights[] = {{0.5, 0.0}, {1.5, 0.0}, {0.0, 1.0}, {2.0, 5.0}, {1.0, 0.3}};
  for (const auto& w : weights) {
    for (uint32_t seed = 1; seed <= 4; seed++) {
      const auto logits = random_logits(5, 4, seed * 7);
      const auto probs = sequence_log_probs(logits, 5, 4);
      std::vector<int32_t> best;
      double best_score = -INFINITY, best_ctc = 0;
      for (const auto& [seq, lp] : probs) {
        // The fused score is alpha times the model's log probability, plus the acoustic one, plus
        // beta for each label: with beta 0.3, two labels gain 0.6. The acoustic part is kept apart
        // in best_ctc because the search reports only that.
        const double score = w.alpha * (w.alpha > 0 ? lm_log_prob(lm.get(), seq) : 0) + lp + w.beta * seq.size();
        if (score > best_score) {
          best_score = score;
          best = seq;
          best_ctc = lp;
        }
      }
      double score = 0;
      EXPECT_EQ(decode(logits, 4, 128, lm.get(), w.alpha, w.beta, &score), best)
          << "alpha " << w.alpha << " beta " << w.beta << " seed " << seed;
      EXPECT_NEAR(score, best_ctc, 1e-9);  // the acoustic log probability alone
    }
  }
}

TEST(CtcBeamSearch, HandBuiltFramesDecodeAsExpected) {
  const int C = 29, a = 3, b = 4;
  struct {
    const char* what;
    std::vector<int> frames;
    std::vector<int32_t> want;
  } cases[] = {
      {"l l blank l keeps the repeat", {a, a, 0, a}, {a, a}},
      {"l l l collapses", {a, a, a}, {a}},
      {"blanks only", {0, 0, 0, 0}, {}},
      {"two words", {a, 0, 1, 1, b, b, 0}, {a, 1, b}},
  };
  for (const auto& c : cases) {
    // Even a beam of 1 is enough, as each frame has one clear winner and the right prefix is never
    // behind.
    for (int beam : {1, 8}) EXPECT_EQ(decode(peaked(c.frames, C), C, beam, nullptr, 0, 0), c.want) << c.what;
    // The export gives the same as 64-bit values.
    const auto logits = peaked(c.frames, C);
    std::vector<int64_t> out(8, -1);
    const int64_t n = vn_speech_ctc_decode_f32(logits.data(), static_cast<int64_t>(c.frames.size()), C, 4, out.data(), 8);
    ASSERT_EQ(n, static_cast<int64_t>(c.want.size())) << c.what;
    for (int64_t i = 0; i < n; i++) EXPECT_EQ(out[i], c.want[i]);
  }
}

TEST(CtcBeamSearch, LanguageModelSettlesAnAmbiguousFrame) {
  // "a" then a frame where b and c are equally likely.
  const int C = 29, a = 3, b = 4, c = 5;
  auto logits = peaked({a, 0, b, 0}, C);
  // Raises c in frame 2 to the same score as b, so the sound alone cannot choose between them.
  logits[2 * C + c] = kHigh;
  // Equal scores: the smaller symbol wins, deterministically.
  EXPECT_EQ(decode(logits, C, 8, nullptr, 0, 0), (std::vector<int32_t>{a, b}));
  // In this text c always follows a, which tips the tie to c even at half weight; the next model
  // has seen b there instead.
  Lm ac = lm_of({a, c, 1, a, c, 1, a, c});
  EXPECT_EQ(decode(logits, C, 8, ac.get(), 0.5, 0), (std::vector<int32_t>{a, c}));
  Lm ab = lm_of({a, b, 1, a, b});
  EXPECT_EQ(decode(logits, C, 8, ab.get(), 0.5, 0), (std::vector<int32_t>{a, b}));
  // With alpha 0 the model is not consulted at all.
  EXPECT_EQ(decode(logits, C, 8, ac.get(), 0, 0), (std::vector<int32_t>{a, b}));
}

TEST(CtcBeamSearch, LengthBonusKeepsAWeakSymbol) {
  // Frame 2: blank 0.6, b 0.4.
  const int C = 29, a = 3, b = 4;
  auto logits = peaked({a, 0, 0}, C);
  // Clears frame 2 down to a negligible level before two classes are set. Since 0.6 and 0.4 add up
  // to 1, their logarithms used as logits come out of the softmax practically unchanged.
  for (int k = 0; k < C; k++) logits[2 * C + k] = -60.0f;
  logits[2 * C + 0] = std::log(0.6f);
  logits[2 * C + b] = std::log(0.4f);
  // Without a bonus ln 0.6 = -0.51 beats ln 0.4 = -0.92. With beta 1 the single label reaches
  // -0.51 + 1 = 0.49 and the pair -0.92 + 2 = 1.08, so the pair wins.
  EXPECT_EQ(decode(logits, C, 8, nullptr, 0, 0), (std::vector<int32_t>{a}));
  EXPECT_EQ(decode(logits, C, 8, nullptr, 0, 1.0), (std::vector<int32_t>{a, b}));
}

TEST(CtcBeamSearch, RefusalsWriteNothing) {
  const int C = 29;
  const auto logits = peaked({3, 0, 4, 0, 5}, C);
  Lm lm = lm_of({3, 4});
  Lm empty(vn_char_lm_new());
  auto bad = logits;
  // A single infinite score, class 2 of frame 1, has to spoil the whole call.
  bad[C + 2] = INFINITY;
  struct {
    const char* what;
    const float* logits;
    int64_t frames, classes, beam;
    const vn_char_lm* lm;
    double alpha, beta;
    int64_t capacity;
  } cases[] = {
      {"capacity below the winner's length", logits.data(), 5, C, 8, nullptr, 0, 0, 2},
      {"alpha without a model", logits.data(), 5, C, 8, nullptr, 0.5, 0, 10},
      {"alpha with an empty model", logits.data(), 5, C, 8, empty.get(), 0.5, 0, 10},
      {"alpha above 2", logits.data(), 5, C, 8, lm.get(), 2.0000001, 0, 10},
      {"negative alpha", logits.data(), 5, C, 8, lm.get(), -0.1, 0, 10},
      {"NaN alpha", logits.data(), 5, C, 8, lm.get(), NAN, 0, 10},
      {"beta above 5", logits.data(), 5, C, 8, nullptr, 0, 5.5, 10},
      {"negative beta", logits.data(), 5, C, 8, nullptr, 0, -1, 10},
      {"beam 0", logits.data(), 5, C, 0, nullptr, 0, 0, 10},
      {"beam 129", logits.data(), 5, C, 129, nullptr, 0, 0, 10},
      {"no frames", logits.data(), 0, C, 8, nullptr, 0, 0, 10},
      {"3001 frames", logits.data(), 3001, C, 8, nullptr, 0, 0, 10},
      {"one class", logits.data(), 5, 1, 8, nullptr, 0, 0, 10},
      {"30 classes", logits.data(), 5, 30, 8, nullptr, 0, 0, 10},
      {"negative capacity", logits.data(), 5, C, 8, nullptr, 0, 0, -1},
      {"non-finite score", bad.data(), 5, C, 8, nullptr, 0, 0, 10},
      {"null scores", nullptr, 5, C, 8, nullptr, 0, 0, 10},
  };
  for (const auto& c : cases) {
    // The -9 marks show that a refusal touches neither the labels nor the score. The table holds
    // only 5 frames of 29 classes, so calls claiming 3001 frames or 30 classes have to be turned
    // down before the scores are read.
    std::vector<int32_t> out(5, -9);
    double score = -9;
    EXPECT_EQ(vn_ctc_beam_search(c.logits, c.frames, c.classes, c.beam, c.lm, c.alpha, c.beta, out.data(), c.capacity,
                                 &score),
              -1)
        << c.what;
    EXPECT_EQ(out, std::vector<int32_t>(5, -9)) << c.what;
    EXPECT_EQ(score, -9) << c.what;
  }
  std::vector<int64_t> out(3, -9);
  EXPECT_EQ(vn_speech_ctc_decode_f32(logits.data(), 5, C, 8, out.data(), 2), -1);
  EXPECT_EQ(vn_speech_ctc_decode_f32(logits.data(), 5, C, 8, out.data(), 0), -1);
  EXPECT_EQ(vn_speech_ctc_decode_f32(logits.data(), 5, C, 8, nullptr, 3), -1);
  EXPECT_EQ(out, std::vector<int64_t>(3, -9));
  // Capacity 0 is enough for an empty result.
  const auto blanks = peaked({0, 0}, C);
  // The score pointer may be null when the caller does not want it, as in this call.
  int32_t none[2];
  EXPECT_EQ(vn_ctc_beam_search(blanks.data(), 2, C, 4, nullptr, 0, 0, none, 0, nullptr), 0);
}
