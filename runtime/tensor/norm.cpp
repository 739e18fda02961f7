// Row normalisation on the host: RMS and layer normalisation over the last
// axis, their input gradient, and the evaluator entry of the norm ops.  All
// arithmetic is f64, rounded once on store.  The epsilon arrives as its
// square root r and meets the row's spread only through hypot, so neither
// a huge spread nor a tiny epsilon overflows or vanishes on the way.
#include "tensor/norm.h"

namespace {

// Squares of f32 values cannot overflow f64: those rows take the plain
// two-pass statistics; the other dtypes are scaled first.
int row_stats_f32(vn_norm_row_stats* st, const void* x, int64_t first, int64_t len, int64_t dtype, bool centred,
                  double r) {
  const double c = centred ? vn_tensor_load_f64(x, first, dtype) : 0.0;
  double m = 0;
  if (centred) {
    vn_neumaier sum{};
    for (int64_t i = 0; i < len; i++) vn_neumaier_add(&sum, vn_tensor_load_f64(x, first + i, dtype) - c);
    m = vn_neumaier_sum(&sum) / static_cast<double>(len);
  }
  double q = 0;
  for (int64_t i = 0; i < len; i++) {
    const double d = (vn_tensor_load_f64(x, first + i, dtype) - c) - m;
    q = q + d * d;
  }
  *st = {1.0, c, m, std::hypot(std::sqrt(q / static_cast<double>(len)), r)};
  return 0;
}

// Scaled by the largest magnitude (at least r), with the sum of squares
// kept relative to the largest term so far, so no square can overflow.
int row_stats_scaled(vn_norm_row_stats* st, const void* x, int64_t first, int64_t len, int64_t dtype, bool centred,
                     double r) {
  double s = r;
  for (int64_t i = 0; i < len; i++) {
    const double a = std::fabs(vn_tensor_load_f64(x, first + i, dtype));
    if (a > s) s = a;
  }
  st->s = s;
  st->c = centred ? vn_tensor_load_f64(x, first, dtype) : 0.0;
  st->m = 0;
  if (centred) {
    vn_neumaier sum{};
    for (int64_t i = 0; i < len; i++)
      vn_neumaier_add(&sum, vn_norm_scaled(st, vn_tensor_load_f64(x, first + i, dtype)));
    st->m = vn_neumaier_sum(&sum) / static_cast<double>(len);
  }
  double k = 0, q = 0;
  for (int64_t i = 0; i < len; i++) {
    const double t = std::fabs(vn_norm_scaled(st, vn_tensor_load_f64(x, first + i, dtype)) - st->m);
    if (t > k) {
      q = q * (k / t) * (k / t) + 1;
      k = t;
    } else if (t > 0) {
      q = q + (t / k) * (t / k);
    }
  }
  if (k == 0) {  // every value is the centre: the row normalises to 0
    st->s = r;
    st->o = 1;
  } else {
    st->o = std::hypot(std::sqrt(q / static_cast<double>(len)) * k, r / s);
  }
  return 0;
}

bool row_finite(const void* x, int64_t first, int64_t len, int64_t dtype) {
  for (int64_t i = 0; i < len; i++)
    if (!std::isfinite(vn_tensor_load_f64(x, first + i, dtype))) return false;
  return true;
}

// RMS and layer norm, one row: w v (+ b).
void forward_row(void* out, const vn_tensor_op* op, const void* x, const void* w, const void* b, int64_t first,
                 const vn_norm_row_stats& st) {
  const int64_t len = op->cols;
  for (int64_t i = 0; i < len; i++) {
    double y =
        vn_tensor_load_f64(w, i, op->in1_dtype) * vn_norm_value(&st, vn_tensor_load_f64(x, first + i, op->in0_dtype));
    if (b) y = y + vn_tensor_load_f64(b, i, op->in2_dtype);
    vn_tensor_store_f64(out, first + i, op->out_dtype, y);
  }
}

// The vector forward path: all f32, and an output that is the input itself
// or apart from every operand (rows are then independent of each other).
bool vector_forward_ok(const void* out, const void* x, const void* w, const void* b, const vn_tensor_op* op) {
  const bool bias = op->op == VN_OP_LAYER_NORM;
  if (!vn_simd_avx2() || op->in0_dtype != VN_F32 || op->in1_dtype != VN_F32 || op->out_dtype != VN_F32 ||
      (bias && op->in2_dtype != VN_F32))
    return false;
  const int64_t bytes = vn_tensor_bytes(op->count, VN_F32), row = vn_tensor_bytes(op->cols, VN_F32);
  return (out == x || !vn_tensor_regions_overlap(out, bytes, x, bytes)) &&
         !vn_tensor_regions_overlap(out, bytes, w, row) && !(bias && vn_tensor_regions_overlap(out, bytes, b, row));
}

// Rows four at a time; returns where the portable loop goes on (at the
// end, or at a group holding a non-finite element).
int64_t forward_f32_avx2(void* out, const void* x, const void* w, const void* third, const vn_tensor_op* op, double r) {
  const int64_t len = op->cols;
  const float* b = op->op == VN_OP_LAYER_NORM ? static_cast<const float*>(third) : nullptr;
  int64_t first = 0;
  for (; first + 4 * len <= op->count; first += 4 * len) {
    vn_norm_row_stats st[4];
    const float* xs = static_cast<const float*>(x) + first;
    if (!vn_tensor_norm_stats4_f32_avx2(st, xs, len, op->op == VN_OP_LAYER_NORM, r)) break;
    for (int64_t k = 0; k < 4; k++)
      vn_tensor_norm_forward_row_f32_avx2(static_cast<float*>(out) + first + k * len, xs + k * len,
                                          static_cast<const float*>(w), b, len, st[k]);
  }
  return first;
}

}  // namespace

int vn_tensor_norm_row_stats(vn_norm_row_stats* st, const void* x, int64_t first, int64_t len, int64_t dtype,
                             bool centred, double r) {
  if (!row_finite(x, first, len, dtype)) return -1;
  return dtype == VN_F32 ? row_stats_f32(st, x, first, len, dtype, centred, r)
                         : row_stats_scaled(st, x, first, len, dtype, centred, r);
}

void vn_tensor_norm_row_input_grad(const vn_norm_job* j, int64_t first, const vn_norm_row_stats& st) {
  const int64_t len = j->cols;
  const double inv_len = 1.0 / static_cast<double>(len);
  vn_neumaier a{}, b{};
  for (int64_t i = 0; i < len; i++) {
    const double u =
        (vn_tensor_load_f64(j->dy, first + i, j->dy_dtype) * inv_len) * vn_tensor_load_f64(j->w, i, j->w_dtype);
    if (j->centred) vn_neumaier_add(&a, u);
    vn_neumaier_add(&b, vn_norm_value(&st, vn_tensor_load_f64(j->x, first + i, j->x_dtype)) * u);
  }
  const double sa = vn_neumaier_sum(&a), sb = vn_neumaier_sum(&b);
  const double d = st.o * st.s;
  const bool plain = std::isfinite(d) && d > 0;
  for (int64_t i = 0; i < len; i++) {
    const double v = vn_norm_value(&st, vn_tensor_load_f64(j->x, first + i, j->x_dtype));
    double g =
        ((vn_tensor_load_f64(j->w, i, j->w_dtype) * vn_tensor_load_f64(j->dy, first + i, j->dy_dtype)) - sa) - v * sb;
    g = plain ? g / d : (g / st.s) / st.o;
    if (j->add) g = vn_tensor_load_f64(j->dx, first + i, j->out_dtype) + g;
    vn_tensor_store_f64(j->dx, first + i, j->out_dtype, g);
  }
}

int64_t vn_tensor_norm_rows(void* out, const void* x, const void* w, const void* third, const vn_tensor_op* op,
                            double r) {
  const int64_t len = op->cols;
  const bool centred = op->op == VN_OP_LAYER_NORM || op->op == VN_OP_LAYER_NORM_GRAD_X;
  const bool forward = op->op == VN_OP_RMS_NORM || op->op == VN_OP_LAYER_NORM;
  const vn_norm_job j{x,   w,       third,   op->in0_dtype, op->in1_dtype, op->in2_dtype,
                      out, nullptr, nullptr, op->out_dtype, op->count,     len,
                      r,   centred, false};
  int64_t first = forward && vector_forward_ok(out, x, w, third, op) ? forward_f32_avx2(out, x, w, third, op, r) : 0;
  for (; first < op->count; first += len) {
    vn_norm_row_stats st;
    if (vn_tensor_norm_row_stats(&st, x, first, len, op->in0_dtype, centred, r) != 0) return -1;
    if (forward)
      forward_row(out, op, x, w, op->op == VN_OP_LAYER_NORM ? third : nullptr, first, st);
    else
      vn_tensor_norm_row_input_grad(&j, first, st);
  }
  return 0;
}

int64_t vn_tensor_norm_eval(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op) {
  const int64_t count = op->count, len = op->cols, code = op->op;
  if (!vn_tensor_count_ok(op->in0_dtype, count) || len <= 0 || count % len != 0 || count / len != op->rows) return -1;
  const bool per_column = code >= VN_OP_RMS_NORM_GRAD_W;
  if (!vn_tensor_count_ok(op->out_dtype, per_column ? len : count)) return -1;
  double r = 0;
  if (code != VN_OP_NORM_BIAS_GRAD) {
    const double eps = op->param_a.f;
    if (!std::isfinite(eps) || !(eps > 0)) return -1;
    r = std::sqrt(eps);
  }
  if (!per_column) {
    if (!in1 || !vn_tensor_count_ok(op->in1_dtype, len)) return -1;
    if (code == VN_OP_LAYER_NORM && (!in2 || !vn_tensor_count_ok(op->in2_dtype, len))) return -1;
    if (code >= VN_OP_RMS_NORM_GRAD_X && (!in2 || !vn_tensor_count_ok(op->in2_dtype, count))) return -1;
    return vn_tensor_norm_rows(out, in0, in1, in2, op, r);
  }
  // The weight gradients read x and dy; the bias gradient dy alone.
  if (code == VN_OP_NORM_BIAS_GRAD) {
    const vn_norm_job j{nullptr, nullptr,       in0,   0,   0, op->in0_dtype, nullptr, nullptr,
                        out,     op->out_dtype, count, len, r, false,         false};
    return vn_tensor_norm_grads(&j);
  }
  if (!in1 || !vn_tensor_count_ok(op->in1_dtype, count)) return -1;
  const vn_norm_job j{in0,     nullptr,
                      in1,     op->in0_dtype,
                      0,       op->in1_dtype,
                      nullptr, out,
                      nullptr, op->out_dtype,
                      count,   len,
                      r,       code == VN_OP_LAYER_NORM_GRAD_W,
                      false};
  return vn_tensor_norm_grads(&j);
}
