// vn-sanitize: address thread
// The desktop's message system on the headless desktop: the order of
// messages at creation and destruction, subclass chains, what the queue
// makes when, key states, routing, leave tracking, waiting, readback and the
// failure switches.
#include "desktop/desktop.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "desktop/backend.h"
#include "desktop/headless.h"

namespace {

// Messages seen by the logging class, as "name:message".
std::vector<std::string> g_log;
const char* g_name_of(vnp_hwnd h);

// Pairs by index with kLoggedNames: an entry added or moved here needs the same change there, or
// messages are logged under the wrong name.
const uint32_t kLogged[] = {VNP_WM_GETMINMAXINFO, VNP_WM_NCCREATE,   VNP_WM_NCCALCSIZE, VNP_WM_CREATE,   VNP_WM_SIZE,
                            VNP_WM_MOVE,          VNP_WM_SHOWWINDOW, VNP_WM_DESTROY,    VNP_WM_NCDESTROY};
const char* const kLoggedNames[] = {"minmax", "nccreate", "nccalcsize", "create",   "size",
                                    "move",   "show",     "destroy",    "ncdestroy"};

struct Named {
  vnp_hwnd h;
  std::string name;
};
std::vector<Named> g_names;
// The pointer leads into a string held by g_names, so it must be used before another window is
// added; logging_proc copies it at once. A handle not yet recorded gives a question mark.
const char* g_name_of(vnp_hwnd h) {
  for (const Named& n : g_names)
    if (n.h == h) return n.name.c_str();
  return "?";
}

int64_t g_refuse = 0;  // the message the logging class refuses (returns 0 or -1 for)

// Records the window's name before logging, so WM_NCCREATE already appears under it, and logs
// before refusing, so the refused message is in the log too. Whatever is not refused gets the
// default handling.
int64_t logging_proc(vnp_hwnd h, uint32_t m, uint64_t wp, int64_t lp) {
  if (m == VNP_WM_NCCREATE) {
    // The name travels in the creation parameters, since the handle is new.
    const auto* p = reinterpret_cast<const vnp_create_params*>(lp);
    if (p->param != nullptr) g_names.push_back({h, static_cast<const char*>(p->param)});
  }
  for (size_t i = 0; i < sizeof(kLogged) / sizeof(kLogged[0]); i++)
    if (kLogged[i] == m) g_log.push_back(std::string(g_name_of(h)) + ":" + kLoggedNames[i]);
  if (m == VNP_WM_NCCREATE && g_refuse == VNP_WM_NCCREATE) return 0;
  if (m == VNP_WM_CREATE && g_refuse == VNP_WM_CREATE) return -1;
  return vnp_default_proc(h, m, wp, lp);
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vnp_headless_select());
    ASSERT_NE(vnp_class_register("Logged", 0, logging_proc), VNP_CLASS_FAILED);
  }

  // Takes the rectangle as edges and passes on position and size: {100, 100, 400, 300} becomes 300
  // by 200 at (100, 100). The name travels as the creation parameter, which logging_proc copies
  // and never writes to, hence the const_cast. Yields 0 when creation fails.
  static vnp_hwnd make(const char* name, uint32_t style = VNP_WS_OVERLAPPEDWINDOW | VNP_WS_VISIBLE, vnp_hwnd parent = 0,
                       vnp_hwnd owner = 0, uint32_t ex_style = 0, vnp_rect r = {100, 100, 400, 300}) {
    vnp_create_params p{"Logged",
                        u"t",
                        style,
                        ex_style,
                        r.left,
                        r.top,
                        r.right - r.left,
                        r.bottom - r.top,
                        parent,
                        owner,
                        const_cast<char*>(name)};
    return vnp_window_create(&p);
  }

  // The messages of the kinds asked for, in order.
  static std::vector<std::string> logged(std::initializer_list<const char*> kinds) {
    std::vector<std::string> out;
    // Compares the whole part after the colon, so asking for destroy does not also pick up
    // ncdestroy.
    for (const std::string& s : g_log)
      for (const char* k : kinds)
        if (s.substr(s.find(':') + 1) == k) out.push_back(s);
    return out;
  }

  // Empties the queue, dispatching each message so that its handling takes place, and returns the
  // message numbers in order. Tests call it after make to get rid of what creation queued.
  static std::vector<uint32_t> take_all() {
    std::vector<uint32_t> out;
    vnp_msg m;
    while (vnp_peek(&m)) {
      out.push_back(m.message);
      vnp_dispatch(&m);
    }
    return out;
  }
};

// Reads the log from its very first entry, so nothing may have been logged earlier in the same
// process.
TEST_F(DesktopTest, CreationSendsLimitsFirstAndShowsLast) {
  ASSERT_NE(make("a"), 0u);
  const std::vector<std::string> want = {"a:nccreate", "a:nccalcsize", "a:create", "a:size", "a:move", "a:show"};
  // WM_GETMINMAXINFO comes before the window is named (before WM_NCCREATE).
  ASSERT_GE(g_log.size(), want.size() + 1);
  EXPECT_EQ(g_log[0], "?:minmax");
  EXPECT_EQ(std::vector<std::string>(g_log.begin() + 1, g_log.begin() + 1 + want.size()), want);
}

// Refusing WM_NCCREATE brings WM_NCDESTROY alone, while a window that got as far as WM_CREATE is
// sent WM_DESTROY first.
TEST_F(DesktopTest, RefusedCreationEndsTheWindowAsTheClassicDesktopDoes) {
  struct Case {
    int64_t refuse;
    std::vector<std::string> tail;
  } cases[] = {
      {VNP_WM_NCCREATE, {"r:nccreate", "r:ncdestroy"}},
      {VNP_WM_CREATE, {"r:nccreate", "r:nccalcsize", "r:create", "r:destroy", "r:ncdestroy"}},
  };
  for (const Case& c : cases) {
    g_log.clear();
    g_refuse = c.refuse;
    EXPECT_EQ(make("r"), 0u);
    g_log.erase(g_log.begin());  // the limits
    EXPECT_EQ(g_log, c.tail) << c.refuse;
  }
  g_refuse = 0;
}

TEST_F(DesktopTest, DestructionTakesOwnedWindowsFirstThenChildren) {
  const vnp_hwnd a = make("a");
  const vnp_hwnd c = make("c", VNP_WS_CHILD | VNP_WS_VISIBLE, a, 0, 0, {0, 0, 50, 50});
  const vnp_hwnd c2 = make("c2", VNP_WS_CHILD | VNP_WS_VISIBLE, c, 0, 0, {0, 0, 10, 10});
  const vnp_hwnd b = make("b", VNP_WS_OVERLAPPEDWINDOW | VNP_WS_VISIBLE, 0, a);
  ASSERT_TRUE(a && b && c && c2);
  g_log.clear();
  ASSERT_TRUE(vnp_window_destroy(a));
  // The owned window b is finished entirely before a begins. Then WM_DESTROY runs from parent to
  // child (a, c, c2) and WM_NCDESTROY back from child to parent (c2, c, a).
  EXPECT_EQ(logged({"destroy", "ncdestroy"}),
            (std::vector<std::string>{"b:destroy", "b:ncdestroy", "a:destroy", "c:destroy", "c2:destroy",
                                      "c2:ncdestroy", "c:ncdestroy", "a:ncdestroy"}));
  for (vnp_hwnd h : {a, b, c, c2}) EXPECT_FALSE(vnp_window_valid(h));
  EXPECT_FALSE(vnp_window_destroy(a));
  EXPECT_EQ(vnp_send(a, VNP_WM_USER, 0, 0), 0);
}

// Adds its id to what the rest of the chain returns, so the result of a send shows which
// subclasses ran; messages other than WM_USER pass through unchanged.
int64_t tag_subclass(vnp_hwnd h, uint32_t m, uint64_t wp, int64_t lp, uintptr_t id, uintptr_t) {
  if (m == VNP_WM_USER) g_log.push_back("sub" + std::to_string(id));
  return vnp_subclass_next(h, m, wp, lp) + (m == VNP_WM_USER ? static_cast<int64_t>(id) : 0);
}

TEST_F(DesktopTest, SubclassesSeeMessagesNewestFirst) {
  const vnp_hwnd a = make("a");
  ASSERT_TRUE(vnp_subclass_set(a, tag_subclass, 1, 0));
  ASSERT_TRUE(vnp_subclass_set(a, tag_subclass, 10, 0));
  g_log.clear();
  // The default handling returns 0 for WM_USER, so 10 + 1 gives 11. Both subclasses share one
  // procedure and differ by id, so removing 10 leaves 1 in place.
  EXPECT_EQ(vnp_send(a, VNP_WM_USER, 0, 0), 11);
  EXPECT_EQ(g_log, (std::vector<std::string>{"sub10", "sub1"}));
  ASSERT_TRUE(vnp_subclass_remove(a, tag_subclass, 10));
  EXPECT_FALSE(vnp_subclass_remove(a, tag_subclass, 10));
  EXPECT_EQ(vnp_send(a, VNP_WM_USER, 0, 0), 1);
}

TEST_F(DesktopTest, PaintAndTimersComeOnlyWhenNothingElseIsQueued) {
  const vnp_hwnd a = make("a");
  take_all();
  ASSERT_TRUE(vnp_timer_set(a, 7, 10));
  ASSERT_TRUE(vnp_invalidate(a, nullptr));
  ASSERT_TRUE(vnp_post(a, VNP_WM_USER, 0, 0));
  ASSERT_TRUE(vnp_post(a, VNP_WM_USER + 1, 0, 0));
  // The wait ends for the paint at once, and again once the timer is due.
  ASSERT_EQ(vnp_wait(-1), 0);
  std::vector<uint32_t> first = take_all();
  // On a slow machine the timer may be due already and come fourth, so only the first three are
  // compared; the size check keeps the range inside the vector.
  EXPECT_EQ(first.size() >= 3 ? std::vector<uint32_t>(first.begin(), first.begin() + 3) : first,
            (std::vector<uint32_t>{VNP_WM_USER, VNP_WM_USER + 1, VNP_WM_PAINT}));
  if (first.size() == 3) {
    ASSERT_EQ(vnp_wait(-1), 0);
    EXPECT_EQ(take_all(), std::vector<uint32_t>{VNP_WM_TIMER});
  }
  ASSERT_TRUE(vnp_timer_kill(a, 7));
  // With the queue empty and the timer gone, a wait of 0 returns 1 for nothing come, where 0 means
  // there is something to take.
  EXPECT_EQ(vnp_wait(0), 1);
}

TEST_F(DesktopTest, KeyStatesChangeAsTheirMessagesAreTaken) {
  const vnp_hwnd a = make("a");
  take_all();
  ASSERT_EQ(vnp_headless_active(), a);
  vnp_headless_key(VNP_VK_LSHIFT, true, 0);
  EXPECT_EQ(vnp_key_state(VNP_VK_SHIFT), 0) << "nothing taken yet";
  vnp_msg m;
  ASSERT_TRUE(vnp_peek(&m));
  EXPECT_EQ(m.message, VNP_WM_KEYDOWN);
  EXPECT_EQ(m.wparam, VNP_VK_SHIFT);
  // A negative state means the key is down; the lowest bit is the toggle, which one press sets to
  // 1.
  EXPECT_LT(vnp_key_state(VNP_VK_SHIFT), 0);
  EXPECT_LT(vnp_key_state(VNP_VK_LSHIFT), 0);
  EXPECT_EQ(vnp_key_state(VNP_VK_SHIFT) & 1, 1);
  // Either side keeps the shared key down.
  vnp_headless_key(VNP_VK_RSHIFT, true, 0);
  vnp_headless_key(VNP_VK_LSHIFT, false, 0);
  take_all();
  EXPECT_LT(vnp_key_state(VNP_VK_SHIFT), 0);
  vnp_headless_key(VNP_VK_RSHIFT, false, 0);
  take_all();
  EXPECT_GE(vnp_key_state(VNP_VK_SHIFT), 0);
  // A held key repeats; the toggle flips only on presses.
  vnp_headless_key('A', true, 'a');
  vnp_headless_key('A', true, 'a');
  ASSERT_TRUE(vnp_peek(&m));
  EXPECT_EQ(m.lparam & VNP_KF_REPEAT, 0);
  ASSERT_TRUE(vnp_peek(&m));
  EXPECT_NE(m.lparam & VNP_KF_REPEAT, 0);
  // Two key-downs were taken but only the first was a press. Had the repeat flipped the toggle as
  // well, it would be 0 again.
  EXPECT_EQ(vnp_key_state('A') & 1, 1);
}

TEST_F(DesktopTest, TranslationTypesTheKeysCharacterNext) {
  const vnp_hwnd a = make("a");
  take_all();
  vnp_headless_key('Q', true, 0x1F600);
  vnp_msg m;
  ASSERT_TRUE(vnp_peek(&m));
  ASSERT_TRUE(vnp_translate(&m));
  std::vector<uint64_t> units;
  while (vnp_peek(&m))
    if (m.message == VNP_WM_CHAR) units.push_back(m.wparam);
  // 0x1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00, so one key types two WM_CHAR messages.
  EXPECT_EQ(units, (std::vector<uint64_t>{0xD83D, 0xDE00}));
  EXPECT_TRUE(vnp_window_valid(a));
}

// 1 * 3 / 2 is 1.5 and gives 2, and -1.5 gives -2. A zero divisor and a result beyond 32 bits both
// give -1, but the product alone may exceed 32 bits, as INT32_MAX squared over INT32_MAX shows.
TEST_F(DesktopTest, MulDivRoundsHalvesAwayFromZero) {
  struct Case {
    int32_t a, b, c, want;
  } cases[] = {
      {1, 3, 2, 2},
      {-1, 3, 2, -2},
      {1, -3, 2, -2},
      {-1, -3, 2, 2},
      {2, 1, 4, 1},
      {-2, 1, 4, -1},
      {1, 1, 4, 0},
      {148, 144, 96, 222},
      {30, 144, 96, 45},
      {1, 1904, 16384, 0},
      {5, 1, 0, -1},
      {INT32_MAX, 2, 1, -1},
      {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
      {INT32_MIN, 1, 1, INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(vnp_mul_div(c.a, c.b, c.c), c.want) << c.a << " " << c.b << " " << c.c;
}

// The windows overlap from 100 to 200 on both axes, and high, made later, lies on top there. With
// the capture, low gets even the move to (900, 900), where no window is.
TEST_F(DesktopTest, PointerGoesToTheTopmostWindowUnlessOneHoldsTheCapture) {
  const vnp_hwnd low = make("low", VNP_WS_POPUP | VNP_WS_VISIBLE, 0, 0, 0, {0, 0, 200, 200});
  const vnp_hwnd high = make("high", VNP_WS_POPUP | VNP_WS_VISIBLE, 0, 0, 0, {100, 100, 300, 300});
  take_all();
  struct Case {
    vnp_point at;
    vnp_hwnd capture;
    vnp_hwnd want;  // 0: nobody
  } cases[] = {
      {{50, 50}, 0, low}, {{150, 150}, 0, high},  {{250, 250}, 0, high},
      {{500, 500}, 0, 0}, {{150, 150}, low, low}, {{900, 900}, low, low},
  };
  for (const Case& c : cases) {
    if (c.capture != 0) vnp_capture_set(c.capture);
    vnp_headless_pointer_move(c.at.x, c.at.y);
    vnp_msg m;
    vnp_hwnd got = 0;
    while (vnp_peek(&m))
      if (m.message == VNP_WM_MOUSEMOVE) got = m.hwnd;
    EXPECT_EQ(got, c.want) << c.at.x << "," << c.at.y;
    vnp_capture_release();
  }
}

TEST_F(DesktopTest, ClicksActivateExceptWindowsThatNeverTakeActivation) {
  const vnp_hwnd plain = make("plain", VNP_WS_POPUP | VNP_WS_VISIBLE, 0, 0, 0, {0, 0, 100, 100});
  // Made hidden and shown without activation, so that plain is still the active window when the
  // click at (250, 50) lands here.
  const vnp_hwnd aside = make("aside", VNP_WS_POPUP, 0, 0, VNP_WS_EX_NOACTIVATE, {200, 0, 300, 100});
  vnp_window_show(aside, VNP_SW_SHOWNOACTIVATE);
  take_all();
  EXPECT_EQ(vnp_headless_active(), plain);
  vnp_headless_pointer_move(250, 50);
  vnp_headless_pointer_button(1, true);
  vnp_headless_pointer_button(1, false);
  take_all();
  EXPECT_EQ(vnp_headless_active(), plain);
  EXPECT_EQ(vnp_focus(), plain);
  EXPECT_EQ(vnp_focus_set(aside), 0u);
  EXPECT_EQ(vnp_focus(), plain);
}

TEST_F(DesktopTest, LeaveIsReportedOnceThePointerLeavesTheClientArea) {
  const vnp_hwnd a = make("a", VNP_WS_POPUP | VNP_WS_VISIBLE, 0, 0, 0, {0, 0, 100, 100});
  take_all();
  // Not there now: at once.
  vnp_headless_pointer_move(500, 500);
  take_all();
  ASSERT_TRUE(vnp_track_leave(a));
  EXPECT_EQ(take_all(), std::vector<uint32_t>{VNP_WM_MOUSELEAVE});
  // There now: when it goes.
  vnp_headless_pointer_move(50, 50);
  take_all();
  ASSERT_TRUE(vnp_track_leave(a));
  vnp_headless_pointer_move(60, 60);
  // The move to (60, 60) stays inside, so the tracking must wait on. The later one to (500, 500)
  // reaches no window and so brings the leave without a WM_MOUSEMOVE.
  EXPECT_EQ(take_all(), std::vector<uint32_t>{VNP_WM_MOUSEMOVE});
  vnp_headless_pointer_move(500, 500);
  EXPECT_EQ(take_all(), std::vector<uint32_t>{VNP_WM_MOUSELEAVE});
}

TEST_F(DesktopTest, InputFromAnotherThreadWakesTheOwnersWait) {
  const vnp_hwnd a = make("a");
  take_all();
  std::atomic<bool> injected{false};
  std::thread other([&] {
    vnp_headless_char('x');
    injected = true;
  });
  // The character may arrive before or during this wait; either way it must return 0. A lost
  // wake-up would block here for good, as -1 sets no limit.
  EXPECT_EQ(vnp_wait(-1), 0);
  other.join();
  vnp_msg m{};
  ASSERT_TRUE(vnp_peek(&m));
  EXPECT_EQ(m.message, VNP_WM_CHAR);
  EXPECT_EQ(m.hwnd, a);
  EXPECT_TRUE(injected);
}

TEST_F(DesktopTest, WindowsOfOtherThreadsAreNotFound) {
  const vnp_hwnd a = make("a");
  std::thread other([&] {
    EXPECT_FALSE(vnp_window_valid(a));
    EXPECT_FALSE(vnp_window_destroy(a));
    EXPECT_EQ(vnp_send(a, VNP_WM_USER, 0, 0), 0);
    EXPECT_FALSE(vnp_post(a, VNP_WM_USER, 0, 0));
  });
  other.join();
  EXPECT_TRUE(vnp_window_valid(a));
}

TEST_F(DesktopTest, ReadbackComposesPresentedImagesInStackingOrder) {
  const vnp_hwnd low = make("low", VNP_WS_POPUP | VNP_WS_VISIBLE, 0, 0, 0, {10, 10, 14, 14});
  const vnp_hwnd high = make("high", VNP_WS_POPUP | VNP_WS_VISIBLE, 0, 0, 0, {12, 12, 16, 16});
  // The four blues differ in their lowest byte, so a pixel read back tells which image pixel it
  // came from.
  uint32_t red[16], blue[4] = {0xFF0000FFu, 0xFF0000FEu, 0xFF0000FDu, 0xFF0000FCu};
  for (uint32_t& p : red) p = 0x00FF0000u;  // alpha 0: an opaque present shows it anyway
  ASSERT_TRUE(vnp_window_present(low, red, 4, 4, 16, nullptr, false));
  // Limits the present to client columns 0 and 1, which are screen columns 12 and 13. Screen (13,
  // 15) is client (1, 3), which halves to image pixel (0, 1), the third value, 0xFF0000FD.
  const vnp_rect left_half{0, 0, 2, 4};
  ASSERT_TRUE(vnp_window_present(high, blue, 2, 2, 8, &left_half, false));  // stretched to its 4 x 4 client area
  uint32_t screen[8 * 8];
  ASSERT_TRUE(vnp_headless_read(9, 9, 8, 8, screen));
  auto at = [&](int x, int y) { return screen[(y - 9) * 8 + (x - 9)]; };
  EXPECT_EQ(at(9, 9), 0u);
  EXPECT_EQ(at(10, 10), 0xFFFF0000u);
  EXPECT_EQ(at(12, 12), 0xFF0000FFu);
  EXPECT_EQ(at(13, 15), 0xFF0000FDu) << "each image pixel covers two by two";
  EXPECT_EQ(at(14, 14), 0u) << "the part the top window did not present is black";
  EXPECT_FALSE(vnp_headless_read(0, 0, 0, 5, screen));
}

TEST_F(DesktopTest, TranslucentWindowsBlendOverWhatLiesBelowOnlyUnderACompositor) {
  const vnp_hwnd low = make("low", VNP_WS_POPUP | VNP_WS_VISIBLE, 0, 0, 0, {10, 10, 12, 11});
  const vnp_hwnd glass = make("glass", VNP_WS_POPUP | VNP_WS_VISIBLE, 0, 0, 0, {10, 10, 12, 11});
  const uint32_t grey[2] = {0xFF808080u, 0xFF808080u};
  ASSERT_TRUE(vnp_window_present(low, grey, 2, 1, 8, nullptr, false));
  ASSERT_TRUE(vnp_window_set_ex_style(glass, VNP_WS_EX_LAYERED));
  const uint32_t half_white[2] = {0x80808080u, 0x00000000u};  // premultiplied
  ASSERT_TRUE(vnp_window_present(glass, half_white, 2, 1, 8, nullptr, true));
  uint32_t screen[2];
  ASSERT_TRUE(vnp_headless_read(10, 10, 2, 1, screen));
  // Premultiplied blending adds the source to what its alpha leaves of the pixel below: 0x80 +
  // 0x80 * (255 - 128) / 255 is about 192, or 0xC0.
  EXPECT_EQ(screen[0], 0xFFC0C0C0u);
  EXPECT_EQ(screen[1], 0xFF808080u) << "a transparent pixel shows what lies below";
  ASSERT_TRUE(vnp_window_set_ex_style(glass, 0));
  vnp_headless_set_settings({false, false, false, false, true});
  EXPECT_FALSE(vnp_window_set_ex_style(glass, VNP_WS_EX_LAYERED)) << "no compositor";
  EXPECT_EQ(vnp_window_ex_style(glass), 0u);
}

// A count of 2 fails two calls and lets the third through. A count of -1 is still failing on the
// second call, and 0 switches the failure off.
TEST_F(DesktopTest, FailureSwitchesCountDownByName) {
  EXPECT_FALSE(vnp_headless_fail("no_such_call", 1));
  ASSERT_TRUE(vnp_headless_fail("window_create", 2));
  EXPECT_EQ(make("x"), 0u);
  EXPECT_EQ(make("x"), 0u);
  EXPECT_NE(make("x"), 0u);
  ASSERT_TRUE(vnp_headless_fail("wait", -1));
  EXPECT_EQ(vnp_wait(0), -1);
  EXPECT_EQ(vnp_wait(0), -1);
  ASSERT_TRUE(vnp_headless_fail("wait", 0));
  EXPECT_NE(vnp_wait(0), -1);
}

// Uses no fixture, as DesktopTest would select the headless desktop, and needs a process where no
// test has done so. DISPLAY must go before the first call, which settles the choice; the selection
// after it comes too late.
TEST(DesktopChoice, WithoutASelectionOrADisplayThereIsNoDesktop) {
  unsetenv("DISPLAY");
  EXPECT_FALSE(vnp_desktop_available());
  EXPECT_FALSE(vnp_headless_select()) << "the choice is final";
  vnp_create_params p{"Logged", nullptr, 0, 0, 0, 0, 10, 10, 0, 0, nullptr};
  EXPECT_EQ(vnp_window_create(&p), 0u);
  int32_t w = 0, h = 0;
  EXPECT_FALSE(vnp_screen_size(&w, &h));
}

}  // namespace
