// vn-sanitize: address
// Storages: host layout, reference counts, device storages through the fake
// backend, and gradient blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_vlgpu/fake_vlgpu.h"
#include "tensor/tensor.h"

TEST(Storage, HostDataIsAlignedAndClearOfTheHeader) {
  for (int64_t n : {0, 1, 3, 63, 64, 1000}) {
    // A size of 0 must still give a real storage with an aligned data pointer, not null.
    vn_storage* s = vn_tensor_storage_new(n, 1, true);
    ASSERT_NE(s, nullptr);
    auto data = reinterpret_cast<uintptr_t>(s->data);
    EXPECT_EQ(data % 64, 0u);
    EXPECT_GE(data, reinterpret_cast<uintptr_t>(s) + sizeof(vn_storage));
    std::memset(s->data, 0x5A, static_cast<size_t>(n));  // ASan: the data fits the block
    EXPECT_EQ(s->size, n);
    EXPECT_EQ(s->device, -1);
    vn_tensor_storage_release(s);
  }
}

TEST(Storage, SizesThatOverflowAreRefused) {
  EXPECT_EQ(vn_tensor_storage_new(-1, 4, false), nullptr);
  EXPECT_EQ(vn_tensor_storage_new(1, 0, false), nullptr);
  // INT64_MAX / 8 elements of 8 bytes come to INT64_MAX - 7, which fits an int64_t by itself but
  // not with the block's extra bytes added.
  EXPECT_EQ(vn_tensor_storage_new(INT64_MAX / 8, 8, false), nullptr);
  EXPECT_EQ(vn_tensor_storage_alloc(-1), nullptr);
}

// The largest size whose block (size + 111 bytes) still fits goes on to the
// budget, which refuses it and remembers that; one element more is refused
// as an overflow before anything is charged.
TEST(Storage, LargestSizeReachesTheBudgetOneMoreOverflows) {
  for (int64_t elem : {1, 4, 8}) {
    // Worked out in uint64_t because 2^63 does not fit int64_t. For elem 1 this gives 2^63 - 112,
    // and adding 111 gives exactly INT64_MAX.
    const int64_t largest = static_cast<int64_t>(((uint64_t{1} << 63) - 112) / static_cast<uint64_t>(elem));
    const struct {
      int64_t n;
      int64_t exceeded;
    } cases[] = {{largest, 1}, {largest + 1, 0}};
    for (const auto& c : cases) {
      // A host limit of 100 bytes and no device limit. Each case opens its own budget, so a
      // refusal noted in one does not show in the next.
      ASSERT_EQ(vn_tensor_budget_begin(100, -1), 0);
      EXPECT_EQ(vn_tensor_storage_new(c.n, elem, false), nullptr);
      int64_t peaks[2];
      EXPECT_EQ(vn_tensor_budget_end(peaks), c.exceeded) << "elem " << elem << " n " << c.n;
    }
  }
}

TEST(Storage, ExportedAllocatorsAndAccessors) {
  vn_storage* f = vn_tensor_storage_alloc_f32(5);
  ASSERT_NE(f, nullptr);
  // size counts bytes, not elements: 5 f32 are 20, and the 3 f64 below are 24.
  EXPECT_EQ(f->size, 20);
  for (int i = 0; i < 5; i++) EXPECT_EQ(static_cast<float*>(vn_tensor_storage_data(f))[i], 0.0f);
  vn_storage* d = vn_tensor_storage_alloc(3);
  EXPECT_EQ(d->size, 24);
  EXPECT_EQ(vn_tensor_storage_device(d), -1);
  EXPECT_EQ(vn_tensor_storage_device(nullptr), -1);
  EXPECT_EQ(vn_tensor_storage_data(nullptr), nullptr);
  EXPECT_EQ(vn_tensor_storage_retain(nullptr), 0);
  EXPECT_EQ(vn_tensor_storage_retain(d), 0);
  // The retain above made the count 2, so this release drops it to 1 and d stays usable below.
  EXPECT_EQ(vn_tensor_storage_release(d), nullptr);
  EXPECT_EQ(d->refcount.load(), 1);
  // A count of -1 refuses every new reference, tensors included.
  d->refcount.store(-1);
  EXPECT_EQ(vn_tensor_storage_retain(d), -1);
  const int64_t shape[1] = {3};
  EXPECT_EQ(vn_dyn_new_tensor(VN_F64, 1, shape, 3, d, -1), nullptr);
  // Puts back the one real reference so that the release below can free the storage.
  d->refcount.store(1);
  vn_tensor_storage_release(d);
  vn_tensor_storage_release(f);
  EXPECT_EQ(vn_tensor_storage_release(nullptr), nullptr);
}

TEST(Storage, EmptyDeviceStorageAsksForOneByteAndIsChargedNothing) {
  ASSERT_EQ(vn_tensor_budget_begin(-1, 100), 0);
  fake_vlgpu_reset();
  vn_storage* s = vn_dyn_device_alloc(0, 0);
  ASSERT_NE(s, nullptr);
  // The logged request is for 1 byte on device 0, although the caller asked for 0 bytes.
  EXPECT_NE(std::strstr(fake_vlgpu_log(), "cuda_malloc 1 0"), nullptr);
  EXPECT_EQ(vn_tensor_budget_current()->current[1].load(), 0u);
  // Releasing the last reference to a device storage hands back its pointer without freeing the
  // memory, so the caller must free it.
  void* p = vn_tensor_storage_release(s);
  EXPECT_EQ(vn_native_vl_cuda_free_on(p, 0), 0);
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
  EXPECT_EQ(fake_vlgpu_live_allocations(), 0);
}

TEST(Storage, DeviceChargesAndRefusals) {
  ASSERT_EQ(vn_tensor_budget_begin(-1, 100), 0);
  vn_storage* a = vn_dyn_device_alloc(80, 0);
  ASSERT_NE(a, nullptr);
  // 80 + 40 is 120, over the limit of 100. The refused request leaves the charge at 80.
  EXPECT_EQ(vn_dyn_device_alloc(40, 0), nullptr);  // over the device limit
  // A failed backend allocation gives its charge back.
  fake_vlgpu_fail("cuda_malloc", 0, 0);
  // 80 + 20 meets the limit exactly, so the budget lets it through and the failure comes from the
  // backend.
  EXPECT_EQ(vn_dyn_device_alloc(20, 0), nullptr);
  EXPECT_EQ(vn_tensor_budget_current()->current[1].load(), 80u);
  // Unlike vn_tensor_storage_release, this frees the device memory itself, which the live
  // allocation count below confirms.
  EXPECT_EQ(vn_storage_drop(a), 0);
  int64_t peaks[2];
  // 2 reports the device refusal of the 40-byte request; a host refusal gave 1 in the test above.
  EXPECT_EQ(vn_tensor_budget_end(peaks), 2);
  EXPECT_EQ(peaks[1], 100);  // the refused malloc was charged while it ran
  EXPECT_EQ(fake_vlgpu_live_allocations(), 0);
}

TEST(Storage, AdoptedDevicePointers) {
  void* p = vn_native_vl_cuda_malloc(64);
  // A null pointer, a negative device and a device number one past the int32_t range are each
  // refused. p stays with the caller and is adopted further down.
  EXPECT_EQ(vn_tensor_storage_adopt_cuda(nullptr, 0), nullptr);
  EXPECT_EQ(vn_tensor_storage_adopt_cuda(p, -1), nullptr);
  EXPECT_EQ(vn_tensor_storage_adopt_cuda(p, int64_t{1} << 31), nullptr);
  ASSERT_EQ(vn_tensor_budget_begin(-1, 50), 0);
  vn_storage* s = vn_tensor_storage_adopt_cuda(p, 0);
  ASSERT_NE(s, nullptr);
  // Adopting without a size records 0 bytes, so the 64-byte block passes a limit of 50 with no
  // charge.
  EXPECT_EQ(s->size, 0);
  EXPECT_EQ(vn_tensor_storage_release(s), p);  // nothing to uncharge
  EXPECT_EQ(vn_tensor_storage_adopt_cuda_sized(p, 0, 64), nullptr);  // over 50
  // The size charged is the one the caller states, so 40 fits the limit even though p was
  // allocated with 64 bytes.
  vn_storage* sized = vn_tensor_storage_adopt_cuda_sized(p, 0, 40);
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(vn_tensor_budget_current()->current[1].load(), 40u);
  EXPECT_EQ(vn_tensor_storage_release(sized), p);
  EXPECT_EQ(vn_tensor_budget_current()->current[1].load(), 0u);
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
  // Each release gave p back unfreed, so the test still owns it and frees it once here.
  EXPECT_EQ(vn_native_vl_cuda_free(p), 0);
}

TEST(Storage, CudaScratchOnlyOnTheCurrentDevice) {
  EXPECT_EQ(vn_dyn_tensor_cuda_scratch_f32(4, 1), nullptr);  // device 0 is current
  EXPECT_EQ(vn_dyn_tensor_cuda_scratch_f32(0, 0), nullptr);
  // One element past 2^28, which would be just over 2^30 bytes of f32.
  EXPECT_EQ(vn_dyn_tensor_cuda_scratch_f32((int64_t{1} << 28) + 1, 0), nullptr);
  vn_storage* s = vn_dyn_tensor_cuda_scratch_f32(4, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, 16);
  EXPECT_EQ(fake_vlgpu_device_of(s->data), 0);
  EXPECT_EQ(vn_storage_drop(s), 0);
}

TEST(GradientBlock, KeepsItsStorageAliveAndCountsReferences) {
  vn_storage* s = vn_tensor_storage_alloc(4);
  void* g = vn_tensor_gradient_new(32, s);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(g) % 16, 0u);
  std::memset(g, 0, 32);
  // One reference belongs to the test and one to the gradient block. The retain and release that
  // follow act on the block and leave this count at 2.
  EXPECT_EQ(s->refcount.load(), 2);
  vn_tensor_gradient_retain(g);
  vn_tensor_gradient_release(g);
  vn_tensor_storage_release(s);  // the block still holds it
  // Reading s is still valid because the block's reference keeps it alive. The next release of the
  // block ends both.
  EXPECT_EQ(s->refcount.load(), 1);
  EXPECT_EQ(vn_tensor_gradient_release(g), 0);  // frees the block and the storage (ASan: no leak)
  EXPECT_EQ(vn_tensor_gradient_release(nullptr), 0);
  EXPECT_EQ(vn_tensor_gradient_retain(nullptr), 0);
}

TEST(GradientBlock, RefusesDeviceStoragesAndBadSizes) {
  void* p = vn_native_vl_cuda_malloc(8);
  // Gradient blocks need a host storage. The refusal takes no reference, so the release below is
  // the last one and returns p.
  vn_storage* dev = vn_tensor_storage_adopt_cuda(p, 0);
  EXPECT_EQ(vn_tensor_gradient_new(8, dev), nullptr);
  EXPECT_EQ(vn_tensor_storage_release(dev), p);
  vn_native_vl_cuda_free(p);
  vn_storage* s = vn_tensor_storage_alloc(1);
  EXPECT_EQ(vn_tensor_gradient_new(0, s), nullptr);
  EXPECT_EQ(vn_tensor_gradient_new(INT64_MAX, s), nullptr);
  EXPECT_EQ(vn_tensor_gradient_new(8, nullptr), nullptr);
  // A count of -1 takes no new references, and the block would need one. It is set back to 1
  // afterwards so that the storage can be freed.
  s->refcount.store(-1);
  EXPECT_EQ(vn_tensor_gradient_new(8, s), nullptr);
  s->refcount.store(1);
  vn_tensor_storage_release(s);
}
