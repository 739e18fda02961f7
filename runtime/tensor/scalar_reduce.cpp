// Whole-tensor reductions and losses returned to the caller as one f64:
// sum, mean, mean squared error and softmax cross-entropy.  The host runs
// the evaluator; a device writes the f64 into a small device buffer that
// is copied back.
#include <bit>

#include "tensor/tensor.h"

namespace {

constexpr int64_t kDeviceToHost = 2;
// The sign-bit quiet NaN that a mean of nothing gives.
constexpr uint64_t kEmptyMeanBits = 0xfff8000000000000ull;
// The last argument of the f32 reductions: the result is an f64.
constexpr int64_t kF64Result = 1;

bool is_float(const vn_tensor* t) { return t->dtype >= VN_F16 && t->dtype <= VN_F64; }

int64_t on_host(int64_t op, const vn_tensor* a, const vn_tensor* b, double* out) {
  const vn_tensor_op d = vn_dyn_op_record(op, VN_F64, a, b, nullptr);
  vn_staged s;
  if (!vn_dyn_stage_operands(&s, a, b, nullptr, nullptr)) return -1;
  int64_t r = vn_tensor_eval(out, s.data[0], s.data[1], nullptr, &d);
  if (vn_dyn_release_staged(&s) != 0) r = -1;
  return r;
}

// The kernel of op into the device buffer tmp; a and b are f64 data when
// f64 is set, else f32 data.
int64_t device_kernel(int64_t op, const void* a, const void* b, void* tmp, int64_t count, int64_t cols, bool f64) {
  const int64_t rows = count / cols;
  switch (op) {
    case VN_OP_XENT:
      return f64 ? vn_native_vl_gpu_typed_cross_entropy_f64(a, b, tmp, rows, cols)
                 : vn_native_vl_gpu_typed_cross_entropy_f32(a, b, tmp, rows, cols, kF64Result);
    case VN_OP_MSE:
      return f64 ? vn_native_vl_gpu_typed_mse_f64(a, b, tmp, count)
                 : vn_native_vl_gpu_typed_mse_f32(a, b, tmp, count, kF64Result);
    default: {
      const int64_t mean = op == VN_OP_MEAN ? 1 : 0;
      return f64 ? vn_native_vl_gpu_typed_reduce_f64(a, tmp, count, mean)
                 : vn_native_vl_gpu_typed_reduce_f32(a, tmp, count, mean, kF64Result);
    }
  }
}

int64_t on_device(int64_t op, const vn_tensor* a, const vn_tensor* b, double* out, int64_t device) {
  const bool f64 = a->dtype == VN_F64;
  vn_device_bracket bracket;
  if (!vn_device_enter(&bracket, device)) return -1;
  void* tmp = vn_native_vl_cuda_malloc(8);
  int64_t r = -1;
  vn_staged s{}, f{};
  if (tmp && vn_dyn_stage_operands(&s, a, b, nullptr, nullptr) &&
      (f64 || vn_dyn_stage_f32(&f, &s, a, b, nullptr, nullptr, device))) {
    const vn_staged& data = f64 ? s : f;
    const int64_t cols = a->ndim > 0 ? a->shape[a->ndim - 1] : 1;
    r = device_kernel(op, data.data[0], data.data[1], tmp, a->count, cols, f64);
    if (r == 0) r = vn_native_vl_cuda_memcpy(out, tmp, 8, kDeviceToHost);
  }
  if (vn_dyn_release_staged(&f) != 0) r = -1;
  if (vn_dyn_release_staged(&s) != 0) r = -1;
  if (tmp && vn_native_vl_cuda_free(tmp) != 0) r = -1;
  if (!vn_device_leave(&bracket)) r = -1;
  return r;
}

}  // namespace

VN_API int64_t vn_dyn_tensor_reduce(int64_t op, const vn_tensor* a, const vn_tensor* b, double* out) {
  if (!a || !out || !is_float(a) || (b && !is_float(b))) return -1;
  const bool pair = op == VN_OP_MSE || op == VN_OP_XENT;
  if (!pair && op != VN_OP_SUM && op != VN_OP_MEAN) return -1;
  if (pair && (!b || !vn_dyn_same_shape(a, b))) return -1;
  const int64_t device = vn_tensor_device_of(a);
  if (b && vn_tensor_device_of(b) != device) return -1;
  // A device takes f64 with f64 and the f32 family together.
  if (device >= 0 && b && (a->dtype == VN_F64 ? b->dtype != VN_F64 : b->dtype > VN_F32)) return -1;
  if (a->count == 0) {
    if (op == VN_OP_XENT) return -1;
    *out = op == VN_OP_SUM ? 0.0 : std::bit_cast<double>(kEmptyMeanBits);
    return 0;
  }
  // The sum and the mean read one operand: a second one is not theirs to
  // stage or convert.
  if (!pair) b = nullptr;
  return device < 0 ? on_host(op, a, b, out) : on_device(op, a, b, out, device);
}
