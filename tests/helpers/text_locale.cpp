// Selects the locale named by the environment, then formats and parses
// numbers through the runtime; prints what the C library and the runtime did.
#include <clocale>
#include <cstdio>
#include <cstring>

#include "vnrt.h"

int main() {
  if (!std::setlocale(LC_ALL, "")) return 2;
  std::printf("libc %g\n", 1.5);
  double d = 1.5;
  int64_t bits;
  std::memcpy(&bits, &d, 8);
  char* t = vn_text_format(bits, 14);
  std::printf("format %s\n", t);
  vn_native_free(t);
  t = vn_text_format(0x3E00, 11);  // half 1.5, written by trying precisions with printf
  std::printf("half %s\n", t);
  vn_native_free(t);
  double back = 0;
  int64_t code = vn_text_parse("2.25", 14, &back);
  std::printf("parse %lld %.2f\n", static_cast<long long>(code), back);
  std::printf("comma %lld\n", static_cast<long long>(vn_text_parse("2,25", 14, &back)));
  float f = 0;
  code = vn_text_parse("0.1", 13, &f);
  std::printf("single %lld\n", static_cast<long long>(code));
  return 0;
}
