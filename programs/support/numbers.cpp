// Integers to decimal text, and doubles to integers.
#include <cmath>

#include "support/gen.h"

int64_t gen_digits_backward(uint64_t magnitude, char* end) {
  int64_t n = 0;
  do {
    *--end = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    n++;
  } while (magnitude != 0);
  return n;
}

GEN_FN char* gen_int_to_str(int64_t value) {
  // The smallest value's magnitude has no positive counterpart.
  if (value == INT64_MIN) return gen_str_dup("-9223372036854775808");
  char digits[24];
  const int64_t negative = value < 0 ? 1 : 0;
  const int64_t n = gen_digits_backward(static_cast<uint64_t>(negative ? -value : value), digits + 24);
  char* out = gen_str_alloc(n + negative);
  if (out == nullptr) return nullptr;
  if (negative) out[0] = '-';
  gen_str_copy_n(out + negative, digits + 24 - n, n);
  return out;
}

GEN_FN int64_t gen_f64_to_i64(int64_t bits) {
  const double d = gen_double(bits);
  // 2^63 is exact as a double; everything outside [-2^63, 2^63) and NaN
  // has no signed 64-bit value.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(d) || d < -kTwo63 || d >= kTwo63) return INT64_MIN;
  return static_cast<int64_t>(d);
}
