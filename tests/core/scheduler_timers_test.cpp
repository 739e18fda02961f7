// vn-sanitize: address thread
// A worker's deadlines: nearest first however they are added and taken
// out, against a plain sorted reference.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

#include "core/scheduler.h"

namespace {

// Deadlines as waits add them: scattered, or rising in runs that share a
// tick, as a burst of sleeping tasks adds them.
struct deadline_case {
  const char* name;
  int64_t (*next)(std::mt19937_64& rng, int64_t i);
};

const deadline_case kDeadlineCases[] = {
    {"scattered", [](std::mt19937_64& rng, int64_t) { return static_cast<int64_t>(rng() % 1000); }},
    {"rising in runs", [](std::mt19937_64&, int64_t i) { return i / 40; }},
};

}  // namespace

TEST(Timers, DueWaitsComeOutNearestFirstAfterRemovals) {
  for (const deadline_case& c : kDeadlineCases) {
    SCOPED_TRACE(c.name);
    vn_worker w{};
    w.timer_free = -1;
    w.last_bucket = -1;
    w.next_deadline.store(kNoDeadline);
    std::mt19937_64 rng(7);
    std::vector<vn_reactor_waiter> waiters(5000);
    // Deadline, then the order added.
    std::map<std::pair<int64_t, int64_t>, vn_reactor_waiter*> reference;
    std::map<const vn_reactor_waiter*, int64_t> order;
    int64_t added = 0;
    for (int round = 0; round < 4; round++) {
      int64_t i = 0;
      for (auto& t : waiters) {
        if (t.heap_index >= 0 && round > 0) continue;  // still in from the last round
        t.deadline = c.next(rng, i++);
        ASSERT_TRUE(vn_timers_push(&w, &t, t.deadline));
        order[&t] = added;
        reference.emplace(std::make_pair(t.deadline, added++), &t);
      }
      // Ended by other means: a third of them leave before their deadline.
      for (auto& t : waiters) {
        if (t.heap_index < 0 || rng() % 3 != 0) continue;
        reference.erase(std::make_pair(t.deadline, order[&t]));
        vn_timers_remove(&w, &t);
        EXPECT_EQ(t.heap_index, -1);
      }
      ASSERT_EQ(w.next_deadline.load(), reference.begin()->first.first);
      // Half of them fall due.
      const int64_t now = reference.begin()->first.first + 60;
      while (vn_reactor_waiter* t = vn_timers_pop_due(&w, now)) {
        ASSERT_EQ(reference.begin()->first.first, t->deadline);
        ASSERT_EQ(reference.erase(std::make_pair(t->deadline, order[t])), 1u);
        EXPECT_EQ(t->heap_index, -1);
      }
      EXPECT_TRUE(reference.empty() || reference.begin()->first.first > now);
      EXPECT_EQ(w.timer_count, static_cast<int64_t>(reference.size()));
    }
    while (vn_timers_pop_due(&w, INT64_MAX - 1) != nullptr) {
    }
    EXPECT_EQ(w.next_deadline.load(), kNoDeadline);
    vn_timers_release(&w);
  }
}
