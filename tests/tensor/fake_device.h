// Device tensors on the fake GPU backend, and the log of the kernels the
// runtime called, for the tests of the front ends.
#pragma once

#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "fake_vlgpu/fake_vlgpu.h"
#include "tensor/tensor.h"

namespace vn_tensor_test {

// Moves a host tensor to `device` (freeing the host one) and names its
// allocation in the kernel log.
inline vn_tensor* to_device(vn_tensor* host, const char* name, int64_t device = 0) {
  vn_tensor* d = vn_dyn_tensor_transfer(host, 1, device);
  vn_dyn_tensor_free(host);
  if (d) fake_vlgpu_name(d->values->data, name);
  return d;
}

// The kernel calls since the last reset, one per line: the log without the
// device and memory calls.
inline std::string kernel_log() {
  std::istringstream in(fake_vlgpu_log());
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("gpu_", 0) == 0) out += line + "\n";
  return out;
}

// Every test starts on device 0 with a clean log and must give back all
// the device memory it did not hold before.
class FakeDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_vlgpu_reset();
    ASSERT_EQ(vn_native_vl_cuda_set_device(0), 0);
    live_ = fake_vlgpu_live_allocations();
  }
  void TearDown() override {
    EXPECT_EQ(fake_vlgpu_live_allocations(), live_) << "device memory leaked";
    EXPECT_EQ(fake_vlgpu_current(), 0) << "the current device was left switched";
  }
  // Forgets the log and faults of the setting-up calls.
  void start_log() { fake_vlgpu_reset(); }
  int64_t live_ = 0;
};

}  // namespace vn_tensor_test
