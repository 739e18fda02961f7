// Bit operations on 64-bit words.
#include "core/core.h"

VN_API int64_t vn_bit_bswap(int64_t v) { return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(v))); }

// The builtin is undefined for zero, so the full width of 64 is answered separately.
VN_API int64_t vn_bit_clz(int64_t v) { return v ? __builtin_clzll(static_cast<uint64_t>(v)) : 64; }

VN_API int64_t vn_bit_ctz(int64_t v) { return v ? __builtin_ctzll(static_cast<uint64_t>(v)) : 64; }

VN_API int64_t vn_bit_popcnt(int64_t v) { return __builtin_popcountll(static_cast<uint64_t>(v)); }

VN_API int64_t vn_bit_rotl(int64_t v, int64_t count) {
  uint64_t x = static_cast<uint64_t>(v);
  // The mask keeps the low six bits, so 65 rotates by 1 and -1 by 63, which equals rotating right
  // by 1.
  unsigned n = static_cast<unsigned>(count & 63);
  // A zero count must skip the shifts, as shifting by 64 is undefined.
  return static_cast<int64_t>(n ? (x << n) | (x >> (64 - n)) : x);
}

VN_API int64_t vn_bit_rotr(int64_t v, int64_t count) {
  uint64_t x = static_cast<uint64_t>(v);
  unsigned n = static_cast<unsigned>(count & 63);
  return static_cast<int64_t>(n ? (x >> n) | (x << (64 - n)) : x);
}
