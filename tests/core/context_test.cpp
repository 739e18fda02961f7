// vn-sanitize: address thread
// The per-thread context, the one-time rule and the process-wide locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/context.h"
#include "platform/clock.h"

// The check runs on the calling thread and on a new one. The next test leaves last_error at 7 on
// the calling thread, so in one process this test has to run before it.
TEST(ThreadContext, StartsEmptyOnEveryThread) {
  auto check = [] {
    vn_thread_context* c = vn_thread_ctx();
    EXPECT_EQ(c->worker_index, -1);
    EXPECT_EQ(c->current_task, nullptr);
    EXPECT_EQ(c->current_fiber, nullptr);
    EXPECT_EQ(c->blocking_pool, 0);
    EXPECT_EQ(c->autodiff_slot, 0);
    EXPECT_EQ(c->last_error, 0);
    EXPECT_EQ(c->window, nullptr);
  };
  check();
  std::thread(check).join();
}

TEST(ThreadContext, EachThreadHasItsOwn) {
  vn_thread_ctx()->last_error = 7;
  // Starting at -1 tells a thread that never stored its reading from one that read the expected 0.
  int64_t seen = -1;
  std::thread([&] {
    seen = vn_thread_ctx()->last_error;
    vn_thread_ctx()->last_error = 9;
  }).join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(vn_thread_ctx()->last_error, 7);
}

// Each round starts from a fresh state, so the race is run 50 times.
TEST(Once, ExactlyOneRacerInitialisesAndAllSeeItReady) {
  for (int round = 0; round < 50; round++) {
    std::atomic<int32_t> state{VNP_ONCE_NONE};
    std::atomic<int> inits{0};
    // A plain int on purpose: the one-time rule itself must make the write of 42 visible to the
    // other threads.
    int value = 0;  // written by the initialiser, read by everyone after
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&] {
        // One racer gets true and must call vnp_once_done. The others may return from here only
        // after that call, or they would read 0 below.
        if (vnp_once_begin(&state)) {
          inits++;
          value = 42;
          vnp_once_done(&state);
        }
        if (value != 42) wrong++;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(inits.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(state.load(), VNP_ONCE_READY);
  }
}

// The creator gets 0 and later callers get 2. With eight racers that means one 0 and seven 2s,
// which holds only if nothing in this process has created the lock before.
TEST(SchedLock, RacersShareOneLockAndOnlyOneCreatesIt) {
  std::atomic<int> zeros{0}, twos{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      int r = vn_sched_lock_init();
      (r == 0 ? zeros : twos)++;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(zeros.load(), 1);
  EXPECT_EQ(twos.load(), 7);
  EXPECT_EQ(vn_sched_lock_init(), 2);

  // The lock and its condition variable work across threads.
  int64_t counter = 0;
  // The counter is not atomic, so 4 times 10000 additions reach 40000 only if the lock keeps the
  // threads apart.
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; t++)
    adders.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        vnp_lock_guard g(&vn_sched_lock);
        counter++;
      }
    });
  for (auto& th : adders) th.join();
  EXPECT_EQ(counter, 40000);
}

TEST(CondVar, TimedWaitReportsTimeoutAndWakeup) {
  vn_sched_lock_ensure();
  vnp_mutex m{};
  vnp_cond c;
  vnp_cond_init(&c);
  vnp_mutex_lock(&m);
  int64_t t0 = vnp_tick_ms();
  EXPECT_FALSE(vnp_cond_wait_ms(&c, &m, 30));
  EXPECT_GE(vnp_tick_ms() - t0, 30);
  bool flag = false;
  // This thread holds m until the wait below releases it, so the waker cannot set flag or signal
  // before the wait has begun. The mutex also guards flag, which is why it needs no atomic type.
  std::thread waker([&] {
    vnp_lock_guard g(&m);
    flag = true;
    vnp_cond_signal(&c);
  });
  while (!flag) EXPECT_TRUE(vnp_cond_wait_ms(&c, &m, 10000));
  vnp_mutex_unlock(&m);
  waker.join();
  vnp_cond_destroy(&c);
}

TEST(Clock, MonotonicClocksAgreeAndNeverGoBack) {
  int64_t ns0 = vnp_monotonic_ns(), ms0 = vnp_tick_ms();
  std::atomic<bool> back{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      // Each thread compares a reading only with its own previous one, so no order between threads
      // is assumed.
      int64_t last = vnp_monotonic_ns();
      for (int i = 0; i < 100000; i++) {
        int64_t now = vnp_monotonic_ns();
        if (now < last) back = true;
        last = now;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(back.load());
  vnp_sleep_ms(20);
  // Both spans also include the time the threads took, so only a lower bound can be checked.
  EXPECT_GE(vnp_tick_ms() - ms0, 20);
  EXPECT_GE(vnp_monotonic_ns() - ns0, 20000000);
  vnp_wall_time wall = vnp_realtime();
  EXPECT_GT(wall.seconds, 1700000000);
  EXPECT_TRUE(wall.nanoseconds >= 0 && wall.nanoseconds < 1000000000) << wall.nanoseconds;
}

