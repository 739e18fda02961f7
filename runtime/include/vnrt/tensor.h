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
VN_API int64_t vn_native_vl_gpu_add_bias_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_add_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_add_scalar_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_affine_relu(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_argmax_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_argmax_rows_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_axis_index(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_axpy_f32(void *y, const void *x, double scale, int64_t n);
VN_API int64_t vn_native_vl_gpu_batchnorm_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_cached_attention_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_causal_mask_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_clamp_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv1d_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv1d_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv2d_accumulate_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv2d_accumulate_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv2d_bias_grad_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv2d_bias_grad_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv2d_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_conv2d_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_copy_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_cross_entropy_accumulate_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_cross_entropy_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_cross_entropy_cached_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_cross_entropy_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_csr_floating(VN_ANY_ARGS);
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
VN_API int64_t vn_native_vl_gpu_fill_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gelu(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gelu_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gelu_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gemm_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gemm_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gemm_nt_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gemm_tn_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gemv_relu_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_gqa_rope_decode_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_grad_clip_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_graph_create(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_graph_free(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_graph_run(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_index_backward(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_info(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_int8_linear(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_inverse_std_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_inverse_std_grad_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_kv8_append(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_kv8_attention(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_layer_norm(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_layernorm_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_layernorm_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_layernorm_into_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_leaky_relu_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mask_count(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mask_select(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_matmul_tiled(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_maxpool2d_accumulate_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_maxpool2d_accumulate_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_maxpool2d_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_maxpool2d_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mse_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mse_loss_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mul(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mul_accumulate_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_mul_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_nf4_linear(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_paged_attention(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_paged_attention_inline(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_prefill_attention_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_prefill_embed_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_q8_embedding(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_q8_linear(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_q8_output_rows(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_reduce_sum_cols_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_reduce_sum_cols_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_reduce_sum_sq_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_relu(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_relu_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_relu_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_rope_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sample_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sample_words(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_scale(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_scale_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sdpa_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sdpa_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sdpa_host_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_seed_f64(void *pointer, int64_t n, double value, int64_t fourth);
VN_API int64_t vn_native_vl_gpu_sgd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sigmoid(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sigmoid_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sigmoid_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_slice4d_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_softmax(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_softmax_accumulate_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_softmax_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_sub_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_tanh_bwd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_tanh_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_activation_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_activation_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_binary_backward_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_binary_backward_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_binary_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_binary_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_cast_accumulate(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_cast_f32_family(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_cast_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_cross_entropy_backward_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_cross_entropy_backward_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_cross_entropy_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_cross_entropy_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_gather(const void *src, void *dst, int64_t ndim, int64_t count, int64_t elem_size, const int64_t *layout);
VN_API int64_t vn_native_vl_gpu_typed_gemm_f32_family(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_gemm_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_gemm_strided(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_layout_fill_f32(void *dst, int64_t ndim, int64_t count, const int64_t *layout, int64_t value_bits);
VN_API int64_t vn_native_vl_gpu_typed_layout_fill_f64(void *dst, int64_t ndim, int64_t count, const int64_t *layout, int64_t value_bits);
VN_API int64_t vn_native_vl_gpu_typed_mixed_apply(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_mixed_backward(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_mse_backward_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_mse_backward_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_mse_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_mse_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_norm_backward_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_norm_backward_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_norm_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_norm_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_norm_owned_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_norm_owned_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_optimizer_step(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_reduce_backward_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_reduce_backward_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_reduce_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_reduce_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_rope_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_rope_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_rope_reduced(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_sdpa_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_sgd_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_sgd_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_slice_accumulate(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_softmax_backward_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_softmax_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_strided_apply(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_strided_backward(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_transpose_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_transpose_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_unary_backward_f32(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_unary_backward_f64(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_vision_strided(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_typed_vision_strided_backward(VN_ANY_ARGS);
VN_API int64_t vn_native_vl_gpu_xavier_init_f32(VN_ANY_ARGS);

VN_END_DECLS

#endif /* VNRT_TENSOR_H */
