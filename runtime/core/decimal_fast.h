// The nearest double of a common number text, decided without a call, so
// that the parse export stays a leaf function on its usual path.
//
// It takes only plain texts: optional blanks, an optional sign, at most 19
// significant digits with or without a point, an optional exponent, optional
// blanks and the end.  The digits give a whole number w and the text the
// value w * 10^q.  Two roads give the nearest double with one rounding:
//  - w and 10^q are both doubles (w <= 2^53, |q| <= 22): one IEEE multiply
//    or divide rounds the exact product or quotient once.
//  - otherwise w times the leading 128 bits of 5^q gives the leading bits of
//    the value with an error below two units of the 128-bit window; unless
//    the bits below the 53 kept ones lie within that error of the halfway
//    point, they decide the rounding.
// Anything else (more digits, words, subnormal or out-of-range results, a
// possible halfway case) is refused and goes the general way, so that every
// text gets the same double and the same error as there.
#pragma once

#include <bit>
#include <cstdint>

#include "core/powers_of_five.h"

namespace vn_decimal_fast {

inline bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxDigits = 19;    // 10^19 - 1 < 2^64
constexpr int kMaxExp10 = 308;    // 10^309 overflows whatever the digits
constexpr int kTextLimit = 4096;  // longer texts go the general way (it owns the length limit)

// w * 10^q, w > 0 and kPow5Min <= q <= kMaxExp10, from the leading bits of 5^q.
[[gnu::always_inline]] inline bool by_leading_bits(uint64_t w, int q, uint64_t* bits) {
  using u128 = unsigned __int128;
  int lz = __builtin_clzll(w);
  uint64_t m = w << lz;
  const vn_pow5_digits& p = vn_pow5(q);
  // u = floor(m * (p.hi:p.lo) / 2^64) lies in [2^126, 2^128); the exact
  // m * 5^q scaled the same way lies in [u, u + 2).  m * p.hi alone is
  // below u by less than 2^64: its top 64 bits are short by at most one,
  // which matters only when the bits under the kept ones are within two of
  // the halfway point, or (at the top bit's border) all ones.
  u128 u = static_cast<u128>(m) * p.hi;
  uint64_t top64 = static_cast<uint64_t>(u >> 64);
  bool unsure = top64 >> 63 ? (top64 & 0x7FF) - 0x3FE <= 2 : (top64 & 0x3FF) - 0x1FE <= 2 || (top64 & 0x3FF) >= 0x3FE;
  if (unsure) u += static_cast<uint64_t>((static_cast<u128>(m) * p.lo) >> 64);
  uint64_t hi = static_cast<uint64_t>(u >> 64), lo = static_cast<uint64_t>(u);
  int top = static_cast<int>(hi >> 63);
  if (!top) {  // one place up: the error bound doubles to 4
    hi = hi << 1 | lo >> 63;
    lo <<= 1;
  }
  uint64_t below = hi & 0x7FF;
  if ((below == 0x3FF && lo >= ~uint64_t{0} - 3) || (below == 0x400 && lo == 0)) return false;
  uint64_t mantissa = (hi >> 11) + (below > 0x400 || (below == 0x400 && lo != 0) ? 1 : 0);
  // The value is u * 2^(64 + q - lz - (127 - floor(log2 5^q))).
  int e2 = q - lz + vn_floor_log2_pow5(q) + 11 + top;
  if (mantissa >> 53) {  // rounded up to the next power of two
    mantissa >>= 1;
    e2++;
  }
  int field = e2 + 52 + 1023;
  if (field < 1 || field > 2046) return false;  // subnormal or overflow
  *bits = static_cast<uint64_t>(field) << 52 | (mantissa & ((uint64_t{1} << 52) - 1));
  return true;
}

// Eight digit characters as their number: pairs, then fours, then the eight
// combined inside one register (the first character is the lowest byte).
inline uint64_t eight_digits(const char* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  v -= 0x3030303030303030;
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FF;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFF;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFF;
}

// The end of a run of digits, looked at four at a time (a character is
// read only when the ones before it are digits, so never past the end).
[[gnu::always_inline]] inline const char* skip_digits(const char* p) {
  while (digit(p[0]) && digit(p[1]) && digit(p[2]) && digit(p[3])) p += 4;
  while (digit(*p)) p++;
  return p;
}

// w followed by the digits [from, to).
[[gnu::always_inline]] inline uint64_t append_digits(uint64_t w, const char* from, const char* to) {
  for (; to - from >= 8; from += 8) w = w * 100000000 + eight_digits(from);
  for (; from < to; from++) w = w * 10 + static_cast<uint64_t>(*from - '0');
  return w;
}

}  // namespace vn_decimal_fast

// True with the bits of the nearest double when `text` (NUL-terminated) is
// a plain number text this path decides; false leaves it to the general way.
// Always inlined: a call from the export would cost the register saves the
// path exists to avoid.
[[gnu::always_inline]] inline bool vn_f64_parse_fast(const char* text, uint64_t* bits) {
  using namespace vn_decimal_fast;
  const char* p = text;
  while (blank(*p)) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  // The digit runs before and after the point, found first so that they
  // are read eight at a time.
  const char* whole = p;
  p = skip_digits(p);
  const char* whole_end = p;
  const char* fraction = p;
  if (*p == '.') {
    fraction = ++p;
    p = skip_digits(p);
  }
  const char* fraction_end = p;
  if (whole_end == whole && fraction_end == fraction) return false;
  int64_t q = fraction - fraction_end;
  if ((*p | 0x20) == 'e') {
    p++;
    bool exp_negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    if (!digit(*p)) return false;
    int64_t e = 0;
    for (; digit(*p); p++)
      if (e < 100000) e = e * 10 + (*p - '0');  // saturates far beyond every double
    q += exp_negative ? -e : e;
  }
  while (blank(*p)) p++;
  if (*p != '\0' || p - text > kTextLimit) return false;
  // Leading zeros add nothing; at most kMaxDigits significant ones remain.
  while (whole < whole_end && *whole == '0') whole++;
  if (whole == whole_end)
    while (fraction < fraction_end && *fraction == '0') fraction++;
  if ((whole_end - whole) + (fraction_end - fraction) > kMaxDigits) return false;
  uint64_t w = append_digits(append_digits(0, whole, whole_end), fraction, fraction_end);
  uint64_t sign = uint64_t{negative} << 63;
  if (w == 0) {
    *bits = sign;
    return true;
  }
  if (w <= uint64_t{1} << 53 && q >= -22 && q <= 22) {
    double v = static_cast<double>(w);
    v = q < 0 ? v / kExactPow10[-q] : v * kExactPow10[q];
    *bits = std::bit_cast<uint64_t>(v) | sign;
    return true;
  }
  if (q < kPow5Min || q > kMaxExp10) return false;
  if (!by_leading_bits(w, static_cast<int>(q), bits)) return false;
  *bits |= sign;
  return true;
}
