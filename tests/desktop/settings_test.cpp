// vn-sanitize: address
// The readers of what other programs put on the X server for desktops: the
// resource database's Xft.dpi and the XSETTINGS block's strings, and the
// input method's composition as its pieces are drawn.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "desktop/preedit.h"
#include "desktop/settings_parse.h"
#include "window/xsettings_block.h"

namespace {

// A result of 0 means no usable value. The last Xft.dpi line decides even when it is broken, so
// 144 followed by nonsense gives 0. Fractions round to the nearest, 96.5 to 97, and blanks or a CR
// after the number are allowed where other text is not.
TEST(ResourceDpi, Table) {
  const struct {
    const char* text;
    int32_t dpi;
  } cases[] = {
      {"Xft.dpi:\t144\n", 144},
      {"Xft.dpi: 72", 72},
      {"Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 192},
      {"  Xft.dpi  :  110  \n", 110},
      {"Xft.dpi: 120.4\n", 120},
      {"Xft.dpi: 96.5\n", 97},
      {"Xft.dpi: 144\r\n", 144},
      {"Xft.dpi: 144\nXft.dpi: 120\n", 120},
      {"Xft.dpi: 144\nXft.dpi: nonsense\n", 0},
      {"", 0},
      {"Xft.dpi:", 0},
      {"Xft.dpi: abc", 0},
      {"Xft.dpi: 144 dots", 0},
      {"Xft.dpi: -5", 0},
      {"Xft.dpi: 0", 0},
      {"Xft.dpi: 10000", 0},
      {"Xft.dpi: 99999999999999999999", 0},
      {"Xft.dpix: 100", 0},
      {"*dpi: 100", 0},
      {"Xft.dpi 144", 0},
      {"Xft.dpi: .", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vnp_xft_dpi_parse(c.text, strlen(c.text)), c.dpi) << c.text;
  const std::string embedded("Xft.dpi: 100\n\0Xft.dpi: 200\n", 27);
  // The 12 bytes given end right after 100, before the newline, the NUL and the second entry with
  // its 200.
  EXPECT_EQ(vnp_xft_dpi_parse(embedded.data(), 12), 100) << "only the length given is read";
}

// The marker for not found differs from an empty string, and the filled buffer would show up a
// success that wrote nothing. The cap must not exceed the 256 bytes of out.
std::string theme_of(const std::vector<uint8_t>& b, size_t cap = 64) {
  char out[256] = "untouched";
  return vnp_xsettings_string(b.data(), b.size(), "Net/ThemeName", out, cap) ? out : "(none)";
}

TEST(XSettings, StringsAreFoundPastSettingsOfEveryTypeInEitherByteOrder) {
  for (bool msb : {false, true}) {
    SCOPED_TRACE(msb ? "most significant byte first" : "least significant byte first");
    // The wanted string lies behind an integer, a colour and another string, so the reader must
    // step over each kind by its own size.
    const std::vector<uint8_t> b = vn_x11_test::XSettingsBlock(msb)
                                       .integer("Xft/DPI", 147456)
                                       .colour("Gtk/Colour")
                                       .string("Net/IconThemeName", "Adwaita")
                                       .string("Net/ThemeName", "Adwaita-dark")
                                       .done();
    EXPECT_EQ(theme_of(b), "Adwaita-dark");
    // A room of 5 holds four letters and the closing NUL.
    EXPECT_EQ(theme_of(b, 5), "Adwa") << "cut to fit";
    char out[8];
    EXPECT_FALSE(vnp_xsettings_string(b.data(), b.size(), "Xft/DPI", out, sizeof out)) << "an integer is no string";
    EXPECT_FALSE(vnp_xsettings_string(b.data(), b.size(), "Net/Theme", out, sizeof out));
  }
}

TEST(XSettings, MalformedBlocksFindNothing) {
  const std::vector<uint8_t> good = vn_x11_test::XSettingsBlock(false).string("Net/ThemeName", "HighContrast").done();
  ASSERT_EQ(theme_of(good), "HighContrast");
  // The 12-byte value needs no padding, so the block ends with its last letter and every shorter
  // cut loses part of the setting.
  for (size_t n = 0; n < good.size(); n++) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_EQ(theme_of(cut), "(none)") << "cut to " << n << " bytes";
  }
  std::vector<uint8_t> bad_order = good;
  bad_order[0] = 2;
  EXPECT_EQ(theme_of(bad_order), "(none)");
  std::vector<uint8_t> bad_type = good;
  // Byte 12 is the first setting's type, right after the 12-byte header of byte order, serial and
  // count.
  bad_type[12] = 9;
  EXPECT_EQ(theme_of(bad_type), "(none)");
  std::vector<uint8_t> long_value = good;
  long_value[36] = 0xFF;  // the string's length, far beyond the block
  EXPECT_EQ(theme_of(long_value), "(none)");
  std::vector<uint8_t> many = good;
  many[8] = many[9] = many[10] = many[11] = 0xFF;  // more settings than bytes
  EXPECT_EQ(theme_of(many), "HighContrast") << "the one present is still read";
}

std::vector<uint32_t> text_of(const vnp_preedit& p) { return {p.text, p.text + p.count}; }

TEST(Preedit, PiecesReplaceTheirRangeAndUnitsCountSurrogates) {
  vnp_preedit p{};
  const uint32_t abc[] = {'a', 'b', 'c'};
  vnp_preedit_change(&p, 0, 0, abc, 3, 3);
  EXPECT_EQ(text_of(p), (std::vector<uint32_t>{'a', 'b', 'c'}));
  const uint32_t emoji[] = {0x1F600};
  // Replaces b at index 1 by one character that takes two UTF-16 units: the text is then 1 + 2 + 1
  // = 4 units long, and the caret after two characters stands at unit 3.
  vnp_preedit_change(&p, 1, 1, emoji, 1, 2);
  EXPECT_EQ(text_of(p), (std::vector<uint32_t>{'a', 0x1F600, 'c'}));
  EXPECT_EQ(vnp_preedit_units(&p), 4);
  EXPECT_EQ(vnp_preedit_caret_units(&p), 3);
  vnp_preedit_change(&p, 2, 99, nullptr, 0, 99);  // a deletion past the end is cut to it
  EXPECT_EQ(text_of(p), (std::vector<uint32_t>{'a', 0x1F600}));
  EXPECT_EQ(p.caret, 2);
  // The start of -4 is cut to 0, where a replaces a and the text stays the same; the caret of -1
  // is cut to 0.
  vnp_preedit_change(&p, -4, 1, abc, 1, -1);
  EXPECT_EQ(text_of(p), (std::vector<uint32_t>{'a', 0x1F600}));
  EXPECT_EQ(p.caret, 0);
}

TEST(Preedit, ACompositionLongerThanItsRoomIsCut) {
  vnp_preedit p{};
  std::vector<uint32_t> many(kVnpPreeditMax + 10, 'x');
  vnp_preedit_change(&p, 0, 0, many.data(), static_cast<int32_t>(many.size()), 5);
  EXPECT_EQ(p.count, kVnpPreeditMax);
  const uint32_t y[] = {'y', 'y'};
  // Two letters go in at index 1 of a full text, so y stands at 1 and 2, x again from 3, and the
  // last two x fall off.
  vnp_preedit_change(&p, 1, 0, y, 2, 5);  // an insertion pushes the tail out
  EXPECT_EQ(p.count, kVnpPreeditMax);
  EXPECT_EQ(p.text[1], 'y');
  EXPECT_EQ(p.text[3], 'x');
}

}  // namespace
