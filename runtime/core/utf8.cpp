// Strict UTF-8: the one decoder behind path and argument validation and the
// tokenizer.
#include <cstring>

#include "core/core.h"

namespace {

// The well-formed sequences by their first byte, as Unicode lists them: the
// length and the range of the second byte.  The narrowed ranges are what
// refuse overlong forms, surrogates and code points above U+10FFFF; every
// later byte is 80..BF.  Bytes 80..C1 and F5..FF lead nothing.
struct LeadRow {
  uint8_t first, last, length, lo, hi;
};
constexpr LeadRow kLeadRows[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF},  // U+0080..U+07FF
    {0xE0, 0xE0, 3, 0xA0, 0xBF},  // U+0800..U+0FFF (below A0: overlong)
    {0xE1, 0xEC, 3, 0x80, 0xBF},  // U+1000..U+CFFF
    {0xED, 0xED, 3, 0x80, 0x9F},  // U+D000..U+D7FF (above 9F: surrogates)
    {0xEE, 0xEF, 3, 0x80, 0xBF},  // U+E000..U+FFFF
    {0xF0, 0xF0, 4, 0x90, 0xBF},  // U+10000..U+3FFFF (below 90: overlong)
    {0xF1, 0xF3, 4, 0x80, 0xBF},  // U+40000..U+FFFFF
    {0xF4, 0xF4, 4, 0x80, 0x8F},  // U+100000..U+10FFFF (above 8F: too high)
};

// The rows spread over all 256 first bytes; length 0 where none applies.
struct Lead {
  uint8_t length, lo, hi;
};
struct LeadTable {
  Lead byte[256];
};
constexpr LeadTable lead_table() {
  LeadTable t{};
  for (const LeadRow& r : kLeadRows)
    for (unsigned b = r.first; b <= r.last; b++) t.byte[b] = Lead{r.length, r.lo, r.hi};
  return t;
}
constexpr LeadTable kLead = lead_table();

}  // namespace

int vn_utf8_next(const uint8_t* s, size_t avail, uint32_t* cp) {
  if (avail == 0) return 0;
  const uint8_t b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  const Lead l = kLead.byte[b0];
  if (l.length == 0 || avail < l.length || s[1] < l.lo || s[1] > l.hi) return 0;
  uint32_t v = b0 & (0x7Fu >> l.length);
  for (int i = 1; i < l.length; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3Fu);
  }
  *cp = v;
  return l.length;
}

bool vn_utf8_valid(const char* text, size_t len) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  size_t i = 0;
  while (i < len) {
    // Eight ASCII bytes at a time: the common case for paths and arguments.
    if (i + 8 <= len) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    uint32_t cp;
    const int n = vn_utf8_next(s + i, len - i, &cp);
    if (n == 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}
