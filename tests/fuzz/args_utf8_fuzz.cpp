// Strict UTF-8 validation of arguments and paths against a byte-by-byte
// decoder written from the encoding's definition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/core.h"

// Takes one sequence at a time and fails at the first bad one, so empty input is valid; the fuzz
// entry aborts when vn_utf8_valid disagrees.
static bool reference_valid(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint32_t c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Checked before the loop below so that s[i + k] stays inside n.
    if (!len || i + len > n) return false;
    // For len 2 the mask is 0xFF >> 3 = 0x1F, five payload bits.
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point per length, which rejects overlong forms: C0 80 gives 0, below 0x80.
    static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (vn_utf8_valid(reinterpret_cast<const char*>(data), size) != reference_valid(data, size)) abort();
  return 0;
}
