// vn-sanitize: address
// The framebuffer and its drawing: the worked values of each primitive,
// clipping of far-off arguments, the vector blend against the formula, the
// spring, and replacing the surface.
#include <cstring>
#include <random>
#include <vector>

#include "window_fixture.h"

using namespace vn_window_test;

namespace {

// Runs the drawing calls on a small framebuffer and compares the raw pixels with expectations
// worked out by hand or by plain loops. The fixture opens a window for each test, and the tests
// clear the pixels to zero between cases, so a stray write shows up as a difference. Extreme
// 64-bit coordinates are mixed in with ordinary ones to prove that clipping does not overflow. The
// blend tests force a CPU level first, compare with a scalar formula and set the level again at
// the end. The spring tests need no window.
constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;

// A 16 x 12 framebuffer, all black (alpha 0) to start with.
class Drawing : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Drawing", 16, 12), 0);
  }

  // Asks for the address on each call instead of keeping it, because closing the window or
  // adopting a new size changes it.
  static uint32_t* px() { return static_cast<uint32_t*>(vn_fb_addr()); }
  // The row stride is fixed at 16 pixels, so this helper and the snapshot fit only the size opened
  // in the set-up, not a resized surface.
  static uint32_t at(int x, int y) { return px()[y * 16 + x]; }
  static std::vector<uint32_t> snapshot() { return std::vector<uint32_t>(px(), px() + 16 * 12); }
  // Zero also clears the top byte. Opaque black is 0xFF000000, so even black drawing can be told
  // from an untouched pixel.
  static void clear() { memset(px(), 0, 16 * 12 * 4); }
  // What a plain fill of the rectangle, already clipped by hand, leaves.
  static std::vector<uint32_t> filled(int x0, int y0, int x1, int y1, uint32_t v) {
    // The far edges are exclusive. A case with x1 == 0 never enters the inner loop and so expects
    // an all-zero picture.
    std::vector<uint32_t> out(16 * 12, 0);
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++) out[y * 16 + x] = v;
    return out;
  }
};

// The reference for the blends: each colour channel is mixed by alpha / 255 and rounded to the
// nearest value by the added 127. White over black at alpha 128 gives (255 * 128 + 127) / 255 =
// 128, which is 0x80. The old top byte is ignored and the result is always opaque.
uint32_t blend_formula(uint32_t p, uint32_t color, uint32_t alpha) {
  uint32_t out = 0xFF000000u;
  for (int s = 0; s < 24; s += 8)
    out |= ((((p >> s) & 0xFF) * (255 - alpha) + ((color >> s) & 0xFF) * alpha + 127) / 255) << s;
  return out;
}

}  // namespace

TEST_F(Drawing, EveryOperationRefusesAClosedWindow) {
  // Closes the window the set-up opened, so the calls below meet a missing surface rather than one
  // that never existed in this process.
  ASSERT_EQ(vn_fb_close(), 0);
  int64_t v = 0;
  const int64_t clip[4] = {0, 0, 4, 4};
  EXPECT_EQ(vn_fb_fill(1), -1);
  EXPECT_EQ(vn_fb_fill_rect(0, 0, 1, 1, 1), -1);
  EXPECT_EQ(vn_fb_draw_logo(0, 0, 1, 1), -1);
  EXPECT_EQ(vn_fb_fill_rounded(0, 0, 4, 4, 1, 1), -1);
  EXPECT_EQ(vn_fb_fill_rounded_clip(0, 0, 4, 4, 1, 1, clip), -1);
  EXPECT_EQ(vn_fb_gradient_h(0, 0, 4, 4, 0, 1), -1);
  EXPECT_EQ(vn_fb_gradient_v(0, 0, 4, 4, 0, 1), -1);
  EXPECT_EQ(vn_fb_composite_rect(0, 0, 4, 4, 1, 128), -1);
  EXPECT_EQ(vn_fb_get_pixel(0, 0), -1);
  EXPECT_EQ(vn_fb_put_pixel(0, 0, 1), -1);
  EXPECT_EQ(vn_fb_blit(0, 0, 1, 1, 1, 1), -1);
  EXPECT_EQ(vn_fb_soft_cursor(0, 0, 0), -1);
  EXPECT_EQ(vn_fb_sync_resize(), -1);
  EXPECT_EQ(vn_fb_addr(), nullptr);
  EXPECT_EQ(vn_fb_pitch(), 0);
  EXPECT_EQ(vn_fb_bpp(), 0);
  // A step of zero milliseconds returns the position it was given, here 5.
  EXPECT_EQ(vn_fb_spring_step(5, 10, &v, 0, 0, 0), 5) << "needs no window";
}

TEST_F(Drawing, FillsStoreOpaqueColoursInsideTheClippedRectangle) {
  ASSERT_EQ(vn_fb_fill(0x123456), 0);
  EXPECT_EQ(snapshot(), filled(0, 0, 16, 12, 0xFF123456u));
  struct Case {
    int64_t x, y, w, h;
    int x0, y0, x1, y1;  // what is painted, or x1 == 0 for nothing
  } cases[] = {
      {2, 3, 4, 5, 2, 3, 6, 8},
      {-2, -3, 4, 5, 0, 0, 2, 2},
      {14, 10, 10, 10, 14, 10, 16, 12},
      {0, 0, 0, 5, 0, 0, 0, 0},
      {16, 0, 5, 5, 0, 0, 0, 0},
      {-5, 0, 5, 5, 0, 0, 0, 0},
      // The far edge of these lies beyond the 64-bit range: they clip like
      // the near-off rectangles they cover.
      {10, 2, kMax, 3, 10, 2, 16, 5},
      {2, 10, 3, kMax, 2, 10, 5, 12},
      {kMin, 1, kMax, 2, 0, 0, 0, 0},
      {kMin + 5, 1, kMax, 2, 0, 1, 4, 3},
      {kMax, kMax, kMax, kMax, 0, 0, 0, 0},
      {-1, -1, kMax, kMax, 0, 0, 16, 12},
  };
  // The colour passed in has 0x7F in its top byte, and the pixels must still come out with 0xFF
  // there. In the row starting at kMin + 5 the far edge is kMin + 5 + kMax = 4, so columns 0 to 3
  // are painted although the start is almost 2^63 pixels away.
  for (const Case& c : cases) {
    clear();
    ASSERT_EQ(vn_fb_fill_rect(c.x, c.y, c.w, c.h, 0x7FABCDEF), 0);
    EXPECT_EQ(snapshot(), filled(c.x0, c.y0, c.x1, c.y1, 0xFFABCDEFu)) << c.x << " " << c.y << " " << c.w << " " << c.h;
  }
  clear();
  // A logo of a single pixel is enough to pin its colour and position.
  ASSERT_EQ(vn_fb_draw_logo(1, 1, 1, 1), 0);
  EXPECT_EQ(at(1, 1), 0xFF60A8FFu);
}

TEST_F(Drawing, PixelsAreReadAndWrittenOnlyInside) {
  EXPECT_EQ(vn_fb_put_pixel(3, 4, 0xFFFFFF), 0);
  EXPECT_EQ(at(3, 4), 0xFFFFFFFFu);
  EXPECT_EQ(vn_fb_get_pixel(3, 4), 0xFFFFFF);
  // Writing outside is dropped and still reports 0, while reading outside reports -1. The two
  // differ because a read has to be told apart from a colour, and colours run from 0 to 0xFFFFFF.
  // The value 16 is the first column past the right edge and also lies below the last row.
  for (int64_t p : {int64_t{-1}, int64_t{16}, kMax, kMin}) {
    EXPECT_EQ(vn_fb_put_pixel(p, 0, 1), 0);
    EXPECT_EQ(vn_fb_get_pixel(p, 0), -1);
    EXPECT_EQ(vn_fb_get_pixel(0, p), -1);
  }
  // Stores a pixel directly with a zero top byte, which the drawing call would have made opaque.
  px()[0] = 0x00ABCDEF;
  EXPECT_EQ(vn_fb_get_pixel(0, 0), 0xABCDEF) << "only the colour";
}

TEST_F(Drawing, RoundedRectanglesBlendTheirCornerPixels) {
  // The asked radius of 50 is far more than the 10 x 10 square allows and is limited to half its
  // side.
  ASSERT_EQ(vn_fb_fill_rounded(0, 0, 10, 10, 0xFFFFFF, 50), 0);
  // The radius becomes 5: each row's outline lies d pixels in and covers its
  // edge pixel by c / 255 (white over black gives c in every channel).
  const int inset[10] = {2, 1, 0, 0, 0, 0, 0, 0, 1, 2};
  // Both tables are symmetric from top to bottom, and the loop mirrors the inset from left to
  // right. In row 0 the pixels at x = 2 and x = 7 are the grey 0xFF2E2E2E (46), those at 3 to 6
  // are solid white and the rest stay zero.
  const uint32_t cover[10] = {46, 146, 84, 196, 249, 249, 196, 84, 146, 46};
  for (int y = 0; y < 10; y++) {
    for (int x = 0; x < 16; x++) {
      uint32_t want = 0;
      if (x == inset[y] || x == 9 - inset[y])
        want = 0xFF000000u | cover[y] * 0x010101u;
      else if (x > inset[y] && x < 9 - inset[y])
        want = 0xFFFFFFFFu;
      EXPECT_EQ(at(x, y), want) << x << "," << y;
    }
  }
}

TEST_F(Drawing, RoundedFillWithoutRadiusOrClipIsARectangleWithoutAlpha) {
  // The clipped variant stores the colour with its top byte cleared, even when the caller passes
  // 0xFF there. The unclipped one below makes it opaque. A negative radius counts as square
  // corners, like zero.
  ASSERT_EQ(vn_fb_fill_rounded_clip(2, 3, 5, 4, 0xFF345678, 0, nullptr), 0);
  EXPECT_EQ(snapshot(), filled(2, 3, 7, 7, 0x00345678u));
  clear();
  ASSERT_EQ(vn_fb_fill_rounded(2, 3, 5, 4, 0x345678, -3), 0);
  EXPECT_EQ(snapshot(), filled(2, 3, 7, 7, 0xFF345678u));
}

TEST_F(Drawing, RoundedFillStaysInsideItsClip) {
  struct Case {
    int64_t clip[4];
    int x0, y0, x1, y1;  // x1 == 0: nothing
  } cases[] = {
      {{4, 2, 8, 6}, 4, 2, 8, 6},    {{kMin, kMin, kMax, kMax}, 0, 0, 16, 12},
      {{20, 0, 30, 12}, 0, 0, 0, 0},  // wholly right of it
      {{0, -9, 16, 0}, 0, 0, 0, 0},   // wholly above
      {{8, 2, 4, 6}, 0, 0, 0, 0},     // inverted: would run backwards
      {{4, 6, 8, 6}, 0, 0, 0, 0},     // empty
      {{4, 6, 8, kMin}, 0, 0, 0, 0},
  };
  // A clip holds two corners, left, top, right and bottom, with the far ones exclusive; it is not
  // a position and a size. The clip {4, 2, 8, 6} therefore lets through columns 4 to 7 and rows 2
  // to 5 of a fill that covers the whole surface.
  for (const Case& c : cases) {
    clear();
    ASSERT_EQ(vn_fb_fill_rounded_clip(0, 0, 16, 12, 0x112233, 0, c.clip), 0);
    EXPECT_EQ(snapshot(), filled(c.x0, c.y0, c.x1, c.y1, 0x00112233u)) << c.clip[0] << " " << c.clip[2];
  }
  // Far-off rounded rectangles draw what lies inside and nothing else.
  clear();
  // The rectangle spans rows -5 to 14, so row 6 is clear of the rounded corners: x = 15 must be
  // solid and x = 9, just left of the rectangle, untouched.
  ASSERT_EQ(vn_fb_fill_rounded(10, -5, kMax, 20, 0xFFFFFF, 4), 0);
  EXPECT_EQ(at(15, 6), 0xFFFFFFFFu);
  EXPECT_EQ(at(9, 6), 0u);
  // The far edges come to -1, so nothing is visible. What matters is that the huge size and radius
  // are accepted and the call returns.
  ASSERT_EQ(vn_fb_fill_rounded(kMin, kMin, kMax, kMax, 0xFFFFFF, kMax), 0);
}

TEST_F(Drawing, GradientsStepInThousandthsFromTheUnclippedEdge) {
  ASSERT_EQ(vn_fb_gradient_h(0, 0, 10, 2, 0x000000, 0xFFFFFF), 0);
  // At column x the position is t = x * 1000 / 10, and the channel is 255 * t / 1000 rounded down.
  // Column 1 has t = 100 and gives 25. The last column reaches 229, not 255, because the end
  // colour belongs to the edge just past the rectangle.
  const uint32_t blue[10] = {0, 25, 51, 76, 102, 127, 153, 178, 204, 229};
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 10; x++) EXPECT_EQ(at(x, y), 0xFF000000u | blue[x] * 0x010101u) << x << "," << y;
  clear();
  ASSERT_EQ(vn_fb_gradient_v(1, 2, 3, 10, 0x0000FF, 0x000000), 0);
  // A falling channel subtracts the truncated step: 255 - 25 = 230 in the second row, where
  // rounding the result down would give 229.
  for (int y = 2; y < 12; y++) EXPECT_EQ(at(1, y), 0xFF000000u | (255 - blue[y - 2])) << y;
  clear();
  // Channels fall as well as rise, and the division truncates toward zero.
  ASSERT_EQ(vn_fb_gradient_h(-3, 0, 7, 1, 0x10FF00, 0x000010), 0);
  // The gradient starts three columns to the left, so column 0 has t = 3 * 1000 / 7 = 428. Red is
  // 16 - 6 = 10, green 255 - 109 = 146 and blue 0 + 6 = 6. Starting t at the clipped edge would
  // give the plain start colour instead.
  EXPECT_EQ(at(0, 0), 0xFF0A9206u);
  // From half the 64-bit range away, t is still 500: the product is wide.
  clear();
  ASSERT_EQ(vn_fb_gradient_h(-(int64_t{1} << 62), 0, kMax, 1, 0x000000, 0x0000FF), 0);
  // Here t comes from 2^62 * 1000 / (2^63 - 1), whose product does not fit in 64 bits. With t =
  // 500 blue is 255 * 500 / 1000 = 127, and fifteen columns more do not change it.
  EXPECT_EQ(at(0, 0), 0xFF00007Fu);
  EXPECT_EQ(at(15, 0), 0xFF00007Fu);
  ASSERT_EQ(vn_fb_gradient_v(0, kMin, 1, kMax, 0, 0xFF), 0);
}

TEST_F(Drawing, CompositeBlendsByTheFormulaAndFillsWhenOpaque) {
  ASSERT_EQ(vn_fb_composite_rect(0, 0, 4, 4, 0xFFFFFF, 128), 0);
  EXPECT_EQ(at(0, 0), 0xFF808080u);
  clear();
  ASSERT_EQ(vn_fb_composite_rect(1, 1, 3, 3, 0x654321, 255), 0);
  EXPECT_EQ(snapshot(), filled(1, 1, 4, 4, 0xFF654321u));
  clear();
  // Alpha zero or below leaves the pixels alone, including their top byte, which a blend would
  // have set to 0xFF.
  ASSERT_EQ(vn_fb_composite_rect(0, 0, 16, 12, 0xFFFFFF, 0), 0);
  ASSERT_EQ(vn_fb_composite_rect(0, 0, 16, 12, 0xFFFFFF, -4), 0);
  EXPECT_EQ(snapshot(), filled(0, 0, 0, 0, 0));
  ASSERT_EQ(vn_fb_composite_rect(kMin, kMin, kMax, kMax, 0xFFFFFF, 10), 0);
  ASSERT_EQ(vn_fb_composite_rect(3, 3, kMax, kMax, 0xFFFFFF, 10), 0);
  EXPECT_EQ(at(2, 2), 0u);
  EXPECT_EQ(at(3, 3), blend_formula(0, 0xFFFFFF, 10));
  // Random rectangles on every path give the formula's pixels.
  std::mt19937_64 rng(11);
  // The fixed seed repeats the same rectangles on every run. Positions start up to four columns
  // left or three rows above the surface and may lie wholly beyond it, and sizes may be zero.
  // Alpha stays within 1 to 254, since 0 and 255 take the shortcuts tested above.
  for (vn_level level : {VN_LEVEL_PORTABLE, VN_LEVEL_AVX2}) {
    vn_cpu_force_level(level);
    for (int trial = 0; trial < 100; trial++) {
      for (int i = 0; i < 16 * 12; i++) px()[i] = static_cast<uint32_t>(rng());
      const std::vector<uint32_t> old = snapshot();
      const int64_t x = static_cast<int64_t>(rng() % 24) - 4, y = static_cast<int64_t>(rng() % 18) - 3;
      const int64_t w = static_cast<int64_t>(rng() % 20), h = static_cast<int64_t>(rng() % 16);
      const uint32_t color = static_cast<uint32_t>(rng()), alpha = 1 + static_cast<uint32_t>(rng() % 254);
      ASSERT_EQ(vn_fb_composite_rect(x, y, w, h, color, alpha), 0);
      for (int i = 0; i < 16 * 12; i++) {
        const int cx = i % 16, cy = i / 16;
        const bool inside = cx >= x && cx < x + w && cy >= y && cy < y + h;
        // Checks the pixels outside too, so a vector path that writes past the end of a row is
        // caught. The top byte of the random colour must not matter, hence the mask.
        ASSERT_EQ(px()[i], inside ? blend_formula(old[i], color & 0xFFFFFF, alpha) : old[i]) << level << " " << i;
      }
    }
  }
  vn_cpu_force_level(VN_LEVEL_AVX512);
}

TEST(Blend, EveryPathGivesTheFormulasBits) {
  std::mt19937_64 rng(7);
  std::vector<uint32_t> base(1000);
  for (uint32_t& p : base) p = static_cast<uint32_t>(rng());
  for (vn_level level : {VN_LEVEL_PORTABLE, VN_LEVEL_AVX2}) {
    vn_cpu_force_level(level);
    const vn_blend_row_fn blend = vn_blend_row_active();
    for (int trial = 0; trial < 200; trial++) {
      // Start and count are each at most 499, so the run ends inside the 1000 pixels. Varying both
      // covers unaligned starts and leftover tails of different lengths, as well as an empty run.
      const int64_t start = static_cast<int64_t>(rng() % 500), count = static_cast<int64_t>(rng() % 500);
      const uint32_t color = static_cast<uint32_t>(rng()) & 0xFFFFFF, alpha = 1 + static_cast<uint32_t>(rng() % 254);
      std::vector<uint32_t> row = base;
      blend(row.data() + start, count, color, alpha);
      for (int64_t i = 0; i < 1000; i++) {
        const uint32_t want = i >= start && i < start + count ? blend_formula(base[i], color, alpha) : base[i];
        ASSERT_EQ(row[i], want) << "level " << level << " at " << i;
      }
    }
  }
  vn_cpu_force_level(VN_LEVEL_AVX512);
  // Every alpha with every channel value, on both paths.
  std::vector<uint32_t> all(256), a(256), b(256);
  // Pixel v holds v in all three channels, so one row of 256 covers every old value. The blend
  // colour has channels 0, 255 and 127, which takes in both extremes and a middle value.
  for (uint32_t v = 0; v < 256; v++) all[v] = v * 0x010101u;
  for (uint32_t alpha = 1; alpha < 255; alpha++) {
    a = all;
    b = all;
    vn_blend_row_portable(a.data(), 256, 0x00FF7F, alpha);
    vn_blend_row_avx2(b.data(), 256, 0x00FF7F, alpha);
    ASSERT_EQ(a, b) << alpha;
  }
}

TEST_F(Drawing, BlitCopiesOverlappingBlocksAwayFromTheOverlap) {
  // One row down onto itself, whole rows and part rows: copied bottom up, so
  // the first row is doubled.
  for (int width : {16, 4}) {
    for (int y = 0; y < 12; y++)
      for (int x = 0; x < 16; x++) px()[y * 16 + x] = static_cast<uint32_t>(y * 100 + x);
    const std::vector<uint32_t> before = snapshot();
    ASSERT_EQ(vn_fb_blit(0, 0, width, 4, 0, 1), 0);
    for (int y = 0; y < 12; y++) {
      for (int x = 0; x < 16; x++) {
        // Rows 1 to 4 must hold what was one row above them before the copy. Copying top down
        // would spread row 0 over all of them.
        const bool moved = x < width && y >= 1 && y <= 4;
        ASSERT_EQ(at(x, y), moved ? before[(y - 1) * 16 + x] : before[y * 16 + x]) << width << ": " << x << "," << y;
      }
    }
  }
  struct Case {
    int64_t sx, sy, w, h, tx, ty;
    int copied;  // pixels that change
  } cases[] = {
      {0, 0, 4, 4, 2, 2, 16},   // up and left onto itself
      {-2, 0, 4, 1, 5, 5, 2},   // cut at the source's left: the target loses its left too
      {14, 0, 4, 1, 0, 11, 2},  // cut at the source's right
      {0, 0, 4, 1, 14, 0, 2},   // cut at the target's right
      {0, 0, kMax, kMax, 1, 1, 15 * 11},
      {kMin, kMin, kMax, kMax, 0, 0, 0},
      {0, 0, kMax, 1, kMin, 0, 0},
      {0, 0, 5, 5, kMax, kMax, 0},
      {0, 0, 0, 5, 1, 1, 0},
  };
  // Every pixel gets its own nonzero value, so any pixel copied to another place changes and
  // counting the changes counts the copied pixels. Shifting the whole surface by (1, 1) leaves 15
  // * 11 of them inside.
  for (const Case& c : cases) {
    for (int y = 0; y < 12; y++)
      for (int x = 0; x < 16; x++) px()[y * 16 + x] = static_cast<uint32_t>(y * 100 + x + 1);
    const std::vector<uint32_t> old = snapshot();
    ASSERT_EQ(vn_fb_blit(c.sx, c.sy, c.w, c.h, c.tx, c.ty), 0);
    int changed = 0;
    for (int i = 0; i < 16 * 12; i++) changed += at(i % 16, i / 16) != old[i];
    EXPECT_EQ(changed, c.copied) << c.sx << " " << c.sy << " " << c.tx << " " << c.ty;
  }
}

TEST_F(Drawing, TheArrowCursorHasItsShapeAndClips) {
  ASSERT_EQ(vn_fb_soft_cursor(2, 0, 0), 0);
  const char* const rows[12] = {
      "B..........", "BB.........", "BWB........", "BWWB.......", "BWWWB......", "BWWWWB.....",
      "BWWWWWB....", "BWWWWWWB...", "BWWWWWWWB..", "BWWWWWWWWB.", "BWWWWWWWWWB", "BWWWWW.....",
  };
  for (int y = 0; y < 12; y++) {
    for (int x = 0; x < 11; x++) {
      const char c = rows[y][x];
      // A dot is transparent and leaves the background. The colour argument fills only the inside,
      // with 0 standing for white, while the outline stays black.
      const uint32_t want = c == 'B' ? 0xFF000000u : c == 'W' ? 0xFFFFFFFFu : 0u;
      EXPECT_EQ(at(x + 2, y), want) << x << "," << y;
    }
  }
  clear();
  ASSERT_EQ(vn_fb_soft_cursor(0, 0, 0x00FF00), 0);
  EXPECT_EQ(at(1, 3), 0xFF00FF00u);
  struct Case {
    int64_t x, y;
    bool drawn;
  } cases[] = {{-10, -10, true}, {-10, -19, false},   {-11, 0, false},  {0, -20, false}, {16, 0, false},
               {0, 12, false},   {kMin, kMin, false}, {kMax, 0, false}, {15, 11, true}};
  // The shape is 11 columns wide. At (-10, -10) only its last column remains, where row 10 still
  // has an outline pixel; at (-10, -19) that column is empty. At (15, 11) just the tip lands on
  // the last pixel.
  for (const Case& c : cases) {
    clear();
    ASSERT_EQ(vn_fb_soft_cursor(c.x, c.y, 0), 0);
    EXPECT_EQ(snapshot() != filled(0, 0, 0, 0, 0), c.drawn) << c.x << "," << c.y;
  }
}

// The first row works out with a stiffness of 180 in place of 0 and no damping. Each substep adds
// (target - position) * 180 * 0.004 to the velocity, then velocity * 0.004 to the position. The
// velocity goes 72, 143.79, 215.17, 285.93 and the position ends at 2.87, so fractions are kept
// between substeps and rounded only at the end, to 286 and 3.
TEST(Spring, StepsTable) {
  struct Case {
    int64_t position, target, velocity, stiffness, damping, step;
    int64_t result, new_velocity;
  } cases[] = {
      {0, 100, 0, 0, 0, 16, 3, 286},    // four substeps of 4 ms
      {50, 100, 7, 180, 10, 0, 50, 7},  // no time: nothing moves
      {0, 1000, 0, 1, 20000, 1, 1, 0},  // stalled by damping: creeps one unit
      {0, -1000, 0, 1, 20000, 1, -1, 0},
      {5, 5, 0, 180, 0, 16, 5, 0},
      // Far beyond the 64-bit range: saturated, never converted raw.
      {kMax - 10, kMax, kMax, 180, 0, 16, kMax, 9064374459416306688},
      {kMin + 10, kMin, kMin, 180, 0, 16, kMin, -9064374459416306688},
      {0, kMax, 0, 20000, 0, 100, kMax, kMax},
      {0, kMin, 0, 20000, 0, 100, kMin, kMin},
      {-5, kMax, kMax, 20000, 0, 100, kMax - 5, kMax},
      {5, kMin, kMin, 20000, 0, 100, 5 + kMin, kMin},
  };
  for (const Case& c : cases) {
    // The velocity is passed in and out through the pointer, so a copy keeps the table row intact.
    int64_t v = c.velocity;
    EXPECT_EQ(vn_fb_spring_step(c.position, c.target, &v, c.stiffness, c.damping, c.step), c.result) << c.position;
    EXPECT_EQ(v, c.new_velocity) << c.position;
  }
  // Without a place for the velocity the position comes back unchanged.
  EXPECT_EQ(vn_fb_spring_step(4, 10, nullptr, 0, 0, 16), 4);
}

TEST(Spring, UndampedSwingsAroundItsTarget) {
  int64_t p = 0, v = 0, highest = 0, lowest_after = 1000;
  for (int i = 0; i < 200; i++) {
    p = vn_fb_spring_step(p, 100, &v, 0, 0, 16);
    if (p > highest) highest = p;
    // The lowest point counts only once the target has been passed, because the start at 0 would
    // satisfy the check below by itself. Without damping the position should swing near 200 and
    // back near 0.
    if (highest > 100 && p < lowest_after) lowest_after = p;
  }
  EXPECT_GT(highest, 150);
  EXPECT_LT(lowest_after, 50);
}

TEST_F(Drawing, SyncResizeAdoptsTheClientSizeKeepingTheOverlap) {
  ASSERT_EQ(vn_fb_fill(0x0000FF), 0);
  EXPECT_EQ(vn_fb_sync_resize(), 0) << "same size";
  const vnp_hwnd h = vn_fb_current_window()->native;
  vnp_headless_resize(h, 20, 8);
  vn_fb_pump_events();
  // Arms one failure of the named call. Both failing attempts must leave the old surface usable
  // and the resize still pending, so that the third attempt succeeds.
  ASSERT_TRUE(vnp_headless_fail("surface", 1));
  EXPECT_EQ(vn_fb_sync_resize(), -1);
  EXPECT_EQ(vn_fb_width(), 16) << "the old surface stays";
  ASSERT_TRUE(vnp_headless_fail("client_rect", 1));
  EXPECT_EQ(vn_fb_sync_resize(), -1);
  EXPECT_EQ(vn_fb_sync_resize(), 1);
  EXPECT_EQ(vn_fb_width(), 20);
  EXPECT_EQ(vn_fb_height(), 8);
  EXPECT_EQ(vn_fb_pitch(), 80);
  // The address is fetched afresh and indexed with the new stride of 20. The overlap is 16 columns
  // by 8 rows, so its last pixel is 7 * 20 + 15 and the first new one in row 0 is 16.
  const auto* p = static_cast<const uint32_t*>(vn_fb_addr());
  EXPECT_EQ(p[0], 0xFF0000FFu);
  EXPECT_EQ(p[7 * 20 + 15], 0xFF0000FFu);
  EXPECT_EQ(p[16], 0u) << "new pixels start at zero";
  vnp_headless_set_state(h, VNP_SW_MINIMIZE);
  vn_fb_pump_events();
  // A minimized window offers no size to adopt, so the surface is kept and this is not an error.
  EXPECT_EQ(vn_fb_sync_resize(), 0);
}
