// vn-sanitize: address thread
// Text-to-speech handles: bit 40 on top of slot and generation, a table of
// their own beside the speech-to-text one, and one call at a time per model.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "speech/speech.h"
#include "speech/tts_fixture.h"

namespace {

constexpr int64_t kBit40 = int64_t{1} << 40;

}  // namespace

TEST(TtsHandles, CarryBit40AndNeverNameASpeechToTextModel) {
  const int64_t tts = vn_speech_tts_create(8, 1);
  EXPECT_EQ(tts, kBit40 + 257);  // slot 1, generation 1, in a fresh process
  const int64_t stt = vn_speech_stt_create(8, 0, 1);
  EXPECT_EQ(stt, 257);  // the other table has its own slot 1
  EXPECT_EQ(vn_speech_tts_steps(tts), 0);
  EXPECT_EQ(vn_speech_stt_steps(stt), 0);
  // Each family refuses the other's handles.
  EXPECT_EQ(vn_speech_stt_steps(tts), -1);
  EXPECT_EQ(vn_speech_stt_free(tts), -1);
  EXPECT_EQ(vn_speech_tts_steps(stt), -1);
  EXPECT_EQ(vn_speech_tts_free(stt), -1);
  for (int64_t bogus : {int64_t{0}, int64_t{-1}, kBit40, kBit40 + 1, kBit40 + 257 + 16, tts | int64_t{1} << 41,
                        tts + (int64_t{1} << 8), INT64_MIN | tts})
    EXPECT_EQ(vn_speech_tts_steps(bogus), -1) << bogus;
  // A freed handle is dead; the slot's next model has generation 2.
  EXPECT_EQ(vn_speech_tts_free(tts), 0);
  EXPECT_EQ(vn_speech_tts_steps(tts), -1);
  EXPECT_EQ(vn_speech_tts_free(tts), -1);
  const int64_t again = vn_speech_tts_create(8, 1);
  EXPECT_EQ(again, kBit40 + 513);
  EXPECT_EQ(vn_speech_tts_steps(tts), -1);
  EXPECT_EQ(vn_speech_tts_free(again), 0);
  EXPECT_EQ(vn_speech_stt_free(stt), 0);
}

TEST(TtsHandles, SixteenLiveModelsAtMost) {
  std::vector<int64_t> handles;
  for (int i = 0; i < 16; i++) {
    handles.push_back(vn_speech_tts_create(8, i));
    ASSERT_NE(handles.back(), 0);
  }
  EXPECT_EQ(vn_speech_tts_create(8, 99), 0);
  // Speech-to-text models still have all their slots.
  const int64_t stt = vn_speech_stt_create(8, 0, 1);
  EXPECT_NE(stt, 0);
  EXPECT_EQ(vn_speech_stt_free(stt), 0);
  EXPECT_EQ(vn_speech_tts_free(handles[9]), 0);
  const int64_t in_ten = vn_speech_tts_create(8, 99);
  EXPECT_EQ(in_ten, kBit40 | 2 << 8 | 10);
  handles[9] = in_ten;
  for (int64_t h : handles) EXPECT_EQ(vn_speech_tts_free(h), 0);
}

TEST(TtsHandles, ABusyModelRefusesASecondCallAtOnce) {
  const int64_t h = vn_speech_tts_create(8, 2);
  ASSERT_NE(h, 0);
  vn_tts_model* m = vn_tts_lookup(h);  // this thread is inside a call
  ASSERT_NE(m, nullptr);
  int64_t steps = 0, freed = 0;
  std::thread other([&] {
    steps = vn_speech_tts_steps(h);
    freed = vn_speech_tts_free(h);
  });
  other.join();
  EXPECT_EQ(steps, -1);
  EXPECT_EQ(freed, -1);
  vn_tts_release(m);
  EXPECT_EQ(vn_speech_tts_steps(h), 0);
  EXPECT_EQ(vn_speech_tts_free(h), 0);
}

TEST(TtsHandles, TwoThreadsTrainingOneModelNeverShareIt) {
  const int64_t h = vn_speech_tts_create(8, 4);
  ASSERT_NE(h, 0);
  const tts_fixture::Utterance u = tts_fixture::utterance("ab", {3, 3});
  std::atomic<int> ready{0};
  std::atomic<int64_t> taken{0}, refused{0};
  auto work = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    // Each thread keeps calling until it has seen both outcomes or run out
    // of tries; the step count tells how many calls got the model.
    for (int i = 0; i < 2000; i++) {
      double loss;
      (tts_fixture::train(h, u, 1000, &loss) == 0 ? taken : refused).fetch_add(1);
      if (taken.load() > 0 && refused.load() > 0 && i >= 20) break;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(vn_speech_tts_steps(h), taken.load());
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(vn_speech_tts_free(h), 0);
}
