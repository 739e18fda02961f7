// How the desktop's peers read us: the program's name, and texts between
// UTF-16 and UTF-8 both ways.
#include <cstdlib>
#include <cstring>

#include "desktop/backend.h"
#include "platform/dl.h"

namespace {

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
  auto* out = static_cast<char*>(malloc(n * 3 + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = t[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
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

bool vnp_utf16_from_utf8(const char* s, size_t n, char16_t** out, int32_t* length) {
  if (n > INT32_MAX / 2) return false;
  auto* u = static_cast<char16_t*>(malloc((n + 1) * sizeof(char16_t)));
  if (u == nullptr) return false;
  int32_t k = 0;
  for (size_t i = 0; i < n;) {
    // Runs of ASCII, eight bytes at a time: long texts are mostly that.
    uint64_t eight;
    while (i + 8 <= n && (memcpy(&eight, s + i, 8), (eight & 0x8080808080808080u) == 0)) {
      for (int j = 0; j < 8; j++) u[k + j] = static_cast<char16_t>(s[i + j]);
      k += 8;
      i += 8;
    }
    if (i >= n) break;
    const auto b = static_cast<uint8_t>(s[i]);
    const int extra = b < 0x80                ? 0
                      : b >= 0xC2 && b < 0xE0 ? 1
                      : b >= 0xE0 && b < 0xF0 ? 2
                      : b >= 0xF0 && b < 0xF5 ? 3
                                              : -1;
    uint32_t c = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < n + (extra == 0 ? 1 : 0);
    for (int j = 1; ok && j <= extra; j++) {
      const auto t = static_cast<uint8_t>(s[i + j]);
      ok = (t & 0xC0) == 0x80;
      c = c << 6 | (t & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      free(u);
      return false;
    }
    if (c >= 0x10000) {
      u[k++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      u[k++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      u[k++] = static_cast<char16_t>(c);
    }
    i += static_cast<size_t>(extra) + 1;
  }
  u[k] = 0;
  *out = u;
  *length = k;
  return true;
}

const char* vnp_shell_program_name(char* buf, size_t cap) {
  size_t n = vnp_program_path(buf, cap);
  if (n == 0) return "program";
  const char* slash = strrchr(buf, '/');
  return slash != nullptr ? slash + 1 : buf;
}
