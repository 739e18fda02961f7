// Output shapes of apply ops, the contiguity test, and the per-thread
// autodiff slot.
#include "tensor/tensor.h"

namespace {

// An empty range gives 1, which vn_dyn_infer_shape uses for a 1-D LINEAR input: with n - 1 = 0
// leading axes it counts as one row.
int64_t product(const int64_t* e, int64_t n) {
  int64_t p = 1;
  for (int64_t i = 0; i < n; i++) p *= e[i];
  return p;
}

}  // namespace

bool vn_dyn_same_shape(const vn_tensor* a, const vn_tensor* b) {
  if (a->ndim != b->ndim) return false;
  for (int32_t i = 0; i < a->ndim; i++)
    if (a->shape[i] != b->shape[i]) return false;
  return true;
}

// Walks from the last axis with p as the stride a dense row-major layout would have there. Axes of
// extent 1 may hold any stride, since their only index is 0: shape {2, 1, 3} with strides {3, 99,
// 1} passes.
int vn_dyn_is_contiguous(const vn_tensor* t) {
  if (t->count == 0) return 1;
  int64_t p = 1;
  for (int32_t k = t->ndim - 1; k >= 0; k--) {
    if (t->shape[k] > 1 && t->strides[k] != p) return 0;
    p *= t->shape[k];
  }
  return 1;
}

// Broadcasts all but the last k axes, which the caller fills in itself. The strides stored count
// elements of dense operands, not t->strides, and are 0 where an operand repeats. With k = 2, {2,
// 1, 3, 4} and {5, 4, 6} start at sa = 12 and sb = 24; axis 1 becomes {5, 0, 24}, axis 0 becomes
// {2, 12, 0}, and the shape so far is {2, 5}.
int vn_dyn_broadcast_shapes(const vn_tensor* a, const vn_tensor* b, int64_t k, int64_t* shape,
                            vn_tensor_op* descriptor) {
  int64_t sa = product(a->shape + a->ndim - k, k);
  int64_t sb = product(b->shape + b->ndim - k, k);
  int64_t ra = a->ndim - k, rb = b->ndim - k;
  int64_t r = ra > rb ? ra : rb;
  descriptor->param_a.i = r;
  descriptor->param_b.i = a->count;
  descriptor->param_c = b->count;
  for (int64_t i = r - 1; i >= 0; i--) {
    int64_t pa = ra + i - r, pb = rb + i - r;
    int64_t ea = pa < 0 ? 1 : a->shape[pa];
    int64_t eb = pb < 0 ? 1 : b->shape[pb];
    if (ea != eb && ea != 1 && eb != 1) return 0;
    int64_t e = ea == 1 ? eb : ea;
    shape[i] = e;
    descriptor->axes[i] = {e, ea == 1 ? 0 : sa, eb == 1 ? 0 : sb};
    sa *= ea;
    sb *= eb;
  }
  return 1;
}

// Returns the rank of the output, or -1 when the operands do not fit. The shape starts as a's, so
// cases that keep it just return n. The op in the descriptor is replaced only when a broadcast is
// needed.
int64_t vn_dyn_infer_shape(int64_t op, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c, int64_t* shape,
                           vn_tensor_op* descriptor) {
  const int64_t n = a->ndim;
  for (int64_t i = 0; i < n; i++) shape[i] = a->shape[i];
  switch (op) {
    case VN_OP_COPY: case VN_OP_RELU: case VN_OP_GELU: case VN_OP_SIGMOID: case VN_OP_SOFTMAX:
      return n;
    case VN_OP_ADD: case VN_OP_SUB: case VN_OP_MUL: case VN_OP_DIV:
      if (!b) return -1;
      if (vn_dyn_same_shape(a, b)) return n;
      if (!vn_dyn_broadcast_shapes(a, b, 0, shape, descriptor)) return -1;
      descriptor->op = VN_OP_BROADCAST;
      descriptor->sub_op = op;
      return descriptor->param_a.i;
    case VN_OP_MATMUL:
    case VN_OP_LINEAR: {
      if (!b || b->ndim < 2) return -1;
      if (op == VN_OP_MATMUL ? n < 2 : (n < 1 || b->ndim != 2)) return -1;
      const int64_t k = a->shape[n - 1];
      if (k != b->shape[b->ndim - 2]) return -1;
      const int64_t cols = b->shape[b->ndim - 1];
      if (op == VN_OP_LINEAR && (!c || c->ndim != 1 || c->shape[0] != cols)) return -1;
      // LINEAR folds every leading axis into rows: {2, 3, 4} times {4, 5} runs as 6 rows by 5
      // columns, while the shape stays {2, 3, 5}.
      const int64_t rows = op == VN_OP_LINEAR ? product(a->shape, n - 1) : a->shape[n - 2];
      descriptor->rows = rows;
      descriptor->cols = cols;
      descriptor->inner = k;
      bool batched = false;
      if (op == VN_OP_MATMUL && b->ndim > 2) {
        // Only leading axes that differ need the broadcast form; a 2-D b or equal leading axes
        // keep the plain op.
        batched = b->ndim != n;
        for (int32_t i = 0; !batched && i < n - 2; i++) batched = a->shape[i] != b->shape[i];
      }
      if (!batched) {
        shape[n - 1] = cols;
        return n;
      }
      if (!vn_dyn_broadcast_shapes(a, b, 2, shape, descriptor)) return -1;
      const int64_t r = descriptor->param_a.i;
      // The broadcast wrote just the r batch axes, so the two matrix axes go behind them.
      shape[r] = rows;
      shape[r + 1] = cols;
      descriptor->op = VN_OP_BATCHED_MATMUL;
      return r + 2;
    }
    case VN_OP_TRANSPOSE:
      if (n < 2) return -1;
      descriptor->rows = a->shape[n - 2];
      shape[n - 2] = a->shape[n - 1];
      shape[n - 1] = a->shape[n - 2];
      return n;
    case VN_OP_MSE_GRAD: case VN_OP_RELU_GRAD: case VN_OP_SCALED_STEP: case VN_OP_SOFTMAX_GRAD: case VN_OP_XENT_GRAD:
      return b && vn_dyn_same_shape(a, b) ? n : -1;
    case VN_OP_TENSOR_MSE: case VN_OP_TENSOR_XENT:
      if (!b || !vn_dyn_same_shape(a, b)) return -1;
      [[fallthrough]];
    case VN_OP_TENSOR_SUM: case VN_OP_TENSOR_MEAN:
      descriptor->param_b.i = a->count;
      shape[0] = 1;
      return 1;
    default:
      return -1;
  }
}

VN_API void* vn_autodiff_thread_slot(void) { return &vn_thread_ctx()->autodiff_slot; }
