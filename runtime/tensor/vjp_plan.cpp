// Backward plans: one recorded op's geometry, device, auxiliary storage,
// counts, layouts and private host copies, checked once so the backward
// kernels can index gradient buffers with what the plan recorded.
#include <cstdlib>

#include "tensor/attention.h"
#include "tensor/autodiff.h"
#include "tensor/conv2d.h"
#include "tensor/quant.h"
#include "tensor/vision.h"

namespace {

constexpr int64_t kCopyGapBytes = 1048576;  // the most a raw copy may carry beyond the elements

bool is_float(const vn_tensor* t, int64_t hi) { return !t || (t->dtype >= VN_F16 && t->dtype <= hi); }

// Extents equal except at `axis`.
bool same_except(const vn_tensor* x, const vn_tensor* y, int64_t axis) {
  if (x->ndim != y->ndim) return false;
  for (int32_t i = 0; i < x->ndim; i++)
    if (i != axis && x->shape[i] != y->shape[i]) return false;
  return true;
}

int64_t product(const int64_t* shape, int64_t from, int64_t to) {
  int64_t p = 1;
  for (int64_t i = from; i < to; i++) p *= shape[i];
  return p;
}

struct plan_args {
  int64_t op;
  const vn_tensor *out, *a, *b, *c;
  bool host;
};

int64_t index_at(const vn_storage* s, int64_t width, int64_t j) {
  return width == 4 ? static_cast<const int32_t*>(s->data)[j] : static_cast<const int64_t*>(s->data)[j];
}

bool check_slice(vn_vjp_plan* p, const plan_args& x) {
  const vn_tensor *out = x.out, *a = x.a;
  const int64_t axis = out->slice_axis;
  if (axis < 0 || axis >= a->ndim || out->ndim != a->ndim || out->values != a->values) return false;
  // The scatter writes a's entries start + step * j: all of them must exist.
  if (!same_except(out, a, axis) || out->slice_start < 0) return false;
  const int64_t n = out->shape[axis];
  if (n > 0 && (out->slice_step < 1 || out->slice_start + out->slice_step * (n - 1) >= a->shape[axis])) return false;
  p->op.rows = product(a->shape, axis + 1, a->ndim);
  p->op.cols = a->shape[axis];
  p->op.inner = n;
  p->op.param_a.i = out->slice_start;
  p->op.param_b.i = out->slice_step;
  return true;
}

bool check_index(vn_vjp_plan* p, const plan_args& x) {
  const vn_tensor *out = x.out, *a = x.a, *b = x.b;
  const vn_storage* aux = out->aux[1];
  if (!aux || x.c || (x.op == VN_OP_INDEX_COPY) != (b != nullptr)) return false;
  const int64_t width = out->index_width;
  vn_vjp_index_block& ix = p->index;
  ix.op = x.op;
  ix.index_width = width;
  if (x.op == VN_OP_MASK_SELECT) {
    // The mask holds one byte per element of a, and as many set bytes as out has elements.
    if (aux->size != a->count) return false;
    if (x.host) {
      int64_t set = 0;
      for (int64_t i = 0; i < a->count; i++) set += static_cast<const uint8_t*>(aux->data)[i] != 0;
      if (set != out->count) return false;
    }
    ix.outer = 1, ix.a_extent = a->count, ix.inner = 1, ix.selected = out->count;
    return true;
  }
  const int64_t axis = static_cast<int32_t>(out->param_i64);
  if (axis < 0 || axis >= a->ndim || (width != 4 && width != 8) || aux->size % width != 0) return false;
  const int64_t length = aux->size / width;
  const vn_tensor* picked = x.op == VN_OP_INDEX_SELECT ? out : b;
  if (!same_except(picked, a, axis) || picked->shape[axis] != length) return false;
  if (x.op == VN_OP_INDEX_COPY && !vn_dyn_same_shape(out, a)) return false;
  if (x.host)
    for (int64_t j = 0; j < length; j++) {
      const int64_t e = index_at(aux, width, j);
      if (e < 0 || e >= a->shape[axis]) return false;
    }
  ix.outer = product(a->shape, 0, axis);
  ix.a_extent = a->shape[axis];
  ix.inner = product(a->shape, axis + 1, a->ndim);
  ix.selected = length;
  return true;
}

bool check_csr(vn_vjp_plan* p, const plan_args& x) {
  const vn_tensor *out = x.out, *a = x.a, *b = x.b;
  const vn_tensor* dense = b ? b : a;
  if (x.c || dense->ndim != 2 || out->ndim != 2 || dense->shape[1] != out->shape[1]) return false;
  if (out->dtype != (dense->dtype == VN_F64 ? VN_F64 : VN_F32)) return false;
  p->op.rows = out->shape[0];
  p->op.cols = out->shape[1];
  p->op.inner = dense->shape[0];
  if (!b) return true;
  if (a->ndim != 1 || a->dtype != b->dtype) return false;
  if (a->count == 0 || out->count == 0) return true;
  // Row offsets rising from 0 to nnz, then nnz column indices below K.
  const vn_storage* aux = out->aux[1];
  const int64_t m = out->shape[0], nnz = a->count;
  if (!aux || aux->size != (m + 1 + nnz) * 4) return false;
  if (x.host) {
    const auto* w = static_cast<const int32_t*>(aux->data);
    if (w[0] != 0 || w[m] != nnz) return false;
    for (int64_t r = 1; r <= m; r++)
      if (w[r] < w[r - 1]) return false;
    for (int64_t e = 0; e < nnz; e++)
      if (w[m + 1 + e] < 0 || w[m + 1 + e] >= dense->shape[0]) return false;
  }
  return true;
}

bool check_transfer(vn_vjp_plan* p, const plan_args& x) {
  if (vn_tensor_device_of(x.a) == vn_tensor_device_of(x.out) || x.a->dtype != x.out->dtype ||
      !vn_dyn_same_shape(x.a, x.out))
    return false;
  p->op.inner = vn_tensor_device_of(x.a);
  return true;
}

bool check_rsqrt(vn_vjp_plan*, const plan_args& x) { return vn_dyn_same_shape(x.a, x.out); }

bool check_copy(vn_vjp_plan*, const plan_args& x) { return x.a->count == x.out->count; }

bool check_rope(vn_vjp_plan* p, const plan_args& x) {
  if (x.a->ndim < 2 || !vn_dyn_same_shape(x.a, x.out)) return false;
  p->op.rows = x.a->shape[x.a->ndim - 2];
  p->op.cols = x.a->shape[x.a->ndim - 1];
  p->op.param_a.i = x.out->param_i64;
  p->op.param_b.f = x.out->param_f64;
  return true;
}

bool check_norm(vn_vjp_plan* p, const plan_args& x) {
  const vn_tensor *a = x.a, *b = x.b, *c = x.c;
  if (a->ndim < 1 || !vn_dyn_same_shape(a, x.out)) return false;
  const int64_t last = a->shape[a->ndim - 1];
  if (!b || b->ndim != 1 || b->count != last) return false;
  if (x.op == VN_OP_RMS_NORM ? c != nullptr : (!c || c->ndim != 1 || c->count != last)) return false;
  const double eps = x.out->param_f64;
  if (!std::isfinite(eps) || !(eps > 0)) return false;
  p->op.in2_dtype = x.out->dtype == VN_F64 ? VN_F64 : VN_F32;
  p->op.param_a.f = eps;
  return true;
}

bool check_attention(vn_vjp_plan* p, const plan_args& x) {
  int64_t shape[kMaxDims];
  const int64_t nd = vn_dyn_attention_shape(&p->op, shape, x.a, x.b, x.c, x.out->param_i64);
  if (nd != x.out->ndim) return false;
  for (int64_t i = 0; i < nd; i++)
    if (shape[i] != x.out->shape[i]) return false;
  return true;
}

bool check_inferred(vn_vjp_plan* p, const plan_args& x) {
  int64_t shape[kMaxDims];
  const int64_t nd = vn_dyn_infer_shape(x.op, x.a, x.b, x.c, shape, &p->op);
  if (nd != x.out->ndim) return false;
  for (int64_t i = 0; i < nd; i++)
    if (shape[i] != x.out->shape[i]) return false;
  if (vn_op_has(x.op, VN_OP_SCALAR)) p->op.param_b.i = x.a->count;
  return true;
}

// The geometry the forward op derived from a, b and out's vision
// parameters; out must have the shape it gives, so the gradients the
// kernels index by it are a's, b's and out's own.
bool check_vision(vn_vjp_plan* p, const plan_args& x) {
  const vn_tensor *out = x.out, *b = x.b, *c = x.c;
  const bool conv = x.op == VN_OP_CONV2D;
  if (conv ? !b : (b || c || !out->aux[0])) return false;
  vn_conv2d_geometry g;
  if (!vn_dyn_vision_geometry(&g, x.op, x.a, b, out->vision[0], out->vision[1], out->vision[2])) return false;
  if (c && (c->ndim != 1 || c->count != g.oc)) return false;
  const int64_t want[4] = {g.n, g.oc, g.oh, g.ow};
  if (out->ndim != 4 || std::memcmp(out->shape, want, sizeof want) != 0) return false;
  std::memcpy(reinterpret_cast<char*>(&p->op) + offsetof(vn_tensor_op, param_a), &g, sizeof g);
  return true;
}

// x (M x K rows) times the NF4 weights (K x N) plus the bias: the weight
// buffer must be the one the NF4 size rule gives for K x N, since the
// transposed kernel reads K x N codes and their scales from it.
bool check_nf4(vn_vjp_plan* p, const plan_args& x) {
  const vn_tensor *out = x.out, *a = x.a, *b = x.b;
  const vn_storage* aux = out->aux[1];
  if (!aux || x.c || !b || b->ndim != 1 || a->ndim < 1 || a->ndim != out->ndim) return false;
  const int64_t k = a->shape[a->ndim - 1], n = out->shape[out->ndim - 1];
  if (k < 1 || n < 1 || n != b->count || !same_except(a, out, a->ndim - 1)) return false;
  if (n > kQuantMaxValues / k || aux->size != vn_nf4_weight_bytes(k * n)) return false;
  p->op.rows = a->count / k;
  p->op.cols = n;
  p->op.inner = k;
  return true;
}

struct check_row {
  vn_plan_check kind;
  bool (*run)(vn_vjp_plan*, const plan_args&);  // null: no plan
};

// The op's own checks by the kind its row names (tensor/ops.h).
constexpr check_row kChecks[] = {
    {vn_plan_check::none, nullptr},
    {vn_plan_check::inferred, check_inferred},
    {vn_plan_check::copy, check_copy},
    {vn_plan_check::norm, check_norm},
    {vn_plan_check::rope, check_rope},
    {vn_plan_check::attention, check_attention},
    {vn_plan_check::vision, check_vision},
    {vn_plan_check::slice, check_slice},
    {vn_plan_check::index, check_index},
    {vn_plan_check::nf4, check_nf4},
    {vn_plan_check::transfer, check_transfer},
    {vn_plan_check::rsqrt, check_rsqrt},
    {vn_plan_check::csr, check_csr},
};

static_assert(std::size(kChecks) == static_cast<size_t>(vn_plan_check::count), "one row per kind of check");

static_assert(vn_rows_in_key_order(kChecks, &check_row::kind), "row i is kind i");

bool dtypes_ok(const plan_args& x, bool all_f64) {
  const vn_tensor *out = x.out, *a = x.a, *b = x.b, *c = x.c;
  if (all_f64 || x.op == VN_OP_COPY) return is_float(out, VN_F64) && is_float(a, VN_F64);
  if (vn_op_has(x.op, VN_OP_PLAN_F32_ONLY)) {
    for (const vn_tensor* t : {out, a, b, c})
      if (t && t->dtype != VN_F32) return false;
    return true;
  }
  return is_float(out, VN_F32) && is_float(a, VN_F32) && is_float(b, VN_F32) && is_float(c, VN_F32);
}

// A private host copy of an operand the kernels read through its layout.
void* host_operand_copy(const vn_tensor* t, vn_strided_layout* layout) {
  const int64_t size = vn_tensor_dtype_size(t->dtype);
  if (layout->ndim != 0) {
    int64_t span = 1;
    for (int64_t d = 0; d < layout->ndim; d++) span += (layout->shape[d] - 1) * layout->strides[d];
    if (span > 2 * t->count || span - t->count > kCopyGapBytes / size) {
      layout->ndim = 0;
    } else {
      void* copy = std::malloc(static_cast<size_t>(span * size));
      if (copy) std::memcpy(copy, vn_dyn_element_base(t), static_cast<size_t>(span * size));
      return copy;
    }
  }
  void* copy = std::malloc(static_cast<size_t>(t->count * size > 0 ? t->count * size : 1));
  if (copy) vn_dyn_gather_host(copy, t);
  return copy;
}

// The private copies of a host plan: an all-f64 product or convolution
// copies both operands, a convolution of narrower dtypes only its strided
// ones; an operand without elements has nothing to copy.  False when a copy
// could not be made.
bool host_copies(vn_vjp_plan* plan, const plan_args& x, bool all_f64) {
  const vn_tensor *a = x.a, *b = x.b;
  bool copy_a = false, copy_b = false;
  if (x.op == VN_OP_CONV2D) {
    copy_a = a->count > 0 && (all_f64 || !vn_dyn_is_contiguous(a));
    copy_b = b->count > 0 && (all_f64 || !vn_dyn_is_contiguous(b));
  } else if ((x.op == VN_OP_LINEAR || x.op == VN_OP_CSR_MATMUL) && all_f64 && b && a->count > 0 && b->count > 0) {
    copy_a = copy_b = true;
  }
  if (copy_a && !(plan->a_copy = host_operand_copy(a, &plan->triple.a))) return false;
  if (copy_b && !(plan->b_copy = host_operand_copy(b, &plan->triple.b))) return false;
  return true;
}

}  // namespace

VN_API int64_t vn_dyn_tensor_vjp_free(vn_vjp_plan* plan) {
  if (!plan) return 0;
  const int64_t r = vn_storage_drop(plan->aux);
  std::free(plan->a_copy);
  std::free(plan->b_copy);
  std::free(plan);
  return r;
}

VN_API vn_vjp_plan* vn_dyn_tensor_vjp_plan(int64_t op, const vn_tensor* out, const vn_tensor* a, const vn_tensor* b,
                                           const vn_tensor* c) {
  if (!out || !a) return nullptr;
  const vn_op_row& row = vn_op_row_of(op);
  const int64_t device = vn_tensor_device_of(out);
  if (op != VN_OP_TO_DEVICE && vn_tensor_device_of(a) != device) return nullptr;
  for (const vn_tensor* t : {b, c})
    if (t && vn_tensor_device_of(t) != device) return nullptr;
  bool all_f64 = false;
  if (device >= 0 || (row.traits & VN_OP_PLAN_HOST_F64)) {
    all_f64 = out->dtype == VN_F64 && a->dtype == VN_F64;
    for (const vn_tensor* t : {b, c})
      if (t && t->dtype != VN_F64) all_f64 = false;
  }
  if ((row.traits & VN_OP_PLAN_A_ONLY) && (b || c)) return nullptr;
  const plan_args args{op, out, a, b, c, device < 0};
  if (!dtypes_ok(args, all_f64)) return nullptr;
  // The backward paths of these ops read f32 only.
  if (all_f64 && (row.traits & VN_OP_BACKWARD_F32)) return nullptr;
  const check_row& check = kChecks[static_cast<size_t>(row.check)];
  if (!check.run) return nullptr;

  vn_vjp_plan head{};
  head.op = vn_dyn_op_record(op, out->dtype, a, b, c);
  head.index.element_width = all_f64 ? 8 : 4;
  if (!check.run(&head, args)) return nullptr;
  head.op.count = out->count;
  head.device = device;
  head.a_count = a->count;
  head.b_count = b ? b->count : 0;
  head.c_count = c ? c->count : 0;
  if (device >= 0) {
    if (row.traits & VN_OP_PAIR_LAYOUT) vn_dyn_layout_pair_fill(&head.pair, a, b);
    if (op == VN_OP_MATMUL || (op == VN_OP_LINEAR && (a->ndim <= 2 || a->count == 0 || vn_dyn_is_contiguous(a))))
      vn_dyn_layout_triple_fill(&head.triple, a, b, nullptr);
  }
  if (op == VN_OP_CONV2D) {
    vn_dyn_layout_triple_fill(&head.triple, a, b, c);
    // The host reads strided operands through their strides only where the
    // direct loops are the better route; otherwise it takes dense copies.
    if (device < 0 && !vn_conv2d_prefer_direct(vn_vjp_geometry(head), a, b, false))
      head.triple.a.ndim = head.triple.b.ndim = 0;
  }
  if ((op == VN_OP_MATMUL || op == VN_OP_LINEAR) && out->count != 0) {
    const int64_t rows = head.op.rows, cols = head.op.cols;
    head.op.batch = rows > 0 && cols > 0 ? out->count / rows / cols : 0;
    head.op.shared_rhs = b && b->ndim == 2 ? 1 : 0;
  }
  if (row.aux >= 0) head.aux = out->aux[row.aux];

  auto* plan = static_cast<vn_vjp_plan*>(std::malloc(sizeof(vn_vjp_plan)));
  if (!plan) return nullptr;
  *plan = head;
  if (plan->aux && !vn_storage_try_retain(plan->aux)) {
    std::free(plan);
    return nullptr;
  }
  if (device < 0 && !host_copies(plan, args, all_f64)) {
    vn_dyn_tensor_vjp_free(plan);
    return nullptr;
  }
  return plan;
}

VN_API void* vn_dyn_tensor_vjp_source(const vn_tensor* t, const vn_vjp_plan* plan) {
  if (!t || !plan) return nullptr;
  const int64_t op = plan->op.op;
  const bool strided = plan->pair.ndim_a != 0 || plan->pair.ndim_b != 0 || plan->triple.a.ndim != 0 ||
                       plan->triple.b.ndim != 0 || vn_op_has(op, VN_OP_OWN_STRIDES) ||
                       (op == VN_OP_CONV2D && plan->device < 0);
  return strided ? vn_dyn_element_base(t) : nullptr;
}
