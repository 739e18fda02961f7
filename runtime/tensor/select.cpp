// Gathering and scattering along one axis by an index tensor, and picking
// the elements a byte mask selects.  When a backward pass may need the
// index (the source or the values carry a gradient), a dense copy of it
// stays with the result.  Index entries are checked on the host before
// anything is written; on a device the backend receives them as they are.
#include "tensor/tensor.h"

namespace {

// Entry j of a 1-D index tensor of int32 or int64, through its stride.
int64_t index_entry(const vn_tensor* index, int64_t j) {
  const int64_t at = vn_dyn_index_offset(index, j);
  if (index->dtype == VN_I32) return static_cast<const int32_t*>(vn_dyn_element_base(index))[at];
  return static_cast<const int64_t*>(vn_dyn_element_base(index))[at];
}

// A new dense tensor on `device`, freed again when the rest fails.
vn_tensor* new_like(const vn_tensor* src, int64_t ndim, const int64_t* shape, int64_t count, int64_t device) {
  return vn_dyn_new_tensor(src->dtype, ndim, shape, count, nullptr, device);
}

vn_tensor* fail(vn_tensor* t) {
  vn_dyn_tensor_free(t);
  return nullptr;
}

vn_tensor* select_index(int64_t op, const vn_tensor* src, int64_t axis, const vn_tensor* index, const vn_tensor* values,
                        int64_t device) {
  if (axis < 0 || axis >= src->ndim || index->ndim != 1 || (index->dtype != VN_I32 && index->dtype != VN_I64))
    return nullptr;
  const int64_t extent = src->shape[axis], length = index->count;
  int64_t shape[kMaxDims];
  for (int32_t i = 0; i < src->ndim; i++) shape[i] = src->shape[i];
  shape[axis] = length;
  const int64_t m = vn_dyn_shape_count(src->dtype, src->ndim, shape);
  if (m < 0) return nullptr;
  int64_t outer = 1, inner = 1;
  for (int64_t i = 0; i < axis; i++) outer *= src->shape[i];
  for (int64_t i = axis + 1; i < src->ndim; i++) inner *= src->shape[i];
  if (op == VN_OP_INDEX_COPY) {
    if (values->ndim != src->ndim || values->dtype != src->dtype) return nullptr;
    for (int32_t i = 0; i < src->ndim; i++)
      if (values->shape[i] != shape[i]) return nullptr;
  }
  if (device < 0)
    for (int64_t j = 0; j < length; j++) {
      const int64_t e = index_entry(index, j);
      if (e < 0 || e >= extent) return nullptr;
    }
  vn_tensor* out = op == VN_OP_INDEX_SELECT ? new_like(src, src->ndim, shape, m, device)
                                            : new_like(src, src->ndim, src->shape, src->count, device);
  if (!out) return nullptr;
  const int64_t size = vn_tensor_dtype_size(src->dtype);
  if (device >= 0) {
    vn_staged s;
    if (!vn_dyn_stage_operands(&s, src, index, values, nullptr)) return fail(out);
    int64_t r = vn_native_vl_gpu_axis_index(vn_dyn_element_base(out), s.data[0], s.data[1], s.data[2], outer, extent,
                                            inner, length, size, vn_tensor_dtype_size(index->dtype));
    if (vn_dyn_release_staged(&s) != 0) r = -1;
    return r == 0 ? out : fail(out);
  }
  void* o = vn_dyn_data(out);
  if (op == VN_OP_INDEX_COPY) vn_dyn_gather_host(o, src);
  // Element k of the selection lies at position p of the source: the same
  // outer block and inner offset, the indexed entry along the axis.  In an
  // index copy a repeated entry keeps the last value written.
  for (int64_t k = 0; k < m; k++) {
    const int64_t block = k / (inner * length), e = index_entry(index, (k / inner) % length);
    const int64_t p = (e + extent * block) * inner + k % inner;
    if (op == VN_OP_INDEX_SELECT)
      vn_dyn_copy_element(o, k, src, p);
    else
      std::memcpy(static_cast<char*>(o) + p * size,
                  static_cast<const char*>(vn_dyn_element_base(values)) + vn_dyn_index_offset(values, k) * size,
                  static_cast<size_t>(size));
  }
  return out;
}

vn_tensor* select_mask(const vn_tensor* src, const vn_tensor* mask, int64_t device) {
  if (mask->dtype != VN_U8 || !vn_dyn_same_shape(src, mask)) return nullptr;
  const int64_t n = src->count;
  vn_staged s{};
  int64_t selected = 0;
  if (device >= 0 && n != 0) {
    if (!vn_dyn_stage_operands(&s, src, mask, nullptr, nullptr)) return nullptr;
    selected = vn_native_vl_gpu_mask_count(s.data[1], n);
  } else {
    const auto* bytes = static_cast<const uint8_t*>(vn_dyn_element_base(mask));
    for (int64_t i = 0; i < n; i++) selected += bytes[vn_dyn_index_offset(mask, i)] != 0;
  }
  vn_tensor* out = selected >= 0 ? new_like(src, 1, &selected, selected, device) : nullptr;
  int64_t r = out ? 0 : -1;
  if (out && selected > 0) {
    if (device >= 0) {
      r = vn_native_vl_gpu_mask_select(vn_dyn_data(out), s.data[0], s.data[1], n, selected,
                                       vn_tensor_dtype_size(src->dtype));
    } else {
      const auto* bytes = static_cast<const uint8_t*>(vn_dyn_element_base(mask));
      int64_t next = 0;
      for (int64_t i = 0; i < n; i++)
        if (bytes[vn_dyn_index_offset(mask, i)] != 0) vn_dyn_copy_element(vn_dyn_data(out), next++, src, i);
    }
  }
  if (vn_dyn_release_staged(&s) != 0) r = -1;
  return r == 0 ? out : fail(out);
}

}  // namespace

VN_API vn_tensor* vn_dyn_tensor_select(int64_t op, const vn_tensor* src, int64_t axis, const vn_tensor* index,
                                       const vn_tensor* values) {
  if (!src || !index || index->gradient || op < VN_OP_INDEX_SELECT || op > VN_OP_MASK_SELECT) return nullptr;
  if ((values != nullptr) != (op == VN_OP_INDEX_COPY)) return nullptr;
  const int64_t device = vn_tensor_device_of(src);
  if (vn_tensor_device_of(index) != device || (values && vn_tensor_device_of(values) != device)) return nullptr;
  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out =
      op == VN_OP_MASK_SELECT ? select_mask(src, index, device) : select_index(op, src, axis, index, values, device);
  // A backward pass scatters through the same index: keep a dense copy.
  if (out && (src->gradient || (values && values->gradient))) {
    out->aux[1] = vn_dyn_contiguous_copy(index, device);
    out->param_i64 = axis;
    out->index_width = static_cast<int32_t>(vn_tensor_dtype_size(index->dtype));
    if (!out->aux[1]) out = fail(out);
  }
  if (device >= 0 && !vn_device_leave(&bracket)) out = fail(out);
  return out;
}
