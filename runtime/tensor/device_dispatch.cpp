// The device dispatch of a filled op descriptor: one table for f32-family
// data, one for f64 data, each row the backend calls of one op.  Every
// pointer is a device pointer on the current device, except the f64 step
// of a scaled step, which the program passed by host pointer.  A row of two calls
// stops at a failing first call and returns its result.
#include "tensor/tensor.h"

namespace {

// One dispatch: the descriptor's words under the names the rows use.
struct call {
  void* out;
  const void* a;
  const void* b;
  const void* c;
  const vn_tensor_op* op;
  int64_t n() const { return op->count; }
  int64_t cols() const { return op->cols; }
  int64_t rows() const { return op->count / op->cols; }
  int64_t inputs() const { return op->param_b.i; }  // the scalar reductions' input count
  int64_t mean() const { return op->op == VN_OP_TENSOR_MEAN ? 1 : 0; }
};

using row_fn = int64_t (*)(const call& k);

struct dispatch_row {
  int64_t op;
  row_fn run;
};

constexpr int64_t kReluOp = VN_OP_RELU;  // the unary backward of the ReLU gradient is ReLU's
// The last argument of the f32 reductions: the result stays an f32 in out.
constexpr int64_t kF32Result = 0;

int64_t matmul(const call& k) { return vn_dyn_apply_device_matmul(k.out, k.a, k.b, k.c, k.op, nullptr); }

// The step of a scaled step; a missing one is refused before any call.
bool step_of(const call& k, double* s) {
  if (!k.c) return false;
  *s = *static_cast<const double*>(k.c);
  return true;
}

namespace f32 {

int64_t convert(const call& k) {
  if (k.op->in0_dtype == VN_F32 && k.op->out_dtype == VN_F32) return vn_native_vl_gpu_copy_f32(k.a, k.out, k.n());
  return vn_native_vl_gpu_typed_cast_f32_family(k.a, k.out, k.n(), k.op->in0_dtype, k.op->out_dtype);
}
int64_t binary(const call& k) { return vn_native_vl_gpu_typed_binary_f32(k.a, k.b, k.out, k.n(), k.op->op, nullptr); }
int64_t broadcast(const call& k) {
  return vn_native_vl_gpu_typed_binary_f32(k.a, k.b, k.out, k.n(), k.op->sub_op, k.op);
}
int64_t activation(const call& k) { return vn_native_vl_gpu_typed_activation_f32(k.a, k.out, k.n(), k.op->op); }
// Softmax runs in place, so it normalises a copy of the input.
int64_t softmax(const call& k) {
  if (int64_t r = vn_native_vl_gpu_copy_f32(k.a, k.out, k.n())) return r;
  return vn_native_vl_gpu_softmax_f32(k.out, k.rows(), k.cols());
}
int64_t mse_grad(const call& k) {
  return vn_native_vl_gpu_typed_mse_backward_f32(k.a, k.b, nullptr, k.out, nullptr, k.n());
}
// The backward kernels add into their output, so it starts at zero.
int64_t relu_grad(const call& k) {
  if (int64_t r = vn_native_vl_gpu_fill_f32(k.out, k.n(), 0.0)) return r;
  return vn_native_vl_gpu_typed_unary_backward_f32(k.a, k.a, k.b, k.out, k.n(), kReluOp, 0, 0);
}
int64_t scaled_step(const call& k) {
  double s;
  if (!step_of(k, &s)) return -1;
  return vn_native_vl_gpu_typed_sgd_f32(k.a, k.b, k.out, k.n(), s);
}
int64_t softmax_grad(const call& k) {
  if (int64_t r = vn_native_vl_gpu_fill_f32(k.out, k.n(), 0.0)) return r;
  return vn_native_vl_gpu_softmax_accumulate_f32(k.b, k.a, k.out, k.rows(), k.cols());
}
int64_t xent_grad(const call& k) {
  return vn_native_vl_gpu_typed_cross_entropy_backward_f32(k.a, k.b, nullptr, k.out, nullptr, k.rows(), k.cols());
}
int64_t reduce(const call& k) {
  return vn_native_vl_gpu_typed_reduce_f32(k.a, k.out, k.inputs(), k.mean(), kF32Result);
}
int64_t mse(const call& k) { return vn_native_vl_gpu_typed_mse_f32(k.a, k.b, k.out, k.inputs(), kF32Result); }
int64_t xent(const call& k) {
  return vn_native_vl_gpu_typed_cross_entropy_f32(k.a, k.b, k.out, k.inputs() / k.cols(), k.cols(), kF32Result);
}

}  // namespace f32

namespace f64 {

int64_t convert(const call& k) {
  return vn_native_vl_gpu_typed_cast_f64(k.a, k.out, k.n(), k.op->in0_dtype, k.op->out_dtype);
}
int64_t binary(const call& k) { return vn_native_vl_gpu_typed_binary_f64(k.a, k.b, k.out, k.n(), k.op->op, nullptr); }
int64_t broadcast(const call& k) {
  return vn_native_vl_gpu_typed_binary_f64(k.a, k.b, k.out, k.n(), k.op->sub_op, k.op);
}
int64_t activation(const call& k) { return vn_native_vl_gpu_typed_activation_f64(k.a, k.out, k.n(), k.op->op); }
int64_t softmax(const call& k) { return vn_native_vl_gpu_typed_softmax_f64(k.a, k.out, k.rows(), k.cols()); }
int64_t mse_grad(const call& k) {
  return vn_native_vl_gpu_typed_mse_backward_f64(k.a, k.b, nullptr, k.out, nullptr, k.n());
}
int64_t relu_grad(const call& k) {
  if (int64_t r = vn_native_vl_gpu_seed_f64(k.out, k.n(), 0.0, 0)) return r;
  return vn_native_vl_gpu_typed_unary_backward_f64(k.a, k.a, k.b, k.out, k.n(), kReluOp, 0, 0);
}
int64_t scaled_step(const call& k) {
  double s;
  if (!step_of(k, &s)) return -1;
  return vn_native_vl_gpu_typed_sgd_f64(k.a, k.b, k.out, k.n(), s);
}
int64_t softmax_grad(const call& k) {
  return vn_native_vl_gpu_typed_softmax_backward_f64(k.a, k.b, k.out, k.rows(), k.cols(), 0);
}
int64_t xent_grad(const call& k) {
  return vn_native_vl_gpu_typed_cross_entropy_backward_f64(k.a, k.b, nullptr, k.out, nullptr, k.rows(), k.cols());
}
int64_t reduce(const call& k) { return vn_native_vl_gpu_typed_reduce_f64(k.a, k.out, k.inputs(), k.mean()); }
int64_t mse(const call& k) { return vn_native_vl_gpu_typed_mse_f64(k.a, k.b, k.out, k.inputs()); }
int64_t xent(const call& k) {
  return vn_native_vl_gpu_typed_cross_entropy_f64(k.a, k.b, k.out, k.inputs() / k.cols(), k.cols());
}

}  // namespace f64

// clang-format off
#define VN_DISPATCH_ROWS(family)                                                                       \
  {VN_OP_COPY, family::convert},            {VN_OP_ADD, family::binary},                              \
  {VN_OP_SUB, family::binary},              {VN_OP_MUL, family::binary},                              \
  {VN_OP_DIV, family::binary},              {VN_OP_BROADCAST, family::broadcast},                     \
  {VN_OP_MATMUL, matmul},                   {VN_OP_LINEAR, matmul},                                   \
  {VN_OP_BATCHED_MATMUL, matmul},           {VN_OP_RELU, family::activation},                         \
  {VN_OP_GELU, family::activation},         {VN_OP_SIGMOID, family::activation},                      \
  {VN_OP_SOFTMAX, family::softmax},         {VN_OP_MSE_GRAD, family::mse_grad},                       \
  {VN_OP_RELU_GRAD, family::relu_grad},     {VN_OP_SCALED_STEP, family::scaled_step},                 \
  {VN_OP_SOFTMAX_GRAD, family::softmax_grad}, {VN_OP_XENT_GRAD, family::xent_grad},                   \
  {VN_OP_TENSOR_SUM, family::reduce},       {VN_OP_TENSOR_MEAN, family::reduce},                      \
  {VN_OP_TENSOR_MSE, family::mse},          {VN_OP_TENSOR_XENT, family::xent}
// clang-format on

constexpr dispatch_row kF32Rows[] = {VN_DISPATCH_ROWS(f32)};
constexpr dispatch_row kF64Rows[] = {VN_DISPATCH_ROWS(f64)};

#undef VN_DISPATCH_ROWS

template <size_t N>
int64_t dispatch(const dispatch_row (&rows)[N], const call& k) {
  for (const dispatch_row& r : rows)
    if (r.op == k.op->op) return r.run(k);
  return -1;
}

}  // namespace

int64_t vn_dyn_apply_device_f32(void* out, const void* a, const void* b, const void* c, const vn_tensor_op* op) {
  return dispatch(kF32Rows, call{out, a, b, c, op});
}

int64_t vn_dyn_apply_device_f64(void* out, const void* a, const void* b, const void* c, const vn_tensor_op* op) {
  return dispatch(kF64Rows, call{out, a, b, c, op});
}
