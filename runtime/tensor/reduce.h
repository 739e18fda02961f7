// Whole-buffer reductions, softmax over rows and its backward, and softmax
// cross-entropy: the evaluator's kernels of the sums and the losses.
#pragma once

#include "tensor/tensor.h"

// ---- Reductions and softmax ---------------------------------------------------

// VN_OP_SUM, VN_OP_MEAN and VN_OP_MSE over n elements (y is read by the MSE only).
double vn_tensor_reduce_all(const void* x, const void* y, int64_t x_dtype, int64_t y_dtype, int64_t n, int64_t op);
// The eight-lane sum or mean of f16, bf16 or f32 values: true with the
// result stored, false (nothing stored) when it gives up and the caller must
// take the compensated sum in index order.
bool vn_tensor_sum_lanes(const void* x, int64_t dtype, int64_t n, bool mean, double* result);
int vn_tensor_sum_avx2_f32(const float* x, int64_t n, bool mean, double* result);
int vn_tensor_sum_avx2_half(const uint16_t* x, int64_t dtype, int64_t n, bool mean, double* result);
// The end of every lane sum, given the eight lanes' sums, compensations
// and largest |term| after the whole blocks: the fold, the last n mod 8
// elements from `tail`, and the cancellation test.
bool vn_tensor_sum_lanes_finish(const double* sums, const double* comps, double largest, const void* x, int64_t dtype,
                                int64_t tail, int64_t n, bool mean, double* result);

// Softmax: 0, or -1 for a row length that is not positive or does not divide count.
int64_t vn_tensor_softmax_rows(void* out, const void* x, int64_t count, int64_t row_len, int64_t dtype);

// The softmax gradient, one row [first, end): the dot over entries whose y is not 0, then
// out = (g - dot) * y there and exactly 0 where y is 0.
double vn_tensor_softmax_grad_dot(const void* y, const void* g, int64_t first, int64_t end, int64_t y_dtype,
                                  int64_t g_dtype);
void vn_tensor_softmax_grad_rows(void* out, const void* y, const void* g, int64_t first, int64_t end, int64_t y_dtype,
                                 int64_t g_dtype, int64_t out_dtype, double dot);
void vn_tensor_softmax_grad_avx2(void* out, const void* y, const void* g, int64_t count, int64_t row_len,
                                 int64_t y_dtype, int64_t g_dtype, int64_t out_dtype);
// out[k] += float((g[k] - dot) * y[k]) where y[k] is not 0, per row; y is
// f16, bf16 or f32, out and g f32.  AVX2: callers check vn_tensor_fast_path_ok.
void vn_tensor_dot_f16_f32(float* out, const void* y, const float* g, int64_t count, int64_t row_len, int64_t y_dtype);

// ---- Softmax backward of f64 arrays -------------------------------------------

// Adds into out one vector of `valid` entries `stride` apart:
// out += (g - dot) * y, dot the plain sum of every y * g in order.
void vn_tensor_softmax_backward_vec_f64(double* out, const double* y, const double* g, int64_t valid, int64_t stride);
// The same for a contiguous vector, four entries at a time.
void vn_tensor_softmax_backward_row_avx2_f64(double* out, const double* y, const double* g, int64_t valid);
// Every vector of `groups` groups of len x inner elements (see the export).
void vn_tensor_softmax_backward_avx2_f64(double* out, const double* y, const double* g, int64_t groups, int64_t len,
                                         int64_t inner, int64_t causal);
// The valid length of group i's vectors: all of len without causal groups.
static inline int64_t vn_softmax_valid(int64_t i, int64_t len, int64_t causal) {
  if (causal == 0) return len;
  const int64_t v = i % causal + 1;
  return v < len ? v : len;
}

// ---- Cross-entropy --------------------------------------------------------------

// A row's statistics: the largest logit and target, the sum of exp(x - max)
// and of target / max target.
struct vn_xent_row_stats {
  double max_logit, max_target, exp_sum, target_sum;
};

// VN_OP_XENT and VN_OP_XENT_GRAD.
int64_t vn_tensor_eval_xent(void* out, const void* logits, const void* targets, const vn_tensor_op* op);
// The maxima of the row of C elements at `first`; false for an infinite or
// NaN logit or target, a negative target, or no positive target.
bool vn_tensor_xent_row_max(vn_xent_row_stats* stats, const void* logits, const void* targets, int64_t first, int64_t c,
                            int64_t logits_dtype, int64_t targets_dtype);
// The two sums, keeping each exp(x - max) in buffer[i] ...
void vn_tensor_xent_row_exp(vn_xent_row_stats* stats, const void* logits, const void* targets, int64_t first, int64_t c,
                            int64_t logits_dtype, int64_t targets_dtype, double* buffer);
// ... or without keeping them.
void vn_tensor_xent_row_sums(vn_xent_row_stats* stats, const void* logits, const void* targets, int64_t first,
                             int64_t c, int64_t logits_dtype, int64_t targets_dtype);
// A row buffer pays: 16 to 512 classes, and an output that shares no byte
// with either input (the same address counts as sharing).
bool vn_tensor_xent_buffer_ok(const void* out, const void* logits, const void* targets, int64_t n, int64_t c,
                              int64_t logits_dtype, int64_t targets_dtype, int64_t out_dtype);
