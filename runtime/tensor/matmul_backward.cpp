// The backward passes of the matrix-like ops: matmul, linear and the
// batched broadcast matmul on the host and on a device, CSR times dense,
// and the NF4 linear layer.  Gradients are added, never written.
#include "tensor/autodiff.h"
#include "tensor/quant.h"

namespace {

// Adds each column's sum over the rows of g (one f64 sum in row order)
// into gc, in f64 or rounded to f32.
void column_sums(const void* g, void* gc, int64_t m, int64_t n, bool wide) {
  // Each column is summed to the end in f64 before gc is touched. For f32 gradients the sum is
  // rounded once and then added in f32, so small terms are not lost one row at a time.
  for (int64_t j = 0; j < n; j++) {
    double s = 0;
    for (int64_t r = 0; r < m; r++)
      s += wide ? static_cast<const double*>(g)[r * n + j] : static_cast<const float*>(g)[r * n + j];
    if (wide)
      static_cast<double*>(gc)[j] += s;
    else
      static_cast<float*>(gc)[j] += static_cast<float>(s);
  }
}

// The kernel family for one call. choose_path picks it once and each batch entry of that call uses
// it; the two entry functions treat the last host and last device case as their fallthrough.
enum class product_path { host_serial, host_parallel, host_f64, device_f32, device_f64, device_strided };

// a is m x k, b is k x n and the output is m x n. Gradients are f64 for an f64 output and f32
// otherwise, so a 16-bit operand steps by 2 bytes an element while its gradient steps by 4.
struct product_shape {
  int64_t m, n, k;
  int64_t a_size, b_size, width;  // element sizes of a and b, and of a gradient
};

const char* at(const void* p, int64_t elements, int64_t size) { return static_cast<const char*>(p) + elements * size; }
// A null gradient stays null whatever the offset, because the entry functions test the pointer to
// decide which product to skip.
char* at(void* p, int64_t elements, int64_t size) { return p ? static_cast<char*>(p) + elements * size : nullptr; }

// The row and column strides of a matrix operand: its layout's last two
// when it is strided, else those of a dense rows x cols matrix.
void matrix_strides(const vn_strided_layout& l, int64_t cols, int64_t* row, int64_t* col) {
  // For a dense 3 x 4 matrix the strides are 4 and 1, so element (2, 1) lies at 2 * 4 + 1 = 9.
  if (l.ndim >= 2) {
    *row = l.strides[l.ndim - 2], *col = l.strides[l.ndim - 1];
  } else {
    *row = cols, *col = 1;
  }
}

// One batch entry's products on the backend, strided or dense.
int64_t entry_on_device(const vn_vjp_call& c, product_path path, const product_shape& s, const void* a, const void* b,
                        const void* g, void* ga, void* gb) {
  const vn_vjp_plan* p = c.plan;
  const int64_t m = s.m, n = s.n, k = s.k, ad = p->op.in0_dtype, bd = p->op.in1_dtype;
  int64_t r = 0;
  if (path == product_path::device_strided) {
    // The dtype of g and of both gradients; 16-bit operands still have f32 gradients.
    const int64_t d = p->op.out_dtype == VN_F64 ? VN_F64 : VN_F32;
    if (ga) {
      // ga += g * b^T. The sizes are the product's rows, inner size and columns: m x n times n x
      // k. g is dense with row stride n, and the zero strides of b are placeholders filled in by
      // the next line.
      vn_gemm_desc desc{m, n, k, d, bd, d, 0, 1, n, 1, 0, 0, 1};
      matrix_strides(p->triple.b, n, &desc.b_row_stride, &desc.b_col_stride);
      r = vn_native_vl_gpu_typed_gemm_strided(g, b, ga, nullptr, &desc);
    }
    if (r == 0 && gb) {
      // gb += a^T * g, hence the sizes k, m, n. It runs only if the first product succeeded. Here
      // a is the operand whose strides are filled in, and g stays dense.
      vn_gemm_desc desc{k, m, n, ad, d, d, 0, 2, 0, 0, n, 1, 1};
      matrix_strides(p->triple.a, k, &desc.a_row_stride, &desc.a_col_stride);
      r = vn_native_vl_gpu_typed_gemm_strided(a, g, gb, nullptr, &desc);
    }
  } else if (path == product_path::device_f64) {
    if (ga) r = vn_native_vl_gpu_typed_gemm_f64(g, b, ga, nullptr, m, n, k, 1);
    if (r == 0 && gb) r = vn_native_vl_gpu_typed_gemm_f64(a, g, gb, nullptr, k, m, n, 2);
  } else {
    // Both scales 1: the product is added to what the gradient holds.
    if (ga)
      r = bd == VN_F32 ? vn_native_vl_gpu_gemm_nt_f32(g, b, ga, m, n, k, 1.0, 1.0)
                       : vn_native_vl_gpu_typed_gemm_f32_family(g, b, ga, nullptr, m, n, k, VN_F32, bd, VN_F32, 0, 1);
    if (r == 0 && gb)
      r = ad == VN_F32 ? vn_native_vl_gpu_gemm_tn_f32(a, g, gb, k, m, n, 1.0, 1.0)
                       : vn_native_vl_gpu_typed_gemm_f32_family(a, g, gb, nullptr, k, m, n, ad, VN_F32, VN_F32, 0, 2);
  }
  // Backend codes collapse to -1. When the second product fails, ga has already been added to and
  // is not rolled back.
  return r == 0 ? 0 : -1;
}

void entry_on_host(const vn_vjp_call& c, product_path path, const product_shape& s, const void* a, const void* b,
                   const void* g, void* ga, void* gb) {
  const int64_t m = s.m, n = s.n, k = s.k;
  switch (path) {
    case product_path::host_f64:
      vn_dyn_linear_backward_f64(static_cast<const double*>(a), static_cast<const double*>(b),
                                 static_cast<const double*>(g), static_cast<double*>(ga), static_cast<double*>(gb), m,
                                 n, k);
      return;
    case product_path::host_serial:
      vn_dyn_linear_backward_f32(static_cast<const float*>(a), static_cast<const float*>(b),
                                 static_cast<const float*>(g), static_cast<float*>(ga), static_cast<float*>(gb), m, n,
                                 k);
      return;
    default: {
      // Split by rows of the gradient being produced.
      const int64_t work = m * k * n;
      // ga has m rows, so the loop runs over m and no two ranges add to the same row.
      if (ga) {
        vn_linear_backward_job job{b, c.plan->op.in1_dtype, static_cast<const float*>(g), static_cast<float*>(ga), m, n,
                                   k};
        vn_tensor_parallel_for(m, work, vn_dyn_linear_backward_range_f32, &job);
      }
      // gb has k rows, so this loop runs over k instead. Splitting it by the m rows of a would
      // make threads add into the same elements of gb, since every row of a contributes to all of
      // it.
      if (gb) {
        vn_linear_backward_job job{a, c.plan->op.in0_dtype, static_cast<const float*>(g), static_cast<float*>(gb), m, n,
                                   k};
        vn_tensor_parallel_for(k, work, vn_dyn_linear_backward_range_half, &job);
      }
    }
  }
}

// The order of the tests matters: the all-f32 host case is settled first, then device beats host,
// strided beats dense, and f64 beats mixed. The buffer check looks at the whole call's pointers,
// before any batch offset.
product_path choose_path(const vn_vjp_call& c, int64_t mixed) {
  const vn_vjp_plan* p = c.plan;
  const bool wide = p->op.out_dtype == VN_F64, device = p->device >= 0;
  if (!device && !wide && !mixed && p->op.in0_dtype == VN_F32 && p->op.in1_dtype == VN_F32)
    return vn_dyn_vjp_buffers_ok(p, c.a, c.b, static_cast<const float*>(c.g), static_cast<const float*>(c.ga),
                                 static_cast<const float*>(c.gb), static_cast<const float*>(c.gc))
               ? product_path::host_parallel
               : product_path::host_serial;
  if (device) {
    // One strided operand is enough to take this path; the other, with ndim 0, gets dense strides
    // from matrix_strides. The path handles f64 as well, so it is tested before wide.
    if (p->triple.a.ndim != 0 || p->triple.b.ndim != 0) return product_path::device_strided;
    return wide ? product_path::device_f64 : product_path::device_f32;
  }
  if (wide) return product_path::host_f64;
  return mixed ? product_path::host_parallel : product_path::host_serial;
}

}  // namespace

int64_t vn_dyn_matmul_backward(const vn_vjp_call& c, int64_t mixed) {
  const vn_vjp_plan* p = c.plan;
  const vn_tensor_op& op = p->op;
  const bool wide = op.out_dtype == VN_F64, device = p->device >= 0;
  const product_shape s{
      op.rows, op.cols, op.inner, vn_tensor_dtype_size(op.in0_dtype), vn_tensor_dtype_size(op.in1_dtype), wide ? 8 : 4};
  // With an empty inner dimension the output does not depend on a or b, so their gradients get
  // nothing. The bias gradient below is still computed.
  const int64_t batches = s.k != 0 ? op.batch : 0;
  if (batches > 0 && (c.ga || c.gb)) {
    // Each operand's gradient needs the other operand: ga reads b, and gb reads a.
    if (!c.g || (c.ga && !c.b) || (c.gb && !c.a)) return -1;
    const product_path path = choose_path(c, mixed);
    vn_broadcast_plan walk_plan;
    vn_broadcast_walk walk;
    vn_broadcast_walk_start(&walk);
    const bool broadcast = op.op == VN_OP_BATCHED_MATMUL;
    // The plan turns the batch index into operand offsets, in steps of one whole matrix: m * k
    // elements of a and k * n of b. It is filled and read only for the broadcast op.
    if (broadcast && !vn_tensor_broadcast_plan(&walk_plan, &op, batches, s.m * s.k, s.k * s.n, VN_F32)) return -1;
    for (int64_t i = 0; i < batches; i++) {
      const int64_t ao = broadcast ? walk.o0 : i * s.m * s.k;
      // Offsets count elements. With m = 2, k = 3, n = 4, entry 2 has ao = 12 and bo = 24; with a
      // shared right side bo stays 0, so all entries add into the same gb.
      const int64_t bo = broadcast ? walk.o1 : op.shared_rhs ? 0 : i * s.k * s.n;
      const void* g = at(c.g, i * s.m * s.n, s.width);
      void* ga = at(c.ga, ao, s.width);
      void* gb = at(c.gb, bo, s.width);
      if (device) {
        // Only the operand's position goes through its layout. Its gradient is dense and keeps the
        // logical offset ao, as gb keeps bo.
        const int64_t a_start =
            path == product_path::device_strided ? vn_dyn_offset_through_layout(&p->triple.a, ao) : ao;
        const int64_t b_start =
            path == product_path::device_strided ? vn_dyn_offset_through_layout(&p->triple.b, bo) : bo;
        // A failure ends the call, but gradients added by earlier entries remain.
        if (entry_on_device(c, path, s, at(c.a, a_start, s.a_size), at(c.b, b_start, s.b_size), g, ga, gb) != 0)
          return -1;
      } else {
        entry_on_host(c, path, s, at(c.a, ao, s.a_size), at(c.b, bo, s.b_size), g, ga, gb);
      }
      if (broadcast) vn_broadcast_walk_next(&walk, &walk_plan);
    }
  }
  if (!c.gc) return 0;
  // Tested again because the check above is skipped when neither ga nor gb is wanted or there are
  // no batches.
  if (!c.g) return -1;
  if (device)
    return wide ? vn_native_vl_gpu_reduce_sum_cols_f64(c.g, c.gc, s.m, s.n)
                : vn_native_vl_gpu_reduce_sum_cols_f32(c.g, c.gc, s.m, s.n);
  column_sums(c.g, c.gc, s.m, s.n, wide);
  return 0;
}

int64_t vn_dyn_csr_backward(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  // With no stored values or an empty dense operand there is nothing to add, which counts as
  // success even if the pointers tested below are null.
  if (p->a_count == 0 || p->b_count == 0 || (!c.ga && !c.gb)) return 0;
  // A copy held by the plan takes precedence over the pointer in the call.
  const void* a = p->a_copy ? p->a_copy : c.a;
  const void* b = p->b_copy ? p->b_copy : c.b;
  if (!p->aux || !p->aux->data || !a || !b || !c.g) return -1;
  const vn_tensor_op& op = p->op;
  const int64_t m = op.rows, n = op.cols, k = op.inner;
  if (p->device >= 0)
    return vn_in_device(p->device, [&] {
      return vn_native_vl_gpu_csr_floating(p->aux->data, a, b, nullptr, c.g, c.ga, c.gb, m, k, n, p->a_count,
                                           op.in1_dtype);
    });
  const auto* offsets = static_cast<const int32_t*>(p->aux->data);
  // aux holds m + 1 row offsets followed directly by the column indices; for m = 3 the columns
  // start at int32 element 4.
  const int32_t* columns = offsets + m + 1;
  const int64_t gd = op.out_dtype == VN_F64 ? VN_F64 : VN_F32;
  // Row i owns the stored entries offsets[i] up to offsets[i + 1]. An entry v at (i, col)
  // multiplies row col of b into output row i, so its own gradient is the dot product of that row
  // with row i of g, and row col of gb gains v times row i of g.
  for (int64_t i = 0; i < m; i++)
    for (int64_t e = offsets[i]; e < offsets[i + 1]; e++) {
      const double v = c.gb ? vn_tensor_load_f64(a, e, op.in0_dtype) : 0;
      const int64_t col = columns[e];
      double s = 0;
      for (int64_t j = 0; j < n; j++) {
        const double g = vn_tensor_load_f64(c.g, i * n + j, gd);
        if (c.ga) s += vn_tensor_load_f64(b, col * n + j, op.in1_dtype) * g;
        // Written back at once because several entries may name the same column, so each
        // contribution is rounded to the gradient's dtype.
        if (c.gb) vn_tensor_store_f64(c.gb, col * n + j, gd, vn_tensor_load_f64(c.gb, col * n + j, gd) + g * v);
      }
      // ga has one element per stored entry, indexed by e, not a dense m x k matrix. Its sum is
      // kept in f64 across the row and rounded on this store.
      if (c.ga) vn_tensor_store_f64(c.ga, e, gd, vn_tensor_load_f64(c.ga, e, gd) + s);
    }
  return 0;
}

int64_t vn_dyn_nf4_backward(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  if (!p->aux || !c.g) return -1;
  const int64_t m = p->op.rows, n = p->op.cols, k = p->op.inner;
  const auto run = [&]() -> int64_t {
    if (c.ga) {
      // The weights' transpose times the out gradient, added.
      const int64_t r = vn_dyn_nf4_linear_run(p->aux, c.g, nullptr, c.ga, m, k, n, p->device, 1);
      if (r != 0) return r;
    }
    // gb here is the gradient of a per-column term, the column sums of g; the weights in aux
    // receive no gradient.
    if (!c.gb) return 0;
    if (p->device >= 0) return vn_native_vl_gpu_reduce_sum_cols_f32(c.g, c.gb, m, n);
    column_sums(c.g, c.gb, m, n, false);
    return 0;
  };
  // The same steps serve both sides; on a device they run as one unit inside vn_in_device, so the
  // product and the reduction share that scope.
  return p->device >= 0 ? vn_in_device(p->device, run) : run();
}
