// A list box's rows as list items for assistive tools, read and changed
// through the list box's own messages.  An item's key is its row + 1.
#include <cstdlib>

#include "desktop/atspi.h"
#include "desktop/controls_shared.h"

namespace {

// Lets the object code treat list box rows as items addressed by a 64-bit key. A key is a
// position, not an identity: row_of checks it against the present count on every use, so after an
// insertion or removal the same key can mean another row. The functions reach callers through the
// table at the end and keep no state of their own.
int64_t send(vnp_hwnd h, uint32_t message, int64_t wparam, int64_t lparam = 0) {
  return vnp_send(h, message, static_cast<uint64_t>(wparam), lparam);
}

// A negative answer or one above INT32_MAX counts as an empty list, which makes every key dead in
// row_of.
int32_t count(vnp_hwnd h) {
  const int64_t n = send(h, VNP_LB_GETCOUNT, 0);
  return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
}

// The row of a key, -1 for none.
int32_t row_of(vnp_hwnd h, uint64_t item) {
  // With 3 rows, key 3 gives row 2 and key 4 gives -1. The bound is tested in 64 bits before the
  // cast, so a huge key cannot wrap into a valid row.
  return item != 0 && item <= static_cast<uint64_t>(count(h)) ? static_cast<int32_t>(item - 1) : -1;
}

uint64_t key(int32_t row) { return row >= 0 ? static_cast<uint64_t>(row) + 1 : 0; }

// Rows lie flat in the list.
int32_t child_count(vnp_hwnd h, uint64_t parent) { return parent == 0 ? count(h) : 0; }
uint64_t child(vnp_hwnd h, uint64_t parent, int32_t index) {
  return parent == 0 && index >= 0 && index < count(h) ? key(index) : 0;
}
uint64_t parent(vnp_hwnd, uint64_t) { return 0; }
int32_t index(vnp_hwnd h, uint64_t item) { return row_of(h, item); }
bool live(vnp_hwnd h, uint64_t item) { return row_of(h, item) >= 0; }

// The caller frees the result. The extra zeroed unit holds the terminator, and a failed read gives
// an empty string where a failed length query gives null.
char16_t* name(vnp_hwnd h, uint64_t item) {
  const int32_t row = row_of(h, item);
  const int64_t n = send(h, VNP_LB_GETTEXTLEN, row);
  if (n < 0) return nullptr;
  auto* text = static_cast<char16_t*>(calloc(static_cast<size_t>(n) + 1, sizeof(char16_t)));
  if (text != nullptr && send(h, VNP_LB_GETTEXT, row, reinterpret_cast<int64_t>(text)) < 0) text[0] = 0;
  return text;
}

bool extended(vnp_hwnd h) { return (vnp_window_style(h) & VNP_LBS_EXTENDEDSEL) != 0; }

uint32_t state(vnp_hwnd h, uint64_t item) {
  const int32_t row = row_of(h, item);
  uint32_t s = VNP_STATE_SYSTEM_SELECTABLE | VNP_STATE_SYSTEM_FOCUSABLE;
  if (send(h, VNP_LB_GETSEL, row) > 0) s |= VNP_STATE_SYSTEM_SELECTED;
  if (vnp_focus() == h && send(h, VNP_LB_GETCARETINDEX, 0) == row) s |= VNP_STATE_SYSTEM_FOCUSED;
  vnp_rect r;
  // Called through the table, as screen_rect is only defined further down.
  if (!vnp_atspi_list_items.screen_rect(h, item, &r)) s |= VNP_STATE_SYSTEM_OFFSCREEN;
  return s;
}

// The row on the screen; false when none of it shows.
bool screen_rect(vnp_hwnd h, uint64_t item, vnp_rect* out) {
  const int32_t row = row_of(h, item);
  vnp_rect r;
  return send(h, VNP_LB_GETITEMRECT, row, reinterpret_cast<int64_t>(&r)) >= 0 && vnp_atspi_client_part(h, r, out);
}

int32_t selected_count(vnp_hwnd h) {
  if (!extended(h)) return send(h, VNP_LB_GETCURSEL, 0) >= 0 ? 1 : 0;
  const int64_t n = send(h, VNP_LB_GETSELCOUNT, 0);
  return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
}

uint64_t selected(vnp_hwnd h, int32_t index) {
  if (!extended(h)) {
    const int64_t current = send(h, VNP_LB_GETCURSEL, 0);
    return index == 0 && current >= 0 && current <= INT32_MAX ? key(static_cast<int32_t>(current)) : 0;
  }
  const int32_t n = selected_count(h);
  if (index < 0 || index >= n) return 0;
  auto* rows = static_cast<int32_t*>(malloc(static_cast<size_t>(n) * sizeof(int32_t)));
  if (rows == nullptr) return 0;
  const int64_t got = send(h, VNP_LB_GETSELITEMS, n, reinterpret_cast<int64_t>(rows));
  // The list box may return fewer rows than it counted, so the index is checked again against what
  // was written.
  const uint64_t item = got > index ? key(rows[index]) : 0;
  free(rows);
  return item;
}

// The program hears of a change a tool made as of one a user made.
bool select(vnp_hwnd h, uint64_t item, bool on) {
  const int32_t row = row_of(h, item);
  if (!vnp_window_enabled(h) || row < 0) return false;
  const bool was = send(h, VNP_LB_GETSEL, row) > 0;
  if (was == on) return true;
  // Clearing a single selection passes row -1, and a negative answer to that is not taken as a
  // failure.
  if (extended(h)) {
    if (send(h, VNP_LB_SETSEL, on ? 1 : 0, row) < 0) return false;
  } else if (send(h, VNP_LB_SETCURSEL, on ? row : -1) < 0 && on) {
    return false;
  }
  // Reached only after a real change, so the parent finds the new selection when it asks.
  if (vnp_window_style(h) & VNP_LBS_NOTIFY) vnp_controls::command_parent(h, VNP_LBN_SELCHANGE);
  return true;
}

}  // namespace

const vnp_atspi_items vnp_atspi_list_items = {32,      live,    child_count, child,          parent,   index,
                                              name,    state,   screen_rect, selected_count, selected, select,
                                              nullptr, nullptr, nullptr,     nullptr};
