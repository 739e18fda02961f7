// vn-sanitize: address
// The vision front end: its checks as one table, results against the naive
// reference, the argmax it keeps, repeated gradients that never accumulate,
// and the backend calls it makes for device operands (the fake backend's log).
#include "tensor/vision.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "conv_reference.h"
#include "fake_device.h"
#include "tensor/conv2d.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Host tensors of the refusal table: a name, a dtype and a shape each.
struct spec {
  int64_t dtype;
  std::vector<int64_t> shape;
};

// p1 and p2 are padding and stride for ops 152 to 154; for the pooling ops 156 and 157, p1, p2 and
// p3 are window height, window width and stride.
struct refusal {
  const char* what;
  int64_t op;
  spec a, b, c;  // dtype 0: not given
  int64_t p1, p2, p3;
};

// With padding 1 a 5-high input becomes 7 high, too little for a kernel of 8. A 3x3 kernel over
// 5x5 without padding gives 3x3, so an upstream of 4x3 is wrong, and 2x2 pooling of 4x4 with
// stride 2 gives 2x2, so 3x2 is wrong.
const refusal kRefusals[] = {
    {"a kernel larger than the padded input", 152, {3, {1, 1, 5, 5}}, {3, {1, 1, 8, 3}}, {}, 1, 1, 0},
    {"zero stride", 152, {3, {1, 1, 5, 5}}, {3, {1, 1, 3, 3}}, {}, 0, 0, 0},
    {"negative padding", 152, {3, {1, 1, 5, 5}}, {3, {1, 1, 3, 3}}, {}, -1, 1, 0},
    {"channel counts that differ", 152, {3, {1, 2, 5, 5}}, {3, {1, 3, 3, 3}}, {}, 0, 1, 0},
    {"a 3-D input", 152, {3, {1, 5, 5}}, {3, {1, 1, 3, 3}}, {}, 0, 1, 0},
    {"a bias of the wrong length", 152, {3, {1, 1, 5, 5}}, {3, {2, 1, 3, 3}}, {3, {3}}, 0, 1, 0},
    {"an f64 input with an f32 weight", 152, {4, {1, 1, 5, 5}}, {3, {1, 1, 3, 3}}, {}, 0, 1, 0},
    {"an f32 input with an f64 bias", 152, {3, {1, 1, 5, 5}}, {3, {1, 1, 3, 3}}, {4, {1}}, 0, 1, 0},
    {"an integer input", 152, {5, {1, 1, 5, 5}}, {5, {1, 1, 3, 3}}, {}, 0, 1, 0},
    {"no weight", 152, {3, {1, 1, 5, 5}}, {}, {}, 0, 1, 0},
    {"an upstream gradient of the wrong spatial size",
     153,
     {3, {1, 1, 5, 5}},
     {3, {1, 1, 3, 3}},
     {3, {1, 1, 4, 3}},
     0,
     1,
     0},
    {"no upstream gradient", 154, {3, {1, 1, 5, 5}}, {3, {1, 1, 3, 3}}, {}, 0, 1, 0},
    {"op 155 with b", 155, {3, {1, 2, 3, 3}}, {3, {2}}, {}, 0, 0, 0},
    {"op 155 with c", 155, {3, {1, 2, 3, 3}}, {}, {3, {2}}, 0, 0, 0},
    {"op 156 with b", 156, {3, {1, 1, 4, 4}}, {3, {1, 1, 2, 2}}, {}, 2, 2, 2},
    {"a pooling window of height 0", 156, {3, {1, 1, 4, 4}}, {}, {}, 0, 2, 2},
    {"a pooling window wider than the input", 156, {3, {1, 1, 4, 4}}, {}, {}, 2, 5, 1},
    {"op 157 with c", 157, {3, {1, 1, 4, 4}}, {3, {1, 1, 2, 2}}, {3, {1, 1, 2, 2}}, 2, 2, 2},
    {"op 157 with an upstream of the wrong shape", 157, {3, {1, 1, 4, 4}}, {3, {1, 1, 3, 2}}, {}, 2, 2, 2},
    {"an unknown op", 158, {3, {1, 1, 4, 4}}, {}, {}, 2, 2, 2},
};

// Eight bytes per element cover the widest dtype used here, so one zero buffer fits them all. A
// spec with dtype 0 gives null, which stands for an operand left out. The result is handed to ts,
// and the tests do not free it themselves.
vn_tensor* make(tensors& ts, const spec& s) {
  if (s.dtype == 0) return nullptr;
  int64_t n = 1;
  for (int64_t e : s.shape) n *= e;
  std::vector<unsigned char> zeros(n * 8, 0);
  return ts.keep(vn_dyn_tensor_create(s.dtype, static_cast<int64_t>(s.shape.size()), s.shape.data(), zeros.data()));
}

TEST(Vision, RefusesOperandsTheOpsDoNotTake) {
  for (const refusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    tensors ts;
    vn_tensor* a = make(ts, r.a);
    ASSERT_TRUE(a);
    EXPECT_EQ(vn_dyn_tensor_vision(r.op, a, make(ts, r.b), make(ts, r.c), r.p1, r.p2, r.p3), nullptr);
  }
  EXPECT_EQ(vn_dyn_tensor_vision(152, nullptr, nullptr, nullptr, 0, 1, 0), nullptr);
}

TEST(Vision, OutputLimitChecksEachFactorSoAWrappedProductCannotPass) {
  // lo x hi = 2^64 - 1, which is -1 in 64 bits, so the product lo x hi x lo x hi wraps to 1 and
  // would pass a check made on the product alone.
  const int64_t lo = (int64_t{1} << 32) - 1, hi = (int64_t{1} << 32) + 1;
  // The limit is 2^28 outputs for f32 and 2^27 for f64, 1 GiB either way. The odd factors hit one
  // above it exactly: 17 x 15,790,321 = 268,435,457 and 81 x 1,657,009 = 134,217,729.
  struct limit_case {
    const char* what;
    int64_t n, oc, oh, ow;
    bool f64, fits;
  } const rows[] = {
      {"2^28 f32 outputs", 1, 1, 1, int64_t{1} << 28, false, true},
      {"2^28 + 1 f32 outputs", 17, 1, 1, 15790321, false, false},
      {"2^27 f64 outputs", 1, 2, 1, int64_t{1} << 26, true, true},
      {"2^27 + 1 f64 outputs", 1, 81, 1, 1657009, true, false},
      {"a product that wraps to 1", lo, hi, lo, hi, false, false},
      {"a zero extent", 0, 1, 1, 1, false, false},
  };
  for (const limit_case& r : rows) {
    SCOPED_TRACE(r.what);
    const vn_conv2d_geometry g{r.n, 1, 1, 1, r.oc, 1, 1, 0, 1, r.oh, r.ow};
    EXPECT_EQ(vn_vision_output_fits(g, r.f64), r.fits);
  }
  // Through the front end: 17 x 15,790,321 = 2^28 + 1 outputs are refused
  // before the result is made.
  tensors ts;
  // A 1x1 kernel with stride 1 keeps the width, so 17 output channels give the count above.
  vn_tensor* x = make(ts, {VN_F32, {1, 1, 1, 15790321}});
  EXPECT_EQ(vn_dyn_tensor_vision(152, x, make(ts, {VN_F32, {17, 1, 1, 1}}), nullptr, 0, 1, 0), nullptr);
}

TEST(Vision, ShapesOfTheSpecifiedExamples) {
  tensors ts;
  vn_tensor* x = make(ts, {VN_F32, {1, 1, 5, 5}});
  vn_tensor* w = make(ts, {VN_F32, {1, 1, 3, 3}});
  auto shape = [](const vn_tensor* t) { return std::vector<int64_t>(t->shape, t->shape + t->ndim); };
  // (5 + 2 x 1 - 3) / 2 + 1 = 3 per side; the result records its padding and stride in vision[0]
  // and vision[1]. Without padding and at stride 1 the next call also gives 5 - 3 + 1 = 3.
  vn_tensor* y = ts.keep(vn_dyn_tensor_vision(152, x, w, nullptr, 1, 2, 0));
  ASSERT_TRUE(y);
  EXPECT_EQ(shape(y), (std::vector<int64_t>{1, 1, 3, 3}));
  EXPECT_EQ(y->vision[0], 1);
  EXPECT_EQ(y->vision[1], 2);
  y = ts.keep(vn_dyn_tensor_vision(152, x, w, nullptr, 0, 1, 0));
  EXPECT_EQ(shape(y), (std::vector<int64_t>{1, 1, 3, 3}));
  vn_tensor* p = ts.keep(vn_dyn_tensor_vision(156, make(ts, {VN_F32, {1, 1, 4, 4}}), nullptr, nullptr, 2, 2, 2));
  EXPECT_EQ(shape(p), (std::vector<int64_t>{1, 1, 2, 2}));
  // (5 - 2) / 2 rounds down to 1, plus 1 gives 2: the fifth row and column are in no window.
  p = ts.keep(vn_dyn_tensor_vision(156, x, nullptr, nullptr, 2, 2, 2));
  EXPECT_EQ(shape(p), (std::vector<int64_t>{1, 1, 2, 2}));
  // f16 input, f32 weight: an f32 result.
  vn_tensor* h = ts.keep(vn_dyn_tensor_vision(152, make(ts, {VN_F16, {1, 1, 5, 5}}), w, nullptr, 1, 1, 0));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->dtype, VN_F32);
}

// The ops on host operands against the reference, in f32 and f64, dense
// and strided, with the gradients run twice.
TEST(Vision, HostResultsMatchTheReferenceAndGradientsNeverAccumulate) {
  const conv_case k{2, 3, 7, 19, 4, 3, 3, 1, 1};
  const vn_conv2d_geometry g = geometry(k);
  const auto x = values_for(x_count(g), 1, VN_F16), w = values_for(w_count(g), 2, VN_F16);
  const auto b = values_for(g.oc, 3, VN_F16), gy = values_for(y_count(g), 4, VN_F16);
  for (int64_t dtype : {int64_t{VN_F32}, int64_t{VN_F16}, int64_t{VN_F64}}) {
    for (layout l : {layout::dense, layout::transposed}) {
      SCOPED_TRACE("dtype " + std::to_string(dtype) + (l == layout::dense ? " dense" : " transposed"));
      tensors ts;
      vn_tensor* xt = ts.make(x, {g.n, g.c, g.h, g.w}, dtype, l);
      vn_tensor* wt = ts.make(w, {g.oc, g.c, g.kh, g.kw}, dtype, layout::dense);
      vn_tensor* bt = ts.keep(vn_dyn_tensor_create(dtype, 1, &g.oc, stored_as(b, dtype).data()));
      vn_tensor* gt = ts.make(gy, {g.n, g.oc, g.oh, g.ow}, dtype, l);
      // Picks the reference for the current dtype as raw bytes. f64 runs compare with the double
      // version untouched; f32 and f16 runs compare with the float version narrowed to the dtype,
      // so an f16 result must equal f32 arithmetic rounded once at the end. The comparison is bit
      // for bit, with no tolerance.
      auto expect = [&](const std::vector<float>& f32, const std::vector<double>& f64) {
        if (dtype != VN_F64) return narrowed(f32, dtype);
        std::vector<unsigned char> out(f64.size() * 8);
        std::memcpy(out.data(), f64.data(), out.size());
        return out;
      };
      const std::vector<double> xd(x.begin(), x.end()), wd(w.begin(), w.end()), bd(b.begin(), b.end()),
          gd(gy.begin(), gy.end());
      vn_tensor* y = ts.keep(vn_dyn_tensor_vision(152, xt, wt, bt, k.pad, k.stride, 0));
      ASSERT_TRUE(y);
      EXPECT_TRUE(bytes_of(y) ==
                  expect(ref_forward<float>(g, x, w, b.data()), ref_forward<double>(g, xd, wd, bd.data())));
      // Both rounds must equal the same single-run reference; a result that added to an earlier
      // one would be doubled in the second round.
      for (int round = 0; round < 2; round++) {
        vn_tensor* gi = ts.keep(vn_dyn_tensor_vision(153, xt, wt, gt, k.pad, k.stride, 0));
        vn_tensor* gw = ts.keep(vn_dyn_tensor_vision(154, xt, wt, gt, k.pad, k.stride, 0));
        vn_tensor* gb = ts.keep(vn_dyn_tensor_vision(155, gt, nullptr, nullptr, 0, 0, 0));
        ASSERT_TRUE(gi && gw && gb);
        EXPECT_TRUE(bytes_of(gi) == expect(ref_grad_input<float>(g, gy, w), ref_grad_input<double>(g, gd, wd)));
        EXPECT_TRUE(bytes_of(gw) == expect(ref_grad_weight<float>(g, gy, x), ref_grad_weight<double>(g, gd, xd)));
        EXPECT_EQ(gb->count, g.oc);
      }
    }
  }
}

TEST(Vision, ArgmaxIsKeptOnlyWhenTheInputHasAGradient) {
  tensors ts;
  const auto x = values_for(2 * 3 * 6 * 6, 5, VN_F32);
  for (int64_t dtype : {int64_t{VN_F32}, int64_t{VN_F16}}) {
    for (layout l : {layout::dense, layout::transposed}) {
      vn_tensor* xt = ts.make(x, {2, 3, 6, 6}, dtype, l);
      vn_tensor* p = ts.keep(vn_dyn_tensor_vision(156, xt, nullptr, nullptr, 2, 2, 2));
      ASSERT_TRUE(p);
      EXPECT_EQ(p->aux[0], nullptr);
      // Setting a gradient on the input is the only change between the two calls, and it is what
      // makes pooling keep its argmax.
      xt->gradient = vn_tensor_storage_new(xt->count, 4, true);
      p = ts.keep(vn_dyn_tensor_vision(156, xt, nullptr, nullptr, 2, 2, 2));
      ASSERT_TRUE(p && p->aux[0]);
      EXPECT_EQ(p->aux[0]->size, p->count * 4);
      // The saved argmax drives the indexed backward to the op 157 result.
      const auto up = values_for(p->count, 6, dtype);
      vn_tensor* ut = ts.make(up, {2, 3, 3, 3}, dtype, layout::dense);
      for (int round = 0; round < 2; round++) {
        vn_tensor* gi = ts.keep(vn_dyn_tensor_vision(157, xt, ut, nullptr, 2, 2, 2));
        ASSERT_TRUE(gi);
        std::vector<float> indexed(xt->count);
        // Puts each upstream value at the position its index names, in a dense zeroed buffer.
        // Agreement with op 157 for the transposed input too means that the indices count logical
        // positions, not places in storage.
        ASSERT_EQ(vn_maxpool2d_backward_indexed_f32(up.data(), static_cast<const int32_t*>(p->aux[0]->data),
                                                    indexed.data(), 2, 3, 6, 6, 3, 3, 0),
                  0);
        EXPECT_TRUE(bytes_of(gi) == narrowed(indexed, dtype));
      }
    }
  }
}

// ---- Device routing ----------------------------------------------------------------

class VisionDevice : public FakeDevice {};

// The name is what the log prints for this tensor's memory; memory without a name shows as dev,
// with a byte offset where needed, and a null operand as 0.
vn_tensor* device_tensor(const std::vector<int64_t>& shape, int64_t dtype, const char* name) {
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  std::vector<unsigned char> zeros(n * 8, 0);
  return to_device(vn_dyn_tensor_create(dtype, static_cast<int64_t>(shape.size()), shape.data(), zeros.data()), name);
}

TEST_F(VisionDevice, DenseF32OperandsGoStraightToTheKernels) {
  vn_tensor* x = device_tensor({1, 2, 5, 5}, VN_F32, "x");
  vn_tensor* w = device_tensor({3, 2, 3, 3}, VN_F32, "w");
  vn_tensor* b = device_tensor({3}, VN_F32, "b");
  vn_tensor* up = device_tensor({1, 3, 3, 3}, VN_F32, "up");
  start_log();
  vn_tensor* y = vn_dyn_tensor_vision(152, x, w, b, 1, 2, 0);
  vn_tensor* gi = vn_dyn_tensor_vision(153, x, w, up, 1, 2, 0);
  vn_tensor* gb = vn_dyn_tensor_vision(155, up, nullptr, nullptr, 0, 0, 0);
  ASSERT_TRUE(y && gi && gb);
  // The accumulate kernel adds to its target, so the input gradient is first filled with zeros, 1
  // x 2 x 5 x 5 = 50 elements. The bias gradient goes to its kernel with no fill before it.
  EXPECT_EQ(kernel_log(),
            "gpu_conv2d_f32 x w b dev 1 2 5 5 3 3 3 1 2\n"
            "gpu_fill_f32 dev 50 0\n"
            "gpu_conv2d_accumulate_f32 up x w dev 0 0 1 2 5 5 3 3 3 1 2\n"
            "gpu_conv2d_bias_grad_f32 up dev 1 3 3 3\n");
  for (vn_tensor* t : {x, w, b, up, y, gi, gb}) vn_dyn_tensor_free(t);
}

TEST_F(VisionDevice, F64GradientsAreSeededThenAccumulated) {
  vn_tensor* x = device_tensor({1, 1, 4, 4}, VN_F64, "x");
  vn_tensor* w = device_tensor({1, 1, 2, 2}, VN_F64, "w");
  vn_tensor* up = device_tensor({1, 1, 3, 3}, VN_F64, "up");
  start_log();
  vn_tensor* gw = vn_dyn_tensor_vision(154, x, w, up, 0, 1, 0);
  ASSERT_TRUE(gw);
  // 4 is the weight's 1 x 1 x 2 x 2. The target now sits one slot later than for op 153: of the
  // places after up, x and w, the second takes the weight gradient and the first is null.
  EXPECT_EQ(kernel_log(),
            "gpu_seed_f64 4 0 0\n"
            "gpu_conv2d_accumulate_f64 up x w 0 dev 0 1 1 4 4 1 2 2 0 1\n");
  for (vn_tensor* t : {x, w, up, gw}) vn_dyn_tensor_free(t);
}

TEST_F(VisionDevice, HalfOperandsAreWidenedAndTheResultCastBack) {
  vn_tensor* x = device_tensor({1, 1, 4, 4}, VN_F16, "x");
  vn_tensor* w = device_tensor({1, 1, 3, 3}, VN_F16, "w");
  start_log();
  vn_tensor* y = vn_dyn_tensor_vision(152, x, w, nullptr, 0, 1, 0);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->dtype, VN_F16);
  // Both widened operands share one block: x takes 16 floats, 64 bytes, so w begins at dev+64. The
  // kernel runs in f32, and its 2x2 result, 4 elements, is cast from dtype 3 back to 1.
  EXPECT_EQ(kernel_log(),
            "gpu_typed_cast_f32_family x dev 16 1 3\n"
            "gpu_typed_cast_f32_family w dev+64 9 1 3\n"
            "gpu_conv2d_f32 dev dev+64 0 dev 1 1 4 4 1 3 3 0 1\n"
            "gpu_typed_cast_f32_family dev dev 4 3 1\n");
  for (vn_tensor* t : {x, w, y}) vn_dyn_tensor_free(t);
}

TEST_F(VisionDevice, StridedOperandsGoWithTheirLayout) {
  vn_tensor* x0 = device_tensor({1, 2, 5, 4}, VN_F32, "x");
  // Swapping height and width leaves x as {1, 2, 4, 5} with a row stride of 1 and a column stride
  // of 4. One strided kernel call takes it as it is, with no gather into dense memory first.
  vn_tensor* x = vn_dyn_tensor_swap_axes(x0, 2, 3);
  vn_tensor* w = device_tensor({3, 2, 3, 3}, VN_F32, "w");
  start_log();
  vn_tensor* y = vn_dyn_tensor_vision(152, x, w, nullptr, 1, 1, 0);
  ASSERT_TRUE(y);
  EXPECT_EQ(kernel_log(), "gpu_typed_vision_strided 152 3 x w 0 dev 0 {1,2,4,5,3,3,3,1,1,4,5} 4 3 0 3 0 0\n");
  for (vn_tensor* t : {x0, x, w, y}) vn_dyn_tensor_free(t);
}

TEST_F(VisionDevice, PoolingKeepsDeviceArgmaxAndItsGradientPoolsAgain) {
  vn_tensor* x = device_tensor({1, 1, 4, 4}, VN_F32, "x");
  vn_tensor* up = device_tensor({1, 1, 2, 2}, VN_F32, "up");
  x->gradient = vn_dyn_device_alloc(64, 0);
  start_log();
  vn_tensor* p = vn_dyn_tensor_vision(156, x, nullptr, nullptr, 2, 2, 2);
  ASSERT_TRUE(p && p->aux[0]);
  EXPECT_EQ(p->aux[0]->device, 0);
  // Op 157 receives x and the upstream but not p, so it cannot use the saved argmax: it zeroes the
  // result, pools again for the indices and then scatters.
  vn_tensor* gi = vn_dyn_tensor_vision(157, x, up, nullptr, 2, 2, 2);
  ASSERT_TRUE(gi);
  EXPECT_EQ(kernel_log(),
            "gpu_maxpool2d_f32 x dev dev 1 1 4 4 2 2 2\n"
            "gpu_fill_f32 dev 16 0\n"
            "gpu_maxpool2d_f32 x dev dev 1 1 4 4 2 2 2\n"
            "gpu_maxpool2d_accumulate_f32 up dev dev 1 1 4 4 2 2\n");
  for (vn_tensor* t : {x, up, p, gi}) vn_dyn_tensor_free(t);
}

TEST_F(VisionDevice, AFailingKernelFreesTheResult) {
  vn_tensor* x = device_tensor({1, 1, 4, 4}, VN_F32, "x");
  vn_tensor* w = device_tensor({1, 1, 3, 3}, VN_F32, "w");
  start_log();
  fake_vlgpu_fail("gpu_conv2d_f32", 0, 7);
  EXPECT_EQ(vn_dyn_tensor_vision(152, x, w, nullptr, 0, 1, 0), nullptr);
  // The operands are on device 0, so with device 1 current the call has to switch. The failure is
  // set up after this line, or this switch would consume it.
  ASSERT_EQ(vn_native_vl_cuda_set_device(1), 0);
  fake_vlgpu_fail("cuda_set_device", 0, 1);
  EXPECT_EQ(vn_dyn_tensor_vision(152, x, w, nullptr, 0, 1, 0), nullptr) << "the switch to the operands' device fails";
  vn_native_vl_cuda_set_device(0);
  for (vn_tensor* t : {x, w}) vn_dyn_tensor_free(t);
}

}  // namespace
