// The normalisation front end: checks the operands each op takes, builds
// the op record and runs it on the host evaluator or the backend's norm
// kernels.  Device outputs other than f64 are computed in f32 on widened
// operands and cast.  The output keeps its epsilon.
#include "tensor/norm.h"

namespace {

// Which operand each op takes: a weight or bias of L elements, dy of x's
// shape, or nothing.
enum class takes : uint8_t { nothing, row, like_x };

struct norm_row {
  int64_t op;
  takes second, third;
  bool per_column;  // the output is [L]
};

constexpr norm_row kNormOps[] = {
    {VN_OP_RMS_NORM, takes::row, takes::nothing, false},
    {VN_OP_LAYER_NORM, takes::row, takes::row, false},
    {VN_OP_RMS_NORM_GRAD_X, takes::row, takes::like_x, false},
    {VN_OP_LAYER_NORM_GRAD_X, takes::row, takes::like_x, false},
    {VN_OP_RMS_NORM_GRAD_W, takes::like_x, takes::nothing, true},
    {VN_OP_LAYER_NORM_GRAD_W, takes::like_x, takes::nothing, true},
    {VN_OP_NORM_BIAS_GRAD, takes::nothing, takes::nothing, true},
};

const norm_row* norm_op(int64_t op) {
  for (const norm_row& r : kNormOps)
    if (r.op == op) return &r;
  return nullptr;
}

bool fits(takes what, const vn_tensor* t, const vn_tensor* x) {
  switch (what) {
    case takes::nothing: return t == nullptr;
    case takes::row: return t && t->ndim == 1 && t->count == x->shape[x->ndim - 1];
    default: return t && vn_dyn_same_shape(t, x);
  }
}

// The backend's calls per op: which operand goes where (-1: null), and
// which output slot the result fills.
enum slot : int8_t { kNone = -1, kIn0 = 0, kIn1 = 1, kIn2 = 2 };
enum : int8_t { kDx, kDw, kDb };

struct device_row {
  int64_t op;
  bool forward;
  int8_t x, w, third;  // third: the bias of a forward op, dy of a gradient
  int8_t out_slot;
  int64_t centred;
};

constexpr device_row kDeviceOps[] = {
    {VN_OP_RMS_NORM, true, kIn0, kIn1, kNone, kDx, 0},
    {VN_OP_LAYER_NORM, true, kIn0, kIn1, kIn2, kDx, 1},
    {VN_OP_RMS_NORM_GRAD_X, false, kIn0, kIn1, kIn2, kDx, 0},
    {VN_OP_LAYER_NORM_GRAD_X, false, kIn0, kIn1, kIn2, kDx, 1},
    {VN_OP_RMS_NORM_GRAD_W, false, kIn0, kNone, kIn1, kDw, 0},
    {VN_OP_LAYER_NORM_GRAD_W, false, kIn0, kNone, kIn1, kDw, 1},
    {VN_OP_NORM_BIAS_GRAD, false, kNone, kNone, kIn0, kDb, 1},
};

using norm_fn = int64_t(VN_CALL*)(const void*, const void*, const void*, void*, int64_t, int64_t, double);
using norm_backward_fn = int64_t(VN_CALL*)(const void*, const void*, const void*, void*, void*, void*, int64_t, int64_t,
                                           double, int64_t, int64_t);

// The backend's kernels of one dtype.
struct norm_kernels {
  norm_fn owned, plain;
  norm_backward_fn backward;
};

constexpr norm_kernels kF32Kernels = {vn_native_vl_gpu_typed_norm_owned_f32, vn_native_vl_gpu_typed_norm_f32,
                                      vn_native_vl_gpu_typed_norm_backward_f32};
constexpr norm_kernels kF64Kernels = {vn_native_vl_gpu_typed_norm_owned_f64, vn_native_vl_gpu_typed_norm_f64,
                                      vn_native_vl_gpu_typed_norm_backward_f64};
// What an owned kernel answers for a case it leaves to the plain one.
constexpr int64_t kNotHandled = -2;
// The backward kernels write their outputs instead of adding to them.
constexpr int64_t kWrite = 0;

// Device outputs other than f64: f32 operands and result, then a cast.
int64_t norm_in_f32(void* out, const vn_staged& f, const void* context) {
  const auto* d = static_cast<const vn_tensor_op*>(context);
  return vn_dyn_norm_device(d->op, VN_F32, out, f.data[0], f.data[1], f.data[2], d->rows, d->cols, d->param_a.f);
}

}  // namespace

int64_t vn_dyn_norm_device(int64_t op, int64_t dtype, void* out, const void* in0, const void* in1, const void* in2,
                           int64_t rows, int64_t cols, double epsilon) {
  const norm_kernels& k = dtype == VN_F64 ? kF64Kernels : kF32Kernels;
  const void* in[3] = {in0, in1, in2};
  auto pick = [&](int8_t s) { return s == kNone ? nullptr : in[s]; };
  for (const device_row& r : kDeviceOps) {
    if (r.op != op) continue;
    if (r.forward) {
      int64_t result = k.owned(pick(r.x), pick(r.w), pick(r.third), out, rows, cols, epsilon);
      if (result == kNotHandled) result = k.plain(pick(r.x), pick(r.w), pick(r.third), out, rows, cols, epsilon);
      return result;
    }
    void* outs[3] = {};
    outs[r.out_slot] = out;
    // The bias gradient needs no statistics and so no epsilon.
    const double eps = op == VN_OP_NORM_BIAS_GRAD ? 0.0 : epsilon;
    return k.backward(pick(r.x), pick(r.w), pick(r.third), outs[kDx], outs[kDw], outs[kDb], rows, cols, eps, r.centred,
                      kWrite);
  }
  return -1;
}

VN_API vn_tensor* vn_dyn_tensor_norm(int64_t op, int64_t out_dtype, const vn_tensor* x, const vn_tensor* second,
                                     const vn_tensor* third, const double* epsilon) {
  const norm_row* row = norm_op(op);
  if (!x || !row || x->ndim < 1 || out_dtype < VN_F16 || out_dtype > VN_F64) return nullptr;
  if (!fits(row->second, second, x) || !fits(row->third, third, x)) return nullptr;
  const double eps = epsilon ? *epsilon : 0.0;
  if (op != VN_OP_NORM_BIAS_GRAD && (!std::isfinite(eps) || !(eps > 0))) return nullptr;
  const int64_t device = vn_tensor_device_of(x);
  const vn_tensor* operands[3] = {x, second, third};
  for (const vn_tensor* t : operands) {
    if (!t) continue;
    if (vn_tensor_device_of(t) != device) return nullptr;
    // A device computes f64 in f64 and everything else in f32.
    if (device >= 0 && (out_dtype == VN_F64 ? t->dtype != VN_F64 : t->dtype < VN_F16 || t->dtype > VN_F32))
      return nullptr;
  }
  vn_tensor_op d = vn_dyn_op_record(op, out_dtype, x, second, third);
  d.param_a.f = eps;
  if (d.count <= 0 || d.cols <= 0) return nullptr;
  d.rows = d.count / d.cols;
  const int64_t out_ndim = row->per_column ? 1 : x->ndim;
  const int64_t* out_shape = row->per_column ? &d.cols : x->shape;
  const int64_t n = vn_dyn_shape_count(out_dtype, out_ndim, out_shape);
  if (n <= 0) return nullptr;

  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(out_dtype, out_ndim, out_shape, n, nullptr, device);
  vn_staged s;
  int64_t r = out && vn_dyn_stage_operands(&s, x, second, third, nullptr) ? 0 : -1;
  if (r == 0) {
    out->param_f64 = eps;
    if (device < 0)
      r = vn_tensor_eval(vn_dyn_data(out), s.data[0], s.data[1], s.data[2], &d);
    else if (out_dtype == VN_F64)
      r = vn_dyn_norm_device(op, VN_F64, vn_dyn_data(out), s.data[0], s.data[1], s.data[2], d.rows, d.cols, eps);
    else
      r = vn_dyn_run_in_f32(out, s, x, second, third, device, norm_in_f32, &d);
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}

VN_API double vn_dyn_tensor_norm_epsilon(const vn_tensor* t) { return t ? t->param_f64 : 0.0; }

// Rotary outputs keep their base where normalisation outputs keep epsilon:
// one body under both names.
VN_API double vn_dyn_tensor_rope_base(const vn_tensor* t) __attribute__((alias("vn_dyn_tensor_norm_epsilon")));
