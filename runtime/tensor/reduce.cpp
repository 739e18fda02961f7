// Whole-buffer reductions: sum, mean and mean squared error (VN_OP_SUM,
// VN_OP_MEAN, VN_OP_MSE), each one f64.  Sums are compensated.  Large half and f32 sums go
// through eight lanes first, whose result stands unless cancellation makes
// it doubtful; every processor runs the same eight lanes, so every
// processor gives the same value.
#include "tensor/reduce.h"

namespace {

constexpr int64_t kLaneMin = 128;
constexpr int kLanes = 8;
// A lane result within sqrt(2^-52) x n x the largest term of 0 may have
// lost every bit to cancellation.
constexpr double kCancellation = 0x1p-26;

// A lane's step: the compensated rule without the reset (its terms are finite).
inline void lane_add(double* s, double* c, double x) {
  const double t = *s + x;
  *c += std::fabs(*s) >= std::fabs(x) ? (*s - t) + x : (x - t) + *s;
  *s = t;
}

double scalar_sum(const void* x, int64_t dtype, int64_t n, bool mean) {
  const double dn = static_cast<double>(n);
  vn_neumaier acc{};
  for (int64_t i = 0; i < n; i++) {
    const double v = vn_tensor_load_f64(x, i, dtype);
    vn_neumaier_add(&acc, mean ? v / dn : v);
  }
  return vn_neumaier_sum(&acc);
}

using lane_sum_fn = bool (*)(const void* x, int64_t dtype, int64_t n, bool mean, double* result);

bool lanes_avx2(const void* x, int64_t dtype, int64_t n, bool mean, double* result) {
  if (dtype == VN_F32) return vn_tensor_sum_avx2_f32(static_cast<const float*>(x), n, mean, result);
  return vn_tensor_sum_avx2_half(static_cast<const uint16_t*>(x), dtype, n, mean, result);
}

constexpr lane_sum_fn kLaneSum[VN_LEVEL_COUNT] = {vn_tensor_sum_lanes, lanes_avx2, lanes_avx2};

// The root of the mean square, kept scaled so that no square overflows.
double mean_squared_error(const void* a, const void* b, int64_t a_dtype, int64_t b_dtype, int64_t n) {
  double scale = 0, q = 0;
  for (int64_t i = 0; i < n; i++) {
    const double d = std::fabs(vn_tensor_load_f64(a, i, a_dtype) - vn_tensor_load_f64(b, i, b_dtype));
    if (std::isnan(d)) return d;  // even after an infinity
    if (d == INFINITY) scale = INFINITY;
    if (d == 0 || scale == INFINITY) continue;
    if (d > scale) {
      q = q * (scale / d) * (scale / d) + 1;
      scale = d;
    } else {
      q = q + (d / scale) * (d / scale);
    }
  }
  if (scale == INFINITY) return INFINITY;
  return ((q / static_cast<double>(n)) * scale) * scale;
}

}  // namespace

bool vn_tensor_sum_lanes(const void* x, int64_t dtype, int64_t n, bool mean, double* result) {
  const double dn = static_cast<double>(n);
  double s[kLanes] = {}, c[kLanes] = {}, largest = 0;
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; l++) {
      double v = vn_tensor_load_f64(x, i + l, dtype);
      if (!std::isfinite(v)) return false;
      if (mean) v = v / dn;
      lane_add(&s[l], &c[l], v);
      if (std::fabs(v) > largest) largest = std::fabs(v);
    }
  return vn_tensor_sum_lanes_finish(s, c, largest, x, dtype, i, n, mean, result);
}

bool vn_tensor_sum_lanes_finish(const double* sums, const double* comps, double largest, const void* x, int64_t dtype,
                                int64_t tail, int64_t n, bool mean, double* result) {
  const double dn = static_cast<double>(n);
  vn_neumaier acc{};
  for (int l = 0; l < kLanes; l++) vn_neumaier_add(&acc, sums[l]);
  for (int l = 0; l < kLanes; l++) vn_neumaier_add(&acc, comps[l]);
  for (int64_t i = tail; i < n; i++) {
    double v = vn_tensor_load_f64(x, i, dtype);
    if (!std::isfinite(v)) return false;
    if (mean) v = v / dn;
    vn_neumaier_add(&acc, v);
    if (std::fabs(v) > largest) largest = std::fabs(v);
  }
  const double r = vn_neumaier_sum(&acc);
  if (largest > 0 && std::fabs(r) <= (kCancellation * dn) * largest) return false;
  *result = r;
  return true;
}

double vn_tensor_reduce_all(const void* x, const void* y, int64_t x_dtype, int64_t y_dtype, int64_t n, int64_t op) {
  if (op == VN_OP_MSE) return mean_squared_error(x, y, x_dtype, y_dtype, n);
  const bool mean = op == VN_OP_MEAN;
  double r;
  if (n >= kLaneMin && x_dtype != VN_F64 && kLaneSum[vn_cpu_level()](x, x_dtype, n, mean, &r)) return r;
  return scalar_sum(x, x_dtype, n, mean);
}
