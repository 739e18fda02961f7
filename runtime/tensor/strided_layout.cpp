// Strided operands described to the backend's strided kernels, so that a
// view is used where it lies instead of being copied first.  A dense (or
// empty) operand keeps ndim 0; strides count elements from the operand's
// first element.
#include "tensor/tensor.h"

namespace {

bool strided(const vn_tensor* t) { return t->count != 0 && !vn_dyn_is_contiguous(t); }

void copy_axes(int64_t* shape, int64_t* strides, const vn_tensor* t) {
  for (int32_t k = 0; k < t->ndim; k++) {
    shape[k] = t->shape[k];
    strides[k] = t->strides[k];
  }
}

}  // namespace

int vn_dyn_layout_triple_fill(vn_layout_triple* triple, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c) {
  *triple = vn_layout_triple{};
  vn_strided_layout* layouts[3] = {&triple->a, &triple->b, &triple->bias};
  const vn_tensor* ts[3] = {a, b, c};
  int seen = 0;
  for (int i = 0; i < 3; i++) {
    if (!ts[i]) continue;
    layouts[i]->dtype = ts[i]->dtype;
    if (!strided(ts[i])) continue;
    layouts[i]->ndim = ts[i]->ndim;
    copy_axes(layouts[i]->shape, layouts[i]->strides, ts[i]);
    seen = 1;
  }
  return seen;
}

void vn_dyn_layout_pair_fill(vn_layout_pair* pair, const vn_tensor* a, const vn_tensor* b) {
  *pair = vn_layout_pair{};
  if (strided(a)) {
    pair->ndim_a = a->ndim;
    copy_axes(pair->shape_a, pair->strides_a, a);
  }
  if (b && strided(b)) {
    pair->ndim_b = b->ndim;
    copy_axes(pair->shape_b, pair->strides_b, b);
  }
}

// Element i of the row-major order of the layout's shape, where it lies.
int64_t vn_dyn_offset_through_layout(const vn_strided_layout* layout, int64_t i) {
  if (layout->ndim == 0) return i;
  int64_t at = 0;
  for (int64_t k = layout->ndim - 1; k >= 0; k--) {
    at += (i % layout->shape[k]) * layout->strides[k];
    i /= layout->shape[k];
  }
  return at;
}
