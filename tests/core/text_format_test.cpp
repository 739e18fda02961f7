// Formatting every scalar kind; floats as the shortest text that parses
// back to the same bits.
// vn-sanitize: address
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <random>
#include <string>

#include "core/text.h"
#include "support/vn_test.h"
#include "vnrt/core.h"

namespace {

// Copies the runtime's text into a string and frees the original, so callers own nothing. A null
// result becomes "(null)", which lets a table expect a refusal like any other text.
std::string format(int64_t value, int64_t kind) {
  char* t = vn_text_format(value, kind);
  if (!t) return "(null)";
  std::string s = t;
  vn_native_free(t);
  return s;
}

int64_t bits_of(double d) { return std::bit_cast<int64_t>(d); }
// Goes through an unsigned 32-bit value, so the upper half of the result is zero. The bits of
// -0.0f become 0x80000000, not a sign-extended negative number.
int64_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace

// Kinds 0 and 18 lie outside the accepted range and give null. Floats are printed in "%g" style
// with as few digits as still parse back: 100.0 needs one digit, and with a precision of 1 its
// exponent 2 is too large for plain notation, hence "1e+02". 123456.0 needs six digits and so
// stays plain.
TEST(TextFormat, ValuesOfEveryKind) {
  const char* hello = "h\xC3\xA9llo";
  struct {
    int64_t value;
    int64_t kind;
    const char* want;
  } cases[] = {
      {-5, 1, "-5"},
      {300, 1, "300"},  // no narrowing to the kind's width
      {INT64_MIN, 4, "-9223372036854775808"},
      {-1, 5, "18446744073709551615"},
      {42, 8, "42"},
      {2, 15, "true"},
      {0, 15, "false"},
      {'A', 16, "A"},
      {0x141, 16, "A"},  // the low byte
      {0, 16, ""},
      {reinterpret_cast<intptr_t>(hello), 17, hello},
      {0, 17, "(null)"},
      {1, 0, "(null)"},
      {1, 18, "(null)"},
      {bits_of(0.1), 14, "0.1"},
      {bits_of(1e20), 14, "1e+20"},
      {1, 14, "5e-324"},
      {bits_of(-0.0), 14, "-0"},
      {bits_of(100.0), 14, "1e+02"},
      {bits_of(123456.0), 14, "123456"},
      {bits_of(1234567.0), 14, "1234567"},
      {bits_of(0.0001), 14, "0.0001"},
      {bits_of(0.00001), 14, "1e-05"},
      {bits_of(1.0 / 3), 14, "0.3333333333333333"},
      {bits_of(5e-324 * 3), 14, "1.5e-323"},
      {bits_of(1.7976931348623157e308), 14, "1.7976931348623157e+308"},
      {bits_of(HUGE_VAL), 14, "inf"},
      {bits_of(-HUGE_VAL), 14, "-inf"},
      {static_cast<int64_t>(0x7FF8000000000001), 14, "nan"},
      {static_cast<int64_t>(0xFFF8000000000000), 14, "nan"},
      {bits_of(0.1f), 13, "0.1"},
      {bits_of(16777216.0f), 13, "16777216"},
      {bits_of(3.4028235e38f), 13, "3.4028235e+38"},
      {0x00000001, 13, "1e-45"},
      {0x3C00, 11, "1"},
      {0x7BFF, 11, "6.55e+04"},
      {0x0001, 11, "6e-08"},
      {0x7C00, 11, "inf"},
      {0xFE00, 11, "nan"},
      {0x12343C00, 11, "1"},  // only the low 16 bits count
      {0x3F80, 12, "1"},
      {0x3DCD, 12, "0.1"},
      {0x3DCE, 12, "0.1006"},
      {0x7E, 9, "448"},
      {0x7F, 9, "nan"},
      {0xFE, 9, "-448"},
      {0x01, 9, "0.002"},
      {0x7B, 10, "5.7e+04"},
      {0x7C, 10, "inf"},
      {0xFC, 10, "-inf"},
      {0x7D, 10, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.value, c.kind), c.want) << std::hex << c.value << " kind " << std::dec << c.kind;
}

namespace {

// Every pattern of a narrow kind is written so that it parses back to itself
// (any NaN comes back as the default NaN).
void check_every_pattern(int64_t kind, uint32_t count, uint32_t default_nan) {
  for (uint32_t b = 0; b < count; b++) {
    char* text = vn_text_format(b, kind);
    ASSERT_NE(text, nullptr) << b;
    // Zeroed so that a one-byte kind, which leaves the second byte alone, can be put together by
    // the same expression as a two-byte kind.
    unsigned char out[2] = {0, 0};
    ASSERT_EQ(vn_text_parse(text, kind, out), 0) << text;
    uint32_t back = out[0] | uint32_t{out[1]} << 8;
    double v = vn_float_decode(b, kind);
    // Only a NaN differs from itself. Its text is "nan" whatever its sign and payload, so the E4M3
    // pattern 0x7F comes back as 0xFF, while every other pattern must come back unchanged.
    ASSERT_EQ(back, v != v ? default_nan : b) << std::hex << b << " -> " << text;
    vn_native_free(text);
  }
}

}  // namespace

TEST(TextFormat, EveryHalfPatternRoundTrips) { check_every_pattern(VN_KIND_F16, 65536, 0xFE00); }
TEST(TextFormat, EveryBfloat16PatternRoundTrips) { check_every_pattern(VN_KIND_BF16, 65536, 0xFFC0); }
TEST(TextFormat, EveryE4M3PatternRoundTrips) { check_every_pattern(VN_KIND_E4M3, 256, 0xFF); }
TEST(TextFormat, EveryE5M2PatternRoundTrips) { check_every_pattern(VN_KIND_E5M2, 256, 0xFF); }

namespace {

// Formats the same bits both ways and compares the texts by the returned lengths. A length of zero
// or less counts as empty text, so the two must also agree on when they produce nothing.
void expect_shortcut_matches_search(uint64_t bits, int64_t kind) {
  char fast[96], slow[96];
  int n = vn_float_format(bits, kind, fast);
  int m = vn_float_format_by_search(bits, kind, slow);
  ASSERT_EQ(std::string(fast, n > 0 ? n : 0), std::string(slow, m > 0 ? m : 0)) << std::hex << bits;
}

}  // namespace

// Doubles and singles take the shortest-digits shortcut; it must print what
// trying every "%.*g" precision in turn prints.
TEST(TextFormat, ShortcutMatchesThePrecisionSearch) {
  // The fixed seed makes a failing pattern come up again on the next run. The raw words are not
  // filtered, so infinities, NaNs and subnormals can be among them.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 100000; i++) {
    expect_shortcut_matches_search(rng(), VN_KIND_F64);
    expect_shortcut_matches_search(rng() & 0xFFFFFFFF, VN_KIND_F32);
  }
  // Powers of two (uneven gaps around them) and their neighbours, and short decimals.
  for (uint64_t e = 0; e < 2047; e++)
    for (uint64_t m : {uint64_t{0}, uint64_t{1}, uint64_t{0xFFFFFFFFFFFFF}})
      for (uint64_t s : {uint64_t{0}, uint64_t{1} << 63}) expect_shortcut_matches_search(s | e << 52 | m, VN_KIND_F64);
  // Stops before exponent 255, which holds the infinities and NaNs. The significands 0, 1 and
  // 0x7FFFFF are a power of two, the value just above it, and the value just below the next one.
  for (uint64_t e = 0; e < 255; e++)
    for (uint64_t m : {uint64_t{0}, uint64_t{1}, uint64_t{0x7FFFFF}}) expect_shortcut_matches_search(e << 23 | m, VN_KIND_F32);
  // Covers 0.001 to 99.999 in steps of a thousandth as doubles, and about 1e-7 to 0.01 as singles.
  for (int i = 1; i < 100000; i++) {
    expect_shortcut_matches_search(static_cast<uint64_t>(bits_of(i / 1000.0)), VN_KIND_F64);
    expect_shortcut_matches_search(static_cast<uint64_t>(bits_of(i * 1e-7f)), VN_KIND_F32);
  }
}

// Off the powers of two, a double's text is "%.*g" at the length of its
// shortest round-trip digits, which the standard library works out by
// another method: millions of random doubles, short decimals, and doubles
// of every exponent with few or many significand bits set.
TEST(TextFormat, DoublesAreTheirShortestDigitsAtThatPrecision) {
  std::mt19937_64 rng(58);
  auto check = [](uint64_t bits) {
    double v = std::bit_cast<double>(bits);
    char digits[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same value. It
    // adds no NUL, so the loop below is bounded by the returned end.
    char* end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::scientific).ptr;
    int precision = 0;
    // Counts the digits before the exponent and passes over sign and point. 0.125 is written
    // "1.25e-01", which gives 3, and "%.3g" then prints "0.125".
    for (const char* p = digits; p < end && *p != 'e'; p++) precision += *p >= '0' && *p <= '9';
    char want[64];
    std::snprintf(want, sizeof want, "%.*g", precision, v);
    std::string got = format(static_cast<int64_t>(bits), VN_KIND_F64);
    ASSERT_EQ(got, want) << std::hex << bits;
  };
  for (int i = 0; i < 2000000; i++) {
    uint64_t b = rng();
    // Skips a zero significand, which means zero or a power of two, and the top exponent, which
    // means infinity or NaN.
    if ((b & 0xFFFFFFFFFFFFF) == 0 || ((b >> 52) & 0x7FF) == 0x7FF) continue;
    check(b);
    check(static_cast<uint64_t>(bits_of(static_cast<double>(rng() % 100000000) / 1000)));
  }
  for (uint64_t e = 0; e < 2047; e++)
    for (uint64_t m : {uint64_t{1}, uint64_t{3}, uint64_t{0x8000000000000}, uint64_t{0xFFFFFFFFFFFFF}, rng() & 0xFFFFFFFFFFFFF})
      if (m) check(e << 52 | m);
}

TEST(TextFormat, DoublesAndSinglesRoundTripThroughTheExports) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; i++) {
    uint64_t b = rng();
    // A NaN would not return with the same bits, since its text drops the payload. Infinities
    // share the exponent and are skipped with it.
    if (((b >> 52) & 0x7FF) == 0x7FF) continue;
    char* t = vn_text_format(static_cast<int64_t>(b), 14);
    uint64_t back = 0;
    ASSERT_EQ(vn_text_parse(t, 14, &back), 0) << t;
    ASSERT_EQ(back, b) << t;
    vn_native_free(t);
    // The low half of the same random word serves as a single. The double's text is already freed
    // here, so the skip below leaks nothing.
    uint32_t f = static_cast<uint32_t>(b);
    if (((f >> 23) & 0xFF) == 0xFF) continue;
    t = vn_text_format(f, 13);
    uint32_t fback = 0;
    ASSERT_EQ(vn_text_parse(t, 13, &fback), 0) << t;
    ASSERT_EQ(fback, f) << t;
    vn_native_free(t);
  }
}

TEST(TextValues, ConcatAndCompare) {
  char* t = vn_text_concat("ab", "c\xC3\xA9");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "abc\xC3\xA9");
  vn_native_free(t);
  // Joining two empty texts still gives a buffer that has to be freed; null is the answer to a
  // null argument only.
  t = vn_text_concat("", "");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "");
  vn_native_free(t);
  EXPECT_EQ(vn_text_concat(nullptr, "x"), nullptr);
  EXPECT_EQ(vn_text_concat("x", nullptr), nullptr);

  // Bytes compare as unsigned: 0xC3 is 195 and sorts after 'z', which is 122. A null text equals
  // another null and sorts before the empty one.
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"a", "b", -1}, {"b", "a", 1}, {"abc", "abc", 0}, {"ab", "abc", -1}, {"\xC3\xA9", "z", 1},
               {nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1}, {"", "", 0}};
  for (const auto& c : cases) {
    int64_t r = vn_strcmp(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because only its sign is compared and not its size.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
  }
}

// A program that selects a locale with a decimal comma still gets and gives
// decimal points.
TEST(TextLocale, ProcessLocaleChangesNothing) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/vn_locale_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string compile = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(compile.c_str()) != 0) {
    std::system((std::string("rm -rf ") + dir).c_str());
    GTEST_SKIP() << "cannot compile a de_DE locale here";
  }
  vn_test::ChildOptions opts;
  // The locale is set in the child's environment only, so this process and its other tests keep
  // their own.
  opts.env = {std::string("LOCPATH=") + dir, "LC_ALL=de_DE.UTF-8"};
  auto r = vn_test::run_child({vn_test::helper_path("text_locale")}, opts);
  // Removes the directory before the first check on the child, as a failing ASSERT returns at once
  // and would leave it behind.
  std::system((std::string("rm -rf ") + dir).c_str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Shows that the C library in the child really writes a comma. Without this, the decimal points
  // expected below would prove nothing.
  EXPECT_NE(r.out.find("libc 1,5\n"), std::string::npos) << "the locale did not take effect:\n" << r.out;
  EXPECT_NE(r.out.find("format 1.5\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("half 1.5\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("parse 0 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("comma 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("single 0\n"), std::string::npos) << r.out;
}
