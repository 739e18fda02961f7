// Four-lane vectors in unaligned caller memory, and the fixed-order dot product.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "vnrt/core.h"

namespace {
// Comparing bit patterns rather than values makes the checks exact to the last bit and tells 0
// from -0. It also matches the dot product, which returns its double as an int64_t.
int64_t bits_of(double d) { return std::bit_cast<int64_t>(d); }
}  // namespace

TEST(Vectors, LaneArithmetic) {
  // One byte off alignment, as programs may pass.
  alignas(32) unsigned char mem[3 * 32 + 1];
  // The three operands lie back to back, 32 bytes each, from mem + 1 to the end of the array. None
  // is aligned for a double, so the test itself fills and reads them only through memcpy.
  double* a = reinterpret_cast<double*>(mem + 1);
  double* b = a + 4;
  double* out = b + 4;
  const double av[4] = {1.5, -2, 1e308, 0.1}, bv[4] = {2, 3, 1e308, 0.2};
  std::memcpy(a, av, 32);
  std::memcpy(b, bv, 32);
  struct {
    int64_t(VN_CALL* fn)(double*, const double*, const double*);
    double want[4];
  } cases[] = {
      {vn_simd_v4f_add, {3.5, 1, HUGE_VAL, 0.1 + 0.2}},
      {vn_simd_v4f_sub, {-0.5, -5, 0, 0.1 - 0.2}},
      {vn_simd_v4f_mul, {3, -6, HUGE_VAL, 0.1 * 0.2}},
  };
  // Lane 2 covers overflow: 1e308 + 1e308 and 1e308 * 1e308 give infinity, while the difference
  // must be +0.
  for (const auto& c : cases) {
    ASSERT_EQ(c.fn(out, a, b), 0);
    double got[4];
    std::memcpy(got, out, 32);
    for (int i = 0; i < 4; i++) EXPECT_EQ(bits_of(got[i]), bits_of(c.want[i])) << i;
  }
  // Integer lanes wrap.
  int64_t x[4] = {INT64_MAX, -1, 3, INT64_MIN}, y[4] = {1, -1, -4, 2}, r[4];
  ASSERT_EQ(vn_simd_v4i_add(r, x, y), 0);
  EXPECT_EQ(r[0], INT64_MIN);
  EXPECT_EQ(r[1], -2);
  EXPECT_EQ(r[2], -1);
  EXPECT_EQ(r[3], INT64_MIN + 2);
  ASSERT_EQ(vn_simd_v4i_mul(r, x, y), 0);
  EXPECT_EQ(r[0], INT64_MAX);
  EXPECT_EQ(r[1], 1);
  EXPECT_EQ(r[2], -12);
  // INT64_MIN * 2 is -2^64, whose low 64 bits are all zero.
  EXPECT_EQ(r[3], 0);
  // The output may be one of the inputs.
  ASSERT_EQ(vn_simd_v4i_add(x, x, x), 0);
  EXPECT_EQ(x[2], 6);
}

TEST(Vectors, StridedLanes) {
  double a[12], b[12], out[12];
  for (int i = 0; i < 12; i++) {
    a[i] = i;
    b[i] = 100 * i;
    out[i] = -1;
  }
  ASSERT_EQ(vn_simd_v4f_add_strided(out, a, b, 3), 0);
  // The stride counts elements, so lanes land on 0, 3, 6 and 9, for example out[3] = 3 + 300 =
  // 303. The -1 fill shows that the gaps stay untouched.
  for (int i = 0; i < 12; i++) EXPECT_EQ(out[i], i % 3 == 0 ? 101.0 * i : -1) << i;
  // A negative stride walks down from the base.
  ASSERT_EQ(vn_simd_v4f_sub_strided(out + 11, a + 11, b + 11, -1), 0);
  for (int i = 8; i < 12; i++) EXPECT_EQ(out[i], -99.0 * i) << i;
  ASSERT_EQ(vn_simd_v4f_mul_strided(out, a, b, 2), 0);
  // With stride 2 the last lane is element 6: 6 * 600.
  EXPECT_EQ(out[6], 3600);

  int64_t x[8] = {1, 9, 2, 9, 3, 9, INT64_MAX, 9}, y[8] = {10, 9, 20, 9, 30, 9, 2, 9}, r[8] = {};
  ASSERT_EQ(vn_simd_v4i_add_strided(r, x, y, 2), 0);
  EXPECT_EQ(r[0], 11);
  EXPECT_EQ(r[4], 33);
  EXPECT_EQ(r[6], INT64_MIN + 1);
  EXPECT_EQ(r[1], 0);
  ASSERT_EQ(vn_simd_v4i_mul_strided(r, x, y, 2), 0);
  EXPECT_EQ(r[2], 40);
  // INT64_MAX * 2 is 2^64 - 2, which wraps to -2.
  EXPECT_EQ(r[6], -2);
}

TEST(Vectors, LoadsAndStoresCopy32Bytes) {
  unsigned char src[40], dst[40];
  for (int i = 0; i < 40; i++) src[i] = static_cast<unsigned char>(i + 1);
  for (auto fn : {vn_simd_v4f_load, vn_simd_v4f_store, vn_simd_v4i_load, vn_simd_v4i_store}) {
    std::memset(dst, 0, sizeof dst);
    ASSERT_EQ(fn(dst + 3, src + 5), 0);
    // The copy covers dst[3] to dst[34], so bytes 2 and 35 are guards. No source byte is 0, so a
    // stray write from src would show.
    EXPECT_EQ(dst[2], 0);
    EXPECT_EQ(std::memcmp(dst + 3, src + 5, 32), 0);
    EXPECT_EQ(dst[35], 0);
  }
}

TEST(Vectors, DotProductSumsInItsFixedOrder) {
  const double a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  EXPECT_EQ(vn_simd_v4f_dot(a, b), bits_of(70.0));
  // ((1e16 + 1) - 1e16) + 1: the 1 added to 1e16 first is lost; pairwise
  // sums would give 0, exact arithmetic 2.
  const double c[4] = {1, 1e16, -1e16, 1}, ones[4] = {1, 1, 1, 1};
  EXPECT_EQ(vn_simd_v4f_dot(c, ones), bits_of(1.0));
  // Each product is rounded before the sum (no fused multiply-add): the
  // rounded square of 1 + 2^-30 cancels exactly.
  const double p = 1 + std::ldexp(1, -30);
  const double d[4] = {-(1 + std::ldexp(1, -29)), p, 0, 0}, e[4] = {1, p, 0, 0};
  // p * p is 1 + 2^-29 + 2^-60, and rounding to double drops the last term. A fused step would
  // leave 2^-60 instead of 0.
  EXPECT_EQ(vn_simd_v4f_dot(d, e), bits_of(0.0));
}

TEST(Vectors, NullOperandsAreRefused) {
  double v[4] = {};
  EXPECT_EQ(vn_simd_v4f_add(nullptr, v, v), -1);
  EXPECT_EQ(vn_simd_v4i_mul_strided(reinterpret_cast<int64_t*>(v), nullptr, reinterpret_cast<int64_t*>(v), 1), -1);
  EXPECT_EQ(vn_simd_v4f_load(v, nullptr), -1);
  // The return value carries the result's bits, leaving no room for a -1 status, so refusal shows
  // as a NaN.
  int64_t r = vn_simd_v4f_dot(nullptr, v);
  double d;
  std::memcpy(&d, &r, 8);
  EXPECT_TRUE(std::isnan(d));
}
