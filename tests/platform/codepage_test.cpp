// vn-sanitize: address
// Code pages: Windows-1252 from our own table, held against the C
// library's iconv byte for byte, both ways; the other pages through iconv.
#include "platform/codepage.h"

#include <iconv.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// The C library's reading of one byte in CP1252; U+FFFD where it has none,
// -1 when it has no CP1252.
int32_t iconv_1252(uint8_t byte) {
  iconv_t cd = iconv_open("UTF-16LE", "CP1252");
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char in[1] = {static_cast<char>(byte)};
  char16_t out[2] = {0, 0};
  char* from = in;
  char* to = reinterpret_cast<char*>(out);
  size_t left = 1, room = sizeof out;
  const bool ok = iconv(cd, &from, &left, &to, &room) != static_cast<size_t>(-1) && room == sizeof out - 2;
  iconv_close(cd);
  return ok ? out[0] : u'\uFFFD';
}

TEST(Cp1252, EveryByteReadsAsTheCLibraryReadsIt) {
  for (int b = 0; b < 256; b++) {
    const int32_t c = iconv_1252(static_cast<uint8_t>(b));
    ASSERT_GE(c, 0) << "the C library has no CP1252";
    EXPECT_EQ(vnp_cp1252_char(static_cast<uint8_t>(b)), c) << "byte " << b;
  }
}

// Every character of the code page is written as the byte it reads from,
// and every other one (the five holes' C1 controls included) has none.
TEST(Cp1252, EveryCharacterHasItsByteOrNone) {
  for (uint32_t c = 0; c <= 0xFFFF; c++) {
    const int32_t b = vnp_cp1252_byte(static_cast<char16_t>(c));
    if (b >= 0) {
      ASSERT_LT(b, 256) << c;
      EXPECT_EQ(vnp_cp1252_char(static_cast<uint8_t>(b)), c) << "character " << c;
    }
  }
  for (int b = 0; b < 256; b++) {
    const char16_t c = vnp_cp1252_char(static_cast<uint8_t>(b));
    if (c != u'\uFFFD') {
      EXPECT_EQ(vnp_cp1252_byte(c), b) << "byte " << b;
    }
  }
  const struct {
    char16_t c;
    int32_t byte;
  } cases[] = {{u'e', 'e'},     {u'\u00e9', 0xE9}, {u'\u20ac', 0x80}, {u'\u0178', 0x9F}, {u'\u00a0', 0xA0},
               {u'\u0081', -1}, {u'\u0080', -1},   {u'\u4f60', -1},   {u'\uFFFD', -1},   {char16_t{0xD83D}, -1}};
  for (const auto& k : cases) EXPECT_EQ(vnp_cp1252_byte(k.c), k.byte) << static_cast<int>(k.c);
}

// The decoder of 1252 reads from the table: a whole buffer at once, never
// a byte held back as cut off.
TEST(Cp1252, TheDecoderReadsByTheTable) {
  vnp_codepage* c = vnp_codepage_open(1252);
  ASSERT_NE(c, nullptr);
  std::string all;
  for (int b = 1; b < 256; b++) all += static_cast<char>(b);
  char16_t out[256];
  size_t used = 0;
  ASSERT_EQ(vnp_codepage_decode_prefix(c, all.data(), all.size(), out, 256, &used), all.size());
  EXPECT_EQ(used, all.size());
  for (int b = 1; b < 256; b++) EXPECT_EQ(out[b - 1], vnp_cp1252_char(static_cast<uint8_t>(b))) << b;
  EXPECT_EQ(vnp_codepage_decode(c, "caf\xe9 \x80", 6, out, 6), 6u);
  EXPECT_EQ(std::u16string(out, 6), u"caf\u00e9 \u20ac");
  vnp_codepage_close(c);
}

}  // namespace
