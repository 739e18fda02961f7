// vn-sanitize: address
// Samples from text: Griffin-Lim while no vocoder can be found, the vocoder
// once one is found in the working directory, and the limits of the call.
// Each test runs in a fresh working directory of its own.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

#include "core/files_fixture.h"
#include "speech/tts_fixture.h"
#include "speech/vocoder.h"
#include "speech/vocoder_file.h"

namespace {

constexpr int64_t kNormal = 1000000;

class TtsSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    vn_vocoder_unload();  // as in a fresh process, whatever ran before
    h_ = vn_speech_tts_create(8, 6);
    ASSERT_NE(h_, 0);
  }
  void TearDown() override {
    EXPECT_EQ(vn_speech_tts_free(h_), 0);
    EXPECT_EQ(chdir("/"), 0);
  }
  // Samples of a text, or nothing when the call fails.
  std::vector<int64_t> speak(const std::vector<int64_t>& text, int64_t capacity, int64_t gain = kNormal,
                             int64_t warp = kNormal) {
    std::vector<int64_t> out(static_cast<size_t>(capacity), INT64_MIN);
    const int64_t n = vn_speech_tts_pcm(h_, text.data(), static_cast<int64_t>(text.size()), out.data(), capacity,
                                        kNormal, warp, gain);
    EXPECT_TRUE(std::all_of(out.begin() + std::max<int64_t>(n, 0), out.end(), [](int64_t v) { return v == INT64_MIN; }))
        << "written past the samples returned";
    out.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
    return out;
  }
  static bool audible(const std::vector<int64_t>& s) {
    return std::any_of(s.begin(), s.end(), [](int64_t v) { return std::llabs(v) > 100; });
  }
  vn_test::TempDir dir_;
  int64_t h_ = 0;
};

std::vector<int64_t> hello() { return tone_mel::symbols_of("hello"); }

}  // namespace

TEST_F(TtsSamples, WithoutAVocoderGriffinLimSpeaksWithItsTail) {
  ASSERT_TRUE(tts_fixture::fix_durations(h_, 4));  // 20 frames
  const std::vector<int64_t> s = speak(hello(), 20000);
  EXPECT_EQ(s.size(), 20u * 160 + 240);
  EXPECT_TRUE(audible(s));
  EXPECT_FALSE(vn_vocoder_is_loaded());
  for (int64_t v : s) ASSERT_TRUE(v >= -32768 && v <= 32767);
  // Gain 0 is silence here; the warp reaches this back end.
  const std::vector<int64_t> quiet = speak(hello(), 20000, 0);
  EXPECT_EQ(quiet.size(), s.size());
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](int64_t v) { return v == 0; }));
  EXPECT_NE(speak(hello(), 20000, kNormal, 2000000), s);
  // The same text through the exports it stands for.
  std::vector<int64_t> mel(20 * 80), direct(20 * 160 + 240);
  ASSERT_EQ(vn_speech_tts_mel(h_, hello().data(), 5, mel.data(), 20, kNormal), 20);
  ASSERT_EQ(vn_vocoder_griffin_lim(reinterpret_cast<const double*>(mel.data()), 20, direct.data(), 3440, 1.0, 1.0),
            3440);
  EXPECT_EQ(s, direct);
}

TEST_F(TtsSamples, AVocoderInTheWorkingDirectoryIsLoadedOnFirstUse) {
  ASSERT_TRUE(tts_fixture::fix_durations(h_, 3));  // 15 frames
  dir_.write("vocoder_weights.bin", vocoder_file::random_weights(7, 1.3));
  EXPECT_FALSE(vn_vocoder_is_loaded());
  const std::vector<int64_t> s = speak(hello(), 20000);
  EXPECT_TRUE(vn_vocoder_is_loaded());
  EXPECT_EQ(s.size(), 15u * 160);
  EXPECT_TRUE(audible(s));
  // The vocoder plays gain 0 as 1 and takes no warp.
  EXPECT_EQ(speak(hello(), 20000, 0), s);
  EXPECT_EQ(speak(hello(), 20000, kNormal, 3000000), s);
  // Once loaded it stays, file or no file.
  std::filesystem::remove(dir_ / "vocoder_weights.bin");
  EXPECT_EQ(speak(hello(), 20000), s);
}

TEST_F(TtsSamples, TheDefaultPathsAreTriedInOrderUntilOneLoads) {
  ASSERT_TRUE(tts_fixture::fix_durations(h_, 1));
  // The first path holds no vocoder, the second a broken one, the third the
  // weights: a call that finds the third speaks through the vocoder.
  dir_.mkdir("tools/vocoder/checkpoints/vocoder_weights.bin");
  dir_.write("build/speech/vocoder_weights.bin", "VNVOC01");
  dir_.write("vocoder_weights.bin", vocoder_file::random_weights(3));
  EXPECT_EQ(speak(hello(), 2000).size(), 5u * 160);
  // A vocoder of the first path wins over the rest.
  vn_vocoder_unload();
  std::filesystem::remove(dir_ / "tools/vocoder/checkpoints/vocoder_weights.bin");
  dir_.write("tools/vocoder/checkpoints/vocoder_weights.bin", vocoder_file::random_weights(4));
  const std::vector<int64_t> first = speak(hello(), 2000);
  vn_vocoder_unload();
  std::filesystem::remove(dir_ / "tools/vocoder/checkpoints/vocoder_weights.bin");
  EXPECT_NE(speak(hello(), 2000), first);
}

TEST_F(TtsSamples, AVocoderThatFailsFallsBackToGriffinLim) {
  ASSERT_TRUE(tts_fixture::fix_durations(h_, 2));
  // Weights so large that the pass overflows to NaN.
  dir_.write("vocoder_weights.bin", vocoder_file::random_weights(7, 1e30));
  EXPECT_EQ(speak(hello(), 20000).size(), 10u * 160 + 240);
  EXPECT_TRUE(vn_vocoder_is_loaded());
}

TEST_F(TtsSamples, CapacityBoundsTheFrames) {
  struct Case {
    int64_t symbols, frames_each, capacity, result;
  } cases[] = {
      {1, 1, 400, 400},                     // one frame fits the smallest capacity
      {2, 1, 400, -1},                      // two do not
      {1, 2, 559, -1},                      // two frames need 560 with the tail
      {1, 2, 560, 560},                     //
      {1, 2998, 480000, 2998 * 160 + 240},  // the most the largest capacity holds
      {1, 2999, 480000, -1},                //
  };
  const std::vector<int64_t> text(2, 3);
  for (const Case& c : cases) {
    ASSERT_TRUE(tts_fixture::fix_durations(h_, c.frames_each));
    std::vector<int64_t> out(static_cast<size_t>(c.capacity));
    EXPECT_EQ(vn_speech_tts_pcm(h_, text.data(), c.symbols, out.data(), c.capacity, kNormal, kNormal, kNormal),
              c.result)
        << c.symbols << " x " << c.frames_each << " frames in " << c.capacity;
  }
}

TEST_F(TtsSamples, ArgumentsOutsideTheLimitsAreRefused) {
  ASSERT_TRUE(tts_fixture::fix_durations(h_, 1));
  std::vector<int64_t> out(480001);
  const std::vector<int64_t> text = hello();
  const int64_t* t = text.data();
  struct Case {
    const char* what;
    int64_t handle;
    const int64_t* text;
    int64_t count;
    int64_t* out;
    int64_t capacity, rate, warp, gain;
  } cases[] = {
      {"null output", h_, t, 5, nullptr, 4000, kNormal, kNormal, kNormal},
      {"capacity 399", h_, t, 5, out.data(), 399, kNormal, kNormal, kNormal},
      {"capacity 480001", h_, t, 5, out.data(), 480001, kNormal, kNormal, kNormal},
      {"warp 99999", h_, t, 5, out.data(), 4000, kNormal, 99999, kNormal},
      {"warp 4000001", h_, t, 5, out.data(), 4000, kNormal, 4000001, kNormal},
      {"negative gain", h_, t, 5, out.data(), 4000, kNormal, kNormal, -1},
      {"gain 4000001", h_, t, 5, out.data(), 4000, kNormal, kNormal, 4000001},
      {"rate 99999", h_, t, 5, out.data(), 4000, 99999, kNormal, kNormal},
      {"rate 10000001", h_, t, 5, out.data(), 4000, 10000001, kNormal, kNormal},
      {"null text", h_, nullptr, 5, out.data(), 4000, kNormal, kNormal, kNormal},
      {"no symbols", h_, t, 0, out.data(), 4000, kNormal, kNormal, kNormal},
      {"a speech-to-text handle", 257, t, 5, out.data(), 4000, kNormal, kNormal, kNormal},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vn_speech_tts_pcm(c.handle, c.text, c.count, c.out, c.capacity, c.rate, c.warp, c.gain), -1) << c.what;
  // The limits themselves.
  EXPECT_EQ(vn_speech_tts_pcm(h_, t, 5, out.data(), 4000, 10000000, 100000, 4000000), 5 * 160 + 240);
  EXPECT_EQ(vn_speech_tts_pcm(h_, t, 1, out.data(), 2000, 100000, 4000000, 0), 10 * 160 + 240);
  // An untrained model speaks nothing, whatever the back end.
  const int64_t fresh = vn_speech_tts_create(8, 1);
  EXPECT_EQ(vn_speech_tts_pcm(fresh, t, 5, out.data(), 4000, kNormal, kNormal, kNormal), -1);
  EXPECT_EQ(vn_speech_tts_free(fresh), 0);
}
