// What the row kernels' portable and AVX2 files share.
//
// Each kernel here is the fast path of an export: its arguments have been
// checked and its output overlaps none of its inputs.  Every implementation
// gives the same bits: sums run in increasing index order with one
// accumulator per output and every product rounded before it is added, so
// the paths differ only in how many outputs they carry at once.
#pragma once

#include <cstdint>

#include "tensor/tensor.h"

struct vn_row_kernels {
  void (*vec_add_f32)(float* out, const float* a, const float* b, int64_t n);
  void (*vec_mul_f32)(float* out, const float* a, const float* b, int64_t n);
  void (*vec_axpy_f32)(float* out, const float* y, const float* x, float alpha, int64_t n);
  void (*matmul_f32)(float* out, const float* a, const float* b, int64_t m, int64_t n, int64_t k);
  void (*matmul_f64)(double* out, const double* a, const double* b, int64_t m, int64_t n, int64_t k);
  void (*matmul_i8_f64)(double* out, const double* a, const int8_t* b, const double* scale, int64_t m, int64_t n,
                        int64_t k);
};

extern const vn_row_kernels vn_row_kernels_portable;
extern const vn_row_kernels vn_row_kernels_avx2;
extern const vn_row_kernels vn_row_kernels_avx512;  // AVX-512 products, AVX2 elementwise

// The set the exports use: the one of the processor level in force.
const vn_row_kernels& vn_row_kernels_active();

// The AVX2 elementwise kernels, which the AVX-512 set shares.
void vn_vec_add_f32_avx2(float* out, const float* a, const float* b, int64_t n);
void vn_vec_mul_f32_avx2(float* out, const float* a, const float* b, int64_t n);
void vn_vec_axpy_f32_avx2(float* out, const float* y, const float* x, float alpha, int64_t n);

// The column scale of the int8 product: 1 without a scale array, 0 for NaN.
// Internal linkage: the AVX2 file must not lend its copy to the others.
static inline double vn_i8_column_scale(const double* scale, int64_t j) {
  if (!scale) return 1.0;
  double s = scale[j];
  return s != s ? 0.0 : s;
}
