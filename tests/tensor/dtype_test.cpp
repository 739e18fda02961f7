// Element types: count limits, the store rules and the buffer tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tensor/tensor.h"

TEST(Dtype, ShapeCounts) {
  const int64_t big = int64_t{1} << 40;
  struct {
    int64_t dtype, ndim;
    std::vector<int64_t> shape;
    int64_t count;
  } cases[] = {
      {3, 0, {}, 1},
      {3, 2, {0, 5}, 0},
      {3, 2, {0, big}, -1},  // an empty shape is still checked in full
      {3, 1, {int64_t{1} << 28}, int64_t{1} << 28},
      {3, 1, {(int64_t{1} << 28) + 1}, -1},
      {7, 1, {int64_t{1} << 30}, int64_t{1} << 30},
      {4, 2, {int64_t{1} << 14, int64_t{1} << 13}, int64_t{1} << 27},
      {4, 2, {int64_t{1} << 14, (int64_t{1} << 13) + 1}, -1},
      {1, 3, {2, 3, 4}, 24},
      {3, 1, {-1}, -1},
      {8, 1, {1}, -1},
      {0, 1, {1}, -1},
      {3, 9, {1, 1, 1, 1, 1, 1, 1, 1, 1}, -1},
      {3, -1, {1}, -1},
  };
  for (auto& c : cases)
    EXPECT_EQ(vn_dyn_shape_count(c.dtype, c.ndim, c.shape.data()), c.count) << c.dtype << " " << c.ndim;
  EXPECT_EQ(vn_dyn_shape_count(3, 1, nullptr), -1);
}

TEST(Dtype, SizesAndCountLimits) {
  const int64_t sizes[] = {0, 2, 2, 4, 8, 4, 8, 1, 0};
  for (int64_t d = 0; d <= 8; d++) EXPECT_EQ(vn_tensor_dtype_size(d), sizes[d]);
  EXPECT_EQ(vn_tensor_dtype_size(-1), 0);
  EXPECT_TRUE(vn_tensor_count_ok(3, int64_t{1} << 28));
  EXPECT_FALSE(vn_tensor_count_ok(3, (int64_t{1} << 28) + 1));
  EXPECT_TRUE(vn_tensor_count_ok(1, int64_t{1} << 29));
  EXPECT_FALSE(vn_tensor_count_ok(4, (int64_t{1} << 27) + 1));
  EXPECT_FALSE(vn_tensor_count_ok(3, 0));
  EXPECT_FALSE(vn_tensor_count_ok(5, 1));  // integer types are not op operands
}

TEST(Dtype, StoreRoundsOnceToF32ThenNarrows) {
  struct {
    double x;
    int64_t dtype;
    uint16_t half;
  } cases[] = {
      {65504.0, 1, 0x7bff}, {65519.0, 1, 0x7bff}, {65520.0, 1, 0x7c00},
      {std::ldexp(1.0, -24), 1, 0x0001}, {std::ldexp(1.0, -25), 1, 0x0000}, {1.5 * std::ldexp(1.0, -24), 1, 0x0002},
      {1 + std::ldexp(1.0, -8), 2, 0x3f80},  // ties go to the even neighbour
      {1 + 3 * std::ldexp(1.0, -8), 2, 0x3f82},
      {-0.0, 2, 0x8000}, {INFINITY, 2, 0x7f80}, {3.4e38, 2, 0x7f80},  // rounds up to infinity
  };
  for (auto& c : cases) {
    uint16_t out = 0xFFFF;
    vn_tensor_store_f64(&out, 0, c.dtype, c.x);
    EXPECT_EQ(out, c.half) << c.x;
  }
  // Rounded to f32 first: just above an f16 tie, the f32 step lands on the
  // tie, which then goes to even (rounding the f64 directly would give 0x3c01).
  const double just_above_tie = 1 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
  uint16_t h;
  vn_tensor_store_f64(&h, 0, 1, just_above_tie);
  EXPECT_EQ(h, 0x3c00);
  // bf16 NaN: sign and top bits kept, quiet bit set.
  uint32_t nan_bits = 0xff812345;
  float nan;
  std::memcpy(&nan, &nan_bits, 4);
  uint16_t b;
  vn_tensor_store_f64(&b, 0, 2, static_cast<double>(nan));
  EXPECT_EQ(b & 0xffc0, 0xffc0);
  double d = 0;
  vn_tensor_store_f64(&d, 0, 4, 0.1);
  EXPECT_EQ(d, 0.1);  // f64 skips the f32 step
  float f = 0;
  vn_tensor_store_f64(&f, 0, 3, 0.1);
  EXPECT_EQ(f, 0.1f);
}

TEST(Dtype, WidenRow) {
  const uint16_t halves[] = {0x3c00, 0xc000, 0x0001};
  float scratch[3];
  const float* r = vn_dyn_widen_row_f32(scratch, halves, 1, 2, 1);
  EXPECT_EQ(r, scratch);
  EXPECT_EQ(r[0], -2.0f);
  EXPECT_EQ(r[1], std::ldexp(1.0f, -24));
  const uint16_t bf[] = {0x3f80, 0x4040};
  r = vn_dyn_widen_row_f32(scratch, bf, 0, 2, 2);
  EXPECT_EQ(r[1], 3.0f);
  const float fs[] = {1, 2, 3};
  EXPECT_EQ(vn_dyn_widen_row_f32(scratch, fs, 1, 2, 3), fs + 1);  // no copy
}

TEST(Dtype, RangesOverlap) {
  alignas(8) char buf[64] = {};
  EXPECT_FALSE(vn_tensor_ranges_overlap(buf, buf, 4, 3, 3));  // exactly in place
  EXPECT_TRUE(vn_tensor_ranges_overlap(buf, buf, 4, 3, 1));   // same start, other size
  EXPECT_TRUE(vn_tensor_ranges_overlap(buf, buf + 15, 4, 3, 3));
  EXPECT_FALSE(vn_tensor_ranges_overlap(buf, buf + 16, 4, 3, 3));
  EXPECT_TRUE(vn_tensor_ranges_overlap(buf + 16, buf, 4, 3, 4));  // b's 32 bytes reach a
  EXPECT_FALSE(vn_tensor_ranges_overlap(buf + 16, buf, 4, 3, 1));
}

TEST(Dtype, ConvolutionOutputLength) {
  struct {
    int64_t len, kernel, pad, stride, out;
  } cases[] = {{5, 3, 1, 2, 3}, {2, 5, 0, 1, 0}, {5, 3, 1, 0, 0}, {0, 1, 0, 1, 0}, {5, 0, 0, 1, 0},
               {2147483647, 1, 0, 1, 2147483647}, {2147483646, 1, 1, 1, 0}, {5, 1, -1, 1, 0}};
  for (auto& c : cases) EXPECT_EQ(vn_tensor_conv_out_len(c.len, c.kernel, c.pad, c.stride), c.out);
}
