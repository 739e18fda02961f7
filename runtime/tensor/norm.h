// Row normalisation (RMS and layer norm) and rotary position embedding:
// the statistics of a row, the forward and gradient kernels and the
// device forms of their ops.
#pragma once

#include "tensor/tensor.h"

// ---- Normalisation ------------------------------------------------------------

// One row's statistics: scale s, shift c, mean m of the scaled shifted
// values and denominator o.
struct vn_norm_row_stats {
  double s, c, m, o;
};

// (x - c) / s, as x / s - c / s where x - c overflows.
static inline double vn_norm_scaled(const vn_norm_row_stats* st, double x) {
  const double d = x - st->c;
  return std::isfinite(d) ? d / st->s : x / st->s - st->c / st->s;
}

// The normalised value of an element of the row.
static inline double vn_norm_value(const vn_norm_row_stats* st, double x) {
  return (vn_norm_scaled(st, x) - st->m) / st->o;
}

// One gradient computation: the inputs (w only for dx), the outputs
// wanted (null: not wanted), all stored in out_dtype, written or added.
struct vn_norm_job {
  const void* x;
  const void* w;
  const void* dy;
  int64_t x_dtype, w_dtype, dy_dtype;
  void* dx;
  void* dw;
  void* db;
  int64_t out_dtype, count, cols;
  double r;  // sqrt(epsilon)
  bool centred, add;
};

// -1 for a non-finite element of the row.
int vn_tensor_norm_row_stats(vn_norm_row_stats* st, const void* x, int64_t first, int64_t len, int64_t dtype,
                             bool centred, double r);
// The forward norms and their x gradients, row by row.
int64_t vn_tensor_norm_rows(void* out, const void* x, const void* w, const void* third, const vn_tensor_op* op,
                            double r);
// The statistics of four consecutive f32 rows; false when one holds a
// non-finite element (the portable loop then finds which).
bool vn_tensor_norm_stats4_f32_avx2(vn_norm_row_stats st[4], const float* x, int64_t len, bool centred, double r);
// One all-f32 output row of RMS or layer norm (b null for RMS).
void vn_tensor_norm_forward_row_f32_avx2(float* out, const float* x, const float* w, const float* b, int64_t len,
                                         const vn_norm_row_stats& st);
// The dx row at `first`.
void vn_tensor_norm_row_input_grad(const vn_norm_job* j, int64_t first, const vn_norm_row_stats& st);
// The gradient driver: dx rows and the per-column sums of dw and db.
int64_t vn_tensor_norm_grads(const vn_norm_job* j);
// The norm ops for the evaluator.
int64_t vn_tensor_norm_eval(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op);
// The host gradient of the backward pass: adds into dx, dw, db (each may be
// null; w needed with dx); -1 before touching anything for a non-finite x.
int64_t vn_tensor_norm_backward(void* dx, void* dw, void* db, const void* x, const void* w, const void* dy,
                                const vn_tensor_op* op, double epsilon, int centred);
// The device form of the norm ops (dtype 3 or 4): 0 on success.
int64_t vn_dyn_norm_device(int64_t op, int64_t dtype, void* out, const void* in0, const void* in1, const void* in2,
                           int64_t rows, int64_t cols, double epsilon);

// ---- Rotary position embedding ---------------------------------------------------

// The shared parameter check (S positions, even width D, finite angles);
// gives -ln(base).
bool vn_tensor_rope_check(int64_t offset, int64_t positions, int64_t width, double base, double* neg_ln_base);
// Both turns (and the backward pass's adding inverse): 0 or -1.
int64_t vn_tensor_rope_apply(void* out, const void* x, const vn_tensor_op* op, bool inverse, bool add);
// The device form of both turns: 0 on success.
int64_t vn_dyn_rope_device(const vn_tensor_op* op, const void* x, void* out, bool inverse);
