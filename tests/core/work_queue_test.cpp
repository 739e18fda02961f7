// vn-sanitize: address thread
// The first-in-first-out queue under the blocking pool and the resolver
// threads: order, taking back an item nobody has started, and a stop that
// serves what is still queued before the threads exit.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "core/scheduler.h"

namespace {

struct Item {
  vn_work_link link;
  int id;
};

vnp_mutex g_lock;           // zero bytes are a ready mutex
std::vector<int> g_served;  // under g_lock
std::atomic<int> g_threads{0};
std::atomic<bool> g_release{false};

int32_t one_thread() { return 1; }
void count_thread() { g_threads++; }

// Item 0 holds the only thread, without the lock, until the test lets go.
void serve(vn_work_link* l) {
  auto* item = reinterpret_cast<Item*>(l);
  g_served.push_back(item->id);
  if (item->id != 0) return;
  vnp_mutex_unlock(&g_lock);
  while (!g_release.load()) std::this_thread::yield();
  vnp_mutex_lock(&g_lock);
}

size_t served_count() {
  vnp_lock_guard hold(&g_lock);
  return g_served.size();
}

}  // namespace

TEST(WorkQueue, ServesInOrderSkipsTakenBackItemsAndDrainsBeforeItStops) {
  static constexpr vn_work_policy policy{one_thread, count_thread, serve};
  vn_work_queue q{.lock = &g_lock, .policy = &policy};
  Item items[5];
  vnp_mutex_lock(&g_lock);
  for (int i = 0; i < 5; i++) {
    items[i].id = i;
    EXPECT_TRUE(vn_work_push_locked(&q, &items[i].link));
  }
  EXPECT_EQ(q.queued.load(), 5);
  vnp_mutex_unlock(&g_lock);
  while (served_count() == 0) std::this_thread::yield();

  vnp_mutex_lock(&g_lock);
  EXPECT_FALSE(vn_work_remove_locked(&q, &items[0].link)) << "already being served";
  EXPECT_TRUE(vn_work_remove_locked(&q, &items[4].link)) << "the tail";
  EXPECT_TRUE(vn_work_remove_locked(&q, &items[2].link)) << "the middle";
  EXPECT_FALSE(vn_work_remove_locked(&q, &items[2].link)) << "taken back already";
  EXPECT_EQ(q.queued.load(), 2);
  vn_work_stop_locked(&q);
  vnp_mutex_unlock(&g_lock);
  g_release = true;
  vn_work_join(&q);

  EXPECT_EQ(g_served, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(q.queued.load(), 0);
  EXPECT_EQ(g_threads.load(), 1);
  vnp_mutex_lock(&g_lock);
  EXPECT_FALSE(vn_work_push_locked(&q, &items[4].link)) << "a stopped queue starts no thread";
  vnp_mutex_unlock(&g_lock);
}
