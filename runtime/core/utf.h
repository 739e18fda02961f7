// The one UTF-8 and UTF-16 codec of the runtime: the strict UTF-8 decoder
// behind path and argument validation, the tokenizer and every conversion
// to UTF-16, and the small encoders and surrogate rules around it.
#pragma once

#include <cstddef>
#include <cstdint>

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequence.
//
// The length 1 to 4 of the character at s (avail bytes there) with its code
// point in *cp, or 0 when it is invalid or cut short.
int vn_utf8_next(const uint8_t* s, size_t avail, uint32_t* cp);
// The same for text that should be valid but is not checked: an invalid or
// cut-short byte reads as U+FFFD and is skipped alone.  0 only when avail is.
int vn_utf8_next_lenient(const uint8_t* s, size_t avail, uint32_t* cp);
// Whether all `len` bytes are such characters; NUL counts as one.
bool vn_utf8_valid(const char* text, size_t len);
// The 1 to 4 bytes of code point cp (at most U+10FFFF) at out.
int vn_utf8_put(uint32_t cp, char* out);

// UTF-16 surrogates: a high one (D800..DBFF) and a low one (DC00..DFFF)
// make one character above the basic plane.
constexpr bool vn_utf16_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool vn_utf16_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr bool vn_utf16_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }
constexpr uint32_t vn_utf16_join(uint32_t high, uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
// The units of a code point at out (room for two): 1, or 2 for a surrogate
// pair.  Anything above U+10FFFF is written as U+FFFD.
constexpr int vn_utf16_put(uint32_t cp, char16_t* out) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  if (cp > 0x10FFFF) {
    out[0] = u'\uFFFD';
    return 1;
  }
  out[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  return 2;
}
// The character at s (avail units there): a surrogate pair joined (2), or
// one unit as it is (1), a lone surrogate included; 0 when avail is.
constexpr int vn_utf16_next(const char16_t* s, size_t avail, uint32_t* cp) {
  if (avail == 0) return 0;
  if (avail > 1 && vn_utf16_high(s[0]) && vn_utf16_low(s[1])) {
    *cp = vn_utf16_join(s[0], s[1]);
    return 2;
  }
  *cp = s[0];
  return 1;
}

// Strict UTF-8 (n bytes) to UTF-16 at out: the number of units written (no
// terminator), or -1 when the text is invalid or needs more than cap units.
// Never more units than bytes.
int64_t vn_utf16_from_utf8(const char* s, size_t n, char16_t* out, size_t cap);
