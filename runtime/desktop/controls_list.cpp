// The list box: a child window of the class "LISTBOX" holding rows of
// UTF-16 text with a 64-bit value each, one selected row or (with
// LBS_EXTENDEDSEL) a set of them around a caret and an anchor, and the
// classic list box's messages and notifications.  Owner-drawn lists ask the
// parent to draw each row (WM_DRAWITEM); the paint itself is in
// controls_list_paint.cpp.
#include "desktop/controls_list.h"

using namespace vnp_controls;

namespace {

// Messages enter through list_proc, which fetches the state block hung on the window at
// WM_NCCREATE and hands it to a handler. Keys, clicks and typed characters are turned into a row
// and meet in user_select, where caret, anchor and selection move together and the parent may be
// told; the LB_ messages write the same state without notifying. Single lists keep their selection
// in current, extended lists in the rows' flags. Handlers that change the row count or the row
// height call fit_page before the repaint, so the scroll state agrees with the rows.
constexpr int32_t kDefaultRowHeight = 16;
constexpr int32_t kMaxRowHeight = 255;

bool extended(const vnp_list_state* l) { return (l->style & VNP_LBS_EXTENDEDSEL) != 0; }
bool valid_row(const vnp_list_state* l, int64_t i) { return i >= 0 && i < l->count; }

void changed_view(vnp_hwnd h) { vnp_invalidate(h, nullptr); }

void selchange(vnp_hwnd h, const vnp_list_state* l) {
  if ((l->style & VNP_LBS_NOTIFY) != 0) command_parent(h, VNP_LBN_SELCHANGE);
}

// Counts whole rows only: a client area 100 high with rows of 16 gives a page of 6. The clamp
// comes last because it works on the new total and page.
void fit_page(vnp_hwnd h, vnp_list_state* l) {
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  l->scroll.total = l->count;
  l->scroll.page = l->row_height > 0 ? c.bottom / l->row_height : 0;
  l->scroll.clamp();
}

// Makes room for one more row, doubling from 32 (32, 64, 128). The cap test keeps the doubling
// inside int32_t, and the result goes to a local first so that a failed realloc leaves the old
// rows in place.
bool grow(vnp_list_state* l) {
  if (l->count < l->cap) return true;
  if (l->cap >= INT32_MAX / 4) return false;
  const int32_t cap = l->cap == 0 ? 32 : l->cap * 2;
  auto* rows = static_cast<vnp_list_row*>(realloc(l->rows, static_cast<size_t>(cap) * sizeof(vnp_list_row)));
  if (rows == nullptr) return false;
  l->rows = rows;
  l->cap = cap;
  return true;
}

// Appends at the end and returns the new index. Both allocations come before count moves, so a
// failure leaves the list's contents as they were; a null text is stored as an empty row.
int64_t add_string(vnp_hwnd h, vnp_list_state* l, int64_t lparam) {
  const auto* text = reinterpret_cast<const char16_t*>(lparam);
  if (text == nullptr) text = u"";
  if (!grow(l)) return -2;  // LB_ERRSPACE
  vnp_list_row r{};
  r.text = u16_dup(text, &r.length);
  if (r.text == nullptr) return -2;
  l->rows[l->count] = r;
  l->count++;
  fit_page(h, l);
  changed_view(h);
  return l->count - 1;
}

// Indexes after a removed row move up by one; one on it is lost.
int32_t after_removal(int32_t index, int32_t removed) {
  // With row 3 removed, 5 becomes 4, 2 stays 2 and 3 becomes -1. An index that was already -1
  // stays -1.
  if (index == removed) return -1;
  return index > removed ? index - 1 : index;
}

int64_t delete_string(vnp_hwnd h, vnp_list_state* l, int64_t i) {
  if (!valid_row(l, i)) return kVnpLbErr;
  const int32_t row = static_cast<int32_t>(i);
  // The text must go before the memmove, which overwrites the only pointer to it.
  free(l->rows[row].text);
  memmove(l->rows + row, l->rows + row + 1, static_cast<size_t>(l->count - row - 1) * sizeof(vnp_list_row));
  l->count--;
  l->current = after_removal(l->current, row);
  l->anchor = after_removal(l->anchor, row);
  // The caret stays on a row while there is one.
  if (l->caret >= row && l->caret > 0 && (l->caret > row || l->caret >= l->count)) l->caret--;
  // Takes effect when the last remaining row goes: caret 0 with count 0 becomes -1. key_target and
  // on_char therefore accept a negative caret.
  if (l->caret >= l->count) l->caret = l->count - 1;
  fit_page(h, l);
  changed_view(h);
  return l->count;
}

// Frees the texts but keeps the row array and its capacity for the next additions.
void reset(vnp_hwnd h, vnp_list_state* l) {
  for (int32_t i = 0; i < l->count; i++) free(l->rows[i].text);
  l->count = 0;
  l->current = -1;
  l->caret = 0;
  l->anchor = -1;
  l->scroll.top = 0;
  fit_page(h, l);
  changed_view(h);
}

// Extended lists: sets rows [first, last] to the flag; whether any changed.
bool set_range(vnp_list_state* l, int32_t first, int32_t last, bool on) {
  bool any = false;
  // Both ends are clipped to the list, so callers may pass an empty or overhanging range such as
  // [0, -1].
  for (int32_t i = first < 0 ? 0 : first; i <= last && i < l->count; i++)
    if ((l->rows[i].selected != 0) != on) {
      l->rows[i].selected = on;
      any = true;
    }
  return any;
}

// Index -1 means all rows. Caret and anchor stay where they are, so a later Shift range still
// starts from the user's own anchor.
int64_t set_sel(vnp_hwnd h, vnp_list_state* l, bool on, int64_t index) {
  if (!extended(l)) return kVnpLbErr;
  if (index == -1) {
    if (set_range(l, 0, l->count - 1, on)) changed_view(h);
    return 0;
  }
  if (!valid_row(l, index)) return kVnpLbErr;
  if (set_range(l, static_cast<int32_t>(index), static_cast<int32_t>(index), on)) changed_view(h);
  return 0;
}

int64_t set_cur_sel(vnp_hwnd h, vnp_list_state* l, int64_t index) {
  if (extended(l)) return kVnpLbErr;
  // An index out of range clears the selection just as -1 does, and both return LB_ERR although
  // the clearing took place. The caret keeps its row then.
  if (index != -1 && !valid_row(l, index)) index = -1;
  l->current = static_cast<int32_t>(index);
  if (index >= 0) {
    l->caret = static_cast<int32_t>(index);
    l->scroll.show(l->caret);
  }
  changed_view(h);
  return index >= 0 ? index : kVnpLbErr;
}

int64_t get_sel_items(const vnp_list_state* l, uint64_t max, int64_t lparam) {
  if (!extended(l)) return kVnpLbErr;
  auto* out = reinterpret_cast<int32_t*>(lparam);
  if (out == nullptr) return kVnpLbErr;
  int64_t n = 0;
  // Stops at the caller's max, the number of int32_t slots in its buffer; the rows come out in
  // ascending order.
  for (int32_t i = 0; i < l->count && static_cast<uint64_t>(n) < max; i++)
    if (l->rows[i].selected) out[n++] = i;
  return n;
}

int64_t get_sel_count(const vnp_list_state* l) {
  if (!extended(l)) return kVnpLbErr;
  int64_t n = 0;
  // Adding the flags counts rows only because they are stored as exactly 0 or 1; set_range and the
  // toggle in user_select keep to that.
  for (int32_t i = 0; i < l->count; i++) n += l->rows[i].selected;
  return n;
}

// Copies the terminating NUL too but leaves it out of the result, so the buffer needs
// LB_GETTEXTLEN + 1 units.
int64_t get_text(const vnp_list_state* l, int64_t i, int64_t lparam) {
  if (!valid_row(l, i) || lparam == 0) return kVnpLbErr;
  const vnp_list_row& r = l->rows[i];
  memcpy(reinterpret_cast<char16_t*>(lparam), r.text, (static_cast<size_t>(r.length) + 1) * sizeof(char16_t));
  return r.length;
}

// The row after `start` (wrapping) whose text starts with the prefix.
int32_t find_prefix(const vnp_list_state* l, int32_t start, const char16_t* prefix, int32_t n) {
  // k runs from 1 to count, so the start row is tried last: start 3 of 5 rows gives 4, 0, 1, 2, 3.
  // start must not be negative, or the remainder could be too; an empty list never reaches the
  // division.
  for (int32_t k = 1; k <= l->count; k++) {
    const int32_t i = static_cast<int32_t>((int64_t{start} + k) % l->count);
    if (starts_with(l->rows[i].text, l->rows[i].length, prefix, n)) return i;
  }
  return -1;
}

int64_t select_string(vnp_hwnd h, vnp_list_state* l, int64_t start, int64_t lparam) {
  const auto* prefix = reinterpret_cast<const char16_t*>(lparam);
  if (extended(l) || prefix == nullptr || l->count == 0) return kVnpLbErr;
  int32_t n = 0;
  while (prefix[n] != 0 && n < INT32_MAX / 2) n++;
  const int32_t from = valid_row(l, start) ? static_cast<int32_t>(start) : -1;
  // Without a valid start the search begins after the last row, which wraps to row 0.
  const int32_t i = find_prefix(l, from < 0 ? l->count - 1 : from, prefix, n);
  if (i < 0) return kVnpLbErr;
  return set_cur_sel(h, l, i);
}

int64_t set_item_height(vnp_hwnd h, vnp_list_state* l, int64_t height) {
  if (height <= 0 || height > kMaxRowHeight) return kVnpLbErr;
  l->row_height = static_cast<int32_t>(height);
  fit_page(h, l);
  changed_view(h);
  return 0;
}

int64_t item_rect(vnp_hwnd h, const vnp_list_state* l, int64_t i, int64_t lparam) {
  auto* r = reinterpret_cast<vnp_rect*>(lparam);
  // Row 0 of an empty list is accepted as well, giving the place where the first row would be.
  if (r == nullptr || (!valid_row(l, i) && !(i == 0 && l->count == 0))) return kVnpLbErr;
  *r = vnp_list_row_rect(h, l, static_cast<int32_t>(i));
  return 1;
}

// A user's move to a row: single lists select it; extended lists select
// only it, extend from the anchor (Shift, keeping the rest with Ctrl), or
// with Ctrl alone just move the caret (keys) or toggle it (clicks).
void user_select(vnp_hwnd h, vnp_list_state* l, int32_t row, bool shift, bool ctrl, bool click) {
  if (!valid_row(l, row)) return;
  bool any = false;
  // Kept before the caret moves, since a Shift range without a valid anchor starts at the row the
  // caret is leaving.
  const int32_t old_caret = l->caret;
  l->caret = row;
  l->scroll.show(row);
  if (!extended(l)) {
    any = l->current != row;
    l->current = row;
  } else if (shift) {
    if (!valid_row(l, l->anchor)) l->anchor = valid_row(l, old_caret) ? old_caret : row;
    // The row may lie on either side of the anchor: anchor 5 and row 2 give lo 2 and hi 5. The
    // anchor itself stays, so the next Shift move pivots on the same row.
    const int32_t lo = l->anchor < row ? l->anchor : row, hi = l->anchor < row ? row : l->anchor;
    // The single | is needed: || would skip clearing the second range once the first had changed
    // something.
    if (!ctrl) any = set_range(l, 0, lo - 1, false) | set_range(l, hi + 1, l->count - 1, false);
    any |= set_range(l, lo, hi, true);
  } else if (ctrl) {
    if (click) {
      l->rows[row].selected = !l->rows[row].selected;
      l->anchor = row;
      any = true;
    }
  } else {
    l->anchor = row;
    // Again | rather than ||, so that all three ranges are applied whatever the earlier ones
    // report.
    any = set_range(l, 0, row - 1, false) | set_range(l, row + 1, l->count - 1, false) | set_range(l, row, row, true);
  }
  // Repaints even when no selection changed, because the caret has moved. The parent is told
  // afterwards, so it reads the new state if it asks for the selection.
  changed_view(h);
  if (any) selchange(h, l);
}

int32_t key_target(const vnp_list_state* l, uint32_t vk) {
  // Page keys move one row less than a page, so a row of the old view stays in sight: page 6 moves
  // by 5. The step is never below 1.
  const int32_t page = l->scroll.page > 1 ? l->scroll.page - 1 : 1;
  const int32_t at = l->caret < 0 ? 0 : l->caret;
  int32_t to;
  switch (vk) {
    case VNP_VK_UP: to = at - 1; break;
    case VNP_VK_DOWN: to = at + 1; break;
    case VNP_VK_PRIOR: to = at - page; break;
    case VNP_VK_NEXT: to = at + page; break;
    case VNP_VK_HOME: to = 0; break;
    case VNP_VK_END: to = l->count - 1; break;
    default: return -1;
  }
  // Clamping needs at least one row, which on_key checks first. Keys that do not move the caret
  // have already returned -1.
  if (to < 0) to = 0;
  if (to >= l->count) to = l->count - 1;
  return to;
}

int64_t on_key(vnp_hwnd h, vnp_list_state* l, uint32_t vk) {
  if (l->count == 0) return 0;
  const bool shift = key_down(VNP_VK_SHIFT), ctrl = key_down(VNP_VK_CONTROL);
  if (vk == VNP_VK_SPACE) {
    // Space counts as a click, so Ctrl+Space toggles the caret's row while Ctrl with an arrow only
    // moves the caret.
    if (extended(l) && valid_row(l, l->caret)) user_select(h, l, l->caret, shift, ctrl, true);
    return 0;
  }
  const int32_t to = key_target(l, vk);
  if (to >= 0) user_select(h, l, to, shift, ctrl, false);
  return 0;
}

int64_t on_char(vnp_hwnd h, vnp_list_state* l, uint32_t c) {
  if (c <= 0x20 || c == 0x7F || l->count == 0) return 0;
  const bool next = l->typed.add(static_cast<char16_t>(c));
  const int32_t at = l->caret < 0 ? l->count - 1 : l->caret;
  // find_prefix begins after its start, so passing at - 1 lets the caret's own row match first and
  // stay chosen as the prefix grows; caret 0 of 5 rows passes 4. When next is set the caret's row
  // is passed over and tried last.
  const int32_t i = find_prefix(l, next ? at : at - 1 < 0 ? l->count - 1 : at - 1, l->typed.prefix, l->typed.length);
  if (i >= 0) user_select(h, l, i, false, false, false);
  return 0;
}

int64_t vscroll(vnp_hwnd h, vnp_list_state* l, uint32_t request, int32_t thumb) {
  if (l->scroll.scroll_to(scroll_target(l->scroll, request, thumb))) changed_view(h);
  return 0;
}

int64_t on_button(vnp_hwnd h, vnp_list_state* l, int64_t lparam, bool dbl) {
  vnp_focus_set(h);
  const int32_t x = vnp_lparam_x(lparam), y = vnp_lparam_y(lparam);
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  // The scroll bar lies inside the client area, so a press on it must be caught before y is read
  // as a row.
  if (l->scroll.visible() && x >= c.right - kScrollBarWidth)
    return vscroll(h, l, scroll_bar_press(l->scroll, y, c.bottom), 0);
  // With top 10 and rows of 16, y 40 is row 12. A press below the last row fails valid_row and
  // leaves the selection alone.
  const int32_t row = l->row_height > 0 ? l->scroll.top + y / l->row_height : -1;
  if (!valid_row(l, row)) return 0;
  const bool twice = l->clicks.press(row);
  user_select(h, l, row, key_down(VNP_VK_SHIFT), key_down(VNP_VK_CONTROL), true);
  if ((dbl || twice) && (l->style & VNP_LBS_NOTIFY) != 0) command_parent(h, VNP_LBN_DBLCLK);
  return 0;
}

int64_t on_wheel(vnp_hwnd h, vnp_list_state* l, uint64_t wparam) {
  // The high word is signed: a delta of -120 moves the top down by kWheelRows, +120 moves it up.
  const int32_t delta = static_cast<int16_t>(wparam >> 16);
  return vscroll(h, l, SB_THUMBTRACK, l->scroll.top - delta * kWheelRows / 120);
}

int64_t create(vnp_hwnd h, int64_t lparam) {
  const auto* p = reinterpret_cast<const vnp_create_params*>(lparam);
  auto* l = static_cast<vnp_list_state*>(calloc(1, sizeof(vnp_list_state)));
  if (l == nullptr) return 0;
  l->style = p->style;
  // calloc's zero would name row 0 here, so "none" has to be set explicitly for both current and
  // anchor.
  l->current = -1;
  l->anchor = -1;
  l->row_height = kDefaultRowHeight;
  vnp_window_set_data(h, reinterpret_cast<uintptr_t>(l));
  return 1;
}

bool input(uint32_t message) {
  return message == VNP_WM_LBUTTONDOWN || message == VNP_WM_LBUTTONDBLCLK || message == VNP_WM_KEYDOWN ||
         message == VNP_WM_CHAR || message == VNP_WM_MOUSEWHEEL;
}

int64_t list_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (message == VNP_WM_NCCREATE) return create(h, lparam);
  auto* l = reinterpret_cast<vnp_list_state*>(vnp_window_data(h));
  // Covers messages that arrive before WM_NCCREATE or after WM_NCDESTROY has cleared the pointer.
  if (l == nullptr) return vnp_default_proc(h, message, wparam, lparam);
  // A disabled list ignores the user's input, while LB_ messages from the program still work.
  if (input(message) && !vnp_window_enabled(h)) return 0;
  const auto i = static_cast<int64_t>(wparam);
  switch (message) {
    case VNP_WM_NCDESTROY:
      for (int32_t k = 0; k < l->count; k++) free(l->rows[k].text);
      free(l->rows);
      // Only the control's own font is closed; the one from WM_SETFONT is borrowed.
      if (l->own_font != nullptr) vnp_font_close(l->own_font);
      free(l);
      vnp_window_set_data(h, 0);
      return vnp_default_proc(h, message, wparam, lparam);
    case VNP_WM_SIZE: fit_page(h, l); return 0;
    case VNP_WM_PRINTCLIENT:
      if (wparam != 0) vnp_list_paint(h, l, *reinterpret_cast<const vnp_canvas*>(wparam));
      return 0;
    case VNP_WM_SETFOCUS:
    case VNP_WM_KILLFOCUS:
    case VNP_WM_ENABLE: changed_view(h); return 0;
    case VNP_WM_SETFONT:
      l->font = reinterpret_cast<vnp_font*>(wparam);
      if (lparam != 0) changed_view(h);
      return 0;
    case VNP_WM_GETFONT: return reinterpret_cast<int64_t>(l->font);
    case VNP_WM_LBUTTONDOWN: return on_button(h, l, lparam, false);
    case VNP_WM_LBUTTONDBLCLK: return on_button(h, l, lparam, true);
    case VNP_WM_KEYDOWN: return on_key(h, l, static_cast<uint32_t>(wparam));
    case VNP_WM_CHAR: return on_char(h, l, static_cast<uint32_t>(wparam));
    case VNP_WM_MOUSEWHEEL: return on_wheel(h, l, wparam);
    case VNP_WM_VSCROLL: return vscroll(h, l, wparam & 0xFFFF, static_cast<int32_t>(wparam >> 16));
    case VNP_LB_ADDSTRING: return add_string(h, l, lparam);
    case VNP_LB_DELETESTRING: return delete_string(h, l, i);
    case VNP_LB_RESETCONTENT: reset(h, l); return 0;
    // Cut to 32 bits first, so an index passed as 0xFFFFFFFF also reads as -1.
    case VNP_LB_SETSEL: return set_sel(h, l, wparam != 0, static_cast<int32_t>(lparam));
    case VNP_LB_SETCURSEL: return set_cur_sel(h, l, static_cast<int32_t>(wparam));
    // Either test suffices for both kinds of list: single lists never set the flags, and extended
    // ones leave current at -1.
    case VNP_LB_GETSEL: return valid_row(l, i) ? l->rows[i].selected || l->current == i : kVnpLbErr;
    case VNP_LB_GETCURSEL: return extended(l) ? l->caret : l->current >= 0 ? l->current : kVnpLbErr;
    case VNP_LB_GETTEXT: return get_text(l, i, lparam);
    case VNP_LB_GETTEXTLEN: return valid_row(l, i) ? l->rows[i].length : kVnpLbErr;
    case VNP_LB_GETCOUNT: return l->count;
    case VNP_LB_SELECTSTRING: return select_string(h, l, static_cast<int32_t>(wparam), lparam);
    case VNP_LB_GETTOPINDEX: return l->scroll.top;
    case VNP_LB_SETTOPINDEX:
      if (!valid_row(l, i) && !(i == 0 && l->count == 0)) return kVnpLbErr;
      vscroll(h, l, SB_THUMBTRACK, static_cast<int32_t>(i));
      return 0;
    case VNP_LB_GETSELCOUNT: return get_sel_count(l);
    case VNP_LB_GETSELITEMS: return get_sel_items(l, wparam, lparam);
    case VNP_LB_GETITEMRECT: return item_rect(h, l, i, lparam);
    case VNP_LB_GETITEMDATA: return valid_row(l, i) ? static_cast<int64_t>(l->rows[i].data) : kVnpLbErr;
    case VNP_LB_SETITEMDATA:
      if (!valid_row(l, i)) return kVnpLbErr;
      l->rows[i].data = static_cast<uint64_t>(lparam);
      return 1;
    case VNP_LB_SELITEMRANGE:
      if (!extended(l)) return kVnpLbErr;
      // First and last row share lParam as 16-bit halves, so rows past 65535 need
      // LB_SELITEMRANGEEX.
      if (set_range(l, static_cast<int32_t>(lparam & 0xFFFF), static_cast<int32_t>((lparam >> 16) & 0xFFFF),
                    wparam != 0))
        changed_view(h);
      return 0;
    case VNP_LB_SELITEMRANGEEX: {
      if (!extended(l)) return kVnpLbErr;
      const auto first = static_cast<int32_t>(wparam), last = static_cast<int32_t>(lparam);
      // A range given backwards deselects.
      if (first <= last ? set_range(l, first, last, true) : set_range(l, last, first, false)) changed_view(h);
      return 0;
    }
    case VNP_LB_SETCARETINDEX:
      if (!valid_row(l, i)) return kVnpLbErr;
      l->caret = static_cast<int32_t>(i);
      l->scroll.show(l->caret);
      changed_view(h);
      return 0;
    case VNP_LB_GETCARETINDEX: return l->count == 0 ? 0 : l->caret;
    case VNP_LB_SETITEMHEIGHT: return set_item_height(h, l, lparam);
    case VNP_LB_GETITEMHEIGHT: return l->row_height;
    default: return vnp_default_proc(h, message, wparam, lparam);
  }
}

}  // namespace

// Works for rows outside the view too: with top 3 and rows of 16, row 5 spans 32 to 48 and row 2
// spans -16 to 0. Painting and LB_GETITEMRECT both use it.
vnp_rect vnp_list_row_rect(vnp_hwnd h, const vnp_list_state* l, int32_t row) {
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  const int32_t top = (row - l->scroll.top) * l->row_height;
  const int32_t right = l->scroll.visible() ? c.right - kScrollBarWidth : c.right;
  return {0, top, right > 0 ? right : 0, top + l->row_height};
}

bool vnp_listbox_register() { return vnp_class_register("LISTBOX", 0, list_proc) != VNP_CLASS_FAILED; }
