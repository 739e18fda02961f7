// vn-sanitize: address
// Text on the headless desktop: the built-in 8x8 font (cells, scales, bold,
// far coordinates), and styled text through fontconfig, FreeType and
// HarfBuzz with the tests' own font configuration: refusals, empty and
// blank texts, private-use characters, clipping, inked bounds that match
// what is drawn, the blend, weights, fallback, the caches and the timing.
#include <cstring>
#include <string>
#include <vector>

#include "window_fixture.h"

using namespace vn_window_test;

namespace {

// kW is also the row stride: pixel (x, y) is px()[y * kW + x] throughout these tests.
constexpr int kW = 320, kH = 80;

// Gives each test its own kW by kH window and lets it read and write the pixels directly, so what
// a call drew is found by comparing the framebuffer with an earlier copy.
class Text : public Desktop {
 protected:
  void SetUp() override {
    // Set before the desktop starts, because fontconfig reads this variable when it loads its
    // configuration; the 1 replaces a value inherited from the environment. The widths and
    // fallback faces checked below depend on it.
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    Desktop::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test runs without its
    // framebuffer.
    ASSERT_EQ(vn_fb_init_ex("Text", kW, kH), 0);
  }
  static uint32_t* px() { return static_cast<uint32_t*>(vn_fb_addr()); }
  // A copy, so drawing after it leaves the earlier picture intact for comparison.
  static std::vector<uint32_t> snapshot() { return std::vector<uint32_t>(px(), px() + kW * kH); }
  // Stores v as it is, top byte included, which lets a test choose the alpha that drawing starts
  // from.
  static void clear(uint32_t v = 0) {
    for (int i = 0; i < kW * kH; i++) px()[i] = v;
  }
  // The box of the pixels that differ from `before`: {left, top, right,
  // bottom}, all 0 when none does.
  static std::vector<int64_t> changed_box(const std::vector<uint32_t>& before) {
    // The start values lie outside the framebuffer on the opposite sides, so the first differing
    // pixel sets all four; r still at -1 means that nothing differed.
    int64_t l = kW, t = kH, r = -1, b = -1;
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++)
        if (px()[y * kW + x] != before[static_cast<size_t>(y) * kW + x]) {
          l = std::min<int64_t>(l, x), r = std::max<int64_t>(r, x), t = std::min<int64_t>(t, y);
          b = std::max<int64_t>(b, y);
        }
    if (r < 0) return {0, 0, 0, 0};
    // Right and bottom are exclusive: a single changed pixel at (5, 3) gives {5, 3, 6, 4}.
    return {l, t, r + 1, b + 1};
  }
};

// ---- The 8x8 font ----

TEST_F(Text, EightByEightCellsAreEightPixelsAndOtherBytesDrawNothing) {
  clear();
  ASSERT_EQ(vn_fb_text(0, 0, "A", 0xFF0000), 0);
  const std::vector<uint32_t> a = snapshot();
  clear();
  // B is drawn at 24 because it is the fourth byte of the combined string below, and 3 * 8 = 24.
  ASSERT_EQ(vn_fb_text(24, 0, "B", 0xFF0000), 0);
  const std::vector<uint32_t> b = snapshot();
  clear();
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, \xA9B would be one escape. The two bytes between the letters each take a cell of
  // their own, at 8 and 16.
  ASSERT_EQ(vn_fb_text(0, 0,
                       "A\xC3\xA9"
                       "B",
                       0xFF0000),
            0);
  // Five cells are compared though four are drawn, so ink after the last character fails too.
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 40; x++) {
      const uint32_t want = x < 8 ? a[y * kW + x] : x >= 24 && x < 32 ? b[y * kW + x] : 0;
      ASSERT_EQ(px()[y * kW + x], want) << x << "," << y;
    }
  // Comparing pictures would also pass if nothing were drawn; this count rules that out. The
  // colour 0xFF0000 arrives with its top byte set to 0xFF.
  int ink = 0;
  for (int i = 0; i < kW * kH; i++) ink += px()[i] == 0xFFFF0000u;
  EXPECT_GT(ink, 10);
  EXPECT_EQ(vn_fb_text(0, 0, nullptr, 0), -1);
}

// Drawn at (8, 8) rather than the corner, so ink that strays left of or above the cell lands in
// the framebuffer and is seen instead of being clipped.
TEST_F(Text, EveryPrintableCodeHasAGlyphInsideItsCell) {
  for (int c = 32; c <= 126; c++) {
    clear();
    const char s[2] = {static_cast<char>(c), 0};
    ASSERT_EQ(vn_fb_text(8, 8, s, 0xFFFFFF), 0);
    const std::vector<int64_t> box = changed_box(std::vector<uint32_t>(kW * kH, 0));
    // A space has no ink, and its all-zero box would fail the cell checks below.
    if (c == ' ') {
      EXPECT_EQ(box, (std::vector<int64_t>{0, 0, 0, 0}));
      continue;
    }
    EXPECT_GE(box[0], 8) << static_cast<char>(c);
    // The box's right edge is exclusive, so 16 still means that the last inked column is 15.
    EXPECT_LE(box[2], 16) << static_cast<char>(c);
    EXPECT_GE(box[1], 8) << static_cast<char>(c);
    EXPECT_LE(box[3], 16) << static_cast<char>(c);
  }
}

TEST_F(Text, ScalesAreClampedAndBoldWidensEveryDot) {
  // The expected values follow from the scale after clamping to 1..6: a dot is scale high and
  // scale + bold wide, and the advance is 8 * scale, plus one more scale when bold. Scale 3 in
  // bold gives 3 * 8 + 3 = 27, with dots 4 by 3.
  struct Case {
    int64_t scale, bold, advance, dot_w, dot_h;
  } cases[] = {{0, 0, 8, 1, 1},  {-3, 0, 8, 1, 1}, {1, 0, 8, 1, 1}, {2, 1, 18, 3, 2},
               {6, 0, 48, 6, 6}, {9, 0, 48, 6, 6}, {3, 1, 27, 4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " bold " << c.bold);
    clear();
    ASSERT_EQ(vn_fb_text_ex(0, 0, "||", 0xFFFFFF, c.scale, c.bold), 0);
    // '|' is one column of dots: its run in the first row gives the dot's
    // width; the second copy starts one advance later.
    int first = -1, run = 0, second = -1;
    for (int x = 0; x < kW; x++) {
      const bool on = px()[x] != 0;
      // This must come before the next two lines, which measure distances from first.
      if (on && first < 0) first = x;
      if (on && first >= 0 && second < 0 && x - first < c.advance) run++;
      if (on && x - first >= c.advance && second < 0) second = x;
    }
    EXPECT_EQ(run, c.dot_w);
    EXPECT_EQ(second - first, c.advance);
    // Walks down the bar's left column until a dark pixel. At the largest scale the bar is 7 * 6 =
    // 42 rows, so the walk ends well inside the 80.
    int rows = 0;
    while (px()[rows * kW + first] != 0) rows++;
    EXPECT_EQ(rows % c.dot_h, 0);
    EXPECT_EQ(rows, 7 * c.dot_h) << "a bar of seven dots";
  }
}

TEST_F(Text, EightByEightTextClipsAtEveryEdgeAndFarCoordinatesDrawNothing) {
  clear();
  // Shifted by (-4, -3), the 16 by 8 pixels of the two cells keep 12 columns and 5 rows on screen,
  // and screen pixel (x, y) shows pixel (x + 4, y + 3) of the whole drawing.
  ASSERT_EQ(vn_fb_text(-4, -3, "HH", 0xFFFFFF), 0);
  std::vector<uint32_t> partial = snapshot();
  clear();
  ASSERT_EQ(vn_fb_text(0, 0, "HH", 0xFFFFFF), 0);
  const std::vector<uint32_t> whole = snapshot();
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 12; x++) ASSERT_EQ(partial[y * kW + x], whole[(y + 3) * kW + x + 4]) << x << "," << y;
  // Positions come from the low 32 bits of x and y, in 64-bit arithmetic:
  // cells past the 32-bit range neither wrap around nor stop early.
  clear();
  const std::vector<uint32_t> blank = snapshot();
  // The first two start a few pixels below the 32-bit limit, so the first cell already crosses it.
  // The last has kW as its low 32 bits, just right of the framebuffer.
  const struct {
    int64_t x, y;
  } far[] = {{INT32_MAX - 3, 0}, {0, INT32_MAX - 2}, {INT32_MIN, 0}, {0, INT32_MIN}, {(int64_t{1} << 32) + kW, 0}};
  // Long enough to expose wrapping, yet too short to reach the screen from INT32_MIN: at scale 6
  // in bold it covers 100000 * 54 = 5.4 million pixels, far less than 2^31.
  const std::string long_text(100000, 'W');
  for (const auto& f : far) {
    ASSERT_EQ(vn_fb_text(f.x, f.y, long_text.c_str(), 0xFFFFFF), 0);
    ASSERT_EQ(vn_fb_text_ex(f.x, f.y, long_text.c_str(), 0xFFFFFF, 6, 1), 0);
  }
  EXPECT_EQ(snapshot(), blank);
  // The low 32 bits are 16, so the H must land in the cell from 16 to 23.
  ASSERT_EQ(vn_fb_text((int64_t{7} << 32) + 16, 0, "H", 0xFFFFFF), 0);
  EXPECT_GE(changed_box(blank)[0], 16) << "only the low 32 bits count";
  EXPECT_LT(changed_box(blank)[0], 24);
}

// ---- Styled text ----

TEST_F(Text, StyledTextRefusesWhatItCannotDraw) {
  // Each case spoils one thing in an otherwise drawable call, so a refusal can be put down to that
  // one argument.
  struct Case {
    const char* what;
    int64_t x, y;
    const char* text;
    int64_t size, weight;
    const char* face;
  } cases[] = {
      {"null text", 0, 0, nullptr, 16, 400, nullptr},
      {"size 0", 0, 0, "a", 0, 400, nullptr},
      {"size 513", 0, 0, "a", 513, 400, nullptr},
      {"weight 99", 0, 0, "a", 16, 99, nullptr},
      {"weight 950", 0, 0, "a", 16, 950, nullptr},
      {"x past 32 bits", int64_t{INT32_MAX} + 1, 0, "a", 16, 400, nullptr},
      {"y past 32 bits", 0, int64_t{INT32_MIN} - 1, "a", 16, 400, nullptr},
      {"invalid text", 0, 0, "a\xC3(", 16, 400, nullptr},
      {"invalid face", 0, 0, "a", 16, 400, "Dej\xFFVu"},
      {"lone private-use character the face lacks", 0, 0, "\xEE\x80\x80", 16, 400, nullptr},
      {"private-use character only a fallback face has", 0, 0, "\xEF\x80\x80", 16, 400, "DejaVu Serif"},
  };
  const std::vector<uint32_t> before = snapshot();
  // Marker values that would show whether a refused call wrote to the bounds.
  int64_t b[4] = {7, 7, 7, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vn_fb_text_style(c.x, c.y, c.text, 0xFFFFFF, c.size, c.weight, c.face), -1);
    if (c.x != 0 || c.y != 0) continue;  // measuring takes no position
    EXPECT_EQ(vn_fb_text_measure(c.text, c.size, c.weight, c.face), -1);
    EXPECT_EQ(vn_fb_text_bounds(c.text, c.size, c.weight, c.face, b), -1);
  }
  EXPECT_EQ(b[0], 7) << "bounds stay untouched on failure";
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(vn_fb_text_bounds("a", 16, 400, nullptr, nullptr), -1);
  EXPECT_GE(vn_fb_text_measure("a", 16, 100, nullptr), 0) << "weight 100 is accepted";
  EXPECT_GE(vn_fb_text_measure("a", 512, 900, nullptr), 0) << "and 900, and size 512";
  EXPECT_EQ(vn_fb_text_style(0, 0, "\xEF\x80\x80", 0xFFFFFF, 16, 400, "DejaVu Sans"), 0) << "the face has it";
  EXPECT_EQ(vn_fb_text_style(0, 0, "\xEE\x80\x80x", 0xFFFFFF, 16, 400, nullptr), 0) << "not alone: drawn as it is";
  // Closing comes last because the checks above need the window; without one, drawing and
  // measuring are both refused.
  ASSERT_EQ(vn_fb_close(), 0);
  EXPECT_EQ(vn_fb_text_style(0, 0, "a", 0, 16, 400, nullptr), -1);
  EXPECT_EQ(vn_fb_text_measure("a", 16, 400, nullptr), -1);
}

TEST_F(Text, EmptyAndBlankTextsHaveNoInk) {
  // Starts from nonzero values so that the zeros below prove the bounds were written, unlike on
  // failure, where they are left alone.
  int64_t b[4] = {9, 9, 9, 9};
  const std::vector<uint32_t> before = snapshot();
  EXPECT_EQ(vn_fb_text_style(5, 5, "", 0xFFFFFF, 16, 400, nullptr), 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(vn_fb_text_bounds("", 16, 400, nullptr, b), 0);
  EXPECT_EQ(std::vector<int64_t>(b, b + 4), (std::vector<int64_t>{0, 0, 0, 0}));
  const int64_t spaces = vn_fb_text_bounds("   ", 16, 400, nullptr, b);
  EXPECT_GT(spaces, 0);
  EXPECT_EQ(spaces, 3 * vn_fb_text_measure(" ", 16, 400, nullptr)) << "each advance a whole number of pixels";
  EXPECT_EQ(std::vector<int64_t>(b, b + 4), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(vn_fb_text_measure("a\tb\r\nc", 16, 400, nullptr), vn_fb_text_measure("abc", 16, 400, nullptr))
      << "control characters take no room";
}

TEST_F(Text, InkedBoundsAreWhereDrawingPutsInk) {
  const struct {
    const char* text;
    int64_t size, weight;
    const char* face;
  } cases[] = {{"Hello, world", 16, 400, nullptr},
               {"Tg|qy", 24, 700, "DejaVu Serif"},
               {"jj", 13, 400, "monospace"},
               {"\xC3\x85ngstr\xC3\xB6m \xE2\x82\xAC", 31, 400, nullptr},
               {"-", 9, 900, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // With white text on this background even a coverage of 1 changes a pixel: red goes from 16 to
    // (16 * 254 + 255 + 127) / 255 = 17. The changed box therefore includes the faintest edge of
    // the glyphs.
    clear(0x102030);
    const std::vector<uint32_t> before = snapshot();
    int64_t b[4];
    const int64_t width = vn_fb_text_bounds(c.text, c.size, c.weight, c.face, b);
    ASSERT_GT(width, 0);
    // The offset leaves room for ink left of or above the text's origin, where bounds can be
    // negative.
    ASSERT_EQ(vn_fb_text_style(40, 20, c.text, 0xFFFFFF, c.size, c.weight, c.face), 0);
    EXPECT_EQ(changed_box(before), (std::vector<int64_t>{40 + b[0], 20 + b[1], 40 + b[2], 20 + b[3]}));
    EXPECT_LE(b[2], width + c.size) << "ink ends near the advance";
    int64_t again[4];
    EXPECT_EQ(vn_fb_text_bounds(c.text, c.size, c.weight, c.face, again), width);
    EXPECT_EQ(std::vector<int64_t>(again, again + 4), std::vector<int64_t>(b, b + 4)) << "from the cache";
  }
}

TEST_F(Text, ClipsAreCheckedAndInkStaysInsideThem) {
  // Each has an edge outside the framebuffer, which is an error, unlike the clips further down
  // that are in range but enclose nothing.
  const int64_t bad[][4] = {
      {-1, 0, 10, 10}, {0, -1, 10, 10}, {0, 0, kW + 1, 10}, {0, 0, 10, kH + 1}, {kW + 1, 0, kW + 2, 10}};
  for (const auto& c : bad) EXPECT_EQ(vn_fb_text_style_clip(0, 0, "W", 0xFFFFFF, 16, 400, nullptr, c), -1);
  EXPECT_EQ(vn_fb_text_style_clip(0, 0, "W", 0xFFFFFF, 16, 400, nullptr, nullptr), -1);
  clear();
  const std::vector<uint32_t> before = snapshot();
  // No width, left beyond right, and no height: each succeeds and draws nothing.
  const int64_t empty[][4] = {{10, 0, 10, kH}, {20, 30, 5, 40}, {0, 10, kW, 10}};
  for (const auto& c : empty) EXPECT_EQ(vn_fb_text_style_clip(0, 0, "WWWW", 0xFFFFFF, 40, 400, nullptr, c), 0);
  EXPECT_EQ(snapshot(), before) << "an empty clip draws nothing";
  const int64_t clip[4] = {12, 9, 47, 21};
  const char* blocks = "\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88";  // full blocks: ink everywhere
  ASSERT_EQ(vn_fb_text_style_clip(0, 0, blocks, 0xFFFFFF, 40, 400, nullptr, clip), 0);
  // Equality checks both directions: a smaller box would mean ink lost at an edge, a larger one
  // ink outside the clip.
  const std::vector<int64_t> box = changed_box(before);
  EXPECT_EQ(box, (std::vector<int64_t>{12, 9, 47, 21})) << "ink right up to the clip's edges, none beyond";
  const int64_t whole[4] = {0, 0, kW, kH};
  EXPECT_EQ(vn_fb_text_style_clip(0, 0, "W", 0xFFFFFF, 16, 400, nullptr, whole), 0) << "the framebuffer's edges";
}

TEST_F(Text, CoverageBlendsByTheFormulaAndKeepsAlpha) {
  // White on black turns the blend into (255 * a + 127) / 255, which is exactly a, so this picture
  // serves as the coverage map for the coloured drawing of the same text at the same place.
  clear(0x00000000u);  // alpha 0, as the rounded clip fill leaves it
  ASSERT_EQ(vn_fb_text_style(3, 3, "Sg@", 0xFFFFFF, 22, 400, nullptr), 0);
  std::vector<uint32_t> coverage = snapshot();  // white on black: each channel is the coverage
  clear(0x40102030u);
  ASSERT_EQ(vn_fb_text_style(3, 3, "Sg@", 0xC08010, 22, 400, nullptr), 0);
  int partial = 0;
  for (int i = 0; i < kW * kH; i++) {
    const uint32_t a = coverage[i] & 0xFF, p = px()[i];
    ASSERT_EQ(coverage[i] >> 24, 0u);
    ASSERT_EQ(p >> 24, 0x40u) << "alpha kept";
    // Channels are listed from the low byte up, blue, green, red, to match the shift by 8 * ch.
    // Adding 127 rounds to nearest: for blue with a = 128, (48 * 127 + 16 * 128 + 127) / 255 = 32.
    const uint32_t bg[3] = {0x30, 0x20, 0x10}, fg[3] = {0x10, 0x80, 0xC0};
    for (int ch = 0; ch < 3; ch++)
      ASSERT_EQ((p >> (8 * ch)) & 0xFF, (bg[ch] * (255 - a) + fg[ch] * a + 127) / 255) << i;
    partial += a > 0 && a < 255;
  }
  EXPECT_GT(partial, 20) << "greyscale anti-aliasing";
}

TEST_F(Text, WeightsAreOpenTypeWeightsAndTheCellIsTheFacesWindowsMetrics) {
  const int64_t regular = vn_fb_text_measure("Weights", 16, 400, nullptr);
  EXPECT_GT(vn_fb_text_measure("Weights", 16, 700, nullptr), regular) << "700 is bold";
  // On fontconfig's own scale 200 means bold, so a weight passed through without conversion would
  // come out wider here.
  EXPECT_EQ(vn_fb_text_measure("Weights", 16, 200, nullptr), regular) << "200 is light here, never fontconfig's bold";
  EXPECT_EQ(vn_fb_text_measure("Weights", 16, 500, nullptr), regular);
  vn_font_slot* slot = vn_fb_font_cache_get(nullptr, 16, 400);
  ASSERT_NE(slot, nullptr);
  // DejaVu Sans: usWinAscent 1901 and usWinDescent 483 of 2048 units.
  EXPECT_EQ(vnp_font_ascent(slot->font), 15);
  // At 16 pixels the ascent is 1901 * 16 / 2048 = 14.8, giving 15, and the descent is 483 * 16 /
  // 2048 = 3.8, giving 4; together they make 19.
  EXPECT_EQ(vnp_font_height(slot->font), 19);
}

TEST_F(Text, CharactersTheFaceLacksComeFromTheFirstFaceThatHasThem) {
  // The snowman is in DejaVu Sans and Sans Mono but not in DejaVu Serif.
  const char* snowman = "\xE2\x98\x83";
  const int64_t serif = vn_fb_text_measure(snowman, 20, 400, "DejaVu Serif");
  const int64_t sans = vn_fb_text_measure(snowman, 20, 400, "DejaVu Sans");
  const int64_t mono = vn_fb_text_measure(snowman, 20, 400, "DejaVu Sans Mono");
  // Either face may come first in the fallback order, so both widths are accepted, and the
  // matching one decides which face the drawing is compared with below.
  EXPECT_TRUE(serif == sans || serif == mono) << serif << " " << sans << " " << mono;
  // The X stays in the serif face and the snowman comes from the fallback, so the advances of the
  // two pieces add up.
  EXPECT_EQ(vn_fb_text_measure("X\xE2\x98\x83", 20, 400, "DejaVu Serif"),
            vn_fb_text_measure("X", 20, 400, "DejaVu Serif") + serif);
  clear();
  ASSERT_EQ(vn_fb_text_style(0, 0, snowman, 0xFFFFFF, 20, 400, "DejaVu Serif"), 0);
  const std::vector<uint32_t> fallback = snapshot();
  clear();
  ASSERT_EQ(vn_fb_text_style(0, 0, snowman, 0xFFFFFF, 20, 400, serif == sans ? "DejaVu Sans" : "DejaVu Sans Mono"), 0);
  EXPECT_EQ(snapshot(), fallback) << "the same glyph from the same face";
}

TEST_F(Text, ShortTextsAreMeasuredOncePerFont) {
  const int64_t w = vn_fb_text_measure("cached", 16, 400, nullptr);
  ASSERT_GT(w, 0);
  // The same face, size and weight as the measure above, so this is the slot whose cache that call
  // filled.
  vn_font_slot* slot = vn_fb_font_cache_get(nullptr, 16, 400);
  ASSERT_NE(slot->measures, nullptr);
  // The second measure reads the cache without shaping: a changed entry
  // shows through.
  vn_text_measure_entry* entry = nullptr;
  for (auto& bucket : slot->measures->entries)
    for (auto& e : bucket)
      if (e.in_use && strcmp(e.text, "cached") == 0) entry = &e;
  ASSERT_NE(entry, nullptr);
  // A width that shaping would not produce, so getting it back proves the entry was used.
  entry->width = 12345;
  EXPECT_EQ(vn_fb_text_measure("cached", 16, 400, nullptr), 12345);
  // Another size is another font with its own entries, so the altered width does not appear; the
  // repeated call must agree with the first.
  EXPECT_EQ(vn_fb_text_measure("cached", 17, 400, nullptr), vn_fb_text_measure("cached", 17, 400, nullptr));
  // The two lengths on either side of the limit: 63 bytes are cached, 64 are measured but not
  // stored.
  const std::string sixty_four(64, 'm'), sixty_three(63, 'm');
  vn_fb_text_measure(sixty_four.c_str(), 16, 400, nullptr);
  vn_fb_text_measure(sixty_three.c_str(), 16, 400, nullptr);
  int cached_64 = 0, cached_63 = 0;
  for (auto& bucket : slot->measures->entries)
    for (auto& e : bucket) {
      cached_64 += e.in_use && strlen(e.text) == 64;
      cached_63 += e.in_use && sixty_three == e.text;
    }
  EXPECT_EQ(cached_64, 0) << "64 bytes are never cached";
  EXPECT_EQ(cached_63, 1);
}

TEST_F(Text, SeventeenFontsReplaceTheOldestSlot) {
  // Sizes 10 to 26 make seventeen fonts for sixteen slots, filled in order from slot 0. This
  // counts on no font having been used in the window before.
  for (int size = 10; size < 27; size++) ASSERT_GT(vn_fb_text_measure("x", size, 400, nullptr), 0) << size;
  // A reference into the window, so the checks after the next measure see the updated slots.
  const vn_font_cache& c = vn_fb_current_window()->fonts;
  EXPECT_EQ(c.slots[0].size, 26) << "the seventeenth took the first slot";
  EXPECT_EQ(c.slots[1].size, 11);
  // Size 10 lost its slot to size 26, so this is a miss. It takes slot 1 from size 11, which moves
  // next on to 2.
  ASSERT_GT(vn_fb_text_measure("x", 10, 400, nullptr), 0);
  EXPECT_EQ(c.slots[1].size, 10) << "the first font is made again, in the next slot";
  EXPECT_EQ(c.next, 2);
}

TEST_F(Text, TimingNestsAndCountsOnlyStyledText) {
  // The argument 1 begins timing, -1 ends it and 0 reads the total. An end without a begin is
  // refused, as is a value outside these three.
  EXPECT_EQ(vn_fb_text_timing(-1), -1);
  EXPECT_EQ(vn_fb_text_timing(2), -1);
  EXPECT_EQ(vn_fb_text_timing(1), 0);
  EXPECT_EQ(vn_fb_text_timing(1), 0);
  vn_fb_text(0, 0, "not timed", 0xFFFFFF);
  EXPECT_EQ(vn_fb_text_timing(0), 0);
  // Twenty different sizes mean a new font for each call, which gives the timer enough work to
  // show more than zero.
  for (int i = 0; i < 20; i++) vn_fb_text_style(0, 0, "timed text", 0xFFFFFF, 30 + i, 400, nullptr);
  const int64_t inner = vn_fb_text_timing(-1);
  EXPECT_GT(inner, 0);
  // Nothing is drawn between the two ends, and both levels share one total, so the outer end
  // reports the same time.
  const int64_t outer = vn_fb_text_timing(-1);
  EXPECT_EQ(outer, inner);
  vn_fb_text_style(0, 0, "after the end", 0xFFFFFF, 16, 400, nullptr);
  EXPECT_EQ(vn_fb_text_timing(0), outer) << "kept after the last end, not counting on";
  EXPECT_EQ(vn_fb_text_timing(-1), -1);
  EXPECT_EQ(vn_fb_text_timing(1), 0) << "the next outermost begin starts again";
}

}  // namespace
