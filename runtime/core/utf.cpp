// Strict UTF-8: the one decoder behind path and argument validation, the
// tokenizer and the conversions to UTF-16, and its encoder.
#include "core/utf.h"

#include <cstring>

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

int vn_utf8_next_lenient(const uint8_t* s, size_t avail, uint32_t* cp) {
  if (avail == 0) return 0;
  const int n = vn_utf8_next(s, avail, cp);
  if (n > 0) return n;
  *cp = 0xFFFD;
  return 1;
}

int vn_utf8_put(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

int64_t vn_utf16_from_utf8(const char* text, size_t n, char16_t* out, size_t cap) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    // Runs of ASCII, eight bytes at a time: long texts are mostly that.
    uint64_t eight;
    while (i + 8 <= n && k + 8 <= cap && (std::memcpy(&eight, s + i, 8), (eight & 0x8080808080808080u) == 0)) {
      for (int j = 0; j < 8; j++) out[k + j] = static_cast<char16_t>(s[i + j]);
      k += 8;
      i += 8;
    }
    if (i >= n) break;
    uint32_t cp;
    const int len = vn_utf8_next(s + i, n - i, &cp);
    if (len == 0 || k + (cp >= 0x10000 ? 2 : 1) > cap) return -1;
    k += static_cast<size_t>(vn_utf16_put(cp, out + k));
    i += static_cast<size_t>(len);
  }
  return static_cast<int64_t>(k);
}
