// The host evaluator: runs one op descriptor over dense buffers.  All
// arithmetic is f64 whatever the storage type, rounded once on store
// (vn_tensor_store_f64); the AVX2 bodies give the portable loop's values, so
// results depend neither on the processor nor on the thread count.
#include <cmath>

#include "tensor/tensor.h"

namespace {

// Op codes the evaluator knows (1-35; 36-39 go to the attention evaluator).
enum : int64_t {
  kCopy = 1,
  kAdd = 2,
  kSub = 3,
  kMul = 4,
  kDiv = 5,
  kMatmul = 6,
  kLinear = 7,
  kTranspose = 8,
  kRelu = 9,
  kGelu = 10,
  kSigmoid = 11,
  kSoftmax = 12,
  kSum = 13,
  kMean = 14,
  kMse = 15,
  kMseGrad = 16,
  kReluGrad = 17,
  kScaledStep = 18,
  kByteCopy = 19,
  kByteCopy2 = 20,
  kSoftmaxGrad = 21,
  kXent = 22,
  kXentGrad = 23,
  kBroadcast = 24,
  kBatchedMatmul = 25,
  kBroadcastReduce = 26,
  kNormFirst = 27,
  kNormLast = 33,
  kRope = 34,
  kRopeInverse = 35,
};

bool two_operands(int64_t op) {
  switch (op) {
    case kAdd: case kSub: case kMul: case kDiv: case kMse: case kMseGrad: case kReluGrad:
    case kScaledStep: case kSoftmaxGrad: case kXent: case kXentGrad:
      return true;
    default:
      return false;
  }
}

bool is_reduce(int64_t op) { return op == kSum || op == kMean || op == kMse || op == kXent; }

// 1/sqrt(2) as the nearest f64.
constexpr double kInvSqrt2 = 0.7071067811865476;

// The formulas of the elementwise loop.
inline double apply(int64_t op, double a, double b, double s) {
  switch (op) {
    case kCopy: return a;
    case kAdd: return a + b;
    case kSub: return a - b;
    case kMul: return a * b;
    case kDiv: return a / b;
    case kRelu: return a < 0 ? 0.0 : a;  // -0 and NaN pass unchanged
    case kGelu:
      if (a == -INFINITY) return -0.0;
      return (a * 0.5) * std::erfc(-a * kInvSqrt2);
    case kSigmoid:
      if (a < 0) {
        double e = std::exp(a);
        return e / (e + 1);
      }
      return 1 / (std::exp(-a) + 1);
    case kReluGrad:
      if (std::isnan(a)) return a;
      return a > 0 ? b : 0.0;
    case kScaledStep: return a - (b * s);
    default: return 0;
  }
}

struct elementwise_job {
  void* out;
  const void* in0;
  const void* in1;
  const vn_tensor_op* op;
  double s;       // op 18's scale, op 16's 2 / count
  bool vector;    // the AVX2 body may run
};

void elementwise_range(void* arg, int64_t begin, int64_t end) {
  auto* j = static_cast<const elementwise_job*>(arg);
  const vn_tensor_op* op = j->op;
  int64_t k = begin;
  if (j->vector) {
    k = op->op == kMseGrad ? vn_eval_avx2_mse_grad(j->out, j->in0, j->in1, begin, end, op, j->s)
                           : vn_eval_avx2_elementwise(j->out, j->in0, j->in1, begin, end, op);
  }
  const bool binary = two_operands(op->op);
  if (op->op == kMseGrad) {
    for (int64_t i = k; i < end; i++) {
      double a = vn_tensor_load_f64(j->in0, i, op->in0_dtype), b = vn_tensor_load_f64(j->in1, i, op->in1_dtype);
      vn_tensor_store_f64(j->out, i, op->out_dtype, (a - b) * j->s);
    }
    return;
  }
  for (int64_t i = k; i < end; i++) {
    double a = vn_tensor_load_f64(j->in0, i, op->in0_dtype);
    double b = binary ? vn_tensor_load_f64(j->in1, i, op->in1_dtype) : 0.0;
    vn_tensor_store_f64(j->out, i, op->out_dtype, apply(op->op, a, b, j->s));
  }
}

bool no_overlap(const void* out, const void* in, const vn_tensor_op* op, int64_t in_dtype) {
  return !vn_tensor_ranges_overlap(out, in, op->count, op->out_dtype, in_dtype);
}

// Elementwise outputs are independent, so the loop is split over the
// calling thread's pool when its budget allows; every element is computed
// by the same code wherever it runs.
int64_t run_elementwise(void* out, const void* in0, const void* in1, const vn_tensor_op* op, double s) {
  elementwise_job job{out, in0, in1, op, s, false};
  int64_t code = op->op;
  bool disjoint = no_overlap(out, in0, op, op->in0_dtype) && (!two_operands(code) || no_overlap(out, in1, op, op->in1_dtype));
  bool vector_op = code == kCopy || (code >= kAdd && code <= kDiv) || code == kRelu || code == kMseGrad;
  job.vector = vector_op && disjoint && op->count >= 128 && vn_simd_avx2();
  // A partly overlapping output is computed in one pass in index order, as
  // the loop is written; only disjoint (or exactly in-place) ones are split.
  if (disjoint)
    vn_tensor_parallel_for(op->count, op->count, elementwise_range, &job);
  else
    elementwise_range(&job, 0, op->count);
  return 0;
}

int64_t byte_copy(void* out, const void* in0, const vn_tensor_op* op) {
  std::memmove(out, in0, static_cast<size_t>(op->count * vn_tensor_dtype_size(op->out_dtype)));
  return 0;
}

int64_t transpose(void* out, const void* in0, const vn_tensor_op* op) {
  int64_t rows = op->rows, cols = op->cols, count = op->count;
  if (op->in0_dtype != op->out_dtype || rows <= 0 || cols <= 0 || rows > count / cols || count % (rows * cols) != 0)
    return -1;
  const size_t size = static_cast<size_t>(vn_tensor_dtype_size(op->out_dtype));
  const char* src = static_cast<const char*>(in0);
  char* dst = static_cast<char*>(out);
  for (int64_t b = 0; b < count; b += rows * cols)
    for (int64_t i = 0; i < rows; i++)
      for (int64_t j = 0; j < cols; j++)
        std::memcpy(dst + (b + j * rows + i) * size, src + (b + i * cols + j) * size, size);
  return 0;
}

// Ops that other evaluators own.  Each entry runs once the evaluator that
// computes it is part of the runtime; until then the op is refused.
using eval_fn = int64_t (*)(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op);

struct delegated_op {
  int64_t first, last;
  eval_fn fn;
};

constexpr delegated_op kDelegated[] = {
    {kNormFirst, kNormLast, nullptr},  // normalisation
    {kRope, kRopeInverse, nullptr},    // rotary position embedding
    {kMatmul, kLinear, nullptr},       // matrix products
    {kBatchedMatmul, kBatchedMatmul, nullptr},
    {kBroadcast, kBroadcast, nullptr},  // broadcasting two-operand ops
    {kBroadcastReduce, kBroadcastReduce, nullptr},
    {kXent, kXentGrad, nullptr},  // softmax cross-entropy
    {kSoftmaxGrad, kSoftmaxGrad, nullptr},
    {kSum, kMse, nullptr},  // whole-tensor reductions
    {kSoftmax, kSoftmax, nullptr},
};

int64_t delegate(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op) {
  for (const delegated_op& d : kDelegated)
    if (op->op >= d.first && op->op <= d.last) return d.fn ? d.fn(out, in0, in1, in2, op) : -1;
  return -1;
}

}  // namespace

VN_API int64_t vn_tensor_eval(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op) {
  if (!out || !in0 || !op || op->op < 1 || op->op > 35) return -1;
  const int64_t code = op->op;
  if ((code >= kNormFirst && code <= kNormLast) || code == kRope || code == kRopeInverse)
    return delegate(out, in0, in1, in2, op);

  const bool reduce = is_reduce(code);
  if (!vn_tensor_count_ok(op->out_dtype, reduce ? 1 : op->count)) return -1;
  if (reduce && op->out_dtype != VN_F64) return -1;
  if (code == kMatmul || code == kLinear || code == kBatchedMatmul) {
    if (!in1) return -1;
    return delegate(out, in0, in1, in2, op);
  }
  if (code == kBroadcast || code == kBroadcastReduce) return delegate(out, in0, in1, in2, op);

  if (!vn_tensor_count_ok(op->in0_dtype, op->count)) return -1;
  if (two_operands(code) && (!in1 || !vn_tensor_count_ok(op->in1_dtype, op->count))) return -1;
  if (code == kXent || code == kXentGrad) return delegate(out, in0, in1, in2, op);
  if (code == kSoftmaxGrad) {
    if (op->cols <= 0 || op->count % op->cols != 0) return -1;
    return delegate(out, in0, in1, in2, op);
  }
  if (code == kMseGrad) return run_elementwise(out, in0, in1, op, 2.0 / static_cast<double>(op->count));
  if (reduce) return delegate(out, in0, in1, in2, op);
  if (code == kSoftmax) {
    if (op->in0_dtype != op->out_dtype) return -1;
    return delegate(out, in0, in1, in2, op);
  }
  if (code == kTranspose) return transpose(out, in0, op);

  double s = 0;
  if (code == kScaledStep) {
    if (!in2) return -1;
    s = *static_cast<const double*>(in2);
    if (!std::isfinite(s) || s < 0) return -1;  // -0 is accepted
    if (s == 0 && op->in0_dtype == op->out_dtype) return byte_copy(out, in0, op);
  }
  if (code == kByteCopy || code == kByteCopy2) {
    if (op->in0_dtype != op->out_dtype) return -1;
    return byte_copy(out, in0, op);
  }
  if (code == kCopy && op->in0_dtype == op->out_dtype) return byte_copy(out, in0, op);
  return run_elementwise(out, in0, in1, op, s);
}
