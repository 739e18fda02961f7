// Narrow float kinds: decoding, and narrowing a double with one rounding.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/text.h"

namespace {

// Only this function is compiled for F16C, so the rest runs on any x86 processor. Callers must
// first ask whether the processor has it, or the instruction faults.
__attribute__((target("f16c"))) uint16_t hw_f32_to_f16(float x) {
  return static_cast<uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}

float f32_of(uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}

// Reference narrowing: the nearest of the kind's finite values by search,
// ties to the even pattern; beyond the largest value the kind's overflow
// pattern.
struct reference {
  std::vector<std::pair<double, uint32_t>> values;  // positive finite, ascending
  uint32_t overflow;

  // count is the number of bit patterns with the sign included, so the lower half holds the values
  // from zero up. They come from vn_float_decode: an error there would spoil the reference too.
  reference(int64_t kind, uint32_t count, uint32_t overflow_pattern) : overflow(overflow_pattern) {
    for (uint32_t b = 0; b < count / 2; b++) {
      double v = vn_float_decode(b, kind);
      if (std::isfinite(v)) values.push_back({v, b});
    }
    std::sort(values.begin(), values.end());
  }

  // Expects a to be zero or positive; the caller adds the sign bit.
  uint32_t nearest(double a) const {
    // Pattern 0 sorts before any other, so a value equal to a is found itself and not passed over.
    auto it = std::lower_bound(values.begin(), values.end(), std::make_pair(a, 0u));
    if (it == values.end()) {
      // Above the largest: rounds to it until halfway to the next step.
      double top = values.back().first, below = values[values.size() - 2].first;
      // For F16 the top is 65504 and the step 32: 65519 still gives 65504, while 65520, exactly
      // halfway, gives the overflow pattern.
      return a - top < (top - below) / 2 ? values.back().second : overflow;
    }
    if (it->first == a || it == values.begin()) return it->second;
    auto lo = it - 1;
    double dl = a - lo->first, dh = it->first - a;
    if (dl != dh) return dl < dh ? lo->second : it->second;
    // Neighbouring values have neighbouring patterns, so exactly one of the two is even.
    return (lo->second & 1) ? it->second : lo->second;
  }
};

}  // namespace

TEST(FloatFormats, DecodeKnownValues) {
  struct {
    uint64_t bits;
    int64_t kind;
    double want;
  } cases[] = {
      {0x7E, VN_KIND_E4M3, 448},        {0x01, VN_KIND_E4M3, std::ldexp(1, -9)}, {0x08, VN_KIND_E4M3, std::ldexp(1, -6)},
      {0xB8, VN_KIND_E4M3, -1},         {0x7F7E, VN_KIND_E4M3, 448},             {0x7B, VN_KIND_E5M2, 57344},
      {0x01, VN_KIND_E5M2, std::ldexp(1, -16)}, {0x7C, VN_KIND_E5M2, HUGE_VAL},  {0xFC, VN_KIND_E5M2, -HUGE_VAL},
      {0x3C00, VN_KIND_F16, 1},         {0x0001, VN_KIND_F16, std::ldexp(1, -24)}, {0xFC00, VN_KIND_F16, -HUGE_VAL},
      {0x3F80, VN_KIND_BF16, 1},        {0x0001, VN_KIND_BF16, std::ldexp(1, -133)}, {0x00000001, VN_KIND_F32, std::ldexp(1, -149)},
  };
  // Bits above the kind's width are ignored: 0x7F7E as E4M3 reads like 0x7E, 448.
  for (const auto& c : cases) EXPECT_EQ(vn_float_decode(c.bits, c.kind), c.want) << std::hex << c.bits << " kind " << c.kind;
  // A NaN equals nothing, not even itself, so these patterns cannot stand in the table above.
  for (uint64_t nan : {0x7Fu, 0xFFu}) EXPECT_TRUE(std::isnan(vn_float_decode(nan, VN_KIND_E4M3)));
  for (uint64_t nan : {0x7Du, 0x7Eu, 0x7Fu, 0xFFu}) EXPECT_TRUE(std::isnan(vn_float_decode(nan, VN_KIND_E5M2)));
}

TEST(FloatFormats, NarrowingMatchesTheNearestValueForEveryKind) {
  struct {
    int64_t kind;
    uint32_t count;
    // The 8-bit kinds saturate at their largest value, the 16-bit ones go to infinity.
    uint32_t overflow;
  } kinds[] = {{VN_KIND_E4M3, 256, 0x7E}, {VN_KIND_E5M2, 256, 0x7B}, {VN_KIND_F16, 65536, 0x7C00},
               {VN_KIND_BF16, 65536, 0x7F80}};
  std::mt19937_64 rng(3);
  for (const auto& k : kinds) {
    reference ref(k.kind, k.count, k.overflow);
    double top = ref.values.back().first;
    uint32_t sign_bit = k.count / 2;
    for (int i = 0; i < 300000; i++) {
      double a;
      if (i % 3 == 0) {
        // Exactly on a value, or exactly halfway between two.
        size_t j = rng() % (ref.values.size() - 1);
        a = (i % 2) ? ref.values[j].first : (ref.values[j].first + ref.values[j + 1].first) / 2;
      } else {
        // A 53-bit fraction in [0, 1) scaled by 2^-40 to 2^23 times the largest value, so that
        // small results and overflow both occur.
        a = std::ldexp(static_cast<double>(rng() >> 11) / 9007199254740992.0, static_cast<int>(rng() % 64) - 40) * top;
      }
      uint32_t want = ref.nearest(a);
      ASSERT_EQ(vn_float_encode(a, k.kind), want) << a << " kind " << k.kind;
      // Zero is among the values, so -0.0 has to keep its sign bit as well.
      ASSERT_EQ(vn_float_encode(-a, k.kind), want | sign_bit) << -a << " kind " << k.kind;
    }
  }
}

TEST(FloatFormats, SpecialsKeepTheirMeaning) {
  double nan_payload;
  // Bit 51, the quiet bit, stays clear; 0x155 fills the nine bits below it.
  uint64_t b = 0x7FF4000000000000 | (uint64_t{0x155} << 42);  // signalling, with payload
  std::memcpy(&nan_payload, &b, 8);
  // The upper ten mantissa bits, 0x155, are kept and the quiet bit 0x200 is set, which gives
  // 0x7F55.
  EXPECT_EQ(vn_float_encode(nan_payload, VN_KIND_F16), 0x7E00u | 0x155u);
  // The mask leaves sign, exponent and quiet bit; the payload below them is not checked.
  EXPECT_EQ(vn_float_encode(-nan_payload, VN_KIND_BF16) & 0xFFC0, 0xFFC0u);
  EXPECT_EQ(vn_float_encode(nan_payload, VN_KIND_E4M3), 0x7Fu);
  EXPECT_EQ(vn_float_encode(-nan_payload, VN_KIND_E5M2), 0xFFu);
  EXPECT_EQ(vn_float_encode(HUGE_VAL, VN_KIND_E4M3), 0x7Eu);  // saturates
  EXPECT_EQ(vn_float_encode(-HUGE_VAL, VN_KIND_E5M2), 0xFBu);
  EXPECT_EQ(vn_float_encode(HUGE_VAL, VN_KIND_F16), 0x7C00u);
  EXPECT_EQ(vn_float_encode(1e300, VN_KIND_F32), 0x7F800000u);
  EXPECT_EQ(vn_float_encode(-0.0, VN_KIND_F16), 0x8000u);
  EXPECT_EQ(vn_float_encode(5e-324, VN_KIND_BF16), 0u);
}

// A double that is exactly a single narrows like the processor's F16C.
TEST(FloatFormats, HalfNarrowingMatchesF16C) {
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C on this processor";
  std::mt19937 rng(11);
  for (int i = 0; i < 4000000; i++) {
    // Exponents 90 to 159 stand for 2^-37 to 2^32, from below the smallest half, 2^-24, to beyond
    // the largest, 65504.
    uint32_t e = 90 + rng() % 70;
    uint32_t bits = (rng() & 0x80000000) | (e << 23) | (rng() & 0x7FFFFF);
    // A normal half drops the low 13 of the 23 mantissa bits; 0x1000 alone among them is exactly
    // half a step.
    if (i % 4 == 0) bits = (bits & ~0x1FFFu) | 0x1000;  // exact ties
    float x = f32_of(bits);
    ASSERT_EQ(vn_float_encode(x, VN_KIND_F16), hw_f32_to_f16(x)) << std::hex << bits;
  }
}

// Double to single: the processor's conversion rounds once, to nearest even.
TEST(FloatFormats, SingleNarrowingMatchesTheProcessor) {
  std::mt19937_64 rng(13);
  for (int i = 0; i < 2000000; i++) {
    uint64_t b = rng();
    // Exponents 800 to 1249 stand for 2^-223 to 2^226, around the single's range of 2^-149 to just
    // under 2^128. Purely random patterns would mostly miss it.
    if (i % 2) b = (b & 0x800FFFFFFFFFFFFF) | (uint64_t{800 + rng() % 450} << 52);  // near the single range
    double d;
    std::memcpy(&d, &b, 8);
    if (std::isnan(d)) continue;
    float f = static_cast<float>(d);
    uint32_t want;
    std::memcpy(&want, &f, 4);
    ASSERT_EQ(vn_float_encode(d, VN_KIND_F32), want) << std::hex << b;
  }
}
