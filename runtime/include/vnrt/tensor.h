/* vnrt/tensor.h — vn_dyn_tensor_, vn_tensor_, velt_ai_, vn_bpe_ and the vn_native_vl_ GPU forwarders. */
#ifndef VNRT_TENSOR_H
#define VNRT_TENSOR_H

#include "api.h"

VN_BEGIN_DECLS

/* ---- Element types, tensor records and storage ----------------------------- */

/* Element types (vn_dtype): 1 f16, 2 bf16, 3 f32, 4 f64, 5 int32, 6 int64,
 * 7 unsigned byte.  A tensor is a view (shape, strides in elements, element
 * offset) over a reference-counted storage; views share storage and never
 * copy.  Every record a function returns is released once with
 * vn_dyn_tensor_free. */
typedef struct vn_tensor vn_tensor;
typedef struct vn_storage vn_storage;
typedef struct vn_budget vn_budget;
typedef struct vn_workspace vn_workspace;

/* New host tensor, row-major, copied from `data` or zero-filled when null. */
VN_API vn_tensor *vn_dyn_tensor_create(int64_t dtype, int64_t ndim, const int64_t *shape, const void *data);
/* Dense row-major copy of a host tensor of exactly this dtype and shape. */
VN_API int64_t vn_dyn_tensor_copy_array(void *dst, const vn_tensor *t, int64_t dtype, int64_t ndim, const int64_t *shape);
VN_API void *vn_dyn_tensor_element(const vn_tensor *t, int64_t dtype, int64_t ndim, const int64_t *index);
/* what: 131 ndim, 132 extent i, 133 element count; -1 otherwise. */
VN_API int64_t vn_dyn_tensor_query(const vn_tensor *t, int64_t what, int64_t i);
VN_API int64_t vn_dyn_tensor_read_shape(const vn_tensor *t, int64_t *out);
VN_API int64_t vn_dyn_tensor_read_layout(const vn_tensor *t, int64_t *out);
/* dims: 0 matches any extent, -1 only an extent of 0. */
VN_API int64_t vn_dyn_tensor_check_shape(const vn_tensor *t, int64_t dtype, int64_t ndim, const int64_t *dims);
VN_API int64_t vn_dyn_tensor_device(const vn_tensor *t);
VN_API vn_storage *vn_dyn_tensor_storage(const vn_tensor *t);
VN_API void *vn_dyn_tensor_gradient(const vn_tensor *t);
VN_API int64_t vn_dyn_tensor_free(vn_tensor *t);

/* Storages.  A release that drops the last reference of a device storage
 * returns its device pointer, which the caller frees with
 * vn_native_vl_cuda_free_on on that storage's device. */
VN_API vn_storage *vn_tensor_storage_alloc(int64_t n);
VN_API vn_storage *vn_tensor_storage_alloc_f32(int64_t n);
VN_API vn_storage *vn_tensor_storage_adopt_cuda(void *pointer, int64_t device);
VN_API vn_storage *vn_tensor_storage_adopt_cuda_sized(void *pointer, int64_t device, int64_t bytes);
VN_API int64_t vn_tensor_storage_retain(vn_storage *s);
VN_API void *vn_tensor_storage_release(vn_storage *s);
VN_API int64_t vn_tensor_storage_device(const vn_storage *s);
VN_API void *vn_tensor_storage_data(const vn_storage *s);
VN_API vn_storage *vn_dyn_tensor_cuda_scratch_f32(int64_t n, int64_t device);
VN_API int64_t vn_dyn_tensor_cuda_count(void);
VN_API int64_t vn_dyn_cuda_seed_f64(void *pointer, int64_t n, double value, int64_t fourth);


/* ---- Budgets, workspaces and parallel loops -------------------------------- */

/* A budget caps the host and device bytes created on the threads it is
 * current on (-1: unlimited) and sets how many threads a parallel kernel may
 * use (1-32).  vn_tensor_budget_end writes the peaks and returns the refused
 * sides (bit 1 host, bit 2 device). */
VN_API int64_t vn_tensor_budget_begin_profile(int64_t host_limit, int64_t device_limit, int64_t threads);
VN_API int64_t vn_tensor_budget_begin(int64_t host_limit, int64_t device_limit);
VN_API int64_t vn_tensor_budget_attach(vn_budget *b);
VN_API vn_budget *vn_tensor_budget_current(void);
VN_API int64_t vn_tensor_budget_cpu_peak(void);
VN_API int64_t vn_tensor_budget_end(int64_t *peaks);

/* Workspaces cache storages released inside them for same-size requests. */
VN_API vn_workspace *vn_dyn_tensor_workspace_new(int64_t device, int64_t capacity);
VN_API int64_t vn_dyn_tensor_workspace_begin(vn_workspace *w);
VN_API int64_t vn_dyn_tensor_workspace_begin_generation(vn_workspace *w);
VN_API int64_t vn_dyn_tensor_workspace_end(vn_workspace *w);
VN_API int64_t vn_dyn_tensor_workspace_free(vn_workspace *w);
VN_API int64_t vn_dyn_tensor_workspace_hits(const vn_workspace *w);

/* Gradient blocks of host f64 tensors: callers hold the payload address. */
VN_API void *vn_tensor_gradient_new(int64_t bytes, vn_storage *s);
VN_API int64_t vn_tensor_gradient_retain(void *payload);
VN_API int64_t vn_tensor_gradient_release(void *payload);

/* Address of the calling thread's autodiff slot (one pointer, zero at thread
 * start, never touched by the runtime). */
VN_API void *vn_autodiff_thread_slot(void);


/* ---- Evaluator ------------------------------------------------------------- */

/* One op over dense buffers: 39 signed 64-bit words, shared with the GPU
 * backend's typed kernels.  param_a and param_b hold an f64 for some ops. */
typedef struct vn_broadcast_axis {
  int64_t extent, stride0, stride1;
} vn_broadcast_axis;

typedef union vn_op_param {
  int64_t i;
  double f;
} vn_op_param;

typedef struct vn_tensor_op {
  int64_t op, out_dtype, in0_dtype, in1_dtype, in2_dtype, count;
  int64_t rows, cols, inner, batch, shared_rhs;
  vn_op_param param_a, param_b;
  int64_t param_c, sub_op;
  vn_broadcast_axis axes[8];
} vn_tensor_op;

/* 0, or -1 when the descriptor or a buffer is refused.  Arithmetic is f64
 * whatever the storage type, rounded once on store. */
VN_API int64_t vn_tensor_eval(void *out, const void *in0, const void *in1, const void *in2, const vn_tensor_op *op);


/* Adds into dx the gradient of a softmax y along an axis of extent len and
 * stride inner, g being the upstream gradient: count f64 elements in groups
 * of len x inner.  causal > 0: group i's vectors use only their first
 * (i mod causal) + 1 entries and leave the rest of dx as it is.  0, or -1
 * (nothing written) for bad extents or no memory for a copy. */
VN_API int64_t vn_tensor_softmax_backward_f64(double *dx, const double *y, const double *g, int64_t count, int64_t len,
                                              int64_t inner, int64_t causal);
/* The 32-bit xorshift state (13, 17, 5) after n x m steps; 0 for a state
 * outside 1 .. 2^32 - 1 or a negative count. */
VN_API int64_t vn_tensor_rng_skip(int64_t state, int64_t n, int64_t m);


/* ---- Op front ends ---------------------------------------------------------- */

/* Each runs one operation on tensors of one device (or all on the host) and
 * returns a new tensor, or null without leaving anything behind.  On a GPU
 * device the backend's current device is switched for the call and restored.
 *
 * vn_dyn_tensor_apply: op 1 convert, 2-5 add, subtract, multiply, divide
 * (broadcasting), 6 matrix product (batched, broadcast leading axes), 7 linear
 * (a x b + bias c), 8 transpose of the last two axes (copied), 9-11 ReLU, GELU,
 * sigmoid, 12 softmax over the last axis, 16 MSE gradient, 17 ReLU backward,
 * 18 a - s x b with c pointing at the double s, 21 softmax backward, 23 softmax
 * cross-entropy gradient, 146 sum, 147 mean, 150 MSE, 151 softmax
 * cross-entropy (each to one element), 166 view with the last two axes
 * exchanged. */
VN_API vn_tensor *vn_dyn_tensor_apply(int64_t op, int64_t out_dtype, const vn_tensor *a, const vn_tensor *b,
                                      const void *c);
/* op 163 index select, 164 index copy (values required), 165 mask select
 * (index is a byte mask of src's shape). */
VN_API vn_tensor *vn_dyn_tensor_select(int64_t op, const vn_tensor *src, int64_t axis, const vn_tensor *index,
                                       const vn_tensor *values);
/* A rows x K sparse matrix in CSR form (host int32 arrays) times dense [K, N]. */
VN_API vn_tensor *vn_dyn_tensor_csr_matmul(const vn_tensor *nz_values, const vn_tensor *dense, const int32_t *row_ptr,
                                           const int32_t *col_idx, int64_t rows, int64_t nnz);
/* relu(x . w + bias), all f32. */
VN_API vn_tensor *vn_dyn_tensor_affine_relu(const vn_tensor *x, const vn_tensor *w, const vn_tensor *bias);
/* op 13 sum, 14 mean, 15 MSE of a against b, 22 softmax cross-entropy: one
 * double written to out; 0 or -1 (or the backend's failure). */
VN_API int64_t vn_dyn_tensor_reduce(int64_t op, const vn_tensor *a, const vn_tensor *b, double *out);

/* Row normalisation over the last axis (L elements): op 27 RMS norm (x, w),
 * 28 layer norm (x, w, b), 29 and 30 their x gradients (x, w, dy), 31 and 32
 * their weight gradients (x, dy), 33 the bias gradient (dy).  epsilon points
 * at a finite double above 0 (op 33 ignores it). */
VN_API vn_tensor *vn_dyn_tensor_norm(int64_t op, int64_t out_dtype, const vn_tensor *x, const vn_tensor *second,
                                     const vn_tensor *third, const double *epsilon);
/* The double parameter of a normalisation output (its epsilon) or of a
 * rotary output (its base); 0.0 for null.  One function, two names. */
VN_API double vn_dyn_tensor_norm_epsilon(const vn_tensor *t);
VN_API double vn_dyn_tensor_rope_base(const vn_tensor *t);

/* Rotary position embedding over the last two axes (positions, even width):
 * op 34 forward, 35 inverse; position p turns by (offset + p) x base^(-2k/D). */
VN_API vn_tensor *vn_dyn_tensor_rope(int64_t op, const vn_tensor *x, int64_t offset, const double *base);

/* Where the elements of one rotary operand lie, in f64 elements. */
typedef struct vn_rope_layout {
  int64_t batch, heads, positions, width;
  int64_t batch_stride, head_stride, position_stride, value_stride;
  int64_t offset, position_offset;
} vn_rope_layout;

/* A strided rotary input: the last two axes are positions and values. */
typedef struct vn_rope_transform_desc {
  int64_t ndim, count, offset, position_offset;
  int64_t shape[8], strides[8];
} vn_rope_transform_desc;

/* Rotates data1 (and data2 when given) forward in place; 0 or -1. */
VN_API int64_t vn_tensor_rope_f64(double *data1, double *data2, const vn_rope_layout *layout1,
                                  const vn_rope_layout *layout2, const double *base);
/* mode 0 writes the rotation of x into the dense out; mode 1 adds the
 * inverse rotation into it.  0 or -1. */
VN_API int64_t vn_tensor_rope_transform_f64(double *out, const double *x, const vn_rope_transform_desc *desc,
                                            const double *base, int64_t mode);
/* 1 / sqrt(x + epsilon) of an f32 tensor; null for a negative or non-finite element. */
VN_API vn_tensor *vn_dyn_tensor_rsqrt(const vn_tensor *x, double epsilon);

/* Convolution and max pooling over NCHW tensors: op 152 forward (x, w, bias
 * or null; p1 pad, p2 stride), 153 input gradient and 154 weight gradient
 * (x, w, upstream; p1 pad, p2 stride), 155 bias gradient (upstream), 156
 * max-pool forward and 157 its input gradient (x, then upstream for 157;
 * p1 KH, p2 KW, p3 stride).  A new tensor, or null. */
VN_API vn_tensor *vn_dyn_tensor_vision(int64_t op, const vn_tensor *a, const vn_tensor *b, const vn_tensor *c,
                                       int64_t p1, int64_t p2, int64_t p3);

/* Strided operands as the backend's strided kernels receive them: strides
 * in elements from the operand's first element; ndim 0 marks a dense one. */
typedef struct vn_strided_layout {
  int64_t ndim;
  int64_t shape[8];
  int64_t strides[8];
  int64_t dtype;
} vn_strided_layout;

typedef struct vn_layout_pair {
  int64_t ndim_a, ndim_b;
  int64_t shape_a[8], strides_a[8];
  int64_t shape_b[8], strides_b[8];
} vn_layout_pair;

/* The two factors and the bias of a matrix product. */
typedef struct vn_layout_triple {
  vn_strided_layout a, b, bias;
} vn_layout_triple;

/* One strided matrix product: bias_dtype 0 means none. */
typedef struct vn_gemm_desc {
  int64_t m, k, n;
  int64_t a_dtype, b_dtype, out_dtype, bias_dtype, reserved;
  int64_t a_row_stride, a_col_stride, b_row_stride, b_col_stride, bias_stride;
} vn_gemm_desc;


/* ---- Attention ---------------------------------------------------------------- */

/* Scaled dot-product attention, softmax(q k^T / sqrt(D)) v.  Operands of rank
 * 2 [S, D], 3 [B, S, D] or 4 [B, H, S, D]; k and v of rank 4 have Hkv heads,
 * Hkv dividing H, query head h reading kv head h / (H / Hkv).  causal 0: every
 * query row sees every key; c > 0: row i sees keys 0 .. min(Skv, i + c) - 1
 * (1 is the lower triangle, Skv - Sq + 1 for the last Sq positions of a longer
 * sequence).  op 36 gives the attention, 37, 38, 39 the gradients of q, k, v
 * for the upstream gradient grad_out (null for op 36).  The result keeps
 * causal, which vn_dyn_tensor_sdpa_causal reads. */
VN_API vn_tensor *vn_dyn_tensor_sdpa(int64_t op, int64_t out_dtype, const vn_tensor *q, const vn_tensor *k,
                                     const vn_tensor *v, const vn_tensor *grad_out, int64_t causal);
/* The integer parameter of an attention result (its causal value) or of a
 * rotary output (its position offset); 0 for null.  One function, two names. */
VN_API int64_t vn_dyn_tensor_sdpa_causal(const vn_tensor *t);
VN_API int64_t vn_dyn_tensor_rope_offset(const vn_tensor *t);
/* Ops 36-39 of a descriptor over dense host buffers (grad_out in the dtype of
 * sub_op); 0 or -1. */
VN_API int64_t vn_tensor_eval_sdpa(void *out, const void *q, const void *k, const void *v, const void *grad_out,
                                   const vn_tensor_op *op);

/* Strided f64 operands of the two f64 exports.  causal nonzero means 1;
 * offsets and strides in elements, strides in the order batch, head,
 * sequence, feature.  The output and the upstream gradient are dense
 * [B, H, Sq, Dv]; the gradients dense [B, H, Sq, D], [B, Hkv, Skv, D] and
 * [B, Hkv, Skv, Dv]. */
typedef struct vn_sdpa_desc {
  int64_t causal;
  int64_t q_offset, k_offset, v_offset;
  int64_t batch, heads, kv_heads, q_len, kv_len, dim, value_dim;
  int64_t q_strides[4], k_strides[4], v_strides[4];
} vn_sdpa_desc;

VN_API int64_t vn_tensor_sdpa_f64(double *out, const double *q, const double *k, const double *v,
                                  const vn_sdpa_desc *desc);
/* Adds the gradients into dq, dk, dv (each may be null, not all three). */
VN_API int64_t vn_tensor_sdpa_grad_f64(double *dq, double *dk, double *dv, const double *q, const double *k,
                                       const double *v, const double *grad_out, const vn_sdpa_desc *desc);

/* Int8 key-value caches: f32 tensors [1, Hkv, C, W] whose rows are one f32
 * scale and D signed bytes, W = (D + 3) / 4 + 1 words.  append quantises the
 * f32 rows [1, Hkv, T, D] into cache rows pos .. pos + T - 1 (0 or -1; a row
 * holding an infinity or NaN stops it, the rows before it stay written).
 * attention gives f32 [1, Hq, Tq, D] where query row i sees the pos + i + 1
 * first cached rows. */
VN_API int64_t vn_dyn_tensor_kv8_append(vn_tensor *cache, const vn_tensor *rows, int64_t pos);
VN_API vn_tensor *vn_dyn_tensor_kv8_attention(const vn_tensor *q, const vn_tensor *kcache, const vn_tensor *vcache,
                                              int64_t pos);

/* Paged attention: page p of the sequence is table[p * stride], a pair of
 * page tensors [1, Hkv, Lp, width] of kind 0 (f32 rows of D), 1 (f16 rows of
 * D) or 2 (int8 cache rows of W words).  pages is how many pages the sequence
 * may use, so the table holds at least (pages - 1) x stride + 1 entries; the
 * first ceil((past + Tq) / Lp) are read.  Query row i sees past + i + 1 rows. */
typedef struct vn_paged_page_pair {
  vn_tensor *k, *v;
} vn_paged_page_pair;

VN_API vn_tensor *vn_dyn_tensor_paged_attention(const vn_tensor *q, const vn_paged_page_pair *table, int64_t pages,
                                                int64_t stride, int64_t past, int64_t kind);

/* ---- Views, transfers and shape helpers ------------------------------------ */

VN_API vn_tensor *vn_dyn_tensor_reshape(const vn_tensor *t, int64_t ndim, const int64_t *shape);
VN_API vn_tensor *vn_dyn_tensor_reshape_view(const vn_tensor *t, int64_t ndim, const int64_t *shape);
VN_API vn_tensor *vn_dyn_tensor_slice(const vn_tensor *t, int64_t axis, int64_t start, int64_t stop, int64_t step);
VN_API vn_tensor *vn_dyn_tensor_swap_axes(const vn_tensor *t, int64_t i, int64_t j);
VN_API vn_tensor *vn_dyn_tensor_retain(const vn_tensor *t);
VN_API vn_tensor *vn_dyn_tensor_detach(const vn_tensor *t);
VN_API vn_tensor *vn_dyn_tensor_share_f32(int64_t ndim, const int64_t *shape, vn_storage *storage, vn_storage *gradient_storage);
VN_API vn_tensor *vn_dyn_tensor_share_f32_view(const vn_tensor *t, vn_storage *gradient_storage);
VN_API vn_tensor *vn_dyn_tensor_share_f64(int64_t ndim, const int64_t *shape, vn_storage *storage, const void *data, void *gradient_block);
VN_API vn_tensor *vn_dyn_tensor_share_f64_layout(int64_t ndim, const int64_t *shape, const int64_t *strides, int64_t offset,
                                                 vn_storage *storage, const void *data, void *gradient_block);
VN_API vn_storage *vn_dyn_tensor_f32_storage(const vn_tensor *t, int64_t which);
VN_API int64_t vn_dyn_tensor_f32_fill_view(vn_tensor *t, double value);
VN_API int64_t vn_dyn_tensor_f64_fill_device_view(vn_tensor *t, double value);
/* to_device 0: to the host; otherwise to `device` (-1: the backend's current one). */
VN_API vn_tensor *vn_dyn_tensor_transfer(const vn_tensor *t, int64_t to_device, int64_t device);
VN_API vn_tensor *vn_dyn_tensor_device_copy(const vn_tensor *t, int64_t device);
/* 1-D f32 tensor of n elements in a temporary file that disappears with it. */
VN_API vn_tensor *vn_dyn_tensor_file_f32(const vn_tensor *source, int64_t n);
VN_API int64_t vn_dyn_tensor_is_file_backed(const vn_tensor *t);


/* ---- Row kernels (velt_ai_) ------------------------------------------------ */

/* Numeric kernels over plain row-major arrays, on the calling thread, without
 * allocation.  0 on success, -1 (nothing written) for a null array, a count
 * below 1 or extents whose byte sizes could overflow.  Every sum starts at 0
 * and adds its terms in increasing index order, each product rounded first, so
 * results are the same on every processor.  The two float arguments are read
 * from the low 32 bits of their position. */
VN_API int64_t velt_ai_dot_f32(const float *a, const float *b, int64_t n, float *out);
VN_API int64_t velt_ai_matmul_f32(float *out, const float *a, const float *b, int64_t m, int64_t n, int64_t k);
VN_API int64_t velt_ai_matmul_f64(double *out, const double *a, const double *b, int64_t m, int64_t n, int64_t k);
/* out[i, j] = sum over k of (b[k, j] * s[j]) * a[i, k]; s[j] = scale[j], 1 without
 * a scale array, 0 where scale[j] is NaN. */
VN_API int64_t velt_ai_matmul_i8_f64(double *out, const double *a, const int8_t *b, const double *scale,
                                     int64_t m, int64_t n, int64_t k);
/* out = x / sqrt(mean(x^2) + eps) per row, times weight when given; eps that is
 * NaN, 0 or negative is 1e-5. */
VN_API int64_t velt_ai_rmsnorm_rows_f32(float *out, const float *x, const float *weight, int64_t rows, int64_t cols,
                                        float eps);
VN_API int64_t velt_ai_rmsnorm_rows_f64(double *out, const double *x, const double *weight, int64_t rows,
                                        int64_t cols, double eps);
/* Rotates the pairs (i, i+1) of q and k in place by position * base^(-i/dim);
 * dim must be even; base NaN or at most 1 is 10000. */
VN_API int64_t velt_ai_rope_f64(double *q, double *k, int64_t position, int64_t dim, double base);
/* out may equal x.  A row whose exponential sum is not positive becomes uniform. */
VN_API int64_t velt_ai_softmax_rows_f64(double *out, const double *x, int64_t rows, int64_t cols);
VN_API int64_t velt_ai_vec_add_f32(float *out, const float *a, const float *b, int64_t n);
VN_API int64_t velt_ai_vec_mul_f32(float *out, const float *a, const float *b, int64_t n);
/* out[i] = alpha * x[i] + y[i], the product rounded before the sum. */
VN_API int64_t velt_ai_vec_axpy_f32(float *out, const float *y, const float *x, float alpha, int64_t n);

/* ---- BPE tokenizer --------------------------------------------------------- */

/* Byte-level BPE over merge rules {left, right, merged}; the program keeps the
 * vocabulary and passes the ids of the 256 single-byte tokens to each encode.
 * A table is read-only once built and may be shared by encoding threads. */
typedef struct vn_bpe_table vn_bpe_table;

/* rules: count triples of int32; rank = position + 1.  Null for a bad id, a
 * merged id equal to a part, or a repeated pair. */
VN_API vn_bpe_table *vn_bpe_new(const int32_t *rules, int64_t count, int64_t vocab_size);
VN_API int64_t vn_bpe_free(vn_bpe_table *table);
/* Pre-tokenises like Qwen2 and merges each piece; the number of ids written, or
 * -1 (text above 16,384 bytes, output too small, no memory).  Invalid UTF-8 is
 * encoded from its raw bytes. */
VN_API int64_t vn_bpe_encode_qwen2(const vn_bpe_table *table, const int32_t *byte_ids, const char *text,
                                   int64_t length, int32_t *out, int64_t capacity);
/* Byte-level characters back to raw bytes: the byte count, or -1. */
VN_API int64_t vn_bpe_decode(const char *text, int64_t length, uint8_t *out, int64_t capacity);
/* The raw byte (0 to 255) of exactly one byte-level character, or -1. */
VN_API int64_t vn_bpe_base_byte(const char *text, int64_t length);

/* ---- Quantised layers and optimizers --------------------------------------- */

/* Weights in 8 bits with one scale per block of 32 values.  A q8 matrix of
 * R x C values is an f16 byte container of R*C/32 blocks of 17 elements (an
 * f16 scale, then 32 signed bytes), cut from the values in row-major order.
 * An int8 matrix for K inputs and N outputs is an f32 byte container: the
 * canonical form holds N rows of ceil(K/32) blocks of 9 words (an f32 scale,
 * then 32 signed bytes); the interleaved form, [N/8, 68 x blocks], holds
 * eight rows at a time for processors with AVX-VNNI.  Every function returns
 * a new tensor, or null. */
VN_API vn_tensor *vn_dyn_tensor_int8_pack(const vn_tensor *w);
VN_API vn_tensor *vn_dyn_tensor_int8_canonical(const vn_tensor *w, int64_t k, int64_t n);
VN_API vn_tensor *vn_dyn_tensor_int8_expand(const vn_tensor *w, int64_t k, int64_t n);
/* mode 1 the interleaved form where the processor and the scales allow it,
 * else (and with mode 0) the canonical one. */
VN_API vn_tensor *vn_dyn_tensor_int8_pack_q8_profile(const vn_tensor *q, int64_t k, int64_t n, int64_t mode);
VN_API vn_tensor *vn_dyn_tensor_int8_pack_q8_rows(const vn_tensor *q, int64_t k, int64_t n);
/* y = x . W + bias over the last axis of x, then ReLU when relu is 1. */
VN_API vn_tensor *vn_dyn_tensor_int8_linear(const vn_tensor *x, const vn_tensor *w, const vn_tensor *bias, int64_t k,
                                            int64_t relu);

/* y = x . W + bias with W a q8 matrix [K, N], or [N, K] for output_rows. */
VN_API vn_tensor *vn_dyn_tensor_q8_linear(const vn_tensor *x, const vn_tensor *w, const vn_tensor *bias, int64_t k);
VN_API vn_tensor *vn_dyn_tensor_q8_output_rows(const vn_tensor *x, const vn_tensor *w, const vn_tensor *bias,
                                               int64_t k);
/* Rows ids[i] of a q8 table [vocab, dim] as f32 [n, dim]. */
VN_API vn_tensor *vn_dyn_tensor_q8_embedding(const vn_tensor *table, const vn_tensor *ids, int64_t vocab, int64_t dim);
VN_API vn_tensor *vn_dyn_tensor_q8_expand(const vn_tensor *q, int64_t rows, int64_t cols);

/* y = x . W + bias with W [K, N] in NormalFloat4 codes (an f32 word
 * container on the host: codes, absmax bytes, f32 scales).  The result keeps
 * the weights alive for the backward pass. */
VN_API vn_tensor *vn_dyn_tensor_nf4_linear(const vn_tensor *x, const vn_tensor *w, const vn_tensor *bias);

/* One optimizer step: kind 1 SGD with momentum, 2 Adam (step is 1-based). */
typedef struct vn_optimizer_hyper {
  double lr, wd, beta1, beta2, eps;
  int64_t step;
} vn_optimizer_hyper;

/* 0, or non-zero with nothing written (host) or the backend's result. */
VN_API int64_t vn_dyn_tensor_optimizer_step(int64_t kind, vn_tensor *param, const vn_tensor *grad, vn_tensor *m,
                                            vn_tensor *v, const vn_optimizer_hyper *hyper);
/* A device parameter whose m and v stay in host memory, streamed through a
 * device scratch of `chunk` elements; chunks before a failure stay updated. */
VN_API int64_t vn_dyn_tensor_optimizer_host_pages(int64_t kind, vn_tensor *param, const vn_tensor *grad, vn_tensor *m,
                                                  vn_tensor *v, int64_t chunk, const vn_optimizer_hyper *hyper);

/* ---- Gradient buffers and the tape ----------------------------------------- */

/* A program keeps its own tape; these exports give it each tensor's gradient
 * buffer (f32 for f16, bf16 and f32 tensors, f64 for f64 ones), the values a
 * backward pass keeps, and the additions between gradients. */
typedef struct vn_grad_merge_pair {
  vn_tensor *destination;
  vn_tensor *source;
} vn_grad_merge_pair;

/* 0 when the tensor has a zeroed gradient buffer afterwards (an existing one
 * is kept), -1 otherwise; host f64 tensors get theirs through attach. */
VN_API int64_t vn_dyn_tensor_track_buffer(vn_tensor *t);
VN_API int64_t vn_dyn_tensor_track_f32(vn_tensor *t);
/* which 0: the values storage, else the gradient's; not retained. */
VN_API vn_storage *vn_dyn_tensor_tape_storage(const vn_tensor *t, int64_t which);
/* A retained storage of the values, dense from element 0 (shared or copied). */
VN_API vn_storage *vn_dyn_tensor_tape_values(const vn_tensor *t);
VN_API int64_t vn_dyn_tensor_tape_width(const vn_tensor *t);
/* A new tensor over the gradient storage, freed with vn_dyn_tensor_free. */
VN_API vn_tensor *vn_dyn_tensor_adjoint_buffer(const vn_tensor *t);
VN_API vn_tensor *vn_dyn_tensor_adjoint_f32(const vn_tensor *t);
/* Gives a host f64 tensor a gradient block (one reference taken). */
VN_API int64_t vn_dyn_tensor_attach(vn_tensor *t, void *payload);
VN_API int64_t vn_dyn_tensor_require_untracked(const vn_tensor *a, const vn_tensor *b, const vn_tensor *c);
/* destination += source: dense f32 tensors of one shape on one device. */
VN_API int64_t vn_dyn_tensor_f32_accumulate(vn_tensor *destination, const vn_tensor *source);
/* Each destination gradient += its source gradient, the two sides on two
 * different devices (one may be the host), in batches. */
VN_API int64_t vn_dyn_tensor_merge_grads(const vn_grad_merge_pair *pairs, int64_t count);

/* ---- Backward plans ---------------------------------------------------------- */

/* A recorded op's backward plan: checked once, immutable, independent of the
 * tensors it was made from. */
typedef struct vn_vjp_plan vn_vjp_plan;

/* A new plan for op over out and its inputs (b and c may be null), or NULL. */
VN_API vn_vjp_plan *vn_dyn_tensor_vjp_plan(int64_t op, const vn_tensor *out, const vn_tensor *a, const vn_tensor *b,
                                           const vn_tensor *c);
VN_API int64_t vn_dyn_tensor_vjp_free(vn_vjp_plan *plan);
/* The tensor's element base when the backward reads it through its own
 * strides, else NULL (pass dense values instead). */
VN_API void *vn_dyn_tensor_vjp_source(const vn_tensor *t, const vn_vjp_plan *plan);

/* Runs a plan: adds the gradients of the op's inputs, from the gradient of
 * its output, into a_grad, b_grad and c_grad (each may be null: not wanted).
 * Sources are dense values, or the element bases vn_dyn_tensor_vjp_source
 * gave; out_values are the forward output's.  Running a plan twice adds
 * twice.  0, -1, or a failing backend call's result. */
VN_API int64_t vn_dyn_tensor_vjp_with_third(const vn_vjp_plan *plan, const void *a, const void *b, const void *c,
                                            const void *out_values, const void *out_grad, void *a_grad, void *b_grad,
                                            void *c_grad);
/* The same without a third source. */
VN_API int64_t vn_dyn_tensor_vjp(const vn_vjp_plan *plan, const void *a, const void *b, const void *out_values,
                                 const void *out_grad, void *a_grad, void *b_grad, void *c_grad);

/* The softmax cross-entropy backward over count f64 logits and soft targets
 * in rows of n: adds into a_grad and b_grad (either may be null) for the
 * loss gradient *out_grad.  -1, adding nothing, for a bad row. */
VN_API int64_t vn_dyn_tensor_classification_backward_f64(double *a_grad, double *b_grad, const double *logits,
                                                         const double *targets, const double *out_grad, int64_t count,
                                                         int64_t n);
/* The normalisation backward over f64 rows (centred: layer norm, else RMS
 * norm): adds into x_grad, weight_grad and bias_grad (each may be null). */
VN_API int64_t vn_dyn_tensor_norm_backward_f64(double *x_grad, double *weight_grad, double *bias_grad, const double *x,
                                               const double *weight, const double *out_grad, int64_t rows,
                                               int64_t row_length, double epsilon, int64_t centred);

/* ---- GPU backend forwarders (vn_native_vl_) -------------------------------- */

/* One export per entry vl_<name> of the backend library libvlgpu.so, loaded
 * once from the running program's directory.  Arguments pass through
 * unchanged.  Without the backend (or the entry): backend_kind, device_count,
 * mem_free, mem_total and malloc return 0, the two norm_owned kernels -2,
 * every other function -1 after one message on standard error per process.
 * Functions listed with VN_ANY_ARGS take what the backend entry takes. */
#ifdef __cplusplus
#define VN_ANY_ARGS ...
#else
#define VN_ANY_ARGS
#endif
VN_API int64_t vn_native_vl_cuda_backend_kind(void);
VN_API int64_t vn_native_vl_cuda_copy_rows_on(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_cuda_current_device(void);
VN_API int64_t vn_native_vl_cuda_device_count(void);
VN_API int64_t vn_native_vl_cuda_free(void *pointer);
VN_API int64_t vn_native_vl_cuda_free_on(void *pointer, int64_t device);
VN_API void *vn_native_vl_cuda_malloc(int64_t bytes);
VN_API int64_t vn_native_vl_cuda_mem_free(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_cuda_mem_total(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_cuda_memcpy(void *dst, const void *src, int64_t bytes, int64_t kind);
VN_API int64_t vn_native_vl_cuda_memcpy_on(void *dst, const void *src, int64_t bytes, int64_t kind, int64_t device);
VN_API int64_t vn_native_vl_cuda_memcpy_peer(void *dst, int64_t dst_device, const void *src, int64_t src_device, int64_t bytes);
VN_API int64_t vn_native_vl_cuda_profiler(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_cuda_set_device(int64_t device);
VN_API int64_t vn_native_vl_cuda_sync(void);
VN_API int64_t vn_native_vl_gpu_activation_accumulate_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_adam_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_add(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_add_bias_f32(void *out, const void *bias, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_add_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_add_scalar_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_affine_relu(const void *x, const void *w, const void *bias, void *out, int64_t rows, int64_t k, int64_t n);
VN_API int64_t vn_native_vl_gpu_argmax_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_argmax_rows_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_axis_index(void *out, const void *src, const void *index, const void *values, int64_t outer, int64_t extent, int64_t inner, int64_t length, int64_t elem_size, int64_t index_size);
VN_API int64_t vn_native_vl_gpu_axpy_f32(void *y, const void *x, double scale, int64_t n);
VN_API int64_t vn_native_vl_gpu_batchnorm_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_cached_attention_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_causal_mask_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_clamp_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv1d_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv1d_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv2d_accumulate_f32(const void *grad_out, const void *x, const void *w, void *grad_in, void *grad_w, void *grad_b, int64_t n, int64_t c, int64_t h, int64_t width, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride);
VN_API int64_t vn_native_vl_gpu_conv2d_accumulate_f64(const void *grad_out, const void *x, const void *w, void *grad_in, void *grad_w, void *grad_b, int64_t n, int64_t c, int64_t h, int64_t width, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride);
VN_API int64_t vn_native_vl_gpu_conv2d_bias_grad_f32(const void *grad_out, void *out, int64_t n, int64_t c, int64_t h, int64_t width);
VN_API int64_t vn_native_vl_gpu_conv2d_bias_grad_f64(const void *grad_out, void *out, int64_t n, int64_t c, int64_t h, int64_t width);
VN_API int64_t vn_native_vl_gpu_conv2d_f32(const void *x, const void *w, const void *bias, void *out, int64_t n, int64_t c, int64_t h, int64_t width, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride);
VN_API int64_t vn_native_vl_gpu_conv2d_f64(const void *x, const void *w, const void *bias, void *out, int64_t n, int64_t c, int64_t h, int64_t width, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride);
VN_API int64_t vn_native_vl_gpu_copy_f32(const void *src, void *dst, int64_t n);
VN_API int64_t vn_native_vl_gpu_cross_entropy_accumulate_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_cross_entropy_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_cross_entropy_cached_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_cross_entropy_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_csr_floating(const void *indices, const void *values, const void *dense, void *out, const void *out_grad, void *values_grad, void *dense_grad, int64_t rows, int64_t k, int64_t n, int64_t nnz, int64_t dtype);
VN_API int64_t vn_native_vl_gpu_decoder_embed_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_decoder_graph_create(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_decoder_graph_create_v2(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_decoder_graph_free(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_decoder_graph_next(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_decoder_graph_words(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_decoder_graph_words_v2(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_decoder_next_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_decoder_sample_graph_create(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_decoder_sample_words(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_dropout_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_embedding_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_embedding_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_f32_to_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_f64_to_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_fill_f32(void *dst, int64_t n, double value);
VN_API int64_t vn_native_vl_gpu_gelu(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gelu_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gelu_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gemm_f32(const void *a, const void *b, void *out, int64_t m, int64_t k, int64_t n, double alpha, double beta);
VN_API int64_t vn_native_vl_gpu_gemm_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gemm_nt_f32(const void *a, const void *b, void *out, int64_t m, int64_t k, int64_t n, double alpha, double beta);
VN_API int64_t vn_native_vl_gpu_gemm_tn_f32(const void *a, const void *b, void *out, int64_t m, int64_t k, int64_t n, double alpha, double beta);
VN_API int64_t vn_native_vl_gpu_gemv_relu_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gqa_rope_decode_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_grad_clip_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_graph_create(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_graph_free(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_graph_run(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_index_backward(const void *indices, const void *grad, void *a_grad, void *b_grad, const void *index_block);
VN_API int64_t vn_native_vl_gpu_info(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_int8_linear(const void *x, const void *w, const void *bias, void *out, void *scratch, int64_t m, int64_t k, int64_t n, int64_t relu);
VN_API int64_t vn_native_vl_gpu_inverse_std_f32(const void *x, void *out, void *scratch, int64_t n, double epsilon);
VN_API int64_t vn_native_vl_gpu_inverse_std_grad_f32(const void *values, const void *grad, void *x_grad, int64_t n);
VN_API int64_t vn_native_vl_gpu_kv8_append(void *cache, const void *rows, int64_t kv_heads, int64_t capacity, int64_t t, int64_t d, int64_t pos);
VN_API int64_t vn_native_vl_gpu_kv8_attention(const void *q, const void *kcache, const void *vcache, void *out, void *scores, int64_t q_heads, int64_t kv_heads, int64_t tq, int64_t capacity, int64_t d, int64_t past);
VN_API int64_t vn_native_vl_gpu_layer_norm(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_layernorm_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_layernorm_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_layernorm_into_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_leaky_relu_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mask_count(const void *mask, int64_t n);
VN_API int64_t vn_native_vl_gpu_mask_select(void *out, const void *src, const void *mask, int64_t n, int64_t selected, int64_t elem_size);
VN_API int64_t vn_native_vl_gpu_matmul_tiled(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_maxpool2d_accumulate_f32(const void *grad_out, const void *argmax, void *grad_in, int64_t n, int64_t c, int64_t h, int64_t width, int64_t oh, int64_t ow);
VN_API int64_t vn_native_vl_gpu_maxpool2d_accumulate_f64(const void *grad_out, const void *argmax, void *grad_in, int64_t n, int64_t c, int64_t h, int64_t width, int64_t oh, int64_t ow);
VN_API int64_t vn_native_vl_gpu_maxpool2d_f32(const void *x, void *out, void *argmax, int64_t n, int64_t c, int64_t h, int64_t width, int64_t kh, int64_t kw, int64_t stride);
VN_API int64_t vn_native_vl_gpu_maxpool2d_f64(const void *x, void *out, void *argmax, int64_t n, int64_t c, int64_t h, int64_t width, int64_t kh, int64_t kw, int64_t stride);
VN_API int64_t vn_native_vl_gpu_mse_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mse_loss_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mul(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mul_accumulate_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mul_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_nf4_linear(const void *x, const void *w, const void *bias, void *out, int64_t m, int64_t k, int64_t n, int64_t mode);
VN_API int64_t vn_native_vl_gpu_paged_attention(const void *q, const void *pairs, void *out, void *scratch, int64_t q_heads, int64_t kv_heads, int64_t tq, int64_t page_rows, int64_t d, int64_t past, int64_t kind, int64_t rows);
VN_API int64_t vn_native_vl_gpu_paged_attention_inline(const void *q, const void *pairs, void *out, int64_t q_heads, int64_t kv_heads, int64_t tq, int64_t page_rows, int64_t d, int64_t past, int64_t kind);
VN_API int64_t vn_native_vl_gpu_prefill_attention_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_prefill_embed_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_q8_embedding(const void *table, const void *ids, void *out, int64_t n, int64_t vocab, int64_t dim);
VN_API int64_t vn_native_vl_gpu_q8_linear(const void *x, const void *w, const void *bias, void *out, int64_t m, int64_t k, int64_t n);
VN_API int64_t vn_native_vl_gpu_q8_output_rows(const void *x, const void *w, const void *bias, void *out, int64_t m, int64_t k, int64_t n);
VN_API int64_t vn_native_vl_gpu_reduce_sum_cols_f32(const void *x, void *out, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_reduce_sum_cols_f64(const void *x, void *out, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_reduce_sum_sq_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_relu(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_relu_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_relu_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_rope_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sample_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sample_words(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_scale(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_scale_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sdpa_f32(const void *q, const void *k, const void *v, void *out, const void *grad_out, void *dq, void *dk, void *dv, const int64_t *dims, int64_t accumulate);
VN_API int64_t vn_native_vl_gpu_sdpa_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sdpa_host_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_seed_f64(void *pointer, int64_t n, double value, int64_t fourth);
VN_API int64_t vn_native_vl_gpu_sgd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sigmoid(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sigmoid_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sigmoid_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_slice4d_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_softmax(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_softmax_accumulate_f32(const void *grad, const void *values, void *out, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_softmax_f32(void *data, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_sub_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_tanh_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_tanh_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_activation_f32(const void *x, void *out, int64_t n, int64_t op);
VN_API int64_t vn_native_vl_gpu_typed_activation_f64(const void *x, void *out, int64_t n, int64_t op);
VN_API int64_t vn_native_vl_gpu_typed_binary_backward_f32(const void *a, const void *b, const void *grad, void *a_grad, void *b_grad, int64_t n, int64_t op, const void *plan);
VN_API int64_t vn_native_vl_gpu_typed_binary_backward_f64(const void *a, const void *b, const void *grad, void *a_grad, void *b_grad, int64_t n, int64_t op, const void *plan);
VN_API int64_t vn_native_vl_gpu_typed_binary_f32(const void *a, const void *b, void *out, int64_t n, int64_t op, const vn_tensor_op *descriptor);
VN_API int64_t vn_native_vl_gpu_typed_binary_f64(const void *a, const void *b, void *out, int64_t n, int64_t op, const vn_tensor_op *descriptor);
VN_API int64_t vn_native_vl_gpu_typed_cast_accumulate(const void *grad, void *x_grad, int64_t n, int64_t grad_width, int64_t x_width);
VN_API int64_t vn_native_vl_gpu_typed_cast_f32_family(const void *src, void *dst, int64_t n, int64_t src_dtype, int64_t dst_dtype);
VN_API int64_t vn_native_vl_gpu_typed_cast_f64(const void *src, void *dst, int64_t n, int64_t src_dtype, int64_t dst_dtype);
VN_API int64_t vn_native_vl_gpu_typed_cross_entropy_backward_f32(const void *logits, const void *targets, const void *grad, void *logits_grad, void *targets_grad, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_typed_cross_entropy_backward_f64(const void *logits, const void *targets, const void *grad, void *logits_grad, void *targets_grad, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_typed_cross_entropy_f32(const void *logits, const void *targets, void *out, int64_t rows, int64_t cols, int64_t f64_result);
VN_API int64_t vn_native_vl_gpu_typed_cross_entropy_f64(const void *logits, const void *targets, void *out, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_typed_gather(const void *src, void *dst, int64_t ndim, int64_t count, int64_t elem_size, const int64_t *layout);
VN_API int64_t vn_native_vl_gpu_typed_gemm_f32_family(const void *a, const void *b, void *out, const void *bias, int64_t m, int64_t k, int64_t n, int64_t a_dtype, int64_t b_dtype, int64_t out_dtype, int64_t bias_dtype, int64_t mode);
VN_API int64_t vn_native_vl_gpu_typed_gemm_f64(const void *a, const void *b, void *out, const void *bias, int64_t m, int64_t k, int64_t n, int64_t mode);
VN_API int64_t vn_native_vl_gpu_typed_gemm_strided(const void *a, const void *b, void *out, const void *bias, const vn_gemm_desc *desc);
VN_API int64_t vn_native_vl_gpu_typed_layout_fill_f32(void *dst, int64_t ndim, int64_t count, const int64_t *layout, int64_t value_bits);
VN_API int64_t vn_native_vl_gpu_typed_layout_fill_f64(void *dst, int64_t ndim, int64_t count, const int64_t *layout, int64_t value_bits);
VN_API int64_t vn_native_vl_gpu_typed_mixed_apply(const void *a, const void *b, void *out, const vn_tensor_op *descriptor);
VN_API int64_t vn_native_vl_gpu_typed_mixed_backward(const void *a, const void *b, const void *values, const void *grad, void *a_grad, void *b_grad, const vn_vjp_plan *plan);
VN_API int64_t vn_native_vl_gpu_typed_mse_backward_f32(const void *a, const void *b, const void *grad, void *a_grad, void *b_grad, int64_t n);
VN_API int64_t vn_native_vl_gpu_typed_mse_backward_f64(const void *a, const void *b, const void *grad, void *a_grad, void *b_grad, int64_t n);
VN_API int64_t vn_native_vl_gpu_typed_mse_f32(const void *a, const void *b, void *out, int64_t n, int64_t f64_result);
VN_API int64_t vn_native_vl_gpu_typed_mse_f64(const void *a, const void *b, void *out, int64_t n);
VN_API int64_t vn_native_vl_gpu_typed_norm_backward_f32(const void *x, const void *w, const void *dy, void *dx, void *dw, void *db, int64_t rows, int64_t cols, double epsilon, int64_t centred, int64_t accumulate);
VN_API int64_t vn_native_vl_gpu_typed_norm_backward_f64(const void *x, const void *w, const void *dy, void *dx, void *dw, void *db, int64_t rows, int64_t cols, double epsilon, int64_t centred, int64_t accumulate);
VN_API int64_t vn_native_vl_gpu_typed_norm_f32(const void *x, const void *w, const void *b, void *out, int64_t rows, int64_t cols, double epsilon);
VN_API int64_t vn_native_vl_gpu_typed_norm_f64(const void *x, const void *w, const void *b, void *out, int64_t rows, int64_t cols, double epsilon);
VN_API int64_t vn_native_vl_gpu_typed_norm_owned_f32(const void *x, const void *w, const void *b, void *out, int64_t rows, int64_t cols, double epsilon);
VN_API int64_t vn_native_vl_gpu_typed_norm_owned_f64(const void *x, const void *w, const void *b, void *out, int64_t rows, int64_t cols, double epsilon);
VN_API int64_t vn_native_vl_gpu_typed_optimizer_step(int64_t kind, int64_t dtype, void *param, const void *grad, void *m, void *v, int64_t count, const vn_strided_layout *layouts, const vn_optimizer_hyper *hyper);
VN_API int64_t vn_native_vl_gpu_typed_reduce_backward_f32(const void *grad, void *x_grad, int64_t n, int64_t mean);
VN_API int64_t vn_native_vl_gpu_typed_reduce_backward_f64(const void *grad, void *x_grad, int64_t n, int64_t mean);
VN_API int64_t vn_native_vl_gpu_typed_reduce_f32(const void *x, void *out, int64_t n, int64_t mean, int64_t f64_result);
VN_API int64_t vn_native_vl_gpu_typed_reduce_f64(const void *x, void *out, int64_t n, int64_t mean);
VN_API int64_t vn_native_vl_gpu_typed_rope_f32(const void *x, void *out, int64_t outer, int64_t positions, int64_t width, int64_t offset, double base, int64_t mode);
VN_API int64_t vn_native_vl_gpu_typed_rope_f64(const void *x, void *out, int64_t outer, int64_t positions, int64_t width, int64_t offset, double base, int64_t mode);
VN_API int64_t vn_native_vl_gpu_typed_rope_reduced(const void *x, void *out, int64_t outer, int64_t positions, int64_t width, int64_t offset, double base, int64_t mode, int64_t dtype);
VN_API int64_t vn_native_vl_gpu_typed_sdpa_f64(const void *q, const void *k, const void *v, void *out, const void *grad_out, void *dq, void *dk, void *dv, const int64_t *dims, int64_t accumulate);
VN_API int64_t vn_native_vl_gpu_typed_sgd_f32(const void *a, const void *b, void *out, int64_t n, double step);
VN_API int64_t vn_native_vl_gpu_typed_sgd_f64(const void *a, const void *b, void *out, int64_t n, double step);
VN_API int64_t vn_native_vl_gpu_typed_slice_accumulate(const void *grad, void *x_grad, int64_t n, int64_t inner, int64_t extent, int64_t start, int64_t step, int64_t length, int64_t width);
VN_API int64_t vn_native_vl_gpu_typed_softmax_backward_f64(const void *values, const void *grad, void *out, int64_t rows, int64_t cols, int64_t accumulate);
VN_API int64_t vn_native_vl_gpu_typed_softmax_f64(const void *x, void *out, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_typed_strided_apply(const void *a, const void *b, void *out, const vn_tensor_op *descriptor, const vn_layout_pair *layout);
VN_API int64_t vn_native_vl_gpu_typed_strided_backward(const void *a, const void *b, const void *values, const void *grad, void *a_grad, void *b_grad, const vn_vjp_plan *plan, const vn_layout_pair *layout);
VN_API int64_t vn_native_vl_gpu_typed_transpose_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_transpose_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_unary_backward_f32(const void *x, const void *values, const void *grad, void *x_grad, int64_t n, int64_t op, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_typed_unary_backward_f64(const void *x, const void *values, const void *grad, void *x_grad, int64_t n, int64_t op, int64_t rows, int64_t cols);
VN_API int64_t vn_native_vl_gpu_typed_vision_strided(int64_t op, int64_t dtype, const void *x, const void *w, const void *third, void *out, void *argmax, const void *geometry, const void *layout);
VN_API int64_t vn_native_vl_gpu_typed_vision_strided_backward(int64_t dtype, const void *grad, const void *x, const void *w, void *x_grad, void *w_grad, void *b_grad, const void *geometry, const vn_layout_triple *layout);
VN_API int64_t vn_native_vl_gpu_xavier_init_f32(VN_ANY_ARGS);

VN_END_DECLS

#endif /* VNRT_TENSOR_H */
