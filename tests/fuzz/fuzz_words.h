// Signed 64-bit words drawn from a fuzz input: a byte holding a small
// signed value (-64 .. 63) or, with its top bit set, the eight bytes that
// follow as one full word.  Past the end every word is 0.
#pragma once

#include <cstddef>
#include <cstdint>

struct vn_fuzz_words {
  const uint8_t* data;
  size_t size, at;
  int64_t word() {
    if (at >= size) return 0;
    const uint8_t b = data[at++];
    if (!(b & 0x80)) return static_cast<int8_t>(b << 1) >> 1;
    uint64_t v = 0;
    for (int i = 0; i < 8 && at < size; i++) v |= uint64_t{data[at++]} << (8 * i);
    return static_cast<int64_t>(v);
  }
};
