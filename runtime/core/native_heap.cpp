// The runtime's C heap.  Every text and buffer the runtime hands out comes
// from here and goes back through vn_native_free.
#include <cstdlib>

#include "core/core.h"

VN_API void* vn_native_malloc(int64_t size) {
  if (size <= 0) return nullptr;
  if (static_cast<uint64_t>(size) > SIZE_MAX / 2) return nullptr;
  return std::malloc(static_cast<size_t>(size));
}

VN_API void vn_native_free(void* block) { std::free(block); }
