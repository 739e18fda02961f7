// vn-sanitize: address thread
// The processor level: what the probe decides, the test switch, and every
// vectorised family giving the portable bits at each level this machine has.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/core.h"
#include "speech/affine_rows_kernel.h"
#include "tensor/row_kernels.h"
#include "tensor/tensor.h"
#include "tensor/tensor_fixtures.h"

namespace {

using bytes = std::vector<unsigned char>;
using namespace vn_tensor_test;

// Asks the compiler's own probe, as an answer independent of the runtime's. AVX-512 counts only
// when AVX2 is present as well.
vn_level processor_level() {
  if (!__builtin_cpu_supports("avx2")) return VN_LEVEL_PORTABLE;
  return __builtin_cpu_supports("avx512f") ? VN_LEVEL_AVX512 : VN_LEVEL_AVX2;
}

// Copies the raw memory of the elements. Comparing bytes tells -0.0 from 0.0 and lets equal NaN
// patterns match, neither of which a floating-point comparison does.
template <typename T>
void append(bytes& out, const std::vector<T>& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  out.insert(out.end(), p, p + v.size() * sizeof(T));
}

// ---- The families, each through its own entry ----------------------------------

// Every vector body of the evaluator: all-f32 (GELU too), f16 ReLU, the general f64
// lanes with each dtype, casts, the MSE gradient, and an f32 sum large enough
// to be streamed around the caches.  Counts are not multiples of 16.
bytes run_evaluator() {
  // An in1 of 0 marks an operation with a single input. A count of 1003 leaves 11 elements after
  // the last full group of 16 and 3 after the last full group of 8, so the tail handling runs too.
  struct {
    vn_op op;
    int64_t out, in0, in1, count;
  } cases[] = {
      {VN_OP_ADD, VN_F32, VN_F32, VN_F32, 1003},
      {VN_OP_SUB, VN_F32, VN_F32, VN_F32, 1003},
      {VN_OP_MUL, VN_F32, VN_F32, VN_F32, 1003},
      {VN_OP_RELU, VN_F32, VN_F32, 0, 1003},
      {VN_OP_GELU, VN_F32, VN_F32, 0, 1003},
      {VN_OP_RELU, VN_F16, VN_F16, 0, 1003},
      {VN_OP_DIV, VN_F32, VN_F32, VN_F32, 1003},
      {VN_OP_ADD, VN_BF16, VN_F16, VN_F64, 1003},
      {VN_OP_MUL, VN_F64, VN_BF16, VN_F32, 1003},
      {VN_OP_DIV, VN_F16, VN_F64, VN_BF16, 1003},
      {VN_OP_RELU, VN_BF16, VN_F64, 0, 1003},
      {VN_OP_COPY, VN_BF16, VN_F64, 0, 1003},
      {VN_OP_COPY, VN_F16, VN_F32, 0, 1003},
      {VN_OP_MSE_GRAD, VN_F32, VN_F32, VN_F32, 1003},
      {VN_OP_MSE_GRAD, VN_F16, VN_F64, VN_BF16, 1003},
      {VN_OP_ADD, VN_F32, VN_F32, VN_F32, (int64_t{4} << 20) + 3},
  };
  bytes all;
  for (auto& c : cases) {
    // Inputs are rebuilt on each run, so comparing two levels relies on the same arguments giving
    // the same values.
    const auto a = buffer_of(awkward_values(c.count, 1), c.in0);
    // Single-input operations still get a second buffer, filled as f64, while the descriptor keeps
    // the 0.
    const auto b = buffer_of(awkward_values(c.count, 2, false), c.in1 ? c.in1 : int64_t{VN_F64});
    vn_tensor_op d{};
    d.op = c.op;
    d.out_dtype = c.out;
    d.in0_dtype = c.in0;
    d.in1_dtype = c.in1;
    d.count = c.count;
    // The fill makes skipped elements visible: if one level leaves its tail unwritten, the 0xCC
    // bytes stay there and differ from the portable result.
    bytes out(static_cast<size_t>(c.count * vn_tensor_dtype_size(c.out)), 0xCC);
    EXPECT_EQ(vn_tensor_eval(out.data(), a.data(), b.data(), nullptr, &d), 0) << "op " << c.op;
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

// Every row kernel, with extents around the vector widths and k-blocks.
bytes run_row_kernels() {
  const int64_t n = 1003;
  auto a = wild<float>(n, 3), b = wild<float>(n, 4);
  std::vector<float> add(n), mul(n), axpy(n);
  EXPECT_EQ(velt_ai_vec_add_f32(add.data(), a.data(), b.data(), n), 0);
  EXPECT_EQ(velt_ai_vec_mul_f32(mul.data(), a.data(), b.data(), n), 0);
  EXPECT_EQ(velt_ai_vec_axpy_f32(axpy.data(), a.data(), b.data(), 1.7f, n), 0);

  // Forty-five columns are two groups of 16 plus 13, or five groups of 8 plus 5, so both widths
  // end in a partial group. The left matrix is m by k, the right one k by cols and the result m by
  // cols.
  const int64_t m = 7, cols = 45, k = 300;
  auto af = wild<float>(m * k, 5), bf = wild<float>(k * cols, 6);
  auto ad = wild<double>(m * k, 7), bd = wild<double>(k * cols, 8), scale = wild<double>(cols, 9);
  // One scale is NaN, so the levels must also agree on the bits of NaN results.
  scale[3] = NAN;
  auto b8 = wild_i8(k * cols, 10);
  std::vector<float> of(m * cols);
  std::vector<double> od(m * cols), o8(m * cols);
  EXPECT_EQ(velt_ai_matmul_f32(of.data(), af.data(), bf.data(), m, cols, k), 0);
  EXPECT_EQ(velt_ai_matmul_f64(od.data(), ad.data(), bd.data(), m, cols, k), 0);
  EXPECT_EQ(velt_ai_matmul_i8_f64(o8.data(), ad.data(), b8.data(), scale.data(), m, cols, k), 0);

  // The results are joined in a fixed order, so one differing bit in any kernel makes the whole
  // comparison fail.
  bytes all;
  for (const auto* v : {&add, &mul, &axpy, &of}) append(all, *v);
  for (const auto* v : {&od, &o8}) append(all, *v);
  return all;
}

// The speech network's affine rows, with frames past one vector of eight.
bytes run_affine_rows() {
  // Thirteen frames are one vector of eight plus 5, and 19 outputs are two plus 3.
  const int64_t outs = 19, ins = 33, frames = 13;
  auto w = wild<float>(outs * ins, 11), bias = wild<float>(outs, 12), x = wild<float>(frames * ins, 13);
  // A negative zero bias can change just the sign bit of a zero result, which the byte comparison
  // would notice.
  bias[0] = -0.0f;
  std::vector<float> y(frames * outs), h(frames * outs);
  EXPECT_EQ(vn_speech_affine_rows(w.data(), bias.data(), outs, ins, x.data(), frames, y.data(), false), 0);
  EXPECT_EQ(vn_speech_affine_rows(w.data(), bias.data(), outs, ins, x.data(), frames, h.data(), true), 0);
  bytes all;
  append(all, y);
  append(all, h);
  return all;
}

// Comparing addresses proves that the switch of level took effect. Without it, equal bits could
// simply mean that the portable set ran twice.
struct family {
  const char* name;
  const void* (*active)();               // the set the family runs now
  const void* by_level[VN_LEVEL_COUNT];  // the set each level should run
  bytes (*run)();
};

}  // namespace

// This expects that no earlier test in the process has left a lower level forced.
TEST(CpuLevel, ProbeGivesTheWidestLevelTheProcessorAndSystemSupport) { EXPECT_EQ(vn_cpu_level(), processor_level()); }

// A request is capped at what the processor has, so on an AVX2 machine asking for AVX-512 gives
// AVX2. The comparison relies on the levels being numbered from narrow to wide; VN_LEVEL_COUNT
// stands for a request above them all.
TEST(CpuLevel, ForcingALevelTheProcessorLacksGivesTheWidestItHas) {
  const vn_level have = processor_level();
  for (vn_level want : {VN_LEVEL_PORTABLE, VN_LEVEL_AVX2, VN_LEVEL_AVX512, VN_LEVEL_COUNT}) {
    const vn_level expect = want < have ? want : have;
    EXPECT_EQ(vn_cpu_force_level(want), expect) << want;
    EXPECT_EQ(vn_cpu_level(), expect) << want;
  }
  // A value below the lowest level is raised to portable.
  EXPECT_EQ(vn_cpu_force_level(static_cast<vn_level>(-3)), VN_LEVEL_PORTABLE);
  EXPECT_EQ(vn_cpu_force_level(VN_LEVEL_AVX512), have);
}

// The two has queries describe the hardware and ignore the forced level, while vn_simd_avx2
// follows it and so answers 0 here.
TEST(CpuLevel, ExportsAnswerWhatTheProcessorHasWhateverTheLevel) {
  vn_cpu_force_level(VN_LEVEL_PORTABLE);
  EXPECT_EQ(vn_cpu_has_avx2(), __builtin_cpu_supports("avx2") ? 1 : 0);
  EXPECT_EQ(vn_cpu_has_fma(), __builtin_cpu_supports("fma") ? 1 : 0);
  EXPECT_EQ(vn_simd_avx2(), 0);
}

TEST(CpuLevel, EveryVectorFamilyGivesThePortableBitsAtEachLevelTheProcessorHas) {
  // The speech rows have no separate AVX-512 set, so their AVX2 set is expected at both upper
  // levels.
  const family families[] = {
      {"evaluator",
       [] { return static_cast<const void*>(&vn_eval_bodies_active()); },
       {&vn_eval_bodies_portable, &vn_eval_bodies_avx2, &vn_eval_bodies_avx512},
       run_evaluator},
      {"row kernels",
       [] { return static_cast<const void*>(&vn_row_kernels_active()); },
       {&vn_row_kernels_portable, &vn_row_kernels_avx2, &vn_row_kernels_avx512},
       run_row_kernels},
      {"speech affine rows",
       [] { return static_cast<const void*>(&vn_affine_kernels_active()); },
       {&vn_affine_kernels_portable, &vn_affine_kernels_avx2, &vn_affine_kernels_avx2},
       run_affine_rows},
  };
  for (const family& f : families) {
    SCOPED_TRACE(f.name);
    // The portable run is the reference for the others, so the test stops if that level cannot be
    // set.
    ASSERT_EQ(vn_cpu_force_level(VN_LEVEL_PORTABLE), VN_LEVEL_PORTABLE);
    EXPECT_EQ(f.active(), f.by_level[VN_LEVEL_PORTABLE]);
    const bytes portable = f.run();
    for (vn_level level : {VN_LEVEL_AVX2, VN_LEVEL_AVX512}) {
      // Forcing returns the level really set; a lower one means the processor lacks this level,
      // and the address check below would fail.
      if (vn_cpu_force_level(level) != level) continue;  // not on this processor
      SCOPED_TRACE(level);
      EXPECT_EQ(f.active(), f.by_level[level]);
      EXPECT_TRUE(f.run() == portable);
    }
  }
  // The request is capped, so this brings back the widest level for tests that run later in the
  // process.
  vn_cpu_force_level(VN_LEVEL_AVX512);
}
