// The fused layer relu(x . W + bias), all f32: the host runs the matrix
// product's own row kernel with its ReLU flag, so each output is the
// product's value rounded once and then clamped.
#include "tensor/matmul.h"

// Checks the operands, allocates the output, stages the inputs and computes on the host or the
// device, returning a new tensor or null. Leading axes of x are flattened into rows. After the
// device is entered, failures are gathered in r so that the bracket is still left and the output
// freed.
VN_API vn_tensor* vn_dyn_tensor_affine_relu(const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias) {
  if (!x || !w || !bias || x->dtype != VN_F32 || w->dtype != VN_F32 || bias->dtype != VN_F32) return nullptr;
  if (x->ndim < 1 || x->count == 0 || w->ndim != 2 || bias->ndim != 1) return nullptr;
  const int64_t k = w->shape[0], n = w->shape[1];
  // W's row count must equal x's last extent, and bias needs one value per column of W.
  if (k <= 0 || k != x->shape[x->ndim - 1] || n <= 0 || bias->count != n) return nullptr;
  const int64_t device = vn_tensor_device_of(x);
  if (vn_tensor_device_of(w) != device || vn_tensor_device_of(bias) != device) return nullptr;
  int64_t shape[kMaxDims];
  for (int32_t i = 0; i < x->ndim; i++) shape[i] = x->shape[i];
  shape[x->ndim - 1] = n;
  const int64_t count = vn_dyn_shape_count(VN_F32, x->ndim, shape);
  if (count <= 0) return nullptr;

  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(VN_F32, x->ndim, shape, count, nullptr, device);
  vn_staged s;
  // Without an output nothing is staged, and only a successful staging is released below.
  int64_t r = out && vn_dyn_stage_operands(&s, x, w, bias, nullptr) ? 0 : -1;
  if (r == 0) {
    // For x [2, 3, 4] and W [4, 5], this gives 6 rows, an output of [2, 3, 5] and work 30 x 4 =
    // 120.
    const int64_t rows = x->count / k;
    if (device < 0) {
      vn_matmul_rows_job job{static_cast<float*>(vn_dyn_data(out)),
                             static_cast<const float*>(s.data[0]),
                             static_cast<const float*>(s.data[1]),
                             static_cast<const float*>(s.data[2]),
                             n,
                             k,
                             1};
      int64_t work;
      // An overflowing product would wrap, so the work estimate saturates instead.
      if (__builtin_mul_overflow(count, k, &work)) work = INT64_MAX;
      vn_tensor_parallel_for(rows, work, vn_tensor_matmul_rows_f32, &job);
    } else {
      r = vn_native_vl_gpu_affine_relu(s.data[0], s.data[1], s.data[2], vn_dyn_data(out), rows, k, n);
    }
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  // Leaving the device can fail too, and that discards a finished result.
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}
