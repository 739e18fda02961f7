// vn-sanitize: address
// The vocoder's forward pass: mel frames to samples against the numpy
// transcription of the generator, its argument limits, gain, and a pass that
// meets NaN.
#include "speech/vocoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

#include "core/core.h"
#include "core/files_fixture.h"
#include "speech/numpy_reference.h"
#include "speech/tone_mel.h"
#include "speech/vocoder_file.h"

namespace {

// Seeded weights of this scale keep most samples well inside the 16-bit range.
constexpr double kWeightScale = 1.3;

// The first `frames` mel frames of a few tones.
std::vector<double> tone_frames(int64_t frames) {
  std::vector<double> mel = tone_mel::frames_of(tone_mel::utterance(tone_mel::symbols_of("abcz")));
  while (static_cast<int64_t>(mel.size()) < frames * 80) mel.insert(mel.end(), mel.begin(), mel.end());
  // Cuts to whole frames of 80 values each: 20 frames leave 1600 values, from which forward() gets
  // its frame count back.
  mel.resize(static_cast<size_t>(frames * 80));
  return mel;
}

// The loaded vocoder is state of the process, not of the fixture. SetUp loads it afresh before
// each test, so a test may unload it or load other weights without upsetting the next. The path
// stays in weights_ because the numpy reference reads the same file.
class Vocoder : public ::testing::Test {
 protected:
  void SetUp() override {
    weights_ = dir_.write("weights.bin", vocoder_file::random_weights(7, kWeightScale));
    ASSERT_EQ(vn_speech_tts_load_vocoder(weights_.c_str()), 0);
  }
  // The mel must hold whole frames; each gives 160 samples. The buffer starts as INT64_MIN, far
  // outside 16 bits, so a sample left unwritten shows up in any comparison. A wrong count is only
  // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
  std::vector<int64_t> forward(const std::vector<double>& mel, double gain = 1.0) {
    const int64_t frames = static_cast<int64_t>(mel.size() / 80);
    std::vector<int64_t> out(static_cast<size_t>(frames * 160), INT64_MIN);
    EXPECT_EQ(vn_vocoder_forward(mel.data(), frames, out.data(), frames * 160, 1.0, gain), frames * 160);
    return out;
  }
  vn_test::TempDir dir_;
  std::string weights_;
};

}  // namespace

TEST_F(Vocoder, SamplesMatchTheFloat64TranscriptionWithinOne) {
  const std::vector<double> mel = tone_frames(20);
  const std::vector<int64_t> ours = forward(mel);
  const std::string mel_path = dir_.write("mel.bin", numpy_reference::bytes_of(mel));
  ASSERT_TRUE(numpy_reference::run_reference("vocoder_numpy.py", {weights_, mel_path, dir_ / "ref.bin"}));
  const std::vector<int64_t> ref = numpy_reference::array_in<int64_t>(dir_ / "ref.bin");
  // Checked before the loop, which indexes ref by the positions of ours.
  ASSERT_EQ(ref.size(), ours.size());
  int64_t worst = 0, loud = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    worst = std::max<int64_t>(worst, std::llabs(ours[i] - ref[i]));
    loud = std::max<int64_t>(loud, std::llabs(ref[i]));
  }
  EXPECT_LE(worst, 1);
  // Near-silent output would agree within one whatever the pass computed, so the reference must
  // also reach a real loudness.
  EXPECT_GT(loud, 10000) << "the comparison needs samples of some size";
}

TEST_F(Vocoder, BothProcessorLevelsGiveTheSameSamples) {
  const std::vector<double> mel = tone_frames(13);
  // The call returns the level now in force. Without this check a machine lacking AVX2 would
  // compare the portable pass with itself.
  if (vn_cpu_force_level(VN_LEVEL_AVX2) != VN_LEVEL_AVX2) GTEST_SKIP() << "no AVX2 here";
  const std::vector<int64_t> wide = forward(mel);
  vn_cpu_force_level(VN_LEVEL_PORTABLE);
  EXPECT_EQ(forward(mel), wide);
}

TEST_F(Vocoder, OneFrameGives160Samples) {
  const std::vector<double> mel = tone_frames(1);
  // One slot more than the frame needs: the result must be 160, not the capacity of 161, and the
  // last slot must keep its marker.
  std::vector<int64_t> out(161, 12345);
  EXPECT_EQ(vn_vocoder_forward(mel.data(), 1, out.data(), 161, 1.0, 1.0), 160);
  EXPECT_EQ(out[160], 12345);
}

TEST_F(Vocoder, GainScalesAndZeroActsAsOne) {
  const std::vector<double> mel = tone_frames(6);
  const std::vector<int64_t> full = forward(mel, 1.0), half = forward(mel, 0.5);
  // Each run becomes integers on its own, so doubling cannot be exact: a full sample of 101 halves
  // to 50 or 51, which doubles to 100 or 102.
  for (size_t i = 0; i < full.size(); i++) ASSERT_LE(std::llabs(2 * half[i] - full[i]), 2) << i;
  EXPECT_EQ(forward(mel, 0.0), full);
  EXPECT_EQ(forward(mel, -3.0), full);
}

TEST_F(Vocoder, ArgumentsOutsideTheLimitsAreRefused) {
  std::vector<double> mel = tone_frames(3001);
  std::vector<int64_t> out(3001 * 160);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const double* mel;
    int64_t frames;
    int64_t* out;
    int64_t capacity;
    double gain;
  };
  // Each case breaks one limit and keeps the other arguments valid, so no refusal hides another.
  // For two frames, 319 is one slot short of 2 * 160; 1e300 is finite, yet refused as a gain.
  const Case cases[] = {
      {nullptr, 1, out.data(), 160, 1.0},      {mel.data(), 1, nullptr, 160, 1.0},
      {mel.data(), 0, out.data(), 160, 1.0},   {mel.data(), 3001, out.data(), 3001 * 160, 1.0},
      {mel.data(), 2, out.data(), 319, 1.0},   {mel.data(), 1, out.data(), 160, inf},
      {mel.data(), 1, out.data(), 160, 1e300},
  };
  for (const Case& c : cases) EXPECT_EQ(vn_vocoder_forward(c.mel, c.frames, c.out, c.capacity, 1.0, c.gain), -1);
  // The longest pass accepted; with 3001 refused above, this pins the limit from both sides.
  EXPECT_EQ(vn_vocoder_forward(mel.data(), 3000, out.data(), 3000 * 160, 1.0, 1.0), 3000 * 160);
  vn_vocoder_unload();
  EXPECT_EQ(vn_vocoder_forward(mel.data(), 1, out.data(), 160, 1.0, 1.0), -1);
}

TEST_F(Vocoder, APassThatMeetsNaNFailsInsteadOfWritingSamples) {
  std::vector<double> mel = tone_frames(4);
  // Value 100 is in the second of the four frames (100 / 80 = 1), so one bad value fails the whole
  // pass.
  mel[100] = std::numeric_limits<double>::quiet_NaN();
  std::vector<int64_t> out(640);
  EXPECT_EQ(vn_vocoder_forward(mel.data(), 4, out.data(), 640, 1.0, 1.0), -1);
  // Finite weights so large that activations overflow and meet as inf - inf.
  ASSERT_EQ(vn_speech_tts_load_vocoder(dir_.write("huge.bin", vocoder_file::random_weights(7, 1e30)).c_str()), 0);
  // A mel without the NaN, so that only the huge weights can cause this failure.
  const std::vector<double> ok = tone_frames(4);
  EXPECT_EQ(vn_vocoder_forward(ok.data(), 4, out.data(), 640, 1.0, 1.0), -1);
}
