// The frame every quantised layer runs in: the output's shape, the device
// bracket, the f32 output and the dense input and bias, then the layer's
// own work; whatever fails frees the output.
#include "tensor/tensor.h"

bool vn_quant_output_shape(const vn_tensor* x, int64_t n, int64_t* shape, int64_t* count) {
  int64_t product = 1;
  for (int32_t i = 0; i < x->ndim; i++) {
    const int64_t e = i == x->ndim - 1 ? n : x->shape[i];
    if (e < 0 || (e > 0 && product > kQuantMaxValues / e)) return false;
    shape[i] = e;
    product *= e;
  }
  *count = product;
  return product > 0;
}

vn_tensor* vn_quant_layer_run(const vn_tensor* x, const vn_tensor* bias, int64_t n, vn_quant_layer_body body,
                              const void* context) {
  int64_t shape[kMaxDims], count;
  if (!vn_quant_output_shape(x, n, shape, &count)) return nullptr;
  const int64_t device = vn_tensor_device_of(x);
  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(VN_F32, x->ndim, shape, count, nullptr, device);
  vn_staged s;
  int64_t r = out && vn_dyn_stage_operands(&s, x, bias, nullptr, nullptr) ? 0 : -1;
  if (r == 0) {
    r = body(context, static_cast<const float*>(s.data[0]), static_cast<const float*>(s.data[1]),
             static_cast<float*>(vn_dyn_data(out)), device);
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}

void vn_quant_accumulate(double* acc, int64_t stride, const float* w, int64_t n, const double* x, int64_t rows) {
  for (int64_t r = 0; r < rows; r++)
    for (int64_t j = 0; j < n; j++) acc[r * stride + j] = acc[r * stride + j] + static_cast<double>(w[j]) * x[r];
}
