// vn-sanitize: address
// Another program's clipboard answer as the X backend takes it in: values
// of any item size appended in order, an INCR announcement that reserves
// only bounded room whatever it claims, and the text that ends at the
// first NUL.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

#include "desktop/x11.h"

namespace {

// Copies the text out before freeing it, since the caller owns the buffer the call hands back. The
// pointer starts null so that free has nothing to do when a failed call leaves it unset.
std::u16string text_of(const std::string& bytes, bool latin1, int* got) {
  char16_t* text = nullptr;
  int32_t length = 0;
  *got = vnp_x11_answer_text(bytes.data(), bytes.size(), latin1, &text, &length);
  std::u16string out = *got == VNP_CLIP_OK ? std::u16string(text, static_cast<size_t>(length)) : u"";
  free(text);
  return out;
}

TEST(ClipboardAnswer, ValuesOfEveryItemSizeAreKeptInOrder) {
  vnp_x11_answer a{};
  // On a little-endian machine 0x6261 lies in memory as 61 62, which reads ab, and 0x6463 as cd,
  // so the two items add four bytes.
  const short halves[] = {0x6261, 0x6463};
  const long words[] = {0x65};
  ASSERT_TRUE(vnp_x11_answer_add(&a, reinterpret_cast<const unsigned char*>("xy"), 2, 8));
  ASSERT_TRUE(vnp_x11_answer_add(&a, reinterpret_cast<const unsigned char*>(halves), 2, 16));
  // Xlib hands over 32-bit items as an array of long, so one item adds sizeof(long) bytes, eight
  // on 64-bit Linux, and not four.
  ASSERT_TRUE(vnp_x11_answer_add(&a, reinterpret_cast<const unsigned char*>(words), 1, 32));
  ASSERT_TRUE(vnp_x11_answer_add(&a, nullptr, 0, 8));
  EXPECT_EQ(std::string(a.data, a.size), std::string("xyabcd", 6) + std::string(reinterpret_cast<const char*>(words), sizeof(long)));
  free(a.data);
}

TEST(ClipboardAnswer, AnIncrAnnouncementReservesBoundedRoomWhateverItClaims) {
  for (long claim : {long{0}, long{-5}, long{100}, long{1} << 30, long{2147483646}, long{1} << 40}) {
    SCOPED_TRACE(claim);
    vnp_x11_answer a{};
    ASSERT_TRUE(vnp_x11_answer_add(&a, reinterpret_cast<const unsigned char*>(&claim), 1, 32));
    vnp_x11_answer_await_pieces(&a);
    // The claim itself arrived as an ordinary value and must not stay in front of the pieces, so
    // the size goes back to 0.
    EXPECT_EQ(a.size, 0u);
    // The ceiling is 67108864 bytes; claims of 2^30 and 2^40 lie far above it, and -5 must not
    // turn into a huge size.
    EXPECT_LE(a.cap, size_t{64} << 20);
    // The pieces still grow it past the room reserved.
    ASSERT_TRUE(vnp_x11_answer_add(&a, reinterpret_cast<const unsigned char*>("piece"), 5, 8));
    EXPECT_EQ(std::string(a.data, a.size), "piece");
    free(a.data);
  }
}

TEST(ClipboardAnswer, TheTextEndsAtTheFirstNulAndUtf8MustBeWellFormed) {
  struct Case {
    const char* name;
    std::string bytes;
    bool latin1;
    int got;
    std::u16string text;
  } cases[] = {
      {"UTF-8", "gr\xC3\xBC\xC3\x9F", false, VNP_CLIP_OK, u"gr\u00FC\u00DF"},
      {"UTF-8 cut at a NUL", std::string("ab\0cd", 5), false, VNP_CLIP_OK, u"ab"},
      {"UTF-8 broken after the NUL is not read", std::string("ab\0\xFF", 4), false, VNP_CLIP_OK, u"ab"},
      {"UTF-8 broken", "a\xC3", false, VNP_CLIP_FAILED, u""},
      {"Latin-1", "gr\xFC\xDF", true, VNP_CLIP_OK, u"gr\u00FC\u00DF"},
      {"Latin-1 cut at a NUL", std::string("\xE9\0x", 3), true, VNP_CLIP_OK, u"\u00E9"},
      {"empty", "", false, VNP_CLIP_OK, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int got = 0;
    EXPECT_EQ(text_of(c.bytes, c.latin1, &got), c.text);
    // A broken text and an empty one both come back as an empty string; only this status tells
    // them apart.
    EXPECT_EQ(got, c.got);
  }
}

}  // namespace
