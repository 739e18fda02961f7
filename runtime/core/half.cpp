// Half-precision and bfloat16 conversions, rounding to nearest even.
#include "core/half.h"

#include <cstring>

namespace {
uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
float float_of(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}
}  // namespace

uint32_t vn_round_shift_even(uint32_t v, int32_t n) {
  if (n >= 32) return 0;
  if (n <= 0) return v;
  uint32_t q = v >> n;
  uint32_t r = v & ((uint32_t{1} << n) - 1);
  uint32_t h = uint32_t{1} << (n - 1);
  // A tie moves q up only when it is odd: with n = 2, both 6 (1.5) and 10 (2.5) give 2.
  return (r > h || (r == h && (q & 1))) ? q + 1 : q;
}

float vn_f16_to_f32(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t man = h & 0x3FF;
  if (exp == 0) {
    if (man == 0) return float_of(sign);
    // Subnormal: normalise, lowering the exponent once per shift.
    uint32_t e = 113;
    // The smallest subnormal, 0x0001, takes ten shifts, so e ends at 103 and the result is 2^-24.
    while (!(man & 0x400)) {
      man <<= 1;
      e--;
    }
    return float_of(sign | (e << 23) | ((man & 0x3FF) << 13));
  }
  if (exp == 31) return float_of(sign | 0x7F800000 | (man << 13));
  return float_of(sign | ((exp + 112) << 23) | (man << 13));
}

uint16_t vn_f32_to_f16(float x) {
  uint32_t b = bits_of(x);
  uint32_t s = (b >> 16) & 0x8000;
  uint32_t e = (b >> 23) & 0xFF;
  uint32_t m = b & 0x7FFFFF;
  // Setting the quiet bit keeps the mantissa nonzero even when the payload sits wholly in the 13
  // dropped bits; otherwise the NaN would become infinity.
  if (e == 255) return static_cast<uint16_t>(m ? (s | 0x7C00 | ((m | 0x400000) >> 13)) : (s | 0x7C00));
  if (e < 102) return static_cast<uint16_t>(s);
  if (e > 142) return static_cast<uint16_t>(s | 0x7C00);
  // Subnormal result in units of 2^-24; rounding up to 0x400 at e = 112 correctly yields the
  // smallest normal.
  if (e <= 112) return static_cast<uint16_t>(s | vn_round_shift_even(m | 0x800000, static_cast<int32_t>(126 - e)));
  uint32_t low = m & 0x1FFF;
  uint32_t r = (low > 0x1000 || (low == 0x1000 && (m & 0x2000))) ? 1 : 0;
  // The sum may carry into the exponent, up to infinity.
  return static_cast<uint16_t>(s | (((e - 112) << 10) + (m >> 13) + r));
}

float vn_bf16_to_f32(uint16_t b) { return float_of(uint32_t(b) << 16); }

uint16_t vn_f32_to_bf16(float x) {
  uint32_t b = bits_of(x);
  // NaNs must leave before the rounding add, which would carry 0x7FFFFFFF into the sign and give
  // 0x8000, negative zero.
  if ((b & 0x7FFFFFFF) > 0x7F800000) return static_cast<uint16_t>((b >> 16) | 0x0040);
  // A tie carries only if the kept part is odd: 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82.
  return static_cast<uint16_t>((b + 0x7FFF + ((b >> 16) & 1)) >> 16);
}
