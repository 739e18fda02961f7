// Powers of five for the fast decimal conversions of doubles: 5^e for e from
// kPow5Min to kPow5Max as its leading 128 binary digits (top bit set,
// rounded down), so that 5^e = (hi * 2^64 + lo + f) * 2^(e2 - 127) with
// 0 <= f < 1 and e2 = floor(log2(5^e)).  The same digits serve 10^e, which
// differs from 5^e only by a power of two.
//
// The table is worked out at compile time with exact big-number arithmetic:
// 5^e by repeated multiplication for e >= 0, and floor(2^N / 5^-e) by
// repeated division (a floor of a floor is the floor) for e < 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Parsing reaches down to 10^-342 (nineteen digits times it is still below
// the least double); formatting reaches up to 10^324 (the least subnormal
// scaled to seventeen digits).
constexpr int kPow5Min = -342, kPow5Max = 324;

struct vn_pow5_digits {
  uint64_t hi, lo;
};

// floor(log2(5^e)) for every e of the table (checked below against the
// exact numbers).
constexpr int vn_floor_log2_pow5(int e) { return (e * 1217359) >> 19; }

namespace vn_pow5_detail {

constexpr int kLimbs = 16;        // 1024 bits: 5^324 has 753, 2^kDividend / 5^342 has 206
constexpr int kDividend = 1000;   // the power of two the negative powers are cut from

struct big {
  uint64_t limb[kLimbs] = {};  // least significant first
};

constexpr int top_bit(const big& b) {
  for (int i = kLimbs - 1; i >= 0; i--)
    if (b.limb[i]) return 64 * i + 63 - __builtin_clzll(b.limb[i]);
  return -1;
}

constexpr uint64_t bit_range(const big& b, int from) {  // 64 bits from bit `from` up
  uint64_t r = 0;
  for (int k = 0; k < 64; k++) {
    int at = from + k;
    if (at >= 0 && at < 64 * kLimbs && ((b.limb[at / 64] >> (at % 64)) & 1)) r |= uint64_t{1} << k;
  }
  return r;
}

// The leading 128 bits of b (b has at least 128).
constexpr vn_pow5_digits leading(const big& b) {
  int top = top_bit(b);
  return {bit_range(b, top - 63), bit_range(b, top - 127)};
}

struct table {
  std::array<vn_pow5_digits, kPow5Max - kPow5Min + 1> digits{};
  bool exponents_agree = true;  // vn_floor_log2_pow5 matches every entry
};

constexpr table make() {
  table t;
  big b;
  b.limb[0] = 1;
  for (int e = 0; e <= kPow5Max; e++) {
    // Below 2^128 the number is shifted up to put its top bit at 127.
    big shifted = b;
    for (int s = top_bit(b); s < 127; s++) {
      uint64_t carry = 0;
      for (auto& l : shifted.limb) {
        uint64_t next = l >> 63;
        l = l << 1 | carry;
        carry = next;
      }
    }
    t.digits[static_cast<size_t>(e - kPow5Min)] = leading(shifted);
    if (vn_floor_log2_pow5(e) != top_bit(b)) t.exponents_agree = false;
    uint64_t carry = 0;
    for (auto& l : b.limb) {
      unsigned __int128 x = static_cast<unsigned __int128>(l) * 5 + carry;
      l = static_cast<uint64_t>(x);
      carry = static_cast<uint64_t>(x >> 64);
    }
  }
  b = big{};
  b.limb[kDividend / 64] = uint64_t{1} << (kDividend % 64);
  for (int m = 1; m <= -kPow5Min; m++) {
    unsigned __int128 rest = 0;
    for (int i = kLimbs - 1; i >= 0; i--) {
      unsigned __int128 x = rest << 64 | b.limb[i];
      b.limb[i] = static_cast<uint64_t>(x / 5);
      rest = x % 5;
    }
    t.digits[static_cast<size_t>(-m - kPow5Min)] = leading(b);
    if (vn_floor_log2_pow5(-m) != top_bit(b) - kDividend) t.exponents_agree = false;
  }
  return t;
}

inline constexpr table kTable = make();
static_assert(kTable.exponents_agree, "floor(log2(5^e)) estimate is off somewhere in the table");
static_assert(kTable.digits[-kPow5Min].hi == uint64_t{1} << 63 && kTable.digits[-kPow5Min].lo == 0);  // 5^0
static_assert(kTable.digits[1 - kPow5Min].hi == uint64_t{5} << 61);                                   // 5^1

}  // namespace vn_pow5_detail

inline const vn_pow5_digits& vn_pow5(int e) { return vn_pow5_detail::kTable.digits[static_cast<size_t>(e - kPow5Min)]; }
