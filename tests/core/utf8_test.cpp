// vn-sanitize: address
// The UTF codec: strict UTF-8 (the next character of a text, whole texts
// checked), its lenient reading, and UTF-16 units and conversion.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/core.h"

TEST(Utf8, DecodingIsStrict) {
  struct Case {
    std::string bytes;
    int len;  // 0: refused
    uint32_t cp;
  };
  const Case cases[] = {
      {"A", 1, 'A'},
      {std::string(1, '\0'), 1, 0},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},  // lead bytes C0 and C1 are never valid
      {"\xC1\xBF", 0, 0},
      {"\x80", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},      // three bytes below U+0800
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xED\xBF\xBF", 0, 0},      // surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0},  // four bytes at or below U+FFFF
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xE2\x82", 0, 0},          // cut short
      {"\xF0\x90\x80", 0, 0},      // cut short
      {"\xC3\x28", 0, 0},          // bad continuation
      {"\xE2\x82\x28", 0, 0},      // bad third byte
      {"\xF0\x90\x80\xC0", 0, 0},  // bad fourth byte
  };
  for (const Case& c : cases) {
    // A block of exactly the given bytes, so that the address sanitizer
    // catches a read past a cut-short character.
    const std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
    uint32_t cp = 0;
    EXPECT_EQ(vn_utf8_next(exact.data(), exact.size(), &cp), c.len) << c.bytes;
    if (c.len) {
      EXPECT_EQ(cp, c.cp) << c.bytes;
    }
    // A whole text is valid exactly when its one character decodes, also
    // behind a run of ASCII long enough for the eight-byte steps.
    const std::string behind = "0123456789abcdef" + c.bytes;
    EXPECT_EQ(vn_utf8_valid(c.bytes.data(), c.bytes.size()), c.len != 0) << c.bytes;
    EXPECT_EQ(vn_utf8_valid(behind.data(), behind.size()), c.len != 0) << c.bytes;
  }
}

TEST(Utf8, EmptyTextIsValidAndHasNoCharacter) {
  uint32_t cp = 0;
  EXPECT_EQ(vn_utf8_next(reinterpret_cast<const uint8_t*>("A"), 0, &cp), 0);
  EXPECT_TRUE(vn_utf8_valid(nullptr, 0));
}

// UTF-8 to UTF-16: surrogate pairs above the basic plane, refusal of
// invalid text, and a room that must hold every unit.
TEST(Utf16, FromUtf8ConvertsStrictlyWithinTheRoom) {
  struct Case {
    std::string bytes;
    size_t cap;
    std::u16string want;  // empty with ok false: refused
    bool ok;
  };
  const Case cases[] = {
      {"", 0, u"", true},
      {"plain ascii, longer than eight", 64, u"plain ascii, longer than eight", true},
      {"\xC3\xA9\xE2\x82\xAC", 8, u"\u00E9\u20AC", true},
      {"a\xF0\x9F\x98\x80z", 8, u"a\U0001F600z", true},
      {std::string("x\0y", 3), 8, std::u16string(u"x\0y", 3), true},
      {"abcdefghij", 10, u"abcdefghij", true},  // exactly the room
      {"abcdefghij", 9, u"", false},
      {"\xF0\x9F\x98\x80", 1, u"", false},  // a pair does not fit in one unit
      {"ok\xED\xA0\x80", 8, u"", false},    // surrogate in UTF-8
      {"ok\xC0\x80", 8, u"", false},        // overlong
      {"ok\xE2\x82", 8, u"", false},        // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::vector<char16_t> out(c.cap + 1, u'#');
    const int64_t n = vn_utf16_from_utf8(c.bytes.data(), c.bytes.size(), out.data(), c.cap);
    if (!c.ok) {
      EXPECT_EQ(n, -1);
      continue;
    }
    ASSERT_EQ(n, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(std::u16string(out.data(), static_cast<size_t>(n)), c.want);
    EXPECT_EQ(out[c.cap], u'#') << "nothing written past the room";
  }
}

TEST(Utf16, UnitsAndSurrogatesRoundTrip) {
  for (uint32_t cp : {0x0u, 0x41u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    char16_t units[2] = {};
    const int m = vn_utf16_put(cp, units);
    EXPECT_EQ(m, cp >= 0x10000 ? 2 : 1) << cp;
    uint32_t back = 0;
    EXPECT_EQ(vn_utf16_next(units, static_cast<size_t>(m), &back), m);
    EXPECT_EQ(back, cp);
    char bytes[4];
    const int k = vn_utf8_put(cp, bytes);
    uint32_t decoded = 0;
    EXPECT_EQ(vn_utf8_next(reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(k), &decoded), k);
    EXPECT_EQ(decoded, cp);
  }
  // Out of range writes the replacement character; a lone surrogate reads as itself.
  char16_t units[2] = {};
  EXPECT_EQ(vn_utf16_put(0x110000, units), 1);
  EXPECT_EQ(units[0], u'\uFFFD');
  const char16_t lone[] = {0xDC00, 0xD800};
  uint32_t cp = 0;
  EXPECT_EQ(vn_utf16_next(lone, 2, &cp), 1);
  EXPECT_EQ(cp, 0xDC00u);
  EXPECT_EQ(vn_utf16_next(lone + 1, 1, &cp), 1);  // a high one at the end stays alone
  EXPECT_EQ(cp, 0xD800u);
}

TEST(Utf8, LenientDecodingReplacesOneBadByteAtATime) {
  const std::string text = "a\xFF\xE2\x82\xAC\xE2\x82";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<uint32_t> got;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    const int n = vn_utf8_next_lenient(s + i, text.size() - i, &cp);
    ASSERT_GT(n, 0);
    got.push_back(cp);
    i += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{'a', 0xFFFD, 0x20AC, 0xFFFD, 0xFFFD}));
  uint32_t cp = 7;
  EXPECT_EQ(vn_utf8_next_lenient(s, 0, &cp), 0);
}
