// Arbitrary texts through the parser of every kind; doubles and singles
// must agree with the C library's correctly rounded strtod and strtof, and
// every float the parser accepts must format back to a text that parses to
// the same bits.
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/text.h"

namespace {

bool plain_number(const std::string& t) {
  // The C library also reads hex floats, "infinity", "nan(...)": compare only decimal digits.
  for (char c : t)
    if (!(c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9') || c == ' ' ||
          (c >= '\t' && c <= '\r')))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as programs pass texts
  for (int64_t kind = 0; kind <= 18; kind++) {
    unsigned char out[8] = {};
    int64_t code = vn_text_parse(text.c_str(), kind, out);
    if (code < 0 || code > 3) __builtin_trap();
    if (code != 0 || !vn_kind_is_float(kind)) continue;
    uint64_t bits = 0;
    std::memcpy(&bits, out, 8);
    if (plain_number(text) && kind == VN_KIND_F64) {
      double want = strtod(text.c_str(), nullptr);
      if (std::memcmp(&want, out, 8) != 0) __builtin_trap();
    }
    if (plain_number(text) && kind == VN_KIND_F32) {
      float want = strtof(text.c_str(), nullptr);
      if (std::memcmp(&want, out, 4) != 0) __builtin_trap();
    }
    char* back = vn_text_format(static_cast<int64_t>(bits), kind);
    if (!back) __builtin_trap();
    unsigned char again[8] = {};
    if (vn_text_parse(back, kind, again) != 0) __builtin_trap();
    double v = vn_float_decode(bits, kind);
    if (v == v && std::memcmp(out, again, 8) != 0) __builtin_trap();
    vn_native_free(back);
  }
  return 0;
}
