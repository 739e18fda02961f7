// Popup menus: windows of their own drawn with the text engine in the
// desktop's colours, and the modal loop that tracks them.  The loop holds
// the pointer and the keyboard and goes on dispatching the thread's other
// messages, so the program's windows keep painting and their timers keep
// running while a menu is open.
#include <cstdlib>
#include <cstring>

#include "desktop/backend.h"
#include "desktop/menu.h"

namespace {

constexpr char kClass[] = "VeltMenu";
constexpr int kMaxLevels = 8;  // open submenus, the menu itself included
// Size of the buffers vnp_menu_label writes into, terminator included, so a label shows at most
// kLabelMax - 1 units.
constexpr int32_t kLabelMax = kVnpMenuLabelMax;

// Sizes at 96 DPI.
constexpr int32_t kPad = 3;         // above the first and below the last item
constexpr int32_t kSeparator = 9;   // a separator's height
// Both columns count towards every menu's width, whether or not an item has a check or an arrow.
constexpr int32_t kColumn = 24;     // the check column, and the arrow column
constexpr int32_t kMinWidth = 120;  // the narrowest menu
constexpr int32_t kSubmenuOverlap = 2;

// One open popup. It owns tops and pixels, both from malloc and both freed by close_from, and
// points at a menu that stays the caller's. selected is -1 while nothing is highlighted.
struct level {
  vnp_menu* menu;
  vnp_hwnd hwnd;
  vnp_rect rect;  // on the screen
  int32_t selected;
  int32_t* tops;  // each item's top inside the window, then the bottom
  uint32_t* pixels;
};

// State of one tracking session, living on the stack of vnp_menu_track or vnp_menu_track_bar.
// levels[0] is the outermost menu and levels[count - 1] the deepest. The popup windows keep a
// pointer to it, so close_from must have destroyed them before the function that holds it returns.
struct tracker {
  level levels[kMaxLevels];
  int count;
  uint32_t flags;
  vnp_hwnd owner;
  vnp_font* font;
  int32_t dpi, item_height, text_height;
  const vnp_menu_scheme* colors;
  // Bar mode: the bar and the group it shows.
  vnp_menu* bar;
  int32_t bar_index;
  // Ends the loop in run. With result still 0 it means the menu was cancelled.
  bool done;
  uint32_t result;
};

int32_t scaled(const tracker& t, int32_t v) { return vnp_mul_div(v, t.dpi, 96); }

bool separator(const vnp_menu_item& it) { return (it.state & VNP_MF_SEPARATOR) != 0; }
// A greyed or disabled item can still be highlighted; this test is what keeps it from being chosen
// or from opening its submenu.
bool choosable(const vnp_menu_item& it) {
  return (it.state & (VNP_MF_SEPARATOR | VNP_MF_GRAYED | VNP_MF_DISABLED)) == 0;
}

// Draws the whole level into its own pixel buffer and puts nothing on the screen; redraw does
// that.
void render(tracker& t, level& l) {
  const int32_t w = l.rect.right - l.rect.left, h = l.rect.bottom - l.rect.top;
  const vnp_menu_scheme& c = *t.colors;
  const vnp_text_target target{l.pixels, w, h, int64_t{w} * 4};
  vnp_menu_fill(target, 0, 0, w, h, c.border);
  // Filling one pixel in from the edges leaves the earlier border fill visible as a frame one
  // pixel wide.
  vnp_menu_fill(target, 1, 1, w - 1, h - 1, c.background);
  const int32_t column = scaled(t, kColumn);
  for (int32_t i = 0; i < l.menu->count; i++) {
    const vnp_menu_item& it = l.menu->items[i];
    const int32_t top = l.tops[i], bottom = l.tops[i + 1];
    if (separator(it)) {
      // The line sits in the middle of the separator's band: a band from 26 to 35 gets it at 30,
      // one pixel high.
      const int32_t y = (top + bottom) / 2;
      vnp_menu_fill(target, column, y, w - scaled(t, 6), y + 1, c.separator);
      continue;
    }
    const bool hot = i == l.selected;
    if (hot) vnp_menu_fill(target, 2, top, w - 2, bottom, c.highlight);
    // Grey wins over the highlight's ink, so a disabled item under the pointer still reads as
    // disabled.
    const uint32_t ink = (it.state & (VNP_MF_GRAYED | VNP_MF_DISABLED)) ? c.grey : hot ? c.highlight_text : c.text;
    // Centres the text in its row: a row from 3 to 24 with text 13 high starts it at 3 + (21 - 13)
    // / 2 = 7.
    const int32_t ty = top + (bottom - top - t.text_height) / 2;
    // Without a font the bands, separators and highlight are still drawn, so the menu stays usable
    // as blank rows.
    if (t.font == nullptr) continue;
    vnp_menu_label_draw(t.font, target, it.label, column, ty, bottom, ink);
    static const char16_t kCheck[] = u"\u2713", kArrow[] = u"\u25B8";
    if (it.state & VNP_MF_CHECKED) vnp_text_draw(t.font, kCheck, 1, target, scaled(t, 6), ty, ink, nullptr);
    if (it.sub != nullptr) vnp_text_draw(t.font, kArrow, 1, target, w - column + scaled(t, 6), ty, ink, nullptr);
  }
}

// The pitch is the width times four bytes, the same as render uses. The buffer was allocated for
// exactly this rect, so the rect's size must not change while the level is open.
void redraw(tracker& t, level& l) {
  render(t, l);
  vnp_window_present(l.hwnd, l.pixels, l.rect.right - l.rect.left, l.rect.bottom - l.rect.top,
                     int64_t{l.rect.right - l.rect.left} * 4, nullptr, false);
}

tracker* tracker_of(vnp_hwnd h) { return reinterpret_cast<tracker*>(vnp_window_data(h)); }

int64_t menu_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  // The creation parameter is the tracker, stored on the window here so that later messages can
  // reach it through tracker_of.
  if (message == VNP_WM_NCCREATE) {
    const auto* p = reinterpret_cast<const vnp_create_params*>(lparam);
    vnp_window_set_data(h, reinterpret_cast<uintptr_t>(p->param));
    return 1;
  }
  // The begin and end pair answers the paint request, then the level is drawn again whole,
  // whatever area was asked for. A window not yet counted in levels, as during its creation,
  // matches none and draws nothing.
  if (message == VNP_WM_PAINT) {
    vnp_rect area;
    vnp_paint_begin(h, &area);
    vnp_paint_end(h);
    if (tracker* t = tracker_of(h))
      for (int i = 0; i < t->count; i++)
        if (t->levels[i].hwnd == h) redraw(*t, t->levels[i]);
    return 0;
  }
  // Nothing on a menu takes the focus.
  if (message == VNP_WM_ACTIVATE) return 0;
  return vnp_default_proc(h, message, wparam, lparam);
}

// Closes the levels from index `from` up, deepest first; close_from(t, 0) closes the whole menu,
// and nothing happens when count is already that low.
void close_from(tracker& t, int from) {
  while (t.count > from) {
    // The count drops before the window is destroyed, so a message arriving during the destruction
    // no longer finds this level.
    level& l = t.levels[--t.count];
    // The last level to go is the one that took the capture and the grab in open_level, and both
    // are given up while its window still exists.
    if (t.count == 0) {
      vnp_capture_release();
      vnp_win* w = vnp_desk_find(l.hwnd);
      const vnp_desktop_backend* b = vnp_desk_backend();
      if (w != nullptr && b->popup_grab != nullptr) b->popup_grab(w, false);
    }
    vnp_window_destroy(l.hwnd);
    free(l.tops);
    free(l.pixels);
    l = level{};
  }
}

// Keeps a w x h rectangle at (x, y) on the work area of the monitor there:
// flipped to the other side of the point (or of the parent menu) where it
// would leave it.
vnp_point fit(vnp_point at, int32_t w, int32_t h, int32_t flip_x) {
  vnp_monitor m{};
  if (!vnp_monitor_info(vnp_monitor_from_point(at, VNP_MONITOR_NEAREST), &m)) return at;
  // Past the right edge, the menu ends at flip_x instead: 200 wide at x 1900 on a work area ending
  // at 1920, with flip_x 1900, it moves to 1700.
  if (at.x + w > m.work.right) at.x = flip_x - w;
  // Upwards the menu ends at the point, if there is room above it; otherwise it rests on the
  // bottom edge. With a height of 300, y 1000 and a bottom of 1080, it goes to 700.
  if (at.y + h > m.work.bottom) at.y = at.y - h > m.work.top ? at.y - h : m.work.bottom - h;
  // The left and top edges are applied last and so win: a menu larger than the work area keeps its
  // first items in view and runs off the far side.
  if (at.x < m.work.left) at.x = m.work.left;
  if (at.y < m.work.top) at.y = m.work.top;
  return at;
}

// Lays out a menu, creates its window and adds it as the deepest level, with nothing selected. On
// failure it returns false with its memory released. Failures before the count rises leave the
// open levels alone; a refused grab closes the first level again.
bool open_level(tracker& t, vnp_menu* menu, vnp_point at, int32_t flip_x) {
  if (t.count == kMaxLevels || menu == nullptr || menu->count == 0) return false;
  level& l = t.levels[t.count];
  l = level{menu, 0, {}, -1, nullptr, nullptr};
  // One entry more than there are items, so that tops[i + 1] is the bottom of the last item too.
  l.tops = static_cast<int32_t*>(malloc(sizeof(int32_t) * static_cast<size_t>(menu->count + 1)));
  if (l.tops == nullptr) return false;
  const int32_t column = scaled(t, kColumn);
  int32_t y = scaled(t, kPad), width = scaled(t, kMinWidth);
  // Stacks the items and finds the widest. With a pad of 3, items 23 high and a separator of 9,
  // item, separator, item give tops 3, 26, 35 and 58, and a height of 61.
  for (int32_t i = 0; i < menu->count; i++) {
    const vnp_menu_item& it = menu->items[i];
    l.tops[i] = y;
    y += separator(it) ? scaled(t, kSeparator) : t.item_height;
    const int32_t need = 2 * column + (separator(it) ? 0 : vnp_menu_text_width(t.font, it.label));
    if (need > width) width = need;
  }
  l.tops[menu->count] = y;
  const int32_t height = y + scaled(t, kPad);
  l.pixels = static_cast<uint32_t*>(malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4));
  if (l.pixels == nullptr) {
    free(l.tops);
    return false;
  }
  // The position is settled before the window is created, since both the creation parameters and
  // l.rect, which hit testing uses, take it from here.
  at = fit(at, width, height, flip_x);
  l.rect = {at.x, at.y, at.x + width, at.y + height};
  static const char16_t kTitle[] = u"menu";
  vnp_create_params p{kClass,
                      kTitle,
                      VNP_WS_POPUP,
                      VNP_WS_EX_TOPMOST | VNP_WS_EX_TOOLWINDOW | VNP_WS_EX_NOACTIVATE | VNP_WS_EX_POPUP_MENU,
                      at.x,
                      at.y,
                      width,
                      height,
                      0,
                      0,
                      &t};
  l.hwnd = vnp_window_create(&p);
  if (l.hwnd == 0) {
    free(l.tops);
    free(l.pixels);
    return false;
  }
  // Counted before it is shown, so that a paint message arriving while it shows finds its level.
  t.count++;
  vnp_window_show(l.hwnd, VNP_SW_SHOWNOACTIVATE);
  if (t.count == 1) {
    // The first level holds the pointer and the keyboard for all of them,
    // from the moment it shows: a click outside while it was still being
    // drawn would reach no one and leave the menu open.
    vnp_capture_set(l.hwnd);
    // A desktop that refuses the grab gets no menu at all: close_from undoes the level just opened
    // and the caller sees a failure. Backends without popup_grab go on with the capture alone.
    vnp_win* w = vnp_desk_find(l.hwnd);
    const vnp_desktop_backend* b = vnp_desk_backend();
    if (w != nullptr && b->popup_grab != nullptr && !b->popup_grab(w, true)) {
      close_from(t, 0);
      return false;
    }
  }
  redraw(t, l);
  return true;
}

void select(tracker& t, int lv, int32_t index) {
  level& l = t.levels[lv];
  // Pointer moves within one item end here and cost no drawing.
  if (l.selected == index) return;
  l.selected = index;
  redraw(t, l);
}

// Opens the submenu of the selected item of level lv, after closing whatever was open beyond that
// level. The caller must have selected an item first, since selected is used as an index
// unchecked.
void open_submenu(tracker& t, int lv) {
  level& l = t.levels[lv];
  const vnp_menu_item& it = l.menu->items[l.selected];
  close_from(t, lv + 1);
  if (it.sub == nullptr || !choosable(it)) return;
  const int32_t overlap = scaled(t, kSubmenuOverlap);
  // Taking the pad off lines the submenu's first item up with its parent item. For a parent from
  // 100 to 300 and an overlap of 2, the submenu starts at 298, or when flipped ends at 102.
  open_level(t, it.sub, {l.rect.right - overlap, l.rect.top + l.tops[l.selected] - scaled(t, kPad)},
             l.rect.left + overlap);
}

// Carries out the selected item: a submenu opens with its first entry selected, another item
// stores its id and ends the loop. Without a selection, or on an item that cannot be chosen,
// nothing happens and the menu stays.
void choose(tracker& t, int lv) {
  const level& l = t.levels[lv];
  if (l.selected < 0) return;
  const vnp_menu_item& it = l.menu->items[l.selected];
  if (!choosable(it)) return;
  if (it.sub != nullptr) {
    open_submenu(t, lv);
    if (t.count > lv + 1) select(t, lv + 1, 0);
    return;
  }
  t.result = it.id;
  t.done = true;
}

// The next item from `from` in direction `step` that is not a separator.
int32_t next_item(const level& l, int32_t from, int32_t step) {
  const int32_t n = l.menu->count;
  int32_t i = from;
  // At most n steps, so a menu of separators alone ends with -1 instead of looping. Disabled items
  // are stopped at as well.
  for (int32_t k = 0; k < n; k++) {
    // With no selection it starts from the end it moves away from. Adding n keeps the remainder
    // positive: with four items, up from 0 gives (0 - 1 + 4) % 4 = 3.
    i = i < 0 ? (step > 0 ? 0 : n - 1) : (i + step + n) % n;
    if (!separator(l.menu->items[i])) return i;
  }
  return -1;
}

// A group of the bar, under its title; the first item selected when the
// keyboard opened it.
bool bar_open(tracker& t, int32_t index, bool select_first) {
  // The owner is looked up by its handle each time, because the messages dispatched by run can
  // destroy it while the menu is open.
  vnp_rect title{};
  if (!vnp_menu_bar_title(vnp_desk_find(t.owner), index, &title)) return false;
  if (!open_level(t, t.bar->items[index].sub, {title.left, title.bottom}, title.left)) return false;
  // Recorded once the popup is open, so after a failure bar_index still names the former group;
  // the callers then end the session.
  t.bar_index = index;
  vnp_menu_bar_show_open(vnp_desk_find(t.owner), index);
  if (select_first) select(t, 0, next_item(t.levels[0], -1, 1));
  return true;
}

// The next group along the bar.
void bar_move(tracker& t, int32_t step) {
  const int32_t n = t.bar->count;
  for (int32_t k = 1; k <= n; k++) {
    // n * k keeps the sum from going negative: in a bar of four, one step left of group 0 is (0 -
    // 1 + 4) % 4 = 3. At k == n it comes back to the current group.
    const int32_t i = (t.bar_index + step * k + n * k) % n;
    if (t.bar->items[i].sub == nullptr) continue;
    // The old group must be closed first, as open_level would otherwise add the new one as a
    // deeper level without the capture.
    close_from(t, 0);
    if (!bar_open(t, i, true)) t.done = true;
    return;
  }
}

// The pointer on the bar strip: over another title it shows that group; a
// press on the open group's title closes it.
bool bar_pointer(tracker& t, const vnp_msg& m) {
  // Returns true when the message has been dealt with here. Otherwise on_pointer goes on with it,
  // and a press on a title without a submenu cancels the menu like one elsewhere.
  if (t.bar == nullptr) return false;
  const int32_t i = vnp_menu_bar_hit(vnp_desk_find(t.owner), m.pt);
  if (i < 0 || t.bar->items[i].sub == nullptr) return false;
  const uint32_t k = m.message;
  const bool move = k == VNP_WM_MOUSEMOVE || k == VNP_WM_NCMOUSEMOVE;
  const bool release = k == VNP_WM_LBUTTONUP || k == VNP_WM_RBUTTONUP || k == VNP_WM_MBUTTONUP ||
                       k == VNP_WM_XBUTTONUP || k == VNP_WM_NCLBUTTONUP || k == VNP_WM_NCRBUTTONUP ||
                       k == VNP_WM_NCMBUTTONUP || k == VNP_WM_NCXBUTTONUP;
  if (release) return true;  // the release of the press that opened it
  if (i == t.bar_index) {
    if (!move) t.done = true;
    return true;
  }
  close_from(t, 0);
  if (!bar_open(t, i, false)) t.done = true;
  return true;
}

void on_key(tracker& t, const vnp_msg& m) {
  // Keys go to the deepest open level, wherever the pointer is.
  level& l = t.levels[t.count - 1];
  switch (static_cast<uint32_t>(m.wparam)) {
    case 0x26:  // up
    case 0x28:  // down
      select(t, t.count - 1, next_item(l, l.selected, m.wparam == 0x28 ? 1 : -1));
      return;
    case 0x27:  // right
      // An item with a submenu keeps the right arrow for itself even when it is disabled, and then
      // nothing happens; from other items it moves along the bar.
      if (l.selected >= 0 && l.menu->items[l.selected].sub != nullptr)
        choose(t, t.count - 1);
      else if (t.bar != nullptr)
        bar_move(t, 1);
      return;
    case 0x25:  // left
      // Left goes back one level at a time, and moves along the bar only from the outermost menu.
      if (t.count > 1)
        close_from(t, t.count - 1);
      else if (t.bar != nullptr)
        bar_move(t, -1);
      return;
    case VNP_VK_RETURN: choose(t, t.count - 1); return;
    case VNP_VK_ESCAPE:
      if (t.count > 1)
        close_from(t, t.count - 1);
      else
        t.done = true;
      return;
    case VNP_VK_MENU:
    case VNP_VK_F10: t.done = true; return;
    default: break;
  }
  // A mnemonic chooses its item at once (the first of several is selected).
  const uint32_t key = static_cast<uint32_t>(m.wparam);
  // Counts the matches to tell a unique mnemonic from a shared one: two items with the same letter
  // select the first and wait for Return, a single one is chosen at once.
  int32_t first = -1, matches = 0;
  for (int32_t i = 0; i < l.menu->count; i++) {
    const vnp_menu_item& it = l.menu->items[i];
    if (separator(it) || static_cast<uint32_t>(vnp_menu_mnemonic(it.label)) != key) continue;
    if (first < 0) first = i;
    matches++;
  }
  if (first < 0) return;
  select(t, t.count - 1, first);
  if (matches == 1) choose(t, t.count - 1);
}

// The level and item under a screen point; false outside every level.
bool item_at(const tracker& t, vnp_point p, int* lv, int32_t* index) {
  // Deepest first, because a submenu overlaps the edge of its parent and lies on top of it.
  for (int i = t.count - 1; i >= 0; i--) {
    const level& l = t.levels[i];
    if (!vnp_rect_contains(l.rect, p)) continue;
    *lv = i;
    *index = -1;
    // The tops are relative to the window. With tops 3, 26, 35 and 58, a y of 40 is item 2, while
    // 30 falls on the separator and leaves -1, as the padding does.
    const int32_t y = p.y - l.rect.top;
    for (int32_t k = 0; k < l.menu->count; k++)
      if (y >= l.tops[k] && y < l.tops[k + 1] && !separator(l.menu->items[k])) *index = k;
    return true;
  }
  return false;
}

void on_pointer(tracker& t, const vnp_msg& m) {
  int lv = 0;
  int32_t index = -1;
  const bool inside = item_at(t, m.pt, &lv, &index);
  // The bar is asked only for points outside the popups, so an item covering the strip keeps its
  // clicks.
  if (!inside && bar_pointer(t, m)) return;
  switch (m.message) {
    case VNP_WM_MOUSEMOVE:
    case VNP_WM_NCMOUSEMOVE:
      // Between items, on a separator or outside, the selection and any open submenu stay as they
      // are.
      if (!inside || index < 0) return;
      select(t, lv, index);
      if (t.levels[lv].menu->items[index].sub != nullptr)
        open_submenu(t, lv);
      else
        close_from(t, lv + 1);
      return;
    case VNP_WM_LBUTTONUP:
    case VNP_WM_RBUTTONUP:
    case VNP_WM_NCLBUTTONUP:
    case VNP_WM_NCRBUTTONUP: {
      const bool right = m.message == VNP_WM_RBUTTONUP || m.message == VNP_WM_NCRBUTTONUP;
      // A release outside does nothing, so letting go of the button that opened the menu leaves it
      // open. The right button chooses only if the caller passed VNP_TPM_RIGHTBUTTON.
      if (!inside || index < 0 || (right && (t.flags & VNP_TPM_RIGHTBUTTON) == 0)) return;
      select(t, lv, index);
      choose(t, lv);
      return;
    }
    default:
      // A press anywhere else cancels the menu.
      if (!inside) t.done = true;
      return;
  }
}

// The two ranges rely on the numeric order of the message constants; a message numbered between
// their ends counts as a pointer message too.
bool pointer_message(uint32_t m) {
  return (m >= VNP_WM_MOUSEMOVE && m <= VNP_WM_MBUTTONUP) || (m >= VNP_WM_NCMOUSEMOVE && m <= VNP_WM_NCXBUTTONUP) ||
         m == VNP_WM_XBUTTONDOWN || m == VNP_WM_XBUTTONUP;
}

bool ours(const tracker& t, vnp_hwnd h) {
  for (int i = 0; i < t.count; i++)
    if (t.levels[i].hwnd == h) return true;
  return false;
}

// The modal loop. It takes the thread's messages itself, gives keys and pointer messages to the
// menu and dispatches the rest. Breaking out leaves done false, which the callers treat as nothing
// chosen.
void run(tracker& t) {
  vnp_msg m;
  while (!t.done && t.count > 0) {
    if (!vnp_peek(&m)) {
      if (vnp_wait(-1) < 0) break;
      continue;
    }
    if (m.message == VNP_WM_QUIT) {
      // vnp_peek cleared the quit flag when it delivered this message, so it has to be set again
      // or the program's own loop would not end.
      vnp_post_quit(static_cast<int64_t>(m.wparam));  // for the loop outside
      break;
    }
    // Keyboard messages are swallowed, releases and characters included, so no window of the
    // program sees typing while a menu is open.
    if (m.message >= VNP_WM_KEYDOWN && m.message <= VNP_WM_UNICHAR) {
      if (m.message == VNP_WM_KEYDOWN || m.message == VNP_WM_SYSKEYDOWN) on_key(t, m);
    } else if (pointer_message(m.message) && (ours(t, m.hwnd) || vnp_capture() == t.levels[0].hwnd)) {
      on_pointer(t, m);
    } else if (pointer_message(m.message)) {
      // Reached when the pointer message is for another window and the menu no longer has the
      // capture: a button ends the menu, a plain move is ignored.
      if (m.message != VNP_WM_MOUSEMOVE && m.message != VNP_WM_NCMOUSEMOVE) t.done = true;
    } else {
      vnp_dispatch(&m);
    }
    // Whatever was just dispatched may have destroyed the owner or one of the popups, so both are
    // checked after each message.
    if (t.owner != 0 && !vnp_window_valid(t.owner)) break;
    for (int i = 0; i < t.count; i++)
      if (!vnp_window_valid(t.levels[i].hwnd)) t.done = true;
  }
}

// Prepares what all levels share. The scale is that of the monitor under the pointer, 96 if
// unknown, and submenus keep it. The font belongs to the thread's menu look, so finish does not
// close it.
bool setup(tracker& t, vnp_hwnd owner, uint32_t flags) {
  if (vnp_class_register(kClass, 0, menu_proc) == VNP_CLASS_FAILED) return false;
  t.flags = flags;
  t.owner = owner;
  vnp_point at{0, 0};
  vnp_cursor_pos(&at);
  vnp_monitor m{};
  t.dpi = vnp_monitor_info(vnp_monitor_from_point(at, VNP_MONITOR_NEAREST), &m) && m.dpi > 0 ? m.dpi : 96;
  t.colors = &vnp_menu_colors();
  t.font = vnp_menu_font(t.dpi);
  t.text_height = vnp_menu_text_height(t.dpi);
  t.item_height = vnp_menu_item_height(t.dpi);
  return true;
}

void finish(tracker& t) { close_from(t, 0); }

}  // namespace

// Copies a label without its mnemonic marks and returns the length; out must hold kVnpMenuLabelMax
// units. "Save &As" gives "Save As" with the mnemonic at 5, and "A && B" gives "A & B" with none.
// A null label gives an empty text.
int32_t vnp_menu_label(const char16_t* label, char16_t* out, int32_t* mnemonic_at) {
  int32_t n = 0;
  *mnemonic_at = -1;
  for (const char16_t* p = label; p != nullptr && *p != 0 && n < kLabelMax - 1; p++) {
    if (*p == u'&') {
      if (p[1] == u'&') {
        p++;
      } else {
        // The position is counted in the output, where the marks are gone. The first mark wins,
        // and one at the very end of the label marks nothing.
        if (*mnemonic_at < 0 && p[1] != 0) *mnemonic_at = n;
        continue;
      }
    }
    out[n++] = *p;
  }
  out[n] = 0;
  return n;
}

// Shows a menu at a screen point and returns once it has closed. With VNP_TPM_RETURNCMD the result
// is the chosen id and nothing is posted; otherwise it is 1 or 0 for chosen or not. An item whose
// id is 0 counts as no choice.
int32_t vnp_menu_track(vnp_menu* menu, uint32_t flags, int32_t x, int32_t y, vnp_hwnd owner) {
  vnp_desk_thread* th = vnp_desk_self(false);
  if (th == nullptr || menu == nullptr || (owner != 0 && !vnp_window_valid(owner))) return 0;
  vnp_desk_scope scope(th);
  tracker t{};
  if (!setup(t, owner, flags)) return 0;
  if (open_level(t, menu, {x, y}, x)) run(t);
  finish(t);
  const uint32_t chosen = t.done ? t.result : 0;
  if (flags & VNP_TPM_RETURNCMD) return static_cast<int32_t>(chosen);
  // Posted, not sent: the popups are gone and this function has returned before the owner handles
  // the command.
  if (chosen != 0 && owner != 0) vnp_post(owner, VNP_WM_COMMAND, chosen, 0);
  return chosen != 0 ? 1 : 0;
}

void vnp_menu_track_bar(vnp_hwnd hwnd, vnp_menu* bar, int32_t index, bool select_first) {
  vnp_desk_thread* th = vnp_desk_self(false);
  if (th == nullptr || bar == nullptr || index < 0 || index >= bar->count || bar->items[index].sub == nullptr) return;
  vnp_desk_scope scope(th);
  tracker t{};
  if (!setup(t, hwnd, 0)) return;
  // Setting the bar is what turns on bar mode: the left and right arrows and the pointer over the
  // strip then switch groups.
  t.bar = bar;
  if (bar_open(t, index, select_first)) run(t);
  finish(t);
  // Looked up again from the handle, since the loop may have run code that destroyed the window.
  // The -1 marks no title as open.
  vnp_menu_bar_show_open(vnp_desk_find(hwnd), -1);
  if (t.done && t.result != 0 && vnp_window_valid(hwnd)) vnp_post(hwnd, VNP_WM_COMMAND, t.result, 0);
}
