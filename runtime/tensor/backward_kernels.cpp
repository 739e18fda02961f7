// Host backward kernels: the input gradients (vector-Jacobian products) of
// the elementwise, unary, reduction, softmax, cross-entropy and product ops.
// Every kernel adds into the gradient buffers it is given and allocates none.
#include "tensor/autodiff.h"
#include "tensor/reduce.h"

namespace {

// Ceiling for the element counts that counted() accepts: 2^28 floats take 2^30 bytes, so byte
// products such as n * 4 stay far inside int64_t.
constexpr int64_t kMaxElements = int64_t{1} << 28;
constexpr int64_t kRowBuffer = 512;  // stack row buffers of the cross-entropy kernels
// Floats widened per step by the portable gA loop; it sizes that loop's stack scratch.
constexpr int64_t kWidenBlock = 256;

// Goes through f64, which holds f16, bf16 and f32 values exactly, so the narrowing rounds only
// when the source itself is f64.
float load_f32(const void* p, int64_t i, int64_t dtype) { return static_cast<float>(vn_tensor_load_f64(p, i, dtype)); }

// The loaders are passed as template arguments, so one kernel body serves every input type; this
// one and the bf16 one have no dtype to test per element.
struct f32_data {
  float operator()(const void* p, int64_t i) const { return static_cast<const float*>(p)[i]; }
};
struct bf16_data {
  float operator()(const void* p, int64_t i) const { return vn_bf16_to_f32(static_cast<const uint16_t*>(p)[i]); }
};
struct typed_data {
  int64_t dtype;
  float operator()(const void* p, int64_t i) const { return load_f32(p, i, dtype); }
};

// One element's contribution to ga[o0] and gb[o1] by the (sub-)op's rule.
inline void binary_rule(int64_t op, float g, float u, float w, float* ga, float* gb, int64_t o0, int64_t o1) {
  // Add, and any op without its own case below, hands the upstream gradient unchanged to both
  // operands.
  float da = g, db = g;
  switch (op) {
    case VN_OP_SUB: db = -g; break;
    case VN_OP_MUL: da = g * w, db = g * u; break;
    // For u / w the slopes are 1 / w and -u / w^2, the second built from the quotient q already at
    // hand. With g = 1, u = 6, w = 2: q = 0.5, da = 0.5 and db = 3 * -0.5 = -1.5.
    case VN_OP_DIV: {
      const float q = g / w;
      da = q, db = (u / w) * -q;
      break;
    }
    default: break;
  }
  // A null gradient is not wanted and is skipped on its own, so either side can be asked for
  // alone.
  if (ga) ga[o0] += da;
  if (gb) gb[o1] += db;
}

// Shared body of the f32 and mixed binary kernels. Elementwise ops use index i on both sides; a
// broadcast walks the two operand offsets alongside the output index. Returns 0, or -1 when no
// broadcast plan can be made.
template <typename Load0, typename Load1>
int64_t binary_backward(const vn_tensor_op* op, const void* x0, const void* x1, const float* g, float* ga, float* gb,
                        Load0 load0, Load1 load1) {
  const int64_t count = op->count;
  // Only products and quotients have slopes that depend on the operands. For the other rules x0
  // and x1 are never dereferenced and zeros are passed instead.
  const bool reads = op->op == VN_OP_MUL || op->op == VN_OP_DIV ||
                     (op->op == VN_OP_BROADCAST && (op->sub_op == VN_OP_MUL || op->sub_op == VN_OP_DIV));
  if (op->op != VN_OP_BROADCAST) {
    for (int64_t i = 0; i < count; i++)
      binary_rule(op->op, g[i], reads ? load0(x0, i) : 0, reads ? load1(x1, i) : 0, ga, gb, i, i);
    return 0;
  }
  vn_broadcast_plan plan;
  // This fails before the first write, so -1 leaves both gradients as they were.
  if (!vn_tensor_broadcast_plan(&plan, op, count, 1, 1, VN_F32)) return -1;
  vn_broadcast_walk w;
  vn_broadcast_walk_start(&w);
  // An operand element repeated by the broadcast comes up at several i, and the += in binary_rule
  // sums its shares: one element spread over g = 1, 2, 3 gains 6.
  for (int64_t i = 0; i < count; i++) {
    binary_rule(op->sub_op, g[i], reads ? load0(x0, w.o0) : 0, reads ? load1(x1, w.o1) : 0, ga, gb, w.o0, w.o1);
    vn_broadcast_walk_next(&w, &plan);
  }
  return 0;
}

// d/dx of the exact GELU.
double gelu_slope(double x) {
  // Both infinities need their limits spelled out: the exponential term would be 0 times infinity,
  // which is NaN.
  if (x == -INFINITY) return 0;
  if (x == INFINITY) return 1;
  // The normal distribution function at x plus x times the normal density; at x = 0 this gives
  // 0.5. Using erfc keeps precision for large negative x, where 1 + erf would cancel.
  return 0.5 * std::erfc(x * -0.7071067811865476) + std::exp(x * -0.5 * x) * x * 0.3989422804014327;
}

// Shared body of the three unary kernels. Each case reads just what its slope needs: x for ReLU
// and GELU, y for sigmoid and softmax, neither for the rest.
template <typename LoadX, typename LoadY>
int64_t unary_backward(const vn_vjp_plan* plan, const void* x, const void* y, const float* g, float* gx, LoadX lx,
                       LoadY ly) {
  if (!gx) return 0;
  const vn_tensor_op& op = plan->op;
  // Sum and mean reduce to one value, so the loop length has to come from the input's count rather
  // than from the op's.
  const bool whole = op.op == VN_OP_TENSOR_SUM || op.op == VN_OP_TENSOR_MEAN;
  const int64_t n = whole ? plan->a_count : op.count;
  switch (op.op) {
    case VN_OP_TENSOR_SUM:
    case VN_OP_TENSOR_MEAN: {
      float b = g[0];
      // The single upstream value is split evenly: g[0] = 6 over n = 3 inputs adds 2 to each.
      if (op.op == VN_OP_TENSOR_MEAN) b = b / static_cast<float>(n);
      for (int64_t i = 0; i < n; i++) gx[i] += b;
      return 0;
    }
    case VN_OP_RELU:
      for (int64_t i = 0; i < n; i++) {
        const float v = lx(x, i);
        // A NaN input puts NaN into its gradient instead of being dropped by the v > 0 test. Zero
        // and negative inputs add nothing.
        if (std::isnan(v))
          gx[i] += v;
        else if (v > 0)
          gx[i] += g[i];
      }
      return 0;
    case VN_OP_SIGMOID:
      for (int64_t i = 0; i < n; i++) {
        // The slope is written in terms of the output, (1 - y) * y, so x is not needed: y = 0.5
        // with g = 2 adds 0.5.
        const double v = ly(y, i);
        gx[i] += static_cast<float>(g[i] * ((1 - v) * v));
      }
      return 0;
    case VN_OP_GELU:
      for (int64_t i = 0; i < n; i++) gx[i] += static_cast<float>(g[i] * gelu_slope(lx(x, i)));
      return 0;
    case VN_OP_TRANSPOSE: {
      const int64_t m = op.rows, cols = op.cols, mn = m * cols;
      for (int64_t i = 0; i < n; i++) {
        // f is the position inside one m x cols matrix and i - f the start of that matrix in the
        // batch. Input row f / cols, column f % cols sits at column * m + row in the output. With
        // m = 2, cols = 3, i = 10: f = 4, row 1, column 1, so g[1 + 2 + 6] = g[9].
        const int64_t f = i % mn;
        gx[i] += g[f / cols + m * (f % cols) + (i - f)];
      }
      return 0;
    }
    case VN_OP_SOFTMAX: {
      const int64_t len = op.cols;
      // A zero length would keep the row loop below from advancing.
      if (len <= 0) return 0;
      for (int64_t first = 0; first + len <= n; first += len) {
        // The first pass takes s, the sum of g * y over the row; the second adds (g - s) * y. With
        // y = 0.5, 0.5 and g = 1, 0: s = 0.5, and the row gains 0.25 and -0.25.
        double s = 0;
        for (int64_t j = first; j < first + len; j++) {
          const float v = ly(y, j);
          // Outputs of exactly zero are skipped in both passes, since an infinite g times zero
          // would turn the whole row into NaN.
          if (v != 0) s += static_cast<double>(g[j]) * v;
        }
        for (int64_t j = first; j < first + len; j++) {
          const float v = ly(y, j);
          if (v != 0) gx[j] += static_cast<float>((g[j] - s) * v);
        }
      }
      return 0;
    }
    // Other ops pass the gradient straight through, element by element.
    default:
      for (int64_t i = 0; i < n; i++) gx[i] += g[i];
      return 0;
  }
}

bool counted(int64_t n) { return n >= 1 && n <= kMaxElements; }

// A read input that is not f32 must be a half type of a sane count.
bool input_ok(const void* p, int64_t dtype, int64_t n) {
  return !p || dtype == VN_F32 || (dtype >= VN_F16 && dtype <= VN_F32 && counted(n));
}

// A gradient of n floats that shares no byte with a read half input.
bool clear_of_half(const float* g, int64_t n, const void* p, int64_t dtype, int64_t pn, bool read) {
  // Only half inputs are compared here; an f32 input passes whatever its address.
  if (!g || !p || !read || dtype == VN_F32) return true;
  return !vn_tensor_regions_overlap(g, n * 4, p, pn * 2);
}

// Adds one row's soft-target cross-entropy gradients; e holds exp(x - m)
// (null: recomputed).  T is the gradient type.
template <typename T>
void xent_row_grads(const vn_xent_row_stats& s, const void* logits, const void* targets, int64_t first, int64_t c,
                    int64_t ld, int64_t td, const double* e, T* gl, T* gt, double scale) {
  // The caller must have filled s for this same row, maximum and sums included. Shifting by the
  // largest logit keeps every exponent at or below zero, so exp cannot overflow.
  const double m = s.max_logit, h = s.max_target, big_s = s.exp_sum, big_g = s.target_sum;
  if (gl)
    for (int64_t j = 0; j < c; j++) {
      // Softmax minus the normalised target, where big_g is taken as the sum of targets already
      // divided by h. Two equal logits with targets 1, 0 give 0.5 - 1 = -0.5 and 0.5, before
      // scale.
      const double x = vn_tensor_load_f64(logits, first + j, ld);
      const double ej = e ? e[j] : std::exp(x - m);
      gl[first + j] +=
          static_cast<T>(((ej / big_s) - (vn_tensor_load_f64(targets, first + j, td) / h) / big_g) * scale);
    }
  if (!gt) return;
  // l is the target-weighted mean of m - x. The log of the exponential sum is common to all
  // classes and cancels in d - l, so it is never computed. With logits 2, 0 and targets 1, 1: d =
  // 0, 2, l = 1, and the target gradients are -0.5 and 0.5 before scale.
  double l = 0;
  for (int64_t j = 0; j < c; j++)
    l += (vn_tensor_load_f64(targets, first + j, td) / h) * (m - vn_tensor_load_f64(logits, first + j, ld));
  l = l / big_g;
  for (int64_t j = 0; j < c; j++) {
    const double d = m - vn_tensor_load_f64(logits, first + j, ld);
    gt[first + j] += static_cast<T>((d - l) / big_g * scale / h);
  }
}

}  // namespace

int64_t vn_dyn_vjp_binary_f32(const vn_tensor_op* op, const float* x0, const float* x1, const float* g, float* ga,
                              float* gb) {
  return binary_backward(op, x0, x1, g, ga, gb, f32_data{}, f32_data{});
}

int64_t vn_dyn_vjp_binary_mixed(const vn_vjp_plan* plan, const void* x0, const void* x1, const float* g, float* ga,
                                float* gb, int64_t x0_dtype, int64_t x1_dtype) {
  return binary_backward(&plan->op, x0, x1, g, ga, gb, typed_data{x0_dtype}, typed_data{x1_dtype});
}

// Adds (pred - target) * scale to gp and subtracts it from gt, with the difference taken in f64
// and rounded once.
int64_t vn_dyn_vjp_binary_typed(const void* pred, const void* target, float* gp, float* gt, int64_t count,
                                int64_t pred_dtype, int64_t target_dtype, double scale) {
  // Handles whole groups of four and returns how many elements that was; the caller has to finish
  // the rest. A count of 10 returns 8 and leaves the last two untouched.
  const int64_t done = count - count % 4;
  for (int64_t i = 0; i < done; i++) {
    const float d = static_cast<float>(
        (vn_tensor_load_f64(pred, i, pred_dtype) - vn_tensor_load_f64(target, i, target_dtype)) * scale);
    if (gp) gp[i] += d;
    if (gt) gt[i] -= d;
  }
  return done;
}

int64_t vn_dyn_vjp_unary_f32(const vn_vjp_plan* plan, const float* x, const float* y, const float* g, float* gx) {
  return unary_backward(plan, x, y, g, gx, f32_data{}, f32_data{});
}

int64_t vn_dyn_vjp_unary_f16(const vn_vjp_plan* plan, const uint16_t* x, const uint16_t* y, const float* g, float* gx) {
  return unary_backward(plan, x, y, g, gx, bf16_data{}, bf16_data{});
}

// x is read in the op's input dtype and y in its output dtype, which may differ.
int64_t vn_dyn_vjp_unary_mixed(const vn_vjp_plan* plan, const void* x, const void* y, const float* g, float* gx) {
  return unary_backward(plan, x, y, g, gx, typed_data{plan->op.in0_dtype}, typed_data{plan->op.out_dtype});
}

int64_t vn_dyn_vjp_unary_f64(const vn_vjp_plan* plan, const void* x0, const void* x1, const void* y, const float* g0,
                             const float* g1) {
  const vn_tensor_op& op = plan->op;
  // Both pointers are required, even for an op whose rule reads neither.
  if (!x0 || !y) return 0;
  if (!input_ok(x0, op.in0_dtype, plan->a_count) || !input_ok(x1, op.in1_dtype, plan->b_count) ||
      !input_ok(y, op.out_dtype, op.count))
    return 0;
  // A broadcast reads its operands according to the sub-op it carries, so that is the rule to
  // judge by.
  const int64_t rule = op.op == VN_OP_BROADCAST ? op.sub_op : op.op;
  const bool binary = rule == VN_OP_MUL || rule == VN_OP_DIV;
  // Which buffers the kernel will really read. An overlap matters only for those, because
  // gradients are written while the inputs are still being read.
  const bool read_x0 = binary || ((rule == VN_OP_RELU || rule == VN_OP_GELU) && g0);
  const bool read_y = (rule == VN_OP_SIGMOID || rule == VN_OP_SOFTMAX) && g0;
  const struct {
    const float* g;
    int64_t n;
  } grads[] = {{g0, plan->a_count}, {g1, plan->b_count}};
  for (const auto& gr : grads) {
    if (!gr.g) continue;
    // The count is checked before the overlap tests multiply it into bytes.
    if (!counted(gr.n)) return 0;
    if (!clear_of_half(gr.g, gr.n, x0, op.in0_dtype, plan->a_count, read_x0) ||
        !clear_of_half(gr.g, gr.n, x1, op.in1_dtype, plan->b_count, binary) ||
        !clear_of_half(gr.g, gr.n, y, op.out_dtype, op.count, read_y))
      return 0;
  }
  return 1;
}

// Returns 1 when the mixed-dtype matrix product may run in place: dtypes and counts in range, and
// no wanted gradient overlapping a buffer that will be read. Both a and b must be present even if
// one gradient is wanted.
int64_t vn_dyn_vjp_buffers_ok(const vn_vjp_plan* plan, const void* a, const void* b, const float* gy, const float* ga,
                              const float* gb, const float* gbias) {
  const vn_tensor_op& op = plan->op;
  if (!a || !b || !gy) return 0;
  if (op.in0_dtype < VN_F16 || op.in0_dtype > VN_F32 || op.in1_dtype < VN_F16 || op.in1_dtype > VN_F32) return 0;
  if (!counted(op.count) || !counted(plan->a_count) || !counted(plan->b_count) || !counted(op.cols)) return 0;
  const int64_t a_bytes = vn_tensor_bytes(plan->a_count, op.in0_dtype);
  const int64_t b_bytes = vn_tensor_bytes(plan->b_count, op.in1_dtype);
  // The bias gradient has one element per output column, hence op.cols.
  const struct {
    const float* g;
    int64_t n;
  } outputs[] = {{ga, plan->a_count}, {gb, plan->b_count}, {gbias, op.cols}};
  for (const auto& o : outputs) {
    if (!o.g) continue;
    // A is read only for gB, B only for gA.
    if ((gb && vn_tensor_regions_overlap(o.g, o.n * 4, a, a_bytes)) ||
        (ga && vn_tensor_regions_overlap(o.g, o.n * 4, b, b_bytes)) ||
        vn_tensor_regions_overlap(o.g, o.n * 4, gy, op.count * 4))
      return 0;
  }
  return 1;
}

void vn_dyn_classification_grad_f64(const void* logits, const void* targets, void* gl, void* gt, int64_t count,
                                    int64_t row_len, int64_t dtype, double scale) {
  double e[kRowBuffer];
  for (int64_t first = 0; first + row_len <= count; first += row_len) {
    vn_xent_row_stats s;
    // The maximum comes first because the exponentials are taken relative to it.
    vn_tensor_xent_row_max(&s, logits, targets, first, row_len, dtype, dtype);
    vn_tensor_xent_row_exp(&s, logits, targets, first, row_len, dtype, dtype, e);
    // The gradients share the operands' width: f64 operands add into f64 buffers, anything else
    // into f32.
    if (dtype == VN_F64)
      xent_row_grads(s, logits, targets, first, row_len, dtype, dtype, e, static_cast<double*>(gl),
                     static_cast<double*>(gt), scale);
    else
      xent_row_grads(s, logits, targets, first, row_len, dtype, dtype, e, static_cast<float*>(gl),
                     static_cast<float*>(gt), scale);
  }
}

int64_t vn_dyn_vjp_xent_mixed(const void* logits, const void* targets, const float* upstream, float* gl, float* gt,
                              int64_t count, int64_t row_len, int64_t logits_dtype, int64_t targets_dtype) {
  if (!logits || !targets || !upstream || row_len <= 0 || count % row_len != 0) return -1;
  vn_xent_row_stats s;
  // Every row is checked before any gradient is touched, so a -1 from here leaves no partial sums
  // behind.
  for (int64_t first = 0; first < count; first += row_len)
    if (!vn_tensor_xent_row_max(&s, logits, targets, first, row_len, logits_dtype, targets_dtype)) return -1;
  if (!gl && !gt) return 0;
  // The loss is a mean over rows, so the upstream value is shared among them: 12 elements in rows
  // of 4 make scale a third of it.
  const double scale = static_cast<double>(*upstream) / static_cast<double>(count / row_len);
  double e[kRowBuffer];
  // Widening to f32 is exact, so the sums read the data in place.
  for (int64_t first = 0; first < count; first += row_len) {
    // s still describes the last row of the checking pass, or the previous row, so it is refilled
    // here.
    vn_tensor_xent_row_max(&s, logits, targets, first, row_len, logits_dtype, targets_dtype);
    // Rows of up to 512 classes keep their exponentials for reuse; longer ones take only the sums,
    // and xent_row_grads computes each exponential again.
    const bool keep = row_len <= kRowBuffer;
    if (keep)
      vn_tensor_xent_row_exp(&s, logits, targets, first, row_len, logits_dtype, targets_dtype, e);
    else
      vn_tensor_xent_row_sums(&s, logits, targets, first, row_len, logits_dtype, targets_dtype);
    xent_row_grads(s, logits, targets, first, row_len, logits_dtype, targets_dtype, keep ? e : nullptr, gl, gt, scale);
  }
  return 0;
}

// gA = gY * B^T: element (r, c) is the dot product of row r of gY and row c of B, both n long.
void vn_dyn_linear_backward_columns(const vn_linear_backward_job* j, int64_t c_first, int64_t c_end, int64_t first,
                                    int64_t end) {
  float scratch[kWidenBlock];
  for (int64_t c = c_first; c < c_end; c++)
    for (int64_t r = first; r < end; r++) {
      const float* gy = j->gy + r * j->n;
      // One f64 sum runs across all widening blocks and is rounded once at the end, so the block
      // size does not affect the result.
      double acc = 0;
      for (int64_t k0 = 0; k0 < j->n; k0 += kWidenBlock) {
        // The last block may be short: n = 600 is read as 256, 256 and 88.
        const int64_t len = j->n - k0 < kWidenBlock ? j->n - k0 : kWidenBlock;
        const float* b = vn_dyn_widen_row_f32(scratch, j->src, c * j->n + k0, len, j->src_dtype);
        for (int64_t k = 0; k < len; k++) acc += static_cast<double>(gy[k0 + k]) * b[k];
      }
      j->grad[r * j->k + c] += static_cast<float>(acc);
    }
}

// gB = A^T * gY: element (r, n) runs down column r of A, in steps of k, and column n of gY. The
// rows here are gB's, so the range lies within [0, k), not [0, m).
void vn_dyn_linear_backward_half_columns(const vn_linear_backward_job* j, int64_t n_first, int64_t first, int64_t end) {
  for (int64_t r = first; r < end; r++)
    for (int64_t n = n_first; n < j->n; n++) {
      double acc = 0;
      for (int64_t i = 0; i < j->m; i++)
        acc += static_cast<double>(j->gy[i * j->n + n]) * load_f32(j->src, i * j->k + r, j->src_dtype);
      j->grad[r * j->n + n] += static_cast<float>(acc);
    }
}

// Adds into gradient rows [first, end) and no others, so disjoint ranges of one job write disjoint
// memory.
void vn_dyn_linear_backward_range_f32(void* job, int64_t first, int64_t end) {
  const auto* j = static_cast<const vn_linear_backward_job*>(job);
  if (vn_simd_avx2())
    vn_dyn_linear_backward_range_f32_avx2(j, first, end);
  else
    vn_dyn_linear_backward_columns(j, 0, j->k, first, end);
}

void vn_dyn_linear_backward_range_half(void* job, int64_t first, int64_t end) {
  const auto* j = static_cast<const vn_linear_backward_job*>(job);
  if (vn_simd_avx2())
    vn_dyn_linear_backward_range_half_avx2(j, first, end);
  else
    vn_dyn_linear_backward_half_columns(j, 0, first, end);
}

void vn_dyn_linear_backward_f32(const float* a, const float* b, const float* gy, float* ga, float* gb, int64_t m,
                                int64_t n, int64_t k) {
  if (ga) {
    vn_linear_backward_job j{b, VN_F32, gy, ga, m, n, k};
    vn_dyn_linear_backward_range_f32(&j, 0, m);
  }
  if (gb) {
    // The "half" body loads through src_dtype, so it takes f32 sources too; its range covers the k
    // rows of gB.
    vn_linear_backward_job j{a, VN_F32, gy, gb, m, n, k};
    vn_dyn_linear_backward_range_half(&j, 0, k);
  }
}

// Plain f64 form with the same layouts: A is m x k, B is k x n, gY is m x n. Each element is
// summed in full before being added to what the gradient already holds.
void vn_dyn_linear_backward_f64(const double* a, const double* b, const double* gy, double* ga, double* gb, int64_t m,
                                int64_t n, int64_t k) {
  if (ga)
    for (int64_t r = 0; r < m; r++)
      for (int64_t c = 0; c < k; c++) {
        double acc = 0;
        for (int64_t i = 0; i < n; i++) acc += gy[r * n + i] * b[c * n + i];
        ga[r * k + c] += acc;
      }
  if (gb)
    for (int64_t r = 0; r < k; r++)
      for (int64_t c = 0; c < n; c++) {
        double acc = 0;
        for (int64_t i = 0; i < m; i++) acc += a[i * k + r] * gy[i * n + c];
        gb[r * n + c] += acc;
      }
}
