// vn-sanitize: address thread
// Handle tables and busy models: contention is refused at once, never waited
// for, and a refused lookup leaves the table usable.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "speech/speech.h"
#include "speech/tone_mel.h"

namespace {

// Tests a table that maps integer handles to objects, each guarded by its own busy byte. A
// successful lookup sets that byte, and the caller then holds the object until the release call
// clears it. A call that would have to wait fails at once instead: lookup gives null, register 0
// and remove -1. The first tests drive the table with Dummy objects on one thread; the last two go
// through the vn_speech_stt calls with real threads.
struct Dummy {
  uint8_t busy = 0;
};

// Handed to lookup so that it can find the busy byte of an object registered as a plain pointer.
uint8_t* dummy_busy(void* p) { return &static_cast<Dummy*>(p)->busy; }

}  // namespace

TEST(SpeechHandleTable, LockedTableRefusesEverythingAtOnce) {
  vn_speech_handle_table table{};
  Dummy a;
  const int64_t h = vn_speech_handle_register(&table, &a);
  // The low 8 bits hold the slot number, counted from 1, and the generation sits above them: 1 |
  // (1 << 8) = 257.
  ASSERT_EQ(h, 257);
  table.lock = 1;  // another thread inside the table
  Dummy b;
  EXPECT_EQ(vn_speech_handle_lookup(&table, h, dummy_busy), nullptr);
  EXPECT_EQ(vn_speech_handle_register(&table, &b), 0);
  EXPECT_EQ(vn_speech_handle_remove(&table, h), -1);
  // A refused lookup must not claim the object, or the lookup after unlocking would find it busy.
  EXPECT_EQ(a.busy, 0);
  table.lock = 0;
  EXPECT_EQ(vn_speech_handle_lookup(&table, h, dummy_busy), &a);
  EXPECT_EQ(a.busy, 1);
}

TEST(SpeechHandleTable, BusyModelIsRefusedAndTheTableStaysUnlocked) {
  vn_speech_handle_table table{};
  Dummy a, b;
  const int64_t ha = vn_speech_handle_register(&table, &a);
  const int64_t hb = vn_speech_handle_register(&table, &b);
  ASSERT_EQ(hb, 258);
  ASSERT_EQ(vn_speech_handle_lookup(&table, ha, dummy_busy), &a);
  EXPECT_EQ(vn_speech_handle_lookup(&table, ha, dummy_busy), nullptr);
  EXPECT_EQ(table.lock, 0);
  // Busy is kept per object, so holding a does not block b.
  EXPECT_EQ(vn_speech_handle_lookup(&table, hb, dummy_busy), &b);
  vn_speech_busy_release(&a.busy);
  EXPECT_EQ(vn_speech_handle_lookup(&table, ha, dummy_busy), &a);
}

TEST(SpeechHandleTable, GenerationsSkipZeroAndNeverRepeatAHandle) {
  vn_speech_handle_table table{};
  Dummy a;
  // Registering advances the generation, which wraps from here to 0; that value is skipped and the
  // handle carries 1.
  table.slots[0].generation = 0xFFFFFFFFu;
  const int64_t h = vn_speech_handle_register(&table, &a);
  EXPECT_EQ(h, 1 | (1 << 8));
  // Bad handles: no slot, slot 17, wrong generation, upper bits set.
  for (int64_t bad : {int64_t{0}, int64_t{-257}, int64_t{256}, int64_t{17 | 256}, int64_t{1 | 512}, h | (int64_t{1} << 40)})
    EXPECT_EQ(vn_speech_handle_lookup(&table, bad, dummy_busy), nullptr) << bad;
  EXPECT_EQ(table.lock, 0);
  ASSERT_EQ(vn_speech_handle_remove(&table, h), 0);
  EXPECT_EQ(vn_speech_handle_lookup(&table, h, dummy_busy), nullptr);
  // The same slot comes back with generation 2, giving 513, so the removed handle 257 cannot reach
  // the new entry.
  EXPECT_EQ(vn_speech_handle_register(&table, &a), 1 | (2 << 8));
}

TEST(SttHandles, BusyModelRefusesOtherCallersButOtherModelsWork) {
  const int64_t h = vn_speech_stt_create(8, 0, 1);
  const int64_t other = vn_speech_stt_create(8, 0, 2);
  ASSERT_NE(h, 0);
  ASSERT_NE(other, 0);
  vn_stt_model* held = vn_stt_lookup(h);  // a call in progress
  ASSERT_NE(held, nullptr);
  // Joining in the same statement keeps the model held during every call in the thread.
  std::thread([&] {
    EXPECT_EQ(vn_speech_stt_steps(h), -1);
    EXPECT_EQ(vn_speech_stt_text_reset(h), -1);
    EXPECT_EQ(vn_speech_stt_free(h), -1);  // the busy model survives
    // The refused lookups released the table lock each time.
    EXPECT_EQ(vn_speech_stt_steps(other), 0);
    const int64_t third = vn_speech_stt_create(8, 0, 3);
    EXPECT_NE(third, 0);
    EXPECT_EQ(vn_speech_stt_free(third), 0);
  }).join();
  vn_stt_release(held);
  EXPECT_EQ(vn_speech_stt_steps(h), 0);
  EXPECT_EQ(vn_speech_stt_free(h), 0);
  EXPECT_EQ(vn_speech_stt_free(other), 0);
}

TEST(SttHandles, TwoThreadsTrainingOneModelNeverOverlap) {
  const auto mel = tone_mel::mel_for("ab");
  const auto labels = tone_mel::symbols_of("ab");
  const int64_t T = static_cast<int64_t>(mel.size() / 80);
  const int64_t h = vn_speech_stt_create(16, 1, 4);
  ASSERT_NE(h, 0);
  std::atomic<int> go{0}, trained{0}, refused{0};
  auto worker = [&] {
    go.fetch_add(1);
    // Spins until both threads have arrived, so that one cannot finish its 60 rounds before the
    // other starts.
    while (go.load() < 2) {
    }
    for (int i = 0; i < 60; i++) {
      double loss;
      const int64_t rc = vn_speech_stt_train(h, mel.data(), T, labels.data(), 2, 1000, &loss);
      ASSERT_TRUE(rc == 0 || rc == -1);
      (rc == 0 ? trained : refused).fetch_add(1);
      // Even reading the step count needs the model, so it too may be refused while the other
      // thread trains.
      if (vn_speech_stt_steps(h) < 0) refused.fetch_add(1);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  // Every successful call took exactly one step; refused ones took none.
  EXPECT_EQ(vn_speech_stt_steps(h), trained.load());
  // Without this, a run in which every training call was refused would pass as 0 == 0.
  EXPECT_GT(trained.load(), 0);
  EXPECT_EQ(vn_speech_stt_free(h), 0);
}
