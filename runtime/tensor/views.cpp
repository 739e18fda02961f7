// Views and shared records: reshape, slices, axis exchange, retain and
// detach, and records over storages a program owns.  Views share the values
// storage (one more reference) and never copy; where no view can express
// the request, reshape copies into a new contiguous storage.
#include <cstdlib>
#include <utility>

#include "tensor/tensor.h"

namespace {

// A record over t's values with t's layout, no gradient.
vn_tensor* view_of(const vn_tensor* t, int64_t ndim, const int64_t* shape, int64_t count) {
  // Only the offset is carried over here. The strides are whatever vn_dyn_new_tensor sets up for
  // the new shape, so a caller whose source is not contiguous must write v->strides itself
  // afterwards.
  vn_tensor* v = vn_dyn_new_tensor(t->dtype, ndim, shape, count, t->values, -1);
  if (v) v->offset = t->offset;
  return v;
}

// True also covers a source without a gradient, where dst is left untouched. The reference is
// taken before dst->gradient is set, so after a failure dst holds no gradient and can be freed
// without releasing one it does not own.
bool share_gradient(vn_tensor* dst, const vn_tensor* src) {
  if (!src->gradient) return true;
  if (src->dtype >= VN_I32) return false;  // integer tensors carry no gradient
  // A gradient is either a storage, whose retain can fail, or a gradient block with its own retain
  // call. The wrong call would treat one kind of object as the other.
  if (vn_gradient_is_storage(src)) {
    if (!vn_storage_try_retain(static_cast<vn_storage*>(src->gradient))) return false;
  } else {
    vn_tensor_gradient_retain(src->gradient);
  }
  dst->gradient = src->gradient;
  return true;
}

}  // namespace

// The gradient pointer is not copied, which is what separates this from vn_dyn_tensor_retain.
// Strides are copied one by one because view_of leaves them at the new record's own layout.
VN_API vn_tensor* vn_dyn_tensor_detach(const vn_tensor* t) {
  if (!t) return nullptr;
  vn_tensor* v = view_of(t, t->ndim, t->shape, t->count);
  if (v)
    for (int32_t i = 0; i < t->ndim; i++) v->strides[i] = t->strides[i];
  return v;
}

VN_API vn_tensor* vn_dyn_tensor_retain(const vn_tensor* t) {
  vn_tensor* v = vn_dyn_tensor_detach(t);
  // A null t gives a null v, so the test stops before share_gradient reads t. If the gradient
  // cannot be shared, freeing v gives back the reference it took on the values.
  if (v && !share_gradient(v, t)) {
    vn_dyn_tensor_free(v);
    return nullptr;
  }
  return v;
}

VN_API vn_tensor* vn_dyn_tensor_reshape(const vn_tensor* t, int64_t ndim, const int64_t* shape) {
  if (!t) return nullptr;
  int64_t flat[1];
  // A null shape with ndim 1 asks for a flat result: a 2x3 tensor gets the shape {6}.
  if (!shape && ndim == 1) {
    flat[0] = t->count;
    shape = flat;
  }
  if (vn_dyn_shape_count(t->dtype, ndim, shape) != t->count) return nullptr;
  if (vn_dyn_is_contiguous(t)) return view_of(t, ndim, shape, t->count);
  // From here on the elements are not contiguous and have to be gathered into new storage on the
  // same device. A d below zero is the host, which needs no bracket.
  const int32_t d = vn_tensor_device_of(t);
  vn_device_bracket bracket;
  if (d >= 0 && !vn_device_enter(&bracket, d)) return nullptr;
  vn_tensor* r = vn_dyn_new_tensor(t->dtype, ndim, shape, t->count, nullptr, d);
  bool ok = r && vn_dyn_gather(vn_dyn_element_base(r), t, d) == 0;
  // The bracket is left even when the allocation or the gather failed, and a failing leave
  // discards a finished copy.
  if (d >= 0 && !vn_device_leave(&bracket)) ok = false;
  if (!ok) {
    vn_dyn_tensor_free(r);
    return nullptr;
  }
  return r;
}

// Unlike vn_dyn_tensor_reshape, a strided tensor whose new shape cannot be expressed by strides
// gives null instead of a copy.
VN_API vn_tensor* vn_dyn_tensor_reshape_view(const vn_tensor* t, int64_t ndim, const int64_t* shape) {
  if (!t || vn_dyn_shape_count(t->dtype, ndim, shape) != t->count) return nullptr;
  if (t->count == 0 || vn_dyn_is_contiguous(t)) return vn_dyn_tensor_reshape(t, ndim, shape);
  int64_t strides[kMaxDims];
  bool assigned[kMaxDims] = {};
  int64_t k = t->ndim - 1;  // next old dimension
  int64_t n = ndim - 1;     // next new dimension
  // Both shapes are walked from the last dimension. With shape {4,6} and strides {12,1}, the
  // request {2,2,6} first matches 6 at stride 1, then splits the 4 into strides 24 and 12, giving
  // {24,12,1}. The request {8,3} fails: after the 3, the group of 6 has room for 2, not 8.
  while (k >= 0) {
    // An extent of 1 is stepped over at index 0 only, so its stride says nothing about the layout
    // and must not split a group.
    if (t->shape[k] == 1) {
      k--;
      continue;
    }
    // A group: old dimensions laid out contiguously with each other.
    const int64_t f = t->strides[k];
    int64_t extent = t->shape[k];
    for (k--; k >= 0; k--) {
      if (t->shape[k] == 1) continue;
      if (t->strides[k] != f * extent) break;
      extent *= t->shape[k];
    }
    int64_t g = 1;
    // Extents of 1 are taken even once the group is full, so they do not block the next group.
    while (n >= 0 && (g < extent || shape[n] == 1)) {
      // The division keeps g * shape[n] within extent, so the product cannot overflow. A remainder
      // shows up later: with extent 6 and a new extent 4, 6 / 4 leaves 1, so the next extent above
      // 1 is refused.
      if (extent / g < shape[n]) return nullptr;
      strides[n] = f * g;
      assigned[n] = true;
      g *= shape[n];
      n--;
    }
    if (g != extent) return nullptr;
  }
  // Leading new extents of 1 that no group reached.
  for (; n >= 0; n--) {
    if (shape[n] != 1) return nullptr;
    // The stride of an extent of 1 addresses nothing, so it gets the value a contiguous layout
    // would have.
    strides[n] = n + 1 < ndim ? strides[n + 1] * shape[n + 1] : 1;
    assigned[n] = true;
  }
  for (int64_t i = 0; i < ndim; i++)
    if (!assigned[i]) return nullptr;
  vn_tensor* v = view_of(t, ndim, shape, t->count);
  if (v)
    for (int64_t i = 0; i < ndim; i++) v->strides[i] = strides[i];
  return v;
}

VN_API vn_tensor* vn_dyn_tensor_slice(const vn_tensor* t, int64_t axis, int64_t start, int64_t stop, int64_t step) {
  if (!t || axis < 0 || axis >= t->ndim || start < 0 || stop < start || stop > t->shape[axis] || step <= 0)
    return nullptr;
  // This rounds up without adding step to the length, which could overflow: start 1, stop 8, step
  // 3 gives 6 / 3 + 1 = 3, the indices 1, 4 and 7. The empty range is separate because -1 / 3 + 1
  // would give 1.
  int64_t n = start == stop ? 0 : (stop - start - 1) / step + 1;
  int64_t shape[kMaxDims];
  for (int32_t i = 0; i < t->ndim; i++) shape[i] = t->shape[i];
  // A nonzero n implies a nonzero extent on the axis, so the division is reached only with a valid
  // divisor.
  int64_t count = n == 0 ? 0 : n * (t->count / t->shape[axis]);
  shape[axis] = n;
  vn_tensor* v = view_of(t, t->ndim, shape, count);
  if (!v) return nullptr;
  for (int32_t i = 0; i < t->ndim; i++) v->strides[i] = t->strides[i];
  // An empty slice keeps the old offset, since start may equal the extent and point past the last
  // element.
  if (count != 0) v->offset = t->offset + start * t->strides[axis];
  v->slice_axis = axis;
  v->slice_start = start;
  // With fewer than two elements the step is not used to reach anything, so it becomes 1. This
  // keeps a huge step from overflowing the stride product below.
  v->slice_step = n < 2 ? 1 : step;
  v->strides[axis] *= v->slice_step;
  return v;
}

VN_API vn_tensor* vn_dyn_tensor_swap_axes(const vn_tensor* t, int64_t i, int64_t j) {
  if (!t || i < 0 || j < 0 || i >= t->ndim || j >= t->ndim) return nullptr;
  vn_tensor* v = vn_dyn_tensor_detach(t);
  if (!v) return nullptr;
  // Exchanging extents and strides together keeps each index on the same element, so no data
  // moves. The result carries no gradient, as it starts from a detach.
  std::swap(v->shape[i], v->shape[j]);
  std::swap(v->strides[i], v->strides[j]);
  return v;
}

VN_API vn_tensor* vn_dyn_tensor_share_f32(int64_t ndim, const int64_t* shape, vn_storage* storage,
                                          vn_storage* gradient_storage) {
  if (ndim < 1 || ndim > kMaxDims || !storage) return nullptr;
  int64_t count = vn_dyn_shape_count(VN_F32, ndim, shape);
  if (count <= 0 || storage->size / 4 < count) return nullptr;
  // A gradient storage must be distinct from the values, on the same device and large enough for
  // count floats. Sizes are in bytes, and dividing them avoids overflow in count * 4.
  if (gradient_storage && (gradient_storage == storage || gradient_storage->device != storage->device ||
                           gradient_storage->size / 4 < count))
    return nullptr;
  vn_tensor* t = vn_dyn_new_tensor(VN_F32, ndim, shape, count, storage, -1);
  if (!t) return nullptr;
  if (gradient_storage) {
    if (!vn_storage_try_retain(gradient_storage)) {
      vn_dyn_tensor_free(t);
      return nullptr;
    }
    t->gradient = gradient_storage;
  }
  return t;
}

// Any gradient t already has is not carried over; without gradient_storage the result is a plain
// detached view.
VN_API vn_tensor* vn_dyn_tensor_share_f32_view(const vn_tensor* t, vn_storage* gradient_storage) {
  if (!t || t->dtype != VN_F32) return nullptr;
  if (gradient_storage && (gradient_storage == t->values || gradient_storage->device != vn_tensor_device_of(t) ||
                           gradient_storage->size / 4 < t->count))
    return nullptr;
  vn_tensor* v = vn_dyn_tensor_detach(t);
  if (!v || !gradient_storage) return v;
  if (!vn_storage_try_retain(gradient_storage)) {
    vn_dyn_tensor_free(v);
    return nullptr;
  }
  v->gradient = gradient_storage;
  return v;
}

namespace {

// Checks shared by the f64 constructors; the element count or -1.
int64_t f64_share_count(int64_t ndim, const int64_t* shape, const vn_storage* storage, const void* data) {
  // The storage must be on the host, and data must equal its start, which ties the caller's
  // pointer to the storage. Unlike the f32 constructor, ndim 0 is accepted.
  if (ndim < 0 || ndim > kMaxDims || !storage || storage->device != -1 || storage->data != data) return -1;
  return vn_dyn_shape_count(VN_F64, ndim, shape);
}

vn_tensor* f64_record(int64_t ndim, const int64_t* shape, int64_t count, vn_storage* storage, void* gradient_block) {
  vn_tensor* t = vn_dyn_new_tensor(VN_F64, ndim, shape, count, storage, -1);
  if (t && gradient_block) {
    vn_tensor_gradient_retain(gradient_block);
    t->gradient = gradient_block;
  }
  return t;
}

}  // namespace

VN_API vn_tensor* vn_dyn_tensor_share_f64(int64_t ndim, const int64_t* shape, vn_storage* storage, const void* data,
                                          void* gradient_block) {
  int64_t count = f64_share_count(ndim, shape, storage, data);
  if (count < 0) return nullptr;
  if (count > 0 && (storage->size < 8 || storage->size / 8 < count)) return nullptr;
  return f64_record(ndim, shape, count, storage, gradient_block);
}

VN_API vn_tensor* vn_dyn_tensor_share_f64_layout(int64_t ndim, const int64_t* shape, const int64_t* strides,
                                                 int64_t offset, vn_storage* storage, const void* data,
                                                 void* gradient_block) {
  int64_t count = f64_share_count(ndim, shape, storage, data);
  if (count < 0 || offset < 0) return nullptr;
  const int64_t elements = storage->size / 8;
  // An offset equal to the storage length is accepted only for an empty tensor.
  if (elements < offset || (count > 0 && offset >= elements)) return nullptr;
  if (strides) {
    // The bound below assumes that indices move upward from offset, so negative strides are
    // refused.
    for (int64_t i = 0; i < ndim; i++)
      if (strides[i] < 0) return nullptr;
    if (count > 0) {
      // Every reachable element must lie inside the storage.
      int64_t room = elements - offset - 1;
      // room is what remains above the highest index reached so far. With 12 elements, offset 1,
      // shape {3,4} and strides {4,1}, room goes from 10 to 2, then 3 more steps do not fit and
      // the layout is refused: its last index would be 12.
      for (int64_t i = 0; i < ndim; i++) {
        int64_t e = shape[i] - 1;
        if (e > 0 && strides[i] > room / e) return nullptr;
        room -= e * strides[i];
      }
    }
  } else if (elements - offset < count) {
    return nullptr;
  }
  vn_tensor* t = f64_record(ndim, shape, count, storage, gradient_block);
  if (!t) return nullptr;
  t->offset = offset;
  if (strides)
    for (int64_t i = 0; i < ndim; i++) t->strides[i] = strides[i];
  return t;
}

VN_API vn_storage* vn_dyn_tensor_f32_storage(const vn_tensor* t, int64_t which) {
  if (!t || t->dtype != VN_F32 || t->offset != 0 || !vn_dyn_is_contiguous(t)) return nullptr;
  // The pointer is returned without a new reference, and the gradient may be null.
  return which ? static_cast<vn_storage*>(t->gradient) : t->values;
}
