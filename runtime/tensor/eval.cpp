// The host evaluator: runs one op descriptor over dense buffers.  Every op is
// one row of a table that says what the evaluator checks and which kernel
// runs it; an op without a kernel yet is refused.  All arithmetic is f64
// whatever the storage type, rounded once on store (vn_tensor_store_f64); the
// vector bodies give the portable loop's values, so results depend neither on
// the processor nor on the thread count.
#include <bit>
#include <cmath>
#include <iterator>

#include "tensor/matmul.h"
#include "tensor/norm.h"
#include "tensor/reduce.h"

namespace {

using op_kernel = int64_t (*)(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op);
// An op's own condition on its descriptor, checked after the shared ones.
using op_rule = bool (*)(const void* in2, const vn_tensor_op* op);

// What the evaluator checks before an op's own rule; the evaluators of the
// other ops check the rest themselves.
enum class checks : uint8_t {
  refused,   // never evaluated here (attention has an evaluator of its own)
  none,      // normalisation and rotary ops check everything themselves
  output,    // the output only: broadcasting walks operands of other sizes
  matrices,  // the output, and that the second matrix is there
  dense,     // the output, in0 and (two operands) in1, each of `count` elements
};

enum : uint8_t {
  kPlain = 0,
  kReduce = 1,  // the output is one f64 over the whole of in0
  kVector = 2,  // the level's vector body may produce leading elements
};

// The evaluator's columns of an op; how many buffers it reads (in0, in1,
// in2) is the op's own row (tensor/ops.h).
struct op_row {
  vn_op code;
  uint8_t flags;
  checks scope;
  op_rule rule;      // null: none
  op_kernel kernel;  // null: refused until the op is written
};

const op_row& row_of(int64_t code);  // the table, below its kernels

// ---- Formulas of the elementwise loop -------------------------------------

using formula_fn = double (*)(double a, double b, double s);

namespace formula {

// 1/sqrt(2) as the nearest f64.
constexpr double kInvSqrt2 = 0.7071067811865476;

double copy(double a, double, double) { return a; }
double add(double a, double b, double) { return a + b; }
double sub(double a, double b, double) { return a - b; }
double mul(double a, double b, double) { return a * b; }
double div(double a, double b, double) { return a / b; }
double relu(double a, double, double) { return a < 0 ? 0.0 : a; }  // -0 and NaN pass unchanged
double gelu(double a, double, double) { return vn_gelu_f64(a); }
double sigmoid(double a, double, double) {
  if (a < 0) {
    double e = std::exp(a);
    return e / (e + 1);
  }
  return 1 / (std::exp(-a) + 1);
}
double mse_grad(double a, double b, double s) { return (a - b) * s; }
double relu_grad(double a, double b, double) {
  if (std::isnan(a)) return a;
  return a > 0 ? b : 0.0;
}
double scaled_step(double a, double b, double s) { return a - (b * s); }

}  // namespace formula

// ---- The elementwise loop ---------------------------------------------------

// Below this count the vector bodies are not worth their set-up.
constexpr int64_t kVectorMin = 16;

struct elementwise_job {
  void* out;
  const void* in0;
  const void* in1;
  const vn_tensor_op* op;
  double s;  // the op's scale
  bool binary;
  const vn_eval_bodies* bodies;
};

template <formula_fn F>
void elementwise_range(void* arg, int64_t begin, int64_t end) {
  auto* j = static_cast<const elementwise_job*>(arg);
  const vn_tensor_op* op = j->op;
  for (int64_t i = j->bodies->elementwise(j->out, j->in0, j->in1, begin, end, op, j->s); i < end; i++) {
    double a = vn_tensor_load_f64(j->in0, i, op->in0_dtype);
    double b = j->binary ? vn_tensor_load_f64(j->in1, i, op->in1_dtype) : 0.0;
    vn_tensor_store_f64(j->out, i, op->out_dtype, F(a, b, j->s));
  }
}

bool no_overlap(const void* out, const void* in, const vn_tensor_op* op, int64_t in_dtype) {
  return !vn_tensor_ranges_overlap(out, in, op->count, op->out_dtype, in_dtype);
}

// Elementwise outputs are independent, so the loop is split over the
// calling thread's pool when its budget allows; every element is computed
// by the same code wherever it runs.
template <formula_fn F>
int64_t run_elementwise(void* out, const void* in0, const void* in1, const vn_tensor_op* op, double s) {
  const op_row& row = row_of(op->op);
  const bool binary = vn_op_row_of(op->op).operands == 2;
  const bool disjoint = no_overlap(out, in0, op, op->in0_dtype) && (!binary || no_overlap(out, in1, op, op->in1_dtype));
  const bool vector = (row.flags & kVector) && disjoint && op->count >= kVectorMin;
  elementwise_job job{out, in0, in1, op, s, binary, vector ? &vn_eval_bodies_active() : &vn_eval_bodies_portable};
  // A partly overlapping output is computed in one pass in index order, as
  // the loop is written; only disjoint (or exactly in-place) ones are split.
  if (disjoint)
    vn_tensor_parallel_for(op->count, op->count, elementwise_range<F>, &job);
  else
    elementwise_range<F>(&job, 0, op->count);
  return 0;
}

// ---- Kernels ----------------------------------------------------------------

template <formula_fn F>
int64_t elementwise(void* out, const void* in0, const void* in1, const void*, const vn_tensor_op* op) {
  return run_elementwise<F>(out, in0, in1, op, 0.0);
}

int64_t byte_copy(void* out, const void* in0, const void*, const void*, const vn_tensor_op* op) {
  std::memmove(out, in0, static_cast<size_t>(op->count * vn_tensor_dtype_size(op->out_dtype)));
  return 0;
}

// Equal dtypes: a plain memory copy.
int64_t copy_or_cast(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op) {
  if (op->in0_dtype == op->out_dtype) return byte_copy(out, in0, in1, in2, op);
  return run_elementwise<formula::copy>(out, in0, in1, op, 0.0);
}

int64_t mse_grad(void* out, const void* in0, const void* in1, const void*, const vn_tensor_op* op) {
  return run_elementwise<formula::mse_grad>(out, in0, in1, op, 2.0 / static_cast<double>(op->count));
}

// A zero step with equal dtypes leaves in0 as it is: a plain memory copy.
int64_t scaled_step(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op) {
  const double s = *static_cast<const double*>(in2);
  if (s == 0 && op->in0_dtype == op->out_dtype) return byte_copy(out, in0, in1, in2, op);
  return run_elementwise<formula::scaled_step>(out, in0, in1, op, s);
}

int64_t transpose(void* out, const void* in0, const void*, const void*, const vn_tensor_op* op) {
  const int64_t rows = op->rows, cols = op->cols, count = op->count;
  const size_t size = static_cast<size_t>(vn_tensor_dtype_size(op->out_dtype));
  const char* src = static_cast<const char*>(in0);
  char* dst = static_cast<char*>(out);
  for (int64_t b = 0; b < count; b += rows * cols)
    for (int64_t i = 0; i < rows; i++)
      for (int64_t j = 0; j < cols; j++)
        std::memcpy(dst + (b + j * rows + i) * size, src + (b + i * cols + j) * size, size);
  return 0;
}

// The kernels of the ops that other files own, in the table's signature.
int64_t broadcast(void* out, const void* in0, const void* in1, const void*, const vn_tensor_op* op) {
  return vn_tensor_eval_broadcast(out, in0, in1, op);
}

int64_t broadcast_reduce(void* out, const void* in0, const void*, const void*, const vn_tensor_op* op) {
  return vn_tensor_eval_broadcast_reduce(out, in0, op);
}

int64_t matmul(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op) {
  return vn_tensor_matmul(out, in0, in1, in2, op);
}

int64_t softmax(void* out, const void* in0, const void*, const void*, const vn_tensor_op* op) {
  return vn_tensor_softmax_rows(out, in0, op->count, op->cols, op->in0_dtype);
}

int64_t xent(void* out, const void* in0, const void* in1, const void*, const vn_tensor_op* op) {
  return vn_tensor_eval_xent(out, in0, in1, op);
}

// Rows of `cols`: the dot of each row, then the row; the vector form when
// the row is long enough and the output apart from the inputs.
int64_t softmax_grad(void* out, const void* in0, const void* in1, const void*, const vn_tensor_op* op) {
  const int64_t count = op->count, cols = op->cols;
  if (vn_tensor_fast_path_ok(out, in0, in1, count, cols, op->in0_dtype, op->in1_dtype, op->out_dtype)) {
    vn_tensor_softmax_grad_avx2(out, in0, in1, count, cols, op->in0_dtype, op->in1_dtype, op->out_dtype);
    return 0;
  }
  for (int64_t r = 0; r < count; r += cols) {
    const double dot = vn_tensor_softmax_grad_dot(in0, in1, r, r + cols, op->in0_dtype, op->in1_dtype);
    vn_tensor_softmax_grad_rows(out, in0, in1, r, r + cols, op->in0_dtype, op->in1_dtype, op->out_dtype, dot);
  }
  return 0;
}

// The one f64 result, wherever the caller put it.
int64_t reduce(void* out, const void* in0, const void* in1, const void*, const vn_tensor_op* op) {
  const double r = vn_tensor_reduce_all(in0, in1, op->in0_dtype, op->in1_dtype, op->count, op->op);
  std::memcpy(out, &r, sizeof r);
  return 0;
}

// The forward and inverse turn, written.
int64_t rope(void* out, const void* in0, const void*, const void*, const vn_tensor_op* op) {
  return vn_tensor_rope_apply(out, in0, op, op->op == VN_OP_ROPE_INVERSE, false);
}

// ---- Rules --------------------------------------------------------------------

bool same_dtype(const void*, const vn_tensor_op* op) { return op->in0_dtype == op->out_dtype; }

// Whole rows of `cols`.
bool whole_rows(const void*, const vn_tensor_op* op) { return op->cols > 0 && op->count % op->cols == 0; }

// Whole rows x cols matrices.
bool whole_matrices(const void*, const vn_tensor_op* op) {
  const int64_t rows = op->rows, cols = op->cols, count = op->count;
  return op->in0_dtype == op->out_dtype && rows > 0 && cols > 0 && rows <= count / cols && count % (rows * cols) == 0;
}

// The step's scale: finite and not negative (-0 is accepted).
bool step_scale(const void* in2, const vn_tensor_op*) {
  if (!in2) return false;
  const double s = *static_cast<const double*>(in2);
  return std::isfinite(s) && s >= 0;
}

// ---- The table ------------------------------------------------------------------

using enum checks;

// clang-format off
constexpr op_row kOps[] = {
    // code                   flags    checks    rule            kernel
    {VN_OP_NONE,              kPlain,  refused,  nullptr,        nullptr},
    {VN_OP_COPY,              kVector, dense,    nullptr,        copy_or_cast},
    {VN_OP_ADD,               kVector, dense,    nullptr,        elementwise<formula::add>},
    {VN_OP_SUB,               kVector, dense,    nullptr,        elementwise<formula::sub>},
    {VN_OP_MUL,               kVector, dense,    nullptr,        elementwise<formula::mul>},
    {VN_OP_DIV,               kVector, dense,    nullptr,        elementwise<formula::div>},
    {VN_OP_MATMUL,            kPlain,  matrices, nullptr,        matmul},
    {VN_OP_LINEAR,            kPlain,  matrices, nullptr,        matmul},
    {VN_OP_TRANSPOSE,         kPlain,  dense,    whole_matrices, transpose},
    {VN_OP_RELU,              kVector, dense,    nullptr,        elementwise<formula::relu>},
    {VN_OP_GELU,              kVector, dense,    nullptr,        elementwise<formula::gelu>},
    {VN_OP_SIGMOID,           kPlain,  dense,    nullptr,        elementwise<formula::sigmoid>},
    {VN_OP_SOFTMAX,           kPlain,  dense,    same_dtype,     softmax},
    {VN_OP_SUM,               kReduce, dense,    nullptr,        reduce},
    {VN_OP_MEAN,              kReduce, dense,    nullptr,        reduce},
    {VN_OP_MSE,               kReduce, dense,    nullptr,        reduce},
    {VN_OP_MSE_GRAD,          kVector, dense,    nullptr,        mse_grad},
    {VN_OP_RELU_GRAD,         kPlain,  dense,    nullptr,        elementwise<formula::relu_grad>},
    {VN_OP_SCALED_STEP,       kPlain,  dense,    step_scale,     scaled_step},
    {VN_OP_BYTE_COPY,         kPlain,  dense,    same_dtype,     byte_copy},
    {VN_OP_BYTE_COPY2,        kPlain,  dense,    same_dtype,     byte_copy},
    {VN_OP_SOFTMAX_GRAD,      kPlain,  dense,    whole_rows,     softmax_grad},
    {VN_OP_XENT,              kReduce, dense,    nullptr,        xent},
    {VN_OP_XENT_GRAD,         kPlain,  dense,    nullptr,        xent},
    {VN_OP_BROADCAST,         kPlain,  output,   nullptr,        broadcast},
    {VN_OP_BATCHED_MATMUL,    kPlain,  matrices, nullptr,        matmul},
    {VN_OP_BROADCAST_REDUCE,  kPlain,  output,   nullptr,        broadcast_reduce},
    {VN_OP_RMS_NORM,          kPlain,  none,     nullptr,        vn_tensor_norm_eval},
    {VN_OP_LAYER_NORM,        kPlain,  none,     nullptr,        vn_tensor_norm_eval},
    {VN_OP_RMS_NORM_GRAD_X,   kPlain,  none,     nullptr,        vn_tensor_norm_eval},
    {VN_OP_LAYER_NORM_GRAD_X, kPlain,  none,     nullptr,        vn_tensor_norm_eval},
    {VN_OP_RMS_NORM_GRAD_W,   kPlain,  none,     nullptr,        vn_tensor_norm_eval},
    {VN_OP_LAYER_NORM_GRAD_W, kPlain,  none,     nullptr,        vn_tensor_norm_eval},
    {VN_OP_NORM_BIAS_GRAD,    kPlain,  none,     nullptr,        vn_tensor_norm_eval},
    {VN_OP_ROPE,              kPlain,  none,     nullptr,        rope},
    {VN_OP_ROPE_INVERSE,      kPlain,  none,     nullptr,        rope},
    {VN_OP_ATTENTION,         kPlain,  refused,  nullptr,        nullptr},
    {VN_OP_ATTENTION_DQ,      kPlain,  refused,  nullptr,        nullptr},
    {VN_OP_ATTENTION_DK,      kPlain,  refused,  nullptr,        nullptr},
    {VN_OP_ATTENTION_DV,      kPlain,  refused,  nullptr,        nullptr},
};
// clang-format on

static_assert(std::size(kOps) == VN_OP_EVAL_COUNT, "one row per evaluator code");

static_assert(vn_rows_in_key_order(kOps, &op_row::code), "row i is op i");

const op_row& row_of(int64_t code) { return kOps[code]; }

// The checks of the row's scope, in the evaluator's order: the output (one
// f64 for reductions), then the second matrix or the dense operands.
bool shared_checks_pass(const op_row& row, const void* in1, const vn_tensor_op* op) {
  if (row.scope == refused) return false;
  if (row.scope == none) return true;
  const bool reduce = row.flags & kReduce;
  if (!vn_tensor_count_ok(op->out_dtype, reduce ? 1 : op->count)) return false;
  if (reduce && op->out_dtype != VN_F64) return false;
  if (row.scope == output) return true;
  if (row.scope == matrices) return in1 != nullptr;
  if (!vn_tensor_count_ok(op->in0_dtype, op->count)) return false;
  return vn_op_row_of(row.code).operands < 2 || (in1 && vn_tensor_count_ok(op->in1_dtype, op->count));
}

// One f64 lane for the f32 GELU: the vector files run the same steps (see
// gelu_lanes.inc for why all give the rule's bits).
struct S {
  using V = double;
  using I = int;
  static constexpr int kLanes = 1;
  static constexpr int kVectors = 4;
  static constexpr bool kStepsInBits = false;
  static V widen(const float* p) { return *p; }
  static void store(double* p, V a) { *p = a; }
  static V set1(double x) { return x; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  // Two roundings: a processor without FMA would call the library's fma.
  static V fma(V a, V b, V c) { return a * b + c; }
  static V fms(V a, V b, V c) { return a * b - c; }
  static V fnma(V a, V b, V c) { return c - a * b; }
  static V floor_add(V a, V b, V c) { return std::floor(a * b) + c; }
  static V abs(V a) { return std::fabs(a); }
  static V min(V a, V b) { return a < b ? a : b; }
  static I piece(V, V mid) { return static_cast<int>(mid); }
  static V pick(const double* row, I k) { return row[k]; }
  static V tail(V a) { return std::bit_cast<double>(std::bit_cast<uint64_t>(a) << 32); }
  static V relu(V x) { return x < 0 ? 0 : x; }  // -0 stays
  static unsigned at_least(V x, double t) { return x >= t ? 1 : 0; }
  static unsigned narrow_if_same(float* out, V a, V b) {
    const float fa = static_cast<float>(a), fb = static_cast<float>(b);
    *out = fa;
    return fa == fb ? 1 : 0;
  }
};

#include "tensor/gelu_lanes.inc"

// The f32 GELU, whatever the level or overlap (one element at a time, in
// index order); nothing else.
int64_t portable_body(void* out, const void* in0, const void*, int64_t begin, int64_t end, const vn_tensor_op* op,
                      double) {
  if (op->op != VN_OP_GELU || op->in0_dtype != VN_F32 || op->out_dtype != VN_F32) return begin;
  return gelu_f32_lanes(static_cast<float*>(out), static_cast<const float*>(in0), begin, end);
}

}  // namespace

double vn_gelu_f64(double a) {
  if (a == -INFINITY) return -0.0;
  // Both factors would be NaN, and which one a product keeps is the
  // compiler's choice: a NaN comes out as itself, made quiet.
  if (std::isnan(a)) return a * 0.5;
  return (a * 0.5) * std::erfc(-a * formula::kInvSqrt2);
}

const vn_eval_bodies vn_eval_bodies_portable = {portable_body};

const vn_eval_bodies& vn_eval_bodies_active() {
  static constexpr const vn_eval_bodies* kByLevel[VN_LEVEL_COUNT] = {&vn_eval_bodies_portable, &vn_eval_bodies_avx2,
                                                                     &vn_eval_bodies_avx512};
  return *kByLevel[vn_cpu_level()];
}

VN_API int64_t vn_tensor_eval(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op) {
  if (!out || !in0 || !op || op->op < 0 || op->op >= VN_OP_EVAL_COUNT) return -1;
  const op_row& row = kOps[op->op];
  if (!shared_checks_pass(row, in1, op) || (row.rule && !row.rule(in2, op))) return -1;
  return row.kernel ? row.kernel(out, in0, in1, in2, op) : -1;
}
