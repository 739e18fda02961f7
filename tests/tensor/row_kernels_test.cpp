// vn-sanitize: address
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "platform/cpu.h"
#include "tensor/row_kernels.h"
#include "tensor_fixtures.h"
#include "vnrt/tensor.h"

namespace {

using vn_tensor_test::wild;
using vn_tensor_test::wild_i8;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kInfD = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing bytes tells 0.0 from -0.0 and lets equal NaNs match, neither of which == does. The
// sizes are compared first so that memcmp stays inside both vectors.
template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The sets to compare: the portable code, and the vector ones this processor has.
std::vector<const vn_row_kernels*> kernel_sets() {
  // The portable set comes first and needs no processor feature, so loops over the sets run at
  // least once on any machine.
  std::vector<const vn_row_kernels*> sets{&vn_row_kernels_portable};
  // Both flags are needed. A processor can have the instructions while the system does not save
  // the wider registers, and then executing them faults.
  if (vnp_cpu().avx2 && vnp_cpu().os_avx) sets.push_back(&vn_row_kernels_avx2);
  if (vnp_cpu().avx512f && vnp_cpu().os_avx512) sets.push_back(&vn_row_kernels_avx512);
  return sets;
}

// Sets are told apart by address. Whatever is neither of the two vector sets is reported as
// portable.
const char* set_name(const vn_row_kernels* set) {
  return set == &vn_row_kernels_avx512 ? "avx512" : set == &vn_row_kernels_avx2 ? "avx2" : "portable";
}

// Straightforward reference product, one element at a time.
template <typename T>
std::vector<T> reference_matmul(const std::vector<T>& a, const std::vector<T>& b, int64_t m, int64_t n, int64_t k) {
  // Matrices are row-major: a is m x k, b is k x n and the result is m x n.
  std::vector<T> out(m * n);
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j < n; j++) {
      T acc = 0;
      // Products are added in the order p = 0 to k - 1, and each is rounded to T before the
      // addition. A kernel that reorders the terms or fuses multiply and add can differ in the
      // last bit, and the tests compare bits.
      for (int64_t p = 0; p < k; p++) acc = acc + T(a[i * k + p] * b[p * n + j]);
      out[i * n + j] = acc;
    }
  return out;
}

}  // namespace

// ---- Argument checks ---------------------------------------------------------

TEST(RowKernels, UnusableArgumentsReturnMinusOneAndWriteNothing) {
  // The limits keep byte sizes within 64 bits: 2^62 - 1 floats of 4 bytes or 2^61 - 1 doubles of 8
  // stay below 2^64. 2^31 x 2^31 is 2^62, one too many for floats. 2^32 x 2^32 wraps to 0, so a
  // check made on the wrapped product would let it through.
  constexpr int64_t P31 = int64_t{1} << 31, P32 = int64_t{1} << 32, P61 = int64_t{1} << 61, P62 = int64_t{1} << 62;
  float f[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  double d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int8_t i8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float fo[8];
  double dout[8];
  struct Case {
    const char* what;
    // The call is stored and runs inside the loop, after the outputs have been refilled. It
    // captures the arrays by reference, so it works on those refilled buffers.
    std::function<int64_t()> call;
  };
  const Case cases[] = {
      {"dot null a", [&] { return velt_ai_dot_f32(nullptr, f, 2, fo); }},
      {"dot null out", [&] { return velt_ai_dot_f32(f, f, 2, nullptr); }},
      {"dot n 0", [&] { return velt_ai_dot_f32(f, f, 0, fo); }},
      {"dot n negative", [&] { return velt_ai_dot_f32(f, f, -1, fo); }},
      {"matmul_f32 null b", [&] { return velt_ai_matmul_f32(fo, f, nullptr, 1, 1, 1); }},
      {"matmul_f32 k 0", [&] { return velt_ai_matmul_f32(fo, f, f, 1, 1, 0); }},
      {"matmul_f32 M*N above 2^62-1", [&] { return velt_ai_matmul_f32(fo, f, f, P31, P31, 1); }},
      {"matmul_f32 M*N wraps", [&] { return velt_ai_matmul_f32(fo, f, f, P32, P32, 1); }},
      {"matmul_f32 N*K above 2^62-1", [&] { return velt_ai_matmul_f32(fo, f, f, 1, P31, P31); }},
      {"matmul_f64 null out", [&] { return velt_ai_matmul_f64(nullptr, d, d, 1, 1, 1); }},
      {"matmul_f64 m negative", [&] { return velt_ai_matmul_f64(dout, d, d, -2, 1, 1); }},
      {"matmul_f64 M*K above 2^61-1", [&] { return velt_ai_matmul_f64(dout, d, d, P31, 1, P31 / 2 + 1); }},
      {"matmul_f64 N*K above 2^61-1", [&] { return velt_ai_matmul_f64(dout, d, d, 1, P31, P31); }},
      {"matmul_f64 K*M wraps", [&] { return velt_ai_matmul_f64(dout, d, d, P32, 1, P32); }},
      {"matmul_i8 null a", [&] { return velt_ai_matmul_i8_f64(dout, nullptr, i8, nullptr, 1, 1, 1); }},
      {"matmul_i8 null b", [&] { return velt_ai_matmul_i8_f64(dout, d, nullptr, d, 1, 1, 1); }},
      {"matmul_i8 N above 2^61-1", [&] { return velt_ai_matmul_i8_f64(dout, d, i8, nullptr, 1, P61, 1); }},
      {"matmul_i8 N*K wraps", [&] { return velt_ai_matmul_i8_f64(dout, d, i8, nullptr, 1, P32, P32); }},
      {"rmsnorm_f32 null x", [&] { return velt_ai_rmsnorm_rows_f32(fo, nullptr, nullptr, 1, 2, 0); }},
      {"rmsnorm_f32 cols 0", [&] { return velt_ai_rmsnorm_rows_f32(fo, f, nullptr, 1, 0, 0); }},
      {"rmsnorm_f32 rows*cols above 2^62-1", [&] { return velt_ai_rmsnorm_rows_f32(fo, f, f, P31, P31, 0); }},
      {"rmsnorm_f32 cols above 2^62-1", [&] { return velt_ai_rmsnorm_rows_f32(fo, f, f, 1, P62, 0); }},
      {"rmsnorm_f32 rows*cols wraps", [&] { return velt_ai_rmsnorm_rows_f32(fo, f, f, P32, P32, 0); }},
      {"rmsnorm_f64 null out", [&] { return velt_ai_rmsnorm_rows_f64(nullptr, d, d, 1, 2, 0); }},
      {"rmsnorm_f64 cols above 2^61-1", [&] { return velt_ai_rmsnorm_rows_f64(dout, d, d, 1, P61, 0); }},
      {"rope null k", [&] { return velt_ai_rope_f64(d, nullptr, 3, 2, 0); }},
      {"rope odd dim", [&] { return velt_ai_rope_f64(dout, dout, 5, 3, 0); }},
      {"rope dim 0", [&] { return velt_ai_rope_f64(dout, dout, 5, 0, 0); }},
      {"rope dim negative", [&] { return velt_ai_rope_f64(dout, dout, 5, -2, 0); }},
      {"softmax null x", [&] { return velt_ai_softmax_rows_f64(dout, nullptr, 1, 2); }},
      {"softmax rows 0", [&] { return velt_ai_softmax_rows_f64(dout, d, 0, 2); }},
      {"softmax rows*cols above 2^61-1", [&] { return velt_ai_softmax_rows_f64(dout, d, P31, P31); }},
      {"vec_add null b", [&] { return velt_ai_vec_add_f32(fo, f, nullptr, 4); }},
      {"vec_add n 0", [&] { return velt_ai_vec_add_f32(fo, f, f, 0); }},
      {"vec_mul null out", [&] { return velt_ai_vec_mul_f32(nullptr, f, f, 4); }},
      {"vec_axpy null x", [&] { return velt_ai_vec_axpy_f32(fo, f, nullptr, 2.0f, 4); }},
      {"vec_axpy n negative", [&] { return velt_ai_vec_axpy_f32(fo, f, f, 2.0f, -4); }},
  };
  for (const Case& c : cases) {
    // Both outputs are refilled for each case, so a stray write is reported under the name of the
    // case that made it. -7 does not occur among the inputs.
    std::fill(std::begin(fo), std::end(fo), -7.0f);
    std::fill(std::begin(dout), std::end(dout), -7.0);
    EXPECT_EQ(c.call(), -1) << c.what;
    for (float v : fo) EXPECT_EQ(v, -7.0f) << c.what;
    for (double v : dout) EXPECT_EQ(v, -7.0) << c.what;
  }
}

// ---- Dot product and matrix products -----------------------------------------

TEST(RowKernels, DotAddsTheProductsInIndexOrder) {
  // 2^24 + 1 rounds back to 2^24 in single precision: only the plain order
  // 2^24, +1, +1, -2^24, +1 gives 1 (the exact sum is 3).
  const float a[5] = {16777216.0f, 1, 1, -16777216.0f, 1};
  const float b[5] = {1, 1, 1, 1, 1};
  float out = -1;
  // Traced in order, the sum is 2^24, 2^24, 2^24, 0, 1. Adding the two ones together first would
  // give 2^24 + 2, which is exact, and the result would be 3.
  ASSERT_EQ(velt_ai_dot_f32(a, b, 5, &out), 0);
  EXPECT_EQ(out, 1.0f);
}

TEST(RowKernels, EveryPathOfTheMatrixProductsGivesTheSameBits) {
  struct Shape {
    int64_t m, n, k;
  };
  // Widths around the vector and tile sizes, depths across the k-blocks.
  const Shape shapes[] = {{1, 1, 1},    {3, 4, 2},    {5, 15, 7},  {7, 16, 300}, {13, 17, 257}, {6, 33, 129},
                          {12, 8, 513}, {2, 64, 1},   {11, 31, 128}, {25, 40, 260}, {49, 65, 130}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k);
    // Each operand has its own seed, so no two inputs are the same sequence and swapped operands
    // show up as wrong bits.
    auto af = wild<float>(s.m * s.k, 1), bf = wild<float>(s.k * s.n, 2);
    auto ad = wild<double>(s.m * s.k, 3), bd = wild<double>(s.k * s.n, 4);
    auto b8 = wild_i8(s.k * s.n, 5);
    auto scale = wild<double>(s.n, 6);
    // The middle column is chosen from the width: column 8 when n is 17, and the single column 0
    // when n is 1.
    scale[s.n / 2] = kNaN;  // that column comes out zero
    // This is the matrix the int8 kernel works with in effect: each int8 value widened and
    // multiplied by the scale of its column. The scale is applied before the product with a, since
    // scaling the finished sums would round differently.
    std::vector<double> b8s(s.k * s.n);
    for (int64_t p = 0; p < s.k; p++)
      for (int64_t j = 0; j < s.n; j++) b8s[p * s.n + j] = double(b8[p * s.n + j]) * (j == s.n / 2 ? 0.0 : scale[j]);

    const auto want_f = reference_matmul(af, bf, s.m, s.n, s.k);
    const auto want_d = reference_matmul(ad, bd, s.m, s.n, s.k);
    const auto want_8 = reference_matmul(ad, b8s, s.m, s.n, s.k);

    // Each set is called directly, so the narrower code is tested even on a processor where the
    // exported functions might choose a wider one. The exported functions are compared with the
    // same references afterwards.
    for (const vn_row_kernels* set : kernel_sets()) {
      SCOPED_TRACE(set_name(set));
      // The outputs start at -1, so a kernel that added to the old contents instead of replacing
      // them would fail.
      std::vector<float> of(s.m * s.n, -1);
      std::vector<double> od(s.m * s.n, -1), o8(s.m * s.n, -1);
      set->matmul_f32(of.data(), af.data(), bf.data(), s.m, s.n, s.k);
      set->matmul_f64(od.data(), ad.data(), bd.data(), s.m, s.n, s.k);
      set->matmul_i8_f64(o8.data(), ad.data(), b8.data(), scale.data(), s.m, s.n, s.k);
      EXPECT_TRUE(same_bits(of, want_f));
      EXPECT_TRUE(same_bits(od, want_d));
      EXPECT_TRUE(same_bits(o8, want_8));
    }
    std::vector<float> of(s.m * s.n, -1);
    std::vector<double> od(s.m * s.n, -1), o8(s.m * s.n, -1);
    ASSERT_EQ(velt_ai_matmul_f32(of.data(), af.data(), bf.data(), s.m, s.n, s.k), 0);
    ASSERT_EQ(velt_ai_matmul_f64(od.data(), ad.data(), bd.data(), s.m, s.n, s.k), 0);
    ASSERT_EQ(velt_ai_matmul_i8_f64(o8.data(), ad.data(), b8.data(), scale.data(), s.m, s.n, s.k), 0);
    EXPECT_TRUE(same_bits(of, want_f));
    EXPECT_TRUE(same_bits(od, want_d));
    EXPECT_TRUE(same_bits(o8, want_8));
    // This states the rule for the NaN scale without going through the reference: each row has a
    // zero in that column, not a NaN.
    for (int64_t i = 0; i < s.m; i++) EXPECT_EQ(o8[i * s.n + s.n / 2], 0.0);
  }
}

TEST(RowKernels, Int8ProductWithoutScaleUsesOne) {
  const double a[2] = {0.5, -2};            // 1 x 2
  // The values include both ends of the int8 range, -128 and 127, so widening has to keep the
  // sign.
  const int8_t b[8] = {1, -128, 127, 3,     // 2 x 4
                       -1, 2, 0, 5};
  double out[4];
  ASSERT_EQ(velt_ai_matmul_i8_f64(out, a, b, nullptr, 1, 4, 2), 0);
  // Column 0 is 0.5 x 1 + -2 x -1 = 2.5 and column 1 is 0.5 x -128 + -2 x 2 = -68. These values
  // and sums are exact in f64, so plain equality will do.
  const double want[4] = {2.5, -68, 63.5, -8.5};
  for (int j = 0; j < 4; j++) EXPECT_EQ(out[j], want[j]) << j;
}

TEST(RowKernels, ProductsWhoseOutputOverlapsAnOperandGoElementByElement) {
  // out == A: each stored element is read again by the elements after it.
  const int64_t n = 6;
  auto a = wild<double>(n * n, 7), b = wild<double>(n * n, 8);
  // The expected result starts as a copy of A and is overwritten as it goes. Once element j of a
  // row is stored, the later elements of that row read the new value at p = j.
  std::vector<double> want = a;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) {
      double acc = 0;
      for (int64_t p = 0; p < n; p++) acc = acc + want[i * n + p] * b[p * n + j];
      want[i * n + j] = acc;
    }
  std::vector<double> got = a;
  // A product in blocks or vectors would read several elements of A before storing any, and so
  // would use old values. This call has to give the one-at-a-time result instead.
  ASSERT_EQ(velt_ai_matmul_f64(got.data(), got.data(), b.data(), n, n, n), 0);
  EXPECT_TRUE(same_bits(got, want));

  // out starting inside B (f32), shifted by one element.
  auto af = wild<float>(n * n, 9);
  // The buffer has one element more than B. B starts at index 0 and the output at index 1, so
  // storing output element e replaces element e + 1 of B.
  std::vector<float> buf = wild<float>(n * n + 1, 10), wantf = buf;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) {
      float acc = 0;
      for (int64_t p = 0; p < n; p++) acc = acc + wantf[p * n + j] * af[i * n + p];
      wantf[1 + i * n + j] = acc;
    }
  ASSERT_EQ(velt_ai_matmul_f32(buf.data() + 1, af.data(), buf.data(), n, n, n), 0);
  // The whole buffer is compared, so element 0, which lies before the output, must also be
  // unchanged.
  EXPECT_TRUE(same_bits(buf, wantf));
}

// ---- Elementwise kernels -------------------------------------------------------

TEST(RowKernels, ElementwisePathsAgreeAcrossLengthsAroundTheStep) {
  // Lengths sit on both sides of multiples of 16: 15 falls short of a step, 16 fills it, 17 leaves
  // one element over, and 100 is six steps and a remainder of 4.
  for (int64_t n : {1, 15, 16, 17, 31, 33, 100}) {
    SCOPED_TRACE(n);
    auto a = wild<float>(n, 11), b = wild<float>(n, 12);
    // An infinity in the first element has to pass through the sums just as it does in plain
    // scalar arithmetic.
    a[0] = kInf;
    // 1.7 has no exact binary form, so the products normally need rounding and a fused
    // multiply-add has a chance to show.
    const float alpha = 1.7f;
    std::vector<float> add(n), mul(n), axpy(n);
    for (int64_t i = 0; i < n; i++) {
      add[i] = a[i] + b[i];
      mul[i] = a[i] * b[i];
      // The product is rounded to single precision before the addition, so there are two
      // roundings. The kernels have to match this and not round once at the end.
      axpy[i] = float(alpha * b[i]) + a[i];
    }
    for (const vn_row_kernels* set : kernel_sets()) {
      std::vector<float> o1(n), o2(n), o3(n);
      set->vec_add_f32(o1.data(), a.data(), b.data(), n);
      set->vec_mul_f32(o2.data(), a.data(), b.data(), n);
      set->vec_axpy_f32(o3.data(), a.data(), b.data(), alpha, n);
      EXPECT_TRUE(same_bits(o1, add));
      EXPECT_TRUE(same_bits(o2, mul));
      EXPECT_TRUE(same_bits(o3, axpy));
    }
    std::vector<float> o1(n), o2(n), o3(n);
    ASSERT_EQ(velt_ai_vec_add_f32(o1.data(), a.data(), b.data(), n), 0);
    ASSERT_EQ(velt_ai_vec_mul_f32(o2.data(), a.data(), b.data(), n), 0);
    ASSERT_EQ(velt_ai_vec_axpy_f32(o3.data(), a.data(), b.data(), alpha, n), 0);
    EXPECT_TRUE(same_bits(o1, add));
    EXPECT_TRUE(same_bits(o2, mul));
    EXPECT_TRUE(same_bits(o3, axpy));
  }
}

TEST(RowKernels, OverlappingElementwiseArraysGoStrictlyInIndexOrder) {
  for (int64_t n : {15, 16, 17, 40}) {
    SCOPED_TRACE(n);
    // out one element past a: every sum reads the sum stored just before it.
    std::vector<float> buf = wild<float>(n + 1, 13), b = wild<float>(n, 14);
    std::vector<float> want = buf;
    // This is a chain: want[1] = want[0] + b[0], then want[2] = want[1] + b[1]. A vector load
    // would take the old want[1] and break it at the second element.
    for (int64_t i = 0; i < n; i++) want[i + 1] = want[i] + b[i];
    ASSERT_EQ(velt_ai_vec_add_f32(buf.data() + 1, buf.data(), b.data(), n), 0);
    EXPECT_TRUE(same_bits(buf, want));

    buf = wild<float>(n + 1, 15);
    want = buf;
    for (int64_t i = 0; i < n; i++) want[i + 1] = want[i] * b[i];
    // Here the second operand is the one that overlaps the output, so the overlap test has to look
    // at both inputs.
    ASSERT_EQ(velt_ai_vec_mul_f32(buf.data() + 1, b.data(), buf.data(), n), 0);
    EXPECT_TRUE(same_bits(buf, want));

    // axpy in place on y, and with out one past x.
    std::vector<float> y = wild<float>(n, 16), x = wild<float>(n, 17), wy = y;
    // With the output exactly on y, each element is read before it is replaced and no later
    // element depends on it, so index order and vector order agree.
    for (int64_t i = 0; i < n; i++) wy[i] = float(0.5f * x[i]) + wy[i];
    ASSERT_EQ(velt_ai_vec_axpy_f32(y.data(), y.data(), x.data(), 0.5f, n), 0);
    EXPECT_TRUE(same_bits(y, wy));

    buf = wild<float>(n + 1, 18);
    y = wild<float>(n, 19);
    want = buf;
    // Each step multiplies the value stored just before it, so the overlap with x has to be
    // noticed as well as one with y.
    for (int64_t i = 0; i < n; i++) want[i + 1] = float(3.0f * want[i]) + y[i];
    ASSERT_EQ(velt_ai_vec_axpy_f32(buf.data() + 1, y.data(), buf.data(), 3.0f, n), 0);
    EXPECT_TRUE(same_bits(buf, want));
  }
}

// ---- Calling convention of the two single-precision arguments ------------------

TEST(RowKernels, SinglePrecisionArgumentsAreReadFromTheLow32Bits) {
  // The float's bits go in the low half of the word and the given pattern in the high half, which
  // the callee has to ignore.
  auto word = [](float f, uint32_t high) {
    uint32_t lo;
    std::memcpy(&lo, &f, 4);
    return (uint64_t(high) << 32) | lo;
  };
  // alpha, fourth position: a program passes the 64-bit word in XMM3 too.
  using axpy_fn = int64_t(__attribute__((ms_abi)) *)(float*, const float*, const float*, double, int64_t);
  auto axpy = reinterpret_cast<axpy_fn>(reinterpret_cast<void (*)()>(&velt_ai_vec_axpy_f32));
  uint64_t w = word(2.0f, 0xDEADBEEF);
  double alpha_word;
  // The bits are copied, not converted. Converting 2.0f to double would leave its low 32 bits
  // zero, and the callee would read alpha as 0.
  std::memcpy(&alpha_word, &w, 8);
  float out[20], y[20], x[20];
  for (int i = 0; i < 20; i++) y[i] = float(i), x[i] = 1.0f;
  // Three elements stay below a 16-wide step and twenty go past one, so both the short and the
  // long path receive alpha.
  for (int64_t n : {3, 20}) {
    ASSERT_EQ(axpy(out, y, x, alpha_word, n), 0);
    for (int i = 0; i < n; i++) EXPECT_EQ(out[i], float(i) + 2.0f) << n << " " << i;
  }
  // eps, sixth position: on the stack as a whole word.
  using rms_fn = int64_t(__attribute__((ms_abi)) *)(float*, const float*, const float*, int64_t, int64_t, uint64_t);
  auto rms = reinterpret_cast<rms_fn>(reinterpret_cast<void (*)()>(&velt_ai_rmsnorm_rows_f32));
  const float row[2] = {0, 0};
  float o[2] = {-1, -1};
  // eps 8 with garbage above: mean square 8, so 0 stays 0; then x = (2, 2) gives 2 / sqrt(4 + 8).
  ASSERT_EQ(rms(o, row, nullptr, 1, 2, word(8.0f, 0xFFFFFFFF)), 0);
  EXPECT_EQ(o[0], 0.0f);
  const float row2[2] = {2, 2};
  // Read as a 64-bit double this word would be a NaN, because its high half is 0x7FF00000 and the
  // low half is not zero. The callee has to take the low 32 bits and see 8.
  ASSERT_EQ(rms(o, row2, nullptr, 1, 2, word(8.0f, 0x7FF00000)), 0);
  EXPECT_EQ(o[0], 2.0f * float(1.0 / std::sqrt(12.0)));
}

// ---- RMS normalisation -----------------------------------------------------------

TEST(RowKernels, RmsNormF32UsesTheCorrectlyRoundedInverseRoot) {
  // The squares are 9 and 16, so the mean square is exactly 12.5 and the constant is the first
  // thing that needs rounding.
  const float x[2] = {3, 4};
  float out[2];
  ASSERT_EQ(velt_ai_rmsnorm_rows_f32(out, x, nullptr, 1, 2, 1e-5f), 0);
  // m = 12.50001 (single); 1 / sqrt(m) to single precision is 0.28284260.
  const float m = 12.5f + 1e-5f;
  // Root and division are done in long double and then narrowed to single precision. A fast
  // approximate inverse root that is off in the last bit would fail the exact comparisons below.
  const float inv = float(1.0L / std::sqrt((long double)m));
  // This checks the reference itself against a known value, with a tolerance of a few units in the
  // last place. The two lines after it hold the kernel to exact equality.
  EXPECT_FLOAT_EQ(inv, 0.28284260f);
  EXPECT_EQ(out[0], 3.0f * inv);
  EXPECT_EQ(out[1], 4.0f * inv);
}

TEST(RowKernels, RmsNormF32IsRightFarFromAMeanSquareOfOne) {
  // Mean squares from 1e-6 to 1e12: each output is x rounded-times the
  // inverse root rounded once.
  for (float v : {1e-3f, 0.1f, 1.0f, 3.0f, 10.0f, 100.0f, 12345.0f, 1e6f}) {
    SCOPED_TRACE(v);
    // All four magnitudes are equal, so the root mean square is |v| and the outputs should be
    // close to 1 or -1. The negative entry shows that the sign survives.
    const float x[4] = {v, -v, v, v};
    float out[4];
    ASSERT_EQ(velt_ai_rmsnorm_rows_f32(out, x, nullptr, 1, 4, 1e-30f), 0);
    // The square is rounded to single precision first. Multiplying by 4 and dividing by 4 below
    // change the exponent alone, so they add no rounding.
    float m = float(v * v) * 4.0f;
    // The smallest mean square here is about 1e-6, so adding 1e-30 changes nothing and the result
    // depends on the inverse root alone.
    m = m / 4.0f + 1e-30f;
    float inv = float(1.0L / std::sqrt((long double)m));
    EXPECT_EQ(out[0], v * inv);
    EXPECT_EQ(out[1], -v * inv);
    EXPECT_NEAR(out[0], 1.0f, 2e-7f);
  }
}

TEST(RowKernels, RmsNormEpsWeightAndZeroRows) {
  struct Case {
    const char* what;
    float eps;
  };
  // eps NaN, 0 or negative all mean 1e-5.
  const float x[3] = {0.001f, -0.002f, 0.003f};
  float want[3];
  // The inputs are small, with a mean square of about 4.7e-6, so the added 1e-5 dominates. Taking
  // 0 or -1 literally would change the outputs visibly.
  ASSERT_EQ(velt_ai_rmsnorm_rows_f32(want, x, nullptr, 1, 3, 1e-5f), 0);
  for (Case c : {Case{"zero", 0.0f}, Case{"negative", -1.0f}, Case{"nan", std::nanf("")}}) {
    float out[3];
    ASSERT_EQ(velt_ai_rmsnorm_rows_f32(out, x, nullptr, 1, 3, c.eps), 0);
    for (int j = 0; j < 3; j++) EXPECT_EQ(out[j], want[j]) << c.what;
  }
  // Two rows, one all zero; a weight multiplies after the scaling; out == x.
  float rows[6] = {0, 0, 0, 1, 2, 3};
  const float weight[3] = {2, 0.5f, -1};
  // The second row has squares 1, 4 and 9, with sum 14 and mean 14/3. The zero row has its own
  // mean square, which is just the added constant, so nothing is divided by zero.
  const float inv = float(1.0 / std::sqrt(double(14.0f / 3.0f + 1e-5f)));
  ASSERT_EQ(velt_ai_rmsnorm_rows_f32(rows, rows, weight, 2, 3, 1e-5f), 0);
  // The scaling is rounded before the weight is applied, hence the brackets. Multiplying inverse
  // and weight together first could change the last bit.
  const float w2[6] = {0, 0, -0.0f, (1 * inv) * 2, (2 * inv) * 0.5f, (3 * inv) * -1};
  for (int j = 0; j < 6; j++) EXPECT_EQ(rows[j], w2[j]) << j;

  double xd[4] = {1, 2, 3, 4}, od[4];
  // The f64 form treats 0 the same way, as 1e-5. Its rows are (1, 2) and (3, 4), with mean squares
  // 5/2 = 2.5 and 25/2 = 12.5.
  ASSERT_EQ(velt_ai_rmsnorm_rows_f64(od, xd, nullptr, 2, 2, 0.0), 0);
  EXPECT_EQ(od[0], 1 * (1 / std::sqrt(2.5 + 1e-5)));
  EXPECT_EQ(od[3], 4 * (1 / std::sqrt(12.5 + 1e-5)));
}

// ---- Rotary embedding and softmax ------------------------------------------------

TEST(RowKernels, RopeRotatesPairsAndKeepsPositionZero) {
  double q[4] = {1, 2, 3, 4}, k[4] = {-1, 0.5, 2, -3};
  // Both vectors are rotated in place. Position 0 leaves them as they were, so the next call still
  // starts from the values written above.
  ASSERT_EQ(velt_ai_rope_f64(q, k, 0, 4, 10000), 0);
  EXPECT_EQ(q[1], 2);
  EXPECT_EQ(k[3], -3);

  // Pair 0 turns by position radians, pair 2 by position / sqrt(base).
  ASSERT_EQ(velt_ai_rope_f64(q, k, 3, 4, 100), 0);
  // exp(0.5 x -ln 100) is 0.1, so the second pair turns by 0.3. The factor 0.5 is the pair's first
  // index over the width, 2 / 4.
  const double a0 = 3.0, a2 = 3.0 * std::exp(0.5 * -std::log(100.0));
  EXPECT_DOUBLE_EQ(q[0], 1 * std::cos(a0) - 2 * std::sin(a0));
  EXPECT_DOUBLE_EQ(q[1], 1 * std::sin(a0) + 2 * std::cos(a0));
  EXPECT_DOUBLE_EQ(q[2], 3 * std::cos(a2) - 4 * std::sin(a2));
  EXPECT_DOUBLE_EQ(k[3], 2 * std::sin(a2) + -3 * std::cos(a2));

  // A base that is NaN or at most 1 means 10000.
  for (double base : {0.5, 1.0, kNaN}) {
    double q1[2] = {1, 0}, k1[2] = {0, 1}, q2[2] = {1, 0}, k2[2] = {0, 1};
    // With width 2 the only pair turns by the position itself, whatever valid base is used. Width
    // 4 adds a pair whose angle depends on the base: 7 / sqrt(10000) = 0.07, so these vectors show
    // that the default was really taken.
    double q3[4] = {0, 0, 1, 0}, k3[4] = {0, 0, 0, 1}, q4[4] = {0, 0, 1, 0}, k4[4] = {0, 0, 0, 1};
    velt_ai_rope_f64(q1, k1, 7, 2, base);
    velt_ai_rope_f64(q2, k2, 7, 2, 10000);
    velt_ai_rope_f64(q3, k3, 7, 4, base);
    velt_ai_rope_f64(q4, k4, 7, 4, 10000);
    EXPECT_EQ(q1[1], q2[1]) << base;
    EXPECT_EQ(q3[3], q4[3]) << base;
    EXPECT_EQ(k3[2], k4[2]) << base;
  }
}

TEST(RowKernels, SoftmaxRowsWithInfinitiesAndNaN) {
  struct Case {
    const char* what;
    std::vector<double> x, want;
  };
  const double third = 1.0 / 3.0;
  // A plus infinity or a NaN makes the whole row uniform, and so does a row of minus infinities; a
  // minus infinity beside finite values just gets 0. For 1e300 the exponential would overflow
  // unless the largest value is subtracted first. In the last case exp(-800) underflows to 0,
  // leaving exactly 1.
  const Case cases[] = {
      {"plus infinity", {kInfD, 1, 2}, {third, third, third}},
      {"minus infinity", {-kInfD, 0, 0}, {0, 0.5, 0.5}},
      {"all minus infinity", {-kInfD, -kInfD}, {0.5, 0.5}},
      {"NaN first", {kNaN, 1, 2}, {third, third, third}},
      {"NaN later", {1, kNaN, 2}, {third, third, third}},
      {"equal values", {1e300, 1e300, 1e300}, {third, third, third}},
      {"single", {-5}, {1}},
      {"large gap", {0, 800}, {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<double> out(c.x.size());
    ASSERT_EQ(velt_ai_softmax_rows_f64(out.data(), c.x.data(), 1, int64_t(c.x.size())), 0) << c.what;
    // Exact equality also catches a NaN in the output, since NaN equals nothing.
    for (size_t j = 0; j < out.size(); j++) EXPECT_EQ(out[j], c.want[j]) << c.what << " " << j;
  }
  // Several rows, in place.
  std::vector<double> rows = {0, std::log(3.0), kInfD, 5};
  // The first row has exponentials 1 and 3, which give 1/4 and 3/4. The second holds an infinity
  // and becomes uniform without affecting the first, so each row is normalised on its own.
  ASSERT_EQ(velt_ai_softmax_rows_f64(rows.data(), rows.data(), 2, 2), 0);
  // The logarithm and the exponential both round, so this row is compared within a few units in
  // the last place. The uniform row below is exact.
  EXPECT_DOUBLE_EQ(rows[0], 0.25);
  EXPECT_DOUBLE_EQ(rows[1], 0.75);
  EXPECT_EQ(rows[2], 0.5);
  EXPECT_EQ(rows[3], 0.5);
}
