// vn-sanitize: address thread
// A worker's deadline heap: nearest first however deadlines are added and
// taken out, against a plain sorted reference.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

#include "core/scheduler.h"

TEST(Timers, DueWaitsComeOutNearestFirstAfterRandomRemovals) {
  vn_worker w{};
  w.timer_free = -1;
  w.next_deadline.store(kNoDeadline);
  std::mt19937_64 rng(7);
  std::vector<vn_reactor_waiter> waiters(5000);
  std::multimap<int64_t, vn_reactor_waiter*> reference;
  for (int round = 0; round < 4; round++) {
    for (auto& t : waiters) {
      if (t.heap_index >= 0 && round > 0) continue;  // still in from the last round
      t.deadline = static_cast<int64_t>(rng() % 1000);
      ASSERT_TRUE(vn_timers_push(&w, &t, t.deadline));
      reference.emplace(t.deadline, &t);
    }
    // Ended by other means: a third of them leave before their deadline.
    for (auto& t : waiters) {
      if (t.heap_index < 0 || rng() % 3 != 0) continue;
      for (auto it = reference.find(t.deadline); it != reference.end(); ++it) {
        if (it->second == &t) {
          reference.erase(it);
          break;
        }
      }
      vn_timers_remove(&w, &t);
      EXPECT_EQ(t.heap_index, -1);
    }
    ASSERT_EQ(w.next_deadline.load(), reference.begin()->first);
    // Half of them fall due.
    int64_t prev = -1;
    while (vn_reactor_waiter* t = vn_timers_pop_due(&w, 500)) {
      EXPECT_GE(t->deadline, prev);
      prev = t->deadline;
      ASSERT_EQ(reference.begin()->first, t->deadline);
      reference.erase(reference.begin());
      EXPECT_EQ(t->heap_index, -1);
    }
    EXPECT_TRUE(reference.empty() || reference.begin()->first > 500);
    EXPECT_EQ(w.timer_count, static_cast<int64_t>(reference.size()));
  }
  while (vn_timers_pop_due(&w, INT64_MAX - 1) != nullptr) {
  }
  EXPECT_EQ(w.next_deadline.load(), kNoDeadline);
  vn_timers_release(&w);
}
