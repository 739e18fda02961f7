// vn-sanitize: address thread
// Parallel loops: ranges, thread reservations, reuse of the pool, the
// caller's floating-point environment, nested loops, and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <mutex>
#include <thread>
#include <vector>

#include "tensor/tensor.h"

namespace {

// Loop body that notes the range, thread and rounding mode of each call. The three vectors are
// appended under one lock, so entry i of each describes the same call.
struct recorder {
  std::mutex lock;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::vector<std::thread::id> threads;
  std::vector<int> rounding;

  // Runs on several threads at once, so `self` carries the shared recorder. fegetround reads the
  // mode of the thread running the body, not of the one that started the loop.
  static void body(void* self, int64_t begin, int64_t end) {
    auto* r = static_cast<recorder*>(self);
    std::lock_guard<std::mutex> g(r->lock);
    r->ranges.emplace_back(begin, end);
    r->threads.push_back(std::this_thread::get_id());
    r->rounding.push_back(fegetround());
  }
  // Calls finish in no fixed order, so ranges are compared from a sorted copy. It takes no lock:
  // call it only once the loop has returned.
  std::vector<std::pair<int64_t, int64_t>> sorted() {
    auto v = ranges;
    std::sort(v.begin(), v.end());
    return v;
  }
};

using ranges = std::vector<std::pair<int64_t, int64_t>>;

void end_budget() {
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
}

}  // namespace

TEST(ParallelFor, SplitsIntoContiguousRangesWithTheCallerTakingTheLast) {
  ASSERT_EQ(vn_tensor_budget_begin_profile(-1, -1, 4), 0);
  recorder r;
  vn_tensor_parallel_for(10, kParallelMinWork, recorder::body, &r);
  // The cuts fall at 10 i / 4 rounded down: 0, 2, 5, 7, 10.
  EXPECT_EQ(r.sorted(), (ranges{{0, 2}, {2, 5}, {5, 7}, {7, 10}}));
  for (size_t i = 0; i < r.ranges.size(); i++)
    if (r.ranges[i].first == 7) {
      EXPECT_EQ(r.threads[i], std::this_thread::get_id());
    }
  // The peak counts the caller along with its three workers. Every reservation must be given back
  // by the time the loop returns.
  EXPECT_EQ(vn_tensor_budget_cpu_peak(), 4);
  EXPECT_EQ(vn_tensor_budget_current()->threads_in_use.load(), 0);
  end_budget();
}

TEST(ParallelFor, SerialCases) {
  struct {
    int64_t allowance;  // 0: no budget
    int64_t n, work;
  } cases[] = {{0, 10, INT64_MAX}, {1, 10, INT64_MAX}, {4, 10, kParallelMinWork - 1}, {4, 1, INT64_MAX}};
  for (auto& c : cases) {
    if (c.allowance) {
      ASSERT_EQ(vn_tensor_budget_begin_profile(-1, -1, c.allowance), 0);
    }
    recorder r;
    vn_tensor_parallel_for(c.n, c.work, recorder::body, &r);
    // Compared unsorted: a serial loop is exactly one call over the whole range.
    EXPECT_EQ(r.ranges, (ranges{{0, c.n}}));
    EXPECT_EQ(vn_thread_ctx()->parallel_pool, nullptr);  // the pool was never touched
    if (c.allowance) end_budget();
  }
}

TEST(ParallelFor, TwoItemsUseOneWorkerAndThePoolIsReused) {
  ASSERT_EQ(vn_tensor_budget_begin_profile(-1, -1, 8), 0);
  recorder a;
  vn_tensor_parallel_for(2, kParallelMinWork, recorder::body, &a);
  EXPECT_EQ(a.sorted(), (ranges{{0, 1}, {1, 2}}));
  recorder b;
  // 100 items are enough for the whole allowance of 8, so the pool grows past the one worker the
  // first loop needed.
  vn_tensor_parallel_for(100, INT64_MAX, recorder::body, &b);
  EXPECT_EQ(b.ranges.size(), 8u);
  vn_parallel_pool* pool = vn_thread_ctx()->parallel_pool;
  recorder c;
  vn_tensor_parallel_for(3, INT64_MAX, recorder::body, &c);  // fewer workers than were created
  EXPECT_EQ(c.sorted(), (ranges{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(vn_thread_ctx()->parallel_pool, pool);
  EXPECT_EQ(vn_tensor_budget_cpu_peak(), 8);
  end_budget();
  EXPECT_EQ(vn_thread_ctx()->parallel_pool, nullptr);  // stopped and joined
}

TEST(ParallelFor, WorkersRunWithTheCallersRoundingMode) {
  ASSERT_EQ(vn_tensor_budget_begin_profile(-1, -1, 4), 0);
  for (int mode : {FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    ASSERT_EQ(fesetround(mode), 0);
    recorder r;
    vn_tensor_parallel_for(4, INT64_MAX, recorder::body, &r);
    // Restored before the checks, because a failing ASSERT returns from the test and would leave
    // the mode set for later ones.
    fesetround(FE_TONEAREST);
    ASSERT_EQ(r.rounding.size(), 4u);
    for (int m : r.rounding) EXPECT_EQ(m, mode);
  }
  end_budget();
}

TEST(ParallelFor, LoopStartedInsideALoopRunsSerially) {
  ASSERT_EQ(vn_tensor_budget_begin_profile(-1, -1, 4), 0);
  struct nest {
    std::mutex lock;
    std::vector<size_t> inner_calls;
  } n;
  auto outer = [](void* self, int64_t, int64_t) {
    auto* p = static_cast<nest*>(self);
    // Local to each outer call, so its count is that of one inner loop: 1 if serial, although 100
    // items and this work would otherwise be split.
    recorder inner;
    vn_tensor_parallel_for(100, INT64_MAX, recorder::body, &inner);
    std::lock_guard<std::mutex> g(p->lock);
    p->inner_calls.push_back(inner.ranges.size());
  };
  vn_tensor_parallel_for(4, INT64_MAX, outer, &n);
  ASSERT_EQ(n.inner_calls.size(), 4u);
  for (size_t c : n.inner_calls) EXPECT_EQ(c, 1u);
  end_budget();
}

TEST(ParallelFor, ThreadsSharingABudgetNeverExceedItsAllowance) {
  ASSERT_EQ(vn_tensor_budget_begin_profile(-1, -1, 3), 0);
  vn_budget* b = vn_tensor_budget_current();
  std::atomic<int32_t> most{0};
  // Each loop records how many extra threads the budget has reserved while it runs.
  auto body = [](void* m, int64_t, int64_t) {
    auto* most = static_cast<std::atomic<int32_t>*>(m);
    int32_t in_use = vn_tensor_budget_current() ? vn_tensor_budget_current()->threads_in_use.load() : 0;
    int32_t v = most->load();
    // Raises the maximum without losing a concurrent update: a failed exchange reloads v, and the
    // loop ends once v is at least in_use.
    while (in_use > v && !most->compare_exchange_weak(v, in_use)) {
    }
  };
  auto loops = [&] {
    for (int i = 0; i < 200; i++) {
      vn_tensor_parallel_for(16, INT64_MAX, body, &most);
    }
  };
  std::thread other([&] {
    // Both threads now draw on one budget. This thread ends its own attachment; the main thread
    // still holds the budget and reads b after the join.
    vn_tensor_budget_attach(b);
    loops();
    end_budget();
  });
  loops();
  other.join();
  // An allowance of 3 includes a calling thread, which leaves 2 to reserve between both threads'
  // loops.
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(b->peak_threads.load(), 3);
  EXPECT_EQ(b->threads_in_use.load(), 0);
  end_budget();
}
