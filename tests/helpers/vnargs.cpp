// vn-link: vnargs
// The argument library on its own: its UTF-8 list and its heap.
#include <cstdio>

#include "vnrt/core.h"

int main() {
  std::printf("vn_args_count=%lld\n", static_cast<long long>(vn_args_count()));
  for (int64_t i = 0; i < vn_args_count(); i++) std::printf("vn_arg[%lld]=[%s]\n", static_cast<long long>(i), vn_arg(i));
  void* block = vn_native_malloc(32);
  std::printf("malloc0=%d malloc_neg=%d malloc32=%d\n", vn_native_malloc(0) == nullptr,
              vn_native_malloc(-5) == nullptr, block != nullptr);
  vn_native_free(block);
  vn_native_free(nullptr);
  return 0;
}
