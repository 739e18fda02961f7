// vn-sanitize: address
// Backward plans: the fields each op records, the refusals (among them the
// operand checks that keep the kernels inside the gradient buffers), the
// auxiliary storage's reference and the host copies.
#include <gtest/gtest.h>
#include <vector>

#include "fake_device.h"
#include "tensor/autodiff.h"
#include "tensor/conv2d.h"
#include "tensor/vision.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Passes no data, only a dtype and a shape. The rank is the length of the shape, so {0, 1, 2, 2}
// gives a rank-4 tensor without elements, which the convolution test relies on.
vn_tensor* zeros(int64_t dtype, dims shape) {
  return vn_dyn_tensor_create(dtype, static_cast<int64_t>(shape.size()), shape.data(), nullptr);
}

// Dtype 5 goes with int32_t data here, and the vector's length is the only extent: {2, 0} becomes
// a tensor of shape [2].
vn_tensor* index_i32(std::vector<int32_t> v) {
  const int64_t n = static_cast<int64_t>(v.size());
  return vn_dyn_tensor_create(5, 1, &n, v.data());
}

// An index select of rows {2, 0} from a tracked 3 x 2 tensor.
struct selected {
  vn_tensor* a = iota_f32({3, 2});
  vn_tensor* index = index_i32({2, 0});
  vn_tensor* out = nullptr;
  selected() {
    // Tracking has to come before the select. The tests then find the indices in out's aux[1] and
    // plan from there, without passing the index tensor again.
    vn_dyn_tensor_track_buffer(a);
    out = vn_dyn_tensor_select(163, a, 0, index, nullptr);
  }
  ~selected() {
    for (vn_tensor* t : {a, index, out}) vn_dyn_tensor_free(t);
  }
};

// The eleven geometry words a convolution or pooling plan records.
std::vector<int64_t> geometry_of(const vn_vjp_plan* p) {
  const vn_conv2d_geometry g = vn_vjp_geometry(*p);
  // Expected lists must follow this order: input n, c, h, w, then output channels, window height
  // and width, padding, stride, and output height and width.
  return {g.n, g.c, g.h, g.w, g.oc, g.kh, g.kw, g.pad, g.stride, g.oh, g.ow};
}

// A convolution of a 1 x 2 x 5 x 5 input by 3 x 2 x 3 x 3 weights with a
// bias, padding 1 and stride 2 (out 1 x 3 x 3 x 3), and a 2 x 2 max pool
// with stride 2 of a tracked 1 x 2 x 4 x 4 input (out 1 x 2 x 2 x 2).
struct vision_ops {
  vn_tensor* x = iota_f32({1, 2, 5, 5});
  vn_tensor* w = iota_f32({3, 2, 3, 3});
  vn_tensor* bias = iota_f32({3});
  // With padding 1 and stride 2 each output side is (5 + 2 - 3) / 2 + 1 = 3.
  vn_tensor* conv = vn_dyn_tensor_vision(152, x, w, bias, 1, 2, 0);
  vn_tensor* px = iota_f32({1, 2, 4, 4});
  vn_tensor* pool = nullptr;
  vision_ops() {
    vn_dyn_tensor_track_buffer(px);  // the pooling keeps its argmax for a tracked input
    // Each output side is (4 - 2) / 2 + 1 = 2. A pooling keeps its window width in vision slot 1
    // and its stride in slot 2, unlike a convolution, which has padding in slot 0 and stride in
    // slot 1.
    pool = vn_dyn_tensor_vision(156, px, nullptr, nullptr, 2, 2, 2);
  }
  ~vision_ops() {
    for (vn_tensor* t : {x, w, bias, conv, px, pool}) vn_dyn_tensor_free(t);
  }
};

// NF4 weights for K x N values, all codes 0 with scale 0: 3 words for 8 values.
vn_tensor* nf4_weights(int64_t words) {
  std::vector<uint32_t> zero(static_cast<size_t>(words));
  // The words travel as a rank-1 tensor of dtype 3, the f32 type, which fits because both element
  // types take four bytes.
  return vn_dyn_tensor_create(3, 1, &words, zero.data());
}

// Fixture for all the plan tests. Host tests use it only for the common setup, while the attention
// and strided convolution tests plan through device_plan, which also checks that planning leaves
// the kernel log empty.
class VjpPlan : public FakeDevice {
 protected:
  // A device plan; planning reads records only, so the backend sees no call.
  vn_vjp_plan* device_plan(int64_t op, const vn_tensor* out, const vn_tensor* a, const vn_tensor* b,
                           const vn_tensor* c) {
    // The log starts right before the plan call, so the forward op that the test ran earlier does
    // not count against the empty log expected below.
    start_log();
    vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(op, out, a, b, c);
    // A fatal ASSERT cannot be used in a function that returns a value, so this only records a
    // failure. A null plan is passed on, and the caller has to check it.
    EXPECT_EQ(kernel_log(), "");
    return p;
  }
};

}  // namespace

// Runs four host ops through one table of expected fields. The add becomes op 24 with sub_op 2
// because b's 4 values are stretched over 3 rows. The linear case is 3 x 4 times 4 x 5, hence rows
// 3, cols 5, inner 4. The transpose records a's extents, 3 and 4, not those of out. The mean puts
// a's element count, 12, in param_b.
TEST_F(VjpPlan, RecordsTheFieldsOfEachOp) {
  vn_tensor* a34 = iota_f32({3, 4});
  vn_tensor* b4 = iota_f32({4});
  vn_tensor* out34 = iota_f32({3, 4});
  vn_tensor* w = iota_f32({4, 5});
  vn_tensor* bias = iota_f32({5});
  vn_tensor* out35 = iota_f32({3, 5});
  vn_tensor* out43 = iota_f32({4, 3});
  vn_tensor* scalar = iota_f32({1});
  struct Case {
    const char* what;
    int64_t op;
    vn_tensor *out, *a, *b, *c;
    // The table's last eight numbers fill these fields in order, so a field added in the middle
    // shifts all the expectations after it.
    int64_t want_op, sub_op, rows, cols, inner, batch, shared_rhs, param_b;
  } cases[] = {
      {"broadcast add", 2, out34, a34, b4, nullptr, 24, 2, 0, 4, 0, 0, 0, -1},
      {"linear", 7, out35, a34, w, bias, 7, 0, 3, 5, 4, 1, 1, -1},
      {"transpose", 8, out43, a34, nullptr, nullptr, 8, 0, 3, 4, 0, 0, 0, -1},
      {"mean", 147, scalar, a34, nullptr, nullptr, 147, 0, 0, 4, 0, 0, 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(c.op, c.out, c.a, c.b, c.c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->op.op, c.want_op);
    EXPECT_EQ(p->op.sub_op, c.sub_op);
    EXPECT_EQ(p->op.out_dtype, 3);
    EXPECT_EQ(p->op.in0_dtype, 3);
    // An operand that is not passed is recorded with dtype 0 and, further down, with a count of 0.
    EXPECT_EQ(p->op.in1_dtype, c.b ? 3 : 0);
    EXPECT_EQ(p->op.count, c.out->count);
    EXPECT_EQ(p->op.rows, c.rows);
    EXPECT_EQ(p->op.cols, c.cols);
    EXPECT_EQ(p->op.inner, c.inner);
    EXPECT_EQ(p->op.batch, c.batch);
    EXPECT_EQ(p->op.shared_rhs, c.shared_rhs);
    // A param_b of -1 in the table means that the field is not compared; only the mean sets it.
    if (c.param_b >= 0) {
      EXPECT_EQ(p->op.param_b.i, c.param_b);
    }
    EXPECT_EQ(p->device, -1);
    // Every case uses a34 as a, so the count is the fixed 3 x 4 = 12.
    EXPECT_EQ(p->a_count, 12);
    EXPECT_EQ(p->b_count, c.b ? c.b->count : 0);
    EXPECT_EQ(p->c_count, c.c ? c.c->count : 0);
    EXPECT_EQ(p->aux, nullptr);
    EXPECT_EQ(p->a_copy, nullptr);
    EXPECT_EQ(p->pair.ndim_a, 0);  // host plans carry no layouts
    // These dense host plans give no source pointer for a, whereas the index select and
    // convolution plans below return a's element base.
    EXPECT_EQ(vn_dyn_tensor_vjp_source(c.a, p), nullptr);
    EXPECT_EQ(vn_dyn_tensor_vjp_free(p), 0);
  }
  for (vn_tensor* t : {a34, b4, out34, w, bias, out35, out43, scalar}) vn_dyn_tensor_free(t);
}

TEST_F(VjpPlan, IndexSelectKeepsItsIndicesPastTheTensors) {
  // Allocated on the heap so that the tensors can be freed in the middle of the test while the
  // plan lives on.
  auto* s = new selected;
  ASSERT_NE(s->out, nullptr);
  // A borrowed pointer. Once s is deleted only the plan's reference keeps this storage alive, so
  // it must not be read after the plan is freed.
  vn_storage* aux = s->out->aux[1];
  vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(163, s->out, s->a, nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->aux, aux);
  // One reference belongs to out and one to the plan.
  EXPECT_EQ(aux->refcount.load(), 2);
  const vn_vjp_index_block want{163, 1, 3, 2, 2, 4, 4};
  // Compares the raw bytes of the whole block, so a field added to vn_vjp_index_block needs its
  // expected value in want as well.
  EXPECT_EQ(std::memcmp(&p->index, &want, sizeof want), 0);
  EXPECT_EQ(vn_dyn_tensor_vjp_source(s->a, p), vn_dyn_element_base(s->a));
  delete s;  // the plan outlives every tensor
  EXPECT_EQ(aux->refcount.load(), 1);
  EXPECT_EQ(static_cast<int32_t*>(aux->data)[0], 2);
  EXPECT_EQ(vn_dyn_tensor_vjp_free(p), 0);
  // Freeing a null plan is allowed and reports success, so callers need no check of their own.
  EXPECT_EQ(vn_dyn_tensor_vjp_free(nullptr), 0);
}

TEST_F(VjpPlan, SliceRecordsItsGeometryAndRefusesAnOutOfRangeOne) {
  vn_tensor* a = iota_f32({6, 2});
  vn_tensor* out = vn_dyn_tensor_slice(a, 0, 1, 6, 2);  // rows 1, 3, 5
  ASSERT_NE(out, nullptr);
  vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(158, out, a, nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  // These are not matrix extents: rows is the 2 values in each row, cols is a's extent of 6 along
  // the sliced axis, and inner is the 3 rows taken. The start and the step follow in param_a and
  // param_b.
  EXPECT_EQ(p->op.rows, 2);
  EXPECT_EQ(p->op.cols, 6);
  EXPECT_EQ(p->op.inner, 3);
  EXPECT_EQ(p->op.param_a.i, 1);
  EXPECT_EQ(p->op.param_b.i, 2);
  vn_dyn_tensor_vjp_free(p);
  // Has the same shape and dtype as a, so the only reason left to refuse it is that out is not a
  // view of its storage.
  vn_tensor* other = iota_f32({6, 2});
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(158, out, other, nullptr, nullptr), nullptr);  // another storage
  // A forged out that would scatter past a's rows, or with another width.
  out->slice_start = 2;
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(158, out, a, nullptr, nullptr), nullptr);
  // Puts the valid start back first, so that the next refusal can come only from the changed
  // width.
  out->slice_start = 1;
  out->shape[1] = 3;
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(158, out, a, nullptr, nullptr), nullptr);
  for (vn_tensor* t : {a, out, other}) vn_dyn_tensor_free(t);
}

// Each table row breaks one requirement of its op, and the plan call must answer with null. The
// normalisation part then varies only epsilon and ends with an accepted value, which shows that
// the other operands were not the reason for the refusals.
TEST_F(VjpPlan, RefusesOpsAndOperandsTheKernelsCannotTake) {
  vn_tensor* a = iota_f32({2, 3});
  vn_tensor* out = iota_f32({2, 3});
  vn_tensor* a64 = zeros(4, {2, 3});
  vn_tensor* out64 = zeros(4, {2, 3});
  vn_tensor* w = iota_f32({3});
  vn_tensor* wrong = iota_f32({3, 2});
  struct Case {
    const char* what;
    int64_t op;
    vn_tensor *out, *a, *b;
  } cases[] = {
      {"op 13 is not a backward op", 13, out, a, nullptr},
      {"op 24 comes only from shape inference", 24, out, a, a},
      {"an f64 add on the host", 2, out64, a64, a64},
      {"no a", 2, out, nullptr, a},
      {"an add whose out has another shape", 2, wrong, a, a},
      {"relu with a b", 1, out, a, a},
      {"conv2d of a 2-d input", 152, out, a, a},
      {"max-pool of a 2-d input", 156, out, a, nullptr},
      {"an NF4 product whose out holds no weights", 168, out, a, w},
  };
  for (const Case& c : cases) EXPECT_EQ(vn_dyn_tensor_vjp_plan(c.op, c.out, c.a, c.b, nullptr), nullptr) << c.what;
  // Normalisation needs a finite, positive epsilon.
  for (double eps : {0.0, double(NAN), -1.0}) {
    // The plan takes epsilon from out, where the forward op would have stored it, and not from an
    // argument.
    out->param_f64 = eps;
    EXPECT_EQ(vn_dyn_tensor_vjp_plan(27, out, a, w, nullptr), nullptr) << eps;
  }
  out->param_f64 = 1e-5;
  vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(27, out, a, w, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->op.param_a.f, 1e-5);
  // The third dtype is filled in as f32 even though no c was passed for this op.
  EXPECT_EQ(p->op.in2_dtype, 3);
  vn_dyn_tensor_vjp_free(p);
  for (vn_tensor* t : {a, out, a64, out64, w, wrong}) vn_dyn_tensor_free(t);
}

TEST_F(VjpPlan, IndexPlansCheckOutAndTheIndicesAgainstA) {
  selected s;
  ASSERT_NE(s.out, nullptr);
  vn_tensor* b = iota_f32({4, 2});
  // An a with fewer rows than an index names.
  vn_tensor* short_a = iota_f32({2, 2});
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(163, s.out, short_a, nullptr, nullptr), nullptr);
  // An a of another width than out.
  vn_tensor* narrow = iota_f32({3, 1});
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(163, s.out, narrow, nullptr, nullptr), nullptr);
  // An out that selects more rows than there are indices.
  vn_tensor* long_out = iota_f32({4, 2});
  // Borrows the index storage of s.out, so the refusal comes from the row count and not from
  // absent indices.
  long_out->aux[1] = s.out->aux[1];
  long_out->index_width = 4;
  // Both long_out and s.out release this storage when they are freed, so the second owner needs a
  // reference of its own.
  vn_storage_try_retain(long_out->aux[1]);
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(163, long_out, s.a, nullptr, nullptr), nullptr);
  // Op 164 wants b; 163 refuses it.
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(163, s.out, s.a, b, nullptr), nullptr);
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(164, s.out, s.a, nullptr, nullptr), nullptr);
  // An index that a forged storage puts out of range.
  static_cast<int32_t*>(s.out->aux[1]->data)[1] = 3;
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(163, s.out, s.a, nullptr, nullptr), nullptr);
  // Negative indices do not count from the end at this stage; -1 would address memory before a's
  // gradient.
  static_cast<int32_t*>(s.out->aux[1]->data)[1] = -1;
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(163, s.out, s.a, nullptr, nullptr), nullptr);
  for (vn_tensor* t : {b, short_a, narrow, long_out}) vn_dyn_tensor_free(t);
}

TEST_F(VjpPlan, MaskSelectChecksTheMaskAgainstBothCounts) {
  vn_tensor* a = iota_f32({4});
  vn_dyn_tensor_track_buffer(a);
  // Three of the four bytes are set, so out has 3 elements. The plan records both numbers,
  // a_extent 4 and selected 3.
  const uint8_t bits[4] = {1, 0, 1, 1};
  const int64_t four = 4;
  vn_tensor* mask = vn_dyn_tensor_create(7, 1, &four, bits);
  vn_tensor* out = vn_dyn_tensor_select(165, a, 0, mask, nullptr);
  ASSERT_NE(out, nullptr);
  vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(165, out, a, nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->index.a_extent, 4);
  EXPECT_EQ(p->index.selected, 3);
  vn_dyn_tensor_vjp_free(p);
  // Each set byte takes one gradient value from out, so a fourth would be read past the three that
  // exist.
  static_cast<uint8_t*>(out->aux[1]->data)[1] = 1;  // four set bytes for three outputs
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(165, out, a, nullptr, nullptr), nullptr);
  vn_tensor* longer = iota_f32({5});
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(165, out, longer, nullptr, nullptr), nullptr);
  for (vn_tensor* t : {a, mask, out, longer}) vn_dyn_tensor_free(t);
}

TEST_F(VjpPlan, CsrPlansCheckTheIndexCopy) {
  vn_tensor* values = iota_f32({3});
  vn_tensor* dense = iota_f32({4, 2});
  vn_dyn_tensor_track_buffer(dense);
  // A 2 x 4 sparse matrix with three values: row 0 has columns 0 and 3, row 1 has column 1.
  // Multiplied by the 4 x 2 dense matrix it gives rows 2, cols 2 and inner 4.
  const int32_t row_ptr[] = {0, 2, 3}, cols[] = {0, 3, 1};
  vn_tensor* out = vn_dyn_tensor_csr_matmul(values, dense, row_ptr, cols, 2, 3);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(out->aux[1], nullptr);
  vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(171, out, values, dense, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->op.rows, 2);
  EXPECT_EQ(p->op.cols, 2);
  EXPECT_EQ(p->op.inner, 4);
  vn_dyn_tensor_vjp_free(p);
  // The copy holds the row offsets followed by the columns, here {0, 2, 3, 0, 3, 1}. Column j is
  // therefore at word 3 + j, where 3 is the row count plus one.
  auto* words = static_cast<int32_t*>(out->aux[1]->data);
  struct Forge {
    const char* what;
    // The first forgery turns column 3 into 4, one past the last valid one. The second makes the
    // offsets 0, 4, 3, and the third makes them start at 1, which would leave value 0 without a
    // row.
    int at, value;
  } forged[] = {{"a column past K", 3 + 1, 4}, {"offsets that fall", 1, 4}, {"a first offset above 0", 0, 1}};
  for (const Forge& f : forged) {
    const int32_t kept = words[f.at];
    words[f.at] = f.value;
    EXPECT_EQ(vn_dyn_tensor_vjp_plan(171, out, values, dense, nullptr), nullptr) << f.what;
    // Restores the word so that each forgery is judged alone and the last check below starts from
    // a valid copy.
    words[f.at] = kept;
  }
  vn_tensor* more_values = iota_f32({4});  // nnz no longer matches the copy's size
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(171, out, more_values, dense, nullptr), nullptr);
  for (vn_tensor* t : {values, dense, out, more_values}) vn_dyn_tensor_free(t);
}

TEST_F(VjpPlan, HostF64LinearCarriesDenseCopies) {
  vn_tensor* a = zeros(4, {2, 3});
  vn_tensor* b = zeros(4, {3, 2});
  vn_tensor* bias = zeros(4, {2});
  vn_tensor* out = zeros(4, {2, 2});
  // The values must be written before planning, because the plan takes its copy of a at that
  // moment.
  for (int i = 0; i < 6; i++) static_cast<double*>(vn_dyn_element_base(a))[i] = i;
  vn_tensor* at = vn_dyn_tensor_swap_axes(b, 0, 1);
  vn_tensor* bt = vn_dyn_tensor_swap_axes(at, 0, 1);  // strided view of b's values
  vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(7, out, a, bt, bias);
  ASSERT_NE(p, nullptr);
  // The element width is in bytes, so 8 stands for f64 and 4 for f32.
  EXPECT_EQ(p->index.element_width, 8);
  ASSERT_NE(p->a_copy, nullptr);
  ASSERT_NE(p->b_copy, nullptr);
  EXPECT_EQ(static_cast<double*>(p->a_copy)[5], 5);
  // The copy is dense, so it needs no layout; an ndim of 0 marks that.
  EXPECT_EQ(p->triple.a.ndim, 0);
  vn_dyn_tensor_vjp_free(p);
  for (vn_tensor* t : {a, b, bias, out, at, bt}) vn_dyn_tensor_free(t);
}

TEST_F(VjpPlan, DevicePlans) {
  vn_tensor* a = to_device(iota_f32({2, 3}), "a", 0);
  vn_tensor* b = to_device(iota_f32({2, 3}), "b", 0);
  vn_tensor* out = to_device(iota_f32({2, 3}), "out", 0);
  vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(2, out, a, b, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->device, 0);
  EXPECT_EQ(vn_dyn_tensor_vjp_source(a, p), nullptr);  // contiguous operands read densely
  vn_dyn_tensor_vjp_free(p);
  // Matches out in shape and dtype, so only its place on the host can cause the refusal.
  vn_tensor* host = iota_f32({2, 3});
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(2, out, host, b, nullptr), nullptr);  // a on another device
  // All-f64 device plans of ops whose backward reads f32 only.
  vn_tensor* a64 = to_device(zeros(4, {2, 3}), "a64", 0);
  vn_tensor* out64 = to_device(zeros(4, {2, 3}), "out64", 0);
  vn_tensor* host64 = zeros(4, {2, 3});
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(170, out64, a64, nullptr, nullptr), nullptr);
  EXPECT_EQ(vn_dyn_tensor_vjp_plan(169, out64, host64, nullptr, nullptr), nullptr);
  // One tensor may serve as both operands of the add.
  vn_vjp_plan* add64 = vn_dyn_tensor_vjp_plan(2, out64, a64, a64, nullptr);
  ASSERT_NE(add64, nullptr);  // the same f64 add that the host refuses
  EXPECT_EQ(add64->index.element_width, 8);
  vn_dyn_tensor_vjp_free(add64);
  for (vn_tensor* t : {a, b, out, host, a64, out64, host64}) vn_dyn_tensor_free(t);
}

TEST_F(VjpPlan, ConvolutionAndPoolingRecordTheirGeometry) {
  vision_ops v;
  ASSERT_NE(v.conv, nullptr);
  ASSERT_NE(v.pool, nullptr);
  // The argmax is in aux[0], while index selects, CSR products and NF4 products keep their data in
  // aux[1].
  ASSERT_NE(v.pool->aux[0], nullptr);
  vn_vjp_plan* conv = vn_dyn_tensor_vjp_plan(152, v.conv, v.x, v.w, v.bias);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(geometry_of(conv), (std::vector<int64_t>{1, 2, 5, 5, 3, 3, 3, 1, 2, 3, 3}));
  EXPECT_EQ(conv->aux, nullptr);
  EXPECT_EQ(conv->c_count, 3);
  EXPECT_EQ(conv->a_copy, nullptr);  // contiguous f32 operands are read where they lie
  EXPECT_EQ(conv->b_copy, nullptr);
  // The source is x's own memory, so x has to stay alive until the backward pass has read it.
  EXPECT_EQ(vn_dyn_tensor_vjp_source(v.x, conv), vn_dyn_element_base(v.x));
  vn_dyn_tensor_vjp_free(conv);

  vn_storage* argmax = v.pool->aux[0];
  vn_vjp_plan* pool = vn_dyn_tensor_vjp_plan(156, v.pool, v.px, nullptr, nullptr);
  ASSERT_NE(pool, nullptr);
  // A pooling has no weights: the output channels repeat the input's 2, and the padding is 0.
  EXPECT_EQ(geometry_of(pool), (std::vector<int64_t>{1, 2, 4, 4, 2, 2, 2, 0, 2, 2, 2}));
  EXPECT_EQ(pool->aux, argmax);
  EXPECT_EQ(argmax->refcount.load(), 2);
  vn_dyn_tensor_free(v.pool);
  // Cleared because the destructor of vision_ops frees every member and would otherwise free this
  // tensor a second time.
  v.pool = nullptr;
  EXPECT_EQ(argmax->refcount.load(), 1);  // the plan keeps the argmax past its tensor
  EXPECT_EQ(vn_dyn_tensor_vjp_free(pool), 0);
}

TEST_F(VjpPlan, RefusesVisionOperandsThatDisagreeWithTheGeometry) {
  vision_ops v;
  ASSERT_NE(v.conv, nullptr);
  ASSERT_NE(v.pool, nullptr);
  vn_tensor* taller = iota_f32({1, 2, 7, 5});  // out would have 4 rows
  vn_tensor* other_c = iota_f32({1, 3, 5, 5});
  vn_tensor* bias4 = iota_f32({4});
  // A width of 6 would give (6 - 2) / 2 + 1 = 3 output columns, where the pooled out has 2.
  vn_tensor* px_wide = iota_f32({1, 2, 4, 6});
  vn_tensor* untracked = iota_f32({1, 2, 4, 4});
  // The same window and stride as v.pool on an input of the same shape; only the tracking differs,
  // so this out lacks nothing but the argmax.
  vn_tensor* pool_plain = vn_dyn_tensor_vision(156, untracked, nullptr, nullptr, 2, 2, 2);
  ASSERT_NE(pool_plain, nullptr);
  struct Case {
    const char* what;
    int64_t op;
    vn_tensor *out, *a, *b, *c;
  } cases[] = {
      {"an input that gives another out shape", 152, v.conv, taller, v.w, v.bias},
      {"weights over another channel count", 152, v.conv, other_c, v.w, v.bias},
      {"no weights", 152, v.conv, v.x, nullptr, nullptr},
      {"a bias of another length", 152, v.conv, v.x, v.w, bias4},
      {"a pooled input of another width", 156, v.pool, px_wide, nullptr, nullptr},
      {"a pooling with weights", 156, v.pool, v.px, v.w, nullptr},
      {"a pooling without its argmax", 156, pool_plain, untracked, nullptr, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(vn_dyn_tensor_vjp_plan(c.op, c.out, c.a, c.b, c.c), nullptr) << c.what;
  // Vision parameters no forward op accepts: stride 0, negative padding,
  // a window wider than the padded input.
  struct Forge {
    const char* what;
    vn_tensor* out;
    // The slot's meaning depends on the op. For the convolution, 0 is padding and 1 is stride; for
    // the pooling, 1 is the window width and 2 is the stride. A window of 5 does not fit the
    // unpadded 4-wide input.
    int64_t slot, value;
  } forged[] = {{"stride 0", v.conv, 1, 0},
                {"padding -1", v.conv, 0, -1},
                {"a 5-wide window", v.pool, 1, 5},
                {"a pooling stride 0", v.pool, 2, 0}};
  for (const Forge& f : forged) {
    const int64_t kept = f.out->vision[f.slot];
    f.out->vision[f.slot] = f.value;
    // The op and the operands follow from which out is forged, so each call is valid apart from
    // the one changed slot.
    const int64_t op = f.out == v.conv ? 152 : 156;
    EXPECT_EQ(vn_dyn_tensor_vjp_plan(op, f.out, op == 152 ? v.x : v.px, op == 152 ? v.w : nullptr,
                                     op == 152 ? v.bias : nullptr),
              nullptr)
        << f.what;
    f.out->vision[f.slot] = kept;
  }
  for (vn_tensor* t : {taller, other_c, bias4, px_wide, untracked, pool_plain}) vn_dyn_tensor_free(t);
}

TEST_F(VjpPlan, HostConvolutionCopiesStridedAndF64Operands) {
  // Every step-th column of a wider input: the small convolution keeps the
  // strides and copies the span raw, unless the span is more than twice the
  // elements; the larger one copies densely.
  struct Case {
    const char* what;
    // A layout_ndim of 4 means the copy keeps the strides, 0 that it is dense. For the first case
    // the span is 50 + 40 + 8 + 1 = 99, within twice its 50 elements. The last case spans 143 for
    // 72 elements, also within the limit, so there it is the size of the product that makes the
    // copy dense.
    int64_t h, step, oc, pad, stride, layout_ndim;
  } cases[] = {{"a small product", 5, 2, 3, 1, 2, 4},
               {"a span of 148 for 50 elements", 5, 3, 3, 1, 2, 0},
               {"a larger product", 6, 2, 4, 1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vn_tensor* wide = iota_f32({1, 2, c.h, c.step * c.h});
    // Takes every step-th of step * h columns, which leaves h, so x is square in its last two
    // extents.
    vn_tensor* x = vn_dyn_tensor_slice(wide, 3, 0, c.step * c.h, c.step);
    vn_tensor* w = iota_f32({c.oc, 2, 3, 3});
    vn_tensor* out = vn_dyn_tensor_vision(152, x, w, nullptr, c.pad, c.stride, 0);
    ASSERT_NE(out, nullptr);
    vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(152, out, x, w, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->triple.a.ndim, c.layout_ndim);
    // The weights are contiguous f32 and are read in place, whatever happens to the input.
    EXPECT_EQ(p->b_copy, nullptr);
    ASSERT_NE(p->a_copy, nullptr);
    const std::vector<float> want = host_values(x);
    const auto* copy = static_cast<const float*>(p->a_copy);
    // Maps the logical index to a position in the copy, so the same loop checks both kinds; for a
    // dense copy the result has to be i itself.
    for (int64_t i = 0; i < x->count; i++) ASSERT_EQ(copy[vn_dyn_offset_through_layout(&p->triple.a, i)], want[i]) << i;
    vn_dyn_tensor_vjp_free(p);
    for (vn_tensor* t : {wide, x, w, out}) vn_dyn_tensor_free(t);
  }
  vn_tensor* x64 = zeros(4, {1, 1, 3, 3});
  vn_tensor* w64 = zeros(4, {1, 1, 2, 2});
  vn_tensor* out64 = vn_dyn_tensor_vision(152, x64, w64, nullptr, 0, 1, 0);
  ASSERT_NE(out64, nullptr);
  vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(152, out64, x64, w64, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->index.element_width, 8);
  EXPECT_NE(p->a_copy, nullptr);
  EXPECT_NE(p->b_copy, nullptr);
  vn_dyn_tensor_vjp_free(p);
  // No output channels: weights without elements, which are not copied.
  vn_tensor* none64 = zeros(4, {0, 1, 2, 2});
  // Built by hand, not by the forward op, so its shape has to agree with the geometry: (3 - 2) / 1
  // + 1 = 2 on each side, with 0 channels.
  vn_tensor* empty_out = zeros(4, {1, 0, 2, 2});
  empty_out->vision[1] = 1;  // stride 1, no padding
  p = vn_dyn_tensor_vjp_plan(152, empty_out, x64, none64, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->a_copy, nullptr);
  EXPECT_EQ(p->b_copy, nullptr);
  vn_dyn_tensor_vjp_free(p);
  for (vn_tensor* t : {x64, w64, out64, none64, empty_out}) vn_dyn_tensor_free(t);
}

TEST_F(VjpPlan, Nf4PlansCheckTheWeightsAgainstKTimesN) {
  vn_tensor* x = iota_f32({3, 4});
  vn_tensor* w = nf4_weights(3);  // K x N = 8
  vn_tensor* bias = iota_f32({2});
  vn_tensor* out = vn_dyn_tensor_nf4_linear(x, w, bias);
  ASSERT_NE(out, nullptr);
  vn_storage* weights = out->aux[1];
  // The weights are not an operand: the plan finds them in out's aux[1], and the bias takes the
  // place of b.
  vn_vjp_plan* p = vn_dyn_tensor_vjp_plan(168, out, x, bias, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->op.rows, 3);
  EXPECT_EQ(p->op.cols, 2);
  EXPECT_EQ(p->op.inner, 4);
  EXPECT_EQ(p->aux, weights);
  EXPECT_EQ(weights->refcount.load(), 3);  // w, out and the plan
  vn_dyn_tensor_vjp_free(p);
  EXPECT_EQ(weights->refcount.load(), 2);

  // The 128 four-bit codes alone need 64 bytes, and the storage of w has three words, 12 bytes.
  vn_tensor* long_rows = iota_f32({3, 64});  // K x N = 128 wants 72 bytes of weights
  vn_tensor* more_rows = iota_f32({5, 4});
  vn_tensor* bias3 = iota_f32({3});
  struct Case {
    const char* what;
    // Each row changes one operand against the accepted call above, which used x, bias and no c.
    vn_tensor *a, *b, *c;
  } cases[] = {
      {"weights too small for K x N", long_rows, bias, nullptr},
      {"an input with other leading extents", more_rows, bias, nullptr},
      {"a bias of another length", x, bias3, nullptr},
      {"no bias", x, nullptr, nullptr},
      {"a third operand", x, bias, bias},
  };
  for (const Case& c : cases) EXPECT_EQ(vn_dyn_tensor_vjp_plan(168, out, c.a, c.b, c.c), nullptr) << c.what;
  for (vn_tensor* t : {x, w, bias, out, long_rows, more_rows, bias3}) vn_dyn_tensor_free(t);
}

// Grouped-head causal attention on the fake device: the plan records the
// problem as the forward op does, without a device call of its own.
TEST_F(VjpPlan, DeviceAttentionPlansRecordTheProblem) {
  // The extents are batch, heads, sequence length and width. Four query heads share two key-value
  // heads, and the keys must match the queries' width of 16, while the values set out's width of
  // 8.
  vn_tensor* q = to_device(iota_f32({1, 4, 2, 16}), "q");
  vn_tensor* k = to_device(iota_f32({1, 2, 3, 16}), "k");
  vn_tensor* v = to_device(iota_f32({1, 2, 3, 8}), "v");
  ASSERT_TRUE(q && k && v);
  vn_tensor* out = vn_dyn_tensor_sdpa(36, VN_F32, q, k, v, nullptr, 2);
  ASSERT_NE(out, nullptr);
  vn_vjp_plan* p = device_plan(36, out, q, k, v);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->device, 0);
  EXPECT_EQ(p->op.op, 36);
  // out is 1 x 4 x 2 x 8: the query heads and length with the width of the values.
  EXPECT_EQ(p->op.count, 64);
  EXPECT_EQ(p->op.batch, 1);
  EXPECT_EQ(p->op.param_a.i, 4);  // query heads
  EXPECT_EQ(p->op.param_b.i, 2);  // key-value heads
  EXPECT_EQ(p->op.rows, 2);
  EXPECT_EQ(p->op.cols, 3);
  EXPECT_EQ(p->op.inner, 16);
  EXPECT_EQ(p->op.param_c, 8);
  EXPECT_EQ(p->op.axes[0].extent, 2);  // the causal value
  // The operand counts come from the full shapes: 4 x 2 x 16 = 128 for q, 2 x 3 x 16 = 96 for k
  // and 2 x 3 x 8 = 48 for v.
  EXPECT_EQ(p->a_count, 128);
  EXPECT_EQ(p->b_count, 96);
  EXPECT_EQ(p->c_count, 48);
  EXPECT_EQ(p->index.element_width, 4);
  EXPECT_EQ(p->aux, nullptr);
  EXPECT_EQ(vn_dyn_tensor_vjp_source(q, p), nullptr);
  vn_dyn_tensor_vjp_free(p);

  vn_tensor* host_k = iota_f32({1, 2, 3, 16});
  vn_tensor* v_wide = to_device(iota_f32({1, 2, 3, 4}), "v_wide");
  vn_tensor* k_short = to_device(iota_f32({1, 2, 2, 16}), "k_short");
  vn_tensor* k_f64 = to_device(zeros(4, {1, 2, 3, 16}), "k_f64");
  struct Case {
    const char* what;
    vn_tensor *k, *v;
    int64_t causal;
  } cases[] = {
      {"a key on the host", host_k, v, 2},       {"values of another width than out", k, v_wide, 2},
      {"fewer keys than values", k_short, v, 2}, {"an f64 key among f32 operands", k_f64, v, 2},
      {"a causal value out of range", k, v, -1},
  };
  for (const Case& c : cases) {
    // The plan reads the causal value from out. The first four rows keep the valid 2, so that only
    // their operands can be refused.
    out->param_i64 = c.causal;
    EXPECT_EQ(vn_dyn_tensor_vjp_plan(36, out, q, c.k, c.v), nullptr) << c.what;
  }
  out->param_i64 = 2;

  // All-f64 attention plans on a device, which the host would refuse.
  vn_tensor* q64 = to_device(zeros(4, {3, 16}), "q64");
  vn_tensor* k64 = to_device(zeros(4, {5, 16}), "k64");
  vn_tensor* v64 = to_device(zeros(4, {5, 4}), "v64");
  vn_tensor* out64 = vn_dyn_tensor_sdpa(36, VN_F64, q64, k64, v64, nullptr, 0);
  ASSERT_NE(out64, nullptr);
  vn_vjp_plan* p64 = device_plan(36, out64, q64, k64, v64);
  ASSERT_NE(p64, nullptr);
  EXPECT_EQ(p64->index.element_width, 8);
  EXPECT_EQ(p64->op.out_dtype, 4);
  EXPECT_EQ(p64->op.rows, 3);
  EXPECT_EQ(p64->op.cols, 5);
  vn_dyn_tensor_vjp_free(p64);
  for (vn_tensor* t : {q, k, v, out, host_k, v_wide, k_short, k_f64, q64, k64, v64, out64}) vn_dyn_tensor_free(t);
}

// A convolution on the fake device over every other column of a wider
// input: the plan keeps the input's strides for the strided backward and
// makes no host copy.
TEST_F(VjpPlan, DeviceConvolutionPlansKeepTheInputsStrides) {
  vn_tensor* wide = to_device(iota_f32({1, 2, 5, 10}), "wide");
  vn_tensor* w = to_device(iota_f32({3, 2, 3, 3}), "w");
  ASSERT_TRUE(wide && w);
  // Takes columns 0, 2, 4, 6 and 8, so x has the 5 x 5 shape of the host test but is not
  // contiguous.
  vn_tensor* x = vn_dyn_tensor_slice(wide, 3, 0, 10, 2);
  ASSERT_NE(x, nullptr);
  vn_tensor* out = vn_dyn_tensor_vision(152, x, w, nullptr, 1, 2, 0);
  ASSERT_NE(out, nullptr);
  vn_vjp_plan* p = device_plan(152, out, x, w, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->device, 0);
  EXPECT_EQ(geometry_of(p), (std::vector<int64_t>{1, 2, 5, 5, 3, 3, 3, 1, 2, 3, 3}));
  EXPECT_EQ(p->triple.a.ndim, 4);
  // Neighbouring columns of x are two elements apart in wide's storage.
  EXPECT_EQ(p->triple.a.strides[3], 2);
  // The weights are contiguous and get no layout, so only the input is read through strides.
  EXPECT_EQ(p->triple.b.ndim, 0);
  EXPECT_EQ(p->a_copy, nullptr);
  // With no copy made, the backward pass reads the view's own device memory, starting at its first
  // element.
  EXPECT_EQ(vn_dyn_tensor_vjp_source(x, p), vn_dyn_element_base(x));
  vn_dyn_tensor_vjp_free(p);
  for (vn_tensor* t : {wide, w, x, out}) vn_dyn_tensor_free(t);
}
