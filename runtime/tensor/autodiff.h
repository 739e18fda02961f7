// Automatic differentiation: gradient blocks, the backward plan of one
// recorded op, the host backward kernels and the routing of one backward
// call.
#pragma once

#include "tensor/tensor.h"

// ---- Gradients and the tape -------------------------------------------------

// The header in front of a gradient block's payload.
vn_gradient_block* vn_gradient_header(void* payload);
// True when neither gradient buffer (n f32 each, null never overlaps) shares
// a byte with the n source elements of src_dtype.
bool vn_dyn_grads_clear_of(const void* src, int64_t src_dtype, int64_t n, const void* g1, const void* g2);
// One batch of vn_dyn_tensor_merge_grads: pairs [0, n), `total` elements,
// sources on device a, destinations on b (-1 the host); 0 or -1.
int64_t vn_dyn_merge_grads_batch(const vn_grad_merge_pair* pairs, int64_t n, int64_t total, int64_t a, int64_t b);

// ---- Backward plans and host backward kernels ------------------------------

// The seven words the backward of the index and mask selections reads.
struct vn_vjp_index_block {
  int64_t op, outer, a_extent, inner, selected, index_width, element_width;
};

// One recorded op's backward plan.  The GPU backend reads it as it is, so
// every offset is fixed (asserted below).
struct vn_vjp_plan {
  vn_tensor_op op;
  int64_t device;  // -1 host
  vn_storage* aux;
  int64_t a_count, b_count, c_count;
  vn_layout_pair pair;
  vn_layout_triple triple;
  void* a_copy;
  void* b_copy;
  vn_vjp_index_block index;
};

static_assert(offsetof(vn_vjp_plan, device) == 312 && offsetof(vn_vjp_plan, aux) == 320);
static_assert(offsetof(vn_vjp_plan, a_count) == 328 && offsetof(vn_vjp_plan, c_count) == 344);
static_assert(offsetof(vn_vjp_plan, pair) == 352 && offsetof(vn_vjp_plan, triple) == 624);
static_assert(offsetof(vn_vjp_plan, a_copy) == 1056 && offsetof(vn_vjp_plan, b_copy) == 1064);
static_assert(offsetof(vn_vjp_plan, index) == 1072 && sizeof(vn_vjp_plan) == 1128);

// The work of one matrix-product backward range body: src is B for the gA
// rows, A for the gB rows, in dtype 1-3; gy and grad f32.
struct vn_linear_backward_job {
  const void* src;
  int64_t src_dtype;
  const float* gy;
  float* grad;
  int64_t m, n, k;
};

int64_t vn_dyn_vjp_binary_f32(const vn_tensor_op* op, const float* x0, const float* x1, const float* g, float* ga,
                              float* gb);
int64_t vn_dyn_vjp_binary_mixed(const vn_vjp_plan* plan, const void* x0, const void* x1, const float* g, float* ga,
                                float* gb, int64_t x0_dtype, int64_t x1_dtype);
int64_t vn_dyn_vjp_binary_typed(const void* pred, const void* target, float* gp, float* gt, int64_t count,
                                int64_t pred_dtype, int64_t target_dtype, double scale);
int64_t vn_dyn_vjp_unary_f32(const vn_vjp_plan* plan, const float* x, const float* y, const float* g, float* gx);
// x and y are bf16.
int64_t vn_dyn_vjp_unary_f16(const vn_vjp_plan* plan, const uint16_t* x, const uint16_t* y, const float* g, float* gx);
int64_t vn_dyn_vjp_unary_mixed(const vn_vjp_plan* plan, const void* x, const void* y, const float* g, float* gx);
// 1 when the mixed kernels may run over these buffers.
int64_t vn_dyn_vjp_unary_f64(const vn_vjp_plan* plan, const void* x0, const void* x1, const void* y, const float* g0,
                             const float* g1);
void vn_dyn_classification_grad_f64(const void* logits, const void* targets, void* gl, void* gt, int64_t count,
                                    int64_t row_len, int64_t dtype, double scale);
int64_t vn_dyn_vjp_xent_mixed(const void* logits, const void* targets, const float* upstream, float* gl, float* gt,
                              int64_t count, int64_t row_len, int64_t logits_dtype, int64_t targets_dtype);
void vn_dyn_linear_backward_f32(const float* a, const float* b, const float* gy, float* ga, float* gb, int64_t m,
                                int64_t n, int64_t k);
void vn_dyn_linear_backward_f64(const double* a, const double* b, const double* gy, double* ga, double* gb, int64_t m,
                                int64_t n, int64_t k);
void vn_dyn_linear_backward_range_f32(void* job, int64_t first, int64_t end);
void vn_dyn_linear_backward_range_half(void* job, int64_t first, int64_t end);
// The AVX2 forms of the two range bodies: the same sums, several gradient
// elements at a time.
void vn_dyn_linear_backward_range_f32_avx2(const vn_linear_backward_job* job, int64_t first, int64_t end);
void vn_dyn_linear_backward_range_half_avx2(const vn_linear_backward_job* job, int64_t first, int64_t end);
// The portable sums of gA columns [c_first, c_end) and of gB columns from
// n_first, over the job's rows [first, end).
void vn_dyn_linear_backward_columns(const vn_linear_backward_job* job, int64_t c_first, int64_t c_end, int64_t first,
                                    int64_t end);
void vn_dyn_linear_backward_half_columns(const vn_linear_backward_job* job, int64_t n_first, int64_t first,
                                         int64_t end);
int64_t vn_dyn_vjp_buffers_ok(const vn_vjp_plan* plan, const void* a, const void* b, const float* gy, const float* ga,
                              const float* gb, const float* gbias);

// ---- Backward execution ------------------------------------------------------

// One backward call: the plan, the sources (a, b, c) and the output's
// values and gradient, and the gradients to add into (null: not wanted).
struct vn_vjp_call {
  const vn_vjp_plan* plan;
  const void *a, *b, *c, *y, *g;
  void *ga, *gb, *gc;
};

// The per-op kernels once the operands share the kernels' dtype (f32, or
// f64 when out is f64).
int64_t vn_dyn_vjp_dispatch(const vn_vjp_call& call);
// f32 data of up to four operands: staged->data[i] is src[i] itself when
// it is null or f32, else a widened copy on `device` in staged->temp;
// false after releasing what it made.
bool vn_dyn_stage_backward_f32(vn_staged* staged, const void* const src[4], const int64_t dtypes[4],
                               const int64_t counts[4], int n, int64_t device);
// The index and mask selections on the host: 0, or -1 when the inverse map
// cannot be had.
int64_t vn_dyn_index_backward_host(const vn_vjp_index_block& ix, const void* index, const void* g, void* ga, void* gb);

// Matrix products: plain, linear and batched (mixed 1: the caller checked
// the buffers for the parallel mixed-dtype path), CSR times dense and NF4.
int64_t vn_dyn_matmul_backward(const vn_vjp_call& call, int64_t mixed);
int64_t vn_dyn_csr_backward(const vn_vjp_call& call);
int64_t vn_dyn_nf4_backward(const vn_vjp_call& call);

// The MSE and cross-entropy losses: f32 pairs on the host, and mixed dtypes on the
// host, which answer false when the operands must be staged to f32 first.
int64_t vn_dyn_mse_backward_f32(const vn_vjp_call& call);
int64_t vn_dyn_xent_backward_f32(const vn_vjp_call& call);
bool vn_dyn_mse_backward_mixed(const vn_vjp_call& call, int64_t* result);
bool vn_dyn_xent_backward_mixed(const vn_vjp_call& call, int64_t* result);
bool vn_dyn_mse_fused_ok(const void* a, const void* b, const float* ga, const float* gb, int64_t count, int64_t a_dtype,
                         int64_t b_dtype);
