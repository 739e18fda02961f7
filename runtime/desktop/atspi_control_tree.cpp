// A tree view's items as tree items for assistive tools, read and changed
// through the tree view's own messages.  An item's key is its handle, so
// a deleted item (whose handle is never handed out again) turns defunct.
#include <cstdlib>
#include <cstring>

#include "desktop/atspi.h"
#include "desktop/controls_tree.h"

namespace {

uint64_t next(vnp_hwnd h, uint32_t code, uint64_t item) {
  return static_cast<uint64_t>(vnp_send(h, VNP_TVM_GETNEXTITEM, code, static_cast<int64_t>(item)));
}

// The first item directly below a parent (0: the top level).
uint64_t first(vnp_hwnd h, uint64_t parent) {
  return parent == 0 ? next(h, VNP_TVGN_ROOT, 0) : next(h, VNP_TVGN_CHILD, parent);
}

bool live(vnp_hwnd h, uint64_t item) {
  vnp_tv_item it{};
  it.mask = VNP_TVIF_PARAM;
  it.item = item;
  return item != 0 && vnp_send(h, VNP_TVM_GETITEMW, 0, reinterpret_cast<int64_t>(&it)) != 0;
}

// Tools read a parent's items one index after another, and each index is a
// walk along the siblings: a position kept from the last answer makes the
// next one a step away.  One per parent lately read (a walk down a tree
// keeps its way back), each holding while no item came or went.
struct cursor {
  vnp_hwnd h;
  uint64_t changes;  // the tree's count of items come and gone when made
  uint64_t parent;
  uint64_t item;  // below the parent at index; 0: it has none
  int32_t index;
  int32_t count;  // items below the parent, -1 not counted yet
  uint64_t used;
};
constexpr int kCursors = 8;
constinit thread_local cursor t_cursors[kCursors]{};
constinit thread_local uint64_t t_uses = 0;

uint64_t changes_of(vnp_hwnd h) {
  const auto* t = reinterpret_cast<const vnp_tree_state*>(vnp_window_data(h));
  return t != nullptr ? t->changes : 0;
}

// The parent's cursor, made at its first item in place of the least
// recently used one when there is none or it is stale.
cursor& cursor_of(vnp_hwnd h, uint64_t parent) {
  const uint64_t changes = changes_of(h);
  cursor* pick = &t_cursors[0];
  for (cursor& c : t_cursors) {
    if (c.h == h && c.parent == parent && c.changes == changes) {
      pick = &c;
      break;
    }
    if (c.used < pick->used) pick = &c;
  }
  if (pick->h != h || pick->parent != parent || pick->changes != changes)
    *pick = {h, changes, parent, first(h, parent), 0, -1, 0};
  pick->used = ++t_uses;
  return *pick;
}

int32_t count(vnp_hwnd h, uint64_t parent) {
  if (parent != 0 && !live(h, parent)) return 0;
  cursor& c = cursor_of(h, parent);
  if (c.count < 0) {
    int32_t n = c.item != 0 ? c.index + 1 : 0;
    for (uint64_t k = c.item; k != 0 && n < INT32_MAX && (k = next(h, VNP_TVGN_NEXT, k)) != 0;) n++;
    c.count = n;
  }
  return c.count;
}

// From the cursor, or from the first item when that is nearer.
uint64_t child(vnp_hwnd h, uint64_t parent, int32_t index) {
  if (index < 0 || (parent != 0 && !live(h, parent))) return 0;
  cursor& c = cursor_of(h, parent);
  if (c.item == 0 || (c.count >= 0 && index >= c.count)) return 0;
  if (index < c.index - index) {
    c.item = first(h, parent);
    c.index = 0;
  }
  for (; c.index > index; c.index--) c.item = next(h, VNP_TVGN_PREVIOUS, c.item);
  for (uint64_t k; c.index < index; c.index++, c.item = k)
    if ((k = next(h, VNP_TVGN_NEXT, c.item)) == 0) {
      c.count = c.index + 1;
      return 0;
    }
  return c.item;
}

uint64_t parent(vnp_hwnd h, uint64_t item) { return next(h, VNP_TVGN_PARENT, item); }

// Back along the siblings until the first item or the cursor's.
int32_t index(vnp_hwnd h, uint64_t item) {
  if (!live(h, item)) return -1;
  cursor& c = cursor_of(h, parent(h, item));
  int32_t steps = 0;
  uint64_t k = item;
  for (uint64_t before; k != c.item && (before = next(h, VNP_TVGN_PREVIOUS, k)) != 0 && steps < INT32_MAX; k = before)
    steps++;
  c.index = k == c.item ? c.index + steps : steps;
  c.item = item;
  return c.index;
}

// The label has no length query: read into a buffer twice as large until
// it no longer fills it.
char16_t* name(vnp_hwnd h, uint64_t item) {
  for (int32_t cap = 256; cap > 0 && cap <= (1 << 24); cap *= 2) {
    auto* text = static_cast<char16_t*>(calloc(static_cast<size_t>(cap), sizeof(char16_t)));
    if (text == nullptr) return nullptr;
    vnp_tv_item it{};
    it.mask = VNP_TVIF_TEXT;
    it.item = item;
    it.text = text;
    it.text_max = cap;
    if (vnp_send(h, VNP_TVM_GETITEMW, 0, reinterpret_cast<int64_t>(&it)) == 0) {
      free(text);
      return nullptr;
    }
    int32_t n = 0;
    while (n < cap && text[n] != 0) n++;
    if (n < cap - 1) return text;
    free(text);
  }
  return nullptr;
}

// The row's part of the client area, on the screen; false when none shows.
bool screen_rect(vnp_hwnd h, uint64_t item, vnp_rect* out) {
  vnp_rect r;
  static_assert(sizeof r >= sizeof item, "the handle goes in the rectangle");
  memcpy(&r, &item, sizeof item);
  return vnp_send(h, VNP_TVM_GETITEMRECT, 0, reinterpret_cast<int64_t>(&r)) != 0 && vnp_atspi_client_part(h, r, out);
}

constexpr uint32_t kUnchecked = 1u << 12, kChecked = 2u << 12;  // the state images of a check box
constexpr uint32_t kCheckable = 41;                             // AT-SPI's state

bool has_boxes(vnp_hwnd h) { return (vnp_window_style(h) & VNP_TVS_CHECKBOXES) != 0; }

uint32_t state(vnp_hwnd h, uint64_t item) {
  const auto bits = static_cast<uint32_t>(
      vnp_send(h, VNP_TVM_GETITEMSTATE, item, VNP_TVIS_SELECTED | VNP_TVIS_EXPANDED | VNP_TVIS_STATEIMAGEMASK));
  uint32_t s = VNP_STATE_SYSTEM_SELECTABLE | VNP_STATE_SYSTEM_FOCUSABLE;
  if (bits & VNP_TVIS_SELECTED) s |= VNP_STATE_SYSTEM_SELECTED;
  if (vnp_focus() == h && next(h, VNP_TVGN_CARET, 0) == item) s |= VNP_STATE_SYSTEM_FOCUSED;
  // Only an item with children expands.
  if (next(h, VNP_TVGN_CHILD, item) != 0)
    s |= (bits & VNP_TVIS_EXPANDED) ? VNP_STATE_SYSTEM_EXPANDED : VNP_STATE_SYSTEM_COLLAPSED;
  if ((bits & VNP_TVIS_STATEIMAGEMASK) == kChecked) s |= VNP_STATE_SYSTEM_CHECKED;
  vnp_rect r;
  if (!screen_rect(h, item, &r)) s |= VNP_STATE_SYSTEM_OFFSCREEN;
  return s;
}

// The tree view selects one item: its caret.
int32_t selected_count(vnp_hwnd h) { return next(h, VNP_TVGN_CARET, 0) != 0 ? 1 : 0; }
uint64_t selected(vnp_hwnd h, int32_t index) { return index == 0 ? next(h, VNP_TVGN_CARET, 0) : 0; }

// The program hears of it as of a user's selection.
bool select(vnp_hwnd h, uint64_t item, bool on) {
  if (!vnp_window_enabled(h) || !live(h, item)) return false;
  const uint64_t caret = next(h, VNP_TVGN_CARET, 0);
  if ((caret == item) == on) return true;
  return vnp_send(h, VNP_TVM_SELECTITEM, VNP_TVGN_CARET, on ? static_cast<int64_t>(item) : 0) != 0;
}

// Every item of a tree with check boxes has one, checked or not.
void more_states(vnp_hwnd h, uint64_t, uint32_t words[2]) {
  if (has_boxes(h)) words[kCheckable / 32] |= 1u << (kCheckable % 32);
}

// Every item expands or collapses as a click on its button does, and in a
// tree with check boxes toggles as a click on its box does: the program
// hears the same of both.  A leaf refuses to expand, a disabled tree
// answers -1.
enum : int32_t { kExpand, kToggle };

const char* action_name(vnp_hwnd h, uint64_t, int32_t index) {
  if (index == kExpand) return "expand or collapse";
  return index == kToggle && has_boxes(h) ? "toggle" : nullptr;
}

uint32_t image(vnp_hwnd h, uint64_t item) {
  return static_cast<uint32_t>(vnp_send(h, VNP_TVM_GETITEMSTATE, item, VNP_TVIS_STATEIMAGEMASK)) &
         VNP_TVIS_STATEIMAGEMASK;
}

// The box's other image, set through the tree view as a click sets it;
// whether it changed.
bool toggle(vnp_hwnd h, uint64_t item) {
  const uint32_t before = image(h, item);
  vnp_tv_item it{};
  it.mask = VNP_TVIF_STATE;
  it.item = item;
  it.state = before == kChecked ? kUnchecked : kChecked;
  it.state_mask = VNP_TVIS_STATEIMAGEMASK;
  return vnp_send(h, VNP_TVM_SETITEMW, 0, reinterpret_cast<int64_t>(&it)) != 0 && image(h, item) != before;
}

int do_action(vnp_hwnd h, uint64_t item, int32_t index) {
  if (action_name(h, item, index) == nullptr || !live(h, item)) return 0;
  if (!vnp_window_enabled(h)) return -1;
  if (index == kToggle) return toggle(h, item) ? 1 : 0;
  return vnp_send(h, VNP_TVM_EXPAND, VNP_TVE_TOGGLE, static_cast<int64_t>(item)) != 0 ? 1 : 0;
}

}  // namespace

const vnp_atspi_items vnp_atspi_tree_items = {91,          live,        count,       child,          parent,   index,
                                              name,        state,       screen_rect, selected_count, selected, select,
                                              more_states, action_name, do_action,   nullptr};
