// vn-sanitize: address
// Presentation on a real X server: the pixels the window shows are the
// framebuffer's (1:1 and stretched), the overlay's look without and with a
// compositing manager (xcompmgr, picom), its glass over what lies below,
// the glass following compositors that come and go, and the screen's next
// frame.
#include <algorithm>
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

// Another program's window of one colour across `r`, stacked just below
// `above`, drawn by the server from its background.
class DesktopWindow {
 public:
  DesktopWindow(XServer& s, const vnp_rect& r, uint32_t colour, Window above) : s_(s) {
    XSetWindowAttributes a{};
    a.background_pixel = colour;
    a.override_redirect = True;
    xid_ = vnp_x.XCreateWindow(s.dpy(), s.root(), r.left, r.top, static_cast<unsigned>(r.right - r.left),
                               static_cast<unsigned>(r.bottom - r.top), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XWindowChanges c{};
    c.sibling = above;
    c.stack_mode = Below;
    xlib().XConfigureWindow(s.dpy(), xid_, CWSibling | CWStackMode, &c);
    vnp_x.XMapWindow(s.dpy(), xid_);
    vnp_x.XSync(s.dpy(), False);
  }
  ~DesktopWindow() {
    vnp_x.XDestroyWindow(s_.dpy(), xid_);
    vnp_x.XSync(s_.dpy(), False);
  }
  // New pixels, nothing moved.
  void paint(uint32_t colour) {
    GC gc = vnp_x.XCreateGC(s_.dpy(), xid_, 0, nullptr);
    vnp_x.XSetForeground(s_.dpy(), gc, colour);
    vnp_x.XFillRectangle(s_.dpy(), xid_, gc, 0, 0, 4096, 4096);
    vnp_x.XFreeGC(s_.dpy(), gc);
    vnp_x.XSync(s_.dpy(), False);
  }
  void unmap() {
    vnp_x.XUnmapWindow(s_.dpy(), xid_);
    vnp_x.XSync(s_.dpy(), False);
  }

 private:
  XServer& s_;
  Window xid_ = None;
};

vnp_rect grown(const vnp_rect& r, int32_t by) { return {r.left - by, r.top - by, r.right + by, r.bottom + by}; }

// Whether every pixel of the ring of width m around a w x h middle is one
// colour (0xFFRRGGBB).
bool ring_is(const uint32_t* pixels, int32_t w, int32_t h, int32_t m, uint32_t colour) {
  for (int32_t y = 0; y < h + 2 * m; y++)
    for (int32_t x = 0; x < w + 2 * m; x++) {
      const bool middle = x >= m && x < m + w && y >= m && y < m + h;
      if (!middle && pixels[y * (w + 2 * m) + x] != (0xFF000000u | colour)) return false;
    }
  return true;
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

// What a window reads of the desktop around it is read again only when
// the desktop there may have changed: the window's own redraws do not
// count; another program's window mapped, repainted or unmapped does (each
// read once more after, for the compositor's frame that shows it).
TEST_F(X11, TheDesktopAroundAWindowIsReadAgainOnlyWhenItChanged) {
  ASSERT_GT(server.compositor(), 0);
  window_below(0x808080);
  // Opaque: its presents read nothing themselves.
  ASSERT_EQ(vn_fb_init_overlay("Reader", 148, 30), 0);
  ASSERT_EQ(vn_fb_fill(0x203040), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  const vnp_rect ring = grown(client_on_screen(), 6);
  std::vector<uint32_t> seen(static_cast<size_t>(160 * 42));
  const vnp_hwnd self = vn_fb_current_window()->native;
  const auto read = [&] { return vnp_screen_read_changed(self, &ring, seen.data()); };
  // Each change is waited for on the screen first, so that the read after
  // the event shows it.
  const auto root_is = [&](uint32_t colour) {
    return root_shows(server, ring, [&](const std::vector<uint32_t>& root) {
      return ring_is(root.data(), 148, 30, 6, colour);
    });
  };
  ASSERT_TRUE(root_is(0x808080));
  EXPECT_EQ(read(), 1) << "the first read";
  EXPECT_TRUE(ring_is(seen.data(), 148, 30, 6, 0x808080));
  EXPECT_EQ(read(), 1) << "once more, for the compositor's next frame";
  EXPECT_EQ(read(), 0) << "nothing changed since";
  for (uint32_t colour : {0xFF0000u, 0x00FF00u, 0x203040u}) {
    ASSERT_EQ(vn_fb_fill(colour), 0);
    ASSERT_EQ(vn_fb_present(), 0);
  }
  runtime_sync();
  vn_fb_pump_events();
  EXPECT_EQ(read(), 0) << "the window's own redraws are not the desktop's";

  const auto changed_to = [&](uint32_t colour) {
    return pump_until([&] { return read() == 1; }) && ring_is(seen.data(), 148, 30, 6, colour) && read() == 1 &&
           read() == 0;
  };
  DesktopWindow other(server, grown(ring, 10), 0xFF0000, xid_of_current());
  ASSERT_TRUE(root_is(0xFF0000));
  EXPECT_TRUE(changed_to(0xFF0000)) << "another program's window mapped below";
  other.paint(0x0000FF);
  ASSERT_TRUE(root_is(0x0000FF));
  EXPECT_TRUE(changed_to(0x0000FF)) << "its pixels changed, nothing moved";
  other.unmap();
  ASSERT_TRUE(root_is(0x808080));
  EXPECT_TRUE(changed_to(0x808080)) << "unmapped: the window below again";
}

// The glass's rim shows the desktop behind the overlay as it changes.
TEST_F(X11, TheGlassFollowsTheDesktopBehindIt) {
  ASSERT_GT(server.compositor(), 0);
  window_below(0x808080);
  ASSERT_EQ(vn_fb_init_overlay("Over", 148, 30), 0);
  ASSERT_EQ(vn_fb_overlay_appearance(), 0);
  ASSERT_EQ(vn_fb_fill(0x203040), 0);
  const vn_window* w = vn_fb_current_window();
  int32_t radius = 0, rim = 0;
  vn_glass_geometry(148, 30, &radius, &rim);
  // Presents as the program makes them, a frame apart, until the glass
  // holds what `done` wants.
  const auto glass_until = [&](const std::function<bool()>& done) {
    const int64_t deadline = vnp_tick_ms() + kPatienceMs;
    while (vnp_tick_ms() < deadline) {
      vn_fb_pump_events();
      if (vn_fb_present() != 0) return false;
      if (w->glass.pixels != nullptr && w->backdrop.pixels != nullptr && done()) return true;
      vn_fb_vsync();
    }
    return false;
  };
  const auto behind_is = [&](uint32_t colour) {
    return [&, colour] { return ring_is(w->backdrop.pixels, 148, 30, rim, colour); };
  };
  ASSERT_TRUE(glass_until(behind_is(0x808080)));
  const std::vector<uint32_t> over_grey(w->glass.pixels, w->glass.pixels + 148 * 30);
  const auto red_minus_green = [&](int x, int y) {
    const uint32_t p = w->glass.pixels[y * 148 + x];
    return static_cast<int>((p >> 16) & 0xFF) - static_cast<int>((p >> 8) & 0xFF);
  };
  EXPECT_LT(red_minus_green(1, 15), 16) << "grey through the left rim";

  DesktopWindow other(server, grown(client_on_screen(), rim + 10), 0xFF0000, xid_of_current());
  ASSERT_TRUE(glass_until(behind_is(0xFF0000))) << "a red window mapped below";
  EXPECT_GT(red_minus_green(1, 15), 40) << "red through the left rim";
  EXPECT_EQ(w->glass.pixels[15 * 148 + 74], over_grey[15 * 148 + 74]) << "the middle shows no backdrop";
  other.paint(0x0000FF);
  ASSERT_TRUE(glass_until(behind_is(0x0000FF))) << "repainted blue";
  EXPECT_LT(red_minus_green(1, 15), 0);
  other.unmap();
  ASSERT_TRUE(glass_until([&] {
    return behind_is(0x808080)() && std::equal(over_grey.begin(), over_grey.end(), w->glass.pixels);
  })) << "unmapped: the glass over the grey again";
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
