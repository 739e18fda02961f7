// How the desktop's peers read us: the program's name, and our UTF-16
// texts in UTF-8.
#include <cstdlib>
#include <cstring>

#include "platform/desktop/backend.h"
#include "platform/dl.h"

namespace {

// Encodes UTF-16 text as UTF-8 and cuts the program's path down to its file name. utf8_put writes
// one code point in one to four bytes, unterminated, and returns how many; vnp_utf8_from_utf16
// joins surrogate pairs before calling it and adds the NUL. The converted text is malloc'd for the
// caller to free, whereas the program name is borrowed.
size_t utf8_put(uint32_t c, char* out) {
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

}  // namespace

char* vnp_utf8_from_utf16(const char16_t* t) {
  size_t n = 0;
  while (t[n] != 0) n++;
  // Three bytes per unit is the worst case; a surrogate pair needs four for its two units.
  auto* out = static_cast<char*>(malloc(n * 3 + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = t[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    o += utf8_put(c, out + o);
  }
  out[o] = '\0';
  return out;
}

// The result points into buf or at a literal, so it must not be freed or outlive buf.
const char* vnp_shell_program_name(char* buf, size_t cap) {
  size_t n = vnp_program_path(buf, cap);
  if (n == 0) return "program";
  const char* slash = strrchr(buf, '/');
  return slash != nullptr ? slash + 1 : buf;
}
