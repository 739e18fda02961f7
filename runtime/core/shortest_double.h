// The shortest decimal of a double that parses back to it, closest to the
// double among those of that length (an exact tie goes to the even digits).
//
// A normal double v = c * 2^q has the rounding interval
// [(c - 1/2) * 2^q, (c + 1/2) * 2^q] (its ends included when c is even, as
// parsing rounds ties to even).  With k = floor(log10(2^q)) the interval is
// between 1 and 10 units of 10^k wide, so it holds at most one multiple of
// 10^(k+1): when it does, that one is the answer (and its trailing zeros
// make it shorter still).  Otherwise the answer is s or s + 1 units of 10^k,
// the two that enclose v.  Four times the value and both ends, in units of
// 10^k, come from c times a 126-bit 10^-k rounded up, truncated with any
// lost bits ORed into the last one: that is exact enough for every one of
// the comparisons below (Giulietti's Schubfach method).
//
// Only normal doubles whose significand bits are not all zero come here:
// the gap below a power of two is half the gap above, and the subnormals
// near the bottom need more scale; those go the general way.
#pragma once

#include <cstdint>

#include "core/powers_of_five.h"

struct vn_decimal {
  uint64_t digits;  // up to 17 digits, maybe with trailing zeros
  int exp10;        // value = digits * 10^exp10
};

namespace vn_shortest_detail {

using u128 = unsigned __int128;

// floor(log10(2^e)) for |e| below 1100.
constexpr int floor_log10_pow2(int e) { return static_cast<int>((int64_t{e} * 315653) >> 20); }

// floor(log2(10^e)) = e + floor(log2(5^e)).
constexpr int floor_log2_pow10(int e) { return e + vn_floor_log2_pow5(e); }

// 10^k <= 2^e < 10^(k+1) for every exponent of a normal double, checked
// against the exact binary lengths of the powers of ten.
constexpr bool log10_estimate_holds() {
  for (int e = -1074; e <= 971; e++) {
    int k = floor_log10_pow2(e);
    bool low_ok = k == 0 ? e >= 0 : floor_log2_pow10(k) < e;          // 10^k <= 2^e
    bool high_ok = k + 1 == 0 ? e < 0 : e <= floor_log2_pow10(k + 1);  // 2^e < 10^(k+1)
    if (!low_ok || !high_ok) return false;
  }
  return true;
}
static_assert(log10_estimate_holds());

// floor(g * x / 2^127) for g = g1 * 2^63 + g0, with a 1 ORed in when the
// part cut off is not zero.
inline uint64_t round_to_odd(uint64_t g1, uint64_t g0, uint64_t x) {
  uint64_t x1 = static_cast<uint64_t>((static_cast<u128>(g0) * x) >> 64);
  u128 y = static_cast<u128>(g1) * x;
  uint64_t z = (static_cast<uint64_t>(y) >> 1) + x1;
  uint64_t r = static_cast<uint64_t>(y >> 64) + (z >> 63);
  constexpr uint64_t kLow63 = (uint64_t{1} << 63) - 1;
  return r | (((z & kLow63) + kLow63) >> 63);
}

}  // namespace vn_shortest_detail

// For the bits of a normal double whose significand bits are not all zero
// (the sign is ignored).
inline vn_decimal vn_shortest_double(uint64_t bits) {
  using namespace vn_shortest_detail;
  uint64_t c = (bits & ((uint64_t{1} << 52) - 1)) | uint64_t{1} << 52;
  int q = static_cast<int>((bits >> 52) & 0x7FF) - 1075;
  // A whole number below 2^53 is its own shortest decimal.
  if (q < 0 && q > -53 && (c & ((uint64_t{1} << -q) - 1)) == 0) return {c >> -q, 0};

  uint64_t even = (c & 1) == 0 ? 1 : 0;  // the interval's ends belong to it
  int k = floor_log10_pow2(q);
  int h = q + floor_log2_pow10(-k) + 2;  // 1 to 4
  // 10^-k to 126 bits, rounded up: the table's 128 leading bits of 5^-k
  // (the same digits as 10^-k) cut by two, plus one.
  const vn_pow5_digits& p = vn_pow5(-k);
  u128 g = ((static_cast<u128>(p.hi) << 64 | p.lo) >> 2) + 1;
  uint64_t g1 = static_cast<uint64_t>(g >> 63), g0 = static_cast<uint64_t>(g) & ((uint64_t{1} << 63) - 1);
  uint64_t cb = c << 2;
  uint64_t vb = round_to_odd(g1, g0, cb << h);
  uint64_t vbl = round_to_odd(g1, g0, (cb - 2) << h);
  uint64_t vbr = round_to_odd(g1, g0, (cb + 2) << h);
  // In the interval: vbl <= 4x <= vbr, the ends only for even c.
  auto inside_low = [&](uint64_t x) { return vbl + 1 - even <= x << 2; };
  auto inside_high = [&](uint64_t x) { return (x << 2) + 1 - even <= vbr; };

  uint64_t s = vb >> 2;
  if (s >= 100) {
    uint64_t below10 = s / 10 * 10, above10 = below10 + 10;
    bool low = inside_low(below10), high = inside_high(above10);
    if (low != high) return {low ? below10 : above10, k};
  }
  uint64_t t = s + 1;
  bool low = inside_low(s), high = inside_high(t);
  if (low != high) return {low ? s : t, k};
  // Both inside: the nearer one, the even one on a tie.
  int64_t from_middle = static_cast<int64_t>(vb - ((s + t) << 1));
  return {from_middle < 0 || (from_middle == 0 && (s & 1) == 0) ? s : t, k};
}
