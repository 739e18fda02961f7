// f32 tensors whose data lives in a mapped temporary file: large buffers
// that the system may page out.  The file is nameless from the start and
// vanishes with the mapping at the storage's last release.
#include <cstdlib>

#include "platform/fs.h"
#include "tensor/tensor.h"

VN_API vn_tensor* vn_dyn_tensor_file_f32(const vn_tensor* source, int64_t n) {
  if (n < 1 || n > (int64_t{1} << 28)) return nullptr;
  if (source && (source->dtype != VN_F32 || source->count != n || (source->values && source->values->device != -1)))
    return nullptr;
  // Not charged to any budget, and never parked in a workspace.
  auto* s = static_cast<vn_storage*>(std::calloc(1, sizeof(vn_storage)));
  if (!s) return nullptr;
  void* view = vnp_temp_mapping_create(4 * n);
  if (!view) {
    std::free(s);
    return nullptr;
  }
  s->refcount.store(1, std::memory_order_relaxed);
  s->data = view;
  s->device = -1;
  s->kind = VN_STORAGE_FILE_VIEW;
  s->size = 4 * n;
  const int64_t shape[1] = {n};
  vn_tensor* t = vn_dyn_new_tensor(VN_F32, 1, shape, n, s, -1);
  if (t && source) vn_dyn_gather_host(view, source);
  vn_tensor_storage_release(s);  // the tensor holds the only reference now
  return t;
}

VN_API int64_t vn_dyn_tensor_is_file_backed(const vn_tensor* t) {
  return t && t->values && t->values->kind == VN_STORAGE_FILE_VIEW ? 1 : 0;
}
