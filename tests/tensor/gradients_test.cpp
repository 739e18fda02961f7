// vn-sanitize: address
// Gradient buffers and the tape accessors: tracking, gradient blocks, kept
// values, adjoint views, accumulation and merges across devices.
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "fake_device.h"
#include "tensor/autodiff.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Runs on the FakeDevice fixture, so device memory can be read and written from the host through
// fake_vlgpu_host, and backend calls can be counted or made to fail.
class Gradients : public FakeDevice {};

// Translates the device pointer to the fake's host memory and copies n floats out. The vector is a
// snapshot, so later device writes do not show in it.
std::vector<float> device_floats(const void* device_pointer, int64_t n) {
  auto* p = static_cast<const float*>(fake_vlgpu_host(device_pointer));
  return std::vector<float>(p, p + n);
}

// A negative device leaves the tensor on the host, while 0 and 1 are device numbers handed to
// to_device. The address of n serves as the one-entry shape array.
vn_tensor* filled(int64_t n, float value, int64_t device) {
  std::vector<float> v(static_cast<size_t>(n), value);
  vn_tensor* t = vn_dyn_tensor_create(3, 1, &n, v.data());
  return device < 0 ? t : to_device(t, "t", device);
}

// The log lines of one entry, without the entry's name.
std::vector<std::string> calls_of(const std::string& name) {
  std::istringstream in(fake_vlgpu_log());
  std::vector<std::string> out;
  // Matching the name together with its trailing space keeps a search for cuda_memcpy from also
  // collecting the cuda_memcpy_peer lines. What remains is the argument list, such as "20 2 1".
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + " ", 0) == 0) out.push_back(line.substr(name.size() + 1));
  return out;
}

}  // namespace

TEST_F(Gradients, TrackingGivesAZeroedBufferOnceAndKeepsIt) {
  vn_tensor* t = iota_f32({2, 3});
  ASSERT_EQ(vn_dyn_tensor_track_buffer(t), 0);
  auto* g = static_cast<vn_storage*>(t->gradient);
  ASSERT_NE(g, nullptr);
  // The size is in bytes: 2 x 3 elements of 4 bytes.
  EXPECT_EQ(g->size, 24);
  EXPECT_EQ(std::vector<float>(static_cast<float*>(g->data), static_cast<float*>(g->data) + 6),
            std::vector<float>(6, 0.0f));
  // A marker: a second tracking call that cleared the buffer again or replaced it would lose the
  // 5.
  static_cast<float*>(g->data)[0] = 5;
  EXPECT_EQ(vn_dyn_tensor_track_f32(t), 0);
  EXPECT_EQ(t->gradient, g);  // the old buffer and its contents stay
  EXPECT_EQ(static_cast<float*>(g->data)[0], 5);
  // The second argument picks the storage: 1 gives the gradient, 0 the values.
  EXPECT_EQ(vn_dyn_tensor_tape_storage(t, 1), g);
  EXPECT_EQ(vn_dyn_tensor_tape_storage(t, 0), t->values);
  EXPECT_EQ(vn_dyn_tensor_free(t), 0);
}

TEST_F(Gradients, TrackingRefusesWhatCannotHoldABuffer) {
  const int64_t shape[] = {4};
  vn_tensor* f64 = vn_dyn_tensor_create(4, 1, shape, nullptr);
  vn_tensor* i32 = vn_dyn_tensor_create(5, 1, shape, nullptr);
  EXPECT_EQ(vn_dyn_tensor_track_buffer(nullptr), -1);
  EXPECT_EQ(vn_dyn_tensor_track_buffer(f64), -1);  // host f64 gradients come through attach
  EXPECT_EQ(vn_dyn_tensor_track_buffer(i32), -1);
  EXPECT_EQ(f64->gradient, nullptr);
  EXPECT_EQ(i32->gradient, nullptr);
  // The width is 8 for f64 although track_buffer has just refused that tensor, so a nonzero width
  // alone does not mean that tracking will succeed. Types without gradients and null give 0.
  EXPECT_EQ(vn_dyn_tensor_tape_width(f64), 8);
  EXPECT_EQ(vn_dyn_tensor_tape_width(i32), 0);
  EXPECT_EQ(vn_dyn_tensor_tape_width(nullptr), 0);
  vn_dyn_tensor_free(f64);
  vn_dyn_tensor_free(i32);
}

TEST_F(Gradients, AnEmptyTensorGetsAnEmptyGradient) {
  vn_tensor* t = iota_f32({0, 3});
  ASSERT_EQ(vn_dyn_tensor_track_buffer(t), 0);
  // Even without elements the gradient pointer is set, so a null pointer keeps meaning "not
  // tracked" and the adjoint view can still be made, with a count of 0.
  ASSERT_NE(t->gradient, nullptr);
  EXPECT_EQ(static_cast<vn_storage*>(t->gradient)->size, 0);
  vn_tensor* adj = vn_dyn_tensor_adjoint_buffer(t);
  ASSERT_NE(adj, nullptr);
  EXPECT_EQ(adj->count, 0);
  vn_dyn_tensor_free(adj);
  vn_dyn_tensor_free(t);
}

TEST_F(Gradients, DeviceGradientsAreClearedByTheirWidth) {
  // One row per dtype: the entry that must do the clearing and the gradient's bytes per element.
  // The f16 row (dtype 1) expects 4 bytes, because its gradient is held in f32; only f64 gets 8.
  struct Case {
    int64_t dtype;
    const char* clear;
    int64_t bytes;
  } cases[] = {{3, "gpu_fill_f32", 4}, {1, "gpu_fill_f32", 4}, {4, "gpu_seed_f64", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    const int64_t shape[] = {5};
    vn_tensor* t = to_device(vn_dyn_tensor_create(c.dtype, 1, shape, nullptr), "t", 1);
    ASSERT_NE(t, nullptr);
    start_log();
    // For f32 and f16 this call already makes the buffer, and track_buffer below then finds it in
    // place. For f64 it refuses, and track_buffer does the work.
    EXPECT_EQ(vn_dyn_tensor_track_f32(t), c.dtype == 4 ? -1 : 0);
    ASSERT_EQ(vn_dyn_tensor_track_buffer(t), 0);
    auto* g = static_cast<vn_storage*>(t->gradient);
    EXPECT_EQ(g->device, 1);
    EXPECT_EQ(g->size, 5 * c.bytes);
    // Counted over both tracking calls, so a second clear by the later one would fail here.
    EXPECT_EQ(fake_vlgpu_calls(c.clear), 1);
    EXPECT_EQ(std::vector<unsigned char>(static_cast<unsigned char*>(fake_vlgpu_host(g->data)),
                                         static_cast<unsigned char*>(fake_vlgpu_host(g->data)) + g->size),
              std::vector<unsigned char>(static_cast<size_t>(g->size), 0));
    // The work ran on device 1, and the caller's current device must be back at 0 afterwards.
    EXPECT_EQ(fake_vlgpu_current(), 0);
    vn_tensor* adj = vn_dyn_tensor_adjoint_buffer(t);
    ASSERT_NE(adj, nullptr);
    // The view takes the gradient's type, not the tensor's: an f16 tensor has an f32 adjoint.
    EXPECT_EQ(adj->dtype, c.dtype == 4 ? 4 : 3);
    EXPECT_EQ(adj->values, g);
    EXPECT_EQ(vn_dyn_tensor_device(adj), 1);
    EXPECT_EQ(vn_dyn_tensor_free(adj), 0);
    EXPECT_EQ(vn_dyn_tensor_free(t), 0);
  }
}

TEST_F(Gradients, AFailedClearLeavesNoHalfMadeGradient) {
  vn_tensor* t = filled(8, 1, 1);
  // With a failing fill the memory has already been allocated and must not stay behind as the
  // tensor's gradient; with a failing malloc there is no buffer at all. Both must leave the tensor
  // untracked.
  for (const char* failing : {"gpu_fill_f32", "cuda_malloc"}) {
    SCOPED_TRACE(failing);
    start_log();
    fake_vlgpu_fail(failing, 0, 3);
    // The backend's code 3 is not passed on; tracking reports its own -1.
    EXPECT_EQ(vn_dyn_tensor_track_buffer(t), -1);
    EXPECT_EQ(t->gradient, nullptr);
    EXPECT_EQ(fake_vlgpu_current(), 0);
  }
  vn_dyn_tensor_free(t);
}

TEST_F(Gradients, AttachingAGradientBlock) {
  const int64_t shape[] = {3};
  vn_tensor* t = vn_dyn_tensor_create(4, 1, shape, nullptr);
  // 24 bytes are three f64 gradients. The block is tied to the tensor's value storage, which
  // tape_storage hands out further down.
  void* block = vn_tensor_gradient_new(24, t->values);
  void* other = vn_tensor_gradient_new(24, t->values);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(vn_dyn_tensor_attach(t, block), 0);
  // Attaching the block that is already there succeeds without taking another reference. The count
  // of 2 below is the test's own reference plus the tensor's one.
  EXPECT_EQ(vn_dyn_tensor_attach(t, block), 0);
  EXPECT_EQ(vn_gradient_header(block)->refcount.load(), 2);  // raised once
  // A different block is refused while one is attached, and the first stays in place.
  EXPECT_EQ(vn_dyn_tensor_attach(t, other), -1);
  EXPECT_EQ(t->gradient, block);
  EXPECT_EQ(vn_dyn_tensor_tape_storage(t, 1), t->values);  // the kept-alive storage
  // Unlike a gradient made by track_buffer, an attached block gives no adjoint view, so null here
  // does not mean that the tensor is untracked. The next check shows that it counts as tracked.
  EXPECT_EQ(vn_dyn_tensor_adjoint_buffer(t), nullptr);
  EXPECT_EQ(vn_dyn_tensor_require_untracked(nullptr, t, nullptr), -1);
  vn_tensor* f32 = iota_f32({3});
  EXPECT_EQ(vn_dyn_tensor_attach(f32, other), -1);
  EXPECT_EQ(vn_dyn_tensor_attach(t, nullptr), -1);
  EXPECT_EQ(vn_dyn_tensor_attach(nullptr, block), -1);
  // Freeing the tensor drops only its own reference. The test still holds one, which is why the
  // header may be read on the next line.
  EXPECT_EQ(vn_dyn_tensor_free(t), 0);
  EXPECT_EQ(vn_gradient_header(block)->refcount.load(), 1);
  vn_tensor_gradient_release(block);
  vn_tensor_gradient_release(other);
  vn_dyn_tensor_free(f32);
}

TEST_F(Gradients, RequireUntrackedLooksAtEveryGivenTensor) {
  vn_tensor* a = iota_f32({2});
  vn_tensor* b = iota_f32({2});
  // Null arguments are skipped, so a call with nothing but nulls passes.
  EXPECT_EQ(vn_dyn_tensor_require_untracked(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(vn_dyn_tensor_require_untracked(a, b, nullptr), 0);
  vn_dyn_tensor_track_buffer(b);
  // The null in the middle must not end the search before the tracked tensor in last place is
  // reached.
  EXPECT_EQ(vn_dyn_tensor_require_untracked(a, nullptr, b), -1);
  vn_dyn_tensor_free(a);
  vn_dyn_tensor_free(b);
}

TEST_F(Gradients, TapeValuesShareADenseStorageAndCopyAView) {
  vn_tensor* t = iota_f32({2, 3});
  vn_storage* kept = vn_dyn_tensor_tape_values(t);
  EXPECT_EQ(kept, t->values);
  // One reference belongs to the tensor and one to the caller, who has to release it.
  EXPECT_EQ(t->values->refcount.load(), 2);
  vn_tensor_storage_release(kept);

  // Columns 1 and 2 of both rows: the values 1, 2, 4, 5, which do not lie next to each other in
  // the storage.
  vn_tensor* tail = vn_dyn_tensor_slice(t, 1, 1, 3, 1);  // offset 1, strided
  // The second row, 3, 4, 5. Its values are contiguous, yet it must be copied too, since a bare
  // storage cannot record that the view starts at element 3.
  vn_tensor* row = vn_dyn_tensor_slice(t, 0, 1, 2, 1);   // offset 3, dense
  for (vn_tensor* view : {tail, row}) {
    vn_storage* copy = vn_dyn_tensor_tape_values(view);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, t->values);  // never the shared one
    // The copy holds just the view's elements: 16 bytes for the 2 x 2 view and 12 for the row, not
    // the 24 of the whole tensor.
    EXPECT_EQ(copy->size, view->count * 4);
    std::vector<float> got(static_cast<float*>(copy->data), static_cast<float*>(copy->data) + view->count);
    EXPECT_EQ(got, host_values(view));
    vn_tensor_storage_release(copy);
  }
  EXPECT_EQ(vn_dyn_tensor_tape_values(nullptr), nullptr);
  for (vn_tensor* x : {tail, row, t}) vn_dyn_tensor_free(x);
}

TEST_F(Gradients, TapeValuesOfADeviceViewAreCopiedOnItsDevice) {
  vn_tensor* t = to_device(iota_f32({2, 3}), "t", 1);
  vn_tensor* tr = vn_dyn_tensor_swap_axes(t, 0, 1);
  vn_storage* copy = vn_dyn_tensor_tape_values(tr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->device, 1);
  // The rows 0 1 2 and 3 4 5 read with their axes swapped: the copy is laid out in the view's
  // order, not the storage's.
  EXPECT_EQ(device_floats(copy->data, 6), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(fake_vlgpu_current(), 0);
  EXPECT_EQ(vn_storage_drop(copy), 0);
  vn_dyn_tensor_free(tr);
  vn_dyn_tensor_free(t);
}

TEST_F(Gradients, AdjointIsAnF32ViewOverTheGradient) {
  const int64_t shape[] = {2, 2};
  vn_tensor* t = vn_dyn_tensor_create(2, 2, shape, nullptr);  // bf16
  EXPECT_EQ(vn_dyn_tensor_adjoint_f32(t), nullptr);           // not tracked yet
  ASSERT_EQ(vn_dyn_tensor_track_buffer(t), 0);
  vn_tensor* adj = vn_dyn_tensor_adjoint_f32(t);
  ASSERT_NE(adj, nullptr);
  EXPECT_EQ(adj->dtype, 3);
  EXPECT_EQ(adj->ndim, 2);
  EXPECT_EQ(adj->shape[1], 2);
  EXPECT_EQ(adj->values, t->gradient);
  // The tensor and the view each hold a reference, so either may be freed first.
  EXPECT_EQ(static_cast<vn_storage*>(t->gradient)->refcount.load(), 2);
  vn_dyn_tensor_free(t);  // the adjoint keeps the gradient alive
  EXPECT_EQ(adj->values->refcount.load(), 1);
  vn_dyn_tensor_free(adj);
}

TEST_F(Gradients, HostAccumulateAddsElementwise) {
  vn_tensor* d = iota_f32({2, 2});
  vn_tensor* s = iota_f32({2, 2});
  ASSERT_EQ(vn_dyn_tensor_f32_accumulate(d, s), 0);
  // Both tensors hold 0, 1, 2, 3, so each element doubles.
  EXPECT_EQ(host_values(d), (std::vector<float>{0, 2, 4, 6}));
  vn_tensor* tr = vn_dyn_tensor_swap_axes(s, 0, 1);
  // The same four elements as the destination but in one dimension: an equal count is not enough,
  // the shapes must match.
  vn_tensor* other = iota_f32({4});
  const int64_t shape[] = {2, 2};
  vn_tensor* f64 = vn_dyn_tensor_create(4, 2, shape, nullptr);
  vn_tensor* dev = to_device(iota_f32({2, 2}), "dev", 1);
  struct Case {
    const char* what;
    vn_tensor* dst;
    const vn_tensor* src;
  } refused[] = {
      {"a strided source", d, tr}, {"a strided destination", tr, d}, {"another shape", d, other},   {"f64", d, f64},
      {"two devices", d, dev},     {"no source", d, nullptr},        {"no destination", nullptr, s}};
  for (const Case& c : refused) EXPECT_EQ(vn_dyn_tensor_f32_accumulate(c.dst, c.src), -1) << c.what;
  // None of the refused calls may have added anything, so the sums from the first call still
  // stand.
  EXPECT_EQ(host_values(d), (std::vector<float>{0, 2, 4, 6}));
  for (vn_tensor* x : {d, s, tr, other, f64, dev}) vn_dyn_tensor_free(x);
}

TEST_F(Gradients, DeviceAccumulateRunsAxpyOnTheDevice) {
  vn_tensor* d = filled(4, 1, 1);
  vn_tensor* s = filled(4, 2, 1);
  start_log();
  ASSERT_EQ(vn_dyn_tensor_f32_accumulate(d, s), 0);
  EXPECT_EQ(calls_of("gpu_axpy_f32"), (std::vector<std::string>{"4 1"}));  // count, on device 1
  // Each element is 1 + 2, the source added once.
  EXPECT_EQ(device_floats(d->values->data, 4), std::vector<float>(4, 3.0f));
  fake_vlgpu_fail("gpu_axpy_f32", 0, 7);
  // A backend failure comes back with its own code here, whereas tracking and merging turn it into
  // -1.
  EXPECT_EQ(vn_dyn_tensor_f32_accumulate(d, s), 7);  // the backend's result
  vn_dyn_tensor_free(d);
  vn_dyn_tensor_free(s);
}

TEST_F(Gradients, MergeRefusesBeforeAddingAnything) {
  // A null list is fine as long as the count is 0.
  EXPECT_EQ(vn_dyn_tensor_merge_grads(nullptr, 0), 0);
  EXPECT_EQ(vn_dyn_tensor_merge_grads(nullptr, 1), -1);
  vn_tensor* h1 = filled(4, 0, -1);
  vn_tensor* h2 = filled(4, 0, -1);
  vn_tensor* dv = filled(4, 0, 1);
  vn_tensor* dv_short = filled(3, 0, 1);
  for (vn_tensor* t : {h1, h2, dv, dv_short}) ASSERT_EQ(vn_dyn_tensor_track_buffer(t), 0);
  vn_tensor* untracked = filled(4, 0, 1);
  static_cast<float*>(static_cast<vn_storage*>(h1->gradient)->data)[0] = 1;
  vn_grad_merge_pair host_pair[] = {{h1, h2}};
  EXPECT_EQ(vn_dyn_tensor_merge_grads(host_pair, 1), -1);  // both on the host
  EXPECT_EQ(vn_dyn_tensor_merge_grads(host_pair, -1), -1);
  // Each list opens with a valid pair, and the fault is in the second: 4 elements against 3, a
  // source without a gradient, or a pair running from host to device after one from device to
  // host. Refusing the list therefore means checking all pairs before the first is moved.
  vn_grad_merge_pair bad_later[][2] = {{{h1, dv}, {h2, dv_short}}, {{h1, dv}, {h2, untracked}}, {{h1, dv}, {dv, h2}}};
  for (auto& pairs : bad_later) {
    start_log();
    EXPECT_EQ(vn_dyn_tensor_merge_grads(pairs, 2), -1);
    // No copy may have started, not even for the valid first pair. The marker checked after the
    // loop shows that h1's gradient was not overwritten.
    EXPECT_EQ(fake_vlgpu_calls("cuda_memcpy"), 0);
  }
  EXPECT_EQ(static_cast<float*>(static_cast<vn_storage*>(h1->gradient)->data)[0], 1);
  for (vn_tensor* x : {h1, h2, dv, dv_short, untracked}) vn_dyn_tensor_free(x);
}

TEST_F(Gradients, MergeBatchesSmallPairsAndChunksALargeOne) {
  // Sources on device 1, destinations on device 0: every move is a peer copy.
  const int64_t sizes[] = {100000, 100000, 100000, 300000};
  std::vector<vn_tensor*> dst, src;
  std::vector<vn_grad_merge_pair> pairs;
  for (int64_t i = 0; i < 4; i++) {
    dst.push_back(filled(sizes[i], 0, 0));
    src.push_back(filled(sizes[i], 0, 1));
    ASSERT_EQ(vn_dyn_tensor_track_buffer(dst.back()), 0);
    ASSERT_EQ(vn_dyn_tensor_track_buffer(src.back()), 0);
    auto* g = static_cast<float*>(fake_vlgpu_host(static_cast<vn_storage*>(src.back()->gradient)->data));
    // Each source gradient gets its own value, 1 to 4, so data landing in the wrong destination
    // would show.
    for (int64_t j = 0; j < sizes[i]; j++) g[j] = static_cast<float>(i + 1);
    auto* d = static_cast<float*>(fake_vlgpu_host(static_cast<vn_storage*>(dst.back()->gradient)->data));
    // A nonzero start in the first element tells adding apart from overwriting.
    d[0] = 0.5f;
    pairs.push_back({dst.back(), src.back()});
  }
  start_log();
  // A batch holds at most 262,144 floats. The first two pairs make 200,000; the third would make
  // 300,000 and so starts a new batch. The last pair leaves a second chunk of 300,000 - 262,144 =
  // 37,856 floats, or 151,424 bytes.
  ASSERT_EQ(vn_dyn_tensor_merge_grads(pairs.data(), 4), 0);
  // Dst device, src device, bytes: a batch of 200,000, one of 100,000, then
  // the 300,000 pair in chunks of 262,144.
  EXPECT_EQ(calls_of("cuda_memcpy_peer"),
            (std::vector<std::string>{"0 1 800000", "0 1 400000", "0 1 1048576", "0 1 151424"}));
  EXPECT_EQ(fake_vlgpu_calls("gpu_copy_f32"), 2);  // only the two-pair batch is staged
  // One addition per pair or chunk: two for the staged batch, one for the third pair and two for
  // the chunked one.
  EXPECT_EQ(fake_vlgpu_calls("gpu_axpy_f32"), 5);
  for (int64_t i = 0; i < 4; i++) {
    auto got = device_floats(static_cast<vn_storage*>(dst[i]->gradient)->data, sizes[i]);
    EXPECT_EQ(got[0], 0.5f + static_cast<float>(i + 1)) << i;
    // For the large pair the last element lies in the second chunk, so this also checks that the
    // chunk was added at the right offset.
    EXPECT_EQ(got[sizes[i] - 1], static_cast<float>(i + 1)) << i;
  }
  EXPECT_EQ(fake_vlgpu_current(), 0);
  for (int64_t i = 0; i < 4; i++) {
    vn_dyn_tensor_free(dst[i]);
    vn_dyn_tensor_free(src[i]);
  }
}

TEST_F(Gradients, MergeFromADeviceIntoHostGradients) {
  vn_tensor* d = filled(3, 0, -1);
  vn_tensor* e = filled(2, 0, -1);
  vn_tensor* s = filled(3, 0, 1);
  vn_tensor* t = filled(2, 0, 1);
  for (vn_tensor* x : {d, e, s, t}) ASSERT_EQ(vn_dyn_tensor_track_buffer(x), 0);
  auto* gs = static_cast<float*>(fake_vlgpu_host(static_cast<vn_storage*>(s->gradient)->data));
  auto* gt = static_cast<float*>(fake_vlgpu_host(static_cast<vn_storage*>(t->gradient)->data));
  gs[0] = 1, gs[1] = 2, gs[2] = 3, gt[0] = 4, gt[1] = 5;
  vn_grad_merge_pair pairs[] = {{d, s}, {e, t}};
  start_log();
  ASSERT_EQ(vn_dyn_tensor_merge_grads(pairs, 2), 0);
  // The gradients of 3 and 2 floats travel together: 5 x 4 = 20 bytes.
  EXPECT_EQ(calls_of("cuda_memcpy"), (std::vector<std::string>{"20 2 1"}));  // one copy down, on device 1
  auto* gd = static_cast<float*>(static_cast<vn_storage*>(d->gradient)->data);
  auto* ge = static_cast<float*>(static_cast<vn_storage*>(e->gradient)->data);
  EXPECT_EQ((std::vector<float>{gd[0], gd[1], gd[2], ge[0], ge[1]}), (std::vector<float>{1, 2, 3, 4, 5}));
  // Staging the pairs on the device now fails, which must show as -1 and not as the backend's 9.
  fake_vlgpu_fail("gpu_copy_f32", 1, 9);
  EXPECT_EQ(vn_dyn_tensor_merge_grads(pairs, 2), -1);
  // The first merge left 1 here; had the batch been added once more, it would be 2.
  EXPECT_EQ(gd[0], 1);  // the failed batch added nothing
  for (vn_tensor* x : {d, e, s, t}) vn_dyn_tensor_free(x);
}

TEST(GradientOverlap, GradsClearOfComparesByteRanges) {
  alignas(8) static unsigned char buf[256];
  // Offsets are bytes into buf and n counts elements. The gradients in these rows are 4 bytes
  // wide: one at 52 with 4 elements ends at 68 and overlaps a source at 64, while one at 48 ends
  // exactly at 64 and is clear. The source's own width follows its dtype, so four elements end at
  // 72 for f16, 80 for f32 and 96 for f64.
  struct Case {
    int64_t src_at, dtype, n, g1_at, g2_at;  // -1: no buffer
    bool clear;
  } cases[] = {
      {64, 3, 4, 64, -1, false},                                // the same address
      {64, 3, 4, 52, -1, false},                                // ends one float into the source
      {64, 3, 4, 48, -1, true},                                 // ends right before it
      {64, 3, 4, 80, -1, true},                                 // right behind the source
      {64, 1, 4, 71, -1, false},                                // inside a half source
      {64, 1, 4, 72, -1, true},                                 // right behind 8 bytes of f16
      {64, 4, 4, 88, -1, false},                                // inside an f64 source
      {64, 3, 4, -1, 32, true},                                 // g2 ends before the source
      {64, 3, 4, 128, 60, false},    {64, 3, 0, 64, 64, true},  // nothing to overlap
      {64, 99, 4, 64 + 1, -1, true},
  };
  for (const Case& c : cases) {
    // A negative offset becomes a null pointer, which must count as clear, so that the other
    // buffer alone decides.
    const void* g1 = c.g1_at < 0 ? nullptr : buf + c.g1_at;
    const void* g2 = c.g2_at < 0 ? nullptr : buf + c.g2_at;
    EXPECT_EQ(vn_dyn_grads_clear_of(buf + c.src_at, c.dtype, c.n, g1, g2), c.clear)
        << c.src_at << " " << c.dtype << " " << c.g1_at << " " << c.g2_at;
  }
}
