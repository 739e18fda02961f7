// vn-sanitize: address
// Index select and copy, mask select, the CSR product, the fused affine
// ReLU and the scalar reductions, on the host and through the fake device.
#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "fake_device.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Dtype code 3 is f32. The caller must give as many values as the shape multiplies out to, since
// only the pointer is passed on. The tests read the tensor after v is gone, so they rely on it
// keeping its own values.
vn_tensor* f32(dims shape, std::vector<float> v) {
  return vn_dyn_tensor_create(3, static_cast<int64_t>(shape.size()), shape.data(), v.data());
}

// Dtype code 5 is i32. The rank is fixed at 1, so the address of n serves as the whole shape
// array.
vn_tensor* i32(std::vector<int32_t> v) {
  const int64_t n = static_cast<int64_t>(v.size());
  return vn_dyn_tensor_create(5, 1, &n, v.data());
}

// The f16 copy of a tensor, which is freed.
vn_tensor* half_of(vn_tensor* t) {
  // Op 1 is the cast and the argument after it is the target dtype, here 1 for f16. It has to run
  // before the free below because it reads t.
  vn_tensor* h = vn_dyn_tensor_apply(1, 1, t, nullptr, nullptr);
  vn_dyn_tensor_free(t);
  return h;
}

// Copies the extents out so that a whole shape, rank included, compares with a literal in one
// check.
dims shape_of(const vn_tensor* t) { return dims(t->shape, t->shape + t->ndim); }

// Frees in the order listed. One test lists a base before the view made from it, so a view has to
// stay valid for its own free after its base is gone.
void free_all(std::initializer_list<vn_tensor*> ts) {
  for (vn_tensor* t : ts) vn_dyn_tensor_free(t);
}

}  // namespace

// The length of the index becomes the output's extent on the axis, and an entry may repeat: {2, 0,
// 2} gives row 2 (8 to 11), row 0 (0 to 3), then row 2 again.
TEST(Select, IndexSelectGathersRowsAndRefusesEntriesOutOfRange) {
  vn_tensor* src = iota_f32({3, 4});
  vn_tensor* index = i32({2, 0, 2});
  // Op 163 is index select, 164 index copy and 165 mask select. The argument after the source is
  // the axis, and the last one carries the values that only the copy needs.
  vn_tensor* r = vn_dyn_tensor_select(163, src, 0, index, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(shape_of(r), (dims{3, 4}));
  EXPECT_EQ(host_values(r), (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3, 8, 9, 10, 11}));
  // Axis 0 has extent 3, so 3 is the first entry past its end.
  vn_tensor* bad = i32({3});
  EXPECT_EQ(vn_dyn_tensor_select(163, src, 0, bad, nullptr), nullptr);
  // Negative entries do not count from the end: -1 is refused, not read as the last column.
  vn_tensor* negative = i32({-1});
  EXPECT_EQ(vn_dyn_tensor_select(163, src, 1, negative, nullptr), nullptr);
  free_all({src, index, r, bad, negative});
}

// The source is a transposed view, so its rows are not adjacent in memory. Row 0 of src is 0, 3,
// 6, 9, and entries {3, 0} pick 9 then 0. A gather that ignored the strides would begin with 3, 0.
TEST(Select, IndexSelectAlongAnInnerAxisOfAStridedSource) {
  vn_tensor* base = iota_f32({4, 3});
  vn_tensor* src = vn_dyn_tensor_swap_axes(base, 0, 1);  // {3, 4}: row i is column i of base
  const int64_t two = 2;
  const int64_t entries[] = {3, 0};
  // Dtype code 6 is i64, the other index width these tests pass.
  vn_tensor* index = vn_dyn_tensor_create(6, 1, &two, entries);
  vn_tensor* r = vn_dyn_tensor_select(163, src, 1, index, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(shape_of(r), (dims{3, 2}));
  EXPECT_EQ(host_values(r), (std::vector<float>{9, 0, 10, 1, 11, 2}));
  free_all({base, src, index, r});
}

TEST(Select, IndexCopyReplacesAndTheLastDuplicateWins) {
  vn_tensor* src = iota_f32({3, 4});
  vn_tensor* index = i32({1});
  // The values have the source's shape with the axis extent replaced by the index count, here {3,
  // 1} for one column.
  vn_tensor* values = f32({3, 1}, {-1, -2, -3});
  vn_tensor* r = vn_dyn_tensor_select(164, src, 1, index, values);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(host_values(r), (std::vector<float>{0, -1, 2, 3, 4, -2, 6, 7, 8, -3, 10, 11}));
  // Both columns of pair go to column 1. They are written in index order, so -4, -5, -6 replace
  // -1, -2, -3.
  vn_tensor* twice = i32({1, 1});
  vn_tensor* pair = f32({3, 2}, {-1, -4, -2, -5, -3, -6});
  vn_tensor* r2 = vn_dyn_tensor_select(164, src, 1, twice, pair);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(host_values(r2), (std::vector<float>{0, -4, 2, 3, 4, -5, 6, 7, 8, -6, 10, 11}));
  EXPECT_EQ(host_values(src)[1], 1.0f);  // the source is untouched
  // Values of another shape, or none, are refused.
  EXPECT_EQ(vn_dyn_tensor_select(164, src, 1, twice, values), nullptr);
  // Index copy cannot run without values, while the other two ops are called with null in this
  // place.
  EXPECT_EQ(vn_dyn_tensor_select(164, src, 1, twice, nullptr), nullptr);
  free_all({src, index, values, r, twice, pair, r2});
}

TEST(Select, MaskSelectPicksInRowMajorOrder) {
  vn_tensor* src = iota_f32({2, 3});
  const int64_t shape[] = {2, 3};
  // Any nonzero byte selects, not just 1: the 7 at position 3 picks element 3.
  const uint8_t some[] = {0, 1, 0, 7, 0, 1}, none[6] = {};
  vn_tensor* mask = vn_dyn_tensor_create(7, 2, shape, some);
  vn_tensor* empty_mask = vn_dyn_tensor_create(7, 2, shape, none);
  // Axis 99 does not exist in a rank 2 source. The call still succeeds because mask select works
  // on the flattened order and has no use for an axis.
  vn_tensor* r = vn_dyn_tensor_select(165, src, 99, mask, nullptr);
  vn_tensor* e = vn_dyn_tensor_select(165, src, 0, empty_mask, nullptr);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(host_values(r), (std::vector<float>{1, 3, 5}));
  // Selecting nothing gives a rank 1 tensor of extent 0, which a caller can tell from the null of
  // a refusal.
  EXPECT_EQ(shape_of(e), (dims{0}));
  free_all({src, mask, empty_mask, r, e});
}

TEST(Select, KeepsTheIndexOnlyForAGradient) {
  vn_tensor* src = iota_f32({3, 2});
  vn_tensor* index = i32({2, 1});
  // Without a gradient on the source the result records nothing for a backward pass: no index in
  // aux[1] and a width of 0.
  vn_tensor* plain = vn_dyn_tensor_select(163, src, 0, index, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->aux[1], nullptr);
  EXPECT_EQ(plain->index_width, 0);
  // Giving the source a gradient block is enough to make the next select keep its index.
  src->gradient = vn_tensor_storage_alloc_f32(6);
  vn_tensor* kept = vn_dyn_tensor_select(163, src, 0, index, nullptr);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(kept->aux[1], nullptr);
  EXPECT_EQ(static_cast<int32_t*>(kept->aux[1]->data)[0], 2);
  // The axis goes into param_i64 and the byte size of an index entry into index_width, which is 4
  // for i32.
  EXPECT_EQ(kept->param_i64, 0);
  EXPECT_EQ(kept->index_width, 4);
  // An index that has a gradient itself is refused.
  index->gradient = vn_tensor_gradient_new(8, index->values);  // integer tensors hold a block
  EXPECT_EQ(vn_dyn_tensor_select(163, src, 0, index, nullptr), nullptr);
  free_all({src, index, plain, kept});
}

// Row r owns the entries from row_ptr[r] up to row_ptr[r + 1], and each adds its value times the
// dense row named by col_idx. Row 0 is 2 * {3, 4} = {6, 8}; row 1 is 1 * {1, 2} + 3 * {5, 6} =
// {16, 20}.
TEST(CsrMatmul, SumsEachRowsEntriesAndChecksItsIndices) {
  // [[0, 2, 0], [1, 0, 3]] times a {3, 2} matrix.
  vn_tensor* dense = f32({3, 2}, {1, 2, 3, 4, 5, 6});
  vn_tensor* values = f32({3}, {2, 1, 3});
  const int32_t row_ptr[] = {0, 1, 3}, col_idx[] = {1, 0, 2};
  // The last two arguments are the number of sparse rows and of stored entries, so row_ptr holds 2
  // + 1 pointers.
  vn_tensor* r = vn_dyn_tensor_csr_matmul(values, dense, row_ptr, col_idx, 2, 3);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(shape_of(r), (dims{2, 2}));
  EXPECT_EQ(host_values(r), (std::vector<float>{6, 8, 16, 20}));
  EXPECT_EQ(r->aux[1], nullptr);  // no gradient: no index copy

  // With no stored entries, values and col_idx may both be null, and the product is a zero matrix,
  // not a refusal.
  const int32_t empty_rows[] = {0, 0, 0};
  vn_tensor* zeros = vn_dyn_tensor_csr_matmul(nullptr, dense, empty_rows, nullptr, 2, 0);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(host_values(zeros), (std::vector<float>{0, 0, 0, 0}));

  struct refusal {
    const char* what;
    std::vector<int32_t> row_ptr, col_idx;
  };
  const refusal refusals[] = {
      {"decreasing row pointers", {0, 2, 1}, {0, 1, 2}}, {"first pointer not 0", {1, 2, 3}, {0, 1, 2}},
      {"last pointer not nnz", {0, 1, 2}, {0, 1, 2}},    {"column past the dense rows", {0, 1, 3}, {1, 0, 3}},
      {"negative column", {0, 1, 3}, {-1, 0, 2}},
  };
  // The values and the dense matrix are the ones that worked above, so each refusal comes from the
  // index arrays. Columns are checked against the 3 rows of dense, because no column count is
  // passed.
  for (const refusal& f : refusals)
    EXPECT_EQ(vn_dyn_tensor_csr_matmul(values, dense, f.row_ptr.data(), f.col_idx.data(), 2, 3), nullptr) << f.what;
  // A count of 2 contradicts both the 3 values and the final row pointer of 3.
  EXPECT_EQ(vn_dyn_tensor_csr_matmul(values, dense, row_ptr, col_idx, 2, 2), nullptr) << "values of another count";
  free_all({dense, values, r, zeros});
}

TEST(CsrMatmul, HalfDenseGivesF32AndAGradientKeepsTheIndices) {
  // These small numbers are exact in f16, so the widened product can be compared exactly: row 0
  // has no entries, and row 1 is 0.5 * {3, 4} = {1.5, 2}.
  vn_tensor* dense = half_of(f32({2, 2}, {1, 2, 3, 4}));
  vn_tensor* values = half_of(f32({1}, {0.5f}));
  // A gradient on the dense operand alone is enough to make the product keep its indices.
  dense->gradient = vn_tensor_storage_alloc_f32(4);
  const int32_t row_ptr[] = {0, 0, 1}, col_idx[] = {1};
  vn_tensor* r = vn_dyn_tensor_csr_matmul(values, dense, row_ptr, col_idx, 2, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->dtype, 3);
  EXPECT_EQ(host_values(r), (std::vector<float>{0, 0, 1.5f, 2}));
  ASSERT_NE(r->aux[1], nullptr);
  const int32_t* kept = static_cast<const int32_t*>(r->aux[1]->data);
  // One block holds both arrays, the three row pointers {0, 0, 1} first and the single column
  // index {1} after them.
  EXPECT_EQ(std::vector<int32_t>(kept, kept + 4), (std::vector<int32_t>{0, 0, 1, 1}));
  free_all({dense, values, r});
}

// The first row is 1 * {1, 0, -1} - 1 * {1, 2, 0} + {0, -1, 0.5} = {0, -3, -0.5}, which clamps to
// zeros.
TEST(AffineRelu, IsTheLinearLayerClampedAtZero) {
  vn_tensor* x = f32({2, 2}, {1, -1, 2, 3});
  vn_tensor* w = f32({2, 3}, {1, 0, -1, 1, 2, 0});
  vn_tensor* bias = f32({3}, {0, -1, 0.5f});
  vn_tensor* r = vn_dyn_tensor_affine_relu(x, w, bias);
  ASSERT_NE(r, nullptr);
  // Rows: {0, -3, -0.5} and {5, 5, -1.5} before the clamp.
  EXPECT_EQ(host_values(r), (std::vector<float>{0, 0, 0, 5, 5, 0}));
  // The bias needs one entry for each of the 3 columns of w and is not broadcast from another
  // length.
  vn_tensor* short_bias = f32({2}, {0, 0});
  EXPECT_EQ(vn_dyn_tensor_affine_relu(x, w, short_bias), nullptr);
  EXPECT_EQ(vn_dyn_tensor_affine_relu(w, w, bias), nullptr);  // K 3 against 2
  free_all({x, w, bias, r, short_bias});
}

TEST(ScalarReduce, EmptyTensorsAndRefusals) {
  vn_tensor* empty = iota_f32({0, 3});
  // Starts at a value none of the results equal, so a call that left out alone would be noticed.
  double out = 1;
  EXPECT_EQ(vn_dyn_tensor_reduce(14, empty, nullptr, &out), 0);
  // The mean (14) of nothing succeeds and yields a NaN. The bits are compared because a NaN equals
  // nothing, and this also pins its sign.
  EXPECT_EQ(bits(out), 0xfff8000000000000ull);
  EXPECT_EQ(vn_dyn_tensor_reduce(13, empty, nullptr, &out), 0);
  // The empty sum (13) is +0.0; comparing the bits rules out -0.0.
  EXPECT_EQ(bits(out), 0u);
  EXPECT_EQ(vn_dyn_tensor_reduce(22, empty, empty, &out), -1);
  vn_tensor* a = iota_f32({2, 3});
  // It holds 6 elements like a, so the refusal below shows that the mean squared error (15)
  // compares shapes and not just counts.
  vn_tensor* other = iota_f32({3, 2});
  EXPECT_EQ(vn_dyn_tensor_reduce(15, a, other, &out), -1);  // shapes differ
  EXPECT_EQ(vn_dyn_tensor_reduce(15, a, nullptr, &out), -1);
  EXPECT_EQ(vn_dyn_tensor_reduce(12, a, nullptr, &out), -1);
  EXPECT_EQ(vn_dyn_tensor_reduce(13, a, other, &out), 0);  // the sum ignores b
  EXPECT_EQ(out, 15.0);
  EXPECT_EQ(vn_dyn_tensor_reduce(14, a, nullptr, &out), 0);
  EXPECT_EQ(out, 2.5);
  // Differs from a in element 0 only, by 1, so the mean of the squares is 1 / 6.
  vn_tensor* b = f32({2, 3}, {1, 1, 2, 3, 4, 5});
  EXPECT_EQ(vn_dyn_tensor_reduce(15, a, b, &out), 0);
  EXPECT_EQ(out, 1.0 / 6);
  free_all({empty, a, other, b});
}

// ---- on a device ------------------------------------------------------------------

class SelectDevice : public FakeDevice {};

TEST_F(SelectDevice, IndexSelectHandsTheGeometryToTheBackend) {
  vn_tensor* src = to_device(iota_f32({3, 4, 2}), "src");
  // Entry 7 lies past the extent of 4 and the select still succeeds, because the host does not
  // look at index values held in device memory. Keeping them in range is left to the caller.
  vn_tensor* index = to_device(i32({7, 0}), "index");  // unchecked on a device
  // Comes after the uploads so that the expected log holds just the kernels of the select.
  start_log();
  vn_tensor* r = vn_dyn_tensor_select(163, src, 1, index, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(shape_of(r), (dims{3, 2, 2}));
  // The select flattens the shape around axis 1: 3 before it, 4 on it, 2 after it. Two index
  // entries are gathered, so the output is {3, 2, 2}.
  EXPECT_EQ(kernel_log(), "gpu_axis_index dev src index 0 3 4 2 2 4 4\n");
  free_all({src, index, r});
}

TEST_F(SelectDevice, MaskSelectSizesItsOutputFromTheBackendsCount) {
  vn_tensor* src = to_device(iota_f32({2, 3}), "src");
  const int64_t shape[] = {2, 3};
  const uint8_t some[] = {1, 0, 0, 1, 1, 0};
  vn_tensor* mask = to_device(vn_dyn_tensor_create(7, 2, shape, some), "mask");
  start_log();
  vn_tensor* r = vn_dyn_tensor_select(165, src, 0, mask, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(shape_of(r), (dims{3}));
  // The output's extent depends on the mask's contents, so a counting kernel runs first. Its
  // answer, 3 of 6, sizes the output before the second kernel fills it.
  EXPECT_EQ(kernel_log(), "gpu_mask_count mask 6\ngpu_mask_select dev src mask 6 3 4\n");
  // When the count fails there is no size to allocate, and the select gives up with null.
  fake_vlgpu_fail("gpu_mask_count", 0, -1);
  EXPECT_EQ(vn_dyn_tensor_select(165, src, 0, mask, nullptr), nullptr);
  free_all({src, mask, r});
}

TEST_F(SelectDevice, CsrProductCopiesTheIndicesAndDropsThemWithoutAGradient) {
  vn_tensor* dense = to_device(iota_f32({3, 2}), "dense");
  vn_tensor* values = to_device(f32({2}, {1, 2}), "values");
  const int32_t row_ptr[] = {0, 1, 2}, col_idx[] = {2, 0};
  start_log();
  vn_tensor* r = vn_dyn_tensor_csr_matmul(values, dense, row_ptr, col_idx, 2, 2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->aux[1], nullptr);
  EXPECT_EQ(kernel_log(), "gpu_csr_floating dev values dense dev 0 0 0 2 3 2 2 3\n");
  // The index arrays live in host memory and the kernel reads device memory, hence two copies, one
  // for each array.
  EXPECT_EQ(fake_vlgpu_calls("cuda_memcpy"), 2);
  const int32_t none[] = {0, 0, 0};
  start_log();
  vn_tensor* zeros = vn_dyn_tensor_csr_matmul(nullptr, dense, none, nullptr, 2, 0);
  ASSERT_NE(zeros, nullptr);
  // With no stored entries the sparse kernel is skipped and a fill writes the 2 * 2 zeros.
  EXPECT_EQ(kernel_log(), "gpu_fill_f32 dev 4 0\n");
  free_all({dense, values, r, zeros});
}

TEST_F(SelectDevice, AffineReluAndReductionsRunTheirKernels) {
  vn_tensor* x = to_device(iota_f32({3, 2}), "x");
  vn_tensor* w = to_device(iota_f32({2, 4}), "w");
  vn_tensor* bias = to_device(iota_f32({4}), "bias");
  start_log();
  vn_tensor* r = vn_dyn_tensor_affine_relu(x, w, bias);
  ASSERT_NE(r, nullptr);
  // The numbers are the rows of x, the shared extent and the columns of w: {3, 2} times {2, 4}.
  EXPECT_EQ(kernel_log(), "gpu_affine_relu x w bias dev 3 2 4\n");
  // The fake computes the f64 results the runtime copies back.
  double out = 0;
  start_log();
  EXPECT_EQ(vn_dyn_tensor_reduce(13, x, nullptr, &out), 0);
  EXPECT_EQ(out, 15.0);
  EXPECT_EQ(kernel_log(), "gpu_typed_reduce_f32 x dev 6 0 1\n");
  vn_tensor* half = to_device(half_of(iota_f32({2})), "half");
  vn_tensor* half2 = to_device(half_of(iota_f32({2})), "half2");
  start_log();
  // The kernel takes f32, so both f16 operands are first widened into scratch memory, the second
  // at offset 64. They hold equal values, which makes the error 0.
  EXPECT_EQ(vn_dyn_tensor_reduce(15, half, half2, &out), 0);
  EXPECT_EQ(out, 0.0);
  EXPECT_EQ(kernel_log(),
            "gpu_typed_cast_f32_family half dev 2 1 3\ngpu_typed_cast_f32_family half2 dev+64 2 1 3\n"
            "gpu_typed_mse_f32 dev dev+64 dev 2 1\n");
  EXPECT_EQ(vn_dyn_tensor_reduce(15, x, half, &out), -1);  // shapes differ
  // The sum ignores a second operand but still takes only a matching family;
  // an empty one is neither staged nor widened.
  vn_tensor* wide = to_device(vn_dyn_tensor_apply(1, 4, x, nullptr, nullptr), "wide");
  vn_tensor* empty_half = to_device(half_of(iota_f32({0})), "empty");
  EXPECT_EQ(vn_dyn_tensor_reduce(13, x, wide, &out), -1);
  start_log();
  EXPECT_EQ(vn_dyn_tensor_reduce(13, x, empty_half, &out), 0);
  EXPECT_EQ(out, 15.0);
  EXPECT_EQ(kernel_log(), "gpu_typed_reduce_f32 x dev 6 0 1\n");
  free_all({wide, empty_half});
  free_all({x, w, bias, r, half, half2});
}
