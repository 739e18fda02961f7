// The matrix-product driver on a device: plain, linear and batched
// products as one product call per batch entry.  Batches are plain (a and b advance a matrix each),
// share one right matrix, or walk broadcast leading axes like an odometer;
// strided operands go to the strided kernel with their layouts, so views
// are read where they lie.
#include "tensor/tensor.h"

namespace {

const void* advance(const void* p, int64_t elements, int64_t dtype) {
  return p ? static_cast<const char*>(p) + vn_tensor_bytes(elements, dtype) : nullptr;
}

// Row and column strides of one factor: its layout's last two axes, or a
// dense matrix of `cols` columns.
void factor_strides(const vn_strided_layout& l, int64_t cols, int64_t* row, int64_t* col) {
  if (l.ndim == 0) {
    *row = cols;
    *col = 1;
    return;
  }
  *row = l.strides[l.ndim - 2];
  *col = l.strides[l.ndim - 1];
}

vn_gemm_desc gemm_desc_of(const vn_tensor_op* op, const vn_layout_triple* layout) {
  vn_gemm_desc g{};
  g.m = op->rows;
  g.k = op->inner;
  g.n = op->cols;
  g.a_dtype = op->in0_dtype;
  g.b_dtype = op->in1_dtype;
  g.out_dtype = op->out_dtype;
  g.bias_dtype = op->in2_dtype;
  if (!layout) return g;
  factor_strides(layout->a, op->inner, &g.a_row_stride, &g.a_col_stride);
  factor_strides(layout->b, op->cols, &g.b_row_stride, &g.b_col_stride);
  g.bias_stride = layout->bias.ndim != 0 ? layout->bias.strides[layout->bias.ndim - 1] : 1;
  return g;
}

}  // namespace

int64_t vn_dyn_apply_device_matmul(void* out, const void* a, const void* b, const void* bias, const vn_tensor_op* op,
                                   const vn_layout_triple* layout) {
  const int64_t m = op->rows, n = op->cols, k = op->inner, batches = op->batch;
  const int64_t ad = op->in0_dtype, bd = op->in1_dtype, od = op->out_dtype, cd = op->in2_dtype;
  const bool mixed = !(ad == VN_F32 && bd == VN_F32 && od == VN_F32 && (cd == 0 || cd == VN_F32));
  const bool walked = op->op == VN_OP_BATCHED_MATMUL;
  vn_broadcast_plan plan;
  // Checked against b's own dtype: its count is within that dtype's limit.
  if (walked && !vn_tensor_broadcast_plan(&plan, op, batches, m * k, k * n, bd)) return -1;
  const vn_gemm_desc desc = gemm_desc_of(op, layout);
  vn_broadcast_walk walk;
  vn_broadcast_walk_start(&walk);
  for (int64_t i = 0; i < batches; i++) {
    const int64_t oa = walked ? walk.o0 : i * m * k;
    const int64_t ob = walked ? walk.o1 : (op->shared_rhs == 1 ? 0 : i * k * n);
    void* o = static_cast<char*>(out) + vn_tensor_bytes(i * m * n, od);
    int64_t r;
    if (layout) {
      r = vn_native_vl_gpu_typed_gemm_strided(advance(a, vn_dyn_offset_through_layout(&layout->a, oa), ad),
                                              advance(b, vn_dyn_offset_through_layout(&layout->b, ob), bd), o, bias,
                                              &desc);
    } else if (od == VN_F64) {
      r = vn_native_vl_gpu_typed_gemm_f64(advance(a, oa, ad), advance(b, ob, bd), o, bias, m, k, n, 0);
    } else if (mixed) {
      r = vn_native_vl_gpu_typed_gemm_f32_family(advance(a, oa, ad), advance(b, ob, bd), o, bias, m, k, n, ad, bd, od,
                                                 cd, 0);
    } else {
      r = vn_native_vl_gpu_gemm_f32(advance(a, oa, ad), advance(b, ob, bd), o, m, k, n, 1.0, 0.0);
    }
    if (r != 0) return -1;
    if (walked) vn_broadcast_walk_next(&walk, &plan);
  }
  // The plain f32 product takes no bias: it is added once over the rows.
  if (bias && !layout && !mixed) return vn_native_vl_gpu_add_bias_f32(out, bias, m, n);
  return 0;
}
