/*
 * Checks the conversions between 32-bit floats and two 16-bit formats, half and bf16, along with
 * the rounding shift. Small tables pin down ties, overflow, signed zeros and NaNs, and a loop
 * takes each of the 65536 half values up and back. Two helpers move raw bit patterns in and out of
 * floats, so that results can be compared by bits. Where the processor has F16C, its own
 * conversions serve as a second reference.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/half.h"

namespace {
float f(uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}
uint32_t b(float x) {
  uint32_t v;
  std::memcpy(&v, &x, 4);
  return v;
}

// The attribute enables F16C for this function alone, so the rest still builds for processors
// without it. Callers must ask __builtin_cpu_supports first, or the instruction may fault.
__attribute__((target("f16c"))) uint16_t hw_f32_to_f16(float x) {
  return static_cast<uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) float hw_f16_to_f32(uint16_t h) { return _cvtsh_ss(h); }
}  // namespace

TEST(Half, RoundShiftEven) {
  // 0x18 by 4 is 1.5 and gives 2; 0x28 is 2.5, a tie, and also gives 2; 0x29 lies just above and
  // gives 3. Shifts of zero or less return the value, and 32 or more give 0.
  struct {
    uint32_t v;
    int32_t n;
    uint32_t want;
  } cases[] = {{0x18, 4, 2}, {0x28, 4, 2}, {0x38, 4, 4}, {0x29, 4, 3}, {5, 0, 5}, {5, -3, 5}, {5, 40, 0}, {5, 32, 0},
               {0xFFFFFFFF, 31, 2}, {0x80000000, 31, 1}, {0xC0000000, 31, 2}};
  for (const auto& c : cases) EXPECT_EQ(vn_round_shift_even(c.v, c.n), c.want) << c.v << " >> " << c.n;
}

TEST(Half, NarrowingTable) {
  // 65504 is the largest finite half. 65520 lies midway to 65536 and the tie goes to infinity,
  // while 2^-25 is midway between 0 and the smallest subnormal and goes to 0.
  struct {
    float x;
    uint16_t want;
  } cases[] = {{65504.0f, 0x7BFF}, {65519.0f, 0x7BFF}, {65520.0f, 0x7C00}, {std::ldexp(1.0f, -24), 0x0001},
               {std::ldexp(1.0f, -25), 0x0000}, {std::ldexp(1.5f, -24), 0x0002}, {f(0x7F800001), 0x7E00},
               {-0.0f, 0x8000}, {1.0f, 0x3C00}, {-2.0f, 0xC000}, {f(0xFF800000), 0xFC00}, {1e-10f, 0x0000}};
  for (const auto& c : cases) EXPECT_EQ(vn_f32_to_f16(c.x), c.want) << c.x;
}

TEST(Half, EveryHalfWidensExactlyAndNarrowsBack) {
  // The counter is wider than the 16-bit value, since a uint16_t could never exceed 0xFFFF and the
  // loop would not end.
  for (uint32_t h = 0; h <= 0xFFFF; h++) {
    float x = vn_f16_to_f32(static_cast<uint16_t>(h));
    bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF);
    if (nan) {
      EXPECT_TRUE(std::isnan(x)) << h;
      // Payload kept on widening; narrowing makes it quiet.
      EXPECT_EQ(b(x) & 0x007FE000, (h & 0x3FF) << 13) << h;
      EXPECT_EQ(vn_f32_to_f16(x), h | 0x200) << h;
    } else {
      EXPECT_EQ(vn_f32_to_f16(x), h) << h;
      if (__builtin_cpu_supports("f16c")) {
        EXPECT_EQ(b(x), b(hw_f16_to_f32(static_cast<uint16_t>(h)))) << h;
      }
    }
  }
}

TEST(Half, NarrowingMatchesTheProcessorOnMillionsOfValues) {
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C on this processor";
  std::mt19937 rng(12345);
  // Every exponent from below the subnormals to above the range, random mantissas.
  for (int i = 0; i < 4000000; i++) {
    // Biased exponents 90 to 159 cover 2^-37 up to 2^32, so no infinity or NaN is generated here.
    uint32_t e = 90 + rng() % 70;
    uint32_t bits = (rng() & 0x80000000) | (e << 23) | (rng() & 0x7FFFFF);
    // In the normal half range 13 mantissa bits are dropped; clearing them and setting the top one
    // leaves exactly half a unit.
    if (i % 4 == 0) bits = (bits & ~0x1FFFu) | 0x1000;  // exact ties
    float x = f(bits);
    ASSERT_EQ(vn_f32_to_f16(x), hw_f32_to_f16(x)) << std::hex << bits;
  }
}

TEST(Bf16, NarrowsToNearestEvenAndKeepsNanQuiet) {
  // 0x3F808000 is midway between 0x3F80 and 0x3F81 and goes to the even one. Cutting 0x7F800001 to
  // its upper half would give infinity, so the quiet bit has to be set.
  struct {
    uint32_t in;
    uint16_t want;
  } cases[] = {{0x3F800000, 0x3F80}, {0x3F808000, 0x3F80}, {0x3F818000, 0x3F82}, {0x3F808001, 0x3F81},
               {0x7F7FFFFF, 0x7F80}, {0x7F800001, 0x7FC0}, {0xFF800000, 0xFF80}, {0x80000000, 0x8000}};
  for (const auto& c : cases) EXPECT_EQ(vn_f32_to_bf16(f(c.in)), c.want) << std::hex << c.in;
  EXPECT_EQ(b(vn_bf16_to_f32(0x3F80)), 0x3F800000u);
}
