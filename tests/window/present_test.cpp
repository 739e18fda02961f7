// vn-sanitize: address
// Presentation on the headless desktop: rectangles cut to the framebuffer,
// stretching, the present mode, timing records, the overlay's appearance
// and glass, a failed hand-over, the frame clock and the capability word.
#include <cmath>
#include <vector>

#include "window_fixture.h"

using namespace vn_window_test;

namespace {

// These flags give appearance 0 and glass opacity 160 on a layered overlay, as the first row of
// the table in AppearanceFollowsTheDesktopsSettings shows. Clearing the fourth one takes the
// compositor away.
constexpr vnp_desktop_settings kLight{false, true, false, true, true};

class Present : public Desktop {
 protected:
  // What the screen shows of the current window's client area.
  static std::vector<uint32_t> shown(int w, int h) {
    // The width is widened before the multiplication, so the product is formed in size_t. A failed
    // read below is recorded by EXPECT and the helper still returns, since ASSERT cannot be used
    // in a function with a return value.
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    const vnp_point at = screen_of(0, 0);
    EXPECT_TRUE(vnp_headless_read(at.x, at.y, w, h, out.data()));
    return out;
  }
  // The address is asked for on every call, so a caller does not keep one from before a resize or
  // from another window.
  static uint32_t* px() { return static_cast<uint32_t*>(vn_fb_addr()); }
  // Every pixel a colour of its own.
  static void pattern() {
    // The base value keeps pixel 0 apart from the black of a fresh framebuffer. The top byte stays
    // zero, which is why comparisons with the screen put 0xFF000000 on top. In a 40 by 30 window
    // the last pixel is 0x001004AF.
    for (int64_t i = 0; i < vn_fb_width() * vn_fb_height(); i++) px()[i] = 0x00100000u + static_cast<uint32_t>(i);
  }
};

TEST_F(Present, RectanglesAreCutToTheFramebufferAndOnlyTheyAreShown) {
  ASSERT_EQ(vn_fb_init_ex("Rects", 40, 30), 0);
  EXPECT_EQ(shown(40, 30), std::vector<uint32_t>(40 * 30, 0xFF000000u)) << "shown, it painted its black framebuffer";
  pattern();
  // The rectangle runs from -10 to 10 on both axes, so its visible part is the 10 by 10 corner.
  // The rest of the screen must still show the black painted at opening, although the framebuffer
  // already holds the pattern.
  ASSERT_EQ(vn_fb_present_rect(-10, -10, 20, 20), 0);
  std::vector<uint32_t> s = shown(40, 30);
  for (int y = 0; y < 30; y++)
    for (int x = 0; x < 40; x++) {
      const uint32_t want = 0xFF000000u | (x < 10 && y < 10 ? px()[y * 40 + x] : 0);
      ASSERT_EQ(s[static_cast<size_t>(y) * 40 + x], want) << x << "," << y;
    }
  // These are empty, or end before or begin past the framebuffer. {-5, 0, 5, 5} ends exactly at
  // column 0, and INT64_MIN + INT64_MAX is -1, which is still left of it. INT64_MAX + 5 would
  // overflow if the far edge were simply added up. Having nothing to show counts as success.
  const struct {
    int64_t x, y, w, h;
  } nothing[] = {{0, 0, 0, 5},
                 {0, 0, 5, -1},
                 {40, 0, 5, 5},
                 {0, 30, 5, 5},
                 {-5, 0, 5, 5},
                 {INT64_MAX, 0, 5, 5},
                 {INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX}};
  for (const auto& n : nothing) EXPECT_EQ(vn_fb_present_rect(n.x, n.y, n.w, n.h), 0);
  EXPECT_EQ(shown(40, 30), s) << "nothing more was painted";
  // 30 + INT64_MAX does not fit in 64 bits. A wrapped far edge would be negative and the rectangle
  // would look empty; cut properly, it covers the lower right 10 by 10 pixels, of which the very
  // last is checked.
  EXPECT_EQ(vn_fb_present_rect(30, 20, INT64_MAX, INT64_MAX), 0);
  EXPECT_EQ(shown(40, 30)[29 * 40 + 39], 0xFF000000u | px()[29 * 40 + 39]) << "far edges cut without wrapping";
  ASSERT_EQ(vn_fb_close(), 0);
  EXPECT_EQ(vn_fb_present_rect(0, 0, 1, 1), -1);
  EXPECT_EQ(vn_fb_present(), -1) << "only a window never opened is opened by a present";
}

TEST_F(Present, PresentOpensAWindowWhenNoneWasEverOpen) {
  EXPECT_EQ(vn_fb_is_open(), 0);
  // The present itself creates the window, at 1024 by 768. This depends on no window having been
  // opened earlier in the test, since after a close the same call returns -1.
  EXPECT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(vn_fb_is_open(), 1);
  EXPECT_EQ(vn_fb_width(), 1024);
  EXPECT_EQ(vn_fb_height(), 768);
}

TEST_F(Present, AnUnsyncedClientAreaShowsTheFramebufferStretched) {
  ASSERT_EQ(vn_fb_init_ex("Stretch", 4, 2), 0);
  pattern();
  // The resize changes the native client area to 8 by 6, while the framebuffer stays 4 by 2 until
  // vn_fb_sync_resize is called. Between the two, presents have to stretch.
  vnp_headless_resize(vn_fb_current_window()->native, 8, 6);
  vn_fb_pump_events();
  ASSERT_EQ(vn_fb_present_rect(1, 1, 1, 1), 0) << "any rectangle repaints the stretched whole";
  std::vector<uint32_t> s = shown(8, 6);
  // Stretching takes the nearest source pixel, with integer division rounding down. Screen pixel
  // (5, 4) comes from column 5 * 4 / 8 = 2 and row 4 * 2 / 6 = 1, which is framebuffer index 6.
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 8; x++)
      ASSERT_EQ(s[static_cast<size_t>(y) * 8 + x], 0xFF000000u | px()[(y * 2 / 6) * 4 + x * 4 / 8]) << x << "," << y;
  // After the sync the framebuffer is 8 by 6 as well, so the pattern is drawn again over all 48
  // pixels and must appear one to one.
  ASSERT_EQ(vn_fb_sync_resize(), 1);
  pattern();
  ASSERT_EQ(vn_fb_present(), 0);
  s = shown(8, 6);
  for (int i = 0; i < 48; i++) ASSERT_EQ(s[i], 0xFF000000u | px()[i]);
}

TEST_F(Present, TimingRecordsAreCheckedAndFilled) {
  ASSERT_EQ(vn_fb_init_ex("Timed", 64, 64), 0);
  // The -7 marks entries that were not written, as neither a time nor a zeroed entry can be
  // negative.
  int64_t t[3] = {-7, -7, -7};
  EXPECT_EQ(vn_fb_present_timed(0, 0, 64, 64, nullptr, 2), -1);
  EXPECT_EQ(vn_fb_present_timed(0, 0, 64, 64, t, 1), -1);
  EXPECT_EQ(t[0], -7) << "a short record is not touched";
  // An empty rectangle succeeds with both times zero. The record has room for three entries, yet
  // two are written and the third keeps its mark.
  EXPECT_EQ(vn_fb_present_timed(0, 0, 0, 0, t, 3), 0);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1], 0);
  EXPECT_EQ(t[2], -7);
  EXPECT_EQ(vn_fb_present_timed(0, 0, 64, 64, t, 2), 0);
  EXPECT_GE(t[0], 0);
  EXPECT_GE(t[1], 0);
}

TEST_F(Present, ModesAreZeroOrOneWhileOpen) {
  EXPECT_EQ(vn_fb_present_mode(), -1);
  EXPECT_EQ(vn_fb_present_set_mode(0), -1);
  ASSERT_EQ(vn_fb_init_ex("Modes", 8, 8), 0);
  EXPECT_EQ(vn_fb_present_mode(), 0);
  // The order matters: the refused values 2 and -1 come after a successful 1, so reading back 1
  // shows that a refusal leaves the mode alone rather than resetting it to 0.
  const struct { int64_t set, result, mode; } steps[] = {{1, 0, 1}, {2, -1, 1}, {-1, -1, 1}, {0, 0, 0}};
  for (const auto& s : steps) {
    EXPECT_EQ(vn_fb_present_set_mode(s.set), s.result) << s.set;
    EXPECT_EQ(vn_fb_present_mode(), s.mode) << s.set;
  }
  ASSERT_EQ(vn_fb_present_set_mode(1), 0);
  px()[0] = 0x123456;
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(shown(1, 1)[0], 0xFF123456u) << "with no GPU presenter the software path paints";
}

TEST_F(Present, AppearanceFollowsTheDesktopsSettings) {
  // Setting the first flag raises the appearance by one, and the opacity drops from 160 to 145
  // where the glass is translucent. In the last two rows the appearance becomes the opaque 2 or 3,
  // but glass_opacity keeps its translucent value; what changes in the window is that it is no
  // longer layered.
  const struct {
    vnp_desktop_settings settings;
    int64_t appearance, opacity, layered;
  } cases[] = {
      {{false, true, false, true, true}, 0, 160, VN_LAYERED_ON},
      {{true, true, false, true, true}, 1, 145, VN_LAYERED_ON},
      {{false, false, false, true, true}, 2, 255, VN_LAYERED_ON},
      {{true, false, false, true, true}, 3, 255, VN_LAYERED_ON},
      {{false, true, true, true, true}, 4, 255, VN_LAYERED_ON},
      {{true, true, true, true, true}, 5, 255, VN_LAYERED_ON},
      {{false, true, false, false, true}, 2, 160, VN_LAYERED_OFF},  // no compositor
      {{true, true, false, false, true}, 3, 145, VN_LAYERED_OFF},
  };
  for (const auto& c : cases) {
    // The settings are in place before the overlay opens, and each round closes its overlay, so
    // the next round starts with no overlay and the -1 below holds again.
    vnp_headless_set_settings(c.settings);
    EXPECT_EQ(vn_fb_overlay_appearance(), -1) << "no overlay";
    ASSERT_EQ(vn_fb_init_overlay("Look", 148, 30), 0);
    EXPECT_EQ(vn_fb_overlay_appearance(), c.appearance);
    const vn_window* w = vn_fb_current_window();
    EXPECT_EQ(w->glass_opacity, c.opacity);
    EXPECT_EQ(w->layered, c.layered);
    // The recorded state and the native window's style bit must agree; a difference would mean one
    // changed without the other.
    EXPECT_EQ((vnp_window_ex_style(w->native) & VNP_WS_EX_LAYERED) != 0, c.layered == VN_LAYERED_ON);
    ASSERT_EQ(vn_fb_close(), 0);
  }
  ASSERT_EQ(vn_fb_init_ex("Plain", 10, 10), 0);
  EXPECT_EQ(vn_fb_overlay_appearance(), -1) << "only the overlay has one";
}

TEST(Glass, GeometryTable) {
  // In these rows the radius is half the shorter side, rounded down, so 1 by 1 gives 0. The rim
  // follows the height instead: 148x30 has a rim of 6 but 30x148 has 18. It stays between 2 and 18
  // here, even for very small and large sizes.
  const struct {
    int32_t w, h, radius, rim;
  } cases[] = {{148, 30, 15, 6}, {20, 8, 4, 2}, {400, 200, 100, 18}, {1, 1, 0, 2}, {30, 148, 15, 18}};
  for (const auto& c : cases) {
    int32_t r, m;
    vn_glass_geometry(c.w, c.h, &r, &m);
    EXPECT_EQ(r, c.radius) << c.w << "x" << c.h;
    EXPECT_EQ(m, c.rim) << c.w << "x" << c.h;
  }
}

TEST(Glass, OpaqueGlassIsTheFramebufferInsideTheOutlineAndNothingOutside) {
  // The first four values are the size, radius and rim that the geometry table gives for 148x30.
  // Opacity 255 makes the outline's coverage the one thing that can lower a pixel's alpha.
  vn_glass g{148, 30, 15, 6, 255, 0x203040, 0.25f, nullptr};
  const uint32_t p = 0x336699;
  EXPECT_EQ(vn_fb_overlay_glass_pixel(g, 0, 0, p), 0u) << "the corner lies outside the rounded outline";
  EXPECT_EQ(vn_fb_overlay_glass_pixel(g, 74, 15, p), 0xFF336699u) << "inside: the colour, opaque";
  EXPECT_EQ(vn_fb_overlay_glass_pixel(g, 74, 0, p), 0xFF336699u) << "the straight top edge is covered";
  // On the outline the coverage scales everything (premultiplied).
  const uint32_t edge = vn_fb_overlay_glass_pixel(g, 4, 4, p);
  // The corner's arc has its centre at (15, 15) and radius 15. The middle of pixel (4, 4) lies
  // about 14.85 from that centre, so the outline passes through the pixel and covers it in part.
  const uint32_t a = edge >> 24;
  ASSERT_GT(a, 0u);
  ASSERT_LT(a, 255u);
  // Adding 127 before dividing by 255 rounds to the nearest value: an alpha of 128 would turn 0x99
  // into 77.
  EXPECT_EQ(edge & 0xFF, (a * 0x99 + 127) / 255);
  EXPECT_EQ((edge >> 16) & 0xFF, (a * 0x33 + 127) / 255);
}

TEST(Glass, TranslucentGlassLightsItsTopRimShadesItsBottomAndInkIsOpaquer) {
  vn_glass g{148, 30, 15, 6, 160, 0x203040, 0.0f, nullptr};
  // A framebuffer pixel equal to the tint carries no ink, so this middle pixel is the reference
  // for the ink, the highlight and the shade below.
  const uint32_t plain = vn_fb_overlay_glass_pixel(g, 74, 15, 0x203040);
  EXPECT_EQ(plain >> 24, 160u) << "the tint at the glass's own opacity";
  const uint32_t ink = vn_fb_overlay_glass_pixel(g, 74, 15, 0xFFFFFF);
  EXPECT_GT(ink >> 24, 160u);
  // Column 74 is far from the rounded corners, so rows 0 and 29 are on the straight edges and
  // differ from the middle by their light, not by cut coverage.
  const uint32_t top = vn_fb_overlay_glass_pixel(g, 74, 0, 0x203040),
                 bottom = vn_fb_overlay_glass_pixel(g, 74, 29, 0x203040);
  EXPECT_GT(top & 0xFF, plain & 0xFF) << "the highlight";
  EXPECT_LT(bottom & 0xFF, plain & 0xFF) << "the shade";
}

// A layered overlay on the headless compositor: what the screen shows is its
// glass image over the window below it.
TEST_F(Present, TheGlassIsShownOverTheDesktopBelow) {
  vnp_headless_set_settings(kLight);
  ASSERT_EQ(vn_fb_init_overlay("Glass", 148, 30), 0);
  const vnp_rect at = [] {
    vnp_rect r{};
    vnp_window_rect(vn_fb_current_window()->native, &r);
    return r;
  }();
  // A window below, presented in one colour, covering the overlay's place.
  ASSERT_NE(vnp_class_register("Below", 0, vnp_default_proc), VNP_CLASS_FAILED);
  // The window reaches beyond the overlay on all sides: 40 + 148 is less than 250 and 20 + 30 is
  // less than 100. Each overlay pixel therefore has the same grey beneath it.
  vnp_create_params p{"Below", nullptr, VNP_WS_POPUP | VNP_WS_VISIBLE, 0, at.left - 40, at.top - 20, 250, 100, 0,
                      0,       nullptr};
  const vnp_hwnd below = vnp_window_create(&p);
  ASSERT_NE(below, 0u);
  std::vector<uint32_t> colour(250 * 100, 0x00808080u);
  ASSERT_TRUE(vnp_window_present(below, colour.data(), 250, 100, 1000, nullptr, false));
  ASSERT_EQ(vn_fb_overlay_appearance(), 0);
  ASSERT_EQ(vn_fb_fill(0x203040), 0);
  // The white bar adds pixels more opaque than the tinted ground, so the blend is checked at more
  // than one alpha.
  ASSERT_EQ(vn_fb_fill_rect(40, 10, 60, 10, 0xFFFFFF), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  const vn_window* w = vn_fb_current_window();
  ASSERT_NE(w->glass.pixels, nullptr);
  ASSERT_TRUE(w->glass_shown);
  std::vector<uint32_t> s(148 * 30);
  ASSERT_TRUE(vnp_headless_read(at.left, at.top, 148, 30, s.data()));
  for (int i = 0; i < 148 * 30; i++) {
    // The glass colour is premultiplied, so it is added as it is and the grey below is scaled by
    // what the alpha leaves. With alpha 160, keep is 95 and the grey adds (0x80 * 95 + 127) / 255
    // = 48.
    const uint32_t g = w->glass.pixels[i], keep = 255 - (g >> 24);
    for (int sh = 0; sh < 24; sh += 8)
      ASSERT_EQ((s[i] >> sh) & 0xFF, ((g >> sh) & 0xFF) + (0x80 * keep + 127) / 255) << i;
  }
  EXPECT_NE(w->glass.pixels[5 * 148 + 2], w->glass.pixels[15 * 148 + 74]) << "the rim differs from the middle";
}

TEST_F(Present, TheGlassGoesWithTheCompositorAndComesBackWithTheNext) {
  vnp_headless_set_settings(kLight);
  ASSERT_EQ(vn_fb_init_overlay("Lost", 148, 30), 0);
  ASSERT_EQ(vn_fb_overlay_appearance(), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  // The change comes while the overlay is open. The test presents again before it looks at the
  // window's style and at the screen.
  vnp_headless_set_settings({false, true, false, false, true});  // the compositor went away
  ASSERT_EQ(vn_fb_fill(0x123456), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(vn_fb_current_window()->layered, VN_LAYERED_OFF);
  EXPECT_EQ(vnp_window_ex_style(vn_fb_current_window()->native) & VNP_WS_EX_LAYERED, 0u);
  EXPECT_EQ(shown(148, 30)[15 * 148 + 74], 0xFF123456u) << "the framebuffer, opaque";
  EXPECT_EQ(vn_fb_overlay_appearance(), 2) << "opaque while no compositor runs";
  vnp_headless_set_settings(kLight);
  // The appearance is already glass before the next present; the layered style is checked after
  // that present has run.
  EXPECT_EQ(vn_fb_overlay_appearance(), 0) << "glass again";
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(vn_fb_current_window()->layered, VN_LAYERED_ON);
  EXPECT_NE(vnp_window_ex_style(vn_fb_current_window()->native) & VNP_WS_EX_LAYERED, 0u);
  EXPECT_NE(shown(148, 30)[15 * 148 + 74], 0xFF123456u) << "the glass over the desktop";
}

TEST_F(Present, MovingTheLayeredOverlayRendersItsGlassOnATimer) {
  vnp_headless_set_settings(kLight);
  ASSERT_EQ(vn_fb_init_overlay("Moving", 148, 30), 0);
  ASSERT_EQ(vn_fb_overlay_appearance(), 0);
  // Pressing the button in the middle of the overlay starts a move. The input takes effect while
  // events are pumped, so both the press and the release are followed by a pump before the timers
  // are examined.
  const vnp_point mid = screen_of(74, 15);
  vnp_headless_pointer_move(mid.x, mid.y);
  vnp_headless_pointer_button(1, true);
  vn_fb_pump_events();
  const vnp_desk_thread* t = vnp_desk_self(false);
  ASSERT_EQ(t->timer_count, 1u);
  EXPECT_EQ(t->timers[0].id, 27u);
  vnp_headless_pointer_button(1, false);
  vn_fb_pump_events();
  EXPECT_EQ(t->timer_count, 0u);
  EXPECT_TRUE(vn_fb_current_window()->glass_shown) << "rendered once more at the end";
}

TEST_F(Present, FrameSyncPacesAndSplitsLongPauses) {
  EXPECT_EQ(vn_fb_frame_sync(60), -1);
  ASSERT_EQ(vn_fb_init_ex("Frames", 8, 8), 0);
  // The first result is ignored because it depends on how long ago the window opened. The call
  // sets the moment from which the next one measures.
  vn_fb_frame_sync(0);
  // A period at 60 frames a second is 16.67 ms, which is at least 16 in whole milliseconds.
  EXPECT_GE(vn_fb_frame_sync(0), 16) << "0 means 60 frames a second: at least a period passes";
  EXPECT_GE(vn_fb_frame_sync(2000), 1) << "at most 1000 frames a second";
  // Two hundred days since the previous frame: elapsed x 1000 alone would
  // overflow 64 bits.
  const int64_t days = 200, pause_ms = days * 86400 * 1000;
  // Moving the stored time back imitates the pause without waiting. It is 17,280,000,000 ms or
  // 1.728e16 ns, and a thousand times that is 1.728e19, above the 64-bit limit of about 9.22e18.
  vn_fb_current_window()->last_frame_ns -= pause_ms * 1000000;
  const int64_t ms = vn_fb_frame_sync(60);
  EXPECT_GE(ms, pause_ms);
  // The minute of slack allows for a slow machine, yet a wrapped result would fall far outside it.
  EXPECT_LT(ms, pause_ms + 60000);
}

TEST_F(Present, ClocksCountMonotonicTime) {
  // The declarators are initialised from left to right, so the milliseconds are read first and the
  // microseconds cannot lie behind them. Reading them the other way round could fail when a
  // millisecond passes in between.
  const int64_t ms = vn_fb_time_ms(), us = vn_fb_time_us();
  EXPECT_GE(us / 1000, ms);
  EXPECT_LE(us / 1000 - ms, 1000);
  EXPECT_GE(vn_fb_time_us(), us);
}

TEST_F(Present, VsyncAndCapabilitiesNeedAnOpenWindow) {
  EXPECT_EQ(vn_fb_vsync(), -1);
  EXPECT_EQ(vn_fb_desktop_caps(), 0);
  ASSERT_EQ(vn_fb_init_ex("Caps", 8, 8), 0);
  EXPECT_EQ(vn_fb_vsync(), 0);
  EXPECT_EQ(vn_fb_desktop_caps(), 0xDFFD);
  vnp_headless_set_settings({false, true, false, true, false});
  // Compared with the value above, the bits in 0x4800 are gone and the others stay.
  EXPECT_EQ(vn_fb_desktop_caps(), 0x97FD) << "without a tray host, no tray";
  EXPECT_EQ(vn_fb_desktop_caps() & 3, vn_fb_host_windowing());
}

}  // namespace
