// The safety check on rich text from outside: RTF that would embed
// objects, pictures, raw bytes or files, or nest without bound, is refused
// before the rich document reads it.
#include <cstring>

#include "window/rtf.h"

namespace {

// Control words that would embed objects, pictures, raw bytes or files.
constexpr const char* kRefused[] = {"object", "objdata", "objlink", "pict", "bin", "file", "filetbl"};
constexpr int32_t kMaxDepth = 128;

bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool is_blank(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Control words are matched without regard to ASCII case (the refused ones
// are all lower-case letters).
bool refused_word(const char* w, size_t n) {
  for (const char* r : kRefused) {
    size_t i = 0;
    while (i < n && r[i] != '\0' && (static_cast<unsigned char>(w[i]) | 0x20) == static_cast<unsigned char>(r[i])) i++;
    if (i == n && r[i] == '\0') return true;
  }
  return false;
}

}  // namespace

bool vn_fb_rtf_is_safe(const char* data, size_t n) {
  if (data == nullptr || n < 7 || memcmp(data, "{\\rtf1", 6) != 0) return false;
  if (data[6] >= '0' && data[6] <= '9') return false;
  if (memchr(data, 0, n) != nullptr) return false;
  int32_t depth = 1;
  size_t i = 1;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\\') {
      if (i + 1 >= n) return false;
      unsigned char next = static_cast<unsigned char>(data[i + 1]);
      if (next == '\'') {
        if (i + 3 >= n || !is_hex(static_cast<unsigned char>(data[i + 2])) ||
            !is_hex(static_cast<unsigned char>(data[i + 3])))
          return false;
        i += 4;
      } else if (is_letter(next)) {
        size_t start = i + 1, end = start;
        while (end < n && is_letter(static_cast<unsigned char>(data[end]))) end++;
        if (refused_word(data + start, end - start)) return false;
        i = end;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == '}') {
      if (--depth == 0) {
        for (size_t k = i + 1; k < n; k++)
          if (!is_blank(static_cast<unsigned char>(data[k]))) return false;
        return true;
      }
    }
    i++;
  }
  return false;
}

int32_t vn_rtf_import_check(const char* data, int64_t length, size_t* n) {
  *n = 0;
  if (data == nullptr || length < 1) return -1;
  if (length > kVnRtfMaxImport) return -2;
  size_t k = static_cast<size_t>(length);
  // Callers often count the C string's terminator.
  if (data[k - 1] == 0) k--;
  while (k > 0 && is_blank(static_cast<unsigned char>(data[k - 1]))) k--;
  if (!vn_fb_rtf_is_safe(data, k)) return -1;
  *n = k;
  return 0;
}
