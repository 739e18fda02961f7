// vn-sanitize: address
// The link gauge's geometry on the real window layer (headless desktop):
// where the separator, the arrows and the fitted texts land in pixels.
#include <gtest/gtest.h>
#include <set>
#include <utility>

#include "linkgauge/gauge.h"
#include "window/window_fixture.h"

namespace {

using Pixel = std::pair<int64_t, int64_t>;

// Gives each test a window of a chosen size on the headless desktop. Tests draw through info and
// then read the same framebuffer back pixel by pixel.
class GaugeDrawing : public vn_window_test::Desktop {
 protected:
  void SetUp() override {
    // Set before the base set-up, so that whatever it starts or loads already finds the test
    // fonts; the 1 replaces a value from the environment.
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    Desktop::SetUp();
  }

  // A window of exactly this framebuffer size, cleared to 0, and its record.
  void open(int64_t width, int64_t height) {
    // One test may open several sizes in turn, so the previous window goes first.
    if (vn_fb_is_open() != 0) vn_fb_close();
    ASSERT_EQ(vn_fb_init_ex("Gauge", width, height), 0);
    ASSERT_EQ(vn_fb_width(), width);
    ASSERT_EQ(vn_fb_height(), height);
    // Read anew for each window, since at() and painted() rely on its address, pitch and size.
    ASSERT_EQ(gen_fb_info_read(&info), 0);
    ASSERT_EQ(vn_fb_fill(0), 0);
  }

  // The pitch counts bytes, so the row offset is added before the cast to pixels. The top byte is
  // masked off, and the caller must keep x and y inside the window.
  uint32_t at(int64_t x, int64_t y) const {
    return reinterpret_cast<const uint32_t*>(info.addr + y * info.pitch)[x] & 0xFFFFFF;
  }

  // The pixels that are no longer 0.
  std::set<Pixel> painted() const {
    // Pixels drawn in colour 0 cannot be told from the cleared background, so tests that use this
    // must draw in other colours.
    std::set<Pixel> out;
    for (int64_t y = 0; y < info.height; y++)
      for (int64_t x = 0; x < info.width; x++)
        if (at(x, y) != 0) out.insert({x, y});
    return out;
  }

  gen_fb_info info = {};
};

}  // namespace

// At height 30 the separator is 1 wide and 15 high from (74, 7); at 296 x 60 it is 2 wide and 30
// high from (148, 15).
TEST_F(GaugeDrawing, TheSeparatorScalesWithTheHeight) {
  struct Case {
    int64_t width, height;
    int64_t x, y, w, h;
  } cases[] = {{148, 30, 74, 7, 1, 15}, {296, 60, 148, 15, 2, 30}};
  for (const Case& c : cases) {
    open(c.width, c.height);
    gauge_sampler sampler = {};
    ASSERT_EQ(gauge_draw(&info, &sampler, 2), 0);
    const uint32_t background = 0xEEF7F9, separator = 0x91A7B0;
    // The scan goes one pixel beyond the rectangle on each side, so a separator that is too large
    // or shifted fails as well as one that is too small.
    for (int64_t y = c.y - 1; y <= c.y + c.h; y++) {
      for (int64_t x = c.x - 1; x <= c.x + c.w; x++) {
        const bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
        EXPECT_EQ(at(x, y), inside ? separator : background) << c.width << "x" << c.height << " at " << x << "," << y;
      }
    }
  }
}

// Values outside 0 to 5, here 6 and -1, are expected to give the same background as appearance 0.
TEST_F(GaugeDrawing, EveryAppearanceFillsWithItsPalettesBackground) {
  struct Case {
    int64_t appearance;
    uint32_t background;
  } cases[] = {{0, 0xEEF7F9}, {1, 0x121627}, {2, 0xEEF7F9}, {3, 0x121627},
               {4, 0xFFFFFF}, {5, 0x000000}, {6, 0xEEF7F9}, {-1, 0xEEF7F9}};
  // All cases share one window, so each draw has to paint over the previous background. The last
  // pixel, (147, 29), shows that the fill reaches the far corner.
  open(148, 30);
  gauge_sampler sampler = {};
  for (const Case& c : cases) {
    ASSERT_EQ(gauge_draw(&info, &sampler, c.appearance), 0);
    EXPECT_EQ(at(1, 1), c.background) << c.appearance;
    EXPECT_EQ(at(147, 29), c.background) << c.appearance;
  }
}

// The shaft is at the given x, from y 10 to 20; the argument after x is 1 for up and 0 for down.
TEST_F(GaugeDrawing, ArrowsAreThreeStrokesShapedByTheHeight) {
  open(148, 30);
  ASSERT_EQ(gauge_draw_arrow(&info, 14, 1, 0x28417B), 0);
  ASSERT_EQ(gauge_draw_arrow(&info, 84, 0, 0x135D50), 0);
  std::set<Pixel> expected;
  for (int64_t y = 10; y <= 20; y++) {
    expected.insert({14, y});
    expected.insert({84, y});
  }
  // Both slanted strokes end on the shaft: for the up arrow, i = 5 gives (14, 10) from either
  // side. The set holds that shared tip once.
  for (int64_t i = 0; i <= 5; i++) {
    expected.insert({9 + i, 15 - i});  // up: from 5 left of the shaft to the tip at y 10
    expected.insert({19 - i, 15 - i});
    expected.insert({79 + i, 15 + i});  // down: to the tip at y 20
    expected.insert({89 - i, 15 + i});
  }
  EXPECT_EQ(painted(), expected);
  EXPECT_EQ(at(14, 10), 0x28417Bu);
  EXPECT_EQ(at(84, 20), 0x135D50u);
}

TEST_F(GaugeDrawing, LinesAreClippedToTheWindowWidenedByHalfThePen) {
  open(148, 30);
  EXPECT_EQ(gen_fb_line(&info, -50, -50, -10, -40, 0xFFFFFF, 1), 0) << "wholly outside";
  EXPECT_EQ(gen_fb_line(&info, 200, 5, 300, 25, 0xFFFFFF, 3), 0) << "wholly right of it";
  EXPECT_TRUE(painted().empty());
  EXPECT_EQ(gen_fb_line(nullptr, 0, 0, 5, 5, 0xFFFFFF, 1), -1);

  // A vertical 4-pixel pen from far above: cut at y = -2, stamped from there.
  EXPECT_EQ(gen_fb_line(&info, 20, -1000000, 20, 10, 0xFFFFFF, 4), 0);
  std::set<Pixel> expected;
  for (int64_t y = 0; y <= 11; y++)
    for (int64_t x = 18; x <= 21; x++) expected.insert({x, y});
  EXPECT_EQ(painted(), expected);

  // Inside a clip only the clip is painted.
  open(148, 30);
  // The clip covers x 10 to 14 and y 10 to 14, so a line across the whole window at y 12 leaves
  // five pixels.
  ASSERT_EQ(gen_fb_set_clip(&info, 10, 10, 5, 5), 0);
  EXPECT_EQ(gen_fb_line(&info, 0, 12, 147, 12, 0xFFFFFF, 1), 0);
  // The clip is global and would outlast this test, so it is switched off by hand.
  gen_fb_clip = {0, 0, 0, 0, 0};
  expected.clear();
  for (int64_t x = 10; x < 15; x++) expected.insert({x, 12});
  EXPECT_EQ(painted(), expected);
}

TEST_F(GaugeDrawing, ATextTooWideShrinksOnceAndStaysInItsBox) {
  open(148, 30);
  const char* text = "888888888888888 M/s";
  int64_t wide[4] = {};
  ASSERT_GE(gen_fb_text_bounds(text, 14, 600, "Segoe UI", wide), 0);
  ASSERT_GT(wide[2] - wide[0], 47) << "the text must not fit at full size";
  // The same whole-number scaling the drawing is expected to use: a text 94 wide at size 14 would
  // get 14 * 47 / 94 = 7.
  const int64_t size = 14 * 47 / (wide[2] - wide[0]);
  int64_t small[4] = {};
  ASSERT_GE(gen_fb_text_bounds(text, size, 600, "Segoe UI", small), 0);

  // The box runs from x 22 to 68, which is 22 + 47 - 1.
  ASSERT_EQ(gauge_draw_fitted_text(&info, 22, 47, text, 0xFFFFFF), 0);
  EXPECT_EQ(gen_fb_clip.enabled, 0);
  const std::set<Pixel> ink = painted();
  ASSERT_FALSE(ink.empty());
  // The start values lie beyond any pixel, so the first one replaces them; the ink was checked to
  // be non-empty above.
  int64_t left = INT64_MAX, right = -1, top = INT64_MAX, bottom = -1;
  for (const Pixel& p : ink) {
    left = std::min(left, p.first);
    right = std::max(right, p.first);
    top = std::min(top, p.second);
    bottom = std::max(bottom, p.second);
  }
  EXPECT_EQ(left, 22) << "the ink starts at the box's left edge";
  EXPECT_LE(right, 68) << "and is clipped to the box";
  // Glyph widths need not shrink in exact proportion, so after one shrink the text may still
  // exceed 47 pixels; the clip then sets the width.
  EXPECT_EQ(right - left + 1, std::min<int64_t>(small[2] - small[0], 47)) << "drawn at the shrunken size";
  // Centred in the height: as much room above as below, to a pixel.
  EXPECT_LE(std::abs((top - 0) - (29 - bottom)), 1);
}

// A box of no width, a window 2 pixels high and a box starting at 22 in a window 4 wide each leave
// the pixels alone, and the call still returns 0 rather than an error.
TEST_F(GaugeDrawing, ANarrowBoxOrTinyWindowDrawsNothing) {
  struct Case {
    int64_t width, height, box_width;
  } cases[] = {{148, 30, 0}, {148, 2, 47}, {4, 30, 1}};
  for (const Case& c : cases) {
    open(c.width, c.height);
    EXPECT_EQ(gauge_draw_fitted_text(&info, 22, c.box_width, "1.0 M/s", 0xFFFFFF), 0);
    EXPECT_TRUE(painted().empty()) << c.width << "x" << c.height;
  }
}
