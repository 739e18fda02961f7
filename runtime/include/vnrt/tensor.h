/* vnrt/tensor.h — vn_dyn_tensor_, vn_tensor_, velt_ai_, vn_bpe_ and the vn_native_vl_ GPU forwarders. */
#ifndef VNRT_TENSOR_H
#define VNRT_TENSOR_H

#include "api.h"

VN_BEGIN_DECLS

/* ---- Element types, tensor records and storage ----------------------------- */

/* ---- Budgets, workspaces and parallel loops -------------------------------- */

/* ---- Evaluator ------------------------------------------------------------- */

/* ---- Views, transfers and shape helpers ------------------------------------ */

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

VN_END_DECLS

#endif /* VNRT_TENSOR_H */
