// vn-sanitize: address
// The tensor record: constructor, accessors and release.
#include <gtest/gtest.h>

#include "tensor/tensor.h"

TEST(TensorRecord, CreateWithoutDataIsZeroFilledRowMajor) {
  const int64_t shape[2] = {2, 3};
  vn_tensor* t = vn_dyn_tensor_create(4, 2, shape, nullptr);
  ASSERT_NE(t, nullptr);
  // Strides count elements, not bytes: in a 2 x 3 row-major tensor one step along axis 0 skips 3
  // elements.
  EXPECT_EQ(t->strides[0], 3);
  EXPECT_EQ(t->strides[1], 1);
  EXPECT_EQ(t->count, 6);
  EXPECT_EQ(t->slice_axis, -1);
  EXPECT_EQ(t->slice_step, 1);
  for (int i = 0; i < 6; i++) EXPECT_EQ(static_cast<double*>(t->values->data)[i], 0.0);
  EXPECT_EQ(vn_dyn_tensor_storage(t), t->values);
  EXPECT_EQ(vn_dyn_tensor_free(t), 0);
  // A null shape is refused for rank 2 but accepted for rank 0, as the scalar test shows. The next
  // line is therefore refused for its dtype code, 9.
  EXPECT_EQ(vn_dyn_tensor_create(4, 2, nullptr, nullptr), nullptr);
  EXPECT_EQ(vn_dyn_tensor_create(9, 0, nullptr, nullptr), nullptr);
}

TEST(TensorRecord, ScalarsAndEmptyTensors) {
  const double v = 2.5;
  vn_tensor* s = vn_dyn_tensor_create(4, 0, nullptr, &v);
  ASSERT_NE(s, nullptr);
  // Rank 0 has no extents to multiply, so the count is the empty product, 1, and the element is
  // read with a null index.
  EXPECT_EQ(s->count, 1);
  EXPECT_EQ(*static_cast<double*>(vn_dyn_tensor_element(s, 4, 0, nullptr)), 2.5);
  const int64_t shape[2] = {3, 0};
  vn_tensor* e = vn_dyn_tensor_create(3, 2, shape, nullptr);
  ASSERT_NE(e, nullptr);
  const int64_t idx[2] = {0, 0};
  // The empty tensor exists, but axis 1 has extent 0, so even index 0 is out of range.
  EXPECT_EQ(vn_dyn_tensor_element(e, 3, 2, idx), nullptr);
  vn_dyn_tensor_free(s);
  vn_dyn_tensor_free(e);
}

TEST(TensorRecord, ElementAccessChecksEverything) {
  const int64_t shape[2] = {2, 3};
  const int32_t data[6] = {0, 1, 2, 3, 4, 5};
  vn_tensor* t = vn_dyn_tensor_create(5, 2, shape, data);
  const int64_t ok[2] = {1, 2}, neg[2] = {-1, 0}, high[2] = {0, 3};
  // Index {1, 2} is element 1 * 3 + 2 = 5, and the data holds its own positions.
  EXPECT_EQ(*static_cast<int32_t*>(vn_dyn_tensor_element(t, 5, 2, ok)), 5);
  EXPECT_EQ(vn_dyn_tensor_element(t, 5, 2, neg), nullptr);
  // {0, 3} would land on element 3, inside the data, so each index has to be checked against its
  // own axis and not just the final position.
  EXPECT_EQ(vn_dyn_tensor_element(t, 5, 2, high), nullptr);
  EXPECT_EQ(vn_dyn_tensor_element(t, 3, 2, ok), nullptr);
  EXPECT_EQ(vn_dyn_tensor_element(t, 5, 1, ok), nullptr);
  EXPECT_EQ(vn_dyn_tensor_element(t, 5, 2, nullptr), nullptr);
  EXPECT_EQ(vn_dyn_tensor_element(nullptr, 5, 2, ok), nullptr);
  // Through a view: strides and offset apply.
  vn_tensor* col = vn_dyn_tensor_slice(t, 1, 1, 3, 1);
  const int64_t at[2] = {1, 1};
  EXPECT_EQ(*static_cast<int32_t*>(vn_dyn_tensor_element(col, 5, 2, at)), 5);
  vn_dyn_tensor_free(col);
  vn_dyn_tensor_free(t);
}

TEST(TensorRecord, QueriesAndShapeChecks) {
  const int64_t shape[2] = {7, 0};
  vn_tensor* t = vn_dyn_tensor_create(3, 2, shape, nullptr);
  // Code 131 asks for the rank and 132 for the extent of the axis given last. Axis 2 does not
  // exist in a rank 2 tensor, so that query gives -1.
  EXPECT_EQ(vn_dyn_tensor_query(t, 131, 0), 2);
  EXPECT_EQ(vn_dyn_tensor_query(t, 132, 0), 7);
  EXPECT_EQ(vn_dyn_tensor_query(t, 132, 2), -1);
  EXPECT_EQ(vn_dyn_tensor_query(t, 133, 0), 0);
  EXPECT_EQ(vn_dyn_tensor_query(t, 134, 0), -1);
  EXPECT_EQ(vn_dyn_tensor_query(nullptr, 131, 0), -1);
  // In an expected shape 0 accepts any extent and -1 demands an empty axis. {7, 0} matches this
  // pattern, while {7, 1} below fails on axis 1.
  const int64_t any_and_empty[2] = {0, -1};
  EXPECT_EQ(vn_dyn_tensor_check_shape(t, 3, 2, any_and_empty), 0);
  EXPECT_EQ(vn_dyn_tensor_check_shape(t, 4, 2, any_and_empty), -1);
  const int64_t shape1[2] = {7, 1};
  vn_tensor* u = vn_dyn_tensor_create(3, 2, shape1, nullptr);
  EXPECT_EQ(vn_dyn_tensor_check_shape(u, 3, 2, any_and_empty), -1);
  EXPECT_EQ(vn_dyn_tensor_check_shape(u, 3, 2, nullptr), -1);
  int64_t out[8];
  EXPECT_EQ(vn_dyn_tensor_read_shape(u, out), 2);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(vn_dyn_tensor_read_shape(nullptr, out), 0);
  EXPECT_EQ(vn_dyn_tensor_read_layout(u, out), 0);
  // read_shape had left 7 here, so 1 shows that read_layout wrote its own value.
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(vn_dyn_tensor_read_layout(u, nullptr), -1);
  // A null tensor gives -2 because -1 already means the host.
  EXPECT_EQ(vn_dyn_tensor_device(nullptr), -2);
  EXPECT_EQ(vn_dyn_tensor_device(u), -1);
  EXPECT_EQ(vn_dyn_tensor_storage(u), nullptr);  // not f64
  EXPECT_EQ(vn_dyn_tensor_gradient(nullptr), nullptr);
  vn_dyn_tensor_free(t);
  vn_dyn_tensor_free(u);
  EXPECT_EQ(vn_dyn_tensor_free(nullptr), 0);
}

TEST(TensorRecord, CopyArrayGathersViewsInRowMajorOrder) {
  const int64_t shape[2] = {2, 3};
  const float data[6] = {0, 1, 2, 3, 4, 5};
  vn_tensor* t = vn_dyn_tensor_create(3, 2, shape, data);
  // Swapping the axes gives a 3 x 2 view with strides {1, 3}, so the copy must follow the strides:
  // 0, 3, then 1, 4, then 2, 5.
  vn_tensor* tr = vn_dyn_tensor_swap_axes(t, 0, 1);
  const int64_t tshape[2] = {3, 2};
  float out[6];
  ASSERT_EQ(vn_dyn_tensor_copy_array(out, tr, 3, 2, tshape), 0);
  const float want[6] = {0, 3, 1, 4, 2, 5};
  for (int i = 0; i < 6; i++) EXPECT_EQ(out[i], want[i]);
  // The unswapped shape {2, 3} has the same 6 elements but is refused, since the extents must
  // match axis by axis.
  EXPECT_EQ(vn_dyn_tensor_copy_array(out, tr, 3, 2, shape), -1);
  EXPECT_EQ(vn_dyn_tensor_copy_array(out, tr, 4, 2, tshape), -1);
  EXPECT_EQ(vn_dyn_tensor_copy_array(nullptr, tr, 3, 2, tshape), -1);
  vn_dyn_tensor_free(tr);
  vn_dyn_tensor_free(t);
}

TEST(TensorRecord, FreeDropsOneReferenceOfASharedGradientBlock) {
  const int64_t shape[1] = {4};
  vn_tensor* t = vn_dyn_tensor_create(4, 1, shape, nullptr);
  void* g = vn_tensor_gradient_new(32, t->values);
  // The record takes over the block's first reference. The test does not release g itself; freeing
  // t and r does.
  t->gradient = g;
  vn_tensor* r = vn_dyn_tensor_retain(t);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->gradient, g);
  EXPECT_EQ(vn_dyn_tensor_free(t), 0);
  // Writes the last of the block's 4 f64 after t is gone, so the block must be held by r alone.
  static_cast<double*>(g)[3] = 1.0;  // still alive (ASan)
  EXPECT_EQ(vn_dyn_tensor_free(r), 0);
}

TEST(TensorRecord, FreeReportsAFailedDeviceFreeButReleasesEverything) {
  const int64_t shape[1] = {4};
  vn_tensor* t = vn_dyn_new_tensor(3, 1, shape, 4, nullptr, 0);
  ASSERT_NE(t, nullptr);
  vn_tensor* host = vn_dyn_tensor_create(3, 1, shape, nullptr);
  // A device tensor's gradient is a device storage, not a host gradient block. 16 bytes hold the 4
  // f32 elements.
  t->gradient = vn_dyn_device_alloc(16, 0);
  t->aux[1] = host->values;
  // aux[1] needs a reference of its own, taken before host is freed, or the storage would go away
  // with host.
  vn_tensor_storage_retain(host->values);
  vn_dyn_tensor_free(host);
  // The gradient's free fails; values and aux are released anyway.
  void* grad_data = static_cast<vn_storage*>(t->gradient)->data;
  // Freeing the memory early makes the record's own free of the same pointer fail, and
  // vn_dyn_tensor_free then returns that backend code instead of 0.
  EXPECT_EQ(vn_native_vl_cuda_free_on(grad_data, 0), 0);  // freed behind the record's back
  EXPECT_EQ(vn_dyn_tensor_free(t), 4);                    // the fake's code for an unknown pointer
}
