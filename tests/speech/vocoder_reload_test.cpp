// vn-sanitize: address thread
// Reloading the vocoder while other threads synthesise: every pass either
// runs on one complete set of weights or finds none loaded, and no weights
// are freed while a pass reads them.
#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

#include "core/files_fixture.h"
#include "speech/tone_mel.h"
#include "speech/vocoder.h"
#include "speech/vocoder_file.h"

TEST(VocoderReload, ReloadingWhileOtherThreadsSynthesiseFreesNothingInUse) {
  vn_test::TempDir dir;
  const std::string one = dir.write("one.bin", vocoder_file::random_weights(7));
  const std::string other = dir.write("other.bin", vocoder_file::random_weights(8));
  ASSERT_EQ(vn_speech_tts_load_vocoder(one.c_str()), 0);
  std::vector<double> mel = tone_mel::frames_of(tone_mel::utterance(tone_mel::symbols_of("a")));
  mel.resize(2 * 80);
  std::atomic<int> running{4};
  std::atomic<int64_t> passes{0}, failures{0};
  std::latch first_passes(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      std::vector<int64_t> out(320);
      for (int i = 0; i < 12; i++) {
        const int64_t n = vn_vocoder_forward(mel.data(), 2, out.data(), 320, 1.0, 1.0);
        // Between a reload's unload and its publication there is no vocoder.
        (n == 320 ? passes : failures).fetch_add(1);
        if (n != 320 && n != -1) ADD_FAILURE() << n;
        if (i == 0) first_passes.count_down();
      }
      running.fetch_sub(1);
    });
  first_passes.wait();  // the reloads start once every thread has synthesised
  int reloads = 0;
  while (running.load() > 0 || reloads < 2) {
    EXPECT_EQ(vn_speech_tts_load_vocoder((reloads % 2 ? one : other).c_str()), 0);
    reloads++;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(passes.load() + failures.load(), 48);
  EXPECT_GE(passes.load(), 4);
}
