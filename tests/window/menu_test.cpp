// vn-sanitize: address thread
// Menus and shortcuts on the headless desktop: groups and their nesting,
// command ids, separators, states, shortcuts with their conflicts and
// replacement, the events their commands become, clearing, and the bar and
// popups driven from the keyboard and the pointer.
#include "desktop/menu.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "desktop/backend.h"
#include "window_fixture.h"

using namespace vn_window_test;

namespace {

constexpr int64_t kShift = 1, kCtrl = 2;
constexpr uint32_t kVkDown = 0x28, kVkS = 0x53, kVkO = 0x4F;

void pump() { vn_fb_pump_events(); }

// Waits until something is shown at a screen point (a menu opening there).
void wait_shown(vnp_point p) {
  uint32_t pixel = 0;
  while (!vnp_headless_read(p.x, p.y, 1, 1, &pixel) || pixel == 0) std::this_thread::yield();
}

// An open, active window with the pointer off it and nothing queued.
class Menus : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    vnp_headless_pointer_move(1900, 1070);
    ASSERT_EQ(vn_fb_init_ex("Menus", 300, 200), 0);
    pump();
    drain();
  }

  vnp_hwnd native() const { return vn_fb_current_window()->native; }

  // A key with its modifiers pressed and released in order.
  static void chord(std::initializer_list<uint32_t> keys) {
    for (uint32_t k : keys) vnp_headless_key(k, true, 0);
    for (auto k = std::rbegin(keys); k != std::rend(keys); ++k) vnp_headless_key(*k, false, 0);
  }

  static std::vector<Event> commands() {
    pump();
    return of_kind(drain(), VN_EV_MENU);
  }
};

// A File group with Open (1) and Save (2), and Save's shortcut Ctrl+S.
class FileMenu : public Menus {
 protected:
  void SetUp() override {
    Menus::SetUp();
    ASSERT_EQ(vn_fb_menu_group(0, "&File"), 1);
    ASSERT_EQ(vn_fb_menu_item(1, 1, "&Open"), 0);
    ASSERT_EQ(vn_fb_menu_item(1, 2, "&Save"), 0);
    ASSERT_EQ(vn_fb_menu_shortcut(2, kVkS, kCtrl), 0);
  }
};

}  // namespace

TEST_F(Menus, GroupsNestUnderTheBarOrAGroupUpToSixtyFour) {
  EXPECT_EQ(vn_fb_menu_group(1, "Early"), -1) << "no group 1 yet";
  EXPECT_EQ(vn_fb_menu_group(0, ""), -1);
  EXPECT_EQ(vn_fb_menu_group(0, nullptr), -1);
  EXPECT_EQ(vn_fb_menu_group(0, "\xC3\x28"), -1) << "broken UTF-8";
  EXPECT_EQ(vn_fb_menu_group(-1, "x"), -1);
  ASSERT_EQ(vn_fb_menu_group(0, "File"), 1);
  ASSERT_EQ(vn_fb_menu_group(1, "Recent"), 2) << "the parent may be the newest group";
  ASSERT_EQ(vn_fb_menu_item(2, 7, "one.txt"), 0);
  const vnp_menu* bar = vnp_window_menu(native());
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->count, 1);
  const vnp_menu* file = bar->items[0].sub;
  ASSERT_EQ(file->count, 1);
  EXPECT_EQ(file->items[0].sub->items[0].id, 7u) << "Recent lies inside File";
  EXPECT_EQ(vnp_menu_state(bar, 7), 0);

  for (int64_t g = 3; g <= 64; g++) ASSERT_EQ(vn_fb_menu_group(0, "More"), g);
  EXPECT_EQ(vn_fb_menu_group(0, "Sixty-fifth"), -1);
  EXPECT_EQ(vn_fb_menu_group(64, "Under the last"), -1);
}

TEST_F(Menus, ItemsNeedAFreshIdInTheWholeMenu) {
  ASSERT_EQ(vn_fb_menu_group(0, "A"), 1);
  ASSERT_EQ(vn_fb_menu_group(0, "B"), 2);
  struct Case {
    int64_t group, id;
    const char* label;
    int64_t result;
  } cases[] = {
      {1, 5, "Five", 0},         {2, 5, "Again", -1},    {1, 0xEFFF, "Last", 0}, {1, 0xF000, "System", -1},
      {1, 0, nullptr, 0},        {1, 0, "Labelled", -1}, {1, 6, nullptr, -1},    {1, 6, "", -1},
      {3, 6, "No group", -1},    {0, 6, "The bar", -1},  {1, -1, "Neg", -1},     {2, 6, "\xED\xA0\x80", -1},
      {2, 6, "\xEF\xBF\xBD", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vn_fb_menu_item(c.group, c.id, c.label), c.result) << c.group << ' ' << c.id;
  const vnp_menu* a = vnp_window_menu(native())->items[0].sub;
  ASSERT_EQ(a->count, 3);
  EXPECT_EQ(a->items[2].state, VNP_MF_SEPARATOR);
  EXPECT_EQ(vn_fb_menu_command_state(0), -1);
}

TEST_F(Menus, TheOverlayAndAThreadWithoutAWindowHaveNoMenus) {
  ASSERT_EQ(vn_fb_close(), 0);
  pump();
  EXPECT_EQ(vn_fb_menu_group(0, "File"), -1);
  ASSERT_EQ(vn_fb_init_overlay("Overlay", 100, 40), 0);
  EXPECT_EQ(vn_fb_menu_group(0, "File"), -1);
  EXPECT_EQ(vn_fb_menu_clear(), -1);
  EXPECT_EQ(vn_fb_menu_shortcut(1, kVkS, 0), -1);
}

TEST_F(FileMenu, ShortcutsConflictAcrossCommandsAndReplaceTheirOwn) {
  struct Case {
    const char* name;
    int64_t id, key, mods, result;
  } cases[] = {
      {"Ctrl+S is Save's", 1, kVkS, kCtrl, -1},
      {"Shift+Ctrl+S is free", 1, kVkS, kCtrl | kShift, 0},
      {"Open's new key replaces its entry", 1, kVkO, kCtrl, 0},
      {"so Shift+Ctrl+S is free again", 2, kVkS, kCtrl | kShift, 0},
      {"removing a key that is not there", 1, 0, 0, 0},
      {"removing twice", 1, 0, 0, 0},
      {"no such command", 9, kVkS, 0, -1},
      {"key 255", 1, 255, 0, -1},
      {"modifiers 8", 1, kVkS, 8, -1},
      {"key 0 with modifiers", 1, 0, kCtrl, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(vn_fb_menu_shortcut(c.id, c.key, c.mods), c.result) << c.name;
  // Only Save's Shift+Ctrl+S is left.
  chord({VNP_VK_LCONTROL, kVkS});
  chord({VNP_VK_LCONTROL, kVkO});
  chord({VNP_VK_LSHIFT, VNP_VK_LCONTROL, kVkS});
  EXPECT_EQ(commands(), (std::vector<Event>{{12, 2, 0, 0, 0, 0, 1}}));
}

TEST_F(FileMenu, TheTableHoldsOneHundredAndTwentyEightShortcuts) {
  ASSERT_EQ(vn_fb_menu_group(0, "Many"), 2);
  for (int64_t id = 100; id < 227; id++) {
    ASSERT_EQ(vn_fb_menu_item(2, id, "x"), 0);
    ASSERT_EQ(vn_fb_menu_shortcut(id, 0x70 + (id % 16), id / 16 % 8), 0) << id;
  }
  ASSERT_EQ(vn_fb_menu_item(2, 300, "one more"), 0);
  EXPECT_EQ(vn_fb_menu_shortcut(300, 0x41, 0), -1) << "the 129th";
  EXPECT_EQ(vn_fb_menu_shortcut(100, 0x42, 0), 0) << "replacing needs no room";
}

TEST_F(FileMenu, AShortcutOfADisabledItemDoesNothing) {
  chord({VNP_VK_LCONTROL, kVkS});
  EXPECT_EQ(commands(), (std::vector<Event>{{12, 2, 0, 0, 0, 0, 1}}));
  ASSERT_EQ(vn_fb_menu_state(2, 0, 0), 0);
  EXPECT_EQ(vnp_menu_state(vnp_window_menu(native()), 2), static_cast<int32_t>(VNP_MF_GRAYED | VNP_MF_DISABLED));
  chord({VNP_VK_LCONTROL, kVkS});
  EXPECT_EQ(commands(), std::vector<Event>{});
  ASSERT_EQ(vn_fb_menu_state(2, 1, 1), 0);
  EXPECT_EQ(vnp_menu_state(vnp_window_menu(native()), 2), static_cast<int32_t>(VNP_MF_CHECKED));
  chord({VNP_VK_LCONTROL, kVkS});
  EXPECT_EQ(commands(), (std::vector<Event>{{12, 2, 0, 0, 0, 0, 1}}));
  EXPECT_EQ(vn_fb_menu_state(9, 1, 0), -1);
}

TEST_F(FileMenu, AShortcutIsNotTypedAsWell) {
  chord({VNP_VK_LCONTROL, kVkS});
  pump();
  const std::vector<Event> events = drain();
  EXPECT_EQ(of_kind(events, VN_EV_KEY_DOWN).size(), 1u) << "Ctrl alone";
  EXPECT_EQ(of_kind(events, VN_EV_MENU).size(), 1u);
}

TEST_F(FileMenu, ClearingRemovesGroupsAndShortcuts) {
  ASSERT_EQ(vn_fb_menu_clear(), 0);
  EXPECT_EQ(vnp_window_menu(native()), nullptr);
  EXPECT_EQ(vn_fb_menu_state(2, 1, 0), -1);
  chord({VNP_VK_LCONTROL, kVkS});
  EXPECT_EQ(commands(), std::vector<Event>{});
  EXPECT_EQ(vn_fb_menu_clear(), 0) << "nothing to clear";
  ASSERT_EQ(vn_fb_menu_group(0, "Again"), 1) << "counting starts anew";
  EXPECT_EQ(vn_fb_menu_item(1, 2, "Save"), 0) << "the old ids are free";
}

TEST_F(FileMenu, CommandsComeOnlyFromItemsThatAreThere) {
  struct Case {
    uint64_t wparam;
    int64_t lparam;
    std::vector<Event> events;
  } cases[] = {
      {1, 0, {{12, 1, 0, 0, 0, 0, 0}}},
      {1u | 1u << 16, 0, {{12, 1, 0, 0, 0, 0, 1}}},
      {1u | 2u << 16, 0, {}},  // another notification
      {1, 12345, {}},          // from a control
      {9, 0, {}},              // no such item
      {0xF060, 0, {}},         // the window menu's own
  };
  for (const Case& c : cases) {
    vnp_send(native(), VNP_WM_COMMAND, c.wparam, c.lparam);
    EXPECT_EQ(of_kind(drain(), VN_EV_MENU), c.events) << c.wparam;
  }
}

// The bar opens from the keyboard: F10 shows the first group, Down selects
// its first item, Enter chooses it.
TEST_F(FileMenu, TheBarOpensWithF10AndAltAndAMnemonic) {
  vnp_headless_key(VNP_VK_F10, true, 0);
  vnp_headless_key(VNP_VK_F10, false, 0);
  vnp_headless_key(kVkDown, true, 0);
  vnp_headless_key(VNP_VK_RETURN, true, 0);
  EXPECT_EQ(commands(), (std::vector<Event>{{12, 2, 0, 0, 0, 0, 0}})) << "F10 selected Open, Down Save";
  chord({VNP_VK_LMENU, 'F'});
  vnp_headless_key('O', true, 'o');
  EXPECT_EQ(commands(), (std::vector<Event>{{12, 1, 0, 0, 0, 0, 0}}));
  vnp_headless_key(VNP_VK_F10, true, 0);
  vnp_headless_key(VNP_VK_ESCAPE, true, 0);
  vnp_headless_key(VNP_VK_RETURN, true, 0);
  EXPECT_EQ(commands(), std::vector<Event>{}) << "Esc cancelled; the Enter after it is the window's";
  ASSERT_EQ(vn_fb_menu_state(1, 0, 0), 0);
  chord({VNP_VK_LMENU, 'F'});
  vnp_headless_key('O', true, 'o');
  vnp_headless_key(VNP_VK_ESCAPE, true, 0);
  EXPECT_EQ(commands(), std::vector<Event>{}) << "a disabled item cannot be chosen";
}

// While a menu is open the thread's windows keep being served: a resize
// that comes after F10 reaches the window before Esc ends the menu.
TEST_F(FileMenu, AnOpenMenuKeepsDispatchingTheThreadsMessages) {
  vnp_headless_key(VNP_VK_F10, true, 0);
  vnp_headless_resize(native(), 250, 150);
  vnp_headless_key(VNP_VK_ESCAPE, true, 0);
  pump();
  const std::vector<Event> events = drain();
  EXPECT_EQ(of_kind(events, VN_EV_MENU), std::vector<Event>{});
  const std::vector<Event> resized = of_kind(events, VN_EV_WINDOW);
  ASSERT_FALSE(resized.empty());
  EXPECT_EQ(resized.back(), (Event{6, 1, 250, 150, 0, 0, 0}));
}

// A click on an item chooses it; a click outside the menu cancels it, and
// so does Esc after a right click without RIGHTBUTTON.
TEST_F(Menus, PopupChoosesByPointerAndCancelsOnAClickElsewhere) {
  vnp_menu* m = vnp_menu_create();
  ASSERT_TRUE(vnp_menu_append_item(m, 4, u"&Four"));
  ASSERT_TRUE(vnp_menu_append_separator(m));
  ASSERT_TRUE(vnp_menu_append_item(m, 5, u"Fi&ve"));
  struct Case {
    const char* name;
    vnp_point click;  // from the menu's corner
    int32_t button;
    uint32_t flags;
    int32_t result;
  } cases[] = {
      {"the first item", {20, 10}, 1, VNP_TPM_RETURNCMD, 4},
      {"outside", {-30, 10}, 1, VNP_TPM_RETURNCMD, 0},
      {"right button without RIGHTBUTTON", {20, 10}, 2, VNP_TPM_RETURNCMD, 0},
      {"right button with it", {20, 10}, 2, VNP_TPM_RETURNCMD | VNP_TPM_RIGHTBUTTON, 4},
      {"posted to the owner", {20, 10}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    std::thread user([&c] {
      wait_shown({500, 400});
      vnp_headless_pointer_move(500 + c.click.x, 400 + c.click.y);
      vnp_headless_pointer_button(c.button, true);
      vnp_headless_pointer_button(c.button, false);
      vnp_headless_key(VNP_VK_ESCAPE, true, 0);
    });
    EXPECT_EQ(vnp_menu_track(m, c.flags, 500, 400, native()), c.result) << c.name;
    user.join();
    pump();
    drain();
  }
  vnp_menu_destroy(m);
}

// The strip is frame: the window grows by it, the client area keeps its
// size (no resize event) and moves down under it; clearing gives it back.
TEST_F(Menus, TheBarStripLiesAboveTheClientAreaWhichKeepsItsSize) {
  vnp_rect outer0{}, outer{}, client{};
  vnp_point origin0{0, 0}, origin{0, 0};
  ASSERT_TRUE(vnp_window_rect(native(), &outer0));
  ASSERT_TRUE(vnp_client_to_screen(native(), &origin0));
  ASSERT_EQ(vn_fb_menu_group(0, "&File"), 1);
  pump();
  EXPECT_EQ(of_kind(drain(), VN_EV_WINDOW), std::vector<Event>{}) << "the client area kept its size";
  const int32_t strip = vnp_menu_item_height(96);
  ASSERT_GT(strip, 0);
  ASSERT_TRUE(vnp_window_rect(native(), &outer));
  ASSERT_TRUE(vnp_window_client_rect(native(), &client));
  ASSERT_TRUE(vnp_client_to_screen(native(), &origin));
  EXPECT_EQ(client.right, 300);
  EXPECT_EQ(client.bottom, 200);
  EXPECT_EQ(outer.bottom - outer.top, outer0.bottom - outer0.top + strip);
  EXPECT_EQ(origin.y, origin0.y + strip);
  EXPECT_EQ(origin.x, origin0.x);
  const struct {
    vnp_point at;
    int64_t hit;
  } hits[] = {
      {{origin.x + 1, origin.y - 1}, VNP_HTMENU},
      {{origin.x + 1, origin.y - strip}, VNP_HTMENU},
      {{origin.x + 1, origin.y - strip - 1}, VNP_HTCAPTION},
      {{origin.x + 1, origin.y}, VNP_HTCLIENT},
  };
  for (const auto& h : hits)
    EXPECT_EQ(vnp_send(native(), VNP_WM_NCHITTEST, 0, vnp_make_lparam(h.at.x, h.at.y)), h.hit) << h.at.y - origin.y;
  ASSERT_EQ(vn_fb_menu_clear(), 0);
  origin = {0, 0};
  ASSERT_TRUE(vnp_window_rect(native(), &outer));
  ASSERT_TRUE(vnp_client_to_screen(native(), &origin));
  EXPECT_EQ(outer.bottom, outer0.bottom);
  EXPECT_EQ(origin.y, origin0.y);
}

// Each group drops down under its own title, whether a click, the pointer
// moving along the open bar, F10 or Alt with a mnemonic opened it.  The
// pick lands near the right edge of the narrowest drop-down, so a drop-down
// anywhere else would miss it.
TEST_F(FileMenu, EachGroupDropsDownUnderItsTitle) {
  ASSERT_EQ(vn_fb_menu_group(0, "&Edit"), 2);
  ASSERT_EQ(vn_fb_menu_item(2, 3, "&Copy"), 0);
  ASSERT_EQ(vn_fb_menu_item(2, 4, "&Paste"), 0);
  pump();
  drain();
  vnp_win* w = vnp_desk_find(native());
  ASSERT_NE(w, nullptr);
  vnp_rect titles[2];
  ASSERT_TRUE(vnp_menu_bar_title(w, 0, &titles[0]));
  ASSERT_TRUE(vnp_menu_bar_title(w, 1, &titles[1]));
  ASSERT_GT(titles[1].left, titles[0].left);
  const int32_t item = vnp_menu_item_height(96), pad = 3, narrowest = 120;
  const auto click = [](vnp_point p) {
    vnp_headless_pointer_move(p.x, p.y);
    vnp_headless_pointer_button(1, true);
    vnp_headless_pointer_button(1, false);
  };
  const auto middle = [](const vnp_rect& r) { return vnp_point{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
  struct Case {
    const char* name;
    int32_t clicked;  // title clicked, -1: opened from the keyboard
    uint32_t key;     // F10, or the mnemonic with Alt
    int32_t hovered;  // title the pointer moves to next, -1: none
    int32_t shown;    // the group that should be open
    int32_t row;
    uint32_t command;
  } cases[] = {
      {"a click on the second title", 1, 0, -1, 1, 1, 4},
      {"the pointer moving back to the first", 1, 0, 0, 0, 1, 2},
      {"F10", -1, VNP_VK_F10, -1, 0, 0, 1},
      {"Alt+E", -1, 'E', -1, 1, 0, 3},
  };
  for (const Case& c : cases) {
    if (c.clicked >= 0) click(middle(titles[c.clicked]));
    if (c.key == VNP_VK_F10) {
      vnp_headless_key(VNP_VK_F10, true, 0);
      vnp_headless_key(VNP_VK_F10, false, 0);
    } else if (c.key != 0) {
      chord({VNP_VK_LMENU, c.key});
    }
    if (c.hovered >= 0) vnp_headless_pointer_move(middle(titles[c.hovered]).x, middle(titles[c.hovered]).y);
    const vnp_rect& t = titles[c.shown];
    click({t.left + narrowest - 5, t.bottom + pad + item * c.row + item / 2});
    EXPECT_EQ(commands(), (std::vector<Event>{{12, c.command, 0, 0, 0, 0, 0}})) << c.name;
  }
}

namespace {

constexpr uint32_t kLight = 0xFFF2F2F2, kDark = 0xFF2B2B2B, kHighlight = 0xFF91C9F7;

bool ink(uint32_t p) { return (p & 0xFF) < 0x60; }  // dark text on the light strip

// The strip as the screen shows it: its rectangle and its pixels.
struct Strip {
  vnp_rect at;
  std::vector<uint32_t> px;
  uint32_t pixel(int32_t x, int32_t y) const { return px[static_cast<size_t>(y) * (at.right - at.left) + x]; }
  // Ink pixels between two columns of the strip.
  int inked(int32_t left, int32_t right) const {
    int n = 0;
    for (int32_t y = 0; y < at.bottom - at.top; y++)
      for (int32_t x = left; x < right; x++) n += ink(pixel(x, y));
    return n;
  }
};

Strip strip_at(const vnp_rect& at) {
  Strip s{at, std::vector<uint32_t>(static_cast<size_t>(at.right - at.left) * (at.bottom - at.top))};
  EXPECT_TRUE(vnp_headless_read(at.left, at.top, at.right - at.left, at.bottom - at.top, s.px.data()));
  return s;
}

// Where the strip of a window of this thread is.
Strip strip_of(vnp_hwnd h) {
  const vnp_win* w = vnp_desk_find(h);
  vnp_rect client{};
  vnp_point origin{0, 0};
  EXPECT_TRUE(vnp_window_client_rect(h, &client) && vnp_client_to_screen(h, &origin));
  EXPECT_GT(w->bar, 0);
  return strip_at({origin.x, origin.y - w->bar, origin.x + client.right, origin.y});
}

// The title of a group, in the strip's own columns.
vnp_rect title_in_strip(vnp_hwnd h, int32_t index, const Strip& s) {
  vnp_rect r{};
  EXPECT_TRUE(vnp_menu_bar_title(vnp_desk_find(h), index, &r));
  return {r.left - s.at.left, r.top - s.at.top, r.right - s.at.left, r.bottom - s.at.top};
}

}  // namespace

// The desktop draws the strip: the menus' background across the client
// area's width, each title's text inside its own place and nothing between
// or after them.
TEST_F(FileMenu, TheStripShowsEachTitleInItsPlace) {
  ASSERT_EQ(vn_fb_menu_group(0, "&Edit"), 2);
  pump();
  const Strip s = strip_of(native());
  ASSERT_EQ(s.at.right - s.at.left, 300);
  const vnp_rect file = title_in_strip(native(), 0, s), edit = title_in_strip(native(), 1, s);
  EXPECT_EQ(s.pixel(299, 1), kLight) << "past the titles";
  EXPECT_EQ(s.pixel(file.left + 1, 1), kLight);
  EXPECT_GT(s.inked(file.left, file.right), 20) << "File";
  EXPECT_GT(s.inked(edit.left, edit.right), 20) << "Edit";
  EXPECT_EQ(s.inked(edit.right, 300), 0) << "nothing after the last title";
}

// "&File" and "File" show the same text; the mnemonic adds one line below
// it, under the F alone.
TEST_F(Menus, AMnemonicIsUnderlinedInTheStrip) {
  std::vector<Strip> shown;
  vnp_rect file{};
  for (const char* title : {"File", "&File"}) {
    ASSERT_EQ(vn_fb_menu_group(0, title), 1);
    pump();
    shown.push_back(strip_of(native()));
    file = title_in_strip(native(), 0, shown.back());
    ASSERT_EQ(vn_fb_menu_clear(), 0);
  }
  ASSERT_EQ(shown[0].at.top, shown[1].at.top);
  ASSERT_EQ(shown[0].px.size(), shown[1].px.size());
  const int32_t width = shown[0].at.right - shown[0].at.left, height = shown[0].at.bottom - shown[0].at.top;
  int32_t lowest_ink = -1, left = width, right = -1;
  std::vector<int32_t> rows;
  for (int32_t y = 0; y < height; y++)
    for (int32_t x = 0; x < width; x++) {
      if (ink(shown[0].pixel(x, y))) lowest_ink = y;
      if (shown[0].pixel(x, y) == shown[1].pixel(x, y)) continue;
      if (rows.empty() || rows.back() != y) rows.push_back(y);
      left = std::min(left, x);
      right = std::max(right, x);
      EXPECT_TRUE(ink(shown[1].pixel(x, y))) << x << ',' << y;
    }
  ASSERT_EQ(rows.size(), 1u) << "one line";
  EXPECT_GT(rows[0], lowest_ink) << "below the text";
  EXPECT_GE(left, file.left);
  EXPECT_GE(right - left + 1, 4) << "as wide as the F";
  EXPECT_LT(right - left + 1, (file.right - file.left) / 3) << "and no wider";
}

// While a group's drop-down shows, its title is highlighted; closing the
// menu takes the highlight away.
TEST_F(FileMenu, TheOpenTitleIsHighlighted) {
  ASSERT_EQ(vn_fb_menu_group(0, "&Edit"), 2);
  ASSERT_EQ(vn_fb_menu_item(2, 3, "&Copy"), 0);
  pump();
  const Strip before = strip_of(native());
  const vnp_rect file = title_in_strip(native(), 0, before), edit = title_in_strip(native(), 1, before);
  const vnp_point corner{before.at.left + edit.left + 1, before.at.top + 1};
  vnp_headless_pointer_move((before.at.left * 2 + edit.left + edit.right) / 2, before.at.top + 3);
  vnp_headless_pointer_button(1, true);
  vnp_headless_pointer_button(1, false);
  Strip open;
  std::thread user([&] {
    uint32_t p = 0;
    while (!vnp_headless_read(corner.x, corner.y, 1, 1, &p) || p != kHighlight) std::this_thread::yield();
    open = strip_at(before.at);
    vnp_headless_key(VNP_VK_ESCAPE, true, 0);
  });
  pump();
  user.join();
  EXPECT_EQ(open.pixel(file.left + 1, 1), kLight) << "the other title";
  EXPECT_GT(open.inked(edit.left, edit.right), 20) << "the open title's text on the highlight";
  pump();
  EXPECT_EQ(strip_of(native()).pixel(edit.left + 1, 1), kLight) << "closed";
  EXPECT_EQ(commands(), std::vector<Event>{});
}

// The strip is drawn again in the new colours when the appearance changes,
// and across the new width when the client area is resized.
TEST_F(FileMenu, TheStripFollowsTheAppearanceAndTheWidth) {
  pump();
  EXPECT_EQ(strip_of(native()).pixel(299, 1), kLight);
  vnp_headless_set_settings({true, true, false, true, true});
  pump();
  EXPECT_EQ(strip_of(native()).pixel(299, 1), kDark) << "dark";
  vnp_headless_resize(native(), 500, 200);
  pump();
  const Strip wide = strip_of(native());
  ASSERT_EQ(wide.at.right - wide.at.left, 500);
  EXPECT_EQ(wide.pixel(499, 1), kDark) << "across the new width";
}

// A maximised window keeps the work area: the strip takes its room from the
// client area, which says so with a resize event, and the window restores
// to its old client size.
TEST_F(Menus, AMaximisedWindowMakesRoomInsteadOfGrowing) {
  vnp_headless_set_state(native(), VNP_SW_MAXIMIZE);
  pump();
  drain();
  vnp_rect outer0{}, client0{};
  ASSERT_TRUE(vnp_window_rect(native(), &outer0) && vnp_window_client_rect(native(), &client0));
  ASSERT_EQ(outer0.bottom, 1040) << "the work area";
  ASSERT_EQ(vn_fb_menu_group(0, "&File"), 1);
  pump();
  const int32_t strip = vnp_menu_item_height(96);
  vnp_rect outer{}, client{};
  ASSERT_TRUE(vnp_window_rect(native(), &outer) && vnp_window_client_rect(native(), &client));
  EXPECT_EQ(outer.top, outer0.top);
  EXPECT_EQ(outer.bottom, outer0.bottom);
  EXPECT_EQ(client.right, client0.right);
  EXPECT_EQ(client.bottom, client0.bottom - strip);
  EXPECT_EQ(of_kind(drain(), VN_EV_WINDOW),
            (std::vector<Event>{{6, 1, client0.right, client0.bottom - strip, 0, 0, 0}}));
  EXPECT_EQ(strip_of(native()).pixel(client.right - 1, 1), kLight);
  vnp_headless_set_state(native(), VNP_SW_RESTORE);
  pump();
  ASSERT_TRUE(vnp_window_client_rect(native(), &client));
  EXPECT_EQ(client.right, 300);
  EXPECT_EQ(client.bottom, 200);
}

// At a new DPI the strip is as high as a menu item there: the hit test and
// the drawing follow.
TEST_F(FileMenu, TheStripFollowsTheDpi) {
  const int32_t at96 = vnp_menu_item_height(96), at192 = vnp_menu_item_height(192);
  ASSERT_GT(at192, at96);
  const vnp_monitor hi{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 192};
  ASSERT_TRUE(vnp_headless_set_monitors(&hi, 1));
  pump();
  vnp_point origin{0, 0};
  ASSERT_TRUE(vnp_client_to_screen(native(), &origin));
  const struct {
    int32_t y;
    int64_t hit;
  } hits[] = {
      {origin.y - 1, VNP_HTMENU},
      {origin.y - at192, VNP_HTMENU},
      {origin.y - at192 - 1, VNP_HTCAPTION},
  };
  for (const auto& h : hits)
    EXPECT_EQ(vnp_send(native(), VNP_WM_NCHITTEST, 0, vnp_make_lparam(origin.x + 1, h.y)), h.hit) << h.y - origin.y;
  const Strip s = strip_of(native());
  ASSERT_EQ(s.at.bottom - s.at.top, at192);
  const int32_t right = s.at.right - s.at.left - 1;
  EXPECT_EQ(s.pixel(right, 0), kLight) << "the top row of the taller strip";
  EXPECT_EQ(s.pixel(right, at192 - 1), kLight);
}

// Size limits are the client area's, whatever the strip takes.
TEST_F(FileMenu, SizeLimitsLeaveTheStripOut) {
  ASSERT_EQ(vn_fb_window_limits(200, 150, 400, 300), 0);
  const struct {
    int32_t w, h, want_w, want_h;
  } sizes[] = {{100, 100, 200, 150}, {1000, 1000, 400, 300}, {250, 250, 250, 250}};
  for (const auto& r : sizes) {
    vnp_headless_resize(native(), r.w, r.h);
    pump();
    vnp_rect client{};
    ASSERT_TRUE(vnp_window_client_rect(native(), &client));
    EXPECT_EQ(client.right, r.want_w) << r.w;
    EXPECT_EQ(client.bottom, r.want_h) << r.h;
  }
}
