// Parsing texts into values of the language's scalar kinds.
#include <bit>
#include <cstring>

#include "core/core.h"
#include "core/decimal_fast.h"
#include "core/text.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

struct radix_prefix {
  char letter;
  int base;
};
constexpr radix_prefix kPrefixes[] = {{'x', 16}, {'b', 2}, {'o', 8}};

// The low bytes of the value in memory order, as one store of the width
// (a copy of variable size is a library call).
void store_low_bytes(uint64_t value, int width, void* out) {
  static_assert(std::endian::native == std::endian::little);
  switch (width) {
    case 1: std::memcpy(out, &value, 1); break;
    case 2: std::memcpy(out, &value, 2); break;
    case 4: std::memcpy(out, &value, 4); break;
    default: std::memcpy(out, &value, 8);
  }
}

}  // namespace

int vn_text_parse_integer(const char* text, size_t len, int width, bool is_signed, void* out) {
  size_t i = 0;
  bool negative = false;
  if (i < len && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  if (len - i >= 2 && text[i] == '0') {
    char letter = text[i + 1] | 0x20;
    for (const auto& p : kPrefixes) {
      if (letter == p.letter) {
        base = p.base;
        i += 2;
      }
    }
  }
  if (i == len) return VN_PARSE_SYNTAX;
  int bits = 8 * width;
  uint64_t limit = is_signed ? (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1)
                             : (bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1);
  uint64_t value = 0;
  bool over = false;
  for (; i < len; i++) {
    int d = digit_value(text[i]);
    if (d >= base) return VN_PARSE_SYNTAX;
    if (over) continue;
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      over = true;
    else
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (over || (negative && !is_signed)) return VN_PARSE_RANGE;
  store_low_bytes(negative ? 0 - value : value, width, out);
  return VN_PARSE_OK;
}

bool vn_parse_count(const char* text, bool whole, int64_t* out) {
  const char* p = text;
  while (is_blank(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return false;  // checked per digit, so it cannot overflow
  }
  if (whole && *p != '\0') return false;
  *out = negative ? -value : value;
  return true;
}

namespace {

// Every kind and every text.  It keeps the export's convention so that the
// export can jump here: a call into the normal convention would make the
// export save the ten vector registers that convention lets a callee
// clobber, on every call, even when the text takes the fast path.
__attribute__((noinline)) VN_CALL int64_t parse_any(const char* text, int64_t kind, void* out) {
  if (!text || !out) return VN_PARSE_SYNTAX;
  if (kind == VN_KIND_CHAR) {
    if (text[0] == '\0' || text[1] != '\0') return VN_PARSE_SYNTAX;
    std::memcpy(out, text, 1);
    return VN_PARSE_OK;
  }
  size_t len = strnlen(text, kParseMaxLength + 1);
  if (len > kParseMaxLength) return VN_PARSE_TOO_LONG;
  while (len && is_blank(*text)) {
    text++;
    len--;
  }
  while (len && is_blank(text[len - 1])) len--;
  if (len == 0) return VN_PARSE_SYNTAX;

  if (kind >= VN_KIND_I8 && kind <= VN_KIND_U64) {
    int width = 1 << ((kind - VN_KIND_I8) % 4);
    return vn_text_parse_integer(text, len, width, kind <= VN_KIND_I64, out);
  }
  if (kind == VN_KIND_BOOL) {
    unsigned char b;
    if (vn_text_equal_nocase(text, len, "true"))
      b = 1;
    else if (vn_text_equal_nocase(text, len, "false"))
      b = 0;
    else
      return VN_PARSE_SYNTAX;
    std::memcpy(out, &b, 1);
    return VN_PARSE_OK;
  }
  if (vn_kind_is_float(kind)) {
    uint64_t bits = 0;
    int code = vn_float_from_text(text, len, kind, &bits);
    if (code != VN_PARSE_OK) return code;
    static constexpr int kWidth[] = {1, 1, 2, 2, 4, 8};
    store_low_bytes(bits, kWidth[kind - VN_KIND_E4M3], out);
    return VN_PARSE_OK;
  }
  return VN_PARSE_SYNTAX;
}

}  // namespace

VN_API int64_t vn_text_parse(const char* text, int64_t kind, void* out) {
  uint64_t bits;
  if (kind == VN_KIND_F64 && text && out && vn_f64_parse_fast(text, &bits)) {
    std::memcpy(out, &bits, sizeof bits);
    return VN_PARSE_OK;
  }
  return parse_any(text, kind, out);
}

VN_API int64_t vn_decimal_f64(const char* text, int64_t len, double* out) {
  if (!out) return -1;
  double value;
  if (vn_f64_from_text(text, len, &value, true) != VN_PARSE_OK) return -1;
  *out = value;
  return 0;
}
