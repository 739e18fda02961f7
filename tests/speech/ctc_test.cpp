// vn-sanitize: address
// CTC loss, gradient and alignment against sums and maxima over every
// frame-by-frame path of tiny inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "speech/speech.h"

namespace {

// Fixing the seed makes a failure repeatable, because the same arguments give the same scores on
// every run. The result is row-major, with `classes` scores for each frame, the layout the helpers
// below index as t * classes + c.
std::vector<float> random_logits(int frames, int classes, uint32_t seed, float spread = 2.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-spread, spread);
  std::vector<float> v(static_cast<size_t>(frames) * classes);
  for (auto& x : v) x = d(g);
  return v;
}

// Works in double so that its rounding stays far below the tolerances of the tests that compare
// against it.
std::vector<double> softmax_rows(const std::vector<float>& logits, int frames, int classes) {
  std::vector<double> p(logits.size());
  for (int t = 0; t < frames; t++) {
    // Subtracting the row's maximum makes the largest exponent 0, so exp cannot overflow and the
    // sum is at least 1. The shift cancels in the division.
    double m = -INFINITY, s = 0;
    for (int c = 0; c < classes; c++) m = std::max(m, static_cast<double>(logits[t * classes + c]));
    for (int c = 0; c < classes; c++) s += std::exp(logits[t * classes + c] - m);
    for (int c = 0; c < classes; c++) p[t * classes + c] = std::exp(logits[t * classes + c] - m) / s;
  }
  return p;
}

// Calls fn(path) for every sequence of one class per frame.
template <typename Fn>
void each_path(int frames, int classes, Fn fn) {
  std::vector<int> path(frames, 0);
  for (;;) {
    fn(path);
    // Counts like an odometer whose last frame turns fastest: with 2 frames and 3 classes it goes
    // 00, 01, 02, 10 and so on up to 22. Once every digit has wrapped to 0, t reaches -1 and the
    // walk ends. There are classes^frames paths, at most 1024 for kCases (5 frames, 4 classes), so
    // the inputs must stay tiny.
    int t = frames - 1;
    while (t >= 0 && ++path[t] == classes) path[t--] = 0;
    if (t < 0) return;
  }
}

std::vector<int64_t> collapse(const std::vector<int>& path) {
  std::vector<int64_t> out;
  int prev = -1;
  for (int c : path) {
    if (c != prev && c != 0) out.push_back(c);
    // Blanks update prev too, which is what lets a label repeat: 1 0 1 collapses to {1, 1}, but 1
    // 1 to just {1}.
    prev = c;
  }
  return out;
}

struct BruteForce {
  double prob = 0;                   // P(labels)
  std::vector<double> occupancy;     // per frame and class, the posterior mass of paths through it
  std::vector<int> best_path;        // most likely path that yields the labels
  // Below any probability, so the first matching path is taken even if its product is 0.
  double best = -1;
};

// The labels must be reachable in the given frames. If no path collapsed to them, prob would stay
// 0, the division at the end would be 0 / 0 and best_path would stay empty.
BruteForce brute_force(const std::vector<float>& logits, int frames, int classes, const std::vector<int64_t>& labels) {
  const auto p = softmax_rows(logits, frames, classes);
  BruteForce r;
  r.occupancy.assign(p.size(), 0);
  each_path(frames, classes, [&](const std::vector<int>& path) {
    if (collapse(path) != labels) return;
    double q = 1;
    for (int t = 0; t < frames; t++) q *= p[t * classes + path[t]];
    r.prob += q;
    for (int t = 0; t < frames; t++) r.occupancy[t * classes + path[t]] += q;
    if (q > r.best) {
      r.best = q;
      r.best_path = path;
    }
  });
  // Dividing by P(labels) turns the summed path mass into a posterior, so each frame's row adds up
  // to 1.
  for (auto& o : r.occupancy) o /= r.prob;
  return r;
}

// Per frame, the index of the current or most recent label of a path.
std::vector<int32_t> label_indices(const std::vector<int>& path) {
  std::vector<int32_t> out;
  int seen = -1, prev = -1;
  for (int c : path) {
    if (c != 0 && c != prev) seen++;
    // Blanks ahead of the first label count towards label 0, so an index is never negative: path 0
    // 1 1 0 2 gives 0 0 0 0 1.
    out.push_back(seen < 0 ? 0 : seen);
    prev = c;
  }
  return out;
}

struct Case {
  int frames, classes;
  std::vector<int64_t> labels;
};

// Equal neighbouring labels need a blank between them, so {3, 3, {1, 1}} has the single path 1 0
// 1. The others mix longer label runs with spare frames, which leaves several paths to sum or
// choose from.
const Case kCases[] = {
    {1, 3, {1}}, {3, 3, {1, 1}}, {4, 3, {1, 2}}, {5, 4, {2, 2, 3}}, {5, 3, {2}}, {6, 3, {1, 2, 1}}, {4, 5, {4, 1}}, {5, 2, {1, 1}},
};

}  // namespace

TEST(Ctc, LossIsMinusTheLogOfTheSumOverAllPaths) {
  for (const auto& c : kCases) {
    for (uint32_t seed : {1u, 2u}) {
      const auto logits = random_logits(c.frames, c.classes, seed + c.frames * 10);
      const auto bf = brute_force(logits, c.frames, c.classes, c.labels);
      double loss = 0;
      ASSERT_EQ(vn_ctc_loss_core(logits.data(), c.frames, c.classes, c.labels.data(), static_cast<int64_t>(c.labels.size()),
                                 nullptr, nullptr, &loss),
                0);
      EXPECT_NEAR(loss, -std::log(bf.prob), 1e-9) << c.frames << " frames, " << c.labels.size() << " labels";
    }
  }
  // No labels: the all-blank path.
  const auto logits = random_logits(3, 3, 9);
  const auto bf = brute_force(logits, 3, 3, {});
  double loss = 0;
  ASSERT_EQ(vn_ctc_loss_core(logits.data(), 3, 3, nullptr, 0, nullptr, nullptr, &loss), 0);
  EXPECT_NEAR(loss, -std::log(bf.prob), 1e-12);
}

TEST(Ctc, GradientIsSoftmaxMinusOccupancyAndMatchesFiniteDifferences) {
  for (const auto& c : kCases) {
    const auto logits = random_logits(c.frames, c.classes, 77 + c.frames);
    const int64_t L = static_cast<int64_t>(c.labels.size());
    // The filler 99 is no possible gradient value, so an entry the call fails to write shows up in
    // the comparison below.
    std::vector<float> grad(logits.size(), 99.0f);
    double loss = 0;
    ASSERT_EQ(vn_ctc_loss_core(logits.data(), c.frames, c.classes, c.labels.data(), L, grad.data(), nullptr, &loss), 0);
    const auto p = softmax_rows(logits, c.frames, c.classes);
    const auto bf = brute_force(logits, c.frames, c.classes, c.labels);
    for (size_t i = 0; i < grad.size(); i++) EXPECT_NEAR(grad[i], p[i] - bf.occupancy[i], 1e-6) << i;
    for (int t = 0; t < c.frames; t++) {
      // Softmax and occupancy each sum to 1 over a frame's classes, so their difference must sum
      // to 0.
      double row = 0;
      for (int k = 0; k < c.classes; k++) row += grad[t * c.classes + k];
      EXPECT_NEAR(row, 0.0, 1e-6);
    }
    for (size_t i = 0; i < logits.size(); i++) {
      auto up = logits, down = logits;
      up[i] += 1e-2f;
      down[i] -= 1e-2f;
      double lu = 0, ld = 0;
      ASSERT_EQ(vn_ctc_loss_core(up.data(), c.frames, c.classes, c.labels.data(), L, nullptr, nullptr, &lu), 0);
      ASSERT_EQ(vn_ctc_loss_core(down.data(), c.frames, c.classes, c.labels.data(), L, nullptr, nullptr, &ld), 0);
      // Divides by the step actually taken: up and down are rounded to float, so they are not
      // exactly 0.02 apart.
      EXPECT_NEAR(grad[i], (lu - ld) / (static_cast<double>(up[i]) - down[i]), 2e-4) << i;
    }
  }
}

TEST(Ctc, AlignmentFollowsTheMostLikelyPath) {
  for (const auto& c : kCases) {
    for (uint32_t seed : {3u, 4u, 5u}) {
      const auto logits = random_logits(c.frames, c.classes, seed * 31 + c.frames, 3.0f);
      const auto bf = brute_force(logits, c.frames, c.classes, c.labels);
      // -7 is not a label index, so a frame left unwritten cannot match.
      std::vector<int32_t> align(c.frames, -7);
      double loss = 0;
      ASSERT_EQ(vn_ctc_loss_core(logits.data(), c.frames, c.classes, c.labels.data(),
                                 static_cast<int64_t>(c.labels.size()), nullptr, align.data(), &loss),
                0);
      EXPECT_EQ(align, label_indices(bf.best_path)) << c.frames << " frames, seed " << seed;
    }
  }
  // Peaked frames a a blank b b: frame 2 (blank after a) still names a.
  std::vector<float> peaked(5 * 3, -10.0f);
  const int cls[] = {1, 1, 0, 2, 2};
  for (int t = 0; t < 5; t++) peaked[t * 3 + cls[t]] = 10.0f;
  std::vector<int64_t> labels = {1, 2};
  std::vector<int32_t> align(5);
  double loss;
  ASSERT_EQ(vn_ctc_loss_core(peaked.data(), 5, 3, labels.data(), 2, nullptr, align.data(), &loss), 0);
  EXPECT_EQ(align, (std::vector<int32_t>{0, 0, 0, 1, 1}));
  // Alignment needs at least one label.
  EXPECT_EQ(vn_ctc_loss_core(peaked.data(), 5, 3, nullptr, 0, nullptr, align.data(), &loss), -1);
}

TEST(Ctc, LossExportChecksItsArguments) {
  const auto logits = random_logits(4, 29, 1);
  std::vector<int64_t> labels = {3, 3};
  double loss = -5;
  std::vector<float> grad(4 * 29, 42.0f);
  // One frame, one label, equal scores: the only path is the label, log 29.
  std::vector<float> flat(29, 0.5f);
  ASSERT_EQ(vn_speech_ctc_loss_f32(flat.data(), 1, 29, labels.data(), 1, nullptr, &loss), 0);
  EXPECT_NEAR(loss, std::log(29.0), 1e-12);
  // Three frames are the fewest that hold labels {3, 3}, through the path 3 0 3. The first refused
  // case below has one frame less.
  ASSERT_EQ(vn_speech_ctc_loss_f32(logits.data(), 3, 29, labels.data(), 2, grad.data(), &loss), 0);

  std::vector<float> bad_logits = logits;
  // Entry 7 is class 7 of frame 0, which is neither a label nor the blank, so a non-finite score
  // is refused even where no valid path passes through it.
  bad_logits[7] = NAN;
  const int64_t zero_label[] = {0}, high_label[] = {29}, low_label_c3[] = {3};
  // The 3001-frame and 513-label rows claim far more data than their arrays hold, so they must be
  // refused before that data is read. Label 3 is valid with 29 classes but not with 3, since
  // labels must be below the class count.
  struct {
    const char* what;
    const float* logits;
    uint64_t frames, classes;
    const int64_t* labels;
    uint64_t count;
    double* out;
  } cases[] = {
      {"two equal labels in two frames", logits.data(), 2, 29, labels.data(), 2, &loss},
      {"no frames", logits.data(), 0, 29, labels.data(), 1, &loss},
      {"3001 frames", logits.data(), 3001, 29, labels.data(), 1, &loss},
      {"negative frames", logits.data(), static_cast<uint64_t>(-1), 29, labels.data(), 1, &loss},
      {"one class", logits.data(), 4, 1, labels.data(), 1, &loss},
      {"30 classes", logits.data(), 3, 30, labels.data(), 1, &loss},
      {"no labels", logits.data(), 4, 29, labels.data(), 0, &loss},
      {"513 labels", logits.data(), 4, 29, labels.data(), 513, &loss},
      {"label 0 (blank)", logits.data(), 4, 29, zero_label, 1, &loss},
      {"label 29", logits.data(), 4, 29, high_label, 1, &loss},
      {"label 3 with 3 classes", logits.data(), 4, 3, low_label_c3, 1, &loss},
      {"non-finite score", bad_logits.data(), 4, 29, labels.data(), 2, &loss},
      {"null logits", nullptr, 4, 29, labels.data(), 2, &loss},
      {"null labels", logits.data(), 4, 29, nullptr, 2, &loss},
      {"null loss", logits.data(), 4, 29, labels.data(), 2, nullptr},
  };
  for (const auto& c : cases) {
    // A refused call must leave both outputs alone, so the gradient and loss start from known
    // values that are compared afterwards.
    std::vector<float> g(4 * 29, 42.0f);
    loss = -5;
    EXPECT_EQ(vn_speech_ctc_loss_f32(c.logits, c.frames, c.classes, c.labels, c.count, g.data(), c.out), -1) << c.what;
    EXPECT_EQ(loss, -5) << c.what;
    EXPECT_EQ(g, std::vector<float>(4 * 29, 42.0f)) << c.what;
  }
  // A hopeless but possible label still has a finite loss.
  std::vector<float> hopeless(29, 0.0f);
  // exp(-1e30) is 0 even in double, so taking the log of a plain probability would give infinity.
  // The expected loss is 1e30 + log 28, where the second term vanishes in rounding. The tolerance
  // of 1e24 covers the rounding of 1e30 to float, which is below 1e23.
  hopeless[3] = -1e30f;
  const int64_t one[] = {3};
  ASSERT_EQ(vn_speech_ctc_loss_f32(hopeless.data(), 1, 29, one, 1, nullptr, &loss), 0);
  EXPECT_NEAR(loss, 1e30, 1e24);
}
