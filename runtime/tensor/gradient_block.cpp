// Gradient blocks: the reference-counted gradient buffer of a host f64
// tensor.  Callers hold the payload; the header sits right before it and
// keeps the tensor's host storage alive.
#include <cstdlib>

#include "tensor/autodiff.h"

namespace {

// The payload starts 16-byte aligned right behind the header.
constexpr size_t kHeader = (sizeof(vn_gradient_block) + 15) & ~size_t{15};

}  // namespace

vn_gradient_block* vn_gradient_header(void* payload) {
  return reinterpret_cast<vn_gradient_block*>(static_cast<char*>(payload) - kHeader);
}

VN_API void* vn_tensor_gradient_new(int64_t bytes, vn_storage* s) {
  if (!s || s->device != -1 || bytes < 1 || bytes > INT64_MAX - 16) return nullptr;
  if (static_cast<uint64_t>(bytes) > SIZE_MAX - kHeader) return nullptr;
  void* block = std::malloc(kHeader + static_cast<size_t>(bytes));
  if (!block) return nullptr;
  if (!vn_storage_try_retain(s)) {
    std::free(block);
    return nullptr;
  }
  auto* g = static_cast<vn_gradient_block*>(block);
  g->storage = s;
  g->refcount.store(1, std::memory_order_relaxed);
  return static_cast<char*>(block) + kHeader;
}

VN_API int64_t vn_tensor_gradient_retain(void* payload) {
  if (payload) vn_gradient_header(payload)->refcount.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

VN_API int64_t vn_tensor_gradient_release(void* payload) {
  if (!payload) return 0;
  vn_gradient_block* g = vn_gradient_header(payload);
  if (g->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
  vn_tensor_storage_release(g->storage);  // a host storage: no device pointer comes back
  std::free(g);
  return 0;
}
