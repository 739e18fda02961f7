// Reference-counted storages: host blocks (header and 64-byte aligned data in
// one allocation), device memory of the GPU backend, and mapped files.
#include <cstdlib>

#include "platform/fs.h"
#include "tensor/tensor.h"

namespace {

// The header and the data share one block; data starts at the first 64-byte
// boundary that leaves room for the header.
constexpr int64_t kHostSlack = 111;

// Each storage holds its own reference to the budget of the thread that made it, so
// vn_storage_destroy credits that same budget even when another thread drops the last reference.
vn_budget* thread_budget_ref() {
  vn_budget* b = vn_thread_ctx()->tensor_budget;
  if (b) vn_budget_retain(b);
  return b;
}

}  // namespace

// A count of -1 marks a storage that cannot be retained. The loop tests it again after each lost
// exchange; a plain increment would turn -1 into 0.
bool vn_storage_try_retain(vn_storage* s) {
  int64_t c = s->refcount.load(std::memory_order_relaxed);
  do {
    if (c == -1) return false;
  } while (!s->refcount.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel));
  return true;
}

vn_storage* vn_tensor_storage_new(int64_t n, int64_t elem_size, bool zeroed) {
  // The largest size leaves room for the slack: size + 111 <= 2^63 - 1.
  if (n < 0 || elem_size <= 0 ||
      static_cast<uint64_t>(n) > ((uint64_t{1} << 63) - 112) / static_cast<uint64_t>(elem_size))
    return nullptr;
  int64_t bytes = n * elem_size;
  // Charged before allocating, so a request over budget never reaches the allocator; a failed
  // allocation has to return the charge.
  if (!vn_tensor_budget_charge(bytes, -1)) return nullptr;
  size_t total = static_cast<size_t>(bytes + kHostSlack);
  void* block = zeroed ? std::calloc(1, total) : std::malloc(total);
  if (!block) {
    vn_budget* b = vn_thread_ctx()->tensor_budget;
    if (b) vn_budget_uncharge(b, bytes, -1);
    return nullptr;
  }
  auto* s = static_cast<vn_storage*>(block);
  s->refcount.store(1, std::memory_order_relaxed);
  // Rounding down after adding 111 puts data 48 to 111 bytes into the block: a block at 1040 gives
  // 1151, rounded to 1088.
  s->data = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + kHostSlack) & ~uintptr_t{63});
  s->device = -1;
  s->kind = VN_STORAGE_PLAIN;
  s->size = bytes;
  s->tag = 0;
  s->budget = thread_budget_ref();
  return s;
}

// The caller must already have charged `bytes`. On failure that charge is returned here, but the
// pointer is not freed and stays with the caller.
vn_storage* vn_tensor_storage_wrap(void* pointer, int64_t device, int64_t bytes) {
  auto* s = static_cast<vn_storage*>(std::malloc(sizeof(vn_storage)));
  if (!s) {
    vn_budget* b = vn_thread_ctx()->tensor_budget;
    if (b) vn_budget_uncharge(b, bytes, device);
    return nullptr;
  }
  s->refcount.store(1, std::memory_order_relaxed);
  s->data = pointer;
  s->device = static_cast<int32_t>(device);
  s->kind = VN_STORAGE_PLAIN;
  s->size = bytes;
  s->tag = 0;
  s->budget = thread_budget_ref();
  return s;
}

// Frees the header but not device memory, whose pointer is returned for the caller to free; for a
// host storage the result is null. The budget and the mapping are settled first, as both need
// fields of s.
void* vn_storage_destroy(vn_storage* s) {
  void* device_pointer = s->device >= 0 ? s->data : nullptr;
  if (s->budget) {
    vn_budget_uncharge(s->budget, s->size, s->device);
    vn_budget_release(s->budget);
  }
  if (s->kind == VN_STORAGE_FILE_VIEW) vnp_unmap(s->data, static_cast<size_t>(s->size));
  std::free(s);  // a host storage's data lives in the same block
  return device_pointer;
}

// Only the last reference gets past the decrement, and a storage the workspace parks is kept
// instead of destroyed. A non-null result is device memory the caller must now free.
VN_API void* vn_tensor_storage_release(vn_storage* s) {
  if (!s) return nullptr;
  if (s->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return nullptr;
  if (vn_workspace_park(s)) return nullptr;
  return vn_storage_destroy(s);
}

int64_t vn_storage_drop(vn_storage* s) {
  if (!s) return 0;
  // Read before the release, which may free s.
  int32_t device = s->device;
  void* p = vn_tensor_storage_release(s);
  return p ? vn_native_vl_cuda_free_on(p, device) : 0;
}

VN_API vn_storage* vn_tensor_storage_alloc(int64_t n) { return vn_tensor_storage_new(n, 8, false); }

VN_API vn_storage* vn_tensor_storage_alloc_f32(int64_t n) { return vn_tensor_storage_new(n, 4, true); }

// The size is unknown here, so the storage is charged, and later uncharged, as 0 bytes.
VN_API vn_storage* vn_tensor_storage_adopt_cuda(void* pointer, int64_t device) {
  if (!pointer || device < 0 || device > INT32_MAX) return nullptr;
  if (!vn_tensor_budget_charge(0, device)) return nullptr;
  return vn_tensor_storage_wrap(pointer, device, 0);
}

VN_API vn_storage* vn_tensor_storage_adopt_cuda_sized(void* pointer, int64_t device, int64_t bytes) {
  if (!pointer || device < 0 || device > INT32_MAX || bytes < 0) return nullptr;
  if (!vn_tensor_budget_charge(bytes, device)) return nullptr;
  return vn_tensor_storage_wrap(pointer, device, bytes);
}

VN_API int64_t vn_tensor_storage_retain(vn_storage* s) {
  if (!s) return 0;
  return vn_storage_try_retain(s) ? 0 : -1;
}

VN_API int64_t vn_tensor_storage_device(const vn_storage* s) { return s ? s->device : -1; }

VN_API void* vn_tensor_storage_data(const vn_storage* s) { return s ? s->data : nullptr; }

// Tries the thread's active workspace first, then a fresh allocation charged to the budget. Parked
// memory is trimmed when the budget lacks headroom, and again when the backend cannot allocate.
vn_storage* vn_dyn_device_alloc(int64_t bytes, int64_t device) {
  if (bytes < 0 || device < 0 || device > INT32_MAX) return nullptr;
  vn_thread_context* ctx = vn_thread_ctx();
  vn_workspace* w = ctx->active_workspace;
  bool cached_path = w && w->device == device && bytes != 0 && bytes <= w->capacity;
  if (cached_path) {
    if (vn_storage* s = vn_workspace_take(w, bytes)) return s;
  }
  vn_budget* b = ctx->tensor_budget;
  if (w && b) {
    uint64_t headroom = b->limit[1] - b->current[1].load(std::memory_order_relaxed);
    if (headroom < static_cast<uint64_t>(bytes)) vn_workspace_trim_device(device);
  }
  if (!vn_tensor_budget_charge(bytes, device)) return nullptr;
  // An empty request still asks for one byte, so a null pointer can only mean failure; the charge
  // stays at 0.
  int64_t asked = bytes > 0 ? bytes : 1;
  void* p = vn_native_vl_cuda_malloc(asked);
  if (!p && vn_workspace_trim_device(device)) p = vn_native_vl_cuda_malloc(asked);
  if (!p) {
    if (b) vn_budget_uncharge(b, bytes, device);
    return nullptr;
  }
  vn_storage* s = vn_tensor_storage_wrap(p, device, bytes);
  // The wrap has already returned the charge, so only the memory is left to free.
  if (!s) {
    vn_native_vl_cuda_free(p);
    return nullptr;
  }
  // Only blocks the workspace could have served carry its generation; others keep tag 0.
  if (cached_path) s->tag = w->generation;
  return s;
}

VN_API vn_storage* vn_dyn_tensor_cuda_scratch_f32(int64_t n, int64_t device) {
  // The backend's malloc takes no device argument, so the requested device has to be the current
  // one.
  if (n < 1 || n > (int64_t{1} << 28) || device < 0 || device != vn_native_vl_cuda_current_device()) return nullptr;
  return vn_dyn_device_alloc(4 * n, device);
}

VN_API int64_t vn_dyn_tensor_cuda_count(void) { return vn_native_vl_cuda_device_count(); }

VN_API int64_t vn_dyn_cuda_seed_f64(void* pointer, int64_t n, double value, int64_t fourth) {
  return vn_native_vl_gpu_seed_f64(pointer, n, value, fourth);
}
