// Every op code of the tensor engine, and one row per op saying what the
// front ends and the backward pass decide by op: the operands it reads,
// its traits, how a backward plan checks it and where its backward runs.
//
// Codes 0-39 are the evaluator's (vn_tensor_eval runs them; its own table
// in eval.cpp adds the kernels); the rest are front-end codes, reached
// through the front ends and the backward plans.  A code without a name
// has no meaning and reads as VN_OP_NONE's row.  Adding an op is adding
// its name here and its row below; the asserts refuse a table that
// misses the last code or lists a code twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

// The codes are shared with the programs and the GPU backend's typed
// kernels, so each is written out and none may move.
enum vn_op : int64_t {
  // ---- The evaluator ----
  VN_OP_NONE = 0,
  VN_OP_COPY = 1,  // or cast
  VN_OP_ADD = 2,
  VN_OP_SUB = 3,
  VN_OP_MUL = 4,
  VN_OP_DIV = 5,
  VN_OP_MATMUL = 6,
  VN_OP_LINEAR = 7,  // matrix product plus a bias row
  VN_OP_TRANSPOSE = 8,
  VN_OP_RELU = 9,
  VN_OP_GELU = 10,
  VN_OP_SIGMOID = 11,
  VN_OP_SOFTMAX = 12,
  VN_OP_SUM = 13,
  VN_OP_MEAN = 14,
  VN_OP_MSE = 15,
  VN_OP_MSE_GRAD = 16,
  VN_OP_RELU_GRAD = 17,
  VN_OP_SCALED_STEP = 18,
  VN_OP_BYTE_COPY = 19,
  VN_OP_BYTE_COPY2 = 20,
  VN_OP_SOFTMAX_GRAD = 21,
  VN_OP_XENT = 22,  // softmax cross-entropy
  VN_OP_XENT_GRAD = 23,
  VN_OP_BROADCAST = 24,
  VN_OP_BATCHED_MATMUL = 25,
  VN_OP_BROADCAST_REDUCE = 26,
  VN_OP_RMS_NORM = 27,
  VN_OP_LAYER_NORM = 28,
  VN_OP_RMS_NORM_GRAD_X = 29,
  VN_OP_LAYER_NORM_GRAD_X = 30,
  VN_OP_RMS_NORM_GRAD_W = 31,
  VN_OP_LAYER_NORM_GRAD_W = 32,
  VN_OP_NORM_BIAS_GRAD = 33,
  VN_OP_ROPE = 34,
  VN_OP_ROPE_INVERSE = 35,
  VN_OP_ATTENTION = 36,
  VN_OP_ATTENTION_DQ = 37,
  VN_OP_ATTENTION_DK = 38,
  VN_OP_ATTENTION_DV = 39,
  VN_OP_EVAL_COUNT,  // the evaluator's codes are the ones below

  // ---- Front ends ----
  VN_OP_QUERY_NDIM = 131,  // what vn_dyn_tensor_query reads
  VN_OP_QUERY_EXTENT = 132,
  VN_OP_QUERY_COUNT = 133,
  VN_OP_TENSOR_SUM = 146,  // a whole tensor to one element: evaluated as VN_OP_SUM
  VN_OP_TENSOR_MEAN = 147,
  VN_OP_TENSOR_MSE = 150,
  VN_OP_TENSOR_XENT = 151,
  VN_OP_CONV2D = 152,
  VN_OP_CONV2D_GRAD_INPUT = 153,
  VN_OP_CONV2D_GRAD_WEIGHT = 154,
  VN_OP_CONV2D_GRAD_BIAS = 155,
  VN_OP_MAXPOOL = 156,
  VN_OP_MAXPOOL_GRAD = 157,
  VN_OP_SLICE = 158,  // a view along one axis, recorded for its backward
  VN_OP_INDEX_SELECT = 163,
  VN_OP_INDEX_COPY = 164,
  VN_OP_MASK_SELECT = 165,
  VN_OP_SWAP_AXES = 166,  // the last two axes exchanged in a view
  VN_OP_NF4_LINEAR = 168,
  VN_OP_TO_DEVICE = 169,  // a copy to another device, recorded for its backward
  VN_OP_RSQRT = 170,
  VN_OP_CSR_MATMUL = 171,  // sparse (CSR) times dense
  VN_OP_COUNT,             // every code is below it
};

// What the front ends and backward plans decide by op (vn_op_row::traits).
enum : uint16_t {
  // The whole of a to one element: the input count rides in param_b, and
  // an empty input has nothing to give a gradient.
  VN_OP_SCALAR = 1 << 0,
  // A device applies it to f16, bf16 and f32 mixes ...
  VN_OP_HALF_DEVICE = 1 << 1,
  // ... in f32 on widened operands, the result cast, where the typed
  // mixed kernel does not serve it.
  VN_OP_DEVICE_VIA_F32 = 1 << 2,
  // A host plan takes all-f64 operands too.
  VN_OP_PLAN_HOST_F64 = 1 << 3,
  // A plan refuses b and c.
  VN_OP_PLAN_A_ONLY = 1 << 4,
  // A plan takes f32 operands only.
  VN_OP_PLAN_F32_ONLY = 1 << 5,
  // The backward reads f32 only, so an all-f64 device plan is refused.
  VN_OP_BACKWARD_F32 = 1 << 6,
  // A device plan records the pair layout of a and b.
  VN_OP_PAIR_LAYOUT = 1 << 7,
  // The backward reads a through a's own strides.
  VN_OP_OWN_STRIDES = 1 << 8,
};

// How vn_dyn_tensor_vjp_plan checks an op against out and its operands
// (vjp_plan.cpp); none: the op has no backward plan.
enum class vn_plan_check : uint8_t {
  none,
  inferred,   // the output shape of vn_dyn_infer_shape
  copy,       // same-dtype copies: equal counts
  norm,       // weight (and bias) of the last extent, a positive epsilon
  rope,       // two axes at least, a's shape
  attention,  // the shape of vn_dyn_attention_shape
  vision,     // the geometry of the vision front end
  slice,      // the recorded axis, start and step
  index,      // the index or mask out keeps
  nf4,        // the weights out keeps
  transfer,   // a on another device
  rsqrt,      // a's shape
  csr,        // the CSR arrays out keeps
  count
};

// Where vn_dyn_tensor_vjp takes an op.  The first ones are rows of the
// per-op dispatcher (vjp_dispatch.cpp, reached once the operands share one
// dtype); from transfer on the op has an entry of its own (vjp.cpp).
enum class vn_vjp_entry : uint8_t {
  none,     // the host adds g into ga; a device refuses
  copy,     // ga += g
  binary,   // the elementwise two-operand rules
  product,  // matrix products
  unary,    // activations and the transpose
  softmax,
  norm,
  rope,
  attention,
  reduce,  // whole-tensor sum and mean
  mse,
  xent,
  conv,
  pool,
  slice,
  transfer,  // entries of their own from here
  rsqrt,
  csr,
  nf4,
  index,
  count
};

struct vn_op_row {
  vn_op code;
  uint8_t operands;  // operands read: a (in0), b (in1), c (in2) and a fourth
  uint16_t traits;
  vn_plan_check check;
  vn_vjp_entry backward;
  int8_t aux;  // the auxiliary storage of out a plan keeps: -1 none, 0 or 1
};

// True when row i of a table holds key i in its field `key`: the shape of
// every table indexed by an op code or by a kind an op row names.
template <typename Row, size_t N, typename Key>
constexpr bool vn_rows_in_key_order(const Row (&rows)[N], Key Row::*key, size_t count = N) {
  if (count > N) return false;
  for (size_t i = 0; i < count; i++)
    if (static_cast<size_t>(rows[i].*key) != i) return false;
  return true;
}

namespace vn_op_table {

using check = vn_plan_check;
using entry = vn_vjp_entry;

constexpr uint16_t kHalf = VN_OP_HALF_DEVICE;
constexpr uint16_t kViaF32 = VN_OP_HALF_DEVICE | VN_OP_DEVICE_VIA_F32;
constexpr uint16_t kPair = VN_OP_HALF_DEVICE | VN_OP_PAIR_LAYOUT;
constexpr uint16_t kScalar = VN_OP_SCALAR | kViaF32;
constexpr uint16_t kAOnly = VN_OP_PLAN_A_ONLY;
constexpr uint16_t kHostF64 = VN_OP_PLAN_HOST_F64;
constexpr uint16_t kIndexed = VN_OP_PLAN_HOST_F64 | VN_OP_OWN_STRIDES;
constexpr uint16_t kF32 = VN_OP_PLAN_F32_ONLY | VN_OP_BACKWARD_F32;

// clang-format off
inline constexpr vn_op_row kRows[] = {
    // code                    operands traits                       plan check        backward         aux
    {VN_OP_NONE,               0,       0,                           check::none,      entry::none,     -1},
    {VN_OP_COPY,               1,       kHalf | kAOnly,              check::inferred,  entry::copy,     -1},
    {VN_OP_ADD,                2,       kPair,                       check::inferred,  entry::binary,   -1},
    {VN_OP_SUB,                2,       kPair,                       check::inferred,  entry::binary,   -1},
    {VN_OP_MUL,                2,       kPair,                       check::inferred,  entry::binary,   -1},
    {VN_OP_DIV,                2,       kPair,                       check::inferred,  entry::binary,   -1},
    {VN_OP_MATMUL,             2,       kHalf,                       check::inferred,  entry::product,  -1},
    {VN_OP_LINEAR,             3,       kHalf | kHostF64,            check::inferred,  entry::product,  -1},
    {VN_OP_TRANSPOSE,          1,       kPair | kHostF64,            check::inferred,  entry::unary,    -1},
    {VN_OP_RELU,               1,       kPair,                       check::inferred,  entry::unary,    -1},
    {VN_OP_GELU,               1,       kPair,                       check::inferred,  entry::unary,    -1},
    {VN_OP_SIGMOID,            1,       kPair,                       check::inferred,  entry::unary,    -1},
    {VN_OP_SOFTMAX,            1,       kPair,                       check::inferred,  entry::softmax,  -1},
    {VN_OP_SUM,                1,       0,                           check::none,      entry::none,     -1},
    {VN_OP_MEAN,               1,       0,                           check::none,      entry::none,     -1},
    {VN_OP_MSE,                2,       0,                           check::none,      entry::none,     -1},
    {VN_OP_MSE_GRAD,           2,       kViaF32,                     check::none,      entry::none,     -1},
    {VN_OP_RELU_GRAD,          2,       kViaF32,                     check::none,      entry::none,     -1},
    {VN_OP_SCALED_STEP,        2,       kViaF32,                     check::none,      entry::none,     -1},
    {VN_OP_BYTE_COPY,          1,       kAOnly,                      check::copy,      entry::copy,     -1},
    {VN_OP_BYTE_COPY2,         1,       kAOnly,                      check::copy,      entry::copy,     -1},
    {VN_OP_SOFTMAX_GRAD,       2,       kViaF32,                     check::none,      entry::none,     -1},
    {VN_OP_XENT,               2,       0,                           check::none,      entry::none,     -1},
    {VN_OP_XENT_GRAD,          2,       kViaF32,                     check::none,      entry::none,     -1},
    {VN_OP_BROADCAST,          2,       0,                           check::none,      entry::binary,   -1},
    {VN_OP_BATCHED_MATMUL,     2,       0,                           check::none,      entry::product,  -1},
    {VN_OP_BROADCAST_REDUCE,   1,       0,                           check::none,      entry::none,     -1},
    {VN_OP_RMS_NORM,           2,       0,                           check::norm,      entry::norm,     -1},
    {VN_OP_LAYER_NORM,         3,       0,                           check::norm,      entry::norm,     -1},
    {VN_OP_RMS_NORM_GRAD_X,    3,       0,                           check::none,      entry::none,     -1},
    {VN_OP_LAYER_NORM_GRAD_X,  3,       0,                           check::none,      entry::none,     -1},
    {VN_OP_RMS_NORM_GRAD_W,    2,       0,                           check::none,      entry::none,     -1},
    {VN_OP_LAYER_NORM_GRAD_W,  2,       0,                           check::none,      entry::none,     -1},
    {VN_OP_NORM_BIAS_GRAD,     1,       0,                           check::none,      entry::none,     -1},
    {VN_OP_ROPE,               1,       0,                           check::rope,      entry::rope,     -1},
    {VN_OP_ROPE_INVERSE,       1,       0,                           check::none,      entry::none,     -1},
    {VN_OP_ATTENTION,          3,       0,                           check::attention, entry::attention, -1},
    {VN_OP_ATTENTION_DQ,       4,       0,                           check::none,      entry::none,     -1},
    {VN_OP_ATTENTION_DK,       4,       0,                           check::none,      entry::none,     -1},
    {VN_OP_ATTENTION_DV,       4,       0,                           check::none,      entry::none,     -1},
    {VN_OP_QUERY_NDIM,         1,       0,                           check::none,      entry::none,     -1},
    {VN_OP_QUERY_EXTENT,       1,       0,                           check::none,      entry::none,     -1},
    {VN_OP_QUERY_COUNT,        1,       0,                           check::none,      entry::none,     -1},
    {VN_OP_TENSOR_SUM,         1,       kScalar,                     check::inferred,  entry::reduce,   -1},
    {VN_OP_TENSOR_MEAN,        1,       kScalar,                     check::inferred,  entry::reduce,   -1},
    {VN_OP_TENSOR_MSE,         2,       kScalar,                     check::inferred,  entry::mse,      -1},
    {VN_OP_TENSOR_XENT,        2,       kScalar,                     check::inferred,  entry::xent,     -1},
    {VN_OP_CONV2D,             3,       kHostF64,                    check::vision,    entry::conv,      0},
    {VN_OP_CONV2D_GRAD_INPUT,  3,       0,                           check::none,      entry::none,     -1},
    {VN_OP_CONV2D_GRAD_WEIGHT, 3,       0,                           check::none,      entry::none,     -1},
    {VN_OP_CONV2D_GRAD_BIAS,   1,       0,                           check::none,      entry::none,     -1},
    {VN_OP_MAXPOOL,            1,       kHostF64,                    check::vision,    entry::pool,      0},
    {VN_OP_MAXPOOL_GRAD,       2,       0,                           check::none,      entry::none,     -1},
    {VN_OP_SLICE,              1,       kAOnly,                      check::slice,     entry::slice,    -1},
    {VN_OP_INDEX_SELECT,       2,       kIndexed,                    check::index,     entry::index,     1},
    {VN_OP_INDEX_COPY,         3,       kIndexed,                    check::index,     entry::index,     1},
    {VN_OP_MASK_SELECT,        2,       kIndexed,                    check::index,     entry::index,     1},
    {VN_OP_SWAP_AXES,          1,       0,                           check::none,      entry::none,     -1},
    {VN_OP_NF4_LINEAR,         3,       kF32,                        check::nf4,       entry::nf4,       1},
    {VN_OP_TO_DEVICE,          1,       kAOnly | VN_OP_BACKWARD_F32, check::transfer,  entry::transfer, -1},
    {VN_OP_RSQRT,              1,       kAOnly | kF32,               check::rsqrt,     entry::rsqrt,    -1},
    {VN_OP_CSR_MATMUL,         2,       kHostF64,                    check::csr,       entry::csr,       1},
};
// clang-format on

constexpr bool codes_ascend() {
  for (size_t i = 1; i < std::size(kRows); i++)
    if (kRows[i].code <= kRows[i - 1].code) return false;
  return true;
}
static_assert(kRows[0].code == VN_OP_NONE, "row 0 is the op of no meaning");
static_assert(codes_ascend(), "rows in code order, each code once");
static_assert(std::size(kRows) > 0 && std::end(kRows)[-1].code == VN_OP_COUNT - 1, "a row for the last code");

static_assert(vn_rows_in_key_order(kRows, &vn_op_row::code, VN_OP_EVAL_COUNT), "a row for every evaluator code");

// Row index by code; 0 (VN_OP_NONE's row) for a code without a name.
constexpr std::array<uint8_t, VN_OP_COUNT> index_by_code() {
  std::array<uint8_t, VN_OP_COUNT> at{};
  for (size_t i = 0; i < std::size(kRows); i++) at[kRows[i].code] = static_cast<uint8_t>(i);
  return at;
}
static_assert(std::size(kRows) <= 256, "row indexes fit a byte");
inline constexpr std::array<uint8_t, VN_OP_COUNT> kAt = index_by_code();

}  // namespace vn_op_table

// The row of any code, VN_OP_NONE's for one outside the list.
constexpr const vn_op_row& vn_op_row_of(int64_t op) {
  return vn_op_table::kRows[op >= 0 && op < VN_OP_COUNT ? vn_op_table::kAt[static_cast<size_t>(op)] : 0];
}

constexpr bool vn_op_has(int64_t op, uint16_t traits) { return (vn_op_row_of(op).traits & traits) == traits; }
