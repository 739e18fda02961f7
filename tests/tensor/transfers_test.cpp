// vn-sanitize: address
// Copies between the host and devices (through the fake backend), the
// device bracket, staged copies, fills, gathers and file-backed tensors.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_vlgpu/fake_vlgpu.h"
#include "tensor/tensor.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Values of a dense device tensor, read through the fake.
std::vector<float> device_values(const vn_tensor* t) {
  // Reads count consecutive floats from the tensor's element base, so the result is in logical
  // order only for a dense f32 tensor; for a strided view it would return storage neighbours
  // instead of the view's elements.
  auto* p = static_cast<const float*>(fake_vlgpu_host(vn_dyn_element_base(t)));
  return std::vector<float>(p, p + t->count);
}

// Counts the log lines that start with prefix; a match in the middle of a line is skipped. The
// match stops at the end of prefix, so "cuda_memcpy 1048576 2" accepts whatever follows, while its
// space after the name keeps out cuda_memcpy_on and cuda_memcpy_peer.
int count_lines(const std::string& log, const std::string& prefix) {
  int n = 0;
  size_t at = 0;
  while ((at = log.find(prefix, at)) != std::string::npos) {
    if (at == 0 || log[at - 1] == '\n') n++;
    // The step past the match is what ends the loop, so prefix must not be empty.
    at += prefix.size();
  }
  return n;
}

// Starts the tests on device 0 and checks that they give back the device memory they take. Several
// tests reset the fake midway to clear its log, counters and planned failures, yet go on using
// device tensors made before, so they rely on a reset leaving allocations in place.
class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_vlgpu_reset();
    ASSERT_EQ(vn_native_vl_cuda_set_device(0), 0);
    live_ = fake_vlgpu_live_allocations();
  }
  void TearDown() override { EXPECT_EQ(fake_vlgpu_live_allocations(), live_) << "device memory leaked"; }
  int64_t live_ = 0;
};

}  // namespace

TEST_F(Transfers, RoundTripOfAStridedViewThroughADevice) {
  vn_tensor* t = iota_f32({2, 3});
  // The 2x3 values 0..5 seen as 3x2 with strides {1, 3} read 0, 3, 1, 4, 2, 5, and the device copy
  // must hold them densely in that order.
  vn_tensor* tr = vn_dyn_tensor_swap_axes(t, 0, 1);
  vn_tensor* dev = vn_dyn_tensor_transfer(tr, 1, 1);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(vn_dyn_tensor_device(dev), 1);
  EXPECT_EQ(device_values(dev), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(fake_vlgpu_current(), 0);  // switched to 1 and back
  // A strided device view comes back through the backend's gather.
  vn_tensor* dev_tr = vn_dyn_tensor_swap_axes(dev, 0, 1);
  vn_native_vl_cuda_set_device(1);
  vn_tensor* back = vn_dyn_tensor_transfer(dev_tr, 0, 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(vn_dyn_tensor_device(back), -1);
  EXPECT_EQ(host_values(back), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fake_vlgpu_calls("gpu_typed_gather"), 1);
  vn_native_vl_cuda_set_device(0);
  for (vn_tensor* x : {t, tr, dev, dev_tr, back}) EXPECT_EQ(vn_dyn_tensor_free(x), 0);
}

TEST_F(Transfers, ToItsOwnDeviceSharesValuesAndGradient) {
  vn_tensor* t = iota_f32({3});
  t->gradient = vn_tensor_storage_alloc_f32(3);
  vn_tensor* same = vn_dyn_tensor_transfer(t, 0, 0);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->values, t->values);
  EXPECT_EQ(same->gradient, t->gradient);
  EXPECT_EQ(vn_dyn_tensor_transfer(t, 1, 0), nullptr);  // a gradient does not travel
  vn_tensor* copy = vn_dyn_tensor_device_copy(t, 0);    // detaches first
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->gradient, nullptr);
  vn_tensor* home = vn_dyn_tensor_device_copy(copy, -1);
  EXPECT_EQ(host_values(home), (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(vn_dyn_tensor_device_copy(t, -2), nullptr);
  EXPECT_EQ(vn_dyn_tensor_transfer(t, 1, -2), nullptr);
  EXPECT_EQ(vn_dyn_tensor_transfer(nullptr, 1, 0), nullptr);
  for (vn_tensor* x : {t, same, copy, home}) vn_dyn_tensor_free(x);
}

TEST_F(Transfers, FailedRestoreOfTheDeviceFailsTheCallAndFreesTheResult) {
  vn_tensor* t = iota_f32({4});
  fake_vlgpu_fail("cuda_set_device", 1, 3);  // the switch to 1 works, the switch back fails
  EXPECT_EQ(vn_dyn_tensor_transfer(t, 1, 1), nullptr);
  // One allocation proves that the result existed when the switch back failed, so the leak check
  // in TearDown covers its release.
  EXPECT_EQ(fake_vlgpu_calls("cuda_malloc"), 1);
  fake_vlgpu_reset();
  vn_native_vl_cuda_set_device(0);
  fake_vlgpu_fail("cuda_current_device", 0, -1);  // unknown current device: nothing is tried
  EXPECT_EQ(vn_dyn_tensor_transfer(t, 1, 1), nullptr);
  EXPECT_EQ(fake_vlgpu_calls("cuda_malloc"), 0);
  fake_vlgpu_reset();
  fake_vlgpu_fail("cuda_memcpy", 0, 5);  // the copy itself fails
  EXPECT_EQ(vn_dyn_tensor_transfer(t, 1, 1), nullptr);
  EXPECT_EQ(fake_vlgpu_current(), 0);
  vn_dyn_tensor_free(t);
}

TEST_F(Transfers, BetweenDevicesDirectOrStagedThroughTheHost) {
  // 786,432 floats are 3,145,728 bytes, exactly three staging steps of 1 MiB with no short tail.
  const int64_t n = 3 * 1048576 / 4;  // 3 MiB of f32
  std::vector<float> v(n);
  // The pattern does not repeat at a step boundary: 262,144 floats per step leave 144 modulo 1000,
  // so the three steps begin at -500, -356 and -212 and a chunk written to the wrong offset is
  // noticed.
  for (int64_t i = 0; i < n; i++) v[i] = static_cast<float>(i % 1000) - 500;
  const int64_t shape[1] = {n};
  vn_tensor* host = vn_dyn_tensor_create(3, 1, shape, v.data());
  vn_tensor* on0 = vn_dyn_tensor_transfer(host, 1, 0);
  ASSERT_NE(on0, nullptr);
  for (int64_t peer : {0, 1}) {
    fake_vlgpu_reset();
    // 0 reports the direct copy as done; 1 reports no direct path and sends the transfer through
    // host memory.
    fake_vlgpu_set_peer_result(peer);
    vn_tensor* on1 = vn_dyn_tensor_transfer(on0, 1, 1);
    ASSERT_NE(on1, nullptr);
    EXPECT_EQ(device_values(on1), v);
    std::string log = fake_vlgpu_log();
    if (peer == 1) {
      // Three steps of 1 MiB: device 0 to the host, then the host to device 1.
      EXPECT_EQ(count_lines(log, "cuda_memcpy_on 1048576 2 0"), 3);
      EXPECT_EQ(count_lines(log, "cuda_memcpy 1048576 1 1"), 3);
    } else {
      EXPECT_EQ(count_lines(log, "cuda_memcpy_peer 1 0 3145728"), 1);
      EXPECT_EQ(count_lines(log, "cuda_memcpy_on"), 0);
    }
    vn_dyn_tensor_free(on1);
  }
  fake_vlgpu_set_peer_result(7);  // neither done nor "no direct path": a failure
  EXPECT_EQ(vn_dyn_tensor_transfer(on0, 1, 1), nullptr);
  vn_dyn_tensor_free(on0);
  vn_dyn_tensor_free(host);
}

TEST_F(Transfers, StagedCopyFailuresReleaseTheStagingBuffer) {
  void* a = vn_native_vl_cuda_malloc(4096);
  vn_native_vl_cuda_set_device(1);
  void* b = vn_native_vl_cuda_malloc(4096);
  fake_vlgpu_set_peer_result(1);
  EXPECT_EQ(vn_dyn_copy_between_devices(b, 1, a, 0, 0), 0);
  EXPECT_EQ(fake_vlgpu_calls("cuda_memcpy_peer"), 0);
  ASSERT_EQ(vn_tensor_budget_begin(-1, -1), 0);
  // In the staged path cuda_memcpy is the second half, host to device 1, so the failure comes
  // while the staging buffer is in use.
  fake_vlgpu_fail("cuda_memcpy", 0, 6);
  EXPECT_EQ(vn_dyn_copy_between_devices(b, 1, a, 0, 4096), -1);
  EXPECT_EQ(vn_tensor_budget_current()->current[0].load(), 0u);  // staging given back
  // The peak shows that the buffer was really charged to slot 0, without which the zero above
  // would prove nothing. It is 4096 bytes, the size of the copy and not a full 1 MiB step.
  EXPECT_EQ(vn_tensor_budget_current()->peak[0].load(), 4096u);
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
  vn_native_vl_cuda_free(b);
  vn_native_vl_cuda_set_device(0);
  vn_native_vl_cuda_free(a);
}

TEST_F(Transfers, GradientFromAnotherDeviceInChunks) {
  // 2,400,000 bytes split into two steps of 1,048,576 and a tail of 302,848.
  const int64_t n = 600000;
  // The target starts at 1, not 0, so that adding can be told from overwriting.
  std::vector<float> src(n), dst(n, 1.0f);
  for (int64_t i = 0; i < n; i++) src[i] = static_cast<float>(i % 7);
  void* dev = vn_native_vl_cuda_malloc(n * 4);
  vn_native_vl_cuda_memcpy(dev, src.data(), n * 4, 1);
  fake_vlgpu_reset();
  ASSERT_EQ(vn_dyn_grad_accumulate_from_device(dst.data(), -1, static_cast<float*>(dev), 0, n), 0);
  std::string log = fake_vlgpu_log();
  EXPECT_EQ(count_lines(log, "cuda_memcpy 1048576 2"), 2);
  EXPECT_EQ(count_lines(log, "cuda_memcpy 302848 2"), 1);  // 75,712 floats
  // The stride of 9973 samples 61 elements spread over the three chunks, and it is not a multiple
  // of 7, so the expected values vary.
  for (int64_t i = 0; i < n; i += 9973) EXPECT_EQ(dst[i], 1.0f + src[i]);

  // Host to device: each chunk is added by the backend on the destination.
  void* acc = vn_native_vl_cuda_malloc(n * 4);
  vn_native_vl_cuda_memcpy(acc, dst.data(), n * 4, 1);
  fake_vlgpu_reset();
  ASSERT_EQ(vn_dyn_grad_accumulate_from_device(static_cast<float*>(acc), 0, src.data(), -1, n), 0);
  EXPECT_EQ(fake_vlgpu_calls("gpu_axpy_f32"), 3);
  auto* got = static_cast<float*>(fake_vlgpu_host(acc));
  // acc was loaded with dst, already 1 + src, so adding src once more gives 1 + 2 * src; these are
  // small integers, exact in f32.
  for (int64_t i = 0; i < n; i += 9973) EXPECT_EQ(got[i], 1.0f + 2 * src[i]);

  EXPECT_EQ(vn_dyn_grad_accumulate_from_device(dst.data(), -1, src.data(), 0, 0), 0);
  EXPECT_EQ(vn_dyn_grad_accumulate_from_device(dst.data(), -1, src.data(), 0, -1), -1);
  fake_vlgpu_fail("gpu_axpy_f32", 1, 2);  // the second chunk fails: partial sum, failure
  EXPECT_EQ(vn_dyn_grad_accumulate_from_device(static_cast<float*>(acc), 0, src.data(), -1, n), -1);
  vn_native_vl_cuda_free(acc);
  vn_native_vl_cuda_free(dev);
}

TEST_F(Transfers, FillsOnTheHostAndOnDevices) {
  vn_tensor* t = iota_f32({3, 4});
  // Columns 1 and 3. The even columns in want keep their old values, which shows that the fill
  // follows the stride.
  vn_tensor* col = vn_dyn_tensor_slice(t, 1, 1, 4, 2);
  EXPECT_EQ(vn_dyn_tensor_f32_fill_view(col, 0.1), 0);
  std::vector<float> want = {0, 0.1f, 2, 0.1f, 4, 0.1f, 6, 0.1f, 8, 0.1f, 10, 0.1f};
  EXPECT_EQ(host_values(t), want);
  EXPECT_EQ(vn_dyn_tensor_f64_fill_device_view(t, 1.0), -1);  // not f64 on a device

  vn_tensor* dev = vn_dyn_tensor_transfer(t, 1, 1);
  vn_tensor* dev_col = vn_dyn_tensor_slice(dev, 1, 0, 4, 3);
  EXPECT_EQ(vn_dyn_tensor_f32_fill_view(dev_col, -2.5), 0);
  std::vector<float> got = device_values(dev);
  EXPECT_EQ(got[0], -2.5f);
  EXPECT_EQ(got[3], -2.5f);
  EXPECT_EQ(got[1], 0.1f);
  EXPECT_EQ(fake_vlgpu_current(), 0);

  const int64_t shape[1] = {4};
  vn_tensor* d64 = vn_dyn_new_tensor(4, 1, shape, 4, nullptr, 0);
  EXPECT_EQ(vn_dyn_tensor_f64_fill_device_view(d64, 0.1), 0);
  // Exact equality with the double 0.1 fails if the value passes through f32 on the way.
  EXPECT_EQ(static_cast<double*>(fake_vlgpu_host(d64->values->data))[3], 0.1);
  fake_vlgpu_fail("gpu_typed_layout_fill_f64", 0, 8);
  // The backend's own code 8 comes back here, whereas a failed device switch in the f32 fill below
  // gives -1.
  EXPECT_EQ(vn_dyn_tensor_f64_fill_device_view(d64, 0.1), 8);
  fake_vlgpu_fail("cuda_set_device", 1, 3);
  EXPECT_EQ(vn_dyn_tensor_f32_fill_view(dev_col, 1.0), -1);  // the restore failed
  vn_native_vl_cuda_set_device(0);
  for (vn_tensor* x : {t, col, dev, dev_col, d64}) vn_dyn_tensor_free(x);
}

TEST_F(Transfers, ReshapeOfAStridedDeviceViewCopiesOnThatDevice) {
  vn_tensor* t = iota_f32({2, 3});
  vn_tensor* dev = vn_dyn_tensor_transfer(t, 1, 1);
  vn_tensor* tr = vn_dyn_tensor_swap_axes(dev, 0, 1);
  vn_tensor* flat = vn_dyn_tensor_reshape(tr, 1, nullptr);
  ASSERT_NE(flat, nullptr);
  // A transposed view cannot be flattened in place, so flat has new storage, made on the data's
  // device 1 although device 0 is current.
  EXPECT_EQ(fake_vlgpu_device_of(flat->values->data), 1);
  EXPECT_EQ(device_values(flat), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(fake_vlgpu_current(), 0);
  for (vn_tensor* x : {t, dev, tr, flat}) vn_dyn_tensor_free(x);
}

TEST(FileTensor, LeavesNoFileBehind) {
  char dir[] = "/tmp/vn_file_tensor_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("TMPDIR", dir, 1);
  auto entries = [&] {
    int n = 0;
    DIR* d = opendir(dir);
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
  };
  vn_tensor* src = iota_f32({2, 3});
  vn_tensor* tr = vn_dyn_tensor_swap_axes(src, 0, 1);
  vn_tensor* t = vn_dyn_tensor_file_f32(tr, 6);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(entries(), 0);  // nameless from the start
  EXPECT_EQ(vn_dyn_tensor_is_file_backed(t), 1);
  EXPECT_EQ(host_values(t), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(t->values->refcount.load(), 1);
  EXPECT_EQ(t->values->budget, nullptr);
  // A view shares the storage, so it counts as file-backed too; the device copy made from it has
  // its own memory and does not.
  vn_tensor* view = vn_dyn_tensor_slice(t, 0, 1, 3, 1);
  EXPECT_EQ(vn_dyn_tensor_is_file_backed(view), 1);
  vn_tensor* dev = vn_dyn_tensor_transfer(view, 1, 0);
  EXPECT_EQ(vn_dyn_tensor_is_file_backed(dev), 0);
  static_cast<float*>(t->values->data)[5] = 9;  // writable
  for (vn_tensor* x : {src, tr, t, view, dev}) vn_dyn_tensor_free(x);
  EXPECT_EQ(vn_dyn_tensor_is_file_backed(nullptr), 0);

  vn_tensor* zeros = vn_dyn_tensor_file_f32(nullptr, 1024);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(host_values(zeros), std::vector<float>(1024, 0.0f));
  vn_dyn_tensor_free(zeros);
  EXPECT_EQ(entries(), 0);
  rmdir(dir);
}

TEST(FileTensor, RefusesBadRequestsWithoutTouchingTheFileSystem) {
  setenv("TMPDIR", "/proc", 1);  // a directory that takes no files: any attempt would fail anyway
  EXPECT_EQ(vn_dyn_tensor_file_f32(nullptr, 0), nullptr);
  EXPECT_EQ(vn_dyn_tensor_file_f32(nullptr, (int64_t{1} << 28) + 1), nullptr);
  vn_tensor* f64 = vn_dyn_tensor_create(4, 1, std::vector<int64_t>{4}.data(), nullptr);
  EXPECT_EQ(vn_dyn_tensor_file_f32(f64, 4), nullptr);
  vn_tensor* f32 = iota_f32({4});
  EXPECT_EQ(vn_dyn_tensor_file_f32(f32, 5), nullptr);
  // Count and dtype match this time, so the request gets as far as creating the file and fails
  // there, unlike the refusals above.
  EXPECT_EQ(vn_dyn_tensor_file_f32(f32, 4), nullptr);  // no temporary file
  vn_dyn_tensor_free(f64);
  vn_dyn_tensor_free(f32);
}
