// vn-sanitize: address
// The clipboard's text on the headless desktop: set and get as UTF-8, the
// length asked for with a null buffer, a buffer too small, no text, and
// text that strict conversion refuses either way.
#include <cstring>

#include "window_fixture.h"

using namespace vn_window_test;

namespace {

class Clipboard : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Clipboard", 200, 100), 0);
  }
};

// The buffer starts as "x" to show that a failed get still empties it.
TEST_F(Clipboard, NoTextIsMinusFour) {
  char buf[8] = "x";
  EXPECT_EQ(vn_fb_clipboard_get_text(buf, sizeof buf), -4);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(vn_fb_clipboard_get_text(nullptr, 0), -4);
}

TEST_F(Clipboard, SetTextComesBackWithItsLengthAndRefusesASmallBuffer) {
  // Eleven bytes: two letters, two 2-byte characters, a space and one 4-byte character.
  ASSERT_EQ(vn_fb_clipboard_set_text("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"), 0);
  EXPECT_EQ(vn_fb_clipboard_get_text(nullptr, 0), 11);
  char buf[16];
  memset(buf, 'x', sizeof buf);
  // The capacity must also hold the terminator: 11 bytes are one too few for this text, and 12
  // just fit.
  EXPECT_EQ(vn_fb_clipboard_get_text(buf, 11), -2);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(vn_fb_clipboard_get_text(buf, 12), 11);
  EXPECT_STREQ(buf, "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  // A null buffer asks for the length only together with capacity 0; with any other capacity here
  // it is an argument error.
  EXPECT_EQ(vn_fb_clipboard_get_text(nullptr, 4), -1);
  EXPECT_EQ(vn_fb_clipboard_get_text(buf, -1), -1);
}

TEST_F(Clipboard, InvalidTextIsRefusedBothWays) {
  ASSERT_EQ(vn_fb_clipboard_set_text("kept"), 0);
  // The text ends after the lead byte of a 2-byte sequence. The refused call must leave the
  // earlier text in place, as the get below shows.
  EXPECT_EQ(vn_fb_clipboard_set_text("bad \xC3"), -1);
  EXPECT_EQ(vn_fb_clipboard_set_text(nullptr), -1);
  char buf[16];
  EXPECT_EQ(vn_fb_clipboard_get_text(buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "kept");
  // Another program's text with a lone surrogate.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  // This stores UTF-16 units directly, bypassing the UTF-8 check of vn_fb_clipboard_set_text, so
  // the failure has to come from the conversion on reading.
  ASSERT_TRUE(vnp_clipboard_set_text(0, lone, 3));
  EXPECT_EQ(vn_fb_clipboard_get_text(buf, sizeof buf), -1);
  EXPECT_EQ(buf[0], '\0');
}

TEST_F(Clipboard, EditsCopyToAndPasteFromIt) {
  const int64_t id = vn_fb_edit_add(0, 0, 100, 20, 0, 100);
  ASSERT_EQ(vn_fb_edit_set_text(id, "copy me"), 0);
  ASSERT_EQ(vn_fb_edit_select(id, 0, 4), 0);
  // The message goes straight to the control, so neither focus nor key input is needed.
  vnp_send(vn_fb_edit_find(id)->control, VNP_WM_COPY, 0, 0);
  char buf[16];
  EXPECT_EQ(vn_fb_clipboard_get_text(buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "copy");
  ASSERT_EQ(vn_fb_clipboard_set_text("paste"), 0);
  // The first four characters are still selected, so the paste replaces "copy" and keeps " me",
  // eight bytes in all.
  vnp_send(vn_fb_edit_find(id)->control, VNP_WM_PASTE, 0, 0);
  EXPECT_EQ(vn_fb_edit_get_text(id, buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "paste me");
}

// A closed window gives -1 even for the length query, distinct from the -4 of an empty clipboard.
TEST_F(Clipboard, WithoutAnOpenWindowItIsMinusOne) {
  ASSERT_EQ(vn_fb_close(), 0);
  EXPECT_EQ(vn_fb_clipboard_set_text("x"), -1);
  EXPECT_EQ(vn_fb_clipboard_get_text(nullptr, 0), -1);
}

}  // namespace
