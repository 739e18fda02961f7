// Formatting values of the language's scalar kinds as text.
//
// A float is written as the "%.*g" text of the smallest precision that
// parses back to exactly the same bits.  Finding it by printing and parsing
// every precision in turn costs microseconds, so doubles and singles take a
// shortcut: the shortest round-trip digits are the "%.*g" digits of that
// precision, except where the value sits on a power of two and the gap below
// it is half the gap above; there the shortcut is checked and, when it
// differs, the search decides.  Normal doubles off the powers of two get
// their digits from our own shortest-decimal core; the rest, and singles,
// from std::to_chars.
//
// Half and bfloat16 values have so few significant bits that the text is
// worked out exactly instead: for each precision the "%.*g" digits (the
// value rounded half to even) and whether they fall inside the range of
// texts that parse back to the same bits, with 128-bit integers.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "core/shortest_double.h"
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

// "00" to "99".
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
// The text "%.*g" prints at precision P for these digits (no more than P).
int layout_g(const sci_digits& s, int precision, char* out) {
  char* p = out;
  if (s.negative) *p++ = '-';
  int n = s.count, x = s.exp10;
  if (x < -4 || x >= precision) {
    *p++ = s.digits[0];
    if (n > 1) {
      *p++ = '.';
      // A copy of fixed size (a shortest double has at most 17 digits):
      // what lands past the digits is written over.
      std::memcpy(p, s.digits + 1, 16);
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = x < 0 ? '-' : '+';
    int a = x < 0 ? -x : x;
    if (a >= 100) {
      *p++ = static_cast<char>('0' + a / 100);
      a %= 100;
    }
    std::memcpy(p, kDigitPairs + 2 * a, 2);
    p += 2;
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

// 10^0 to 10^18.
constexpr uint64_t kPow10U64[] = {1,
                                  10,
                                  100,
                                  1000,
                                  10000,
                                  100000,
                                  1000000,
                                  10000000,
                                  100000000,
                                  1000000000,
                                  10000000000,
                                  100000000000,
                                  1000000000000,
                                  10000000000000,
                                  100000000000000,
                                  1000000000000000,
                                  10000000000000000,
                                  100000000000000000,
                                  1000000000000000000};

using u128 = unsigned __int128;

// The eight decimal characters of v < 10^8, the first in the lowest byte:
// split in halves, quarters and digits inside the register (x * 10486 >> 20
// is x / 100 below 10^4, x * 103 >> 10 is x / 10 below 100).
uint64_t eight_characters(uint64_t v) {
  uint64_t halves = v / 10000 | (v % 10000) << 32;
  uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007F;
  uint64_t quarters = hundreds | (halves - hundreds * 100) << 16;
  uint64_t tens = ((quarters * 103) >> 10) & 0x000F000F000F000F;
  uint64_t digits = tens | (quarters - tens * 10) << 8;
  return digits + 0x3030303030303030;
}

// A decimal of at most 17 digits as layout_g takes it, trailing zeros dropped.
void decimal_digits(vn_decimal d, bool negative, sci_digits* s) {
  uint64_t f = d.digits;
  int x = d.exp10;
  while (f % 100000000 == 0) {
    f /= 100000000;
    x += 8;
  }
  for (int step : {4, 2, 1}) {
    if (f % kPow10U64[step] == 0) {
      f /= kPow10U64[step];
      x += step;
    }
  }
  // Digit count: from the binary length, then one comparison.
  int n = ((64 - __builtin_clzll(f)) * 1233) >> 12;
  n += f >= kPow10U64[n] ? 1 : 0;
  s->negative = negative;
  s->count = n;
  s->exp10 = x + n - 1;
  // The seventeen places as a first character and sixteen in a register,
  // shifted so that the n wanted end up first, then stored in two pieces
  // (layout_g reads them back in the same pieces, so the stores forward).
  uint64_t upper = f / 100000000;
  char first = static_cast<char>('0' + upper / 100000000);
  u128 rest = eight_characters(upper % 100000000) | static_cast<u128>(eight_characters(f % 100000000)) << 64;
  if (n < 17) {
    rest >>= 8 * (16 - n);
    first = static_cast<char>(rest);
    rest >>= 8;
  }
  s->digits[0] = first;
  std::memcpy(s->digits + 1, &rest, 16);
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


// The 16-bit kinds are written from their digits on a grid of seven
// significant decimal digits: a half needs at most five to parse back and a
// bfloat16 at most four, so precisions up to six are tried.
constexpr int kGridDigits = 7;
constexpr uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// Grid exponents run from -32 (the largest bfloat16) to 47 (the least);
// 5^47 times a 14-bit number still fits in 128 bits.
constexpr int kMinGridExp = -32, kMaxGridExp = 47;

constexpr auto kPow5 = [] {
  std::array<u128, kMaxGridExp + 1> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); i++) p[i] = p[i - 1] * 5;
  return p;
}();

// 10^k as doubles for estimates, within a few units of the last place.
constexpr auto kPow10 = [] {
  std::array<double, 1 - kMinGridExp> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); i++) p[i] = p[i - 1] * 10;
  return p;
}();

// Sign of x * 2^k - y, for k >= 0.
int compare_shifted(u128 x, int k, u128 y) {
  if (x == 0) return y ? -1 : 0;
  if (k >= 128 || x > (~u128{0} >> k)) return 1;
  x <<= k;
  return x > y ? 1 : x < y ? -1 : 0;
}

// Sign of a * 10^s - b * 2^t: both sides as whole numbers times powers of two.
int compare(uint64_t a, int s, uint64_t b, int t) {
  u128 x = a, y = b;
  if (s >= 0)
    x *= kPow5[s];
  else
    y *= kPow5[-s];
  return s >= t ? compare_shifted(x, s - t, y) : -compare_shifted(y, t - s, x);
}

// A number b * 2^t on the decimal grid of 10^-k: the whole units below it,
// and whether it lies on a unit.
struct grid_point {
  uint64_t floor;
  bool exact;
};

// For k >= 0 the point is b * 5^k * 2^(t + k), worked out exactly (the
// shift stays under 90 for the 16-bit kinds).  Above the grid's top digit
// (k < 0, bfloat16 values from 10^7) dividing by 5^-k would cost more than
// an estimate from the point as a double, whose error is far below the
// margin: only an estimate next to a whole unit needs the exact comparison.
grid_point to_grid(uint64_t b, int t, int k, double point) {
  if (k >= 0) {
    u128 n = u128{b} * kPow5[k];
    int shift = t + k;
    if (shift >= 0) return {static_cast<uint64_t>(n << shift), true};
    if (shift <= -128) return {0, n == 0};
    return {static_cast<uint64_t>(n >> -shift), (n & ((u128{1} << -shift) - 1)) == 0};
  }
  constexpr double kMargin = 1e-6;
  double estimate = point / kPow10[-k];
  auto q = static_cast<uint64_t>(estimate);
  double f = estimate - static_cast<double>(q);
  if (f > kMargin && f < 1 - kMargin) return {q, false};
  if (compare(q, -k, b, t) > 0)
    q--;
  else if (compare(q + 1, -k, b, t) <= 0)
    q++;
  return {q, compare(q, -k, b, t) == 0};
}

// The "%.*g" text of the least precision that parses back to the bits: the
// value's digits rounded half to even, accepted when they fall between the
// halfway points to its neighbours (those points themselves when the bits
// are even, as parsing rounds ties to even).
int format_sixteen_bit(uint64_t bits, int64_t kind, double value, char* out) {
  sci_digits d;
  d.negative = std::signbit(value);
  if (value == 0) {
    d.digits[0] = '0';
    d.count = 1;
    return layout_g(d, 1, out);
  }
  vn_float_parts p;
  if (!vn_float_split(bits, kind, &p)) return -1;
  // In quanta of 2^(e - 2) the value and both halfway points are whole.
  uint64_t v = 4 * p.m, low = v - (p.uneven ? 1 : 2), high = v + 2;
  int t = p.e - 2;
  bool ends_included = (p.m & 1) == 0;
  // Decimal exponent of the leading digit: log10(2) ~ 78913 / 2^18 gives it
  // for the leading binary digit, or one less.
  int x = ((p.e + 63 - __builtin_clzll(p.m)) * 78913) >> 18;
  if (compare(1, x + 1, v, t) <= 0) x++;
  int k = kGridDigits - 1 - x;
  double a = std::fabs(value), quantum = std::bit_cast<double>(static_cast<uint64_t>(t + 1023) << 52);
  grid_point gv = to_grid(v, t, k, a);
  grid_point gl = to_grid(low, t, k, a - static_cast<double>(v - low) * quantum);
  grid_point gh = to_grid(high, t, k, a + 2 * quantum);

  // The grid digits, and whether anything non-zero follows each one.
  int digit[kGridDigits];
  bool tail[kGridDigits];
  uint64_t rest = gv.floor;
  bool nonzero = !gv.exact;
  for (int i = kGridDigits - 1; i >= 0; i--, rest /= 10) {
    digit[i] = static_cast<int>(rest % 10);
    tail[i] = nonzero;
    nonzero = nonzero || digit[i] != 0;
  }
  uint64_t q = 0;
  for (int precision = 1; precision < kGridDigits; precision++) {
    q = q * 10 + static_cast<uint64_t>(digit[precision - 1]);
    int next = digit[precision];
    uint64_t r = q + (next > 5 || (next == 5 && (tail[precision] || (q & 1))) ? 1 : 0);
    uint64_t c = r * kPow10Int[kGridDigits - precision];
    bool above = c > gl.floor || (ends_included && gl.exact && c == gl.floor);
    bool below = gh.exact ? c < gh.floor || (ends_included && c == gh.floor) : c <= gh.floor;
    if (!above || !below) continue;
    d.exp10 = x;
    if (r == kPow10Int[precision]) {  // rounded up to the next power of ten
      r /= 10;
      d.exp10++;
    }
    d.count = precision;
    for (int i = precision - 1; i >= 0; i--, r /= 10) d.digits[i] = static_cast<char>('0' + r % 10);
    while (d.count > 1 && d.digits[d.count - 1] == '0') d.count--;
    return layout_g(d, precision, out);
  }
  return -1;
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
    if (e != 0 && (bits & 0xFFFFFFFFFFFFF) != 0) {
      sci_digits s;
      decimal_digits(vn_shortest_double(bits), bits >> 63, &s);
      return layout_g(s, s.count, out);
    }
    n = format_shortest(v, (bits & 0xFFFFFFFFFFFFF) == 0 && e > 1, out);
  } else if (kind == VN_KIND_F32) {
    uint64_t e = (bits >> 23) & 0xFF;
    n = format_shortest(static_cast<float>(v), (bits & 0x7FFFFF) == 0 && e > 1, out);
  } else if (kind == VN_KIND_F16 || kind == VN_KIND_BF16) {
    n = format_sixteen_bit(bits, kind, v, out);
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
