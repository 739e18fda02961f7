// Calls GPU forwarders from a directory without the backend library and
// prints each result on its own line, in call order.
#include <cstdio>

#include "vnrt.h"

int main() {
  std::printf("%lld\n", static_cast<long long>(vn_native_vl_cuda_device_count()));
  std::printf("%lld\n", static_cast<long long>(vn_native_vl_cuda_backend_kind()));
  std::fflush(stdout);
  std::printf("%lld\n", static_cast<long long>(vn_native_vl_cuda_memcpy(nullptr, nullptr, 4, 1)));
  std::printf("%lld\n", static_cast<long long>(vn_native_vl_gpu_fill_f32(nullptr, 4, 1.5)));
  std::printf("%p\n", vn_native_vl_cuda_malloc(16));
  std::printf("%lld\n", static_cast<long long>(vn_native_vl_gpu_typed_norm_owned_f32(nullptr, nullptr, nullptr, nullptr, 1, 1, 1e-5)));
  std::printf("%lld\n", static_cast<long long>(vn_native_vl_cuda_mem_total()));
  std::printf("%lld\n", static_cast<long long>(vn_dyn_tensor_cuda_count()));
  return 0;
}
