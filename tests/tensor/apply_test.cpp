// vn-sanitize: address
// The generic op front end: shapes and descriptors it builds, empty inputs
// and empty products, batched and broadcast products, views, the device
// gate, and that every failure after the output exists leaves nothing
// behind (device memory, the current device).
#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "fake_device.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

vn_tensor* f32(dims shape, std::vector<float> v) {
  return vn_dyn_tensor_create(3, static_cast<int64_t>(shape.size()), shape.data(), v.data());
}

dims shape_of(const vn_tensor* t) { return dims(t->shape, t->shape + t->ndim); }

// One call of the front end on host tensors and what it must give: null,
// or the shape and values of the result.
struct apply_case {
  const char* what;
  int64_t op, out_dtype;
  dims a_shape, b_shape, c_shape;  // empty b/c shape: absent; {-1}: absent too
  bool b_present, c_present;
  bool refused;
  dims out_shape;
  std::vector<float> values;  // empty: not compared
};

vn_tensor* make(const dims& shape) {
  // Values 1, 2, 3 ... so that products and sums are easy to check.
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) v[i] = static_cast<float>(i + 1);
  return f32(shape, v);
}

}  // namespace

TEST(Apply, HostCasesGiveTheirShapesAndValues) {
  const apply_case cases[] = {
      {"{2,3} + {3} broadcasts", 2, 3, {2, 3}, {3}, {}, true, false, false, {2, 3}, {2, 4, 6, 5, 7, 9}},
      {"{2,3} + {2} does not broadcast", 2, 3, {2, 3}, {2}, {}, true, false, true, {}, {}},
      {"sum of an empty tensor is 0", 146, 3, {0, 4}, {}, {}, false, false, false, {1}, {0}},
      {"softmax loss of empty rows is refused", 151, 3, {0, 4}, {0, 4}, {}, true, false, true, {}, {}},
      {"sum into f16 on the host is refused", 146, 1, {2, 2}, {}, {}, false, false, true, {}, {}},
      {"K = 0 product is zeros", 6, 3, {2, 0}, {0, 3}, {}, true, false, false, {2, 3}, {0, 0, 0, 0, 0, 0}},
      {"K = 0 linear repeats the bias", 7, 3, {2, 0}, {0, 3}, {3}, true, true, false, {2, 3}, {1, 2, 3, 1, 2, 3}},
      {"batched product shares b", 6, 3, {2, 1, 2}, {2, 2}, {}, true, false, false, {2, 1, 2}, {7, 10, 15, 22}},
      {"leading extents 4 and 2 do not broadcast", 6, 3, {4, 2, 3}, {2, 3, 5}, {}, true, false, true, {}, {}},
      {"broadcast leading extents",
       6,
       3,
       {2, 1, 1, 2},
       {3, 2, 1},
       {},
       true,
       false,
       false,
       {2, 3, 1, 1},
       {5, 11, 17, 11, 25, 39}},
      {"op 6 takes no bias", 6, 3, {2, 2}, {2, 2}, {2}, true, true, true, {}, {}},
      {"transpose copies", 8, 3, {2, 3}, {}, {}, false, false, false, {3, 2}, {1, 4, 2, 5, 3, 6}},
      {"transpose keeps the dtype", 8, 4, {2, 3}, {}, {}, false, false, true, {}, {}},
      {"unknown op", 13, 3, {2}, {}, {}, false, false, true, {}, {}},
      {"byte dtype refused", 1, 7, {2}, {}, {}, false, false, true, {}, {}},
  };
  for (const apply_case& c : cases) {
    SCOPED_TRACE(c.what);
    vn_tensor* a = make(c.a_shape);
    vn_tensor* b = c.b_present ? make(c.b_shape) : nullptr;
    vn_tensor* bias = c.c_present ? make(c.c_shape) : nullptr;
    vn_tensor* r = vn_dyn_tensor_apply(c.op, c.out_dtype, a, b, bias);
    if (c.refused) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(shape_of(r), c.out_shape);
      EXPECT_TRUE(vn_dyn_is_contiguous(r));
      if (!c.values.empty()) {
        EXPECT_EQ(host_values(r), c.values);
      }
    }
    for (vn_tensor* t : {a, b, bias, r}) vn_dyn_tensor_free(t);
  }
}

TEST(Apply, EmptyMeansAreTheSignedQuietNan) {
  vn_tensor* a = make({3, 0});
  for (int64_t op : {147, 150}) {
    vn_tensor* r = vn_dyn_tensor_apply(op, 4, a, op == 150 ? a : nullptr, nullptr);
    ASSERT_NE(r, nullptr) << op;
    EXPECT_EQ(bits(*static_cast<double*>(vn_dyn_element_base(r))), 0xfff8000000000000ull) << op;
    vn_dyn_tensor_free(r);
  }
  vn_dyn_tensor_free(a);
}

TEST(Apply, ScalarReductionsGiveTheEvaluatorsF64RoundedOnce) {
  // 1 + 2^-24 + 2^-24 is exact in f64 and rounds up to the next f32 only
  // when summed in f64 first.
  vn_tensor* a = f32({3}, {1.0f, 0x1p-24f, 0x1p-24f});
  vn_tensor* r32 = vn_dyn_tensor_apply(146, 3, a, nullptr, nullptr);
  vn_tensor* r64 = vn_dyn_tensor_apply(146, 4, a, nullptr, nullptr);
  ASSERT_NE(r32, nullptr);
  ASSERT_NE(r64, nullptr);
  EXPECT_EQ(host_values(r32)[0], 1.0f + 0x1p-23f);
  EXPECT_EQ(*static_cast<double*>(vn_dyn_element_base(r64)), 1.0 + 0x1p-23);
  for (vn_tensor* t : {a, r32, r64}) vn_dyn_tensor_free(t);
}

TEST(Apply, BatchedProductRecordsItsBatchAndSharedRight) {
  // {4, 2, 3} x {3, 5}: four products against one b.
  vn_tensor* a = make({4, 2, 3});
  vn_tensor* b = make({3, 5});
  vn_tensor* r = vn_dyn_tensor_apply(6, 3, a, b, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(shape_of(r), (dims{4, 2, 5}));
  // The last row of the last product: a row {22, 23, 24} times b's columns.
  const std::vector<float> v = host_values(r);
  for (int j = 0; j < 5; j++) EXPECT_EQ(v[35 + j], 22.0f * (1 + j) + 23.0f * (6 + j) + 24.0f * (11 + j)) << j;
  for (vn_tensor* t : {a, b, r}) vn_dyn_tensor_free(t);
}

TEST(Apply, StridedOperandsAreStagedOnTheHost) {
  vn_tensor* a = make({2, 3});
  vn_tensor* at = vn_dyn_tensor_swap_axes(a, 0, 1);  // {3, 2}: 1 4 / 2 5 / 3 6
  vn_tensor* b = make({3, 2});
  vn_tensor* r = vn_dyn_tensor_apply(3, 3, at, b, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(host_values(r), (std::vector<float>{0, 2, -1, 1, -2, 0}));
  for (vn_tensor* t : {a, at, b, r}) vn_dyn_tensor_free(t);
}

TEST(Apply, SwapAxesIsAViewAndTransposeACopy) {
  vn_tensor* a = make({2, 3});
  vn_tensor* view = vn_dyn_tensor_apply(166, 3, a, nullptr, nullptr);
  vn_tensor* copy = vn_dyn_tensor_apply(8, 3, a, nullptr, nullptr);
  ASSERT_NE(view, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(view->values, a->values);
  EXPECT_NE(copy->values, a->values);
  EXPECT_EQ(host_values(view), host_values(copy));
  EXPECT_EQ(vn_dyn_tensor_apply(166, 4, a, nullptr, nullptr), nullptr);  // the dtype stays
  for (vn_tensor* t : {a, view, copy}) vn_dyn_tensor_free(t);
}

TEST(Apply, ScaledStepTakesItsStepByPointer) {
  vn_tensor* a = make({3});
  vn_tensor* b = make({3});
  const double s = 0.5;
  vn_tensor* r = vn_dyn_tensor_apply(18, 3, a, b, &s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(host_values(r), (std::vector<float>{0.5f, 1.0f, 1.5f}));
  EXPECT_EQ(vn_dyn_tensor_apply(18, 3, a, b, nullptr), nullptr);
  for (vn_tensor* t : {a, b, r}) vn_dyn_tensor_free(t);
}

// ---- on a device ----------------------------------------------------------------

class ApplyDevice : public FakeDevice {};

TEST_F(ApplyDevice, GateRefusesF64WithF32ButCastsAndHostRunsIt) {
  vn_tensor* h32 = make({2});
  vn_tensor* h64 = vn_dyn_tensor_apply(1, 4, h32, nullptr, nullptr);
  vn_tensor* on_host = vn_dyn_tensor_apply(2, 3, h64, h32, nullptr);
  ASSERT_NE(on_host, nullptr);
  EXPECT_EQ(host_values(on_host), (std::vector<float>{2, 4}));
  vn_tensor* a = to_device(h64, "a");
  vn_tensor* b = to_device(h32, "b");
  EXPECT_EQ(vn_dyn_tensor_apply(2, 3, a, b, nullptr), nullptr);
  vn_tensor* cast = vn_dyn_tensor_apply(1, 3, a, nullptr, nullptr);
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(vn_dyn_tensor_device(cast), 0);
  EXPECT_EQ(kernel_log(), "gpu_typed_cast_f64 a dev 2 4 3\n");
  for (vn_tensor* t : {on_host, a, b, cast}) vn_dyn_tensor_free(t);
}

TEST_F(ApplyDevice, EveryOperandMustBeOnOneDevice) {
  vn_tensor* a = to_device(make({2}), "a");
  vn_tensor* h = make({2});
  vn_tensor* other = to_device(make({2}), "other", 1);
  EXPECT_EQ(vn_dyn_tensor_apply(2, 3, a, h, nullptr), nullptr);
  EXPECT_EQ(vn_dyn_tensor_apply(2, 3, a, other, nullptr), nullptr);
  for (vn_tensor* t : {a, h, other}) vn_dyn_tensor_free(t);
}

TEST_F(ApplyDevice, RunsOnItsOperandsDeviceAndSwitchesBack) {
  vn_tensor* a = to_device(make({2, 3}), "a", 1);
  vn_tensor* b = to_device(make({2, 3}), "b", 1);
  start_log();
  vn_tensor* r = vn_dyn_tensor_apply(2, 3, a, b, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vn_dyn_tensor_device(r), 1);
  // The fake fails any kernel whose pointers are not on the current device.
  EXPECT_EQ(kernel_log(), "gpu_typed_binary_f32 a b dev 6 2 0\n");
  EXPECT_EQ(fake_vlgpu_calls("cuda_set_device"), 2);
  for (vn_tensor* t : {a, b, r}) vn_dyn_tensor_free(t);
}

TEST_F(ApplyDevice, EmptyInputReductionsStoreTheirValueInTheOutputDtype) {
  struct row {
    int64_t op, out_dtype;
    uint64_t bits;  // of the stored element, widened to 64 bits
  };
  const row rows[] = {{146, 3, 0}, {147, 4, 0xfff8000000000000ull}, {147, 1, 0xfe00}, {146, 2, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.op);
    vn_tensor* host = vn_dyn_tensor_create(r.out_dtype == 4 ? 4 : 3, 2, dims{0, 2}.data(), nullptr);
    vn_tensor* a = to_device(r.out_dtype < 3 ? vn_dyn_tensor_apply(1, r.out_dtype, host, nullptr, nullptr) : host, "a");
    if (r.out_dtype < 3) vn_dyn_tensor_free(host);
    vn_tensor* out = vn_dyn_tensor_apply(r.op, r.out_dtype, a, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    uint64_t got = 0;
    std::memcpy(&got, fake_vlgpu_host(vn_dyn_element_base(out)),
                static_cast<size_t>(vn_tensor_dtype_size(r.out_dtype)));
    EXPECT_EQ(got, r.bits);
    EXPECT_EQ(kernel_log(), "");
    for (vn_tensor* t : {a, out}) vn_dyn_tensor_free(t);
  }
}

TEST_F(ApplyDevice, EmptyProductFillsByDoubling) {
  vn_tensor* a = to_device(make({5, 0}), "a");
  vn_tensor* b = to_device(make({0, 3}), "b");
  vn_tensor* bias = to_device(make({3}), "c");
  start_log();
  vn_tensor* r = vn_dyn_tensor_apply(7, 3, a, b, bias);
  ASSERT_NE(r, nullptr);
  const float* v = static_cast<const float*>(fake_vlgpu_host(vn_dyn_element_base(r)));
  for (int i = 0; i < 15; i++) EXPECT_EQ(v[i], static_cast<float>(i % 3 + 1)) << i;
  // One bias copy, then 3, 6 and 3 more rows: four device copies in all.
  EXPECT_EQ(fake_vlgpu_calls("cuda_memcpy"), 4);
  vn_tensor* zeros = vn_dyn_tensor_apply(6, 3, a, b, nullptr);
  ASSERT_NE(zeros, nullptr);
  v = static_cast<const float*>(fake_vlgpu_host(vn_dyn_element_base(zeros)));
  for (int i = 0; i < 15; i++) EXPECT_EQ(v[i], 0.0f) << i;
  for (vn_tensor* t : {a, b, bias, r, zeros}) vn_dyn_tensor_free(t);
}

// Each failure after the output exists gives null and frees everything the
// call made, on its device, and restores the current device (unless the
// restore itself is what failed).
TEST_F(ApplyDevice, FailuresAfterTheOutputExistsLeaveNothingBehind) {
  struct row {
    const char* entry;
    int64_t nth, result;
    bool leaks;  // a failed free leaves its block behind
  };
  const row rows[] = {
      {"cuda_set_device", 1, 3, false},            // the restore after a successful kernel
      {"gpu_typed_cast_f32_family", 0, 2, false},  // widening the operand
      {"cuda_malloc", 2, 0, false},                // the f32 result's scratch
      {"gpu_typed_reduce_f32", 0, 4, false},       // the kernel
      {"gpu_typed_cast_f32_family", 1, 2, false},  // casting the f32 result to f16
      {"cuda_free_on", 0, 9, true},                // freeing a temporary
  };
  vn_tensor* host = make({2, 3});
  vn_tensor* a = to_device(vn_dyn_tensor_apply(1, 1, host, nullptr, nullptr), "a", 1);
  for (const row& r : rows) {
    SCOPED_TRACE(r.entry);
    const int64_t live = fake_vlgpu_live_allocations();
    fake_vlgpu_reset();
    fake_vlgpu_fail(r.entry, r.nth, r.result);
    EXPECT_EQ(vn_dyn_tensor_apply(146, 1, a, nullptr, nullptr), nullptr);
    EXPECT_GE(fake_vlgpu_calls(r.entry), r.nth + 1) << "the fault was never reached";
    fake_vlgpu_reset();
    EXPECT_EQ(fake_vlgpu_live_allocations(), live + (r.leaks ? 1 : 0));
    if (r.leaks) live_++;
    EXPECT_EQ(fake_vlgpu_current(), std::string(r.entry) == "cuda_set_device" ? 1 : 0);
    vn_native_vl_cuda_set_device(0);
  }
  for (vn_tensor* t : {host, a}) vn_dyn_tensor_free(t);
}
