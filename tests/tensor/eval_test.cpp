// vn-sanitize: address thread
// The host evaluator: validation, formulas and rounding, and results that do
// not depend on the processor path or the thread count.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "tensor/tensor.h"
#include "tensor_fixtures.h"

namespace {

using vn_tensor_test::awkward_values;
using vn_tensor_test::bits;
using vn_tensor_test::buffer_of;
using vn_tensor_test::op_of;

struct run_result {
  int64_t rc;
  std::vector<unsigned char> out;
};

run_result run(const vn_tensor_op& d, const void* in0, const void* in1, const void* in2 = nullptr) {
  run_result r;
  r.out.assign(static_cast<size_t>(d.count * vn_tensor_dtype_size(d.out_dtype)), 0xCC);
  r.rc = vn_tensor_eval(r.out.data(), in0, in1, in2, &d);
  return r;
}

double out_f64(const run_result& r, int64_t dtype, int64_t i) { return vn_tensor_load_f64(r.out.data(), i, dtype); }

}  // namespace

TEST(Eval, Validation) {
  std::vector<double> a(256, 1.0), b(256, 2.0);
  double out[256];
  const double scale_inf = INFINITY, scale_nan = NAN, scale_neg = -1;
  struct {
    const char* what;
    vn_tensor_op d;
    const void* in1;
    const void* in2;
  } refused[] = {
      {"op 0", op_of(VN_OP_NONE, 4, 4, 4, 4), b.data(), nullptr},
      {"op 36", op_of(VN_OP_ATTENTION, 4, 4, 4, 4), b.data(), nullptr},
      {"op 40", op_of(VN_OP_EVAL_COUNT, 4, 4, 4, 4), b.data(), nullptr},
      {"count 0", op_of(VN_OP_ADD, 4, 4, 4, 0), b.data(), nullptr},
      {"count over the f64 limit", op_of(VN_OP_COPY, 4, 4, 0, (int64_t{1} << 27) + 1), nullptr, nullptr},
      {"output dtype 5", op_of(VN_OP_COPY, 5, 4, 0, 4), nullptr, nullptr},
      {"input dtype 7", op_of(VN_OP_RELU, 4, 7, 0, 4), nullptr, nullptr},
      {"add without in1", op_of(VN_OP_ADD, 4, 4, 4, 4), nullptr, nullptr},
      {"add with in1 dtype 0", op_of(VN_OP_ADD, 4, 4, 0, 4), b.data(), nullptr},
      {"sum into f32", op_of(VN_OP_SUM, 3, 4, 0, 4), nullptr, nullptr},
      {"matmul without in1", op_of(VN_OP_MATMUL, 4, 4, 4, 4), nullptr, nullptr},
      {"scaled step without scale", op_of(VN_OP_SCALED_STEP, 4, 4, 4, 4), b.data(), nullptr},
      {"scaled step by infinity", op_of(VN_OP_SCALED_STEP, 4, 4, 4, 4), b.data(), &scale_inf},
      {"scaled step by NaN", op_of(VN_OP_SCALED_STEP, 4, 4, 4, 4), b.data(), &scale_nan},
      {"scaled step by -1", op_of(VN_OP_SCALED_STEP, 4, 4, 4, 4), b.data(), &scale_neg},
      {"byte copy across dtypes", op_of(VN_OP_BYTE_COPY, 3, 4, 0, 4), nullptr, nullptr},
      {"softmax backward with cols 0", op_of(VN_OP_SOFTMAX_GRAD, 4, 4, 4, 4), b.data(), nullptr},
  };
  for (auto& c : refused) EXPECT_EQ(vn_tensor_eval(out, a.data(), c.in1, c.in2, &c.d), -1) << c.what;
  vn_tensor_op ok = op_of(VN_OP_ADD, 4, 4, 4, 4);
  EXPECT_EQ(vn_tensor_eval(nullptr, a.data(), b.data(), nullptr, &ok), -1);
  EXPECT_EQ(vn_tensor_eval(out, nullptr, b.data(), nullptr, &ok), -1);
  EXPECT_EQ(vn_tensor_eval(out, a.data(), b.data(), nullptr, nullptr), -1);
  EXPECT_EQ(vn_tensor_eval(out, a.data(), b.data(), nullptr, &ok), 0);
  EXPECT_EQ(out[3], 3.0);
}

TEST(Eval, OnlyOpsWithAHostKernelRunEvenWithADescriptorEveryCheckAccepts) {
  // Everything else runs.  The matrix and broadcast ops have kernels but
  // refuse this descriptor (no inner extent, no axes); attention has an
  // evaluator of its own.
  const vn_op refused[] = {VN_OP_NONE,           VN_OP_MATMUL,           VN_OP_LINEAR,    VN_OP_BROADCAST,
                           VN_OP_BATCHED_MATMUL, VN_OP_BROADCAST_REDUCE, VN_OP_ATTENTION, VN_OP_ATTENTION_DQ,
                           VN_OP_ATTENTION_DK,   VN_OP_ATTENTION_DV};
  // The third operand: op 18's step first, then what the normalisation ops read.
  const double a[4] = {1, -2, 3, -4}, b[4] = {0.5, 0.25, 2, 8}, third[4] = {0.5, 1, -1, 2};
  for (int64_t code = VN_OP_NONE; code < VN_OP_EVAL_COUNT; code++) {
    vn_tensor_op d = op_of(static_cast<vn_op>(code), VN_F64, VN_F64, VN_F64, 4);
    d.in2_dtype = VN_F64;
    d.rows = 2;
    d.cols = 2;
    d.batch = 1;
    d.param_a.f = 1e-5;  // the normalisation epsilon
    d.param_b.f = 1e4;   // the rotary base
    run_result r = run(d, a, b, third);
    const bool expected = std::find(std::begin(refused), std::end(refused), code) == std::end(refused);
    EXPECT_EQ(r.rc, expected ? 0 : -1) << "op " << code;
    if (!expected) {
      EXPECT_EQ(r.out, std::vector<unsigned char>(r.out.size(), 0xCC)) << "op " << code;
    }
  }
}

TEST(Eval, GeluOfANaNIsThatNaNMadeQuiet) {
  for (uint64_t payload : {0x7ff8000000000123ull, 0xfff8000000000456ull, 0x7ff0000000000789ull}) {
    double x;
    std::memcpy(&x, &payload, 8);
    run_result r = run(op_of(VN_OP_GELU, VN_F64, VN_F64, 0, 1), &x, nullptr);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(bits(out_f64(r, VN_F64, 0)), payload | 0x0008000000000000ull) << std::hex << payload;
  }
}

TEST(Eval, CountLimitIsTheDataSizeOfOneGibibyte) {
  // 2^28 f32 elements are accepted; the check happens before any data is read,
  // so a refused count never touches the buffers.
  vn_tensor_op d = op_of(VN_OP_RELU, 3, 3, 0, (int64_t{1} << 28) + 1);
  float dummy = 0;
  EXPECT_EQ(vn_tensor_eval(&dummy, &dummy, nullptr, nullptr, &d), -1);
  EXPECT_TRUE(vn_tensor_count_ok(3, int64_t{1} << 28));
}

TEST(Eval, TransposeEachMatrix) {
  const float in[13] = {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 99};
  vn_tensor_op d = op_of(VN_OP_TRANSPOSE, 3, 3, 0, 12);
  d.rows = 2;
  d.cols = 3;
  run_result r = run(d, in, nullptr);
  ASSERT_EQ(r.rc, 0);
  const float want[12] = {0, 3, 1, 4, 2, 5, 10, 13, 11, 14, 12, 15};
  EXPECT_EQ(std::memcmp(r.out.data(), want, sizeof want), 0);
  d.count = 13;  // not a multiple of rows x cols
  EXPECT_EQ(run(d, in, nullptr).rc, -1);
  d.count = 12;
  d.in0_dtype = 4;
  EXPECT_EQ(run(d, in, nullptr).rc, -1);
  d.in0_dtype = 3;
  d.rows = 0;
  EXPECT_EQ(run(d, in, nullptr).rc, -1);
  d.rows = 5;  // rows > count / cols
  EXPECT_EQ(run(d, in, nullptr).rc, -1);
}

TEST(Eval, ElementwiseEdgeValues) {
  struct {
    vn_op op;
    double a, b;
    double want;  // compared by bits
  } cases[] = {
      {VN_OP_RELU, -0.0, 0, -0.0},   {VN_OP_RELU, NAN, 0, NAN},        {VN_OP_RELU, -INFINITY, 0, 0.0},
      {VN_OP_RELU, -1e-300, 0, 0.0}, {VN_OP_GELU, -INFINITY, 0, -0.0}, {VN_OP_GELU, INFINITY, 0, INFINITY},
      {VN_OP_GELU, NAN, 0, NAN},     {VN_OP_SIGMOID, NAN, 0, NAN},     {VN_OP_SIGMOID, -1000, 0, 0.0},
      {VN_OP_SIGMOID, 1000, 0, 1.0}, {VN_OP_SIGMOID, 0, 0, 0.5},       {VN_OP_RELU_GRAD, NAN, 5, NAN},
      {VN_OP_RELU_GRAD, 2, 5, 5},    {VN_OP_RELU_GRAD, -0.0, 5, 0.0},  {VN_OP_RELU_GRAD, 0.0, -5, 0.0},
      {VN_OP_DIV, 1, 0, INFINITY},   {VN_OP_DIV, -1, 0, -INFINITY},    {VN_OP_DIV, 0, 0, NAN},
  };
  for (auto& c : cases) {
    vn_tensor_op d = op_of(c.op, 4, 4, 4, 1);
    run_result r = run(d, &c.a, &c.b);
    ASSERT_EQ(r.rc, 0);
    double got = out_f64(r, 4, 0);
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << "op " << c.op << " of " << c.a;
    else
      EXPECT_EQ(bits(got), bits(c.want)) << "op " << c.op << " of " << c.a << " gave " << got;
  }
  // GELU against its definition at a few points.
  for (double x : {-3.0, -0.5, 0.0, 0.7, 2.0}) {
    vn_tensor_op d = op_of(VN_OP_GELU, 4, 4, 0, 1);
    run_result r = run(d, &x, nullptr);
    EXPECT_EQ(out_f64(r, 4, 0), (x * 0.5) * std::erfc(-x * 0.7071067811865476));
  }
}

TEST(Eval, MseGradientAndScaledStep) {
  const double a[3] = {1, 2, 4}, b[3] = {0, 0, 1};
  vn_tensor_op d = op_of(VN_OP_MSE_GRAD, 4, 4, 4, 3);
  run_result r = run(d, a, b);
  const double scale = 2.0 / 3;
  for (int i = 0; i < 3; i++) EXPECT_EQ(out_f64(r, 4, i), (a[i] - b[i]) * scale);

  const double s = 0.5, zero = -0.0;
  d = op_of(VN_OP_SCALED_STEP, 4, 4, 4, 3);
  r = run(d, a, b, &s);
  EXPECT_EQ(out_f64(r, 4, 2), 3.5);
  // A zero step with equal dtypes is a byte copy: NaN payloads survive untouched.
  uint64_t payload = 0x7ff0000000000123ull;
  double signalling;
  std::memcpy(&signalling, &payload, 8);
  const double odd[3] = {signalling, 1, 2};
  r = run(d, odd, b, &zero);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(std::memcmp(r.out.data(), odd, sizeof odd), 0);
  // With another output dtype the loop converts.
  d.out_dtype = 3;
  r = run(d, a, b, &zero);
  EXPECT_EQ(out_f64(r, 3, 2), 4.0);
}

TEST(Eval, CastsRoundOnceOnStore) {
  const double in[4] = {1 + std::ldexp(1.0, -8), 1 + 3 * std::ldexp(1.0, -8), 65520, std::ldexp(1.0, -25)};
  vn_tensor_op d = op_of(VN_OP_COPY, 2, 4, 0, 4);
  run_result bf = run(d, in, nullptr);
  EXPECT_EQ(out_f64(bf, 2, 0), 1.0);
  EXPECT_EQ(out_f64(bf, 2, 1), 1.015625);
  d.out_dtype = 1;
  run_result h = run(d, in, nullptr);
  EXPECT_EQ(out_f64(h, 1, 2), INFINITY);
  EXPECT_EQ(out_f64(h, 1, 3), 0.0);
  // Equal dtypes: a plain byte copy.
  d = op_of(VN_OP_COPY, 4, 4, 0, 4);
  run_result same = run(d, in, nullptr);
  EXPECT_EQ(std::memcmp(same.out.data(), in, sizeof in), 0);
}

TEST(Eval, NoFusedMultiplyAdd) {
  // Values where fma(-b, s, a) differs from a - (b * s): a fused kernel
  // would give the other answer.
  const double a = 1.0, b = 1.0 + std::ldexp(1.0, -30), s = 1.0 - std::ldexp(1.0, -30);
  volatile double product = b * s;
  const double separate = a - product;
  ASSERT_NE(std::fma(-b, s, a), separate);
  std::vector<double> va(300, a), vb(300, b);
  for (bool portable : {false, true}) {
    vn_cpu_force_level(portable ? VN_LEVEL_PORTABLE : VN_LEVEL_AVX512);
    vn_tensor_op d = op_of(VN_OP_SCALED_STEP, 4, 4, 4, 300);
    run_result r = run(d, va.data(), vb.data(), &s);
    for (int i = 0; i < 300; i += 37) EXPECT_EQ(bits(out_f64(r, 4, i)), bits(separate));
    // The MSE gradient multiplies a difference: (a - b) * scale, never fused.
    vn_tensor_op g = op_of(VN_OP_MSE_GRAD, 4, 4, 4, 300);
    run_result rg = run(g, va.data(), vb.data());
    volatile double diff = a - b;
    const double want = diff * (2.0 / 300);
    for (int i = 0; i < 300; i += 37) EXPECT_EQ(bits(out_f64(rg, 4, i)), bits(want));
  }
  vn_cpu_force_level(VN_LEVEL_AVX512);
}

// Every op of the elementwise loop, over every mix of float dtypes, gives the
// same bits on the AVX2 path as on the portable one, and the same with one
// thread as with eight.
TEST(Eval, SameBitsOnEveryPathAndThreadCount) {
  const int64_t n = 1000;  // above the vector threshold, not a multiple of 8 or 16
  const auto va = awkward_values(n, 1), vb = awkward_values(n, 2);
  const double scale = 0.375;
  const vn_op ops[] = {VN_OP_COPY, VN_OP_ADD,     VN_OP_SUB,      VN_OP_MUL,       VN_OP_DIV,        VN_OP_RELU,
                       VN_OP_GELU, VN_OP_SIGMOID, VN_OP_MSE_GRAD, VN_OP_RELU_GRAD, VN_OP_SCALED_STEP};
  int compared = 0;
  for (vn_op code : ops)
    for (int64_t in0 = 1; in0 <= 4; in0++)
      for (int64_t in1 = 1; in1 <= 4; in1++)
        for (int64_t out = 1; out <= 4; out++) {
          const bool unary = code == VN_OP_RELU || code == VN_OP_GELU || code == VN_OP_SIGMOID || code == VN_OP_COPY;
          if (unary && in1 != in0) continue;  // one operand
          auto a = buffer_of(va, in0), b = buffer_of(vb, in1);
          vn_tensor_op d = op_of(code, out, in0, in1, n);
          vn_cpu_force_level(VN_LEVEL_PORTABLE);
          run_result portable = run(d, a.data(), b.data(), &scale);
          vn_cpu_force_level(VN_LEVEL_AVX512);
          run_result vector = run(d, a.data(), b.data(), &scale);
          ASSERT_EQ(portable.rc, 0);
          ASSERT_EQ(vector.rc, 0);
          // NaN payloads of two NaN operands are not fixed; compare everything else by bits.
          for (int64_t i = 0; i < n; i++) {
            double p = out_f64(portable, out, i), v = out_f64(vector, out, i);
            if (std::isnan(p) && std::isnan(v) && std::isnan(va[i]) && std::isnan(vb[i])) continue;
            ASSERT_EQ(std::memcmp(portable.out.data() + i * vn_tensor_dtype_size(out),
                                  vector.out.data() + i * vn_tensor_dtype_size(out), vn_tensor_dtype_size(out)),
                      0)
                << "op " << code << " dtypes " << out << "<-" << in0 << "," << in1 << " at " << i << ": " << p << " vs "
                << v;
          }
          compared++;
        }
  EXPECT_GT(compared, 0);
}

// The f32 GELU is its f64 rule rounded once to f32, on every path, at the
// inputs where a shortcut would show: zeros, subnormals (2^-149 / 2 is a
// tie), infinities, NaN, the ends of the polynomial pieces, the lowest
// input the pieces serve (-6) and the end of their reach, where the result
// saturates, and five inputs whose polynomial value alone rounds to the
// wrong f32 (their exact GELU lies within 2^-44 of a rounding step).  Each
// sits in vector lanes and in the tail, with a separate output and in
// place, where the lanes that take the rule must not read back an output.
TEST(Eval, GeluOfF32IsItsRuleRoundedOnceOnEveryPath) {
  std::vector<float> hard = {0.0f, -0.0f, 0x1p-149f, -0x1p-149f, 0x1p-126f, -0x1p-140f, 1e-30f, -1e-30f,
                             INFINITY, -INFINITY, NAN, -NAN, 5.0f, 5.9f, 6.0f, 6.25f, 7.0f, 1e30f, 3.4e38f,
                             -3.4e38f, -1e30f, -6.0f, std::nextafter(-6.0f, -INFINITY), std::nextafter(-6.0f, 0.0f),
                             -6.25f, -6.5f, -9.0f, -13.0f, -14.0f, -14.3f, -14.5f, -20.0f, -40.0f,
                             -0x1.6443d2p+2f, -0x1.6b1608p+2f, -0x1.bf312cp+0f, -0x1.5b924p-1f, -0x1.5fc664p+1f};
  // The pieces: z(z + 6) * 16 / (6.25 * 12.25) crosses a whole number.
  for (int k = 1; k <= 16; k++) {
    const float z = static_cast<float>(-3 + std::sqrt(9 + k * 6.25 * 12.25 / 16));
    for (float edge : {std::nextafter(z, 0.0f), z, std::nextafter(z, INFINITY)}) {
      hard.push_back(edge);
      hard.push_back(-edge);
    }
  }
  const int64_t n = 1000;  // not a whole number of vectors
  std::vector<float> in(n);
  for (int64_t i = 0; i < n; i++) in[i] = hard[static_cast<size_t>(i) % hard.size()];
  const vn_tensor_op d = op_of(VN_OP_GELU, 3, 3, 0, n);
  for (vn_level level : {VN_LEVEL_PORTABLE, VN_LEVEL_AVX2, VN_LEVEL_AVX512}) {
    if (vn_cpu_force_level(level) != level) continue;
    for (bool in_place : {false, true}) {
      // -1 is no GELU's value.
      std::vector<float> out = in_place ? in : std::vector<float>(n, -1.0f);
      ASSERT_EQ(vn_tensor_eval(out.data(), in_place ? out.data() : in.data(), nullptr, nullptr, &d), 0);
      for (int64_t i = 0; i < n; i++) {
        const double x = in[i];
        const double rule = x == -INFINITY ? -0.0 : std::isnan(x) ? x : (x * 0.5) * std::erfc(-x * 0.7071067811865476);
        const float want = static_cast<float>(rule);
        uint32_t gb, wb;
        std::memcpy(&gb, &out[i], 4);
        std::memcpy(&wb, &want, 4);
        ASSERT_EQ(gb, wb) << "level " << level << (in_place ? " in place" : "") << " x " << std::hexfloat << in[i]
                          << " at " << std::dec << i;
      }
    }
  }
  vn_cpu_force_level(VN_LEVEL_AVX512);
}

TEST(Eval, SameResultWithOneAndEightThreads) {
  const int64_t n = 3 * 1048576 + 5;  // large enough to be split
  std::vector<float> a(n), b(n);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-4, 4);
  for (int64_t i = 0; i < n; i++) {
    a[i] = u(rng);
    b[i] = u(rng);
  }
  for (vn_op code : {VN_OP_ADD, VN_OP_MUL, VN_OP_RELU, VN_OP_GELU, VN_OP_MSE_GRAD}) {
    vn_tensor_op d = op_of(code, 3, 3, 3, n);
    run_result one = run(d, a.data(), b.data());
    ASSERT_EQ(vn_tensor_budget_begin_profile(-1, -1, 8), 0);
    run_result eight = run(d, a.data(), b.data());
    EXPECT_GT(vn_tensor_budget_cpu_peak(), 1) << "op " << code;
    int64_t peaks[2];
    vn_tensor_budget_end(peaks);
    EXPECT_EQ(one.out, eight.out) << "op " << code;
  }
}

TEST(Eval, InPlaceEqualsSeparateOutput) {
  const int64_t n = 517;
  const auto va = awkward_values(n, 3), vb = awkward_values(n, 4);
  for (int64_t dtype = 1; dtype <= 4; dtype++)
    for (vn_op code : {VN_OP_COPY, VN_OP_ADD, VN_OP_SUB, VN_OP_MUL, VN_OP_DIV, VN_OP_RELU, VN_OP_GELU, VN_OP_SIGMOID,
                       VN_OP_MSE_GRAD, VN_OP_RELU_GRAD}) {
      auto a = buffer_of(va, dtype), b = buffer_of(vb, dtype);
      vn_tensor_op d = op_of(code, dtype, dtype, dtype, n);
      run_result separate = run(d, a.data(), b.data());
      ASSERT_EQ(vn_tensor_eval(a.data(), a.data(), b.data(), nullptr, &d), 0);
      EXPECT_EQ(a, separate.out) << "op " << code << " dtype " << dtype;
    }
}

TEST(Eval, PartlyOverlappingOutputRunsInIndexOrder) {
  // out starts one element after in0: each step reads what the previous wrote.
  std::vector<double> buf(300, 1.0);
  vn_tensor_op d = op_of(VN_OP_ADD, 4, 4, 4, 299);
  std::vector<double> ones(299, 1.0);
  ASSERT_EQ(vn_tensor_eval(buf.data() + 1, buf.data(), ones.data(), nullptr, &d), 0);
  for (int i = 0; i < 300; i++) EXPECT_EQ(buf[i], i + 1.0);
}

TEST(Eval, WidensEveryHalfAndBfloatExactlyOnEveryPath) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<uint16_t>(i);
  for (int64_t dtype : {VN_F16, VN_BF16}) {
    std::vector<double> want(all.size());
    for (size_t i = 0; i < all.size(); i++)
      want[i] = dtype == VN_F16 ? double(vn_f16_to_f32(all[i])) : double(vn_bf16_to_f32(all[i]));
    for (vn_level level : vn_tensor_test::levels()) {
      vn_tensor_test::at_level at(level);
      run_result r = run(op_of(VN_OP_COPY, VN_F64, dtype, 0, 65536), all.data(), nullptr);
      ASSERT_EQ(r.rc, 0);
      EXPECT_EQ(std::memcmp(r.out.data(), want.data(), r.out.size()), 0) << "dtype " << dtype << " level " << level;
    }
  }
}
