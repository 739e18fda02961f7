// vn-sanitize: address
// Menus on a real X server: the bar's groups opened from the keyboard and
// picked with keys or the pointer, shortcuts, the overlay's Exit menu, and
// the window icons window managers read.
#include <string>
#include <thread>

#include "desktop/menu.h"
#include "window/x11_fixture.h"
#include "window_fixture.h"

using namespace vn_x11_test;
using vn_window_test::drain;
using vn_window_test::Event;
using vn_window_test::of_kind;

namespace {

// xdotool waits for our popup menu (its window is named "menu") and then
// does `then` to it (%1 names it).
std::vector<std::string> on_menu(std::vector<std::string> then) {
  std::vector<std::string> argv = {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^menu$"};
  argv.insert(argv.end(), then.begin(), then.end());
  return argv;
}

// Pumps until a menu command arrives.
std::vector<Event> command() {
  std::vector<Event> got;
  EXPECT_TRUE(pump_until([&] {
    got = of_kind(drain(), VN_EV_MENU);
    return !got.empty();
  }));
  return got;
}

class X11Menu : public X11 {
 protected:
  void SetUp() override {
    X11::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Menus", 300, 200), 0);
    ASSERT_EQ(vn_fb_menu_group(0, "&File"), 1);
    ASSERT_EQ(vn_fb_menu_item(1, 1, "&Open"), 0);
    ASSERT_EQ(vn_fb_menu_item(1, 2, "&Save"), 0);
    ASSERT_EQ(vn_fb_menu_shortcut(2, 'S', 2), 0);
    vn_fb_pump_events();
    drain();
  }
};

}  // namespace

TEST_F(X11Menu, KeysOpenTheBarAndPickAnItem) {
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "--delay", "0", "F10", "Down", "Return"}));
  EXPECT_EQ(command(), (std::vector<Event>{{12, 2, 0, 0, 0, 0, 0}}));
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "--delay", "0", "ctrl+s"}));
  EXPECT_EQ(command(), (std::vector<Event>{{12, 2, 0, 0, 0, 0, 1}}));
}

TEST_F(X11Menu, ThePointerPicksFromAnOpenMenu) {
  std::thread user([] {
    run({"/usr/bin/xdotool", "key", "alt+f"});
    run(on_menu({"mousemove", "--window", "%1", "30", "10", "click", "1"}));
  });
  const std::vector<Event> got = command();
  user.join();
  EXPECT_EQ(got, (std::vector<Event>{{12, 1, 0, 0, 0, 0, 0}}));
}

TEST_F(X11Menu, AClickOutsideCancels) {
  std::thread user([] {
    run({"/usr/bin/xdotool", "key", "F10"});
    run(on_menu({"mousemove", "900", "900"}));
    // The menu holds the pointer a moment after it shows; a click before
    // that reaches the desktop and leaves the menu open, so the user clicks
    // again while it is still there.
    auto shown = [] {
      return vn_test::run_child({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^menu$"}, {}).exit_code == 0;
    };
    for (int i = 0; i < 100 && shown(); i++) run({"/usr/bin/xdotool", "click", "1"});
    run({"/usr/bin/xdotool", "key", "ctrl+s"});
  });
  const std::vector<Event> got = command();
  user.join();
  EXPECT_EQ(got, (std::vector<Event>{{12, 2, 0, 0, 0, 0, 1}})) << "only the shortcut after the menu closed";
}

// The bar is a strip drawn at the top of the X window, the client area's
// pixels below it: a click on the second title opens its group under it
// and a click there picks an item.
TEST_F(X11Menu, ThePointerOpensAGroupFromTheDrawnStrip) {
  ASSERT_EQ(vn_fb_menu_group(0, "&Edit"), 2);
  ASSERT_EQ(vn_fb_menu_item(2, 3, "&Copy"), 0);
  ASSERT_EQ(vn_fb_menu_item(2, 4, "&Paste"), 0);
  ASSERT_EQ(vn_fb_fill(0x3060C0), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  const vnp_hwnd h = vn_fb_current_window()->native;
  vnp_win* w = vnp_desk_find(h);
  const int32_t strip = vnp_menu_item_height(96);
  ASSERT_EQ(w->bar, strip);
  vnp_point origin{0, 0};
  ASSERT_TRUE(vnp_client_to_screen(h, &origin));
  // Drawn once the window's thread takes its messages.
  std::vector<uint32_t> shown;
  ASSERT_TRUE(pump_until([&] {
    runtime_sync();
    shown = server.root_pixels(origin.x, origin.y - strip, 300, strip + 1);
    return shown[299] == 0xFFF2F2F2u && shown[static_cast<size_t>(strip) * 300 + 5] == 0xFF3060C0u;
  }));
  vnp_rect edit{};
  ASSERT_TRUE(vnp_menu_bar_title(w, 1, &edit));
  int ink = 0, after = 0;
  for (int32_t y = 0; y < strip; y++)
    for (int32_t x = 0; x < 300; x++) {
      const bool dark = (shown[static_cast<size_t>(y) * 300 + x] & 0xFF) < 0x60;
      ink += dark && x >= edit.left - origin.x && x < edit.right - origin.x;
      after += dark && x >= edit.right - origin.x;
    }
  EXPECT_GT(ink, 20) << "Edit";
  EXPECT_EQ(after, 0);
  std::thread user([&] {
    run({"/usr/bin/xdotool", "mousemove", std::to_string((edit.left + edit.right) / 2),
         std::to_string((edit.top + edit.bottom) / 2), "click", "1"});
    run(on_menu({"mousemove", "--window", "%1", "30", std::to_string(3 + strip + strip / 2), "click", "1"}));
  });
  const std::vector<Event> got = command();
  user.join();
  EXPECT_EQ(got, (std::vector<Event>{{12, 4, 0, 0, 0, 0, 0}}));
}

// Under a window manager a maximised window keeps the size it was given: a
// new bar takes its room from the client area, and the strip is drawn at
// the top of the X window.
TEST_F(X11, AMaximisedWindowMakesRoomForTheStrip) {
  ASSERT_TRUE(server.window_manager());
  ASSERT_EQ(vn_fb_init_ex("Wide", 300, 200), 0);
  ASSERT_EQ(vn_fb_window_show(2), 0);
  ASSERT_EQ(vn_fb_window_state(), 2);
  const vnp_hwnd h = vn_fb_current_window()->native;
  vnp_rect client0{};
  // The window manager's answer to the request comes when it comes.
  ASSERT_TRUE(pump_until([&] { return vnp_window_client_rect(h, &client0) && client0.right > 300; })) << "maximised";
  drain();
  const auto* xw = static_cast<const vnp_x11_window*>(vnp_desk_find(h)->backend);
  const vnp_rect x0 = xw->client;
  ASSERT_EQ(vn_fb_menu_group(0, "&File"), 1);
  const int32_t strip = vnp_menu_item_height(96);
  std::vector<Event> resized;
  ASSERT_TRUE(pump_until([&] {
    resized = of_kind(drain(), VN_EV_WINDOW);
    return !resized.empty();
  }));
  EXPECT_EQ(resized.back(), (Event{6, 1, client0.right, client0.bottom - strip, 0, 0, 0}));
  runtime_sync();
  XWindowAttributes a{};
  ASSERT_TRUE(vnp_x.XGetWindowAttributes(server.dpy(), xw->xid, &a));
  EXPECT_EQ(a.width, x0.right - x0.left) << "the X window kept its size";
  EXPECT_EQ(a.height, x0.bottom - x0.top);
  ASSERT_TRUE(pump_until([&] {
    runtime_sync();
    return server.root_pixels(x0.right - 2, x0.top + 1, 1, 1)[0] == 0xFFF2F2F2u;
  })) << "the strip at the top of the window";
}

// The overlay's right click shows "Exit" (dark text on the light menu) and
// choosing it closes the overlay.
TEST_F(X11, TheOverlaysRightClickOffersExit) {
  ASSERT_EQ(vn_fb_init_overlay("Gauge", 150, 40), 0);
  vn_fb_pump_events();
  vnp_rect r{};
  vnp_window_rect(vn_fb_current_window()->native, &r);
  std::vector<uint32_t> shown;
  std::thread user([&] {
    run({"/usr/bin/xdotool", "mousemove", std::to_string(r.left + 20), std::to_string(r.top + 10), "click", "3"});
    run(on_menu({}));
    shown = server.root_pixels(r.left + 20, r.top + 10, 100, 24);
    run({"/usr/bin/xdotool", "key", "Down", "Return"});
  });
  EXPECT_TRUE(pump_until([] { return vn_fb_is_open() == 0; }));
  user.join();
  int ink = 0;
  for (uint32_t p : shown) ink += (p & 0xFF) < 0x60;
  EXPECT_GT(ink, 10) << "the item's text";
}

TEST_F(X11, WindowIconsAreTheNetWmIconPair) {
  ASSERT_EQ(vn_fb_init_ex("Icons", 100, 100), 0);
  ASSERT_EQ(vn_fb_set_app_icon(nullptr, 0x102030, 0x405060), 0);
  runtime_sync();
  const Window w = xid_of_current();
  std::vector<long> icon(2 + 256 + 2 + 1024);
  ASSERT_EQ(vnp_x11_property_cardinals(&server.d(), w, server.atom(VNP_A__NET_WM_ICON), XA_CARDINAL, icon.data(),
                                       static_cast<int>(icon.size())),
            static_cast<int>(icon.size()));
  EXPECT_EQ(icon[0], 16);
  EXPECT_EQ(icon[1], 16);
  EXPECT_EQ(static_cast<uint32_t>(icon[2 + 16 + 2]), 0xFF102030u) << "row 1, column 2: the frame";
  EXPECT_EQ(icon[258], 32);
  EXPECT_EQ(static_cast<uint32_t>(icon[260 + 2 * 32 * 7 + 2 * 4]), 0xFF405060u) << "the grid's cell in colour b";
  EXPECT_EQ(icon[260], 0) << "transparent";
}
