// 64-bit bit operations.
#include <gtest/gtest.h>

#include "vnrt/core.h"

// Zero has no set bit to find, so both zero counts must give the full width, 64. In
// 0x00F0000000000000 the set bits are 52 to 55, hence 8 leading zeros, 52 trailing and 4 ones.
TEST(Bits, CountsAndSwaps) {
  struct {
    uint64_t v;
    int64_t clz, ctz, popcnt;
    uint64_t bswap;
  } cases[] = {
      {0, 64, 64, 0, 0},
      {1, 63, 0, 1, 0x0100000000000000},
      {0x8000000000000000, 0, 63, 1, 0x80},
      {0xFFFFFFFFFFFFFFFF, 0, 0, 64, 0xFFFFFFFFFFFFFFFF},
      {0x0123456789ABCDEF, 7, 0, 32, 0xEFCDAB8967452301},
      {0x00F0000000000000, 8, 52, 4, 0xF000},
  };
  for (const auto& c : cases) {
    int64_t v = static_cast<int64_t>(c.v);
    EXPECT_EQ(vn_bit_clz(v), c.clz) << std::hex << c.v;
    EXPECT_EQ(vn_bit_ctz(v), c.ctz) << std::hex << c.v;
    EXPECT_EQ(vn_bit_popcnt(v), c.popcnt) << std::hex << c.v;
    EXPECT_EQ(static_cast<uint64_t>(vn_bit_bswap(v)), c.bswap) << std::hex << c.v;
  }
}

// A count of 65 acts as 1 and -1 as 63, so rotating 1 left by -1 gives the top bit and rotating it
// right by -1 gives 2. INT64_MIN is a multiple of 64 and leaves the value alone, which a plain
// negation of the count could not handle.
TEST(Bits, RotationsTakeTheCountModulo64) {
  struct {
    uint64_t v;
    int64_t count;
    uint64_t left, right;
  } cases[] = {
      {1, 65, 2, 0x8000000000000000},
      {1, 0, 1, 1},
      {1, 64, 1, 1},
      {1, -1, 0x8000000000000000, 2},
      {0x8000000000000001, 1, 3, 0xC000000000000000},
      {0x0123456789ABCDEF, 16, 0x456789ABCDEF0123, 0xCDEF0123456789AB},
      {0x0123456789ABCDEF, INT64_MIN, 0x0123456789ABCDEF, 0x0123456789ABCDEF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint64_t>(vn_bit_rotl(static_cast<int64_t>(c.v), c.count)), c.left) << c.count;
    EXPECT_EQ(static_cast<uint64_t>(vn_bit_rotr(static_cast<int64_t>(c.v), c.count)), c.right) << c.count;
  }
}
