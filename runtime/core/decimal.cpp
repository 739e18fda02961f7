// Decimal number texts: scanning, conversion to double, and conversion to
// the narrower float kinds with a single rounding.
//
// A narrower kind cannot be reached by rounding the text to a double and the
// double again to the kind: when the double lands exactly halfway between two
// values of the kind, the text itself may lie a hair above or below that
// point, and only the text knows which.  Every such halfway point is a double,
// so the nearest double is right everywhere else; at a halfway point the
// digits are compared with the point's exact decimal expansion.
//
// std::from_chars gives the nearest double or single of a text exactly and
// without a locale; what it does not decide (results out of range, texts
// outside its syntax) takes the slower road through the C library.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/text.h"
#include "platform/c_locale.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number text taken apart: sign, the significant digits (the first one,
// then two runs that may be separated by the decimal point in the text) and
// the decimal exponent of the first significant digit.
struct decimal_number {
  bool negative = false;
  bool zero = false;  // every digit is 0
  char first = 0;
  const char* run_a = nullptr;
  size_t len_a = 0;
  const char* run_b = nullptr;
  size_t len_b = 0;
  int64_t exp10 = 0;

  size_t digit_count() const { return 1 + len_a + len_b; }
  char digit(size_t i) const {
    if (i == 0) return first;
    i--;
    return i < len_a ? run_a[i] : run_b[i - len_a];
  }
};

int scan(const char* t, size_t len, bool strict, decimal_number* d) {
  size_t i = 0;
  if (i < len && t[i] == '-') {
    d->negative = true;
    i++;
  } else if (i < len && t[i] == '+' && !strict) {
    i++;
  }
  const char* int_digits = t + i;
  while (i < len && is_digit(t[i])) i++;
  size_t n_int = static_cast<size_t>(t + i - int_digits);
  const char* frac_digits = t + i;
  size_t n_frac = 0;
  bool point = i < len && t[i] == '.';
  if (point) {
    frac_digits = t + ++i;
    while (i < len && is_digit(t[i])) i++;
    n_frac = static_cast<size_t>(t + i - frac_digits);
  }
  if (n_int + n_frac == 0) return VN_PARSE_SYNTAX;
  if (strict && (n_int == 0 || (n_int > 1 && int_digits[0] == '0') || (point && n_frac == 0))) return VN_PARSE_SYNTAX;
  int64_t exponent = 0;
  if (i < len && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    bool exp_negative = false;
    if (i < len && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    if (i >= len || !is_digit(t[i])) return VN_PARSE_SYNTAX;
    // Saturate: past this the value is zero or out of range whatever the digits.
    const int64_t cap = static_cast<int64_t>(len) + 4096;
    for (; i < len && is_digit(t[i]); i++) {
      exponent = exponent * 10 + (t[i] - '0');
      if (exponent > cap) exponent = cap;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != len) return VN_PARSE_SYNTAX;

  size_t k = 0;
  while (k < n_int && int_digits[k] == '0') k++;
  if (k < n_int) {
    d->first = int_digits[k];
    d->run_a = int_digits + k + 1;
    d->len_a = n_int - k - 1;
    d->run_b = frac_digits;
    d->len_b = n_frac;
    d->exp10 = exponent + static_cast<int64_t>(n_int - 1 - k);
    return VN_PARSE_OK;
  }
  k = 0;
  while (k < n_frac && frac_digits[k] == '0') k++;
  if (k == n_frac) {
    d->zero = true;
    return VN_PARSE_OK;
  }
  d->first = frac_digits[k];
  d->run_a = frac_digits + k + 1;
  d->len_a = n_frac - k - 1;
  d->exp10 = exponent - static_cast<int64_t>(k + 1);
  return VN_PARSE_OK;
}

// Past these decimal exponents of the first significant digit every float
// kind overflows or underflows, whatever the digits.
constexpr int64_t kMaxExp10 = 4096;

// The nearest value of T to a text of the lenient syntax, when
// std::from_chars decides it: a finite non-zero result from the whole text.
// Its syntax is the lenient one without the leading plus, so a whole text
// it takes is a valid number; a finite non-zero result lies far inside the
// exponent limits.  Zeros and results out of range are left to the rules
// for them.
template <typename T>
bool decided_by_from_chars(const char* text, size_t len, T* out) {
  const char* end = text + len;
  if (len > 1 && text[0] == '+' && text[1] != '-') text++;
  T v;
  auto r = std::from_chars(text, end, v);
  if (r.ec != std::errc() || r.ptr != end || v == 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// The nearest double of a scanned text.
int to_double(const decimal_number& d, double* out) {
  double zero = d.negative ? -0.0 : 0.0;
  if (d.zero) {
    *out = zero;
    return VN_PARSE_OK;
  }
  if (d.exp10 > kMaxExp10) return VN_PARSE_RANGE;
  if (d.exp10 < -kMaxExp10) {
    *out = zero;
    return VN_PARSE_OK;
  }
  // The number rewritten as "d.ddde<exp>" goes through the C library's
  // correctly rounded parser in the "C" locale, which takes any length.
  size_t rest = d.len_a + d.len_b;
  size_t need = rest + 32;
  char small[160];
  char* buf = need <= sizeof small ? small : static_cast<char*>(std::malloc(need));
  if (!buf) return VN_PARSE_TOO_LONG;
  char* p = buf;
  if (d.negative) *p++ = '-';
  *p++ = d.first;
  *p++ = '.';
  if (rest == 0) *p++ = '0';
  std::memcpy(p, d.run_a, d.len_a);
  p += d.len_a;
  if (d.len_b) std::memcpy(p, d.run_b, d.len_b);
  p += d.len_b;
  *p++ = 'e';
  int64_t e = d.exp10;
  if (e < 0) {
    *p++ = '-';
    e = -e;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + e % 10);
    e /= 10;
  } while (e);
  while (n) *p++ = digits[--n];
  *p = '\0';

  int code = VN_PARSE_OK;
  char* end = nullptr;
  double v = vnp_c_strtod(buf, &end);
  if (end != p) {
    code = VN_PARSE_TOO_LONG;
  } else if (std::isinf(v) || std::isnan(v)) {
    code = VN_PARSE_RANGE;
  } else {
    *out = v == 0 ? zero : v;
  }
  if (buf != small) std::free(buf);
  return code;
}

// Exact decimal digits of a positive finite double (at most 767 significant
// digits); returns their count and the exponent of the first one.
int exact_digits(double a, char* out, int64_t* exp10) {
  int e2;
  double frac = std::frexp(a, &e2);
  uint64_t m = static_cast<uint64_t>(std::ldexp(frac, 53));
  int64_t shift = e2 - 53;  // a = m * 2^shift
  // Little-endian base-2^32 number: m * 2^shift, or m * 5^-shift (a times 10^-shift).
  uint32_t limb[96] = {static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32)};
  int n = 2;
  auto multiply = [&](uint32_t f) {
    uint64_t carry = 0;
    for (int i = 0; i < n; i++) {
      uint64_t x = uint64_t{limb[i]} * f + carry;
      limb[i] = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
    if (carry) limb[n++] = static_cast<uint32_t>(carry);
  };
  int64_t scale = 0;
  if (shift >= 0) {
    for (int64_t s = shift; s > 0; s -= 31) multiply(uint32_t{1} << (s < 31 ? s : 31));
  } else {
    for (int64_t s = -shift; s > 0; s -= 13) {
      uint32_t f = 1;
      for (int64_t j = 0; j < (s < 13 ? s : 13); j++) f *= 5;
      multiply(f);
    }
    scale = shift;
  }
  // Base 10^9 chunks, least significant first.
  uint32_t chunk[96];
  int chunks = 0;
  while (n > 0) {
    uint64_t r = 0;
    for (int i = n - 1; i >= 0; i--) {
      uint64_t x = (r << 32) | limb[i];
      limb[i] = static_cast<uint32_t>(x / 1000000000u);
      r = x % 1000000000u;
    }
    chunk[chunks++] = static_cast<uint32_t>(r);
    while (n > 0 && limb[n - 1] == 0) n--;
  }
  int count = 0;
  for (int c = chunks - 1; c >= 0; c--) {
    char nine[9];
    for (int j = 8; j >= 0; j--) {
      nine[j] = static_cast<char>('0' + chunk[c] % 10);
      chunk[c] /= 10;
    }
    for (char ch : nine)
      if (count > 0 || ch != '0') out[count++] = ch;
  }
  *exp10 = count - 1 + scale;
  return count;
}

// Sign of |text| - a for a number text and a positive finite double a.
int compare_magnitude(const char* text, size_t len, double a) {
  decimal_number d;
  scan(text, len, false, &d);
  char digits[800];
  int64_t e;
  int n = exact_digits(a, digits, &e);
  if (d.exp10 != e) return d.exp10 > e ? 1 : -1;
  size_t nd = d.digit_count();
  size_t longest = nd > static_cast<size_t>(n) ? nd : static_cast<size_t>(n);
  for (size_t i = 0; i < longest; i++) {
    char x = i < nd ? d.digit(i) : '0';
    char y = i < static_cast<size_t>(n) ? digits[i] : '0';
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

// The nearest double of a number text.  Lenient texts go to from_chars
// first; strict ones pass the scanner first, as from_chars takes forms the
// strict syntax refuses.
int nearest_double(const char* text, size_t len, bool strict, double* out) {
  if (!strict && decided_by_from_chars(text, len, out)) return VN_PARSE_OK;
  decimal_number d;
  int code = scan(text, len, strict, &d);
  if (code != VN_PARSE_OK) return code;
  if (strict && decided_by_from_chars(text, len, out)) return VN_PARSE_OK;
  return to_double(d, out);
}

// The words a float text may be instead of a number.  NaN is the default
// quiet NaN of the x86 processor (sign set).
struct special_word {
  const char* text;
  size_t len;
  uint64_t bits;
};
constexpr special_word kSpecialWords[] = {{"nan", 3, 0xFFF8000000000000},
                                          {"inf", 3, 0x7FF0000000000000},
                                          {"+inf", 4, 0x7FF0000000000000},
                                          {"-inf", 4, 0xFFF0000000000000}};

}  // namespace

int vn_f64_from_text(const char* text, int64_t len, double* out, bool strict) {
  if (!text || !out || len <= 0) return VN_PARSE_SYNTAX;
  if (static_cast<uint64_t>(len) > kParseMaxLength) return VN_PARSE_TOO_LONG;
  double v = 0;
  int code = nearest_double(text, static_cast<size_t>(len), strict, &v);
  if (code == VN_PARSE_OK) *out = v;
  return code;
}

int vn_float_from_text(const char* text, size_t len, int64_t kind, uint64_t* bits) {
  if (!vn_kind_is_float(kind)) return VN_PARSE_SYNTAX;
  double value = 0;
  bool special = false;
  for (const auto& w : kSpecialWords) {
    if (len == w.len && vn_text_equal_nocase(text, len, w.text)) {
      std::memcpy(&value, &w.bits, sizeof value);
      special = true;
    }
  }
  if (!special) {
    if (len > kParseMaxLength) return VN_PARSE_TOO_LONG;
    // A single rounded once from the digits needs no halfway check.
    float single;
    if (kind == VN_KIND_F32 && decided_by_from_chars(text, len, &single)) {
      *bits = std::bit_cast<uint32_t>(single);
      return VN_PARSE_OK;
    }
    int code = nearest_double(text, len, false, &value);
    if (code != VN_PARSE_OK) return code;
  }
  if (kind == VN_KIND_F64) {  // the nearest double is the answer
    *bits = std::bit_cast<uint64_t>(value);
    return VN_PARSE_OK;
  }
  if (kind == VN_KIND_E5M2 && std::isinf(value)) {
    *bits = value > 0 ? 0x7C : 0xFC;
    return VN_PARSE_OK;
  }
  // The 8-bit kinds refuse what lies beyond their largest finite value
  // rather than saturating; the limit itself is checked against the digits.
  double limit = kind == VN_KIND_E4M3 ? 448.0 : kind == VN_KIND_E5M2 ? 57344.0 : 0.0;
  if (limit != 0 && !std::isnan(value)) {
    double a = std::fabs(value);
    if (a > limit || (a == limit && !special && compare_magnitude(text, len, a) > 0)) return VN_PARSE_RANGE;
  }
  int tie = 0;
  if (!special && vn_float_is_midpoint(value, kind)) tie = compare_magnitude(text, len, std::fabs(value));
  uint64_t encoded = vn_float_encode_tie(value, kind, tie);
  if (std::isfinite(value) && !std::isfinite(vn_float_decode(encoded, kind))) return VN_PARSE_RANGE;
  *bits = encoded;
  return VN_PARSE_OK;
}
