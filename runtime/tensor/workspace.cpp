// Workspaces: per-thread stacks of storage caches.  A storage released inside
// the workspace it was made in is parked instead of freed and handed out
// again for a request of exactly its size, so loops that make and drop
// tensors of the same shapes stop allocating.
#include <cstdlib>

#include "tensor/tensor.h"

namespace {

std::atomic<int64_t> g_generation{0};

}  // namespace

bool vn_workspace_park(vn_storage* s) {
  vn_thread_context* ctx = vn_thread_ctx();
  vn_workspace* w = ctx->active_workspace;
  // A storage from another thread's workspace, or from one no longer on top,
  // fails the tag test and is destroyed normally.
  if (s->tag == 0 || !w || s->tag != w->generation || s->budget != ctx->tensor_budget ||
      w->cached_count == kWorkspaceSlots ||
      static_cast<uint64_t>(s->size) > static_cast<uint64_t>(w->capacity - w->cached_bytes))
    return false;
  s->refcount.store(1, std::memory_order_relaxed);
  w->cached[w->cached_count++] = s;
  w->cached_bytes += s->size;  // still charged to the budget while cached
  return true;
}

vn_storage* vn_workspace_take(vn_workspace* w, int64_t bytes) {
  vn_budget* b = vn_thread_ctx()->tensor_budget;
  for (int64_t i = 0; i < w->cached_count; i++) {
    vn_storage* s = w->cached[i];
    if (s->size != bytes || s->budget != b) continue;
    w->cached[i] = w->cached[--w->cached_count];
    w->cached_bytes -= bytes;
    w->hits.fetch_add(1, std::memory_order_relaxed);
    return s;
  }
  return nullptr;
}

void vn_workspace_flush(vn_workspace* w) {
  while (w->cached_count > 0) {
    vn_storage* s = w->cached[--w->cached_count];
    s->tag = 0;
    int32_t device = s->device;
    if (void* p = vn_storage_destroy(s)) vn_native_vl_cuda_free_on(p, device);
  }
  w->cached_bytes = 0;
}

int vn_workspace_trim_device(int64_t device) {
  int flushed = 0;
  for (vn_workspace* w = vn_thread_ctx()->active_workspace; w; w = w->outer) {
    if (w->device == device && w->cached_count != 0) {
      vn_workspace_flush(w);
      flushed = 1;
    }
  }
  return flushed;
}

VN_API vn_workspace* vn_dyn_tensor_workspace_new(int64_t device, int64_t capacity) {
  if (device < -1 || device > INT32_MAX || capacity < 0) return nullptr;
  auto* w = static_cast<vn_workspace*>(std::calloc(1, sizeof(vn_workspace)));
  if (!w) return nullptr;
  w->generation = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  w->device = static_cast<int32_t>(device);
  w->capacity = capacity;
  return w;
}

VN_API int64_t vn_dyn_tensor_workspace_begin(vn_workspace* w) {
  if (!w || w->active.exchange(1, std::memory_order_acq_rel) == 1) return -1;
  vn_thread_context* ctx = vn_thread_ctx();
  w->outer = ctx->active_workspace;
  ctx->active_workspace = w;
  return 0;
}

VN_API int64_t vn_dyn_tensor_workspace_begin_generation(vn_workspace* w) {
  if (vn_thread_ctx()->active_workspace) return -1;
  return vn_dyn_tensor_workspace_begin(w);
}

VN_API int64_t vn_dyn_tensor_workspace_end(vn_workspace* w) {
  vn_thread_context* ctx = vn_thread_ctx();
  if (!w || ctx->active_workspace != w) return -1;
  ctx->active_workspace = w->outer;
  w->outer = nullptr;
  int64_t result = 0;
  if (w->device >= 0 && w->cached_count != 0) {
    // Device storages stay cached only when the device is known to be idle.
    bool ok = true;
    int64_t c = vn_native_vl_cuda_current_device();
    if (c < 0) ok = false;
    if (ok && c != w->device && vn_native_vl_cuda_set_device(w->device) != 0) ok = false;
    int64_t r = ok ? vn_native_vl_cuda_sync() : 0;
    if (ok && c != w->device && vn_native_vl_cuda_set_device(c) != 0) ok = false;
    result = ok ? r : -1;
    if (result != 0) vn_workspace_flush(w);
  }
  w->active.store(0, std::memory_order_release);
  return result;
}

VN_API int64_t vn_dyn_tensor_workspace_free(vn_workspace* w) {
  if (!w) return 0;
  if (w->active.load(std::memory_order_acquire)) return -1;
  vn_workspace_flush(w);
  std::free(w);
  return 0;
}

VN_API int64_t vn_dyn_tensor_workspace_hits(const vn_workspace* w) {
  return w ? w->hits.load(std::memory_order_relaxed) : 0;
}
