// vn-sanitize: address
// Device dispatch through the front end: for each op and dtype mix, the
// backend calls made, in order, with their arguments, as the fake logs
// them (a, b, c: the operands' allocations; dev: one the call made).
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fake_device.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Sends operations through the tensor front end with operands on a fake device and compares the
// backend calls it logged, as text, with the expected ones. An operand description becomes a named
// device tensor, the log is restarted, and the operation runs. Further tests cover a failing
// backend call, operation codes the dispatchers refuse, and the mapping of an element index to its
// offset in a strided layout.
struct operand {
  int64_t dtype;
  dims shape;
  bool swapped = false;  // the view with its last two axes exchanged
};

struct dispatch_case {
  const char* what;
  int64_t op, out_dtype;
  std::vector<operand> operands;  // a, b, c
  std::string log;
};

// Passed by address as the step of op 18; 0.25 is exact in both f32 and f64, so both logs print
// the same number.
const double kStep = 0.25;

// A device tensor of the dtype and shape (zeros), named for the log.
vn_tensor* device_operand(const operand& o, const char* name) {
  dims shape = o.shape;
  // The described shape is the one the operation sees, so the storage is made with its last two
  // axes exchanged: {4, 5} is created as {5, 4}, and swapping back gives {4, 5} with strides 1 and
  // 4.
  if (o.swapped) std::swap(shape[shape.size() - 1], shape[shape.size() - 2]);
  vn_tensor* host = vn_dyn_tensor_create(o.dtype, static_cast<int64_t>(shape.size()), shape.data(), nullptr);
  vn_tensor* d = to_device(host, name);
  if (!o.swapped) return d;
  vn_tensor* v = vn_dyn_tensor_swap_axes(d, d->ndim - 2, d->ndim - 1);
  // The view is used after d is released, so it has to keep the storage alive itself.
  vn_dyn_tensor_free(d);
  return v;
}

class DeviceDispatch : public FakeDevice {};

}  // namespace

TEST_F(DeviceDispatch, EachOpMakesItsTableOfCalls) {
  // Element types are raw codes here: 1 is f16, 2 bf16, 3 f32 and 4 f64.
  const operand f32_23{3, {2, 3}}, f64_23{4, {2, 3}}, f16_23{1, {2, 3}};
  // Offsets in the log are bytes. For B = 3 an f32 a of 2 x 4 advances 32 bytes per batch and a 2
  // x 5 result 40, while the shared b stays put. In the broadcast row a's 6 elements are 24 bytes,
  // b's 12 are 48, and the 2 x 4 results lie 32 apart. In the bf16 MSE row the second widened
  // operand starts at dev+64, although the first fills just 24 bytes.
  const dispatch_case cases[] = {
      {"f32 add", 2, 3, {f32_23, f32_23}, "gpu_typed_binary_f32 a b dev 6 2 0\n"},
      {"f32 broadcast sub", 3, 3, {f32_23, {3, {3}}}, "gpu_typed_binary_f32 a b dev 6 3 op24/3\n"},
      {"f64 broadcast div", 5, 4, {f64_23, {4, {2, 1}}}, "gpu_typed_binary_f64 a b dev 6 5 op24/5\n"},
      {"f32 copy", 1, 3, {f32_23}, "gpu_copy_f32 a dev 6\n"},
      {"f16 to f32 cast", 1, 3, {f16_23}, "gpu_typed_cast_f32_family a dev 6 1 3\n"},
      {"f16 to f64 cast", 1, 4, {f16_23}, "gpu_typed_cast_f64 a dev 6 1 4\n"},
      {"f64 GELU", 10, 4, {f64_23}, "gpu_typed_activation_f64 a dev 6 10\n"},
      {"f32 softmax normalises a copy", 12, 3, {f32_23}, "gpu_copy_f32 a dev 6\ngpu_softmax_f32 dev 2 3\n"},
      {"f64 softmax", 12, 4, {f64_23}, "gpu_typed_softmax_f64 a dev 2 3\n"},
      {"f32 MSE gradient", 16, 3, {f32_23, f32_23}, "gpu_typed_mse_backward_f32 a b 0 dev 0 6\n"},
      {"f32 ReLU backward",
       17,
       3,
       {f32_23, f32_23},
       "gpu_fill_f32 dev 6 0\ngpu_typed_unary_backward_f32 a a b dev 6 9 0 0\n"},
      {"f64 ReLU backward",
       17,
       4,
       {f64_23, f64_23},
       "gpu_seed_f64 6 0 0\ngpu_typed_unary_backward_f64 a a b dev 6 9 0 0\n"},
      {"f32 step", 18, 3, {f32_23, f32_23}, "gpu_typed_sgd_f32 a b dev 6 0.25\n"},
      {"f64 step", 18, 4, {f64_23, f64_23}, "gpu_typed_sgd_f64 a b dev 6 0.25\n"},
      {"f32 softmax backward",
       21,
       3,
       {f32_23, f32_23},
       "gpu_fill_f32 dev 6 0\ngpu_softmax_accumulate_f32 b a dev 2 3\n"},
      {"f64 softmax backward", 21, 4, {f64_23, f64_23}, "gpu_typed_softmax_backward_f64 a b dev 2 3 0\n"},
      {"f32 cross-entropy gradient", 23, 3, {f32_23, f32_23}, "gpu_typed_cross_entropy_backward_f32 a b 0 dev 0 2 3\n"},
      {"f64 cross-entropy gradient", 23, 4, {f64_23, f64_23}, "gpu_typed_cross_entropy_backward_f64 a b 0 dev 0 2 3\n"},
      {"f32 sum", 146, 3, {f32_23}, "gpu_typed_reduce_f32 a dev 6 0 0\n"},
      {"f64 mean", 147, 4, {f64_23}, "gpu_typed_reduce_f64 a dev 6 1\n"},
      {"f32 MSE", 150, 3, {f32_23, f32_23}, "gpu_typed_mse_f32 a b dev 6 0\n"},
      {"f64 MSE", 150, 4, {f64_23, f64_23}, "gpu_typed_mse_f64 a b dev 6\n"},
      {"f32 cross-entropy", 151, 3, {f32_23, f32_23}, "gpu_typed_cross_entropy_f32 a b dev 2 3 0\n"},
      {"f64 cross-entropy", 151, 4, {f64_23, f64_23}, "gpu_typed_cross_entropy_f64 a b dev 2 3\n"},
      {"f16 and f32 add: the mixed kernel", 2, 1, {f16_23, f32_23}, "gpu_typed_mixed_apply a b dev op2/0\n"},
      {"f16 sum: through f32, then cast",
       146,
       1,
       {f16_23},
       "gpu_typed_cast_f32_family a dev 6 1 3\ngpu_typed_reduce_f32 dev dev 6 0 0\n"
       "gpu_typed_cast_f32_family dev dev 1 3 1\n"},
      {"bf16 MSE into f32: both widened into one pool",
       150,
       3,
       {{2, {2, 3}}, {2, {2, 3}}},
       "gpu_typed_cast_f32_family a dev 6 2 3\ngpu_typed_cast_f32_family b dev+64 6 2 3\n"
       "gpu_typed_mse_f32 dev dev+64 dev 6 0\n"},
      {"f32 strided add: the strided kernel",
       2,
       3,
       {{3, {2, 3}, true}, f32_23},
       "gpu_typed_strided_apply a b dev op2/0 {2,0}\n"},
      // The matrix driver.
      {"B = 3 with a shared b",
       6,
       3,
       {{3, {3, 2, 4}}, {3, {4, 5}}},
       "gpu_gemm_f32 a b dev 2 4 5 1 0\ngpu_gemm_f32 a+32 b dev+40 2 4 5 1 0\n"
       "gpu_gemm_f32 a+64 b dev+80 2 4 5 1 0\n"},
      {"B = 2, b per batch",
       6,
       3,
       {{3, {2, 2, 4}}, {3, {2, 4, 5}}},
       "gpu_gemm_f32 a b dev 2 4 5 1 0\ngpu_gemm_f32 a+32 b+80 dev+40 2 4 5 1 0\n"},
      {"f32 linear adds the bias once",
       7,
       3,
       {{3, {2, 4}}, {3, {4, 5}}, {3, {5}}},
       "gpu_gemm_f32 a b dev 2 4 5 1 0\ngpu_add_bias_f32 dev c 2 5\n"},
      {"f64 linear: the bias inside the product",
       7,
       4,
       {{4, {2, 4}}, {4, {4, 5}}, {4, {5}}},
       "gpu_typed_gemm_f64 a b dev c 2 4 5 0\n"},
      {"mixed linear: the bias inside the product",
       7,
       3,
       {{1, {2, 4}}, {3, {4, 5}}, {3, {5}}},
       "gpu_typed_gemm_f32_family a b dev c 2 4 5 1 3 3 3 0\n"},
      {"transposed b: the strided kernel",
       6,
       3,
       {{3, {2, 4}}, {3, {4, 5}, true}},
       "gpu_typed_gemm_strided a b dev 0 {2,4,5,3,3,3,0,0,4,1,1,4,1}\n"},
      // Leading extents {2, 1} against {3}: a steps 6 elements on the first
      // axis, b 12 on the second, the last axis fastest.
      {"op 25 walks the broadcast batches",
       6,
       3,
       {{3, {2, 1, 2, 3}}, {3, {3, 3, 4}}},
       "gpu_gemm_f32 a b dev 2 3 4 1 0\ngpu_gemm_f32 a b+48 dev+32 2 3 4 1 0\n"
       "gpu_gemm_f32 a b+96 dev+64 2 3 4 1 0\ngpu_gemm_f32 a+24 b dev+96 2 3 4 1 0\n"
       "gpu_gemm_f32 a+24 b+48 dev+128 2 3 4 1 0\ngpu_gemm_f32 a+24 b+96 dev+160 2 3 4 1 0\n"},
  };
  const char* names[] = {"a", "b", "c"};
  for (const dispatch_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<vn_tensor*> ts;
    for (size_t i = 0; i < c.operands.size(); i++) ts.push_back(device_operand(c.operands[i], names[i]));
    // Rows with fewer than three operands pass null for the rest; the free loop below receives
    // those nulls too.
    ts.resize(3, nullptr);
    // Started after the operands exist, so their set-up leaves no lines in the log compared below.
    start_log();
    // The last argument is untyped: op 18 takes the address of a double there, while the other
    // rows give a tensor, such as the bias of op 7, or null.
    const void* third = c.op == 18 ? static_cast<const void*>(&kStep) : ts[2];
    vn_tensor* r = vn_dyn_tensor_apply(c.op, c.out_dtype, ts[0], ts[1], third);
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(kernel_log(), c.log);
    vn_dyn_tensor_free(r);
    for (vn_tensor* t : ts) vn_dyn_tensor_free(t);
  }
}

TEST_F(DeviceDispatch, AFailingFirstCallEndsItsRow) {
  vn_tensor* a = device_operand({3, {2, 3}}, "a");
  start_log();
  // Op 12 copies its operand and then runs softmax on the copy. With the copy failing, the softmax
  // must not follow, and the caller gets null rather than a tensor of unfinished data.
  fake_vlgpu_fail("gpu_copy_f32", 0, 6);
  EXPECT_EQ(vn_dyn_tensor_apply(12, 3, a, nullptr, nullptr), nullptr);
  EXPECT_EQ(kernel_log(), "gpu_copy_f32 a dev 6\n");
  vn_dyn_tensor_free(a);
}

TEST_F(DeviceDispatch, DispatchersRefuseOpsOutsideTheirTables) {
  vn_tensor_op d{};
  d.count = 4;
  d.cols = 2;
  // Some codes neighbour ones used in the table above, such as 13 after 12 and 22 between 21 and
  // 23. The operands are null, so the refusal has to come before any of them is read.
  for (int64_t op : {0, 8, 13, 22, 26, 27, 148, 166}) {
    d.op = op;
    EXPECT_EQ(vn_dyn_apply_device_f32(nullptr, nullptr, nullptr, nullptr, &d), -1) << op;
    EXPECT_EQ(vn_dyn_apply_device_f64(nullptr, nullptr, nullptr, nullptr, &d), -1) << op;
  }
  d.op = 18;  // without its step
  EXPECT_EQ(vn_dyn_apply_device_f32(nullptr, nullptr, nullptr, nullptr, &d), -1);
  EXPECT_EQ(kernel_log(), "");
}

TEST(StridedLayout, OffsetsWalkTheShapeInRowMajorOrder) {
  vn_strided_layout l{};
  EXPECT_EQ(vn_dyn_offset_through_layout(&l, 17), 17);  // dense
  l.ndim = 3;
  // These strides reach each offset from 0 to 23 once, with the first axis the tightest. Index 17
  // is position (1, 1, 1), so its offset is 1 + 8 + 2 = 11.
  const int64_t shape[] = {2, 3, 4}, strides[] = {1, 8, 2};
  for (int k = 0; k < 3; k++) l.shape[k] = shape[k], l.strides[k] = strides[k];
  for (int64_t i = 0; i < 24; i++)
    EXPECT_EQ(vn_dyn_offset_through_layout(&l, i), (i / 12) * 1 + (i / 4 % 3) * 8 + (i % 4) * 2) << i;
  EXPECT_EQ(vn_dyn_offset_through_layout(&l, 24), 0);  // the first axis wraps too
}
