// vn-sanitize: address
// Retained layers on the headless desktop: their limits and ids, writing
// pixels, the damage each change hands to the window, the drawing order,
// shapes rendered from their style and the software composition that the
// screen shows.
#include <cstring>
#include <string>
#include <vector>

#include "window_fixture.h"

using namespace vn_window_test;

// Rectangles compared and printed by the assertions.
inline bool operator==(const vnp_rect& a, const vnp_rect& b) { return memcmp(&a, &b, sizeof a) == 0; }
// Prints left, top, right, bottom in the order of the braces in the tests; without it a failing
// comparison would show only the rectangle's raw bytes.
inline std::ostream& operator<<(std::ostream& o, const vnp_rect& r) {
  return o << '{' << r.left << ',' << r.top << ',' << r.right << ',' << r.bottom << '}';
}

namespace {

// Fixture for one window and its layers. A damage test calls settle(), makes one change and reads
// damage(); after a non-empty result it settles again, so that the next rectangle holds one change
// and not the union of two.
class Layers : public Desktop {
 protected:
  // The assertion makes this a void function, and a failure returns from here only: the test body
  // still runs on.
  void open(int32_t w = 64, int32_t h = 48) { ASSERT_EQ(vn_fb_init_ex("Layers", w, h), 0); }
  static vnp_hwnd native() { return vn_fb_current_window()->native; }
  // Forgets what was invalid, so that the next change's damage shows alone.
  static void settle() { vnp_validate(native(), nullptr); }
  // The damage since settle(), or {0, 0, 0, 0} for none.
  static vnp_rect damage() {
    // The flag decides, not the rectangle: without an update region the result is all zeros,
    // whatever the call left in r.
    vnp_rect r{};
    return vnp_update_rect(native(), &r) ? r : vnp_rect{};
  }
  // The library's own record and not a copy, so tests can read its pixels and dirty area and even
  // set its fields.
  static vn_layer* layer(int64_t id) { return vn_fb_layer_find(id); }
  // Reads back w x h screen pixels from the client area's corner, row by row, so that (x, y) is at
  // y * w + x. A present has to come first for a change to be seen. A failed read is reported, but
  // the test goes on with the zeros of the fresh vector.
  static std::vector<uint32_t> shown(int w, int h) {
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    const vnp_point at = screen_of(0, 0);
    EXPECT_TRUE(vnp_headless_read(at.x, at.y, w, h, out.data()));
    return out;
  }
  // Treats the framebuffer as one run of width x height pixels with no gap between rows. Only the
  // buffer changes; the screen follows at the next present.
  static void fill_framebuffer(uint32_t c) {
    auto* p = static_cast<uint32_t*>(vn_fb_addr());
    for (int64_t i = 0; i < vn_fb_width() * vn_fb_height(); i++) p[i] = c;
  }
  // A picture layer of one straight colour.
  static int64_t solid(int32_t w, int32_t h, uint32_t color) {
    // The layer stays where creation puts it: at (0, 0), z 0 and full opacity, so it shows without
    // being placed. The colour is given straight; the write premultiplies it. The id comes back
    // even if the write failed.
    const int64_t id = vn_fb_layer_create(w, h);
    std::vector<uint32_t> px(static_cast<size_t>(w) * h, color);
    EXPECT_EQ(vn_fb_layer_write(id, 0, 0, w, h, px.data(), w, w * h), 0);
    return id;
  }
};

// Two refusals are told apart: -1 for a missing window or an unknown id, -2 for a full window.
// Pictures, shapes and texts share the 32 places.
TEST_F(Layers, AWindowHoldsThirtyTwoAndIdsAreNeverReused) {
  EXPECT_EQ(vn_fb_layer_create(4, 4), -1) << "no window";
  open();
  std::vector<int64_t> ids;
  for (int i = 0; i < 32; i++) ids.push_back(vn_fb_layer_create(4, 4));
  // Strictly rising ids also prove that the creations after the first worked, as an error value is
  // negative and would break the chain.
  for (size_t i = 1; i < ids.size(); i++) ASSERT_GT(ids[i], ids[i - 1]);
  EXPECT_EQ(vn_fb_layer_create(4, 4), -2);
  EXPECT_EQ(vn_fb_layer_shape(4, 4), -2);
  ASSERT_EQ(vn_fb_layer_remove(ids[5]), 0);
  EXPECT_EQ(vn_fb_layer_remove(ids[5]), -1) << "gone";
  // A text layer takes the place a picture left, so places are not tied to a kind.
  const int64_t again = vn_fb_layer_text(4, 4);
  EXPECT_GT(again, ids.back()) << "the slot is reused, the id is not";
  // Zero, a negative number and an id not handed out yet are refused like a removed one.
  for (const int64_t id : {int64_t{0}, int64_t{-1}, ids.back() + 1000}) EXPECT_EQ(vn_fb_layer_remove(id), -1);
}

TEST_F(Layers, SizesAndThePixelBudget) {
  open();
  // The three creators have the same signature, so one table can drive them. A side that is too
  // long gives -1; 8192 x 8192 has permitted sides but needs 256 MiB, which is over the budget and
  // gives -2.
  const struct {
    decltype(&vn_fb_layer_create) make;
    int64_t w, h, want;  // want: 1 any id
  } cases[] = {
      {vn_fb_layer_create, 0, 5, -1},   {vn_fb_layer_create, 5, 0, -1},       {vn_fb_layer_create, 8193, 1, -1},
      {vn_fb_layer_shape, 1, 8193, -1}, {vn_fb_layer_create, 8192, 8192, -2}, {vn_fb_layer_text, 4097, 1, -1},
      {vn_fb_layer_text, 1, 1025, -1},  {vn_fb_layer_text, 4096, 1024, 1},
  };
  for (const auto& c : cases) {
    const int64_t r = c.make(c.w, c.h);
    if (c.want == 1) {
      EXPECT_GT(r, 0) << c.w << "x" << c.h;
      // The accepted text layer holds 4096 x 1024 x 4 bytes = 16 MiB. Left in place, it would make
      // the 64 MiB picture below fail.
      vn_fb_layer_remove(r);
    } else {
      EXPECT_EQ(r, c.want) << c.w << "x" << c.h;
    }
  }
  // 4096 x 4096 pixels of 4 bytes are 67108864 bytes, the whole budget. The shape after it is
  // refused at creation, so a shape is charged for its pixels before it has been rendered.
  const int64_t big = vn_fb_layer_create(4096, 4096);
  EXPECT_GT(big, 0) << "64 MiB exactly";
  EXPECT_EQ(vn_fb_layer_shape(4096, 4096), -2);
  EXPECT_EQ(vn_fb_layer_create(1, 1), -2) << "not a byte more";
  ASSERT_EQ(vn_fb_layer_remove(big), 0);
  EXPECT_GT(vn_fb_layer_create(4096, 4096), 0) << "its bytes came back";
}

TEST_F(Layers, WritesNeedABufferOfRowsTimesStride) {
  open();
  // Both layers are 8 x 8, so a rectangle is inside while x + w and y + h are at most 8: 6 + 2
  // passes, 7 + 2 does not.
  const int64_t id = vn_fb_layer_create(8, 8);
  const int64_t shape = vn_fb_layer_shape(8, 8);
  uint32_t px[64] = {};
  // For two rows of two pixels at stride 5 the last pixel read is number 1 x 5 + 2 = 7, so a
  // length of 7 is enough and 6 is not. The length of 2^61 pixels would be 2^63 bytes, one more
  // than a signed 64-bit count can hold.
  const struct {
    int64_t id, x, y, w, h;
    const uint32_t* pixels;
    int64_t stride, length, want;
  } cases[] = {
      {id, 0, 0, 2, 2, px, 5, 7, 0},         // (h - 1) x stride + w
      {id, 0, 0, 2, 2, px, 5, 6, -1},        // one short
      {id, 0, 0, 2, 1, px, 2, 2, 0},         // one row needs only w
      {id, 0, 0, 2, 2, px, 1, 64, -1},       // stride below w
      {id, 6, 6, 2, 2, px, 2, 64, 0},        // the far corner
      {id, 7, 0, 2, 1, px, 2, 64, -1},       // past the right edge
      {id, 0, 8, 1, 1, px, 1, 64, -1},       // below
      {id, -1, 0, 1, 1, px, 1, 64, -1},      // left of it
      {id, 0, 0, 0, 1, px, 1, 64, -1},       // empty
      {id, 0, 0, 1, 1, nullptr, 1, 64, -1},  // no pixels
      {id, 0, 0, 1, 1, px, 1, int64_t{1} << 61, -1},
      {shape, 0, 0, 1, 1, px, 1, 1, -1},  // not a picture
      {id + 100, 0, 0, 1, 1, px, 1, 1, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vn_fb_layer_write(c.id, c.x, c.y, c.w, c.h, c.pixels, c.stride, c.length), c.want)
        << c.x << "," << c.y << " " << c.w << "x" << c.h << " stride " << c.stride << " length " << c.length;
}

TEST_F(Layers, WrittenPixelsArePremultiplied) {
  open();
  // Each channel becomes channel x alpha / 255, rounded: with alpha 0x80, 0xFF gives 0x80, 0x80
  // gives 0x40 and 0x40 gives 0x20. At alpha 0 the colour is lost and the pixel is plain 0.
  const struct {
    uint32_t in, stored;
  } cases[] = {
      {0x00FFFFFFu, 0},           {0x80FF8040u, 0x80804020u}, {0xFF123456u, 0xFF123456u},
      {0x01FFFFFFu, 0x01010101u}, {0xFE000000u, 0xFE000000u},
  };
  const int64_t id = vn_fb_layer_create(8, 1);
  uint32_t row[8] = {};
  for (size_t i = 0; i < std::size(cases); i++) row[i] = cases[i].in;
  ASSERT_EQ(vn_fb_layer_write(id, 0, 0, 8, 1, row, 8, 8), 0);
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(layer(id)->pixels[i], cases[i].stored) << std::hex << cases[i].in;
  // The dirty area is in the layer's own coordinates and spans the whole written row, including
  // its transparent pixels.
  EXPECT_TRUE(layer(id)->dirty == (vnp_rect{0, 0, 8, 1}));
}

// The steps build on each other: position, opacity and clip carry over from one to the next, so a
// step can't be moved or dropped alone.
TEST_F(Layers, EveryChangeDamagesWhatItChangedAndNothingElse) {
  open();
  const int64_t id = solid(10, 10, 0xFF00FF00u);
  settle();
  // The old area {0, 0, 10, 10} and the new one {5, 6, 15, 16} come back as a single rectangle
  // around both.
  ASSERT_EQ(vn_fb_layer_place(id, 5, 6, 0, 255), 0);
  EXPECT_EQ(damage(), (vnp_rect{0, 0, 15, 16})) << "old and new area";
  settle();
  ASSERT_EQ(vn_fb_layer_place(id, 5, 6, 0, 255), 0);
  EXPECT_EQ(damage(), (vnp_rect{})) << "unchanged";
  ASSERT_EQ(vn_fb_layer_place(id, 5, 6, 0, 0), 0);
  EXPECT_EQ(damage(), (vnp_rect{5, 6, 15, 16})) << "hidden: its old area";
  settle();
  ASSERT_EQ(vn_fb_layer_place(id, 20, 20, 0, 0), 0);
  EXPECT_EQ(damage(), (vnp_rect{})) << "moving a hidden layer shows nothing";
  uint32_t px[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  ASSERT_EQ(vn_fb_layer_write(id, 1, 1, 2, 2, px, 2, 4), 0);
  EXPECT_EQ(damage(), (vnp_rect{})) << "writes to a hidden layer";
  // Showing the layer again damages its area too; that is settled away here so that the write
  // below is measured alone.
  ASSERT_EQ(vn_fb_layer_place(id, 20, 20, 0, 255), 0);
  settle();
  // The rectangle {1, 1, 3, 3} in the layer, moved by its place (20, 20), is {21, 21, 23, 23} in
  // the window.
  ASSERT_EQ(vn_fb_layer_write(id, 1, 1, 2, 2, px, 2, 4), 0);
  EXPECT_EQ(damage(), (vnp_rect{21, 21, 23, 23})) << "the written rectangle, even unchanged";
  settle();
  ASSERT_EQ(vn_fb_layer_clip(id, 0, 0, 0, 0), 0);
  EXPECT_EQ(damage(), (vnp_rect{20, 20, 30, 30})) << "an empty clip hides its pixels";
  settle();
  ASSERT_EQ(vn_fb_layer_write(id, 1, 1, 2, 2, px, 2, 4), 0);
  EXPECT_EQ(damage(), (vnp_rect{})) << "outside the clip";
  ASSERT_EQ(vn_fb_layer_clip(id, 0, 0, 0, 0), 0);
  EXPECT_EQ(damage(), (vnp_rect{}));
  // Clips are in layer coordinates as well: {2, 3, 4, 5} plus (20, 20). The former clip was empty
  // and adds nothing to the damage.
  ASSERT_EQ(vn_fb_layer_clip(id, 2, 3, 4, 5), 0);
  EXPECT_EQ(damage(), (vnp_rect{22, 23, 24, 25}));
  settle();
  ASSERT_EQ(vn_fb_layer_remove(id), 0);
  EXPECT_EQ(damage(), (vnp_rect{22, 23, 24, 25})) << "removal damages what was shown";
  settle();
  // Creation needs no repaint, since a picture nobody has written to adds nothing to the screen.
  EXPECT_GT(vn_fb_layer_create(10, 10), 0);
  EXPECT_EQ(damage(), (vnp_rect{})) << "a new layer is transparent";
}

TEST_F(Layers, PlacingAndClippingCheckTheirRanges) {
  open();
  const int64_t id = vn_fb_layer_create(10, 10);
  // The far edge must fit 32 bits too: for a layer 10 wide, x = INT32_MAX - 10 puts the right edge
  // exactly at INT32_MAX, and one more is refused. The table is 64 bits wide so that it can hold
  // values beyond the range.
  const struct {
    int64_t x, y, opacity, want;
  } places[] = {
      {INT32_MAX - 10, 0, 255, 0},
      {INT32_MAX - 9, 0, 255, -1},
      {INT32_MIN, INT32_MIN, 255, 0},
      {int64_t{INT32_MIN} - 1, 0, 255, -1},
      {0, INT32_MAX - 9, 255, -1},
      {0, 0, 256, -1},
      {0, 0, -1, -1},
  };
  for (const auto& p : places) EXPECT_EQ(vn_fb_layer_place(id, p.x, p.y, 0, p.opacity), p.want) << p.x << "," << p.y;
  // An empty clip is valid; one that is inverted or reaches outside the 10 x 10 layer is not.
  const struct {
    int64_t l, t, r, b, want;
  } clips[] = {{0, 0, 10, 10, 0}, {5, 5, 5, 5, 0},  {0, 0, 11, 10, -1},
               {-1, 0, 5, 5, -1}, {6, 0, 5, 5, -1}, {0, 6, 5, 5, -1}};
  for (const auto& c : clips) EXPECT_EQ(vn_fb_layer_clip(id, c.l, c.t, c.r, c.b), c.want) << c.l << "," << c.r;
  EXPECT_EQ(vn_fb_layer_place(id + 1, 0, 0, 0, 255), -1);
}

// Both layers cover the same pixels and are opaque, so the colour at index 0 tells which was drawn
// last. Each change of z needs its own present before the screen shows it.
TEST_F(Layers, EqualZIsDrawnInIdOrderAndZDecides) {
  open(20, 10);
  fill_framebuffer(0xFF000000u);
  const int64_t red = solid(10, 10, 0xFFFF0000u);
  const int64_t blue = solid(10, 10, 0xFF0000FFu);
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(shown(20, 10)[0], 0xFF0000FFu) << "the larger id is on top";
  ASSERT_EQ(vn_fb_layer_place(red, 0, 0, 1, 255), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(shown(20, 10)[0], 0xFFFF0000u);
  ASSERT_EQ(vn_fb_layer_place(blue, 0, 0, 2, 255), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(shown(20, 10)[0], 0xFF0000FFu);
  EXPECT_EQ(shown(20, 10)[15], 0xFF000000u) << "the framebuffer beside them";
}

TEST_F(Layers, CompositionBlendsWithTheLayersOpacity) {
  open(16, 8);
  fill_framebuffer(0xFF204060u);
  const int64_t id = solid(4, 4, 0x80FF0000u);
  ASSERT_EQ(vn_fb_layer_place(id, 2, 2, 0, 128), 0);
  const int64_t opaque = solid(2, 2, 0xFF00FF00u);
  ASSERT_EQ(vn_fb_layer_place(opaque, 10, 2, 0, 255), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  // Results are rounded to nearest: red is 64 + 32 x 191 / 255 = 64 + 24 = 0x58, green 64 x 191 /
  // 255 = 48 = 0x30, blue 96 x 191 / 255 = 72 = 0x48.
  const std::vector<uint32_t> s = shown(16, 8);
  // s = 0x80800000 at opacity 128: alpha and red 64; each channel of the
  // framebuffer keeps 191 / 255 of itself.
  EXPECT_EQ(s[3 * 16 + 3], 0xFF583048u);
  EXPECT_EQ(s[1 * 16 + 3], 0xFF204060u) << "above it";
  EXPECT_EQ(s[2 * 16 + 10], 0xFF00FF00u);
  EXPECT_EQ(static_cast<const uint32_t*>(vn_fb_addr())[3 * 16 + 3], 0xFF204060u) << "the framebuffer is untouched";
  ASSERT_EQ(vn_fb_layer_place(id, 2, 2, 0, 255), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  // Full opacity: 128 + 0x20 x 127 / 255 in red.
  EXPECT_EQ(shown(16, 8)[3 * 16 + 3], 0xFF902030u);
}

// Needs no window: both row functions blend the same source into equal copies of a destination,
// and the results must agree bit for bit.
TEST(LayerBlend, TheVectorRowGivesThePortablePixels) {
  if (vn_cpu_level() < VN_LEVEL_AVX2) GTEST_SKIP() << "no AVX2 here";
  // A fixed seed and wrapping unsigned arithmetic give the same pixels on each run, so a failure
  // can be repeated.
  uint32_t state = 12345;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (const uint32_t opacity : {1u, 77u, 128u, 254u, 255u})
    for (const uint32_t keep : {0u, 0xFF000000u}) {
      // 1003 is 125 x 8 + 3: an AVX2 register holds eight pixels, so three are left over and the
      // end of the row is tested as well.
      std::vector<uint32_t> src(1003), a(1003), b(1003);
      for (size_t i = 0; i < src.size(); i++) {
        // Premultiplied: no channel above its alpha; some clear, some opaque.
        const uint32_t alpha = i % 7 == 0 ? 0 : i % 5 == 0 ? 255 : next() >> 24;
        const uint32_t s = next();
        src[i] = alpha << 24 | ((s & 0xFF) * alpha / 255) << 16 | ((s >> 8 & 0xFF) * alpha / 255) << 8 |
                 ((s >> 16 & 0xFF) * alpha / 255);
        // One draw serves both buffers; a second call to next() would give them different starting
        // pixels.
        a[i] = b[i] = next();
      }
      vn_layer_row_portable(src.data(), a.data(), 1003, opacity, keep);
      vn_layer_row_avx2(src.data(), b.data(), 1003, opacity, keep);
      ASSERT_EQ(a, b) << "opacity " << opacity << " keep " << keep;
    }
}

// The 4 x 4 picture fills 8 x 8, a factor of two, so the layer at 1 to 3 shows at 2 to 6. Each
// pixel must be exactly white or black: smoothing would leave greys at the edges.
TEST_F(Layers, AStretchedWindowShowsLayersScaledNearestNeighbour) {
  open(4, 4);
  fill_framebuffer(0xFF000000u);
  const int64_t id = solid(2, 2, 0xFFFFFFFFu);
  ASSERT_EQ(vn_fb_layer_place(id, 1, 1, 0, 255), 0);
  vnp_headless_resize(native(), 8, 8);
  vn_fb_pump_events();
  ASSERT_EQ(vn_fb_present(), 0);
  const std::vector<uint32_t> s = shown(8, 8);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      const bool in = x >= 2 && x < 6 && y >= 2 && y < 6;
      ASSERT_EQ(s[static_cast<size_t>(y) * 8 + x], in ? 0xFFFFFFFFu : 0xFF000000u) << x << "," << y;
    }
}

TEST_F(Layers, ShapeStylesAreCutToTheShape) {
  open();
  const int64_t id = vn_fb_layer_shape(10, 20);
  // The shape is 10 x 20: a radius of 100 is kept as 5, half the shorter side, and a border of 50
  // as 10. The refused rows expect the 3 and 2 set by the row before them, which shows that a
  // refused call leaves the style alone, so the order of rows matters.
  const struct {
    int64_t radius, border, vertical;
    uint32_t color;
    int64_t want;
    int32_t radius_kept, border_kept;
  } cases[] = {
      {100, 50, 0, 0xFF000000u, 0, 5, 10},
      {3, 2, 1, 0xFF000000u, 0, 3, 2},
      {-1, 0, 0, 0, -1, 3, 2},
      {0, -1, 0, 0, -1, 3, 2},
      {0, 0, 2, 0, -1, 3, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vn_fb_layer_shape_style(id, c.radius, c.color, c.color, c.vertical, c.border, c.color), c.want);
    EXPECT_EQ(layer(id)->radius, c.radius_kept);
    EXPECT_EQ(layer(id)->border_width, c.border_kept);
  }
  EXPECT_EQ(vn_fb_layer_shape_style(id, 0, int64_t{1} << 32, 0, 0, 0, 0), -1);
  EXPECT_EQ(vn_fb_layer_shape_style(vn_fb_layer_create(2, 2), 0, 0, 0, 0, 0, 0), -1) << "not a shape";
  EXPECT_EQ(vn_fb_layer_shape_style(id, 0, 0x80FF0000, 0, 0, 0, 0), 0);
  EXPECT_EQ(layer(id)->first, 0x80800000u) << "stored premultiplied";
  settle();
  EXPECT_EQ(vn_fb_layer_shape_style(id, 0, 0x80FF0000, 0, 0, 0, 0), 0);
  EXPECT_EQ(damage(), (vnp_rect{})) << "the same style again";
  // Nothing has been painted, so the flag is still set from the earlier styles. Clearing it by
  // hand lets the last check prove that this change sets it.
  layer(id)->shape_dirty = 0;
  EXPECT_EQ(vn_fb_layer_shape_style(id, 1, 0x80FF0000, 0, 0, 0, 0), 0);
  EXPECT_EQ(damage(), (vnp_rect{0, 0, 10, 20}));
  EXPECT_EQ(layer(id)->shape_dirty, 1);
}

TEST_F(Layers, ShapePixelsFollowTheirStyle) {
  open();
  // The corner pixel's centre is 2.121 from the arc's centre at (2, 2); 2 + 0.5 - 2.121 = 0.379 of
  // 255 is 97, or 0x61. Half way along a gradient from 0 to 255 is 127.5, rounded to 0x80. A
  // gradient across a single pixel has only its first colour.
  const struct {
    const char* what;
    int32_t w, h, radius, vertical, border;
    uint32_t first, last, border_color;
    int32_t x, y;
    uint32_t want;
  } cases[] = {
      {"square fill", 4, 4, 0, 0, 0, 0xFF0000FFu, 0xFF0000FFu, 0, 0, 0, 0xFF0000FFu},
      {"rounded corner", 4, 4, 2, 0, 0, 0xFF0000FFu, 0xFF0000FFu, 0, 0, 0, 0x61000061u},
      {"inside the corner", 4, 4, 2, 0, 0, 0xFF0000FFu, 0xFF0000FFu, 0, 1, 1, 0xFF0000FFu},
      {"gradient middle", 3, 1, 0, 0, 0, 0xFF000000u, 0xFFFFFFFFu, 0, 1, 0, 0xFF808080u},
      {"gradient end", 3, 1, 0, 0, 0, 0xFF000000u, 0xFFFFFFFFu, 0, 2, 0, 0xFFFFFFFFu},
      {"vertical gradient", 1, 3, 0, 1, 0, 0xFF000000u, 0xFFFFFFFFu, 0, 0, 1, 0xFF808080u},
      {"one pixel wide", 1, 3, 0, 0, 0, 0xFF000000u, 0xFFFFFFFFu, 0, 0, 2, 0xFF000000u},
      {"border", 5, 5, 0, 0, 1, 0xFF0000FFu, 0xFF0000FFu, 0xFFFF0000u, 0, 2, 0xFFFF0000u},
      {"inside the border", 5, 5, 0, 0, 1, 0xFF0000FFu, 0xFF0000FFu, 0xFFFF0000u, 2, 2, 0xFF0000FFu},
      {"all border", 4, 4, 0, 0, 9, 0xFF0000FFu, 0xFF0000FFu, 0xFFFF0000u, 2, 2, 0xFFFF0000u},
      {"translucent", 2, 2, 0, 0, 0, 0x80FF0000u, 0x80FF0000u, 0, 1, 1, 0x80800000u},
  };
  for (const auto& c : cases) {
    const int64_t id = vn_fb_layer_shape(c.w, c.h);
    ASSERT_EQ(vn_fb_layer_shape_style(id, c.radius, c.first, c.last, c.vertical, c.border, c.border_color), 0);
    vn_layer* l = layer(id);
    std::vector<uint32_t> px(static_cast<size_t>(c.w) * c.h);
    // The renderer writes into the layer's pixels, which a shape lacks before its first paint, so
    // the test lends it a buffer. The pointer must be taken back before the layer is removed,
    // because the vector owns that memory.
    l->pixels = px.data();
    vn_fb_layer_shape_render(l);
    l->pixels = nullptr;
    EXPECT_EQ(px[static_cast<size_t>(c.y) * c.w + c.x], c.want) << c.what;
    EXPECT_EQ(l->shape_dirty, 0);
    vn_fb_layer_remove(id);
  }
}

// Setting a style only marks the shape; the present renders it and clears the mark. The second
// style checks that pixels already rendered are not simply shown again.
TEST_F(Layers, ShapesAreRenderedAtTheFirstCompositionThatShowsThem) {
  open(8, 8);
  fill_framebuffer(0xFF000000u);
  const int64_t id = vn_fb_layer_shape(4, 4);
  ASSERT_EQ(vn_fb_layer_shape_style(id, 0, 0xFFFF0000u, 0xFFFF0000u, 0, 0, 0), 0);
  EXPECT_EQ(layer(id)->pixels, nullptr) << "not before a paint";
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(shown(8, 8)[1 * 8 + 1], 0xFFFF0000u);
  EXPECT_EQ(layer(id)->shape_dirty, 0);
  ASSERT_EQ(vn_fb_layer_shape_style(id, 0, 0xFF00FF00u, 0xFF00FF00u, 0, 0, 0), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(shown(8, 8)[1 * 8 + 1], 0xFF00FF00u) << "rendered again after a change";
}

TEST_F(Layers, TextLayersRenderTheirTextAndSkipRepeats) {
  open(200, 40);
  const int64_t id = vn_fb_layer_text(120, 30);
  // A null face means the default one, and so does the empty string used below: the second call
  // counts as a repeat.
  EXPECT_EQ(vn_fb_layer_text_set(id, "Hi", 0xFFFFFFFF, 20, 400, nullptr), 0);
  vn_layer* l = layer(id);
  int inked = 0, partial = 0;
  for (int i = 0; i < 120 * 30; i++) {
    const uint32_t p = l->pixels[i];
    inked += p != 0;
    partial += p != 0 && (p >> 24) != 255;
    ASSERT_EQ(p & 0xFF, p >> 24) << "white premultiplied: every channel is the coverage";
  }
  EXPECT_GT(inked, 20);
  EXPECT_GT(partial, 0) << "anti-aliased edges";
  EXPECT_STREQ(l->face, "Segoe UI");
  // A copy, since later calls may change the layer's own. The layer lies at (0, 0), so this inked
  // area can be compared directly with the window's damage.
  const vnp_rect dirty = l->dirty;
  EXPECT_LT(dirty.left, dirty.right);
  settle();
  EXPECT_EQ(vn_fb_layer_text_set(id, "Hi", 0xFFFFFFFF, 20, 400, ""), 0);
  EXPECT_EQ(damage(), (vnp_rect{})) << "the same text again";
  // Only the colour's alpha differs, so the same pixels are inked and the damage is the same area,
  // not the whole 120 x 30 layer.
  EXPECT_EQ(vn_fb_layer_text_set(id, "Hi", 0x80FFFFFF, 20, 400, ""), 0);
  EXPECT_EQ(damage(), dirty) << "only the inked pixels changed";
  EXPECT_EQ(l->pixels[0], 0u);
  settle();
  EXPECT_EQ(vn_fb_layer_text_set(id, "", 0xFFFFFFFF, 20, 400, ""), 0);
  EXPECT_EQ(damage(), dirty) << "cleared";
  for (int i = 0; i < 120 * 30; i++) ASSERT_EQ(l->pixels[i], 0u);
}

TEST_F(Layers, TextLayersRefuseWhatTheyCannotShow) {
  open();
  const int64_t id = vn_fb_layer_text(64, 16);
  const int64_t picture = vn_fb_layer_create(4, 4);
  // The lengths sit at the limits: 8192 bytes of text pass and 8193 do not. The 40-letter face is
  // far below 129 bytes and is refused for its count of units alone.
  const std::string long_text(8193, 'a'), long_face(129, 'f'), ok_text(8192, 'a'), wide_face(40, 'f');
  // Colours are 64 bits wide here, so 0xFFFFFFFF is a positive number and valid, while -1 is out
  // of range. The last row shows that text much wider than its 64-pixel layer is no error.
  const struct {
    int64_t id;
    const char* text;
    int64_t color, size, weight;
    const char* face;
    int64_t want;
  } cases[] = {
      {id, "a\tb", 0xFFFFFFFF, 12, 400, nullptr, -1},
      {id, "a\nb", 0xFFFFFFFF, 12, 400, nullptr, -1},
      {id, "a\rb", 0xFFFFFFFF, 12, 400, nullptr, -1},
      {id, nullptr, 0xFFFFFFFF, 12, 400, nullptr, -1},
      {id, "a", int64_t{1} << 32, 12, 400, nullptr, -1},
      {id, "a", -1, 12, 400, nullptr, -1},
      {id, "a", 0xFFFFFFFF, 0, 400, nullptr, -1},
      {id, "a", 0xFFFFFFFF, 513, 400, nullptr, -1},
      {id, "a", 0xFFFFFFFF, 12, 99, nullptr, -1},
      {id, "a", 0xFFFFFFFF, 12, 901, nullptr, -1},
      {id, "\xC3\x28", 0xFFFFFFFF, 12, 400, nullptr, -1},
      {id, "a", 0xFFFFFFFF, 12, 400, "\xFF", -1},
      {id, long_text.c_str(), 0xFFFFFFFF, 12, 400, nullptr, -1},
      {id, "a", 0xFFFFFFFF, 12, 400, long_face.c_str(), -1},
      {id, "a", 0xFFFFFFFF, 12, 400, wide_face.c_str(), -1},  // more than 31 units
      {picture, "a", 0xFFFFFFFF, 12, 400, nullptr, -1},
      {id, ok_text.c_str(), 0xFFFFFFFF, 12, 400, nullptr, 0},
  };
  // The message tests for null first, as a std::string can't be made from a null pointer.
  for (const auto& c : cases)
    EXPECT_EQ(vn_fb_layer_text_set(c.id, c.text, c.color, c.size, c.weight, c.face), c.want)
        << (c.text != nullptr ? std::string(c.text).substr(0, 8) : "null");
}

// One layer of each kind is alive at the close. The present matters: it renders the shape, so that
// the shape too has pixels to give up.
TEST_F(Layers, TeardownReleasesEveryLayer) {
  open();
  solid(16, 16, 0xFF112233u);
  const int64_t text = vn_fb_layer_text(32, 16);
  ASSERT_EQ(vn_fb_layer_text_set(text, "x", 0xFFFFFFFF, 12, 400, nullptr), 0);
  const int64_t shape = vn_fb_layer_shape(8, 8);
  ASSERT_EQ(vn_fb_layer_shape_style(shape, 2, 0xFF0000FF, 0xFF0000FF, 0, 0, 0), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  ASSERT_EQ(vn_fb_close(), 0);
  // The window record can still be reached after the close, but its list of layers is gone.
  EXPECT_EQ(vn_fb_current_window()->layers, nullptr);
  EXPECT_EQ(vn_fb_layer_place(shape, 0, 0, 0, 255), -1) << "no window";
}

}  // namespace
