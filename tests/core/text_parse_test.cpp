// Parsing texts into every scalar kind: codes, stored widths, and floats
// rounded once from the exact decimal value.
// vn-sanitize: address
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "core/text.h"
#include "vnrt/core.h"

namespace {

struct parsed {
  int64_t code;
  uint64_t bits;  // the stored bytes; unwritten bytes keep the 0xAA fill
};

parsed parse(const char* text, int64_t kind) {
  unsigned char out[8];
  std::memset(out, 0xAA, sizeof out);
  parsed p{vn_text_parse(text, kind, out), 0};
  std::memcpy(&p.bits, out, 8);
  return p;
}

// The stored value in the kind's width, checking that no byte beyond it was touched.
uint64_t stored(const parsed& p, int width) {
  uint64_t fill = width == 8 ? 0 : ~uint64_t{0} << (8 * width);
  EXPECT_EQ(p.bits & fill, 0xAAAAAAAAAAAAAAAAu & fill) << "wrote beyond the width";
  return width == 8 ? p.bits : p.bits & ~fill;
}

uint64_t f64_bits(double d) { return std::bit_cast<uint64_t>(d); }
uint32_t f32_bits(float f) { return std::bit_cast<uint32_t>(f); }

int width_of(int64_t kind) {
  static const int widths[] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 1, 1, 2, 2, 4, 8, 1, 1};
  return widths[kind];
}

struct parse_case {
  const char* text;
  int64_t kind;
  int64_t code;
  uint64_t value;  // compared when code is 0
};

void check_table(const parse_case* cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const auto& c = cases[i];
    parsed p = parse(c.text, c.kind);
    EXPECT_EQ(p.code, c.code) << '"' << c.text << "\" kind " << c.kind;
    if (c.code == 0 && p.code == 0) {
      EXPECT_EQ(stored(p, width_of(c.kind)), c.value) << std::hex << '"' << c.text << "\" kind " << std::dec << c.kind;
    } else if (c.code != 0) {
      EXPECT_EQ(p.bits, 0xAAAAAAAAAAAAAAAAu) << "output written on failure: " << c.text;
    }
  }
}

}  // namespace

TEST(TextParse, IntegersHonourWidthSignAndPrefix) {
  const parse_case cases[] = {
      {"127", 1, 0, 127},
      {"128", 1, 2, 0},
      {"-128", 1, 0, 0x80},
      {"-129", 1, 2, 0},
      {"0x7f", 1, 0, 127},
      {"0X7F", 1, 0, 127},
      {"0b101", 1, 0, 5},
      {"0o17", 2, 0, 15},
      {"017", 2, 0, 17},  // leading zeros are not octal
      {"12a", 1, 1, 0},
      {"0x", 1, 1, 0},
      {"-", 1, 1, 0},
      {"+5", 3, 0, 5},
      {"0b102", 3, 1, 0},
      {"0o8", 3, 1, 0},
      {"1 2", 3, 1, 0},
      {"32767", 2, 0, 32767},
      {"-32768", 2, 0, 0x8000},
      {"2147483648", 3, 2, 0},
      {"-2147483648", 3, 0, 0x80000000},
      {"9223372036854775807", 4, 0, 0x7FFFFFFFFFFFFFFF},
      {"-9223372036854775808", 4, 0, 0x8000000000000000},
      {"9223372036854775808", 4, 2, 0},
      {"99999999999999999999999999", 4, 2, 0},
      {"99999999999999999999999999x", 4, 1, 0},  // syntax is checked over the whole text first
      {"-0", 5, 2, 0},
      {"255", 5, 0, 255},
      {"256", 5, 2, 0},
      {"0xFFFF", 6, 0, 0xFFFF},
      {"4294967295", 7, 0, 0xFFFFFFFF},
      {"18446744073709551615", 8, 0, 0xFFFFFFFFFFFFFFFF},
      {"18446744073709551616", 8, 2, 0},
      {"0xffffffffffffffff", 8, 0, 0xFFFFFFFFFFFFFFFF},
      {"-1", 8, 2, 0},
      {" \t\n42\r\v\f", 3, 0, 42},
      {"   ", 3, 1, 0},
      {"", 3, 1, 0},
  };
  check_table(cases, std::size(cases));
}

TEST(TextParse, BooleansCharactersAndOtherKinds) {
  const parse_case cases[] = {
      {"TRUE", 15, 0, 1}, {"true", 15, 0, 1}, {" False ", 15, 0, 0}, {"yes", 15, 1, 0}, {"1", 15, 1, 0},
      {"truex", 15, 1, 0}, {"A", 16, 0, 'A'}, {" ", 16, 0, ' '}, {"AB", 16, 1, 0}, {"", 16, 1, 0},
      {"x", 17, 1, 0}, {"1", 0, 1, 0}, {"1", 18, 1, 0}, {"1", -3, 1, 0},
  };
  check_table(cases, std::size(cases));
  unsigned char out[8];
  EXPECT_EQ(vn_text_parse(nullptr, 3, out), 1);
  EXPECT_EQ(vn_text_parse("1", 3, nullptr), 1);
}

TEST(TextParse, FloatsOfEveryKind) {
  const parse_case cases[] = {
      {" 1.5 ", 14, 0, f64_bits(1.5)},
      {".5", 14, 0, f64_bits(0.5)},
      {"5.", 14, 0, f64_bits(5.0)},
      {"+2e3", 14, 0, f64_bits(2000.0)},
      {"1E-2", 14, 0, f64_bits(0.01)},
      {"1e309", 14, 2, 0},
      {"1e-400", 14, 0, 0},
      {"-1e-400", 14, 0, 0x8000000000000000},
      {"-0", 14, 0, 0x8000000000000000},
      {"-0.000e5", 14, 0, 0x8000000000000000},
      {"4.9406564584124654e-324", 14, 0, 1},
      {"2.4703282292062327e-324", 14, 0, 0},  // below half the smallest subnormal
      {"1.7976931348623157e308", 14, 0, 0x7FEFFFFFFFFFFFFF},
      {"1e99999999999999999999", 14, 2, 0},   // exponent saturates, no overflow
      {"1e-99999999999999999999", 14, 0, 0},
      {"0.000000000000000000000000000000000001e36", 14, 0, f64_bits(1.0)},
      {"nan", 14, 0, 0xFFF8000000000000},
      {"NaN", 13, 0, 0xFFC00000},
      {"Inf", 14, 0, 0x7FF0000000000000},
      {"+inf", 13, 0, 0x7F800000},
      {"-INF", 11, 0, 0xFC00},
      {"infinity", 14, 1, 0},
      {"1e", 14, 1, 0},
      {"e5", 14, 1, 0},
      {".", 14, 1, 0},
      {"1.2.3", 14, 1, 0},
      {"--1", 14, 1, 0},
      {"0x10", 14, 1, 0},
      {"1,5", 14, 1, 0},
      {"3.4028235e38", 13, 0, 0x7F7FFFFF},
      {"3.5e38", 13, 2, 0},
      {"1e-50", 13, 0, 0},
      {"65504", 11, 0, 0x7BFF},
      {"70000", 11, 2, 0},
      {"1e-5", 11, 0, 0x00A8},
      {"-2", 11, 0, 0xC000},
      {"1", 12, 0, 0x3F80},
      {"3.3895314e38", 12, 0, 0x7F7F},
      {"448", 9, 0, 0x7E},
      {"-448", 9, 0, 0xFE},
      {"464", 9, 2, 0},
      {"449", 9, 2, 0},
      {"-inf", 9, 2, 0},
      {"nan", 9, 0, 0xFF},
      {"0.001953125", 9, 0, 0x01},  // 2^-9, the smallest subnormal
      {"57344", 10, 0, 0x7B},
      {"57345", 10, 2, 0},
      {"-inf", 10, 0, 252},
      {"inf", 10, 0, 124},
      {"nan", 10, 0, 0xFF},
      {"1.52587890625e-05", 10, 0, 0x01},  // 2^-16
  };
  check_table(cases, std::size(cases));
}

// Rounding the text to a double first and the double again to the kind is
// one unit off when the double lands exactly on a halfway point.
TEST(TextParse, FloatsAreRoundedOnceFromTheDigits) {
  const parse_case cases[] = {
      {"1.000488281250001", 11, 0, 0x3C01},
      {"1.00048828125", 11, 0, 0x3C00},  // the exact tie goes to even
      {"1.000488281249999999999999", 11, 0, 0x3C00},
      {"1.00146484375", 11, 0, 0x3C02},  // tie between 0x3C01 and 0x3C02
      {"65519.99999999999999999", 11, 0, 0x7BFF},
      {"65520", 11, 2, 0},                      // ties to even: infinity
      {"2.98023223876953125e-8", 11, 0, 0},      // 2^-25, halfway to the smallest subnormal
      {"2.98023223876953125000001e-8", 11, 0, 1},
      {"1.00390625", 12, 0, 0x3F80},
      {"1.003906250000000000001", 12, 0, 0x3F81},
      {"1.0000000596046447753906250000000001", 13, 0, 0x3F800001},
      {"1.000000059604644775390625", 13, 0, 0x3F800000},
      {"1.0625", 9, 0, 0x38},  // halfway between 1 and 1.125
      {"1.0625000000000000000001", 9, 0, 0x39},
      {"448.00000000000000000001", 9, 2, 0},
      {"1.125", 10, 0, 0x3C},
      {"1.12500000000000000000000001", 10, 0, 0x3D},
      {"57344.00000000000000000001", 10, 2, 0},
  };
  check_table(cases, std::size(cases));
}

// Texts the standard library's number parser reads differently from the
// runtime's syntax, and results it reports as out of range, keep their rules.
TEST(TextParse, FloatsKeepTheirSyntaxAndRangeRules) {
  const parse_case cases[] = {
      {"+-1.5", 14, 1, 0},
      {"-+1.5", 14, 1, 0},
      {"++1", 14, 1, 0},
      {"+", 14, 1, 0},
      {"+.5", 14, 0, f64_bits(0.5)},
      {"+nan", 14, 1, 0},
      {"-nan", 13, 1, 0},
      {"nan(1)", 14, 1, 0},
      {"+infinity", 13, 1, 0},
      {"1e+", 14, 1, 0},
      {"1p3", 14, 1, 0},
      {"0e999999", 14, 0, 0},
      {"-0e-999999", 13, 0, 0x80000000},
      {"1.7976931348623158e308", 14, 0, 0x7FEFFFFFFFFFFFFF},
      {"1.7976931348623159e308", 14, 2, 0},
      {"-1.7976931348623159e308", 14, 2, 0},
      {"1e-45", 13, 0, 0x00000001},
      {"7e-46", 13, 0, 0},
      {"-7.1e-46", 13, 0, 0x80000001},
      {"1.1754942e-38", 13, 0, 0x007FFFFF},
      {"3.4028235677973366e38", 13, 0, 0x7F7FFFFF},
      {"3.4028235677973367e38", 13, 2, 0},
      {"-1e-324", 14, 0, 0x8000000000000000},
      {"1e-320", 11, 0, 0},
      {"1e300", 12, 2, 0},
  };
  check_table(cases, std::size(cases));
}

// The exponent may cancel the length of the digits, however long both are.
TEST(TextParse, ExponentsCancelLongDigitRuns) {
  struct {
    std::string text;
    int64_t kind;
    int64_t code;
    uint64_t value;
  } cases[] = {
      {"1" + std::string(70000, '0') + "e-70000", 14, 0, f64_bits(1.0)},
      {"1" + std::string(70000, '0') + "e-700000", 14, 0, 0},
      {"1" + std::string(700000, '0') + "e-700000", 13, 0, f32_bits(1.0f)},
      {"0." + std::string(700000, '0') + "15e700001", 14, 0, f64_bits(1.5)},
      {"0." + std::string(700000, '0') + "1e655360", 14, 0, 0},
      {"1" + std::string(65600, '0') + "e-65560", 14, 0, f64_bits(1e40)},
      {"1" + std::string(65600, '0') + "e-655360", 14, 0, 0},
      {"-1" + std::string(700000, '0') + "e-699000", 14, 2, 0},
      {"-1" + std::string(5000, '0') + "e-4750", 14, 0, f64_bits(-1e250)},
      {"1" + std::string(5000, '0') + "e-903", 14, 2, 0},
      {"1e-" + std::string(100, '0') + "5", 14, 0, f64_bits(1e-5)},
  };
  for (const auto& c : cases) {
    parsed p = parse(c.text.c_str(), c.kind);
    EXPECT_EQ(p.code, c.code) << c.text.substr(0, 40) << "... of " << c.text.size();
    if (c.code == 0) {
      EXPECT_EQ(stored(p, width_of(c.kind)), c.value) << c.text.substr(0, 40);
    }
  }
}

namespace {

// Exact decimal text of a double (the C library prints every digit).
std::string exact_text(double d) {
  char buf[1200];
  std::snprintf(buf, sizeof buf, "%.1100e", d);
  std::string s = buf;
  size_t e = s.find('e');
  std::string mant = s.substr(0, e), exp = s.substr(e);
  while (mant.back() == '0') mant.pop_back();
  if (mant.back() == '.') mant.pop_back();
  return mant + exp;
}

// The same text nudged a hair up or down in magnitude, by digits far beyond
// what a double resolves.
std::string nudged(const std::string& exact, bool up) {
  size_t e = exact.find('e');
  std::string mant = exact.substr(0, e), exp = exact.substr(e);
  if (mant.find('.') == std::string::npos) mant += '.';
  if (up) return mant + "00000000000000000000000000001" + exp;
  // Lower the last digit by one and fill with nines.
  size_t i = mant.size() - 1;
  while (mant[i] == '0' || mant[i] == '.') {
    if (mant[i] == '0') mant[i] = '9';
    i--;
  }
  mant[i]--;
  return mant + "99999999999999999999999999999" + exp;
}

// Every halfway point between neighbouring finite values of a 16-bit kind,
// written exactly and nudged both ways.
void check_every_midpoint(int64_t kind) {
  uint32_t last = kind == VN_KIND_F16 ? 0x7BFF : 0x7F7F;
  for (uint32_t h = 0; h < last; h++) {
    double lo = vn_float_decode(h, kind), hi = vn_float_decode(h + 1, kind);
    double mid = (lo + hi) / 2;  // exact: a 16-bit kind has few mantissa bits
    uint32_t even = (h & 1) ? h + 1 : h;
    std::string exact = exact_text(mid);
    for (int sign = 0; sign < 2; sign++) {
      uint64_t s = sign ? 0x8000 : 0;
      std::string pre = sign ? "-" : "";
      uint64_t got = 0;
      ASSERT_EQ(vn_float_from_text((pre + exact).c_str(), pre.size() + exact.size(), kind, &got), 0);
      ASSERT_EQ(got, s | even) << pre << exact;
      std::string up = pre + nudged(exact, true), down = pre + nudged(exact, false);
      ASSERT_EQ(vn_float_from_text(up.c_str(), up.size(), kind, &got), 0) << up;
      ASSERT_EQ(got, s | (h + 1)) << up;
      ASSERT_EQ(vn_float_from_text(down.c_str(), down.size(), kind, &got), 0) << down;
      ASSERT_EQ(got, s | h) << down;
    }
  }
}

}  // namespace

TEST(TextParse, EveryHalfMidpointRoundsByItsDigits) { check_every_midpoint(VN_KIND_F16); }

TEST(TextParse, EveryBfloat16MidpointRoundsByItsDigits) { check_every_midpoint(VN_KIND_BF16); }

// The C library's strtof rounds once from the digits; texts near single
// precision halfway points must agree with it.
TEST(TextParse, SinglesAgreeWithTheCLibraryNearHalfwayPoints) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; i++) {
    uint32_t b = static_cast<uint32_t>(rng()) & 0x7F7FFFFE;
    float lo, hi;
    std::memcpy(&lo, &b, 4);
    uint32_t b1 = b + 1;
    std::memcpy(&hi, &b1, 4);
    double mid = (static_cast<double>(lo) + static_cast<double>(hi)) / 2;
    std::string exact = exact_text(mid);
    for (const std::string& t : {exact, nudged(exact, true), nudged(exact, false)}) {
      uint64_t got = 0;
      ASSERT_EQ(vn_float_from_text(t.c_str(), t.size(), VN_KIND_F32, &got), 0) << t;
      ASSERT_EQ(got, f32_bits(std::strtof(t.c_str(), nullptr))) << t;
    }
  }
}

TEST(TextParse, LengthLimitAndInternalTexts) {
  // 1 MiB of digits is still parsed; one byte more is too long.
  std::string big(1048576, '1');
  parsed p = parse(big.c_str(), 14);
  EXPECT_EQ(p.code, 2);
  big.assign(1048576, '0');
  big[1048575] = '7';
  p = parse(big.c_str(), 14);
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.bits, f64_bits(7.0));
  big.push_back('0');
  EXPECT_EQ(parse(big.c_str(), 14).code, 3);
  EXPECT_EQ(parse(big.c_str(), 3).code, 3);
  // Long fractions still decide a halfway point correctly.
  std::string t = "1.00048828125" + std::string(500000, '0') + "1";
  EXPECT_EQ(stored(parse(t.c_str(), 11), 2), 0x3C01u);
}

TEST(TextParse, StrictDecimalNumbers) {
  struct {
    const char* text;
    int64_t result;
    double value;
  } cases[] = {
      {"0", 0, 0.0}, {"-0.0", 0, -0.0}, {"1E+3", 0, 1000.0}, {"12.25e-1", 0, 1.225}, {"0.5", 0, 0.5},
      {"+1", -1, 0}, {"01", -1, 0}, {".5", -1, 0}, {"5.", -1, 0}, {"1e", -1, 0}, {"", -1, 0},
      {" 1", -1, 0}, {"1e400", -1, 0}, {"nan", -1, 0}, {"00", -1, 0}, {"-", -1, 0},
  };
  for (const auto& c : cases) {
    double out = 99;
    EXPECT_EQ(vn_decimal_f64(c.text, static_cast<int64_t>(std::strlen(c.text)), &out), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(f64_bits(out), f64_bits(c.value)) << c.text;
    } else {
      EXPECT_EQ(out, 99) << c.text;
    }
  }
  // The length bounds the text: no terminating NUL is needed or read.
  const char unterminated[] = {'2', '.', '5', 'x'};
  double out = 0;
  EXPECT_EQ(vn_decimal_f64(unterminated, 3, &out), 0);
  EXPECT_EQ(out, 2.5);
  EXPECT_EQ(vn_decimal_f64(unterminated, 4, &out), -1);
  EXPECT_EQ(vn_decimal_f64(unterminated, 0, &out), -1);
  EXPECT_EQ(vn_decimal_f64(unterminated, -1, &out), -1);
  EXPECT_EQ(vn_decimal_f64(nullptr, 3, &out), -1);
  EXPECT_EQ(vn_decimal_f64("1", 1, nullptr), -1);
}

namespace {

// A plain number text of up to 21 significant digits (so that some are too
// long for the quick path), the point anywhere, an exponent anywhere from
// below the subnormals to beyond the largest double, or one of the digit
// strings that lie a hair from halfway between two doubles.
std::string plain_text(std::mt19937_64& rng) {
  char buf[96];
  if (rng() % 4 == 0) {
    uint64_t b = rng() % 0x7FEFFFFFFFFFFFFF;
    long double mid = (static_cast<long double>(std::bit_cast<double>(b)) + std::bit_cast<double>(b + 1)) / 2;
    std::snprintf(buf, sizeof buf, "%.*Le", static_cast<int>(15 + rng() % 6), mid);
    return buf;
  }
  std::string t = rng() % 2 ? "-" : "";
  int digits = 1 + static_cast<int>(rng() % 21), point = static_cast<int>(rng() % (digits + 2));
  if (rng() % 8 == 0) t.append(rng() % 3, '0');
  for (int i = 0; i < digits; i++) {
    if (i == point) t += '.';
    t += static_cast<char>('0' + rng() % 10);
  }
  if (rng() % 4) t += "e" + std::to_string(static_cast<int>(rng() % 720) - 360);
  return t;
}

}  // namespace

// The export decides most plain texts without the general parser; both must
// give the same code and the same double, which is also the C library's.
TEST(TextParse, EveryDoubleTextGetsTheGeneralParsersAnswer) {
  const char* edges[] = {
      "0", "-0", "000.000", "0e999999999999", "+5", "5.", ".5", "-.5e1", " \t1.5\r\n", "1.5 x", "1e", "1.5e+",
      "+-1", "--1", ".", "-", "e5", "1..2", "9007199254740993", "9007199254740992.5", "9007199254740993.0000001",
      "18446744073709551615", "18446744073709551616", "1234567890123456789", "12345678901234567890",
      "1e22", "1e23", "123456789e-22", "4.9406564584124654e-324", "2.2250738585072011e-308",
      "2.2250738585072014e-308", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
      "1e-342", "1e-343", "1e308", "1e309", "0.000000000000000000000000000000001", "7.2057594037927933e16",
  };
  std::mt19937_64 rng(58);
  for (int i = 0; i < 3000000; i++) {
    std::string text = i < static_cast<int>(std::size(edges)) ? edges[i] : plain_text(rng);
    parsed fast = parse(text.c_str(), VN_KIND_F64);
    // The general parser takes the text already trimmed.
    size_t from = text.find_first_not_of(" \t\r\n"), to = text.find_last_not_of(" \t\r\n");
    std::string trimmed = from == std::string::npos ? "" : text.substr(from, to - from + 1);
    uint64_t general = 0xAAAAAAAAAAAAAAAA;
    int code = vn_float_from_text(trimmed.c_str(), trimmed.size(), VN_KIND_F64, &general);
    ASSERT_EQ(fast.code, code) << '"' << text << '"';
    ASSERT_EQ(fast.bits, general) << '"' << text << '"';
    if (code != VN_PARSE_OK) continue;
    double want = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(fast.bits, std::bit_cast<uint64_t>(want)) << '"' << text << '"';
  }
}
