// Matrix products on the host: the evaluator's entry, the row body of the
// parallel loop and the register tiles of each processor level.
#pragma once

#include "tensor/tensor.h"

// ---- Matrix products ---------------------------------------------------------

// VN_OP_MATMUL, VN_OP_LINEAR and VN_OP_BATCHED_MATMUL.
int64_t vn_tensor_matmul(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op);

// The work record of vn_tensor_matmul_rows_f32: one all-f32 product.
struct vn_matmul_rows_job {
  float* out;
  const float* a;
  const float* b;
  const float* bias;  // null: none
  int64_t n, k;
  int32_t relu;  // nonzero: negative outputs become +0 (NaN stays)
};

// Output rows [first, end) of the job's product: the body of the
// parallel loop, each row computed whole by whichever thread runs it.
void vn_tensor_matmul_rows_f32(void* job, int64_t first, int64_t end);

// One product of any float dtypes, each pointer at the product's first
// element; every output is the sum over ascending k of the widened
// products in one f64 from +0, plus the bias, rounded once on store.
struct vn_matmul_product {
  void* out;
  const void* a;
  const void* b;
  const void* bias;
  int64_t out_dtype, a_dtype, b_dtype, bias_dtype;  // bias_dtype 0: none
  int64_t n, k;
  int32_t relu;
};

// Rows [first, end) of a product whose output shares no byte with its
// operands, in register tiles; false (nothing written) when its scratch
// memory cannot be had.
bool vn_tensor_matmul_tiles_avx2(const vn_matmul_product* p, int64_t first, int64_t end);
bool vn_tensor_matmul_tiles_avx512(const vn_matmul_product* p, int64_t first, int64_t end);
