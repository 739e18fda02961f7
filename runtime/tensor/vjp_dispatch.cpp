// The per-op dispatcher of the backward pass: one row per op with its host
// kernel and its device kernel, reached once the operands share the
// kernels' dtype (f32, or f64 when out is f64).
#include "tensor/attention.h"
#include "tensor/autodiff.h"
#include "tensor/norm.h"
#include "tensor/vision.h"

namespace {

using handler = int64_t (*)(const vn_vjp_call&);

// Out's dtype alone picks between the f64 and f32 kernels. The operands must already match it,
// which the routes before the dispatcher see to.
bool wide(const vn_vjp_call& c) { return c.plan->op.out_dtype == VN_F64; }
const float* f32(const void* p) { return static_cast<const float*>(p); }
float* f32(void* p) { return static_cast<float*>(p); }

// The plan's head up to the op's parameters (13 words), as the host
// kernels of normalisation and rotation read it.
vn_tensor_op head_of(const vn_vjp_plan* p) {
  // The 13 words are bytes 0 to 103, which take in param_a at byte 88; the rest stays zero. Being
  // a copy, it lets the callers change dtypes without touching the plan.
  vn_tensor_op op{};
  std::memcpy(&op, &p->op, 13 * sizeof(int64_t));
  return op;
}

// ---- Host ------------------------------------------------------------------------

int64_t unary_host(const vn_vjp_call& c) {
  if (!c.ga) return 0;
  const int64_t op = c.plan->op.op;
  // Only the values a derivative reads are required: the input for relu and gelu, the output for
  // sigmoid and softmax. Copies and reductions, which also come here, need just the out gradient.
  const bool reads_x = op == VN_OP_RELU || op == VN_OP_GELU;
  const bool reads_y = op == VN_OP_SIGMOID || op == VN_OP_SOFTMAX;
  if (!c.g || (reads_x && !c.a) || (reads_y && !c.y)) return -1;
  return vn_dyn_vjp_unary_f32(c.plan, f32(c.a), f32(c.y), f32(c.g), f32(c.ga));
}

int64_t binary_host(const vn_vjp_call& c) {
  const vn_tensor_op& op = c.plan->op;
  // A broadcast names its arithmetic in sub_op; a plain elementwise op is its own rule.
  const int64_t rule = op.op == VN_OP_BROADCAST ? op.sub_op : op.op;
  if (!c.ga && !c.gb) return 0;
  // Sums and differences pass the gradient on without reading a or b. Products and quotients must
  // have both, even when only one gradient is wanted.
  if (!c.g || ((rule == VN_OP_MUL || rule == VN_OP_DIV) && (!c.a || !c.b))) return -1;
  return vn_dyn_vjp_binary_f32(&op, f32(c.a), f32(c.b), f32(c.g), f32(c.ga), f32(c.gb));
}

int64_t matmul_any(const vn_vjp_call& c) { return vn_dyn_matmul_backward(c, 0); }

int64_t norm_host(const vn_vjp_call& c) {
  vn_tensor_op op = head_of(c.plan);
  // Set in the local copy: the plan may record a 16-bit out, while the gradients on this path are
  // f32.
  op.out_dtype = VN_F32;
  return vn_tensor_norm_backward(c.ga, c.gb, c.gc, c.a, c.b, c.g, &op, c.plan->op.param_a.f,
                                 c.plan->op.op == VN_OP_LAYER_NORM);
}

// The gradient of a rotation is the inverse rotation of the out gradient.
int64_t rope_host(const vn_vjp_call& c) {
  if (!c.ga) return 0;
  if (!c.g) return -1;
  vn_tensor_op op = head_of(c.plan);
  // The out gradient is the rotation's input here and a's gradient its output, so both dtypes are
  // set to f32.
  op.out_dtype = op.in0_dtype = VN_F32;
  return vn_tensor_rope_apply(c.ga, c.g, &op, true, true);
}

// Returns true only when there is work to do. Otherwise the caller returns the result as it is: -1
// without the third operand, 0 when no gradient is wanted.
bool attention_wanted(const vn_vjp_call& c, int64_t* result) {
  *result = !c.c ? -1 : 0;
  return c.c && (c.ga || c.gb || c.gc);
}

int64_t attention_host(const vn_vjp_call& c) {
  int64_t r;
  if (!attention_wanted(c, &r)) return r;
  return vn_sdpa_backward(c.a, c.b, c.c, f32(c.g), f32(c.ga), f32(c.gb), f32(c.gc), &c.plan->op);
}

// The geometry is copied out of the plan's parameter fields. Host and device share this path and
// differ only in the flag.
int64_t conv_on(const vn_vjp_call& c, bool device) {
  return vn_dyn_conv2d_grad_accumulate(vn_vjp_geometry(*c.plan), device, c.plan->op.out_dtype, c.g, c.a, c.b, c.ga,
                                       c.gb, c.gc);
}
int64_t conv_host(const vn_vjp_call& c) { return conv_on(c, false); }
int64_t conv_device(const vn_vjp_call& c) { return conv_on(c, true); }

int64_t pool_on(const vn_vjp_call& c, bool device) {
  // The plan's aux holds the positions of the maxima, which tell where each out gradient goes; the
  // pooled input itself is not passed. Without the storage a null pointer is handed on.
  const vn_storage* argmax = c.plan->aux;
  return vn_dyn_maxpool_grad_accumulate(vn_vjp_geometry(*c.plan), device, c.plan->op.out_dtype, c.g,
                                        argmax ? static_cast<const int32_t*>(argmax->data) : nullptr, c.ga);
}
int64_t pool_host(const vn_vjp_call& c) { return pool_on(c, false); }
int64_t pool_device(const vn_vjp_call& c) { return pool_on(c, true); }

// A slice: out element l came from a's element at start + step x its
// position along the axis.
int64_t slice_host(const vn_vjp_call& c) {
  if (!c.ga) return 0;
  if (!c.g) return -1;
  const vn_tensor_op& op = c.plan->op;
  // v is the number of elements below the axis, n the axis length in a and u its length in out.
  // With v = 1, n = 5, u = 2, start = 1 and step = 2, out element 3 is position 1 of block 1 and
  // adds into a's element 5 + 1 + 2 = 8.
  const int64_t v = op.rows, n = op.cols, u = op.inner, start = op.param_a.i, step = op.param_b.i;
  const float* g = f32(c.g);
  float* ga = f32(c.ga);
  for (int64_t l = 0; l < op.count; l++) ga[((l / v / u) * n + start + step * ((l / v) % u)) * v + l % v] += g[l];
  return 0;
}

// ---- Device ----------------------------------------------------------------------

int64_t copy_device(const vn_vjp_call& c) {
  if (!c.ga) return 0;
  const int64_t n = c.plan->op.count;
  // Both sides are f64 here, so the cast kernel with equal widths serves as a plain addition.
  if (wide(c)) return vn_native_vl_gpu_typed_cast_accumulate(c.g, c.ga, n, 8, 8);
  return vn_native_vl_gpu_axpy_f32(c.ga, c.g, 1.0, n);
}

int64_t binary_device(const vn_vjp_call& c) {
  const vn_tensor_op& op = c.plan->op;
  const bool broadcast = op.op == VN_OP_BROADCAST;
  const int64_t rule = broadcast ? op.sub_op : op.op;
  // The plan goes along only for a broadcast; for operands of equal shape the kernel gets null and
  // works from the count and the rule.
  const void* plan = broadcast ? c.plan : nullptr;
  if (wide(c)) return vn_native_vl_gpu_typed_binary_backward_f64(c.a, c.b, c.g, c.ga, c.gb, op.count, rule, plan);
  return vn_native_vl_gpu_typed_binary_backward_f32(c.a, c.b, c.g, c.ga, c.gb, op.count, rule, plan);
}

int64_t unary_device(const vn_vjp_call& c) {
  if (!c.ga) return 0;
  const vn_tensor_op& op = c.plan->op;
  if (wide(c)) return vn_native_vl_gpu_typed_unary_backward_f64(c.a, c.y, c.g, c.ga, op.count, op.op, op.rows, op.cols);
  return vn_native_vl_gpu_typed_unary_backward_f32(c.a, c.y, c.g, c.ga, op.count, op.op, op.rows, op.cols);
}

int64_t softmax_device(const vn_vjp_call& c) {
  if (!c.ga) return 0;
  // The softmax runs along rows of cols elements: a count of 12 with cols = 4 makes 3 rows. A zero
  // length gives 0 rows instead of a division by zero.
  const int64_t len = c.plan->op.cols, rows = len > 0 ? c.plan->op.count / len : 0;
  if (wide(c)) return vn_native_vl_gpu_typed_softmax_backward_f64(c.y, c.g, c.ga, rows, len, 1);
  // The argument order differs from the f64 kernel above: the out gradient comes first here, the
  // out values first there.
  return vn_native_vl_gpu_softmax_accumulate_f32(c.g, c.y, c.ga, rows, len);
}

int64_t norm_device(const vn_vjp_call& c) {
  const vn_tensor_op& op = c.plan->op;
  // Both normalisations share the kernels; centred marks the layer norm, as the last argument does
  // in norm_host.
  const int64_t len = op.cols, rows = len > 0 ? op.count / len : 0, centred = op.op == VN_OP_LAYER_NORM;
  const double eps = op.param_a.f;
  if (wide(c))
    return vn_native_vl_gpu_typed_norm_backward_f64(c.a, c.b, c.g, c.ga, c.gb, c.gc, rows, len, eps, centred, 1);
  return vn_native_vl_gpu_typed_norm_backward_f32(c.a, c.b, c.g, c.ga, c.gb, c.gc, rows, len, eps, centred, 1);
}

int64_t rope_device(const vn_vjp_call& c) {
  if (!c.ga) return 0;
  const vn_tensor_op& op = c.plan->op;
  // The count of rows x cols blocks, or 0 when either is not positive, which also keeps the
  // division defined.
  const int64_t outer = op.rows > 0 && op.cols > 0 ? op.count / op.rows / op.cols : 0;
  if (wide(c))
    return vn_native_vl_gpu_typed_rope_f64(c.g, c.ga, outer, op.rows, op.cols, op.param_a.i, op.param_b.f, 2);
  return vn_native_vl_gpu_typed_rope_f32(c.g, c.ga, outer, op.rows, op.cols, op.param_a.i, op.param_b.f, 2);
}

int64_t attention_device(const vn_vjp_call& c) {
  int64_t r;
  if (!attention_wanted(c, &r)) return r;
  return vn_dyn_sdpa_device(&c.plan->op, c.a, c.b, c.c, nullptr, c.g, c.ga, c.gb, c.gc, 1);
}

int64_t reduce_device(const vn_vjp_call& c) {
  if (!c.ga) return 0;
  // Sum and mean differ only in this flag. The length passed below is a_count because op.count is
  // the size of the result, not of a.
  const int64_t mean = c.plan->op.op == VN_OP_TENSOR_MEAN;
  if (wide(c)) return vn_native_vl_gpu_typed_reduce_backward_f64(c.g, c.ga, c.plan->a_count, mean);
  return vn_native_vl_gpu_typed_reduce_backward_f32(c.g, c.ga, c.plan->a_count, mean);
}

int64_t mse_device(const vn_vjp_call& c) {
  if (wide(c)) return vn_native_vl_gpu_typed_mse_backward_f64(c.a, c.b, c.g, c.ga, c.gb, c.plan->a_count);
  return vn_native_vl_gpu_typed_mse_backward_f32(c.a, c.b, c.g, c.ga, c.gb, c.plan->a_count);
}

int64_t xent_device(const vn_vjp_call& c) {
  // The rows are counted from a's elements, since the loss does not have the shape of its input:
  // a_count = 12 with cols = 4 gives 3 rows.
  const int64_t len = c.plan->op.cols, rows = len > 0 ? c.plan->a_count / len : 0;
  if (wide(c)) return vn_native_vl_gpu_typed_cross_entropy_backward_f64(c.a, c.b, c.g, c.ga, c.gb, rows, len);
  return vn_native_vl_gpu_typed_cross_entropy_backward_f32(c.a, c.b, c.g, c.ga, c.gb, rows, len);
}

int64_t slice_device(const vn_vjp_call& c) {
  if (!c.ga) return 0;
  const vn_tensor_op& op = c.plan->op;
  // The last argument is the width of a gradient element in bytes, so one kernel serves both
  // dtypes.
  return vn_native_vl_gpu_typed_slice_accumulate(c.g, c.ga, op.count, op.rows, op.cols, op.param_a.i, op.param_b.i,
                                                 op.inner, wide(c) ? 8 : 4);
}

// Fills the places in the table that have no kernel, so a call that lands there fails with -1 and
// does not jump through a null pointer.
int64_t refuse(const vn_vjp_call&) { return -1; }

// The lookup goes by position alone; entry is there for the order check below the table.
struct vjp_row {
  vn_vjp_entry entry;
  handler host, device;
};

// One row per backward entry of the op rows (tensor/ops.h); the entries
// from transfer on are taken before the dispatcher and never reach it.
constexpr vjp_row kRows[] = {
    {vn_vjp_entry::none, unary_host, refuse},
    {vn_vjp_entry::copy, unary_host, copy_device},
    {vn_vjp_entry::binary, binary_host, binary_device},
    {vn_vjp_entry::product, matmul_any, matmul_any},
    {vn_vjp_entry::unary, unary_host, unary_device},
    {vn_vjp_entry::softmax, unary_host, softmax_device},
    {vn_vjp_entry::norm, norm_host, norm_device},
    {vn_vjp_entry::rope, rope_host, rope_device},
    {vn_vjp_entry::attention, attention_host, attention_device},
    {vn_vjp_entry::reduce, unary_host, reduce_device},
    {vn_vjp_entry::mse, vn_dyn_mse_backward_f32, mse_device},
    {vn_vjp_entry::xent, vn_dyn_xent_backward_f32, xent_device},
    {vn_vjp_entry::conv, conv_host, conv_device},
    {vn_vjp_entry::pool, pool_host, pool_device},
    {vn_vjp_entry::slice, slice_host, slice_device},
    {vn_vjp_entry::transfer, refuse, refuse},
    {vn_vjp_entry::rsqrt, refuse, refuse},
    {vn_vjp_entry::csr, refuse, refuse},
    {vn_vjp_entry::nf4, refuse, refuse},
    {vn_vjp_entry::index, refuse, refuse},
};

// The dispatcher indexes the table without a bounds check, so a new backward entry must not
// compile until it has its row.
static_assert(std::size(kRows) == static_cast<size_t>(vn_vjp_entry::count), "one row per backward entry");

// Two rows swapped by mistake would otherwise compile and run the wrong kernel for both ops.
static_assert(vn_rows_in_key_order(kRows, &vjp_row::entry), "row i is entry i");

}  // namespace

int64_t vn_dyn_vjp_dispatch(const vn_vjp_call& call) {
  // The plan must be non-null and its sources already in the kernels' dtype: nothing is converted
  // from here on.
  const vjp_row& row = kRows[static_cast<size_t>(vn_op_row_of(call.plan->op.op).backward)];
  return (call.plan->device >= 0 ? row.device : row.host)(call);
}
