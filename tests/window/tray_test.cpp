// vn-sanitize: address thread
// Icons, the tray icon and notifications on the headless desktop's tray
// host: the generated icons against their patterns, tips and their limits,
// a desktop without a host, clicks, a restarted host, the overlay's icon and
// its Exit menu, and the cuts of notification texts.
#include <string>
#include <thread>

#include "window_fixture.h"

using namespace vn_window_test;

namespace {

// Drives the library's tray calls on a simulated desktop and compares what its tray host ended up
// holding. A test adds a tip or a notification and reads it back through the headless calls, or
// injects a click, pumps it into events and drains them. Icons are compared pixel by pixel with
// character patterns. The fixtures open a window and empty its queue, so leftover opening events
// don't reach a test. The tip and notification tables depend on the order of their cases.
constexpr uint32_t kA = 0xA8BDFF, kB = 0x6AE6C1;

void pump() { vn_fb_pump_events(); }

// The 16 x 16 patterns: '.' empty, 'a' and 'b' the two colours, 'w' the
// title band's near white.
constexpr const char* kWindowPattern[16] = {
    "................", "..aaaaaaaaaaaa..", "..aaaaaaaaaaaa..", "..aawwwwwwwwaa..",
    "..aawwwwwwwwaa..", "..aawwwwwwwwaa..", "..aaaaaaaaaaaa..", "..aabbabbabbaa..",
    "..aabbabbabbaa..", "..aaaaaaaaaaaa..", "..aabbabbabbaa..", "..aabbabbabbaa..",
    "..aaaaaaaaaaaa..", "..aabbabbabbaa..", "..aaaaaaaaaaaa..", "................",
};
constexpr const char* kArrowsPattern[16] = {
    "................", "................", "....a...........", "...aaa....bbb...",
    "..aaaaa...bbb...", ".aaaaaaa..bbb...", "aaaaaaaaa.bbb...", "...aaa....bbb...",
    "...aaa....bbb...", "...aaa.bbbbbbbbb", "...aaa..bbbbbbb.", "...aaa...bbbbb..",
    "...aaa....bbb...", "...........b....", "................", "................",
};

// Scales a pixel down to its pattern cell by integer division: at size 32, i = 9 gives 9 * 16 / 32
// = 4, so each cell covers 2 x 2 pixels, and at 16 the cell is the pixel itself.
uint32_t expected(const char* const* pattern, int32_t size, int32_t i, int32_t j, uint32_t a, uint32_t b) {
  switch (pattern[j * 16 / size][i * 16 / size]) {
    case 'a': return 0xFF000000u | a;
    case 'b': return 0xFF000000u | b;
    case 'w': return 0xFFF4F8FFu;
    default: return 0;
  }
}

std::u16string u16(const char16_t* s) { return std::u16string(s); }

std::u16string repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// An open window with the host there and nothing queued.
class Tray : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    host(true);
    vnp_headless_pointer_move(1900, 1070);
    ASSERT_EQ(vn_fb_init_ex("Tray", 200, 100), 0);
    pump();
    drain();
  }

  static void host(bool on) {
    vnp_desktop_settings s{false, true, false, true, on};
    vnp_headless_set_settings(s);
  }

  vnp_hwnd native() const { return vn_fb_current_window()->native; }

  std::u16string tip() const {
    // A missing icon gives a text of its own, so it can't be mistaken for an icon with an empty
    // tip.
    char16_t buf[kVnpHeadlessTip];
    return vnp_headless_tray_icon(native(), buf, kVnpHeadlessTip, nullptr) ? u16(buf) : u"(none)";
  }

  static vnp_headless_notification last() {
    vnp_headless_notification n{};
    vnp_headless_notification_last(&n);
    return n;
  }
};

}  // namespace

TEST(Icons, BothStylesFollowTheirPatternsAtBothSizes) {
  struct Case {
    int32_t style, size;
    const char* const* pattern;
  } cases[] = {{0, 16, kWindowPattern}, {0, 32, kWindowPattern}, {1, 16, kArrowsPattern}, {1, 32, kArrowsPattern}};
  for (const Case& c : cases) {
    vn_image im{};
    ASSERT_TRUE(vn_fb_icon_build(&im, c.size, 0x123456, 0x654321, c.style));
    ASSERT_EQ(im.width, c.size);
    int wrong = 0;
    for (int32_t j = 0; j < c.size; j++)
      for (int32_t i = 0; i < c.size; i++)
        wrong += im.pixels[j * c.size + i] != expected(c.pattern, c.size, i, j, 0x123456, 0x654321);
    EXPECT_EQ(wrong, 0) << "style " << c.style << " at " << c.size;
    vn_image_free(&im);
  }
  vn_image im{};
  EXPECT_FALSE(vn_fb_icon_build(&im, 16, 0, 0, 2));
}

// A refused tip leaves the one before it in place, so the shown column repeats the last accepted
// text. The limit counts UTF-16 units after conversion: 63 + 2 + 63 is 128 for the case with the
// smile in the middle, one too many, hence -2. An empty tip, the malformed bytes C0 80 and the
// 4097 byte text give -1.
TEST_F(Tray, TipsUpTo127UnitsAreShown) {
  struct Case {
    std::string tip;
    int64_t result;
    std::u16string shown;
  } cases[] = {
      {std::string(127, 'x'), 0, repeat(u'x', 127)},
      {std::string(128, 'y'), -2, repeat(u'x', 127)},
      {"", -1, repeat(u'x', 127)},
      {"\xF0\x9F\x98\x80 smile", 0, u"\U0001F600 smile"},
      {std::string(63, 'z') + "\xF0\x9F\x98\x80" + std::string(63, 'z'), -2, u"\U0001F600 smile"},
      {"\xC0\x80", -1, u"\U0001F600 smile"},
      {std::string(4097, 'q'), -1, u"\U0001F600 smile"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vn_fb_tray(c.tip.c_str(), 1), c.result) << c.tip.size();
    EXPECT_EQ(tip(), c.shown) << c.tip.size();
  }
  EXPECT_EQ(vn_fb_tray(nullptr, 1), -1);
  EXPECT_EQ(vn_fb_tray("x", 2), -1);
  ASSERT_EQ(vn_fb_tray(nullptr, 0), 0);
  EXPECT_EQ(tip(), u"(none)");
  EXPECT_EQ(vn_fb_tray(nullptr, 0), 0) << "removing twice";
}

TEST_F(Tray, WithoutAHostTheTrayIsRefusedAndTheCapsSaySo) {
  // The mask holds two bits. The first check needs both set, the second needs both clear, so one
  // bit left behind would fail it.
  EXPECT_EQ(vn_fb_desktop_caps() & 0x4800, 0x4800);
  host(false);
  EXPECT_EQ(vn_fb_desktop_caps() & 0x4800, 0);
  EXPECT_EQ(vn_fb_tray("Tip", 1), -3);
  EXPECT_EQ(vn_fb_notify("Title", "Text", 0), -3);
  EXPECT_EQ(tip(), u"(none)");
}

TEST_F(Tray, TheIconIsTheWindowsOwnOrAGeneratedOne) {
  uint32_t pixels[256];
  ASSERT_EQ(vn_fb_tray("Tip", 1), 0);
  ASSERT_TRUE(vnp_headless_tray_icon(native(), nullptr, 0, pixels));
  // Row 7, column 4 of the window pattern is a 'b' cell; further down, row 1, column 2 is an 'a'
  // cell.
  EXPECT_EQ(pixels[7 * 16 + 4], 0xFF000000u | kB) << "style 0 in the tray's colours";
  ASSERT_EQ(vn_fb_tray(nullptr, 0), 0);
  EXPECT_EQ(vn_fb_set_app_icon(pixels, 1, 2), -1) << "a pixel image is not supported";
  ASSERT_EQ(vn_fb_set_app_icon(nullptr, 0x112233, 0x445566), 0);
  ASSERT_EQ(vn_fb_tray("Tip", 1), 0);
  ASSERT_TRUE(vnp_headless_tray_icon(native(), nullptr, 0, pixels));
  EXPECT_EQ(pixels[7 * 16 + 4], 0xFF445566u);
  EXPECT_EQ(pixels[1 * 16 + 2], 0xFF112233u);
}

TEST_F(Tray, ClicksBecomeKindSixteenWithTheirPosition) {
  ASSERT_EQ(vn_fb_tray("Tip", 1), 0);
  // Both selection notes give code 1. The empty lists matter as much: counting the button release
  // too would report one left click twice.
  struct Case {
    uint32_t note;
    std::vector<Event> events;
  } cases[] = {
      {VNP_NIN_SELECT, {{16, 1, 1500, 1050, 0, 0, 0}}},
      {VNP_NIN_SELECT + 1, {{16, 1, 1500, 1050, 0, 0, 0}}},
      {VNP_WM_MBUTTONUP, {{16, 2, 1500, 1050, 0, 0, 0}}},
      {VNP_WM_CONTEXTMENU, {{16, 3, 1500, 1050, 0, 0, 0}}},
      {VNP_WM_LBUTTONUP, {}},  // the host selected already
      {VNP_WM_MOUSEMOVE, {}},
  };
  for (const Case& c : cases) {
    vnp_headless_tray_click(native(), c.note, 1500, 1050);
    pump();
    EXPECT_EQ(of_kind(drain(), VN_EV_TRAY), c.events) << c.note;
  }
}

TEST_F(Tray, NotificationsCutTheirTextsAndReplaceTheLastOne) {
  EXPECT_EQ(vn_fb_notify("Title", "Text", 0), -3) << "no tray icon";
  ASSERT_EQ(vn_fb_tray("Tip", 1), 0);
  const std::string smile = "\xF0\x9F\x98\x80";
  // Titles are cut at 63 units and bodies at 255, without splitting a surrogate pair. With 62
  // letters the smile would take units 63 and 64, so it goes whole and 62 remain; with 61 it ends
  // exactly at 63 and only the trailing letter goes.
  struct Case {
    const char* name;
    std::string title, text;
    std::u16string shown_title, shown_body;
  } cases[] = {
      {"plain", "Title", "Text", u"Title", u"Text"},
      {"empty text shows the title", "Title", "", u"Title", u"Title"},
      {"70 units", std::string(70, 't'), "x", repeat(u't', 63), u"x"},
      {"a pair across the cut", std::string(62, 't') + smile, "x", repeat(u't', 62), u"x"},
      {"a pair before the cut", std::string(61, 't') + smile + "t", "x", repeat(u't', 61) + u"\U0001F600", u"x"},
      {"long text", "T", std::string(300, 'b'), u"T", repeat(u'b', 255)},
      {"a pair across the text's cut", "T", std::string(254, 'b') + smile, u"T", repeat(u'b', 254)},
  };
  // Starts at 0 because the first notification replaces nothing; after that each one must name the
  // id of the one before.
  uint32_t previous = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(vn_fb_notify(c.title.c_str(), c.text.c_str(), 5), 0) << c.name;
    const vnp_headless_notification n = last();
    EXPECT_EQ(u16(n.title), c.shown_title) << c.name;
    EXPECT_EQ(u16(n.body), c.shown_body) << c.name;
    EXPECT_EQ(n.replaces, previous) << c.name;
    previous = n.id;
  }
  // An empty title is refused although an empty text is fine. The last two rows sit just outside
  // the accepted numbers, which run from -1 to 2147483647, as the two calls after the loop confirm
  // at both ends.
  struct Refused {
    const char *title, *text;
    int64_t value;
  } refused[] = {{"", "x", 0},     {nullptr, "x", 0}, {"T", nullptr, 0},
                 {"T", "\xFF", 0}, {"T", "x", -2},    {"T", "x", 2147483648}};
  for (const Refused& r : refused) EXPECT_EQ(vn_fb_notify(r.title, r.text, r.value), -1);
  EXPECT_EQ(vn_fb_notify("T", "x", 2147483647), 0);
  EXPECT_EQ(vn_fb_notify("T", "x", -1), 0);
}

// The overlay carries its icon from the start, gets it back from a new host,
// and opens its Exit menu on a right click of the icon or of itself.
class OverlayTray : public Tray {
 protected:
  // Repeats the steps of Tray::SetUp instead of calling it, since that would open a plain window,
  // and an overlay can't be opened while the default record holds one.
  void SetUp() override {
    Desktop::SetUp();
    host(true);
    vnp_headless_pointer_move(1900, 1070);
    ASSERT_EQ(vn_fb_init_overlay("Link Gauge", 120, 40), 0);
    pump();
    drain();
  }

  // Chooses Exit once the menu shows its light background just inside its
  // corner at the point.
  static std::thread choose_exit(vnp_point at) {
    // The point is captured by value because the parameter is gone once this returns, while the
    // thread runs on. It has to start before the pump that brings up the menu, and be joined after
    // it.
    return std::thread([at] {
      uint32_t pixel = 0;
      while (!vnp_headless_read(at.x + 2, at.y + 1, 1, 1, &pixel) || pixel != 0xFFF2F2F2u) std::this_thread::yield();
      vnp_headless_key(0x28, true, 0);
      vnp_headless_key(VNP_VK_RETURN, true, 0);
    });
  }
};

TEST_F(OverlayTray, ItsIconIsTheArrowsWithTheTitleAsTip) {
  uint32_t pixels[256];
  ASSERT_TRUE(vnp_headless_tray_icon(native(), nullptr, 0, pixels));
  EXPECT_EQ(tip(), u"Link Gauge");
  for (int32_t j = 0; j < 16; j++)
    for (int32_t i = 0; i < 16; i++) ASSERT_EQ(pixels[j * 16 + i], expected(kArrowsPattern, 16, i, j, kA, kB));
  // Restarting drops the icon at once, but it's added again only when the window handles the news,
  // so the pump is needed before the tip is back.
  vnp_headless_tray_restart();
  EXPECT_EQ(tip(), u"(none)");
  pump();
  EXPECT_EQ(tip(), u"Link Gauge") << "added again for the new host";
}

TEST_F(OverlayTray, ARightClickOnTheIconOffersExitWhichCloses) {
  std::thread user = choose_exit({1000, 800});
  vnp_headless_tray_click(native(), VNP_WM_CONTEXTMENU, 1000, 800);
  pump();
  user.join();
  pump();
  const std::vector<Event> events = drain();
  EXPECT_EQ(of_kind(events, VN_EV_TRAY), std::vector<Event>{}) << "the menu instead of an event";
  EXPECT_FALSE(vn_fb_is_open());
  EXPECT_EQ(events.back(), (Event{6, 2, 0, 0, 0, 0, 0}));
}

TEST_F(OverlayTray, ARightClickOnTheOverlayOffersTheSameMenu) {
  vnp_rect r{};
  vnp_window_rect(native(), &r);
  const vnp_point at{r.left + 10, r.top + 10};
  std::thread user = choose_exit(at);
  vnp_headless_pointer_move(at.x, at.y);
  vnp_headless_pointer_button(2, true);
  vnp_headless_pointer_button(2, false);
  pump();
  user.join();
  pump();
  EXPECT_FALSE(vn_fb_is_open());
}
