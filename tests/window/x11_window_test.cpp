// vn-sanitize: address
// Windows on a real X server: what window managers read of them, keys and
// the pointer as events, resizing, DPI from the resource database, a lost
// server, and (under openbox) show states, limits and the overlay's place.
#include <string>
#include <thread>

#include "window/x11_fixture.h"
#include "window_fixture.h"

using namespace vn_x11_test;
using vn_window_test::drain;
using vn_window_test::Event;
using vn_window_test::of_kind;

namespace {

std::string text_property(XServer& s, Window w, Atom property, Atom type) {
  unsigned long n = 0;
  unsigned char* bytes = vnp_x11_property_bytes(&s.d(), w, property, type, &n);
  std::string out = bytes != nullptr ? std::string(reinterpret_cast<char*>(bytes), n) : "";
  if (bytes != nullptr) vnp_x.XFree(bytes);
  return out;
}

}  // namespace

TEST_F(X11, TitleAndClassAreWhatWindowManagersRead) {
  ASSERT_EQ(vn_fb_init_ex("Caf\xC3\xA9 window", 320, 200), 0);
  const Window w = xid_of_current();
  EXPECT_EQ(text_property(server, w, server.atom(VNP_A__NET_WM_NAME), server.atom(VNP_A_UTF8_STRING)),
            "Caf\xC3\xA9 window");
  EXPECT_EQ(text_property(server, w, XA_WM_CLASS, XA_STRING), std::string("window_x11_window_test\0VeltGuiWnd\0", 34))
      << "the program's name and the window class";
  ASSERT_EQ(vn_fb_window_title("Renamed"), 0);
  runtime_sync();
  EXPECT_EQ(text_property(server, w, server.atom(VNP_A__NET_WM_NAME), server.atom(VNP_A_UTF8_STRING)), "Renamed");
  XWindowAttributes a{};
  ASSERT_TRUE(vnp_x.XGetWindowAttributes(server.dpy(), w, &a));
  EXPECT_EQ(a.width, 320);
  EXPECT_EQ(a.height, 200);
  EXPECT_EQ(a.map_state, IsViewable);
}

namespace {

struct Key {
  int64_t kind, code, mods;
  bool operator==(const Key&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Key& k) {
  return o << '{' << k.kind << ',' << k.code << ',' << k.mods << '}';
}

std::vector<Key> keys_of(const std::vector<Event>& events) {
  std::vector<Key> out;
  for (const Event& e : events)
    if (e.kind == VN_EV_KEY_DOWN || e.kind == VN_EV_TEXT || e.kind == VN_EV_KEY_UP)
      out.push_back({e.kind, e.code, e.mods});
  return out;
}

std::vector<int64_t> key_ring() {
  std::vector<int64_t> out;
  while (vn_kbd_has_event()) out.push_back(vn_kbd_read_char());
  return out;
}

}  // namespace

TEST_F(X11, KeysBecomeKeyTextAndReleaseEventsAndConsoleCodes) {
  ASSERT_EQ(vn_fb_init_ex("Keys", 200, 100), 0);
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "--delay", "0", "a", "Return", "Delete", "shift+b"}));
  std::vector<Event> events;
  ASSERT_TRUE(pump_until([&] {
    for (const Event& e : drain()) events.push_back(e);
    return of_kind(events, VN_EV_KEY_UP).size() == 5;
  }));
  const std::vector<Key> want = {
      {1, 'A', 0}, {9, 'a', 0}, {10, 'A', 0}, {1, 13, 0},  {10, 13, 0}, {1, 46, 0},
      {10, 46, 0}, {1, 16, 1},  {1, 'B', 1},  {9, 'B', 1}, {10, 16, 0}, {10, 'B', 0},
  };
  EXPECT_EQ(keys_of(events), want);
  EXPECT_EQ(key_ring(), (std::vector<int64_t>{'a', 13, 127, 'B'}));
}

TEST_F(X11, AStretchedWindowScalesClicksAndResizesWhenTheProgramSaysSo) {
  ASSERT_EQ(vn_fb_init_ex("Stretch", 100, 100), 0);
  const std::string id = std::to_string(xid_of_current());
  ASSERT_TRUE(run({"/usr/bin/xdotool", "windowsize", "--sync", id, "200", "200"}));
  std::vector<Event> events;
  ASSERT_TRUE(pump_until([&] {
    for (const Event& e : drain()) events.push_back(e);
    return !of_kind(events, VN_EV_WINDOW).empty();
  }));
  EXPECT_EQ(of_kind(events, VN_EV_WINDOW), (std::vector<Event>{{6, 1, 200, 200, 0, 0, 0}}));
  EXPECT_EQ(vn_fb_width(), 100) << "the framebuffer waits for the program";
  ASSERT_TRUE(run({"/usr/bin/xdotool", "mousemove", "--window", id, "150", "50", "click", "1"}));
  events.clear();
  ASSERT_TRUE(pump_until([&] {
    for (const Event& e : drain()) events.push_back(e);
    return of_kind(events, VN_EV_BUTTON).size() == 2;
  }));
  const std::vector<Event> buttons = of_kind(events, VN_EV_BUTTON);
  EXPECT_EQ(buttons[0], (Event{3, 0, 75, 25, 1, 0, 0}));
  EXPECT_EQ(buttons[1], (Event{3, 0, 75, 25, 0, 0, 0}));
  EXPECT_EQ(vn_fb_sync_resize(), 1);
  EXPECT_EQ(vn_fb_width(), 200);
  EXPECT_EQ(vn_fb_sync_resize(), 0);
}

TEST_F(X11, TheResourceDatabasesDpiScalesTheOverlay) {
  vn_test::ChildOptions in;
  in.input = "Xft.dpi: 144\n";
  ASSERT_EQ(vn_test::run_child({"/usr/bin/xrdb", "-nocpp", "-merge"}, in).exit_code, 0);
  ASSERT_EQ(vn_fb_init_overlay("Gauge", 148, 30), 0);
  EXPECT_EQ(vn_fb_dpi(), 144);
  EXPECT_EQ(vn_fb_width(), 222);
  EXPECT_EQ(vn_fb_height(), 45);
  vnp_rect r{};
  ASSERT_TRUE(vnp_window_rect(vn_fb_current_window()->native, &r));
  EXPECT_EQ(r.right, 1920 - 24) << "a sixth of an inch from the work area's corner";
  EXPECT_EQ(r.top, 24);
}

TEST_F(X11, ANewDpiIsReportedToEveryWindow) {
  ASSERT_EQ(vn_fb_init_ex("Dpi", 200, 100), 0);
  EXPECT_EQ(vn_fb_dpi(), 96);
  vn_test::ChildOptions in;
  in.input = "Xft.dpi: 120.4\n";
  ASSERT_EQ(vn_test::run_child({"/usr/bin/xrdb", "-nocpp", "-merge"}, in).exit_code, 0);
  std::vector<Event> events;
  ASSERT_TRUE(pump_until([&] {
    for (const Event& e : drain()) events.push_back(e);
    return !of_kind(events, VN_EV_WINDOW).empty();
  }));
  EXPECT_EQ(of_kind(events, VN_EV_WINDOW)[0], (Event{6, 4, 120, 120, 0, 0, 0}));
  EXPECT_EQ(vn_fb_dpi(), 120);
}

TEST_F(X11, ALostServerClosesTheWindowsAndTheProgramGoesOn) {
  ASSERT_EQ(vn_fb_init_ex("Lost", 200, 100), 0);
  const int64_t second = vn_fb_window_create("Second", 100, 100, 0);
  ASSERT_GT(second, 0);
  ASSERT_EQ(vn_fb_window_select(0), 0);
  server.kill_server();
  ASSERT_TRUE(pump_until([] { return vn_fb_is_open() == 0; }));
  EXPECT_EQ(of_kind(drain(), VN_EV_WINDOW).back().code, VN_WIN_DESTROYED);
  EXPECT_EQ(key_ring(), std::vector<int64_t>{27});
  ASSERT_EQ(vn_fb_window_select(second), 0);
  EXPECT_EQ(vn_fb_is_open(), 0);
  EXPECT_EQ(vn_fb_pump_events(), 0);
  EXPECT_EQ(vn_fb_init_ex("Again", 10, 10), -1);
}

// Whenever the thread talks to the server (a flush, a reply awaited), Xlib
// takes in the events it meets on the way, and the socket then shows nothing
// to a poll.  A message box once slept that way with its own answer read.
TEST_F(X11, AnEventXlibTookInWhileTheThreadTalkedToTheServerWakesItsWait) {
  ASSERT_EQ(vn_fb_init_ex("Held", 200, 100), 0);
  vn_fb_pump_events();
  drain();
  // A property of no meaning to the window changes: once our own client has
  // synced, the server has sent the window's thread the notice.
  const unsigned char mark = 'x';
  vnp_x.XChangeProperty(server.dpy(), xid_of_current(), server.atom(VNP_A__XSETTINGS_SETTINGS), XA_STRING, 8,
                        PropModeReplace, &mark, 1);
  vnp_x.XSync(server.dpy(), False);
  runtime_sync();  // the thread's Xlib takes the notice in on the way to the reply
  EXPECT_GT(vnp_desk_sleep(vnp_desk_self(false), 5 * kPatienceMs), 0);
}

namespace {

vnp_hwnd g_pair[2];
int g_activations[2];

int64_t count_activations(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  for (int i = 0; i < 2; i++)
    if (message == VNP_WM_ACTIVATE && wparam != VNP_WA_INACTIVE && h == g_pair[i]) g_activations[i]++;
  return vnp_default_proc(h, message, wparam, lparam);
}

}  // namespace

// The server reports where the focus went, and the thread takes the report
// as it stands.  Had it asked for the focus again on each report, two
// changes in flight would send the focus back and forth between the two
// windows for good, the thread and the server running flat out (a message
// box once spun so, never taking its answer).
TEST_F(X11, TwoFocusChangesInFlightSettleWhereTheLastOneLeftIt) {
  ASSERT_EQ(vn_fb_init_ex("Owner", 200, 100), 0);
  ASSERT_NE(vnp_class_register("Pair", 0, count_activations), VNP_CLASS_FAILED);
  for (vnp_hwnd& h : g_pair) {
    vnp_create_params p{"Pair", nullptr, VNP_WS_OVERLAPPEDWINDOW, 0, 0, 0, 100, 100, 0, 0, nullptr};
    h = vnp_window_create(&p);
    ASSERT_NE(h, 0u);
    vnp_window_show(h, VNP_SW_SHOW);
  }
  ASSERT_TRUE(pump_until([] { return vnp_active() == g_pair[1]; }));
  // Another client moves the focus to the first window and back before the
  // thread hears of either move.
  vnp_x.XSetInputFocus(server.dpy(), xid_of(g_pair[0]), RevertToParent, CurrentTime);
  vnp_x.XSetInputFocus(server.dpy(), xid_of(g_pair[1]), RevertToParent, CurrentTime);
  vnp_x.XSync(server.dpy(), False);
  const int before = g_activations[0];
  ASSERT_TRUE(pump_until([&] { return g_activations[0] > before && vnp_active() == g_pair[1]; }));
  // Each round trip brings in what the server sent before it: nothing more.
  const int settled = g_activations[0];
  for (int round = 0; round < 3; round++) {
    runtime_sync();
    vn_fb_pump_events();
  }
  EXPECT_EQ(g_activations[0], settled);
  EXPECT_EQ(vnp_active(), g_pair[1]);
}

TEST_F(X11, WithoutAWindowManagerNothingMinimisesOrMaximises) {
  ASSERT_EQ(vn_fb_init_ex("Plain", 200, 100), 0);
  EXPECT_EQ(vn_fb_window_show(1), -1);
  EXPECT_EQ(vn_fb_window_show(2), -1);
  EXPECT_EQ(vn_fb_window_state(), 0);
}

TEST_F(X11, UnderAWindowManagerShowStatesAreItsAnswer) {
  ASSERT_TRUE(server.window_manager());
  ASSERT_EQ(vn_fb_init_ex("Managed", 300, 200), 0);
  // Restoring a window minimised from maximised brings it back maximised,
  // which is not the state asked for; a second restore makes it normal.
  const struct {
    int64_t show, result, state;
  } steps[] = {{1, 0, 1}, {0, 0, 0}, {2, 0, 2}, {0, 0, 0}, {2, 0, 2}, {1, 0, 1}, {0, -1, 2}, {0, 0, 0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "show " << s.show << " to state " << s.state);
    EXPECT_EQ(vn_fb_window_show(s.show), s.result);
    EXPECT_EQ(vn_fb_window_state(), s.state);
  }
  std::vector<Event> events = drain();
  EXPECT_FALSE(of_kind(events, VN_EV_WINDOW).empty());
  vn_fb_pump_events();
  EXPECT_EQ(vn_fb_window_state(), 0) << "what the window manager said since agrees";
}

// A busy window manager answers late; the answer is still the state.  The
// manager is stopped when it is asked and let go a while after (longer
// than a calm desktop's answer takes), as a loaded machine keeps it from
// running.
TEST_F(X11, AWindowManagerThatAnswersLateIsWaitedFor) {
  ASSERT_TRUE(server.window_manager());
  ASSERT_EQ(vn_fb_init_ex("Late", 300, 200), 0);
  // The manager has the window and answers while it runs.
  ASSERT_EQ(vn_fb_window_show(2), 0);
  ASSERT_EQ(vn_fb_window_show(0), 0);
  // The test's connection hears the request on its way to the manager.
  vnp_x.XSelectInput(server.dpy(), server.root(), SubstructureNotifyMask);
  vnp_x.XSync(server.dpy(), False);
  ASSERT_EQ(kill(server.manager(), SIGSTOP), 0);
  bool asked = false;
  std::thread manager([&] {
    asked = server.until([&] { return asked; },
                         [&](const XEvent& ev) {
                           asked = asked || (ev.type == ClientMessage &&
                                             ev.xclient.message_type == server.atom(VNP_A__NET_WM_STATE));
                         });
    vnp_sleep_until_ns(vnp_monotonic_ns() + 1500 * 1000000LL);
    kill(server.manager(), SIGCONT);
  });
  EXPECT_EQ(vn_fb_window_show(2), 0);
  EXPECT_EQ(vn_fb_window_state(), 2) << "maximised, as the manager answered";
  manager.join();
  EXPECT_TRUE(asked);
}

TEST_F(X11, TheLimitsHoldAResizeFromOutside) {
  ASSERT_EQ(vn_fb_init_ex("Limited", 300, 200), 0);
  ASSERT_EQ(vn_fb_window_limits(250, 150, 400, 300), 0);
  const std::string id = std::to_string(xid_of_current());
  const struct {
    const char* size;
    int32_t width, height;
  } steps[] = {{"100", 250, 150}, {"900", 400, 300}, {"320", 320, 300}};
  for (const auto& step : steps) {
    ASSERT_TRUE(run({"/usr/bin/xdotool", "windowsize", id, step.size, step.size}));
    vnp_rect c{};
    ASSERT_TRUE(pump_until([&] {
      vnp_window_client_rect(vn_fb_current_window()->native, &c);
      return c.right == step.width && c.bottom == step.height;
    })) << step.size
        << ": " << c.right << " x " << c.bottom;
    XWindowAttributes a{};
    runtime_sync();
    ASSERT_TRUE(vnp_x.XGetWindowAttributes(server.dpy(), xid_of_current(), &a));
    EXPECT_EQ(a.width, step.width) << "the window itself, not only the record";
  }
}

TEST_F(X11, UnderAWindowManagerTheLimitsAreTheWindowsSizeHints) {
  ASSERT_TRUE(server.window_manager());
  ASSERT_EQ(vn_fb_init_ex("Hinted", 300, 200), 0);
  ASSERT_EQ(vn_fb_window_limits(250, 150, 400, 0), 0);
  runtime_sync();
  // WM_NORMAL_HINTS: flags, x, y, width, height, min, max, ... in longs.
  long hints[18] = {};
  ASSERT_EQ(vnp_x11_property_cardinals(&server.d(), xid_of_current(), XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS, hints, 18),
            18);
  EXPECT_TRUE(hints[0] & PMinSize);
  EXPECT_EQ(hints[5], 250) << "client sizes, the frame the window manager gave taken off";
  EXPECT_EQ(hints[6], 150);
  EXPECT_TRUE(hints[0] & PMaxSize);
  EXPECT_EQ(hints[7], 400);
  EXPECT_GT(hints[8], 100000) << "no limit on the height";
  EXPECT_EQ(hints[17], StaticGravity) << "positions name the client area";
}

TEST_F(X11, UnderAWindowManagerTheOverlayStaysAboveAndUndecorated) {
  ASSERT_TRUE(server.window_manager());
  ASSERT_EQ(vn_fb_init_overlay("Above", 148, 30), 0);
  const Window overlay = xid_of_current();
  ASSERT_GT(vn_fb_window_create("Below", 300, 200, 0), 0);
  ASSERT_EQ(vn_fb_window_select(1), 0);
  const Window normal = xid_of_current();
  runtime_sync();
  long stacking[16];
  Atom stacking_atom = 0;
  char name[] = "_NET_CLIENT_LIST_STACKING";
  char* names[] = {name};
  vnp_x.XInternAtoms(server.dpy(), names, 1, False, &stacking_atom);
  ASSERT_TRUE(server.until([&] {
    int n = vnp_x11_property_cardinals(&server.d(), server.root(), stacking_atom, XA_WINDOW, stacking, 16);
    return n == 2 && static_cast<Window>(stacking[0]) == normal && static_cast<Window>(stacking[1]) == overlay;
  })) << "bottom to top: the window, then the overlay";
  long frame[4] = {1, 1, 1, 1};
  ASSERT_EQ(
      vnp_x11_property_cardinals(&server.d(), overlay, server.atom(VNP_A__NET_FRAME_EXTENTS), XA_CARDINAL, frame, 4),
      4);
  EXPECT_EQ(frame[0] + frame[1] + frame[2] + frame[3], 0) << "no decorations";
}

TEST_F(X11, WheelsAndTheExtraButtonsAreTheirOwnEvents) {
  ASSERT_EQ(vn_fb_init_ex("Wheels", 200, 100), 0);
  const std::string id = std::to_string(xid_of_current());
  ASSERT_TRUE(run({"/usr/bin/xdotool", "mousemove", "--window", id, "20", "10", "click", "4", "click", "5", "click",
                   "6", "click", "7", "click", "8", "click", "9"}));
  std::vector<Event> events;
  ASSERT_TRUE(pump_until([&] {
    for (const Event& e : drain()) events.push_back(e);
    return of_kind(events, VN_EV_BUTTON).size() == 4;
  }));
  EXPECT_EQ(of_kind(events, VN_EV_WHEEL), (std::vector<Event>{{7, 0, 20, 10, 0, 0, 120},
                                                              {7, 0, 20, 10, 0, 0, -120},
                                                              {7, 0, 20, 10, 0, -120, 0},
                                                              {7, 0, 20, 10, 0, 120, 0}}));
  EXPECT_EQ(of_kind(events, VN_EV_BUTTON),
            (std::vector<Event>{
                {3, 0, 20, 10, 8, 0, 0}, {3, 0, 20, 10, 0, 0, 0}, {3, 0, 20, 10, 16, 0, 0}, {3, 0, 20, 10, 0, 0, 0}}));
}

namespace {

vnp_rect overlay_rect() {
  vnp_rect r{};
  vnp_window_rect(vn_fb_current_window()->native, &r);
  return r;
}

// Drags the overlay by its middle; `taken` waits until whoever moves it
// has the pointer.
void drag_overlay(const std::function<void()>& taken) {
  const vnp_rect from = overlay_rect();
  const int x = (from.left + from.right) / 2, y = (from.top + from.bottom) / 2;
  ASSERT_TRUE(run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}));
  taken();
  ASSERT_TRUE(run({"/usr/bin/xdotool", "mousemove", std::to_string(x - 100), std::to_string(y + 50), "mouseup", "1"}));
  ASSERT_TRUE(pump_until([&] {
    const vnp_rect now = overlay_rect();
    return now.left == from.left - 100 && now.top == from.top + 50;
  })) << "the overlay follows the pointer";
}

}  // namespace

TEST_F(X11, WithoutAWindowManagerTheOverlayMovesItselfWhenDragged) {
  ASSERT_EQ(vn_fb_init_overlay("Drag", 148, 30), 0);
  drag_overlay([] { ASSERT_TRUE(pump_until([] { return vnp_desk_self(false)->moving != 0; })); });
  ASSERT_TRUE(pump_until([] { return vnp_desk_self(false)->moving == 0; })) << "the release ends it";
}

namespace {

// Drags the overlay under a window manager: the manager takes the drag once
// it holds the pointer (or the overlay moves itself when the manager moves
// no windows for their clients); *by_manager says which.
void drag_under_manager(XServer& server, bool* by_manager) {
  auto* xw = static_cast<vnp_x11_window*>(vnp_desk_find(vn_fb_current_window()->native)->backend);
  vnp_x.XSelectInput(server.dpy(), xw->xid, LeaveWindowMask);
  vnp_x.XSync(server.dpy(), False);
  drag_overlay([&] {
    ASSERT_TRUE(pump_until([&] { return xw->wm_moving || vnp_desk_self(false)->moving != 0; }));
    *by_manager = xw->wm_moving;
    if (!xw->wm_moving) return;
    bool grabbed = false;
    ASSERT_TRUE(server.until(
        [&] { return grabbed; },
        [&](const XEvent& ev) { grabbed = grabbed || (ev.type == LeaveNotify && ev.xcrossing.mode == NotifyGrab); }))
        << "the window manager holds the pointer";
  });
  ASSERT_TRUE(pump_until([&] { return !xw->wm_moving; })) << "its release ends the move";
}

}  // namespace

TEST_F(X11, AWindowManagerMovesTheOverlayForIt) {
  ASSERT_TRUE(server.window_manager());
  ASSERT_EQ(vn_fb_init_overlay("Drag", 148, 30), 0);
  bool by_manager = false;
  drag_under_manager(server, &by_manager);
  EXPECT_TRUE(by_manager);
}

namespace {

// A client message to the window, as a window manager sends one.
void protocol_message(XServer& s, Window w, Atom protocol) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = s.atom(VNP_A_WM_PROTOCOLS);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(protocol);
  ev.xclient.data.l[1] = CurrentTime;
  ev.xclient.data.l[2] = static_cast<long>(w);
  vnp_x.XSendEvent(s.dpy(), w, False, NoEventMask, &ev);
  vnp_x.XSync(s.dpy(), False);
}

}  // namespace

TEST_F(X11, TheWindowManagersCloseAsksTheProgramAndItsPingIsAnswered) {
  ASSERT_EQ(vn_fb_init_ex("Protocols", 200, 100), 0);
  const Window w = xid_of_current();
  // The answer to a ping goes to the root, where window managers listen.
  vnp_x.XSelectInput(server.dpy(), server.root(), SubstructureNotifyMask);
  vnp_x.XSync(server.dpy(), False);
  protocol_message(server, w, server.atom(VNP_A__NET_WM_PING));
  bool answered = false;
  ASSERT_TRUE(server.until(
      [&] {
        vn_fb_pump_events();
        return answered;
      },
      [&](const XEvent& ev) {
        answered = answered || (ev.type == ClientMessage && ev.xclient.window == server.root() &&
                                static_cast<Atom>(ev.xclient.data.l[0]) == server.atom(VNP_A__NET_WM_PING));
      }));
  ASSERT_EQ(vn_fb_close_guard(1), 0);
  protocol_message(server, w, server.atom(VNP_A_WM_DELETE_WINDOW));
  ASSERT_TRUE(pump_until([] { return !of_kind(drain(), VN_EV_WINDOW).empty(); })) << "the close request";
  EXPECT_EQ(vn_fb_is_open(), 1);
  ASSERT_EQ(vn_fb_close_reply(1), 0);
  EXPECT_EQ(vn_fb_is_open(), 0);
}

TEST_F(X11, TheWorkAreaIsTheDesktopsWithinTheMonitor) {
  // A panel of 30 rows at the top, as a desktop announces it.
  const long area[4] = {0, 30, 1920, 1050};
  vnp_x.XChangeProperty(server.dpy(), server.root(), server.atom(VNP_A__NET_WORKAREA), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(area), 4);
  vnp_x.XSync(server.dpy(), False);
  ASSERT_EQ(vn_fb_init_overlay("Corner", 148, 30), 0);
  vnp_rect r{};
  ASSERT_TRUE(vnp_window_rect(vn_fb_current_window()->native, &r));
  EXPECT_EQ(r.top, 30 + 16);
  EXPECT_EQ(r.right, 1920 - 16);
  vnp_monitor m{};
  ASSERT_TRUE(vnp_monitor_info(vnp_monitor_from_point({10, 10}, VNP_MONITOR_NULL), &m));
  EXPECT_EQ(m.work.top, 30);
  EXPECT_EQ(m.work.bottom, 1080);
  EXPECT_EQ(vn_screen_height(), 1080);
}

// Points compare and print in expectations.
inline bool operator==(const vnp_point& a, const vnp_point& b) { return a.x == b.x && a.y == b.y; }
inline std::ostream& operator<<(std::ostream& o, const vnp_point& p) { return o << '(' << p.x << ',' << p.y << ')'; }

namespace {

// Where xwininfo says a window is: its absolute upper-left corner.
vnp_point xwininfo_origin(Window w) {
  const vn_test::ChildResult r = vn_test::run_child({"/usr/bin/xwininfo", "-id", std::to_string(w)});
  const size_t x = r.out.find("Absolute upper-left X:"), y = r.out.find("Absolute upper-left Y:");
  if (x == std::string::npos || y == std::string::npos) return {INT32_MIN, INT32_MIN};
  return {atoi(r.out.c_str() + x + 22), atoi(r.out.c_str() + y + 22)};
}

// Where the runtime has the overlay: its client area's corner on the screen.
vnp_point runtime_origin() {
  vnp_point p{0, 0};
  vnp_client_to_screen(vn_fb_current_window()->native, &p);
  return p;
}

// A reparenting window manager with a compositor beside it, as desktops run.
struct Desktop {
  const char* name;
  std::vector<std::string> manager, compositor;
};

void PrintTo(const Desktop& d, std::ostream* o) { *o << d.name; }

class X11Placement : public X11, public ::testing::WithParamInterface<Desktop> {
 protected:
  // Pumps until xwininfo has the overlay at a place `settled` accepts and
  // the runtime says the same.
  void expect_agreement(const std::function<bool(vnp_point)>& settled, const char* when) {
    const Window w = xid_of_current();
    vnp_point at{};
    const bool agreed = pump_until([&] {
      at = xwininfo_origin(w);
      return settled(at) && runtime_origin() == at;
    });
    EXPECT_TRUE(agreed) << when << ": xwininfo has " << at << ", the runtime " << runtime_origin();
  }
};

}  // namespace

TEST_P(X11Placement, TheRuntimesPlaceIsTheServersAfterMapMoveAndDrag) {
  ASSERT_TRUE(server.window_manager(GetParam().manager));
  ASSERT_GT(server.compositor(GetParam().compositor), 0);
  ASSERT_EQ(vn_fb_init_overlay("Placed", 148, 30), 0);
  // The overlay asks for the top-right corner, 16 pixels in.
  expect_agreement([](vnp_point p) { return p == vnp_point{1920 - 16 - 148, 16}; }, "after map");
  if (HasFatalFailure() || HasNonfatalFailure()) return;

  const Window w = xid_of_current();
  ASSERT_TRUE(run({"/usr/bin/wmctrl", "-i", "-r", std::to_string(w), "-e", "0,400,300,-1,-1"}));
  expect_agreement([](vnp_point p) { return p == vnp_point{400, 300}; }, "after the manager's move");

  const vnp_point before = runtime_origin();
  bool by_manager = false;
  drag_under_manager(server, &by_manager);
  if (HasFatalFailure()) return;
  expect_agreement([&](vnp_point p) { return p == vnp_point{before.x - 100, before.y + 50}; }, "after a drag");
}

INSTANTIATE_TEST_SUITE_P(Managers, X11Placement,
                         ::testing::Values(Desktop{"openbox_picom", {"openbox", "--sm-disable"}, {"picom", "--backend", "xrender"}},
                                           Desktop{"openbox_xcompmgr", {"openbox", "--sm-disable"}, {"xcompmgr"}}),
                         [](const ::testing::TestParamInfo<Desktop>& i) { return std::string(i.param.name); });
