// The elementwise 1 / sqrt(x + epsilon) of an f32 tensor, in f64 and
// rounded once.  A negative or non-finite element has no answer: the call
// fails (-0 counts as 0).
#include "tensor/tensor.h"

namespace {

int64_t on_host(vn_tensor* out, const vn_tensor* x, double eps) {
  const float* base = static_cast<const float*>(vn_dyn_element_base(x));
  float* o = static_cast<float*>(vn_dyn_data(out));
  for (int64_t i = 0; i < x->count; i++) {
    const double v = base[vn_dyn_index_offset(x, i)];
    if (!std::isfinite(v) || v < 0) return -1;
    o[i] = static_cast<float>(1 / std::sqrt(v + eps));
  }
  return 0;
}

// The backend's kernel may use four bytes of scratch.
int64_t on_device(vn_tensor* out, const vn_tensor* x, double eps, int64_t device) {
  if (x->count == 0) return 0;
  vn_staged s;
  if (!vn_dyn_stage_operands(&s, x, nullptr, nullptr, nullptr)) return -1;
  vn_storage* scratch = vn_dyn_device_alloc(4, device);
  int64_t r =
      scratch ? vn_native_vl_gpu_inverse_std_f32(s.data[0], vn_dyn_data(out), scratch->data, x->count, eps) : -1;
  if (vn_storage_drop(scratch) != 0) r = -1;
  if (vn_dyn_release_staged(&s) != 0) r = -1;
  return r;
}

}  // namespace

VN_API vn_tensor* vn_dyn_tensor_rsqrt(const vn_tensor* x, double epsilon) {
  if (!x || x->dtype != VN_F32 || !std::isfinite(epsilon) || !(epsilon > 0)) return nullptr;
  const int64_t device = vn_tensor_device_of(x);
  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(VN_F32, x->ndim, x->shape, x->count, nullptr, device);
  int64_t r = !out ? -1 : device < 0 ? on_host(out, x, epsilon) : on_device(out, x, epsilon, device);
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}
