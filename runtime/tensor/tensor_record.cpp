// The tensor record: constructor, accessors and destructor.
#include <cstdlib>

#include "tensor/tensor.h"

namespace {

// Builds, reads and frees tensor records. vn_dyn_tensor_create checks the shape and goes through
// vn_dyn_new_tensor, which attaches a storage, retained when the caller passes one and allocated
// otherwise, and gives the axes dense strides. Readers locate elements through those strides and
// the offset, both counted in elements. vn_dyn_tensor_free gives back the gradient, the values and
// both aux storages before the record itself.
bool on_host(const vn_tensor* t) { return vn_tensor_device_of(t) < 0; }

// Drops one reference of a tensor's gradient, by the gradient rule.
int64_t drop_gradient(const vn_tensor* t) {
  if (!t->gradient) return 0;
  // For f64 the rule reads the device from t->values, so this must run while the values storage is
  // still held.
  if (vn_gradient_is_storage(t)) return vn_storage_drop(static_cast<vn_storage*>(t->gradient));
  vn_tensor_gradient_release(t->gradient);
  return 0;
}

}  // namespace

void vn_dyn_row_major(vn_tensor* t) {
  int64_t stride = 1;
  // Shape {2, 3, 4} gives strides {12, 4, 1}. A zero extent makes the strides of the axes outside
  // it 0.
  for (int32_t i = t->ndim - 1; i >= 0; i--) {
    t->strides[i] = stride;
    stride *= t->shape[i];
  }
}

vn_tensor* vn_dyn_new_tensor(int64_t dtype, int64_t ndim, const int64_t* shape, int64_t count, vn_storage* storage,
                             int64_t device) {
  // Zeroed memory gives the record its null gradient and aux pointers and its offset of 0; the
  // code below does not set them.
  auto* t = static_cast<vn_tensor*>(std::calloc(1, sizeof(vn_tensor)));
  if (!t) return nullptr;
  if (storage) {
    // The record takes a reference of its own, so the caller still has to drop the one it holds.
    if (!vn_storage_try_retain(storage)) {
      std::free(t);
      return nullptr;
    }
  } else {
    int64_t size = vn_tensor_dtype_size(dtype);
    int64_t bytes = count * size;
    if (device >= 0) {
      storage = vn_dyn_device_alloc(bytes, device);
    } else {
      vn_thread_context* ctx = vn_thread_ctx();
      vn_workspace* w = ctx->active_workspace;
      // The workspace serves only non-empty host blocks within its capacity, and only while the
      // thread has no tensor budget.
      bool cached_path = w && w->device == device && bytes != 0 && bytes <= w->capacity && !ctx->tensor_budget;
      if (cached_path) storage = vn_workspace_take(w, bytes);
      if (!storage) {
        storage = vn_tensor_storage_new(count, size, false);
        // When the allocation fails, blocks parked in the workspace are given up and it is tried
        // once more.
        if (!storage && cached_path && w->cached_count > 0) {
          vn_workspace_flush(w);
          storage = vn_tensor_storage_new(count, size, false);
        }
        // The generation marks the block as one this workspace may take back after its last
        // reference is dropped.
        if (storage && cached_path) storage->tag = w->generation;
      }
    }
    if (!storage) {
      std::free(t);
      return nullptr;
    }
  }
  t->values = storage;
  t->dtype = static_cast<int32_t>(dtype);
  t->ndim = static_cast<int32_t>(ndim);
  for (int64_t i = 0; i < ndim; i++) t->shape[i] = shape[i];
  vn_dyn_row_major(t);
  t->count = count;
  // Zeroed memory will not do for these two: 0 is a valid axis index, and a step of 0 would not
  // advance.
  t->slice_axis = -1;
  t->slice_step = 1;
  return t;
}

void* vn_dyn_element_base(const vn_tensor* t) {
  char* data = t->values ? static_cast<char*>(t->values->data) : nullptr;
  return data + t->offset * vn_tensor_dtype_size(t->dtype);
}

VN_API vn_tensor* vn_dyn_tensor_create(int64_t dtype, int64_t ndim, const int64_t* shape, const void* data) {
  int64_t count = vn_dyn_shape_count(dtype, ndim, shape);
  // Only -1 is an error; a count of 0 goes on to make an empty tensor.
  if (count < 0) return nullptr;
  vn_tensor* t = vn_dyn_new_tensor(dtype, ndim, shape, count, nullptr, -1);
  if (!t) return nullptr;
  size_t bytes = static_cast<size_t>(count * vn_tensor_dtype_size(dtype));
  if (data)
    std::memcpy(t->values->data, data, bytes);
  else
    std::memset(t->values->data, 0, bytes);
  return t;
}

VN_API int64_t vn_dyn_tensor_copy_array(void* dst, const vn_tensor* t, int64_t dtype, int64_t ndim,
                                        const int64_t* shape) {
  // The caller states the dtype and shape it expects, and dst must hold that many dense elements.
  if (!dst || !t || (ndim > 0 && !shape) || dtype != t->dtype || ndim != t->ndim || !on_host(t)) return -1;
  for (int64_t i = 0; i < ndim; i++)
    if (shape[i] != t->shape[i]) return -1;
  vn_dyn_gather_host(dst, t);
  return 0;
}

VN_API void* vn_dyn_tensor_element(const vn_tensor* t, int64_t dtype, int64_t ndim, const int64_t* index) {
  if (!t || (ndim > 0 && !index) || t->count == 0 || dtype != t->dtype || ndim != t->ndim || !on_host(t))
    return nullptr;
  // With strides {12, 4, 1}, index {1, 2, 3} gives 12 + 8 + 3 = 23 elements past the base, or 92
  // bytes for f32.
  int64_t at = 0;
  for (int64_t k = 0; k < ndim; k++) {
    if (index[k] < 0 || index[k] >= t->shape[k]) return nullptr;
    at += index[k] * t->strides[k];
  }
  return static_cast<char*>(vn_dyn_element_base(t)) + at * vn_tensor_dtype_size(t->dtype);
}

VN_API int64_t vn_dyn_tensor_query(const vn_tensor* t, int64_t what, int64_t i) {
  if (!t) return -1;
  switch (what) {
    case VN_OP_QUERY_NDIM:
      return t->ndim;
    case VN_OP_QUERY_EXTENT:
      return i >= 0 && i < t->ndim ? t->shape[i] : -1;
    case VN_OP_QUERY_COUNT:
      return t->count;
    default:
      return -1;
  }
}

VN_API int64_t vn_dyn_tensor_read_shape(const vn_tensor* t, int64_t* out) {
  // A null tensor reads as 0 axes, the same result as a tensor without dimensions.
  if (!t || !out) return 0;
  for (int32_t i = 0; i < t->ndim; i++) out[i] = t->shape[i];
  return t->ndim;
}

VN_API int64_t vn_dyn_tensor_read_layout(const vn_tensor* t, int64_t* out) {
  if (!t || !out) return -1;
  for (int32_t i = 0; i < t->ndim; i++) out[i] = t->strides[i];
  return t->offset;
}

VN_API int64_t vn_dyn_tensor_check_shape(const vn_tensor* t, int64_t dtype, int64_t ndim, const int64_t* dims) {
  if (!t || !dims || t->dtype != dtype || t->ndim != ndim) return -1;
  for (int64_t k = 0; k < ndim; k++) {
    if (dims[k] == 0) continue;  // any extent
    // Since 0 already means any extent, -1 asks for an extent of exactly 0: dims {0, -1, 4} accept
    // shape {7, 0, 4}.
    if (dims[k] == -1 ? t->shape[k] != 0 : t->shape[k] != dims[k]) return -1;
  }
  return 0;
}

// Null gives -2 because -1 already means the host.
VN_API int64_t vn_dyn_tensor_device(const vn_tensor* t) { return t ? vn_tensor_device_of(t) : -2; }

VN_API vn_storage* vn_dyn_tensor_storage(const vn_tensor* t) {
  if (!t || t->dtype != VN_F64 || !on_host(t)) return nullptr;
  return t->values;
}

VN_API void* vn_dyn_tensor_gradient(const vn_tensor* t) { return t ? t->gradient : nullptr; }

VN_API int64_t vn_dyn_tensor_free(vn_tensor* t) {
  if (!t) return 0;
  // Every step runs; the first failing device free is the result.
  int64_t results[4] = {drop_gradient(t), vn_storage_drop(t->values), vn_storage_drop(t->aux[0]),
                        vn_storage_drop(t->aux[1])};
  std::free(t);
  for (int64_t r : results)
    if (r != 0) return r;
  return 0;
}
