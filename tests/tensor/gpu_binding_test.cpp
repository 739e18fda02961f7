// vn-sanitize: address thread
// The GPU forwarders: loading the backend from the program's directory,
// passing arguments through unchanged, and the fixed failure values.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "fake_vlgpu/fake_vlgpu.h"
#include "support/vn_test.h"
#include "tensor/tensor.h"

namespace {

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

}  // namespace

TEST(GpuBinding, ForwardsEveryArgumentIncludingStackAndFloatingPoint) {
  // Seven parameters: three integers in registers, floats in the fourth
  // register and on the stack, an integer on the stack.
  using sgd_fn = int64_t(VN_CALLBACK*)(int64_t, int64_t, int64_t, double, double, double, int64_t);
  auto sgd = reinterpret_cast<sgd_fn>(&vn_native_vl_gpu_sgd_f32);
  EXPECT_EQ(sgd(-1, 0x1234567890ll, 3, 0.25, -1e300, 6.5, -7), 77);
  const uint64_t* got = fake_vlgpu_sgd_args();
  EXPECT_EQ(got[0], uint64_t(-1));
  EXPECT_EQ(got[1], 0x1234567890ull);
  EXPECT_EQ(got[2], 3u);
  EXPECT_EQ(got[3], bits(0.25));
  EXPECT_EQ(got[4], bits(-1e300));
  EXPECT_EQ(got[5], bits(6.5));
  EXPECT_EQ(got[6], uint64_t(-7));
}

TEST(GpuBinding, FloatingPointInThirdPositionAndResultsPassThrough) {
  void* p = vn_native_vl_cuda_malloc(4 * 8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(vn_native_vl_gpu_seed_f64(p, 4, -2.75, 0), 0);
  auto* host = static_cast<double*>(fake_vlgpu_host(p));
  for (int i = 0; i < 4; i++) EXPECT_EQ(host[i], -2.75);
  EXPECT_EQ(vn_dyn_cuda_seed_f64(p, 2, 9.0, 5), 0);
  EXPECT_EQ(host[1], 9.0);
  EXPECT_NE(std::strstr(fake_vlgpu_log(), "gpu_seed_f64 2 5"), nullptr);
  EXPECT_EQ(vn_native_vl_cuda_set_device(7), 2);  // the backend's own failure code
  EXPECT_EQ(vn_native_vl_cuda_free(p), 0);
  EXPECT_EQ(vn_dyn_tensor_cuda_count(), 2);
}

TEST(GpuBinding, MissingEntryFailsOnlyThatFunction) {
  // The fake has no norm_owned kernel and no relu: quiet -2, loud -1.
  EXPECT_EQ(vn_native_vl_gpu_typed_norm_owned_f64(nullptr, nullptr, nullptr, nullptr, 1, 1, 1e-5), -2);
  EXPECT_EQ(vn_native_vl_gpu_relu(nullptr), -1);
  EXPECT_EQ(vn_native_vl_cuda_mem_free(), 0);
  EXPECT_EQ(vn_native_vl_cuda_device_count(), 2);
}

TEST(GpuBinding, BackendOfAnotherKindIsUnloadedForGood) {
  fake_vlgpu_set_kind(2);
  EXPECT_EQ(vn_native_vl_cuda_device_count(), 0);
  EXPECT_EQ(vn_native_vl_cuda_malloc(8), nullptr);
  fake_vlgpu_set_kind(1);  // too late: the verdict is final
  EXPECT_EQ(vn_native_vl_cuda_device_count(), 0);
  EXPECT_EQ(fake_vlgpu_calls("cuda_device_count"), 0);
}

TEST(GpuBinding, ThreadsRacingTheFirstCallShareOneLoad) {
  int64_t counts[8] = {};
  std::thread threads[8];
  for (int i = 0; i < 8; i++) threads[i] = std::thread([&, i] { counts[i] = vn_native_vl_cuda_device_count(); });
  for (auto& t : threads) t.join();
  for (int64_t c : counts) EXPECT_EQ(c, 2);
  EXPECT_NE(vn_vlgpu_load(), nullptr);
}

TEST(GpuBinding, WithoutTheBackendFixedValuesAndOneMessage) {
  auto r = vn_test::run_child({vn_test::helper_path("gpu_absent")});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "0\n0\n-1\n-1\n(nil)\n-2\n0\n0\n");
  // Quiet functions print nothing; the first loud failure prints once.
  EXPECT_EQ(r.err, "VeltNative: CUDA backend unavailable or incompatible while calling vl_cuda_memcpy\n");
}
