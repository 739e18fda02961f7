// vn-sanitize: address
// Output shapes of apply ops, the contiguity test and the autodiff slot.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tensor/tensor.h"

namespace {

using dims = std::vector<int64_t>;

// No initial values are passed. Most tests here look only at shapes and strides; the one that
// reads elements writes them first.
vn_tensor* make(dims shape) {
  return vn_dyn_tensor_create(3, static_cast<int64_t>(shape.size()), shape.data(), nullptr);
}

}  // namespace

// Each row gives the operands and what must come back. A rank of -1 means refused. For the linear
// case {2, 5, 3} times {3, 4}, the leading extents fold into rows = 2 * 5 = 10, with 4 columns and
// inner 3.
TEST(ShapeHelpers, InferShape) {
  struct {
    int64_t op;
    dims a, b, c;  // empty b or c: none
    int64_t rank;
    dims out;
    // A new_op of 0 means the op stays as asked. Otherwise it names the op to run instead, such as
    // the batched product when the second matrix has its own batch extent of 1.
    int64_t new_op, rows, cols, inner;
  } cases[] = {
      {VN_OP_ADD, {2, 3}, {2, 3}, {}, 2, {2, 3}, 0, 0, 0, 0},
      {VN_OP_ADD, {2, 3}, {3}, {}, 2, {2, 3}, VN_OP_BROADCAST, 0, 0, 0},
      {VN_OP_ADD, {2, 3}, {4}, {}, -1, {}, 0, 0, 0, 0},
      {VN_OP_MUL, {2, 3}, {}, {}, -1, {}, 0, 0, 0, 0},
      {VN_OP_MATMUL, {5, 2, 3}, {3, 4}, {}, 3, {5, 2, 4}, 0, 2, 4, 3},
      {VN_OP_MATMUL, {5, 2, 3}, {1, 3, 4}, {}, 3, {5, 2, 4}, VN_OP_BATCHED_MATMUL, 2, 4, 3},
      {VN_OP_MATMUL, {5, 2, 3}, {4, 4}, {}, -1, {}, 0, 0, 0, 0},
      {VN_OP_MATMUL, {3}, {3, 4}, {}, -1, {}, 0, 0, 0, 0},
      {VN_OP_LINEAR, {2, 5, 3}, {3, 4}, {4}, 3, {2, 5, 4}, 0, 10, 4, 3},
      {VN_OP_LINEAR, {2, 5, 3}, {3, 4}, {}, -1, {}, 0, 0, 0, 0},
      {VN_OP_LINEAR, {2, 5, 3}, {3, 4}, {5}, -1, {}, 0, 0, 0, 0},
      {VN_OP_TRANSPOSE, {2, 3}, {}, {}, 2, {3, 2}, 0, 2, 0, 0},
      {VN_OP_TRANSPOSE, {3}, {}, {}, -1, {}, 0, 0, 0, 0},
      {VN_OP_RELU, {4, 1}, {}, {}, 2, {4, 1}, 0, 0, 0, 0},
      {VN_OP_MSE_GRAD, {2, 3}, {2, 3}, {}, 2, {2, 3}, 0, 0, 0, 0},
      {VN_OP_RELU_GRAD, {2, 3}, {3, 2}, {}, -1, {}, 0, 0, 0, 0},
      {146, {2, 3}, {}, {}, 1, {1}, 0, 0, 0, 0},
      {150, {2, 3}, {2, 3}, {}, 1, {1}, 0, 0, 0, 0},
      {151, {2, 3}, {3}, {}, -1, {}, 0, 0, 0, 0},
      {VN_OP_SUM, {2, 3}, {}, {}, -1, {}, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    vn_tensor* a = make(c.a);
    vn_tensor* b = c.b.empty() ? nullptr : make(c.b);
    vn_tensor* bias = c.c.empty() ? nullptr : make(c.c);
    // Zeroed for each case, so a field the call does not set reads as the 0 in the table.
    vn_tensor_op d{};
    int64_t shape[8] = {};
    int64_t r = vn_dyn_infer_shape(c.op, a, b, bias, shape, &d);
    EXPECT_EQ(r, c.rank) << "op " << c.op;
    // After a refusal neither the shape nor the descriptor is looked at.
    if (r >= 0) {
      EXPECT_EQ(dims(shape, shape + r), c.out) << "op " << c.op;
      EXPECT_EQ(d.op, c.new_op);
      EXPECT_EQ(d.rows, c.rows);
      EXPECT_EQ(d.cols, c.cols);
      EXPECT_EQ(d.inner, c.inner);
      // Broadcasting takes over the op field, so the arithmetic to apply has to travel in sub_op.
      if (c.new_op == VN_OP_BROADCAST) {
        EXPECT_EQ(d.sub_op, c.op);
      }
      // These ops reduce to shape {1}, which no longer tells how many elements to read, so the
      // input's count goes along in param_b.
      if (c.op >= 146) {
        EXPECT_EQ(d.param_b.i, a->count);
      }
    }
    // b and bias are null where a case has none, so the free has to accept null.
    for (vn_tensor* t : {a, b, bias}) vn_dyn_tensor_free(t);
  }
}

TEST(ShapeHelpers, BroadcastAxesStrides) {
  vn_tensor* a = make({2, 1, 3});
  vn_tensor* b = make({4, 1});
  vn_tensor_op d{};
  int64_t shape[8];
  // Shapes align at the right, so {4, 1} acts as {1, 4, 1} against {2, 1, 3}.
  ASSERT_EQ(vn_dyn_infer_shape(VN_OP_SUB, a, b, nullptr, shape, &d), 3);
  EXPECT_EQ(dims(shape, shape + 3), (dims{2, 4, 3}));
  // The three parameters match the output rank and the element counts of a (2 * 1 * 3) and b (4 *
  // 1).
  EXPECT_EQ(d.param_a.i, 3);
  EXPECT_EQ(d.param_b.i, 6);
  EXPECT_EQ(d.param_c, 4);
  // Each row is an extent and the two operands' strides. A stretched axis gets stride 0, so its
  // one element is read again: on the axis of 4, a stays put while b steps by 1.
  const int64_t want[3][3] = {{2, 3, 0}, {4, 0, 1}, {3, 1, 0}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(d.axes[i].extent, want[i][0]);
    EXPECT_EQ(d.axes[i].stride0, want[i][1]);
    EXPECT_EQ(d.axes[i].stride1, want[i][2]);
  }
  vn_dyn_tensor_free(a);
  vn_dyn_tensor_free(b);
}

TEST(ShapeHelpers, Contiguity) {
  vn_tensor* t = make({2, 3});
  EXPECT_EQ(vn_dyn_is_contiguous(t), 1);
  vn_tensor* tr = vn_dyn_tensor_swap_axes(t, 0, 1);
  EXPECT_EQ(vn_dyn_is_contiguous(tr), 0);
  vn_tensor* one = make({2, 1, 3});
  one->strides[1] = 99;  // an extent of 1 may have any stride
  one->offset = 5;       // and the offset does not matter
  EXPECT_EQ(vn_dyn_is_contiguous(one), 1);
  // A tensor without elements counts as contiguous whatever its strides, even the swapped ones
  // that failed above.
  tr->count = 0;
  EXPECT_EQ(vn_dyn_is_contiguous(tr), 1);
  for (vn_tensor* x : {t, tr, one}) vn_dyn_tensor_free(x);
}

TEST(ShapeHelpers, CopyElementThroughStrides) {
  vn_tensor* t = make({2, 3});
  for (int i = 0; i < 6; i++) static_cast<float*>(t->values->data)[i] = static_cast<float>(i);
  vn_tensor* tr = vn_dyn_tensor_swap_axes(t, 0, 1);
  // The -1 marks show which slot was written: only out[1], the destination index given, may
  // change.
  float out[2] = {-1, -1};
  vn_dyn_copy_element(out, 1, tr, 1);  // row-major element 1 of the transpose is t[1][0]
  EXPECT_EQ(out[1], 3.0f);
  EXPECT_EQ(out[0], -1.0f);
  tr->dtype = 9;
  vn_dyn_copy_element(out, 0, tr, 1);  // unknown type: nothing copied
  EXPECT_EQ(out[0], -1.0f);
  // Puts the real type back before the tensor is freed.
  tr->dtype = 3;
  vn_dyn_tensor_free(t);
  vn_dyn_tensor_free(tr);
}

TEST(ShapeHelpers, AutodiffSlotIsPerThread) {
  auto* mine = static_cast<intptr_t*>(vn_autodiff_thread_slot());
  EXPECT_EQ(*mine, 0);
  *mine = 42;
  intptr_t* theirs = nullptr;
  intptr_t seen = -1;
  // The join comes before theirs and seen are read, so the two threads never touch them at the
  // same time.
  std::thread([&] {
    theirs = static_cast<intptr_t*>(vn_autodiff_thread_slot());
    seen = *theirs;
  }).join();
  // Only the addresses are compared; the other thread has ended, so its slot must not be read any
  // more.
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(vn_autodiff_thread_slot(), mine);
  // The slot is then set back to 0, because it outlives this test and later ones on the same
  // thread would find the 42.
  EXPECT_EQ(*mine, 42);
  *mine = 0;
}
