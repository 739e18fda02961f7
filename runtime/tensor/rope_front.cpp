// The rotary front end: the forward and inverse turn on a tensor whose
// last two axes are positions and rotated values.  The output keeps its
// position offset and base.
#include "tensor/norm.h"

namespace {

constexpr int64_t kForward = 0, kInverse = 1;

}  // namespace

int64_t vn_dyn_rope_device(const vn_tensor_op* op, const void* x, void* out, bool inverse) {
  const int64_t positions = op->rows, width = op->cols, outer = op->count / positions / width;
  const int64_t offset = op->param_a.i, mode = inverse ? kInverse : kForward;
  const double base = op->param_b.f;
  switch (op->in0_dtype) {
    case VN_F64: return vn_native_vl_gpu_typed_rope_f64(x, out, outer, positions, width, offset, base, mode);
    case VN_F32: return vn_native_vl_gpu_typed_rope_f32(x, out, outer, positions, width, offset, base, mode);
    default:
      return vn_native_vl_gpu_typed_rope_reduced(x, out, outer, positions, width, offset, base, mode, op->in0_dtype);
  }
}

VN_API vn_tensor* vn_dyn_tensor_rope(int64_t op, const vn_tensor* x, int64_t offset, const double* base) {
  if (!x || !base || x->ndim < 2 || (op != VN_OP_ROPE && op != VN_OP_ROPE_INVERSE)) return nullptr;
  // Float data with at least one element: the device form divides by both
  // extents, which an empty tensor may have as 0.
  if (x->dtype < VN_F16 || x->dtype > VN_F64 || x->count == 0) return nullptr;
  vn_tensor_op d = vn_dyn_op_record(op, x->dtype, x, nullptr, nullptr);
  d.rows = x->shape[x->ndim - 2];
  d.param_a.i = offset;
  d.param_b.f = *base;
  const int64_t device = vn_tensor_device_of(x);
  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(x->dtype, x->ndim, x->shape, x->count, nullptr, device);
  vn_staged s;
  int64_t r = out && vn_dyn_stage_operands(&s, x, nullptr, nullptr, nullptr) ? 0 : -1;
  if (r == 0) {
    out->param_f64 = *base;
    out->param_i64 = offset;
    r = device < 0 ? vn_tensor_eval(vn_dyn_data(out), s.data[0], nullptr, nullptr, &d)
                   : vn_dyn_rope_device(&d, s.data[0], vn_dyn_data(out), op == VN_OP_ROPE_INVERSE);
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}
