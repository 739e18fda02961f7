// vn-sanitize: address
// Workspaces: same-size reuse, capacity, the 64 slots, the thread's stack,
// and device caches through the fake backend.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_vlgpu/fake_vlgpu.h"
#include "tensor/tensor.h"

namespace {

// Elements are single bytes, so `n` is also the storage size that the workspace capacities below
// are measured against. Device -1 is the host.
vn_tensor* bytes_tensor(int64_t n) {
  const int64_t shape[1] = {n};
  return vn_dyn_new_tensor(VN_U8, 1, shape, n, nullptr, -1);
}

}  // namespace

// Follows one 400-byte storage: tagged with the generation when allocated, parked when its tensor
// is freed, and handed out again to the next request of that size, which counts as a hit.
TEST(Workspace, ReusesStoragesOfTheSameSize) {
  vn_workspace* w = vn_dyn_tensor_workspace_new(-1, 1000);
  ASSERT_EQ(vn_dyn_tensor_workspace_begin(w), 0);
  vn_tensor* a = bytes_tensor(400);
  vn_storage* first = a->values;
  EXPECT_EQ(first->tag, w->generation);
  vn_dyn_tensor_free(a);
  EXPECT_EQ(w->cached_count, 1);
  vn_tensor* b = bytes_tensor(400);
  EXPECT_EQ(b->values, first);
  EXPECT_EQ(vn_dyn_tensor_workspace_hits(w), 1);
  vn_tensor* c = bytes_tensor(401);  // another size: a new storage
  EXPECT_NE(c->values, first);
  vn_tensor* big = bytes_tensor(1001);  // above the capacity: not cached at all
  EXPECT_EQ(big->values->tag, 0);
  vn_dyn_tensor_free(big);
  // Still zero: `b` took the only parked storage, and `big`, with tag 0, was not parked when
  // freed.
  EXPECT_EQ(w->cached_count, 0);
  vn_dyn_tensor_free(b);
  vn_dyn_tensor_free(c);
  EXPECT_EQ(w->cached_count, 2);
  EXPECT_EQ(w->cached_bytes, 801);
  EXPECT_EQ(vn_dyn_tensor_workspace_free(w), -1);  // still active
  EXPECT_EQ(vn_dyn_tensor_workspace_end(w), 0);
  EXPECT_EQ(w->cached_count, 2);  // kept for the next begin
  EXPECT_EQ(vn_dyn_tensor_workspace_free(w), 0);
  EXPECT_EQ(vn_dyn_tensor_workspace_free(nullptr), 0);
}

// Checks the two limits apart. The 65 tensors are all alive at once, so none reuses another's
// storage, and 64 * 16 = 1024 bytes is far below the capacity, so only the slots run out. In the
// second part slots are plentiful, but 60 + 60 exceeds 100 bytes.
TEST(Workspace, FullOrOverCapacityReleasesAreDestroyed) {
  vn_workspace* w = vn_dyn_tensor_workspace_new(-1, 100000);
  ASSERT_EQ(vn_dyn_tensor_workspace_begin(w), 0);
  std::vector<vn_tensor*> ts;
  for (int i = 0; i < 65; i++) ts.push_back(bytes_tensor(16));
  for (vn_tensor* t : ts) vn_dyn_tensor_free(t);  // the 65th finds every slot taken
  EXPECT_EQ(w->cached_count, 64);
  EXPECT_EQ(w->cached_bytes, 64 * 16);
  vn_dyn_tensor_workspace_end(w);
  vn_dyn_tensor_workspace_free(w);

  vn_workspace* small = vn_dyn_tensor_workspace_new(-1, 100);
  vn_dyn_tensor_workspace_begin(small);
  vn_tensor* a = bytes_tensor(60);
  vn_tensor* b = bytes_tensor(60);
  vn_dyn_tensor_free(a);
  vn_dyn_tensor_free(b);  // would exceed the free capacity
  EXPECT_EQ(small->cached_count, 1);
  vn_dyn_tensor_workspace_end(small);
  vn_dyn_tensor_workspace_free(small);
}

TEST(Workspace, StackRules) {
  vn_workspace* outer = vn_dyn_tensor_workspace_new(-1, 100);
  vn_workspace* inner = vn_dyn_tensor_workspace_new(-1, 100);
  EXPECT_EQ(vn_dyn_tensor_workspace_new(-2, 1), nullptr);
  EXPECT_EQ(vn_dyn_tensor_workspace_new(-1, -1), nullptr);
  EXPECT_GT(inner->generation, outer->generation);
  EXPECT_EQ(vn_dyn_tensor_workspace_begin(nullptr), -1);
  ASSERT_EQ(vn_dyn_tensor_workspace_begin_generation(outer), 0);
  EXPECT_EQ(vn_dyn_tensor_workspace_begin(outer), -1);  // already active
  // Unlike a plain begin, this one is refused while another workspace is active. The refusal must
  // leave `inner` inactive, or the begin that follows would fail.
  EXPECT_EQ(vn_dyn_tensor_workspace_begin_generation(inner), -1);
  EXPECT_EQ(inner->active.load(), 0);
  ASSERT_EQ(vn_dyn_tensor_workspace_begin(inner), 0);
  EXPECT_EQ(inner->outer, outer);
  // Ending one that is not the top changes nothing.
  EXPECT_EQ(vn_dyn_tensor_workspace_end(outer), -1);
  EXPECT_EQ(vn_thread_ctx()->active_workspace, inner);
  EXPECT_EQ(vn_dyn_tensor_workspace_end(inner), 0);
  EXPECT_EQ(vn_dyn_tensor_workspace_end(outer), 0);
  EXPECT_EQ(vn_thread_ctx()->active_workspace, nullptr);
  EXPECT_EQ(vn_dyn_tensor_workspace_end(nullptr), -1);
  vn_dyn_tensor_workspace_free(outer);
  vn_dyn_tensor_workspace_free(inner);
}

// Parking depends on which workspace is active when the storage is released, not when it was
// allocated.
TEST(Workspace, StorageFreedOutsideItsWorkspaceIsDestroyed) {
  vn_workspace* w = vn_dyn_tensor_workspace_new(-1, 1000);
  vn_dyn_tensor_workspace_begin(w);
  vn_tensor* t = bytes_tensor(10);
  vn_dyn_tensor_workspace_end(w);
  vn_dyn_tensor_free(t);  // the tag no longer matches a current workspace
  EXPECT_EQ(w->cached_count, 0);
  vn_dyn_tensor_workspace_free(w);
}

// While a budget is in force, a new storage gets tag 0 even inside an active workspace, so
// releasing it does not park it.
TEST(Workspace, NotUsedUnderABudget) {
  ASSERT_EQ(vn_tensor_budget_begin(-1, -1), 0);
  vn_workspace* w = vn_dyn_tensor_workspace_new(-1, 1000);
  vn_dyn_tensor_workspace_begin(w);
  vn_tensor* t = bytes_tensor(10);
  EXPECT_EQ(t->values->tag, 0);
  vn_dyn_tensor_free(t);
  EXPECT_EQ(w->cached_count, 0);
  vn_dyn_tensor_workspace_end(w);
  vn_dyn_tensor_workspace_free(w);
  int64_t peaks[2];
  // Other tests in this process count on caching, so the budget must not stay in force.
  vn_tensor_budget_end(peaks);
}

// Ends the same workspace three times: with a sync that succeeds, one that fails, and a failing
// switch back to the caller's device. The cache is kept only in the first case.
TEST(Workspace, DeviceCacheSurvivesACleanEndAndIsDroppedOnAFailedSync) {
  fake_vlgpu_reset();
  vn_workspace* w = vn_dyn_tensor_workspace_new(1, 4096);
  ASSERT_EQ(vn_native_vl_cuda_set_device(1), 0);
  vn_dyn_tensor_workspace_begin(w);
  vn_storage* a = vn_dyn_device_alloc(256, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(vn_storage_drop(a), 0);  // parked, not freed
  EXPECT_EQ(fake_vlgpu_calls("cuda_free_on"), 0);
  vn_storage* again = vn_dyn_device_alloc(256, 1);
  EXPECT_EQ(again, a);
  vn_storage_drop(again);
  // Leaves the workspace's device on purpose, so that the end has to switch to device 1 for the
  // sync and then return.
  ASSERT_EQ(vn_native_vl_cuda_set_device(0), 0);
  EXPECT_EQ(vn_dyn_tensor_workspace_end(w), 0);
  EXPECT_EQ(fake_vlgpu_calls("cuda_sync"), 1);
  EXPECT_EQ(fake_vlgpu_current(), 0);  // switched to device 1 for the sync and back
  EXPECT_EQ(w->cached_count, 1);

  vn_dyn_tensor_workspace_begin(w);
  fake_vlgpu_fail("cuda_sync", 0, 9);
  // The sync's own error code is passed on, and the parked storage is freed at once, not when the
  // workspace is freed.
  EXPECT_EQ(vn_dyn_tensor_workspace_end(w), 9);
  EXPECT_EQ(w->cached_count, 0);
  EXPECT_EQ(fake_vlgpu_live_allocations(), 0);

  vn_dyn_tensor_workspace_begin(w);
  vn_native_vl_cuda_set_device(1);
  vn_storage_drop(vn_dyn_device_alloc(128, 1));
  vn_native_vl_cuda_set_device(0);
  // The second argument is the number of calls to let through first: the switch to device 1
  // succeeds and the next one fails.
  fake_vlgpu_fail("cuda_set_device", 1, 3);  // the switch back fails
  EXPECT_EQ(vn_dyn_tensor_workspace_end(w), -1);
  EXPECT_EQ(w->cached_count, 0);
  // The switch back was made to fail, so the device is set again by hand.
  vn_native_vl_cuda_set_device(0);
  vn_dyn_tensor_workspace_free(w);
  EXPECT_EQ(fake_vlgpu_live_allocations(), 0);
}

TEST(Workspace, FailedDeviceAllocationRetriesAfterTrimmingCaches) {
  vn_workspace* w = vn_dyn_tensor_workspace_new(0, 4096);
  vn_dyn_tensor_workspace_begin(w);
  vn_storage_drop(vn_dyn_device_alloc(64, 0));
  EXPECT_EQ(w->cached_count, 1);
  // Reset after the cache is filled, so the malloc count below covers only the request for 100
  // bytes. The parked 64-byte storage has the wrong size to serve it.
  fake_vlgpu_reset();
  fake_vlgpu_fail("cuda_malloc", 0, 0);
  vn_storage* s = vn_dyn_device_alloc(100, 0);  // refused once, then the cache is flushed
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(w->cached_count, 0);
  // One refused call and one retry after the flush.
  EXPECT_EQ(fake_vlgpu_calls("cuda_malloc"), 2);
  vn_storage_drop(s);
  vn_dyn_tensor_workspace_end(w);
  vn_dyn_tensor_workspace_free(w);
  EXPECT_EQ(fake_vlgpu_live_allocations(), 0);
}
