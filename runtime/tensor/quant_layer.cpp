// The frame every quantised layer runs in: the output's shape, the device
// bracket, the f32 output and the dense input and bias, then the layer's
// own work; whatever fails frees the output.
#include <algorithm>

#include "tensor/quant.h"

namespace {

// Sizes and allocates a quantised layer's output, runs the layer's body on staged operands, and
// multiplies input rows by weights dequantised piece by piece. The shape is checked before the
// device is entered. The multiplication gathers up to 8 rows by 512 outputs in stack buffers,
// updated once per input k; different items write different outputs.
constexpr int64_t kGroupRows = 8, kSpan = 512;

}  // namespace

bool vn_quant_output_shape(const vn_tensor* x, int64_t n, int64_t* shape, int64_t* count) {
  int64_t product = 1;
  for (int32_t i = 0; i < x->ndim; i++) {
    const int64_t e = i == x->ndim - 1 ? n : x->shape[i];
    // Dividing the limit keeps the product from overflowing. A zero extent passes here and is
    // refused by the final count test.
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
    // Staged operands are released even when body failed, and a failed release fails the layer.
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}

// Called with widened f32 inputs, each f64 product is exact and only the addition rounds.
void vn_quant_accumulate(double* acc, int64_t stride, const float* w, int64_t n, const double* x, int64_t rows) {
  for (int64_t r = 0; r < rows; r++)
    for (int64_t j = 0; j < n; j++) acc[r * stride + j] = acc[r * stride + j] + static_cast<double>(w[j]) * x[r];
}

void vn_quant_forward_items(const vn_quant_rows& job, int64_t tile, int64_t first, int64_t end) {
  const int64_t tiles = (job.n + tile - 1) / tile;
  const vn_quant_accumulate_fn accumulate = vn_quant_accumulator();
  double acc[kGroupRows][kSpan], xs[kGroupRows];
  float w[kSpan];
  for (int64_t item = first; item < end;) {
    const int64_t r0 = (item / tiles) * kGroupRows, j0 = (item % tiles) * tile;
    // With n = 100 and tile = 32 there are 4 tiles: item 6 gives r0 = 8, j0 = 64, and c is cut to
    // 36. A tile above 512 would make span 0 and the loop endless.
    const int64_t span = std::min({end - item, tiles - item % tiles, kSpan / tile});
    const int64_t rows = std::min(kGroupRows, job.m - r0), c = std::min(span * tile, job.n - j0);
    for (int64_t r = 0; r < rows; r++) std::fill(acc[r], acc[r] + c, 0.0);
    for (int64_t k = 0; k < job.k; k++) {
      job.dequantize(job.weights, k * job.n + j0, c, w);
      for (int64_t r = 0; r < rows; r++) xs[r] = job.x[(r0 + r) * job.k + k];
      accumulate(&acc[0][0], kSpan, w, c, xs, rows);
    }
    for (int64_t r = 0; r < rows; r++)
      for (int64_t j = 0; j < c; j++) {
        const double b = job.bias ? static_cast<double>(job.bias[j0 + j]) : 0.0;
        job.out[(r0 + r) * job.n + j0 + j] = static_cast<float>(b + acc[r][j]);
      }
    item += span;
  }
}
