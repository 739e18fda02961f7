// Softmax backward.  VN_OP_SOFTMAX_GRAD over rows of any float dtypes: dot = the sum of
// y * g over the entries whose y is not 0 (a NaN or infinite g beside a
// zero y never reaches it), then (g - dot) * y, exactly 0 where y is 0.
// The f64 export adds the gradient along any axis, with causal groups for
// attention rows.  Vector forms add their dots in the same order as these
// loops, so they give the same bits.
#include <cstdlib>

#include "tensor/reduce.h"

namespace {

constexpr int64_t kVectorMinCount = 128;
constexpr int64_t kVectorMinRow = 16;
constexpr int64_t kVectorMinInner = 4;
constexpr int64_t kMaxCount = (int64_t{1} << 60) - 1;

void backward_all(double* out, const double* y, const double* g, int64_t groups, int64_t len, int64_t inner,
                  int64_t causal) {
  if (vn_simd_avx2() && groups * len * inner >= kVectorMinCount &&
      ((inner == 1 && len >= kVectorMinRow) || inner >= kVectorMinInner))
    return vn_tensor_softmax_backward_avx2_f64(out, y, g, groups, len, inner, causal);
  for (int64_t i = 0; i < groups; i++) {
    const int64_t valid = vn_softmax_valid(i, len, causal), base = i * len * inner;
    for (int64_t j = 0; j < inner; j++)
      vn_tensor_softmax_backward_vec_f64(out + base + j, y + base + j, g + base + j, valid, inner);
  }
}

}  // namespace

double vn_tensor_softmax_grad_dot(const void* y, const void* g, int64_t first, int64_t end, int64_t y_dtype,
                                  int64_t g_dtype) {
  double dot = 0;
  for (int64_t i = first; i < end; i++) {
    const double yi = vn_tensor_load_f64(y, i, y_dtype);
    if (yi != 0) dot = dot + yi * vn_tensor_load_f64(g, i, g_dtype);
  }
  return dot;
}

void vn_tensor_softmax_grad_rows(void* out, const void* y, const void* g, int64_t first, int64_t end, int64_t y_dtype,
                                 int64_t g_dtype, int64_t out_dtype, double dot) {
  for (int64_t i = first; i < end; i++) {
    const double yi = vn_tensor_load_f64(y, i, y_dtype);
    vn_tensor_store_f64(out, i, out_dtype, yi != 0 ? (vn_tensor_load_f64(g, i, g_dtype) - dot) * yi : 0.0);
  }
}

void vn_tensor_softmax_backward_vec_f64(double* out, const double* y, const double* g, int64_t valid, int64_t stride) {
  double dot = 0;
  for (int64_t k = 0; k < valid; k++) dot = dot + y[k * stride] * g[k * stride];
  for (int64_t k = 0; k < valid; k++) out[k * stride] = out[k * stride] + (g[k * stride] - dot) * y[k * stride];
}

VN_API int64_t vn_tensor_softmax_backward_f64(double* dx, const double* y, const double* g, int64_t count, int64_t len,
                                              int64_t inner, int64_t causal) {
  if (!dx || !y || !g || count < 1 || count > kMaxCount || len <= 0 || inner <= 0 || count / inner < len ||
      count % (len * inner) != 0 || causal < 0)
    return -1;
  const int64_t groups = count / (len * inner), bytes = count * 8;
  // In place on y or g works element by element; an output that overlaps
  // them part way would feed its own results back, so it gets a copy.
  const bool copy = (dx != y && vn_tensor_regions_overlap(dx, bytes, y, bytes)) ||
                    (dx != g && vn_tensor_regions_overlap(dx, bytes, g, bytes));
  if (!copy) {
    backward_all(dx, y, g, groups, len, inner, causal);
    return 0;
  }
  auto* sum = static_cast<double*>(std::malloc(static_cast<size_t>(bytes)));
  if (!sum) return -1;
  std::memcpy(sum, dx, static_cast<size_t>(bytes));
  backward_all(sum, y, g, groups, len, inner, causal);
  std::memcpy(dx, sum, static_cast<size_t>(bytes));
  std::free(sum);
  return 0;
}
