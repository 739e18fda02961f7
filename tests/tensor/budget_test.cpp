// vn-sanitize: address thread
// Memory budgets: byte limits per side, peaks, refusals, sharing between threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tensor/tensor.h"

namespace {

// Across these tests the result is 1 when the budget refused a storage, 0 when it refused none and
// -1 when this thread has no budget to end.
int64_t end_budget(int64_t peaks[2]) { return vn_tensor_budget_end(peaks); }

}  // namespace

// A storage of 0 elements charges 0 bytes and fits a limit of 0, while a single byte is refused
// and leaves the peak at 0.
TEST(Budget, HostLimitZeroAllowsOnlyEmptyStorages) {
  ASSERT_EQ(vn_tensor_budget_begin(0, -1), 0);
  vn_storage* empty = vn_tensor_storage_new(0, 4, false);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(vn_tensor_storage_new(1, 1, false), nullptr);
  vn_tensor_storage_release(empty);
  int64_t peaks[2];
  EXPECT_EQ(end_budget(peaks), 1);
  EXPECT_EQ(peaks[0], 0);
}

TEST(Budget, SecondStorageOverTheLimitFailsUntilTheFirstIsReleased) {
  ASSERT_EQ(vn_tensor_budget_begin(100, -1), 0);
  vn_storage* a = vn_tensor_storage_new(60, 1, false);
  ASSERT_NE(a, nullptr);
  // 60 + 60 = 120 bytes would pass the limit of 100. The refused request must not count, so the
  // peak below stays 60.
  EXPECT_EQ(vn_tensor_storage_new(60, 1, false), nullptr);
  vn_tensor_storage_release(a);
  vn_storage* b = vn_tensor_storage_new(60, 1, true);
  ASSERT_NE(b, nullptr);
  vn_tensor_storage_release(b);
  // Filled with -5 so that the 0 expected for the second side must have been written by the call.
  int64_t peaks[2] = {-5, -5};
  EXPECT_EQ(end_budget(peaks), 1);
  EXPECT_EQ(peaks[0], 60);
  EXPECT_EQ(peaks[1], 0);
}

TEST(Budget, TensorConstructorsReportRefusal) {
  ASSERT_EQ(vn_tensor_budget_begin(64, -1), 0);
  const int64_t shape[1] = {17};
  EXPECT_EQ(vn_dyn_tensor_create(VN_F32, 1, shape, nullptr), nullptr);  // 68 bytes
  // 16 x 4 = 64 bytes equals the limit exactly, which is still allowed.
  const int64_t small[1] = {16};
  vn_tensor* t = vn_dyn_tensor_create(VN_F32, 1, small, nullptr);
  ASSERT_NE(t, nullptr);
  vn_dyn_tensor_free(t);
  int64_t peaks[2];
  EXPECT_EQ(end_budget(peaks), 1);
  EXPECT_EQ(peaks[0], 64);
}

TEST(Budget, BeginRefusesBadArgumentsAndASecondBudget) {
  // Each row breaks one rule: a limit below -1, or a thread count outside 1 to 32.
  struct {
    int64_t host, device, threads;
  } bad[] = {{-2, 0, 1}, {0, -2, 1}, {0, 0, 0}, {0, 0, 33}};
  for (auto& c : bad) EXPECT_EQ(vn_tensor_budget_begin_profile(c.host, c.device, c.threads), -1);
  EXPECT_EQ(vn_tensor_budget_current(), nullptr);
  EXPECT_EQ(vn_tensor_budget_cpu_peak(), 0);
  ASSERT_EQ(vn_tensor_budget_begin_profile(-1, -1, 32), 0);
  EXPECT_EQ(vn_tensor_budget_begin(0, 0), -1);
  EXPECT_EQ(vn_tensor_budget_attach(vn_tensor_budget_current()), -1);
  EXPECT_EQ(vn_tensor_budget_cpu_peak(), 1);
  // A null peaks pointer fails without closing the budget, so the next call can still end it.
  EXPECT_EQ(vn_tensor_budget_end(nullptr), -1);
  int64_t peaks[2];
  EXPECT_EQ(end_budget(peaks), 0);
  EXPECT_EQ(end_budget(peaks), -1);
}

TEST(Budget, OutlivesItsThreadWhileStoragesAreCharged) {
  ASSERT_EQ(vn_tensor_budget_begin(1000, -1), 0);
  vn_budget* b = vn_tensor_budget_current();
  vn_storage* s = vn_tensor_storage_new(100, 1, false);
  int64_t peaks[2];
  EXPECT_EQ(end_budget(peaks), 0);
  // The storage still holds the budget; releasing it uncharges and frees it.
  EXPECT_EQ(s->budget, b);
  EXPECT_EQ(b->current[0].load(), 100u);
  vn_tensor_storage_release(s);
}

TEST(Budget, TwoThreadsChargeOneBudget) {
  ASSERT_EQ(vn_tensor_budget_begin(1000, -1), 0);
  vn_budget* b = vn_tensor_budget_current();
  std::vector<vn_storage*> kept[2];
  auto work = [&](int k) {
    if (k == 1) {
      ASSERT_EQ(vn_tensor_budget_attach(b), 0);
    }
    for (int i = 0; i < 2000; i++) {
      vn_storage* s = vn_tensor_storage_new(10, 1, false);
      // Each thread keeps i = 0, 50, ..., 1950, which is 40 storages. At most 800 kept bytes plus
      // one passing storage per thread are charged, 820 in all, so the limit of 1000 refuses
      // nothing.
      if (s && i % 50 == 0)
        kept[k].push_back(s);
      else
        vn_tensor_storage_release(s);
    }
    if (k == 1) {
      int64_t p[2];
      // Gives up this thread's attachment; the main thread still holds the budget, so b stays
      // readable after the join.
      vn_tensor_budget_end(p);
    }
  };
  std::thread other(work, 1);
  work(0);
  other.join();
  // 80 storages of 10 bytes kept; every other charge was given back.
  EXPECT_EQ(b->current[0].load(), 800u);
  EXPECT_LE(b->peak[0].load(), 1000u);
  for (auto& v : kept)
    for (vn_storage* s : v) vn_tensor_storage_release(s);
  EXPECT_EQ(b->current[0].load(), 0u);
  int64_t peaks[2];
  end_budget(peaks);
}
