// vn-sanitize: address
// The attention kernels: the softmax's fixed answers for NaN and
// infinities, zero weights that let nothing through, sums that overflow,
// and the packed vector kernels giving the generic kernel's bits.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

#include "tensor/attention.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// The extents and dtypes of one problem.
struct shape {
  int64_t b, h, hkv, sq, skv, d, dv;
  int64_t dtypes[3];
};

// Operands of one problem with their own storage, random values; a feature
// stride above 1 leaves gaps between features.
struct problem {
  std::vector<unsigned char> data[3];
  std::vector<unsigned char> fourth;  // upstream gradient, f32 dense
  vn_sdpa_view views[4];

  problem(const shape& s, uint32_t seed, const int64_t feature_stride[3] = nullptr) {
    const int64_t dims[3][4] = {{s.b, s.h, s.sq, s.d}, {s.b, s.hkv, s.skv, s.d}, {s.b, s.hkv, s.skv, s.dv}};
    for (int i = 0; i < 3; i++) {
      const int64_t fs = feature_stride ? feature_stride[i] : 1, extent = dims[i][3];
      const int64_t strides[4] = {dims[i][1] * dims[i][2] * extent * fs, dims[i][2] * extent * fs, extent * fs, fs};
      const int64_t n = dims[i][0] * strides[0];
      std::vector<double> v = wild<double>(static_cast<size_t>(n), seed + i);
      // Queries and keys of at most 1 keep the weights spread over many keys.
      if (i != kSdpaV)
        for (double& x : v) x = std::ldexp(x, -12);
      data[i] = buffer_of(v, s.dtypes[i]);
      EXPECT_TRUE(vn_sdpa_view_init(&views[i], data[i].data(), s.dtypes[i], dims[i], strides, 0));
    }
    const int64_t df[4] = {s.b, s.h, s.sq, s.dv};
    fourth = buffer_of(wild<double>(static_cast<size_t>(s.b * s.h * s.sq * s.dv), seed + 9), VN_F32);
    EXPECT_TRUE(vn_sdpa_view_init(&views[3], fourth.data(), VN_F32, df, nullptr, 0));
  }
  int64_t skv() const { return views[kSdpaK].dims[2]; }
};

// The forward output (f32 and f64) and the three gradients of a problem
// through one kernel.
struct results {
  std::vector<unsigned char> out32, out64;
  std::vector<double> dq, dk, dv;
};

template <typename Kernel>
results run(problem& p, int64_t causal, Kernel kernel) {
  results r;
  const int64_t len = p.skv();
  std::vector<double> rows(static_cast<size_t>(2 * len));
  vn_sdpa_view fwd[4];
  std::copy(p.views, p.views + 4, fwd);
  r.out32.resize(p.views[3].count * 4);
  r.out64.resize(p.views[3].count * 8);
  fwd[3].data = r.out32.data();
  kernel(r.out32.data(), VN_F32, fwd, causal, nullptr, rows.data(), rows.data() + len);
  fwd[3].data = r.out64.data();
  fwd[3].dtype = VN_F64;
  kernel(r.out64.data(), VN_F64, fwd, causal, nullptr, rows.data(), rows.data() + len);
  r.dq.assign(p.views[0].count, 0.0);
  r.dk.assign(p.views[1].count, 0.0);
  r.dv.assign(p.views[2].count, 0.0);
  vn_sdpa_grads g{r.dq.data(), r.dk.data(), r.dv.data()};
  kernel(nullptr, 0, p.views, causal, &g, rows.data(), rows.data() + len);
  // Each gradient alone takes its own path through the row loop.
  std::vector<double> dv_alone(p.views[2].count, 0.0);
  vn_sdpa_grads only_dv{nullptr, nullptr, dv_alone.data()};
  kernel(nullptr, 0, p.views, causal, &only_dv, rows.data(), rows.data() + len);
  EXPECT_EQ(dv_alone, r.dv);
  return r;
}

void generic(void* out, int64_t dtype, const vn_sdpa_view* v, int64_t c, const vn_sdpa_grads* g, double* r1,
             double* r2) {
  vn_sdpa_kernel_generic(out, dtype, v, c, g, r1, r2);
}

// A packed kernel in the generic kernel's call form.
auto packed(const vn_sdpa_row_ops* ops) {
  return [ops](void* out, int64_t dtype, const vn_sdpa_view* v, int64_t c, const vn_sdpa_grads* g, double*, double*) {
    EXPECT_TRUE(vn_sdpa_kernel_packed(*ops, out, dtype, v, c, g));
  };
}

std::vector<unsigned char> bytes_of(const std::vector<double>& v) {
  std::vector<unsigned char> b(v.size() * 8);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

void expect_same(const results& want, const results& got, const char* what) {
  EXPECT_EQ(first_difference(want.out32, got.out32, VN_F32), -1) << what << " f32 output";
  EXPECT_EQ(first_difference(want.out64, got.out64, VN_F64), -1) << what << " f64 output";
  EXPECT_EQ(first_difference(bytes_of(want.dq), bytes_of(got.dq), VN_F64), -1) << what << " dq";
  EXPECT_EQ(first_difference(bytes_of(want.dk), bytes_of(got.dk), VN_F64), -1) << what << " dk";
  EXPECT_EQ(first_difference(bytes_of(want.dv), bytes_of(got.dv), VN_F64), -1) << what << " dv";
}

struct ops_at_level {
  const char* name;
  vn_level level;
  const vn_sdpa_row_ops* ops;
};

const ops_at_level kVectorKernels[] = {{"avx2", VN_LEVEL_AVX2, &vn_sdpa_row_ops_avx2},
                                       {"avx512", VN_LEVEL_AVX512, &vn_sdpa_row_ops_avx512}};

bool runs_here(vn_level l) {
  const std::vector<vn_level> ls = levels();
  return std::find(ls.begin(), ls.end(), l) != ls.end();
}

}  // namespace

TEST(SdpaSoftmax, SpecialRowsHaveFixedWeights) {
  const double nan = NAN, inf = INFINITY;
  struct row_case {
    std::vector<double> scores, weights;
  } cases[] = {
      {{1, nan, 3}, {nan, nan, nan}},
      {{inf, 0, inf}, {0.5, 0, 0.5}},
      {{-inf, -inf}, {0.5, 0.5}},
      {{inf, -inf, nan}, {nan, nan, nan}},  // NaN is tested first
      {{0, -inf}, {1, 0}},
      {{std::log(3.0), 0}, {0.75, 0.25}},
  };
  for (auto& c : cases) {
    std::vector<double> row = c.scores;
    vn_sdpa_softmax(row.data(), static_cast<int64_t>(row.size()));
    for (size_t j = 0; j < row.size(); j++) {
      if (std::isnan(c.weights[j])) {
        EXPECT_EQ(bits(row[j]), 0xfff8000000000000ull) << j;
      } else {
        EXPECT_DOUBLE_EQ(row[j], c.weights[j]) << j;
      }
    }
  }
}

// Key 1's weight underflows to exactly 0: its NaN and infinite values
// reach no output and no gradient, on every path.
TEST(SdpaKernels, ZeroWeightsLetNothingThrough) {
  for (int64_t d : {2, 16}) {
    problem p({1, 1, 1, 1, 3, d, 16, {VN_F32, VN_F32, VN_F32}}, 1);
    auto* q = reinterpret_cast<float*>(p.data[0].data());
    auto* k = reinterpret_cast<float*>(p.data[1].data());
    auto* v = reinterpret_cast<float*>(p.data[2].data());
    for (int64_t f = 0; f < d; f++) q[f] = f == 0 ? 1.0f : 0.0f;
    for (int64_t j = 0; j < 3; j++)
      for (int64_t f = 0; f < d; f++) k[j * d + f] = f != 0 ? 0.0f : j == 1 ? -4000.0f * std::sqrt(float(d)) : 1.0f;
    for (int64_t e = 0; e < 16; e++) v[16 + e] = e % 2 ? NAN : -INFINITY;
    const results want = run(p, 0, generic);
    for (size_t i = 0; i < want.out64.size() / 8; i++)
      EXPECT_TRUE(std::isfinite(vn_tensor_load_f64(want.out64.data(), int64_t(i), VN_F64))) << i;
    for (double x : want.dq) EXPECT_TRUE(std::isfinite(x));
    for (double x : want.dk) EXPECT_TRUE(std::isfinite(x));
    for (double x : want.dv) EXPECT_TRUE(std::isfinite(x));
    for (const auto& k : kVectorKernels) {
      if (!runs_here(k.level)) continue;
      expect_same(want, run(p, 0, packed(k.ops)), k.name);
    }
  }
}

// A column whose sum overflows stays +inf instead of turning into NaN, and
// one holding +inf keeps it: the vector lanes hand such columns to the
// scalar columns, which drop the compensation.  With 11 equal scores the
// weights' rounding carries a column of the largest double past it.
TEST(SdpaKernels, OverflowingColumnStaysInfinite) {
  problem p({1, 1, 1, 2, 11, 16, 20, {VN_F64, VN_F64, VN_F64}}, 2);
  std::fill(p.data[0].begin(), p.data[0].end(), 0);
  auto* v = reinterpret_cast<double*>(p.data[2].data());
  for (int64_t j = 0; j < 11; j++) v[j * 20 + 5] = std::numeric_limits<double>::max();
  v[3 * 20 + 9] = INFINITY;
  const results want = run(p, 0, generic);
  for (int64_t i = 0; i < 2; i++) {
    EXPECT_EQ(vn_tensor_load_f64(want.out64.data(), i * 20 + 5, VN_F64), INFINITY);
    EXPECT_EQ(vn_tensor_load_f64(want.out64.data(), i * 20 + 9, VN_F64), INFINITY);
    EXPECT_TRUE(std::isfinite(vn_tensor_load_f64(want.out64.data(), i * 20 + 6, VN_F64)));
  }
  for (const auto& k : kVectorKernels) {
    if (!runs_here(k.level)) continue;
    expect_same(want, run(p, 0, packed(k.ops)), k.name);
  }
}

// The packed kernels against the generic one over shapes that reach every
// loop: whole blocks of keys and their tail, one key, D of 15 and 16,
// grouped heads, strided features, f64 and half operands, causal values.
TEST(SdpaKernels, VectorKernelsGiveTheGenericBits) {
  struct shape_case {
    const char* what;
    shape s;
    int64_t causal;
  } cases[] = {
      {"D 16", {1, 2, 1, 5, 37, 16, 16, {VN_F32, VN_F32, VN_F32}}, 0},
      {"D 15", {1, 2, 2, 4, 9, 15, 17, {VN_F32, VN_F32, VN_F32}}, 0},
      {"one key", {2, 1, 1, 3, 1, 16, 16, {VN_F32, VN_F32, VN_F32}}, 0},
      {"f64 operand", {1, 4, 2, 6, 40, 24, 33, {VN_F64, VN_F16, VN_BF16}}, 1},
      {"half operands", {1, 8, 2, 7, 70, 16, 36, {VN_F16, VN_BF16, VN_F16}}, 3},
      {"causal Skv - Sq + 1", {2, 2, 1, 9, 64, 32, 64, {VN_F32, VN_F32, VN_F32}}, 56},
  };
  for (auto& c : cases) {
    problem p(c.s, 7);
    const results want = run(p, c.causal, generic);
    for (const auto& k : kVectorKernels) {
      if (!runs_here(k.level)) continue;
      SCOPED_TRACE(c.what);
      expect_same(want, run(p, c.causal, packed(k.ops)), k.name);
    }
  }
  const int64_t gaps[3] = {2, 1, 3};
  problem strided({1, 2, 1, 4, 33, 16, 20, {VN_F32, VN_F32, VN_F32}}, 8, gaps);
  const results want = run(strided, 0, generic);
  for (const auto& k : kVectorKernels)
    if (runs_here(k.level)) expect_same(want, run(strided, 0, packed(k.ops)), k.name);
}

// The path choice: vector kernels only for unit feature strides, D and Dv
// of 16 or more, two keys and outputs that share no byte with the inputs.
TEST(SdpaKernels, PathChoiceFollowsTheOperands) {
  problem p({1, 1, 1, 2, 4, 16, 16, {VN_F32, VN_F32, VN_F32}}, 3);
  std::vector<float> out(32);
  const int vector = vn_simd_avx2() ? kSdpaF32 : kSdpaGeneric;
  EXPECT_EQ(vn_sdpa_choose_path(p.views, out.data(), nullptr), vector);
  EXPECT_EQ(vn_sdpa_choose_path(p.views, p.data[2].data(), nullptr), kSdpaGeneric);  // out over v
  std::vector<double> dq(32), dk(64);
  vn_sdpa_grads g{dq.data(), dk.data(), nullptr};
  EXPECT_EQ(vn_sdpa_choose_path(p.views, nullptr, &g), vector);
  vn_sdpa_grads same{dq.data(), dq.data(), nullptr};
  EXPECT_EQ(vn_sdpa_choose_path(p.views, nullptr, &same), kSdpaGeneric);
  problem half({1, 1, 1, 2, 4, 16, 16, {VN_F16, VN_F32, VN_F32}}, 3);
  EXPECT_EQ(vn_sdpa_choose_path(half.views, out.data(), nullptr), vn_simd_avx2() ? kSdpaMixed : kSdpaGeneric);
  problem one_key({1, 1, 1, 2, 1, 16, 16, {VN_F32, VN_F32, VN_F32}}, 3);
  EXPECT_EQ(vn_sdpa_choose_path(one_key.views, out.data(), nullptr), kSdpaGeneric);
  problem wide({1, 1, 1, 2, 4, 16, 16, {VN_F32, VN_F64, VN_F32}}, 3);
  EXPECT_EQ(vn_sdpa_choose_path(wide.views, out.data(), nullptr), kSdpaGeneric);
}

// Outputs given as one pointer get all their contributions in one
// compensated sum, rounded once.
TEST(SdpaKernels, MergeAddsSharedOutputsOnce) {
  problem p({1, 1, 1, 3, 3, 2, 2, {VN_F32, VN_F32, VN_F32}}, 4);
  std::vector<float> shared(6, 1.0f), dv(6, 0.0f);
  std::vector<double> aq(6, 0x1p-24), ak(6, 0x1p-24), av(6, 0.5);
  float* outs[3] = {shared.data(), shared.data(), dv.data()};
  double* accs[3] = {aq.data(), ak.data(), av.data()};
  vn_sdpa_merge_partials(p.views, outs, accs);
  // 1 + 2^-24 alone rounds back to 1 (a tie, to even): both added first make 1 + 2^-23.
  for (float x : shared) EXPECT_EQ(x, 1.0f + 0x1p-23f);
  for (float x : dv) EXPECT_EQ(x, 0.5f);
}

// The host backward with dQ and dK in one buffer adds both gradients into
// it; with unequal counts it is refused.
TEST(SdpaKernels, BackwardIntoOneBufferForQueriesAndKeys) {
  problem p({2, 2, 1, 4, 4, 16, 16, {VN_F32, VN_F32, VN_F32}}, 5);
  vn_tensor_op op{};
  op.op = VN_OP_ATTENTION_DQ;
  op.in0_dtype = op.in1_dtype = op.in2_dtype = VN_F32;
  op.batch = 2, op.param_a.i = 2, op.param_b.i = 1, op.rows = 4, op.cols = 4, op.inner = 16, op.param_c = 16;
  const auto* g = reinterpret_cast<const float*>(p.fourth.data());
  std::vector<float> both(p.views[0].count, 0.0f), dq(both), dk(p.views[1].count, 0.0f);
  ASSERT_EQ(
      vn_sdpa_backward(p.data[0].data(), p.data[1].data(), p.data[2].data(), g, both.data(), both.data(), nullptr, &op),
      -1);  // q holds two heads, k one: the counts differ
  problem even({2, 1, 1, 4, 4, 16, 16, {VN_F32, VN_F32, VN_F32}}, 5);
  op.param_a.i = 1;
  const auto* ge = reinterpret_cast<const float*>(even.fourth.data());
  both.assign(even.views[0].count, 0.0f);
  dq.assign(even.views[0].count, 0.0f);
  dk.assign(even.views[1].count, 0.0f);
  ASSERT_EQ(vn_sdpa_backward(even.data[0].data(), even.data[1].data(), even.data[2].data(), ge, both.data(),
                             both.data(), nullptr, &op),
            0);
  ASSERT_EQ(vn_sdpa_backward(even.data[0].data(), even.data[1].data(), even.data[2].data(), ge, dq.data(), dk.data(),
                             nullptr, &op),
            0);
  for (size_t i = 0; i < both.size(); i++) EXPECT_NEAR(both[i], dq[i] + dk[i], 1e-5 * (1 + std::fabs(both[i]))) << i;
}
