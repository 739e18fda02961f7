// vn-sanitize: address
// Strict UTF-8: the next character of a text, and whole texts checked.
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
