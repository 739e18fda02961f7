// Formatting values of the language's scalar kinds as text.
//
// A float is written as the "%.*g" text of the smallest precision that
// parses back to exactly the same bits.  Finding it by printing and parsing
// every precision in turn costs microseconds, so doubles and singles take a
// shortcut: the shortest round-trip digits (std::to_chars) are the "%.*g"
// digits of that precision, except where the value sits on a power of two
// and the gap below it is half the gap above; there the shortcut is checked
// and, when it differs, the search decides.
#include <charconv>
#include <cstring>

#include "core/core.h"
#include "core/text.h"
#include "platform/c_locale.h"

namespace {

constexpr int kTextMax = 96;

uint64_t kind_mask(int64_t kind) {
  switch (kind) {
    case VN_KIND_E4M3:
    case VN_KIND_E5M2: return 0xFF;
    case VN_KIND_F16:
    case VN_KIND_BF16: return 0xFFFF;
    case VN_KIND_F32: return 0xFFFFFFFF;
    default: return ~uint64_t{0};
  }
}

int write_special(double v, char* out) {
  const char* word = v != v ? "nan" : v > 0 ? "inf" : "-inf";
  size_t n = std::strlen(word);
  std::memcpy(out, word, n + 1);
  return static_cast<int>(n);
}

bool is_special(double v) { return v != v || v - v != 0; }

// Digits and exponent of a scientific text "-d.ddde+xx" from std::to_chars.
struct sci_digits {
  bool negative = false;
  char digits[20];
  int count = 0;
  int exp10 = 0;
};

bool read_scientific(const char* text, const char* end, sci_digits* s) {
  const char* p = text;
  if (p < end && *p == '-') {
    s->negative = true;
    p++;
  }
  for (; p < end && *p != 'e'; p++) {
    if (*p == '.') continue;
    if (s->count == 20) return false;
    s->digits[s->count++] = *p;
  }
  if (p == end) return false;
  int e = 0;
  auto r = std::from_chars(p + (p[1] == '+' ? 2 : 1), end, e);
  if (r.ec != std::errc()) return false;
  s->exp10 = e;
  while (s->count > 1 && s->digits[s->count - 1] == '0') s->count--;
  return true;
}

// The text "%.*g" prints at precision P for these digits (no more than P).
int layout_g(const sci_digits& s, int precision, char* out) {
  char* p = out;
  if (s.negative) *p++ = '-';
  int n = s.count, x = s.exp10;
  if (x < -4 || x >= precision) {
    *p++ = s.digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, s.digits + 1, static_cast<size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = x < 0 ? '-' : '+';
    int a = x < 0 ? -x : x;
    if (a < 10) *p++ = '0';
    p = std::to_chars(p, out + kTextMax, a).ptr;
  } else if (x >= 0) {
    for (int i = 0; i <= x; i++) *p++ = i < n ? s.digits[i] : '0';
    if (n > x + 1) {
      *p++ = '.';
      std::memcpy(p, s.digits + x + 1, static_cast<size_t>(n - x - 1));
      p += n - x - 1;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -x - 1; i++) *p++ = '0';
    std::memcpy(p, s.digits, static_cast<size_t>(n));
    p += n;
  }
  *p = '\0';
  return static_cast<int>(p - out);
}

template <typename T>
bool shortest_digits(T v, sci_digits* s) {
  char text[64];
  auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
  return r.ec == std::errc() && read_scientific(text, r.ptr, s);
}

// True when the correctly rounded digits at the shortest length are the
// shortest round-trip digits, so that this length is the "%.*g" answer.
template <typename T>
bool rounded_digits_agree(T v, const sci_digits& shortest) {
  char text[64];
  auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, shortest.count - 1);
  sci_digits rounded;
  if (r.ec != std::errc() || !read_scientific(text, r.ptr, &rounded)) return false;
  return rounded.exp10 == shortest.exp10 && rounded.count == shortest.count &&
         std::memcmp(rounded.digits, shortest.digits, static_cast<size_t>(shortest.count)) == 0;
}

template <typename T>
int format_shortest(T v, bool power_of_two, char* out) {
  sci_digits s;
  if (!shortest_digits(v, &s)) return -1;
  if (power_of_two && !rounded_digits_agree(v, s)) return -1;
  return layout_g(s, s.count, out);
}

}  // namespace

int vn_float_format_by_search(uint64_t bits, int64_t kind, char* out) {
  bits &= kind_mask(kind);
  double v = vn_float_decode(bits, kind);
  if (is_special(v)) return write_special(v, out);
  int length = -1;
  char text[kTextMax];
  for (int precision = 1; precision <= 17; precision++) {
    int n = vnp_c_snprintf(text, sizeof text, "%.*g", precision, v);
    if (n <= 0 || n >= kTextMax) break;
    std::memcpy(out, text, static_cast<size_t>(n) + 1);
    length = n;
    uint64_t back;
    if (vn_float_from_text(text, static_cast<size_t>(n), kind, &back) == VN_PARSE_OK && back == bits) break;
  }
  return length;
}

int vn_float_format(uint64_t bits, int64_t kind, char* out) {
  bits &= kind_mask(kind);
  double v = vn_float_decode(bits, kind);
  if (is_special(v)) return write_special(v, out);
  int n = -1;
  // The gap below a power of two is half the gap above it (not so for the
  // smallest normal exponent, whose lower neighbours are subnormals).
  if (kind == VN_KIND_F64) {
    uint64_t e = (bits >> 52) & 0x7FF;
    n = format_shortest(v, (bits & 0xFFFFFFFFFFFFF) == 0 && e > 1, out);
  } else if (kind == VN_KIND_F32) {
    uint64_t e = (bits >> 23) & 0xFF;
    n = format_shortest(static_cast<float>(v), (bits & 0x7FFFFF) == 0 && e > 1, out);
  }
  return n >= 0 ? n : vn_float_format_by_search(bits, kind, out);
}

VN_API char* vn_text_format(int64_t value, int64_t kind) {
  char text[kTextMax];
  int n = -1;
  if (kind >= VN_KIND_I8 && kind <= VN_KIND_I64) {
    n = static_cast<int>(std::to_chars(text, text + sizeof text, value).ptr - text);
  } else if (kind >= VN_KIND_U8 && kind <= VN_KIND_U64) {
    n = static_cast<int>(std::to_chars(text, text + sizeof text, static_cast<uint64_t>(value)).ptr - text);
  } else if (vn_kind_is_float(kind)) {
    n = vn_float_format(static_cast<uint64_t>(value), kind, text);
  } else if (kind == VN_KIND_BOOL) {
    return vn_text_dup_n(value ? "true" : "false", value ? 4 : 5);
  } else if (kind == VN_KIND_CHAR) {
    text[0] = static_cast<char>(value);
    n = text[0] ? 1 : 0;
  } else if (kind == VN_KIND_TEXT) {
    const char* t = reinterpret_cast<const char*>(static_cast<intptr_t>(value));
    return t ? vn_text_dup_n(t, std::strlen(t)) : nullptr;
  }
  return n >= 0 ? vn_text_dup_n(text, static_cast<size_t>(n)) : nullptr;
}
