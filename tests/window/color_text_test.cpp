// vn-sanitize: address
// Colour text on the headless desktop with the tests' fonts (Noto Color
// Emoji among them): which texts take the colour route, that emoji come out
// in colour inside their inked box at any size, that joined sequences form
// one glyph, that colour text blends and clips, far origins, text layers,
// and a desktop without a colour font.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "window_fixture.h"

using namespace vn_window_test;

namespace {

constexpr int kW = 320, kH = 160;
constexpr const char* kGrin = "\xF0\x9F\x98\x80";  // U+1F600

// The address is asked for on every call, so no test keeps a framebuffer pointer across a drawing
// call. Pixels are read as kW to a row without padding, so (x, y) sits at y * kW + x.
uint32_t* px() { return static_cast<uint32_t*>(vn_fb_addr()); }
std::vector<uint32_t> snapshot() { return std::vector<uint32_t>(px(), px() + kW * kH); }
void clear(uint32_t v = 0) {
  for (int i = 0; i < kW * kH; i++) px()[i] = v;
}
// Counts a pixel only when its three channels all differ, which leaves out black, white and every
// grey that antialiased white text can produce. It undercounts on purpose of simplicity: pure red
// 0xFF0000 has equal green and blue and does not count, while 0xFFCC22 does. Thresholds built on
// it are therefore lower bounds.
bool coloured(uint32_t p) {
  const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return r != g && g != b && r != b;
}
// The rectangle is half-open and in framebuffer coordinates. It is cut to the framebuffer first,
// so a box reaching past an edge is safe to pass, and an empty one gives 0.
int coloured_in(int64_t l, int64_t t, int64_t r, int64_t b) {
  int n = 0;
  for (int64_t y = std::max<int64_t>(t, 0); y < std::min<int64_t>(b, kH); y++)
    for (int64_t x = std::max<int64_t>(l, 0); x < std::min<int64_t>(r, kW); x++) n += coloured(px()[y * kW + x]);
  return n;
}
// The pointer starts out null and is set once a text has taken the colour route, which makes it
// the tests' witness of the route. Checks for false must come before the window's first colour
// text.
bool colour_context() { return vn_fb_current_window()->color_text != nullptr; }

class ColorText : public Desktop {
 protected:
  // The font configuration must be in the environment before the desktop and window exist, because
  // fontconfig reads the variable when it loads its configuration.
  void SetUp() override {
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    Desktop::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Colour", kW, kH), 0);
  }
};

// Several rows sit on either side of a range's end: U+27BF is in and U+27C0 out, U+1FAFF is in and
// U+1FB00 out. The face name matches in any letter case but only as a whole, so one extra letter
// makes it a plain face.
TEST_F(ColorText, TheDetectionRule) {
  const struct {
    std::u16string text;
    const char* face;
    bool want;
  } cases[] = {
      {u"plain", nullptr, false},
      {u"plain", "Segoe UI Emoji", true},
      {u"plain", "segoe ui emoji", true},
      {u"plain", "Segoe UI Emojis", false},
      {u"\U0001F600", nullptr, true},
      {u"\uFE0F", nullptr, true},
      {u"1\uFE0F\u20E3", nullptr, true},
      {u"\u2600", nullptr, true},
      {u"\u27BF", nullptr, true},
      {u"\u27C0", nullptr, false},
      {u"\u2B50", nullptr, true},
      {u"\u231A", nullptr, true},
      {u"\u23F1", nullptr, false},  // a stopwatch, missed by the rule
      {u"\U0001FAFF", nullptr, true},
      {u"\U0001FB00", nullptr, false},
      {std::u16string(1, char16_t(0xD83D)) + u"a", nullptr, false},  // unpaired, not joined
  };
  for (const auto& c : cases) EXPECT_EQ(vn_fb_color_text_needed(c.text.c_str(), c.face), c.want) << c.face;
}

TEST_F(ColorText, AnEmojiIsInColourInsideItsInkedBoxAtAnySize) {
  for (const int64_t size : {20, 64}) {
    // Opaque black is not coloured, and any other value found later must have been drawn by the
    // call under test.
    clear(0xFF000000u);
    int64_t b[4];
    const int64_t width = vn_fb_text_bounds(kGrin, size, 400, nullptr, b);
    ASSERT_GT(width, size / 2) << size;
    EXPECT_TRUE(colour_context());
    ASSERT_EQ(vn_fb_text_style(10, 10, kGrin, 0xFFFFFF, size, 400, nullptr), 0);
    // The bounds are left, top, right and bottom relative to the text's origin, so the origin of
    // 10 is added to each.
    const int inside = coloured_in(10 + b[0], 10 + b[1], 10 + b[2], 10 + b[3]);
    // At least a quarter of the box must be coloured: a box of 60 by 60 needs more than 900 such
    // pixels.
    EXPECT_GT(inside, (b[2] - b[0]) * (b[3] - b[1]) / 4) << size;
    int outside = 0;
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++) {
        const bool in = x >= 10 + b[0] && x < 10 + b[2] && y >= 10 + b[1] && y < 10 + b[3];
        outside += !in && px()[y * kW + x] != 0xFF000000u;
      }
    EXPECT_EQ(outside, 0) << "nothing beyond the inked box at " << size;
  }
}

TEST_F(ColorText, KeycapsJoinedSequencesAndFlagsFormOneGlyph) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"keycap", "1\xEF\xB8\x8F\xE2\x83\xA3"},
      {"joined", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},  // woman, ZWJ, laptop
      {"flag", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
  };
  // One emoji's advance is the yardstick. A sequence whose parts were laid out side by side would
  // measure wider and fail the comparison.
  const int64_t emoji = vn_fb_text_measure(kGrin, 32, 400, nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(vn_fb_text_measure(c.text, 32, 400, nullptr), emoji) << c.what << ": one emoji wide";
    clear(0xFF000000u);
    ASSERT_EQ(vn_fb_text_style(0, 0, c.text, 0xFFFFFF, 32, 400, nullptr), 0);
    EXPECT_GT(coloured_in(0, 0, kW, kH), 50) << c.what;
  }
}

TEST_F(ColorText, TheEmojiFaceTakesTheColourRouteEvenForLetters) {
  // The plain face is tried first, since the context made by the emoji face would hide a wrong
  // route afterwards.
  ASSERT_FALSE(colour_context());
  ASSERT_EQ(vn_fb_text_style(0, 0, "Abc", 0xFFFFFF, 20, 400, "DejaVu Sans"), 0);
  EXPECT_FALSE(colour_context()) << "plain letters in a plain face";
  clear();
  ASSERT_EQ(vn_fb_text_style(0, 0, "Abc", 0xFFFFFF, 20, 400, "segoe ui emoji"), 0);
  EXPECT_TRUE(colour_context());
  int lit = 0;
  // The top byte is masked off, so a pixel counts only if its colour changed from the cleared 0,
  // not its alpha alone.
  for (int i = 0; i < kW * kH; i++) lit += (px()[i] & 0xFFFFFF) != 0;
  EXPECT_GT(lit, 30) << "letters in the text's colour";
}

TEST_F(ColorText, TabsAndOverlongTextsTakeTheGreyscaleRoute) {
  std::string tabbed = std::string(kGrin) + "\t";
  clear(0xFF000000u);
  ASSERT_EQ(vn_fb_text_style(0, 0, tabbed.c_str(), 0xFFFFFF, 32, 400, nullptr), 0);
  EXPECT_FALSE(colour_context());
  EXPECT_EQ(coloured_in(0, 0, kW, kH), 0);
  std::string long_text;
  // The emoji takes two UTF-16 units, so 8193 / 2 + 1 = 4097 copies make the 8194.
  for (int i = 0; i < 8193 / 2 + 1; i++) long_text += kGrin;  // 8194 units
  EXPECT_GE(vn_fb_text_measure(long_text.c_str(), 12, 400, nullptr), 0);
  EXPECT_FALSE(colour_context()) << "too long to lay out: refused before the faces are looked for";
  // A short emoji in the same window does take the colour route, so the refusals above came from
  // the texts and not from a lack of colour fonts.
  ASSERT_EQ(vn_fb_text_style(0, 40, kGrin, 0xFFFFFF, 32, 400, nullptr), 0);
  EXPECT_TRUE(colour_context());
}

TEST_F(ColorText, ColourTextBlendsAndClips) {
  clear(0xFF000000u);
  ASSERT_EQ(vn_fb_text_style(20, 20, kGrin, 0xFFFFFF, 48, 400, nullptr), 0);
  const std::vector<uint32_t> one = snapshot();
  ASSERT_EQ(vn_fb_text_style(40, 20, kGrin, 0xFFFFFF, 48, 400, nullptr), 0);
  const std::vector<uint32_t> two = snapshot();
  int kept = 0, changed = 0;
  for (int y = 0; y < kH; y++)
    for (int x = 40; x < 80; x++) {  // where both lie
      // Counts pixels the first emoji had drawn and the second left unchanged. An opaque box
      // around the second would wipe them to one colour.
      kept += one[y * kW + x] != 0xFF000000u && two[y * kW + x] == one[y * kW + x];
      changed += two[y * kW + x] != one[y * kW + x];
    }
  EXPECT_GT(kept, 100) << "the second one's transparent pixels leave the first visible";
  EXPECT_GT(changed, 0);
  for (size_t i = 0; i < two.size(); i++) ASSERT_EQ(two[i] >> 24, 0xFFu) << "alpha bytes stay";
  // From here to the comparison every call must succeed and yet draw nothing, so a single snapshot
  // serves them all.
  const std::vector<uint32_t> before = snapshot();
  const int64_t clip[4] = {0, 0, 10, 10};
  EXPECT_EQ(vn_fb_text_style_clip(100, 100, kGrin, 0xFFFFFF, 48, 400, nullptr, clip), 0);
  EXPECT_EQ(vn_fb_text_style(kW + 5, 10, kGrin, 0xFFFFFF, 48, 400, nullptr), 0);
  EXPECT_EQ(vn_fb_text_style(-500, -500, kGrin, 0xFFFFFF, 48, 400, nullptr), 0);
  // Origins at the ends of the 32-bit range: the margin must not wrap.
  EXPECT_EQ(vn_fb_text_style(INT32_MAX, 10, kGrin, 0xFFFFFF, 48, 400, nullptr), 0);
  EXPECT_EQ(vn_fb_text_style(10, INT32_MAX, kGrin, 0xFFFFFF, 48, 400, nullptr), 0);
  EXPECT_EQ(vn_fb_text_style(INT32_MIN, INT32_MIN, kGrin, 0xFFFFFF, 48, 400, nullptr), 0);
  EXPECT_TRUE(snapshot() == before) << "nothing outside the clip or the framebuffer";
  // This clip cuts through the emoji: 24 by 24 pixels from its origin, while the text is 48 in
  // size. The checks below treat right and bottom as exclusive.
  const int64_t inside[4] = {20, 20, 44, 44};
  clear(0xFF000000u);
  ASSERT_EQ(vn_fb_text_style_clip(20, 20, kGrin, 0xFFFFFF, 48, 400, nullptr, inside), 0);
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++)
      if (x < 20 || x >= 44 || y < 20 || y >= 44) {
        ASSERT_EQ(px()[y * kW + x], 0xFF000000u) << x << "," << y;
      }
  EXPECT_GT(coloured_in(20, 20, 44, 44), 50);
}

TEST_F(ColorText, TextLayersShowEmojiInColour) {
  const int64_t id = vn_fb_layer_text(200, 60);
  const std::string text = std::string("Hi ") + kGrin;
  ASSERT_EQ(vn_fb_layer_text_set(id, text.c_str(), 0xFFFFFFFF, 40, 400, nullptr), 0);
  const vn_layer* l = vn_fb_layer_find(id);
  int colour = 0, white = 0;
  for (int i = 0; i < 200 * 60; i++) {
    const uint32_t p = l->pixels[i];
    // In a premultiplied pixel no channel can exceed the alpha; blue stands for the three here.
    ASSERT_LE(p & 0xFF, p >> 24) << "premultiplied";
    colour += coloured(p);
    white += p == 0xFFFFFFFFu;
  }
  EXPECT_GT(colour, 100);
  EXPECT_GT(white, 20) << "the letters in the text's colour";
  // Layer colours carry alpha in the top byte, so 0x80 caps the alpha of letters and emoji alike.
  // The pixels are read through the same layer pointer as before.
  ASSERT_EQ(vn_fb_layer_text_set(id, text.c_str(), 0x80FFFFFF, 40, 400, nullptr), 0);
  for (int i = 0; i < 200 * 60; i++) ASSERT_LE(l->pixels[i] >> 24, 0x80u) << "half transparent";
}

// A fresh process whose fonts hold no colour face.
TEST(ColorTextWithoutColourFonts, TheGreyscaleRouteDrawsAndSucceeds) {
  // The name must be a writable array, as mkstemps fills in the X's in place; 5 is the length of
  // the ".conf" suffix it leaves alone.
  char path[] = "/tmp/vn_fonts_XXXXXX.conf";
  const int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  const std::string conf =
      "<?xml version=\"1.0\"?><fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir></fontconfig>\n";
  ASSERT_EQ(write(fd, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
  close(fd);
  setenv("FONTCONFIG_FILE", path, 1);
  // There is no fixture here, so the test selects the headless desktop itself, after the font
  // configuration is set.
  ASSERT_TRUE(vnp_headless_select());
  ASSERT_EQ(vn_fb_init_ex("Plain", kW, kH), 0);
  const std::string text = std::string("a") + kGrin + "b";
  EXPECT_EQ(vn_fb_text_style(0, 0, text.c_str(), 0xFFFFFF, 24, 400, nullptr), 0);
  EXPECT_GT(vn_fb_text_measure(text.c_str(), 24, 400, nullptr), 0);
  // The emoji still asks for the colour route, so a context exists, but its null face records the
  // failed search and the text is drawn in greyscale.
  ASSERT_NE(vn_fb_current_window()->color_text, nullptr);
  EXPECT_EQ(vn_fb_current_window()->color_text->face, nullptr) << "looked for once, none found";
  const int64_t id = vn_fb_layer_text(100, 30);
  EXPECT_EQ(vn_fb_layer_text_set(id, text.c_str(), 0xFFFFFFFF, 24, 400, nullptr), 0);
  // The configuration is removed only after the last call that uses fonts.
  unlink(path);
}

}  // namespace
