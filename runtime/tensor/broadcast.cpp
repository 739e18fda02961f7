// Broadcasting ops.  VN_OP_BROADCAST applies a two-operand formula where
// either operand may repeat along any axis; VN_OP_BROADCAST_REDUCE sums an
// operand over the axes along which the output repeats (the reverse of a
// broadcast).  Both walk
// the descriptor's axes through one checked plan, which guarantees that no
// position reaches outside an operand.
#include "tensor/tensor.h"

namespace {

// Below this count the inner-block form is not worth finding.
constexpr int64_t kBlockMinCount = 128;
constexpr int64_t kBlockMinLength = 16;

// The innermost axes along which both operands are either contiguous or
// repeated: B elements per block, operand x advancing ux (0 or 1) per
// element.  The axes outside it walk the blocks.
struct inner_block {
  vn_broadcast_plan outer;
  int64_t length, u0, u1;
};

bool find_block(const vn_broadcast_plan& plan, inner_block* b) {
  int32_t i = plan.count - 1;
  while (i >= 0 && plan.axes[i].extent == 1) i--;
  if (i < 0) return false;
  const int64_t u0 = plan.axes[i].stride0, u1 = plan.axes[i].stride1;
  if (u0 > 1 || u1 > 1) return false;
  int64_t length = 1;
  for (; i >= 0; i--) {
    const vn_broadcast_axis& a = plan.axes[i];
    if (a.stride0 != u0 * length || a.stride1 != u1 * length) break;
    length *= a.extent;
  }
  b->outer.count = i + 1;
  for (int32_t k = 0; k <= i; k++) b->outer.axes[k] = plan.axes[k];
  b->length = length;
  b->u0 = u0;
  b->u1 = u1;
  return true;
}

void broadcast_one(void* out, int64_t p, const void* in0, int64_t o0, const void* in1, int64_t o1,
                   const vn_tensor_op* op) {
  const double a = vn_tensor_load_f64(in0, o0, op->in0_dtype), b = vn_tensor_load_f64(in1, o1, op->in1_dtype);
  vn_tensor_store_f64(out, p, op->out_dtype, vn_tensor_arith(op->sub_op, a, b));
}

// The output is dense in walk order; block by block, the vector body
// producing what it can of each block and the loop the rest.
void broadcast_blocks(void* out, const void* in0, const void* in1, const inner_block& b, const vn_tensor_op* op) {
  vn_broadcast_walk w;
  vn_broadcast_walk_start(&w);
  for (int64_t at = 0; at < op->count; at += b.length) {
    int64_t j = vn_tensor_broadcast_avx2(out, at, in0, w.o0, b.u0, in1, w.o1, b.u1, b.length, op);
    for (; j < b.length; j++) broadcast_one(out, at + j, in0, w.o0 + b.u0 * j, in1, w.o1 + b.u1 * j, op);
    vn_broadcast_walk_next(&w, &b.outer);
  }
}

// ---- Broadcast reduce ---------------------------------------------------------

// The output must be dense, row-major over the axes it keeps (stride1 not 0).
bool output_dense(const vn_broadcast_plan& plan) {
  int64_t expect = 1;
  for (int32_t i = plan.count - 1; i >= 0; i--) {
    const vn_broadcast_axis& a = plan.axes[i];
    if (a.extent == 1 || a.stride1 == 0) continue;
    if (a.stride1 != expect) return false;
    expect *= a.extent;
  }
  return true;
}

// Splits the axes into kept and summed ones, and merges the innermost
// summed axes into one strided run; false when the kept extents do not make
// up the output.
bool split_axes(const vn_broadcast_plan& plan, int64_t count, vn_reduce_walk* w) {
  vn_broadcast_plan summed{};
  w->kept.count = 0;
  int64_t kept = 1;
  for (int32_t i = 0; i < plan.count; i++) {
    const vn_broadcast_axis& a = plan.axes[i];
    if (a.stride1 != 0) {
      w->kept.axes[w->kept.count++] = a;
      kept *= a.extent;
    } else {
      summed.axes[summed.count++] = a;
    }
  }
  if (kept != count) return false;
  // Axes of extent 1 join the run freely; the first longer one sets its
  // step, and each further one joins while it continues the run.
  int32_t i = summed.count - 1;
  w->run = 1;
  w->step = 0;
  bool started = false;
  for (; i >= 0; i--) {
    const vn_broadcast_axis& a = summed.axes[i];
    if (a.extent == 1) continue;
    if (!started) {
      started = true;
      w->step = a.stride0;
      w->run = a.extent;
    } else if (a.stride0 == w->run * w->step) {
      w->run *= a.extent;
    } else {
      break;
    }
  }
  w->outer.count = i + 1;
  w->outer_count = 1;
  for (int32_t k = 0; k <= i; k++) {
    w->outer.axes[k] = summed.axes[k];
    w->outer_count *= summed.axes[k].extent;
  }
  return true;
}

// The compensated sum of one output's terms, outer positions in walk order
// and each run in order.
double reduce_one(const void* in0, int64_t k0, const vn_reduce_walk& w, int64_t dtype) {
  vn_neumaier acc{};
  vn_broadcast_walk v;
  vn_broadcast_walk_start(&v);
  for (int64_t o = 0; o < w.outer_count; o++) {
    const int64_t base = k0 + v.o0;
    for (int64_t q = 0; q < w.run; q++) vn_neumaier_add(&acc, vn_tensor_load_f64(in0, base + q * w.step, dtype));
    vn_broadcast_walk_next(&v, &w.outer);
  }
  return vn_neumaier_sum(&acc);
}

int64_t copy_or_convert(void* out, const void* in0, const vn_tensor_op* op) {
  if (op->in0_dtype == op->out_dtype) {
    std::memmove(out, in0, static_cast<size_t>(vn_tensor_bytes(op->count, op->out_dtype)));
    return 0;
  }
  for (int64_t i = 0; i < op->count; i++)
    vn_tensor_store_f64(out, i, op->out_dtype, vn_tensor_load_f64(in0, i, op->in0_dtype));
  return 0;
}

}  // namespace

int vn_tensor_broadcast_plan(vn_broadcast_plan* plan, const vn_tensor_op* op, int64_t total, int64_t span0,
                             int64_t span1, int64_t in1_dtype) {
  const int64_t n = op->param_a.i, size0 = op->param_b.i, size1 = op->param_c;
  if (n < 1 || n > kMaxDims) return 0;
  if (!vn_tensor_count_ok(op->in0_dtype, size0) || !vn_tensor_count_ok(in1_dtype, size1)) return 0;
  if (size0 < span0 || size1 < span1) return 0;
  // What is left of each operand after one span: the axes must use it up
  // exactly, so the last position ends on the operand's last element.
  int64_t rem0 = size0 - span0, rem1 = size1 - span1;
  for (int64_t i = 0; i < n; i++) {
    const vn_broadcast_axis& a = op->axes[i];
    if (a.extent <= 0 || total % a.extent != 0) return 0;
    total /= a.extent;
    if (a.stride0 < 0 || a.stride1 < 0) return 0;
    if (a.extent >= 2) {
      if (a.stride0 > rem0 / (a.extent - 1) || a.stride1 > rem1 / (a.extent - 1)) return 0;
      rem0 -= a.stride0 * (a.extent - 1);
      rem1 -= a.stride1 * (a.extent - 1);
    }
    plan->axes[i] = a;
  }
  if (total != 1 || rem0 != 0 || rem1 != 0) return 0;
  plan->count = static_cast<int32_t>(n);
  return 1;
}

int64_t vn_tensor_eval_broadcast(void* out, const void* in0, const void* in1, const vn_tensor_op* op) {
  if (!in1 || op->sub_op < VN_OP_ADD || op->sub_op > VN_OP_DIV) return -1;
  vn_broadcast_plan plan;
  if (!vn_tensor_broadcast_plan(&plan, op, op->count, 1, 1, op->in1_dtype)) return -1;
  // The block form needs an output apart from both operands: it writes a
  // block before the walk reads the next.
  const int64_t out_bytes = vn_tensor_bytes(op->count, op->out_dtype);
  inner_block block;
  if (op->count >= kBlockMinCount && vn_simd_avx2() && find_block(plan, &block) && block.length >= kBlockMinLength &&
      !vn_tensor_regions_overlap(out, out_bytes, in0, vn_tensor_bytes(op->param_b.i, op->in0_dtype)) &&
      !vn_tensor_regions_overlap(out, out_bytes, in1, vn_tensor_bytes(op->param_c, op->in1_dtype))) {
    broadcast_blocks(out, in0, in1, block, op);
    return 0;
  }
  vn_broadcast_walk w;
  vn_broadcast_walk_start(&w);
  for (int64_t p = 0; p < op->count; p++) {
    broadcast_one(out, p, in0, w.o0, in1, w.o1, op);
    vn_broadcast_walk_next(&w, &plan);
  }
  return 0;
}

int64_t vn_tensor_eval_broadcast_reduce(void* out, const void* in0, const vn_tensor_op* op) {
  if (op->param_c != op->count) return -1;
  vn_broadcast_plan plan;
  if (!vn_tensor_broadcast_plan(&plan, op, op->param_b.i, 1, 1, op->out_dtype)) return -1;
  if (op->count == op->param_b.i) return copy_or_convert(out, in0, op);
  vn_reduce_walk w;
  if (!output_dense(plan) || !split_axes(plan, op->count, &w)) return -1;
  int64_t p = 0;
  // The lanes read operand 0 while writing outputs: only apart from it.
  if (vn_simd_avx2() && !vn_tensor_regions_overlap(out, vn_tensor_bytes(op->count, op->out_dtype), in0,
                                                   vn_tensor_bytes(op->param_b.i, op->in0_dtype)))
    p = vn_tensor_reduce_avx2(out, in0, &w, op);
  vn_broadcast_walk k;
  vn_broadcast_walk_start(&k);
  for (int64_t i = 0; i < p; i++) vn_broadcast_walk_next(&k, &w.kept);
  for (; p < op->count; p++) {
    vn_tensor_store_f64(out, p, op->out_dtype, reduce_one(in0, k.o0, w, op->in0_dtype));
    vn_broadcast_walk_next(&k, &w.kept);
  }
  return 0;
}
