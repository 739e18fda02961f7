// vn-sanitize: address
// Presentation on a real X server: the pixels the window shows are the
// framebuffer's (1:1 and stretched), the overlay's look without and with a
// compositing manager (xcompmgr, picom), its glass over what lies below,
// the glass following compositors that come and go, and the screen's next
// frame.
#include <string>

#include "window/x11_fixture.h"
#include "window/xsettings_block.h"
#include "window_fixture.h"

using namespace vn_x11_test;

namespace {

vnp_x11_window* current() {
  return static_cast<vnp_x11_window*>(vnp_desk_find(vn_fb_current_window()->native)->backend);
}

uint32_t* px() { return static_cast<uint32_t*>(vn_fb_addr()); }

void pattern() {
  for (int64_t i = 0; i < vn_fb_width() * vn_fb_height(); i++) px()[i] = static_cast<uint32_t>(i * 2654435761u) >> 8;
}

// What the window itself holds, read back from the server.
std::vector<uint32_t> window_pixels(XServer& s, int w, int h) {
  runtime_sync();
  return window_image(s, current()->xid, w, h);
}

vnp_rect client_on_screen() {
  vnp_point p{0, 0};
  vnp_client_to_screen(vn_fb_current_window()->native, &p);
  return {p.x, p.y, p.x + static_cast<int32_t>(vn_fb_width()), p.y + static_cast<int32_t>(vn_fb_height())};
}

// Reads the root until it shows what `matches` wants, a frame at a time.
bool root_shows(XServer& s, const vnp_rect& r, const std::function<bool(const std::vector<uint32_t>&)>& matches) {
  const int64_t deadline = vnp_tick_ms() + kPatienceMs;
  while (vnp_tick_ms() < deadline) {
    if (matches(s.root_pixels(r.left, r.top, r.right - r.left, r.bottom - r.top))) return true;
    vn_fb_vsync();
  }
  return false;
}

// A window below the overlay's place, shown in one colour; the default
// window is current again afterwards.
void window_below(uint32_t colour) {
  ASSERT_GT(vn_fb_window_create("Below", 1920, 200, 0), 0);
  ASSERT_EQ(vn_fb_window_select(1), 0);
  ASSERT_EQ(vn_fb_fill(colour), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  ASSERT_EQ(vn_fb_window_select(0), 0);
}

}  // namespace

TEST_F(X11, ThePresentedPixelsAreTheFramebuffers) {
  ASSERT_EQ(vn_fb_init_ex("Pixels", 96, 64), 0);
  pattern();
  ASSERT_EQ(vn_fb_present(), 0);
  std::vector<uint32_t> shown = window_pixels(server, 96, 64);
  ASSERT_EQ(shown.size(), 96u * 64);
  for (int i = 0; i < 96 * 64; i++) ASSERT_EQ(shown[i], px()[i] & 0xFFFFFF) << i;
  // A rectangle changes only its own pixels, from either staging image.
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(vn_fb_fill(0x101010 * round), 0);
    ASSERT_EQ(vn_fb_present_rect(10, 5, 20, 7), 0);
  }
  shown = window_pixels(server, 96, 64);
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 96; x++) {
      const bool inside = x >= 10 && x < 30 && y >= 5 && y < 12;
      if (inside)
        ASSERT_EQ(shown[y * 96 + x], 0x202020u) << x << "," << y;
      else
        ASSERT_NE(shown[y * 96 + x], 0x202020u) << x << "," << y;
    }
}

TEST_F(X11, AStretchedWindowShowsEachPixelAsABlock) {
  ASSERT_EQ(vn_fb_init_ex("Blocks", 4, 2), 0);
  pattern();
  ASSERT_TRUE(run({"/usr/bin/xdotool", "windowsize", "--sync", std::to_string(current()->xid), "12", "8"}));
  ASSERT_TRUE(pump_until([] {
    vnp_rect c{};
    vnp_window_client_rect(vn_fb_current_window()->native, &c);
    return c.right == 12;
  }));
  ASSERT_EQ(vn_fb_present(), 0);
  const std::vector<uint32_t> shown = window_pixels(server, 12, 8);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 12; x++) ASSERT_EQ(shown[y * 12 + x], px()[(y / 4) * 4 + x / 3] & 0xFFFFFF) << x << "," << y;
}

TEST_F(X11, WithoutACompositorTheOverlayIsOpaqueAndTheThemeSaysDark) {
  server.xsettings(XSettingsBlock(false).string("Net/ThemeName", "Adwaita-dark").done());
  ASSERT_EQ(vn_fb_init_overlay("Opaque", 148, 30), 0);
  EXPECT_EQ(vn_fb_overlay_appearance(), 3);
  EXPECT_EQ(vn_fb_current_window()->layered, VN_LAYERED_OFF);
  pattern();
  ASSERT_EQ(vn_fb_present(), 0);
  const std::vector<uint32_t> shown = window_pixels(server, 148, 30);
  for (int i = 0; i < 148 * 30; i++) ASSERT_EQ(shown[i], px()[i] & 0xFFFFFF);
  server.xsettings(XSettingsBlock(false).string("Net/ThemeName", "HighContrast").done());
  EXPECT_EQ(vn_fb_overlay_appearance(), 4);
}

TEST_F(X11, UnderACompositorTheGlassShowsOverWhatLiesBelow) {
  ASSERT_GT(server.compositor(), 0);
  window_below(0x808080);
  ASSERT_EQ(vn_fb_init_overlay("Glass", 148, 30), 0);
  ASSERT_EQ(current()->argb, true);
  ASSERT_EQ(vn_fb_overlay_appearance(), 0);
  ASSERT_EQ(vn_fb_fill(0x203040), 0);
  ASSERT_EQ(vn_fb_fill_rect(40, 10, 60, 10, 0xFFFFFF), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  const vn_window* w = vn_fb_current_window();
  ASSERT_TRUE(w->glass_shown);
  std::vector<uint32_t> last;
  const bool ok = root_shows(server, client_on_screen(), [&](const std::vector<uint32_t>& root) {
    last = root;
    for (int i = 0; i < 148 * 30; i++) {
      const uint32_t g = w->glass.pixels[i], keep = 255 - (g >> 24);
      for (int sh = 0; sh < 24; sh += 8) {
        const int want = static_cast<int>(((g >> sh) & 0xFF) + (0x80 * keep + 127) / 255);
        if (std::abs(static_cast<int>((root[i] >> sh) & 0xFF) - want) > 1) return false;
      }
    }
    return true;
  });
  EXPECT_TRUE(ok) << "the middle shows " << std::hex << last[15 * 148 + 74] << " for glass "
                  << w->glass.pixels[15 * 148 + 74];
}

TEST_F(X11, TheGlassComesAndGoesWithTheCompositor) {
  window_below(0x808080);
  ASSERT_EQ(vn_fb_init_overlay("Following", 148, 30), 0);
  ASSERT_EQ(vn_fb_overlay_appearance(), 2) << "opaque and light: no compositor yet";
  ASSERT_EQ(vn_fb_fill(0x203040), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  const vnp_rect at = client_on_screen();
  const vnp_rect middle{at.left + 74, at.top + 15, at.left + 75, at.top + 16};
  // Each look at the screen comes after a frame made as the gauge makes
  // them: the appearance read, then a present.
  const auto after_frame = [](bool glass) {
    return [glass](const std::vector<uint32_t>& root) {
      vn_fb_pump_events();
      const int64_t appearance = vn_fb_overlay_appearance();
      vn_fb_present();
      return (appearance == 0) == glass && (root[0] != 0xFF203040u) == glass;
    };
  };
  for (int round = 0; round < 2; round++) {
    const pid_t compositor = server.compositor({"picom", "--backend", "xrender"});
    ASSERT_GT(compositor, 0);
    ASSERT_TRUE(root_shows(server, middle, after_frame(true))) << "round " << round << ": glass over the grey below";
    EXPECT_EQ(vn_fb_current_window()->layered, VN_LAYERED_ON);
    ASSERT_TRUE(server.compositor_gone(compositor));
    ASSERT_TRUE(root_shows(server, middle, after_frame(false))) << "round " << round << ": opaque again";
    EXPECT_EQ(vn_fb_current_window()->layered, VN_LAYERED_OFF);
  }
}

TEST_F(X11, AGlassThatFailsBecauseTheCompositorLeftReturnsWithTheNextOne) {
  const pid_t compositor = server.compositor();
  ASSERT_GT(compositor, 0);
  ASSERT_EQ(vn_fb_init_overlay("Leaving", 148, 30), 0);
  ASSERT_EQ(vn_fb_overlay_appearance(), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  ASSERT_TRUE(server.compositor_gone(compositor));
  // The window's thread hears of it before the present: the hand-over fails
  // and the framebuffer shows opaque.
  ASSERT_TRUE(pump_until([] { return !vnp_x11_self()->compositor; })) << "the selection's owner left";
  ASSERT_EQ(vn_fb_fill(0x123456), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(vn_fb_current_window()->layered, VN_LAYERED_OFF);
  EXPECT_EQ(vn_fb_overlay_appearance(), 2);
  EXPECT_EQ(window_pixels(server, 148, 30)[15 * 148 + 74], 0x123456u);
  ASSERT_GT(server.compositor(), 0);
  ASSERT_TRUE(pump_until([] { return vnp_x11_self()->compositor; })) << "a compositor again";
  EXPECT_EQ(vn_fb_overlay_appearance(), 0) << "glass again";
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(vn_fb_current_window()->layered, VN_LAYERED_ON);
  EXPECT_TRUE(vn_fb_current_window()->glass_shown);
}

TEST_F(X11, AnOverlayThatIsNotLayeredIsOpaqueEvenUnderACompositor) {
  ASSERT_GT(server.compositor(), 0);
  window_below(0xFF0000);
  ASSERT_EQ(vn_fb_init_overlay("Solid", 148, 30), 0);
  // The rounded fill leaves an alpha of 0, which the 32-bit window would
  // show as a hole.
  ASSERT_EQ(vn_fb_fill_rounded_clip(0, 0, 148, 30, 0x00FF00, 0, nullptr), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_TRUE(root_shows(server, client_on_screen(), [](const std::vector<uint32_t>& root) {
    for (uint32_t p : root)
      if (p != 0xFF00FF00u) return false;
    return true;
  }));
}

TEST_F(X11, VsyncWaitsForTheNextFrame) {
  EXPECT_EQ(vn_fb_vsync(), -1);
  ASSERT_EQ(vn_fb_init_ex("Frames", 32, 32), 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(vn_fb_vsync(), 0);
}

TEST_F(X11, TheDesktopPortalsSettingsComeBeforeTheThemesName) {
  SessionBus bus;
  ASSERT_TRUE(bus.start(1, true));
  server.xsettings(XSettingsBlock(false).string("Net/ThemeName", "Adwaita").done());
  ASSERT_EQ(vn_fb_init_overlay("Portal", 148, 30), 0);
  EXPECT_EQ(vn_fb_overlay_appearance(), 5) << "dark and high contrast, from the portal";
}

namespace {

int g_setting_changes = 0;

int64_t count_setting_changes(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (message == VNP_WM_SETTINGCHANGE) g_setting_changes++;
  return vnp_default_proc(h, message, wparam, lparam);
}

}  // namespace

TEST_F(X11, SettingChangesReachTheWindowsAsTheyHappen) {
  SessionBus bus;
  ASSERT_TRUE(bus.start(2, false));
  ASSERT_EQ(vn_fb_init_overlay("Watched", 148, 30), 0);
  ASSERT_EQ(vn_fb_overlay_appearance(), 2) << "light (opaque: no compositor)";
  ASSERT_NE(vnp_class_register("Watcher", 0, count_setting_changes), VNP_CLASS_FAILED);
  vnp_create_params p{"Watcher", nullptr, VNP_WS_POPUP, 0, 0, 0, 10, 10, 0, 0, nullptr};
  ASSERT_NE(vnp_window_create(&p), 0u);
  ASSERT_TRUE(bus.set_color_scheme(1));
  ASSERT_TRUE(pump_until([] { return g_setting_changes == 1; })) << "the portal's signal, through the pump";
  EXPECT_EQ(vn_fb_overlay_appearance(), 3);
  server.xsettings(XSettingsBlock(false).string("Net/ThemeName", "Other").done());
  ASSERT_TRUE(pump_until([] { return g_setting_changes == 2; })) << "a new settings daemon";
}
