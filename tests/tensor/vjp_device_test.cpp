// vn-sanitize: address
// Backward execution on a device, through the fake backend's log: each
// device row of the dispatcher and the routes before it (strided, staged,
// mixed), the cross-device gradient of a transfer, and the device bracket
// of the ops that select their device themselves.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fake_device.h"
#include "tensor/autodiff.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// One operand of a case, on the host side. A dtype of 0 marks the operand as absent, which is what
// the unlisted entries of `in` become under aggregate initialisation. The shape is the one before
// the exchange, so {3, 2} with `swapped` reaches the op as a 2 x 3 view.
struct dev_operand {
  int64_t dtype;
  dims shape;
  bool swapped = false;  // recorded as a view with its last two axes exchanged
};

using forward_fn = vn_tensor* (*)(int64_t out_dtype, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c);

// The op code is a template argument so that each instance is a plain function of type forward_fn
// and can sit in the case table. The same number has to be given as the `op` of the case, because
// the plan is made from that field and not from the function.
template <int64_t Op>
vn_tensor* apply(int64_t d, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c) {
  return vn_dyn_tensor_apply(Op, d, a, b, c);
}

template <int64_t Op>
vn_tensor* norm(int64_t d, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c) {
  // 0.25 is exact in binary, so the expected logs can spell it as text. It stands after the sizes
  // in the norm rows, as in "2 3 0.25".
  const double eps = 0.25;
  return vn_dyn_tensor_norm(Op, d, a, b, c, &eps);
}

// The result dtype and the last two operands are ignored; they are there to fit forward_fn. The 3
// and the base 100 show up again in the expected log, behind the shape 1 2 4.
vn_tensor* rope(int64_t, const vn_tensor* a, const vn_tensor*, const vn_tensor*) {
  const double base = 100;
  return vn_dyn_tensor_rope(34, a, 3, &base);
}

vn_tensor* slice(int64_t, const vn_tensor* a, const vn_tensor*, const vn_tensor*) {
  return vn_dyn_tensor_slice(a, 1, 1, 3, 1);
}

vn_tensor* conv(int64_t, const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias) {
  return vn_dyn_tensor_vision(152, x, w, bias, 1, 1, 0);
}

// The expected backward reads an unnamed buffer, "dev", beside g and ga. It exists because
// backward_log tracks the input before it runs this forward.
vn_tensor* pool(int64_t, const vn_tensor* x, const vn_tensor*, const vn_tensor*) {
  return vn_dyn_tensor_vision(156, x, nullptr, nullptr, 2, 2, 2);
}

vn_tensor* attention(int64_t d, const vn_tensor* q, const vn_tensor* k, const vn_tensor* v) {
  return vn_dyn_tensor_sdpa(36, d, q, k, v, nullptr, 0);
}

// One row of the table: `forward` records the op, `op` plans it, and `log` is the exact text
// expected from the backward. `op` and the code inside `forward` must agree. The text has one
// kernel per line, each with its newline, so an additional call, a missing one or another order
// fails the comparison.
struct device_case {
  const char* what;
  int64_t op;
  int64_t out_dtype;
  forward_fn forward;
  dev_operand in[3];
  const char* log;
};

// Builds a dense tensor holding 0.25, 0.5, 0.75 and so on; shape {2, 3} ends at 1.5. The largest
// operand in the table, 3 x 2 x 3 x 3, has 54 elements and ends at 13.5. Multiples of a quarter in
// that range are exact in f16 too, so one formula serves the three dtypes.
vn_tensor* host_tensor(const dev_operand& o) {
  const int64_t n = [&] {
    int64_t c = 1;
    for (int64_t e : o.shape) c *= e;
    return c;
  }();
  std::vector<double> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) v[i] = 0.25 * static_cast<double>(i + 1);
  const std::vector<unsigned char> bytes = buffer_of(v, o.dtype);
  return vn_dyn_tensor_create(o.dtype, static_cast<int64_t>(o.shape.size()), o.shape.data(), bytes.data());
}

// A device buffer of n gradient elements of `width` bytes, named in the log.
struct device_buffer {
  // Owned by this struct: the constructor allocates it and the destructor drops it, so the scope
  // of a device_buffer decides how long a gradient stays alive on the device.
  vn_storage* s;
  device_buffer(int64_t n, int64_t width, const char* name, int64_t device = 0)
      : s(vn_dyn_device_alloc(n * width, device)) {
    fake_vlgpu_name(s->data, name);
  }
  ~device_buffer() { vn_storage_drop(s); }
  void* data() const { return s->data; }
};

// The width of a gradient element, not of the operand itself. An f16 operand has an f32 gradient,
// so it gives 4 here and not 2.
int64_t width_of(int64_t dtype) { return dtype == VN_F64 ? 8 : 4; }

class VjpDevice : public FakeDevice {
 protected:
  // Records the case on device 0, runs its plan with every gradient
  // wanted, and gives the kernels the backward called.
  std::string backward_log(const device_case& c, int64_t* result) {
    // These names identify the buffers in the log. A kernel that shows "a" read the operand where
    // it lies, while one that shows "dev" read a buffer nobody named, such as a widened copy.
    static const char* names[3] = {"a", "b", "c"};
    vn_tensor* base[3] = {};
    vn_tensor* in[3] = {};
    for (int i = 0; i < 3; i++) {
      // An absent operand keeps a null tensor, and that null goes on to the forward, the plan and
      // the source loop below.
      if (!c.in[i].dtype) continue;
      base[i] = to_device(host_tensor(c.in[i]), names[i]);
      // Front ends keep what the backward needs (argmax, indices) only for tracked inputs.
      EXPECT_EQ(vn_dyn_tensor_track_buffer(base[i]), 0);
      // Either branch gives in[i] a reference of its own beside base[i], which is why the loop at
      // the end can free both without asking which one was taken. The exchanged view still logs as
      // "a" in the strided rows, so it starts at the same address as its base.
      in[i] = c.in[i].swapped ? vn_dyn_tensor_swap_axes(base[i], base[i]->ndim - 2, base[i]->ndim - 1)
                              : vn_dyn_tensor_retain(base[i]);
    }
    vn_tensor* out = c.forward(c.out_dtype, in[0], in[1], in[2]);
    EXPECT_NE(out, nullptr);
    if (!out) return "";
    fake_vlgpu_name(out->values->data, "y");
    vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(c.op, out, in[0], in[1], in[2]);
    EXPECT_NE(plan, nullptr);
    std::string log;
    if (plan) {
      // The gradient buffers follow the operand's count and the gradient width, so an f16 operand
      // of 6 elements gets 24 bytes. For an absent operand, gb and gc are still built, with one
      // 4-byte element, but the call below is given null in their place.
      device_buffer g(out->count, width_of(out->dtype), "g");
      device_buffer ga(in[0]->count, width_of(in[0]->dtype), "ga");
      device_buffer gb(in[1] ? in[1]->count : 1, in[1] ? width_of(in[1]->dtype) : 4, "gb");
      device_buffer gc(in[2] ? in[2]->count : 1, in[2] ? width_of(in[2]->dtype) : 4, "gc");
      const void* src[3] = {};
      for (int i = 0; i < 3; i++) {
        if (!in[i]) continue;
        // The plan is asked first for the data the backward should read. If it has none for this
        // input, the elements of the input itself are used.
        src[i] = vn_dyn_tensor_vjp_source(in[i], plan);
        if (!src[i]) src[i] = vn_dyn_element_base(in[i]);
      }
      // Started after the forward and the allocations, so that the log holds the backward's
      // kernels and none of the forward's.
      start_log();
      *result = vn_dyn_tensor_vjp_with_third(plan, src[0], src[1], src[2], out->values->data, g.data(), ga.data(),
                                             in[1] ? gb.data() : nullptr, in[2] ? gc.data() : nullptr);
      log = kernel_log();
    }
    vn_dyn_tensor_vjp_free(plan);
    vn_dyn_tensor_free(out);
    for (int i = 0; i < 3; i++) {
      vn_dyn_tensor_free(in[i]);
      vn_dyn_tensor_free(base[i]);
    }
    return log;
  }
};

// The dtype codes of the table: 3 is f32, 4 is f64 and 1 is f16. The same codes appear at the end
// of the cast lines, where "6 1 3" is six elements taken from f16 to f32.
const dev_operand f32_23{3, {2, 3}}, f64_23{4, {2, 3}}, f16_23{1, {2, 3}};

}  // namespace

// The sizes in the logs follow from the shapes. For the f32 matmul, a is 2 x 3, b is 3 x 2 and g
// is 2 x 2. The gradient of a is g times b transposed, logged as 2 2 3, and that of b is a
// transposed times g, logged as 3 2 2. In the mixed linear row the first product reads f32
// operands and keeps the plain kernel, while the second reads the f16 a and takes the typed one.
TEST_F(VjpDevice, EachDeviceRowCallsItsKernels) {
  // Staged rows place their widened copies in one buffer, at offsets that are multiples of 64
  // bytes. In the attention row, a has 12 elements or 48 bytes, so b starts at dev+64. b has 20
  // elements or 80 bytes, which take up 128, so c starts at 64 + 128 = 192. An operand that is
  // already f32 is not copied: the staged mse row passes b directly.
  const device_case cases[] = {
      {"f32 add", 2, 3, apply<2>, {f32_23, f32_23}, "gpu_typed_binary_backward_f32 a b g ga gb 6 2 0\n"},
      {"f64 broadcast mul",
       4,
       4,
       apply<4>,
       {f64_23, {4, {3}}},
       "gpu_typed_binary_backward_f64 a b g ga gb 6 4 op24/4\n"},
      {"f32 copy", 1, 3, apply<1>, {f32_23}, "gpu_axpy_f32 6 0\n"},
      {"f64 copy", 1, 4, apply<1>, {f64_23}, "gpu_typed_cast_accumulate g ga 6 8 8\n"},
      {"f64 GELU", 10, 4, apply<10>, {f64_23}, "gpu_typed_unary_backward_f64 a y g ga 6 10 0 3\n"},
      {"f32 transpose", 8, 3, apply<8>, {f32_23}, "gpu_typed_unary_backward_f32 a y g ga 6 8 2 3\n"},
      {"f32 softmax", 12, 3, apply<12>, {f32_23}, "gpu_softmax_accumulate_f32 g y ga 2 3\n"},
      {"f64 softmax", 12, 4, apply<12>, {f64_23}, "gpu_typed_softmax_backward_f64 y g ga 2 3 1\n"},
      {"f32 mean", 147, 3, apply<147>, {f32_23}, "gpu_typed_reduce_backward_f32 g ga 6 1\n"},
      {"f64 sum", 146, 4, apply<146>, {f64_23}, "gpu_typed_reduce_backward_f64 g ga 6 0\n"},
      {"f32 rms norm", 27, 3, norm<27>, {f32_23, {3, {3}}}, "gpu_typed_norm_backward_f32 a b g ga gb 0 2 3 0.25 0 1\n"},
      {"f64 layer norm",
       28,
       4,
       norm<28>,
       {f64_23, {4, {3}}, {4, {3}}},
       "gpu_typed_norm_backward_f64 a b g ga gb gc 2 3 0.25 1 1\n"},
      {"f32 rotary embedding", 34, 3, rope, {{3, {1, 2, 4}}}, "gpu_typed_rope_f32 g ga 1 2 4 3 100 2\n"},
      {"f32 mse", 150, 3, apply<150>, {f32_23, f32_23}, "gpu_typed_mse_backward_f32 a b g ga gb 6\n"},
      {"f64 cross-entropy",
       151,
       4,
       apply<151>,
       {f64_23, f64_23},
       "gpu_typed_cross_entropy_backward_f64 a b g ga gb 2 3\n"},
      {"f32 slice", 158, 3, slice, {{3, {2, 4}}}, "gpu_typed_slice_accumulate g ga 4 1 4 1 1 2 4\n"},
      {"f32 matmul",
       6,
       3,
       apply<6>,
       {f32_23, {3, {3, 2}}},
       "gpu_gemm_nt_f32 g b ga 2 2 3 1 1\ngpu_gemm_tn_f32 a g gb 3 2 2 1 1\n"},
      {"f64 linear",
       7,
       4,
       apply<7>,
       {f64_23, {4, {3, 2}}, {4, {2}}},
       "gpu_typed_gemm_f64 g b ga 0 2 2 3 1\ngpu_typed_gemm_f64 a g gb 0 3 2 2 2\ngpu_reduce_sum_cols_f64 g gc 2 2\n"},
      {"mixed linear",
       7,
       3,
       apply<7>,
       {f16_23, {3, {3, 2}}, {3, {2}}},
       "gpu_gemm_nt_f32 g b ga 2 2 3 1 1\ngpu_typed_gemm_f32_family a g gb 0 3 2 2 1 3 3 0 2\n"
       "gpu_reduce_sum_cols_f32 g gc 2 2\n"},
      {"strided matmul",
       6,
       3,
       apply<6>,
       {{3, {3, 2}, true}, {3, {3, 2}}},
       "gpu_typed_gemm_strided g b ga 0 {2,2,3,3,3,3,0,1,2,1,2,1,1}\n"
       "gpu_typed_gemm_strided a g gb 0 {3,2,2,3,3,3,0,2,1,2,2,1,1}\n"},
      {"strided add",
       2,
       3,
       apply<2>,
       {{3, {3, 2}, true}, f32_23},
       "gpu_typed_strided_backward a b y g ga gb op2/0 {2,0}\n"},
      {"mixed add", 2, 3, apply<2>, {f16_23, f32_23}, "gpu_typed_mixed_backward a b y g ga gb op2/0\n"},
      {"staged f16 rms norm",
       27,
       3,
       norm<27>,
       {f16_23, {1, {3}}},
       "gpu_typed_cast_f32_family a dev 6 1 3\ngpu_typed_cast_f32_family b dev+64 3 1 3\n"
       "gpu_typed_norm_backward_f32 dev dev+64 g ga gb 0 2 3 0.25 0 1\n"},
      {"f32 conv2d",
       152,
       3,
       conv,
       {{3, {1, 2, 4, 4}}, {3, {3, 2, 3, 3}}, {3, {3}}},
       "gpu_conv2d_accumulate_f32 g a b ga gb gc 1 2 4 4 3 3 3 1 1\n"},
      {"strided conv2d",
       152,
       3,
       conv,
       {{3, {1, 2, 4, 4}, true}, {3, {3, 2, 3, 3}}, {3, {3}}},
       "gpu_typed_vision_strided_backward 3 g a b ga gb gc {1,2,4,4,3,3,3,1,1,4,4} {4}\n"},
      {"f64 max pool", 156, 4, pool, {{4, {1, 2, 4, 4}}}, "gpu_maxpool2d_accumulate_f64 g dev ga 1 2 4 4 2 2\n"},
      {"staged f16 attention",
       36,
       3,
       attention,
       {{1, {1, 3, 4}}, {1, {1, 5, 4}}, {1, {1, 5, 4}}},
       "gpu_typed_cast_f32_family a dev 12 1 3\ngpu_typed_cast_f32_family b dev+64 20 1 3\n"
       "gpu_typed_cast_f32_family c dev+192 20 1 3\ngpu_sdpa_f32 dev dev+64 dev+192 0 g ga gb gc {1,1,1,3,5,4,4,0} "
       "1\n"},
      {"staged f16 mse",
       150,
       3,
       apply<150>,
       {f16_23, f32_23},
       "gpu_typed_cast_f32_family a dev 6 1 3\ngpu_typed_mse_backward_f32 dev b g ga gb 6\n"},
  };
  for (const device_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A value the backward is not expected to return. If recording or planning fails, backward_log
    // leaves it alone and the check for 0 fails as well as the one on the log.
    int64_t r = -7;
    EXPECT_EQ(backward_log(c, &r), c.log);
    EXPECT_EQ(r, 0);
  }
}

// The input lies on the host and the output on device 1, so the backward has to carry g from the
// device and add it in host memory. ga starts at 0.5 to tell adding from overwriting: the last
// element becomes 0.5 + 5 = 5.5.
TEST_F(VjpDevice, ATransferAddsTheDeviceGradientIntoTheHostOne) {
  vn_tensor* a = iota_f32({2, 3});
  vn_tensor* out = vn_dyn_tensor_transfer(a, 1, 1);
  ASSERT_NE(out, nullptr);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(169, out, a, nullptr, nullptr);
  ASSERT_NE(plan, nullptr);
  // The out gradient on device 1: the values 0 .. 5.
  vn_tensor* g = vn_dyn_tensor_transfer(a, 1, 1);
  std::vector<float> ga(6, 0.5f);
  EXPECT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, g->values->data, ga.data(), nullptr, nullptr), 0);
  EXPECT_EQ(ga, std::vector<float>({0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
  // The gradient was on device 1, but the caller's current device must still be 0 after the call.
  EXPECT_EQ(fake_vlgpu_current(), 0);
  // Without an a gradient nothing is wanted; without the out gradient the call fails.
  EXPECT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, nullptr, ga.data(), nullptr, nullptr), -1);
  vn_dyn_tensor_vjp_free(plan);
  for (vn_tensor* t : {a, out, g}) vn_dyn_tensor_free(t);
}

// Here both ends are on devices, with the input on 1 and the output on 0. The gradient of a
// belongs on device 1, so g has to cross over before it is added. ga and g both hold 0 .. 5, which
// makes the sum twice that, 0 .. 10.
TEST_F(VjpDevice, ATransferBetweenDevicesAddsOnTheSourceDevice) {
  vn_tensor* a = to_device(iota_f32({2, 3}), "a", 1);
  vn_tensor* out = vn_dyn_tensor_transfer(a, 1, 0);
  vn_tensor* ga = vn_dyn_tensor_device_copy(a, 1);  // holds 0 .. 5
  vn_tensor* g = vn_dyn_tensor_transfer(a, 1, 0);   // holds 0 .. 5
  ASSERT_TRUE(out && ga && g);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(169, out, a, nullptr, nullptr);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, g->values->data, ga->values->data, nullptr, nullptr), 0);
  EXPECT_EQ(fake_vlgpu_current(), 0);
  // Brings the result to the host, since host_values reads host memory.
  vn_tensor* back = vn_dyn_tensor_transfer(ga, 0, 0);
  EXPECT_EQ(host_values(back), std::vector<float>({0, 2, 4, 6, 8, 10}));
  vn_dyn_tensor_vjp_free(plan);
  for (vn_tensor* t : {a, out, ga, g, back}) vn_dyn_tensor_free(t);
}

TEST_F(VjpDevice, OpsThatBracketTheirDeviceTurnAFailedSwitchBackIntoFailure) {
  // An inverse square root planned on device 1 and run from device 0.
  vn_tensor* a = to_device(iota_f32({4}), "a", 1);
  // The forward and both buffers are made with device 1 current. Device 0 is selected again before
  // the backward, so the op has to switch by itself to reach its data.
  ASSERT_EQ(vn_native_vl_cuda_set_device(1), 0);
  vn_tensor* out = vn_dyn_tensor_rsqrt(a, 1.0);
  device_buffer ga(4, 4, "ga", 1), g(4, 4, "g", 1);
  ASSERT_EQ(vn_native_vl_cuda_set_device(0), 0);
  ASSERT_NE(out, nullptr);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(170, out, a, nullptr, nullptr);
  ASSERT_NE(plan, nullptr);
  fake_vlgpu_name(out->values->data, "y");
  const auto run = [&] {
    // The source of a is null because this gradient is computed from the output: the log below
    // shows the kernel reading y and g and no a.
    return vn_dyn_tensor_vjp(plan, nullptr, nullptr, out->values->data, g.data(), ga.data(), nullptr, nullptr);
  };
  start_log();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(kernel_log(), "gpu_inverse_std_grad_f32 y g ga 4\n");
  EXPECT_EQ(fake_vlgpu_current(), 0);
  // The switch there is call 0 of cuda_set_device, the one back call 1.
  fake_vlgpu_fail("cuda_set_device", 1, 1);
  // The kernel itself has succeeded here, yet the call reports -1: leaving the caller on the wrong
  // device counts as a failure. The injected code 1 is not passed on.
  EXPECT_EQ(run(), -1);
  // Puts the caller back on device 0 after the failed switch, so that the last check of the
  // current device starts from a known state.
  ASSERT_EQ(vn_native_vl_cuda_set_device(0), 0);
  // A kernel's own failure passes through unchanged.
  fake_vlgpu_fail("gpu_inverse_std_grad_f32", 0, 9);
  EXPECT_EQ(run(), 9);
  // A kernel failure must not skip the switch back.
  EXPECT_EQ(fake_vlgpu_current(), 0);
  vn_dyn_tensor_vjp_free(plan);
  for (vn_tensor* t : {a, out}) vn_dyn_tensor_free(t);
}

TEST_F(VjpDevice, IndexAndCsrBackwardReachTheBackend) {
  vn_tensor* a = to_device(iota_f32({3, 2}), "a");
  ASSERT_EQ(vn_dyn_tensor_track_buffer(a), 0);
  // Picks rows 2 and 0 of the 3 x 2 input, in that order. The output is 2 x 2, so g has 4
  // elements, while ga covers the whole input with 6.
  const int32_t rows[] = {2, 0};
  const int64_t two = 2;
  vn_tensor* index = to_device(vn_dyn_tensor_create(VN_I32, 1, &two, rows), "index");
  vn_tensor* out = vn_dyn_tensor_select(163, a, 0, index, nullptr);
  ASSERT_NE(out, nullptr);
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(163, out, a, nullptr, nullptr);
  ASSERT_NE(plan, nullptr);
  // The backward reads the indices from the storage kept in the plan. Naming that storage makes
  // the log show it, whatever buffer the caller's index tensor uses.
  fake_vlgpu_name(plan->aux->data, "index");
  device_buffer g(4, 4, "g"), ga(6, 4, "ga");
  start_log();
  EXPECT_EQ(vn_dyn_tensor_vjp(plan, vn_dyn_tensor_vjp_source(a, plan), nullptr, nullptr, g.data(), ga.data(), nullptr,
                              nullptr),
            0);
  EXPECT_EQ(kernel_log(), "gpu_index_backward index g ga 0 {163,1,3,2,2,4,4}\n");
  vn_dyn_tensor_vjp_free(plan);
  for (vn_tensor* t : {a, index, out}) vn_dyn_tensor_free(t);

  // A 3 x 3 sparse matrix of three nonzeros times a dense 3 x 4 one.
  static const int32_t row_ptr[] = {0, 2, 2, 3}, columns[] = {0, 2, 1};
  vn_tensor* values = to_device(iota_f32({3}), "values");
  vn_tensor* dense = to_device(iota_f32({3, 4}), "dense");
  ASSERT_EQ(vn_dyn_tensor_track_buffer(values), 0);
  vn_tensor* product = vn_dyn_tensor_csr_matmul(values, dense, row_ptr, columns, 3, 3);
  ASSERT_NE(product, nullptr);
  vn_vjp_plan* csr = vn_dyn_tensor_vjp_plan(171, product, values, dense, nullptr);
  ASSERT_NE(csr, nullptr);
  fake_vlgpu_name(csr->aux->data, "rows");
  // The product is 3 x 4, so gy has 12 elements. gv has one for each of the 3 stored values and gd
  // one for each of the 12 dense elements.
  device_buffer gy(12, 4, "gy"), gv(3, 4, "gv"), gd(12, 4, "gd");
  start_log();
  EXPECT_EQ(vn_dyn_tensor_vjp(csr, values->values->data, dense->values->data, nullptr, gy.data(), gv.data(), gd.data(),
                              nullptr),
            0);
  EXPECT_EQ(kernel_log(), "gpu_csr_floating rows values dense 0 gy gv gd 3 3 4 3 3\n");
  vn_dyn_tensor_vjp_free(csr);
  for (vn_tensor* t : {values, dense, product}) vn_dyn_tensor_free(t);
}

TEST_F(VjpDevice, Nf4BackwardRunsInsideItsOwnBracket) {
  uint32_t words[3] = {0x7A3F15C9, 200, 0};
  const float scale = 1.5f;
  // Copies the bit pattern of 1.5 into the last word. An assignment would convert the number to
  // the integer 1 instead.
  std::memcpy(&words[2], &scale, 4);
  const int64_t three = 3;
  vn_tensor* w = vn_dyn_tensor_create(VN_F32, 1, &three, words);  // the weights stay on the host
  vn_tensor* x = to_device(iota_f32({3, 4}), "x", 1);
  vn_tensor* bias = to_device(iota_f32({2}), "bias", 1);
  ASSERT_EQ(vn_native_vl_cuda_set_device(1), 0);
  vn_tensor* out = vn_dyn_tensor_nf4_linear(x, w, bias);
  device_buffer g(6, 4, "g", 1), gx(12, 4, "gx", 1), gb(2, 4, "gb", 1);
  ASSERT_EQ(vn_native_vl_cuda_set_device(0), 0);
  ASSERT_NE(out, nullptr);
  // The second input of this plan is the bias, not the weights, so the gradient that the calls
  // below pass in second place, gb, is the bias gradient.
  vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(168, out, x, bias, nullptr);
  ASSERT_NE(plan, nullptr);
  start_log();
  EXPECT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, g.data(), gx.data(), gb.data(), nullptr), 0);
  // The x gradient comes first, from g and an unnamed device buffer. The bias gradient is then the
  // sum of the 3 rows of g into 2 elements.
  EXPECT_EQ(kernel_log(), "gpu_nf4_linear g dev 0 gx 3 4 2 1\ngpu_reduce_sum_cols_f32 g gb 3 2\n");
  EXPECT_EQ(fake_vlgpu_current(), 0);
  // A failing product ends the call with its result; the bias is not reached.
  start_log();
  fake_vlgpu_fail("gpu_nf4_linear", 0, 3);
  EXPECT_EQ(vn_dyn_tensor_vjp(plan, nullptr, nullptr, nullptr, g.data(), gx.data(), gb.data(), nullptr), 3);
  // The first run did call this kernel, so a count of 0 is about the calls made since the log was
  // restarted.
  EXPECT_EQ(fake_vlgpu_calls("gpu_reduce_sum_cols_f32"), 0);
  EXPECT_EQ(fake_vlgpu_current(), 0);
  vn_dyn_tensor_vjp_free(plan);
  for (vn_tensor* t : {w, x, bias, out}) vn_dyn_tensor_free(t);
}

TEST_F(VjpDevice, StagedCopiesAreReleasedWhenAConversionOrTheKernelFails) {
  // An f16 RMS norm: x and the weight are widened into one pooled buffer.
  struct Case {
    // The two failures are reported differently. `nth` counts from 0, so the first case lets x be
    // widened and fails on the weight, and its code 4 becomes -1. The second fails the norm kernel
    // itself, whose code 6 comes back unchanged.
    const char* failing;
    int64_t nth, result, want;
  } cases[] = {{"gpu_typed_cast_f32_family", 1, 4, -1}, {"gpu_typed_norm_backward_f32", 0, 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    int64_t r = 0;
    fake_vlgpu_reset();
    ASSERT_EQ(vn_native_vl_cuda_set_device(0), 0);
    const int64_t live = fake_vlgpu_live_allocations();
    {
      vn_tensor* a = to_device(host_tensor(f16_23), "a");
      vn_tensor* w = to_device(host_tensor({1, {3}}), "b");
      vn_tensor* out = norm<27>(3, a, w, nullptr);
      ASSERT_NE(out, nullptr);
      vn_vjp_plan* plan = vn_dyn_tensor_vjp_plan(27, out, a, w, nullptr);
      ASSERT_NE(plan, nullptr);
      device_buffer g(6, 4, "g"), ga(6, 4, "ga"), gw(3, 4, "gb");
      start_log();
      // Armed after the forward and the plan, so that it is the backward that meets the failure.
      fake_vlgpu_fail(c.failing, c.nth, c.result);
      r = vn_dyn_tensor_vjp(plan, a->values->data, w->values->data, nullptr, g.data(), ga.data(), gw.data(), nullptr);
      vn_dyn_tensor_vjp_free(plan);
      for (vn_tensor* t : {a, w, out}) vn_dyn_tensor_free(t);
    }
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(fake_vlgpu_live_allocations(), live);
  }
}
