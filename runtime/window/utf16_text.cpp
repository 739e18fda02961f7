// UTF-8 from the UTF-16 text that controls, the clipboard and drops hold.
#include <cstring>

#include "window/window.h"

int64_t vn_fb_utf8_from_utf16(const char16_t* u, int32_t n, char* out, bool strict) {
  int64_t d = 0;
  for (int32_t i = 0; i < n; i++) {
    // Runs of ASCII, four units at a time: long texts are mostly that.
    uint64_t four;
    // The mask is alike in all four 16-bit lanes, so byte order does not matter; it catches any
    // unit of 0x80 or more.
    while (i + 4 <= n && (memcpy(&four, u + i, 8), (four & 0xFF80FF80FF80FF80u) == 0)) {
      if (out != nullptr)
        for (int k = 0; k < 4; k++) out[d + k] = static_cast<char>(u[i + k]);
      d += 4;
      i += 4;
    }
    // The run above may have reached the end, where u[i] must not be read.
    if (i >= n) break;
    uint32_t c = u[i];
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; ++i consumes the low half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
    else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return -1;
      c = 0xFFFD;
    }
    const int bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (out != nullptr) {
      static constexpr uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
      char* p = out + d;
      // Filling from the last byte back, six bits each, leaves the lead byte's bits in c: U+20AC
      // becomes E2 82 AC.
      for (int k = bytes - 1; k > 0; k--) {
        p[k] = static_cast<char>(0x80 | (c & 0x3F));
        c >>= 6;
      }
      p[0] = static_cast<char>(bytes == 1 ? c : (kLead[bytes] | c));
    }
    d += bytes;
  }
  return d;
}

int64_t vn_fb_utf16_to_buffer(const char16_t* u, int32_t n, char* buffer, int64_t size, bool strict) {
  // Measuring first leaves the buffer untouched when the text is refused or too long.
  const int64_t d = vn_fb_utf8_from_utf16(u, n, nullptr, strict);
  if (d < 0) return -1;
  if (buffer == nullptr) return d;
  if (size < d + 1) return -2;
  vn_fb_utf8_from_utf16(u, n, buffer, strict);
  buffer[d] = '\0';
  return d;
}

bool vn_fb_buffer_valid(char* buffer, int64_t size) {
  // Null goes only with size 0, so a non-null buffer has room for the NUL.
  if (size < 0 || size > 2147483647 || (buffer == nullptr) != (size == 0)) return false;
  if (buffer != nullptr) buffer[0] = '\0';
  return true;
}
