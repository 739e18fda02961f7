// What the list box, the tree view and the static label share: parent
// notifications, modifier keys, UTF-16 copies, type-ahead and the vertical
// scroll bar they draw inside their client area.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "desktop/controls.h"
#include "platform/text.h"

namespace vnp_controls {

constexpr int32_t kScrollBarWidth = 16;
constexpr int64_t kTypeAheadMs = 1000;  // a pause this long starts a new prefix
constexpr int64_t kDoubleClickMs = 500;
constexpr int32_t kWheelRows = 3;  // rows one notch scrolls

inline bool key_down(uint32_t vk) { return (vnp_key_state(vk) & 0x8000) != 0; }

inline int64_t command_parent(vnp_hwnd h, uint32_t code) {
  const vnp_hwnd parent = vnp_window_parent(h);
  return parent != 0 ? vnp_send(parent, VNP_WM_COMMAND, static_cast<uint64_t>(code) << 16, static_cast<int64_t>(h)) : 0;
}

inline int64_t notify_parent(vnp_hwnd h, vnp_nm_header* hdr, int32_t code) {
  hdr->from = h;
  hdr->id = 0;
  hdr->code = code;
  const vnp_hwnd parent = vnp_window_parent(h);
  return parent != 0 ? vnp_send(parent, VNP_WM_NOTIFY, h, reinterpret_cast<int64_t>(hdr)) : 0;
}

// A NUL-terminated copy; null when memory runs out.  Texts longer than
// INT32_MAX / 2 units are cut there.
inline char16_t* u16_dup(const char16_t* s, int32_t* length) {
  int32_t n = 0;
  while (s[n] != 0 && n < INT32_MAX / 2) n++;
  auto* c = static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  if (c == nullptr) return nullptr;
  memcpy(c, s, static_cast<size_t>(n) * sizeof(char16_t));
  c[n] = 0;
  *length = n;
  return c;
}

inline char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Whether `text` starts with `prefix`, ignoring ASCII case.
inline bool starts_with(const char16_t* text, int32_t length, const char16_t* prefix, int32_t n) {
  if (n > length) return false;
  for (int32_t i = 0; i < n; i++)
    if (fold(text[i]) != fold(prefix[i])) return false;
  return true;
}

// The characters typed in a row: a pause restarts the prefix, and a prefix
// of one repeated character steps through the rows starting with it.
struct type_ahead {
  char16_t prefix[64];
  int32_t length;
  int64_t last_ms;

  // Adds a typed unit; true when the search starts at the row after the
  // current one (a new prefix), false when the current row may match still.
  bool add(char16_t c) {
    const int64_t now = vnp_tick_ms();
    if (now - last_ms > kTypeAheadMs) length = 0;
    last_ms = now;
    const bool repeat = length == 1 && fold(prefix[0]) == fold(c);
    if (repeat) return true;
    if (length < 64) prefix[length++] = c;
    return length == 1;
  }
};

// Two presses on the same row soon after each other.
struct double_click {
  int64_t last_ms = -1;
  int64_t last_row = -1;

  bool press(int64_t row) {
    const int64_t now = vnp_tick_ms();
    const bool twice = row == last_row && last_ms >= 0 && now - last_ms <= kDoubleClickMs;
    last_ms = twice ? -1 : now;
    last_row = row;
    return twice;
  }
};

// A vertical scroll bar over rows: the first shown row, how many fit.
struct scroll_rows {
  int32_t top;
  int32_t total;
  int32_t page;

  int32_t max_top() const { return total > page ? total - page : 0; }
  bool clamp() {
    const int32_t t = top < 0 ? 0 : top > max_top() ? max_top() : top;
    const bool changed = t != top;
    top = t;
    return changed;
  }
  // Brings a row into view; true when the top moved.
  bool show(int32_t row) {
    const int32_t old = top;
    if (row < top) top = row;
    if (page > 0 && row >= top + page) top = row - page + 1;
    clamp();
    return top != old;
  }
  bool scroll_to(int32_t t) {
    const int32_t old = top;
    top = t;
    clamp();
    return top != old;
  }
  bool visible() const { return total > page; }
};

// WM_VSCROLL's requests.
enum : uint32_t {
  SB_LINEUP = 0,
  SB_LINEDOWN = 1,
  SB_PAGEUP = 2,
  SB_PAGEDOWN = 3,
  SB_THUMBTRACK = 5,
  SB_TOP = 6,
  SB_BOTTOM = 7
};

inline int32_t scroll_target(const scroll_rows& s, uint32_t request, int32_t thumb) {
  switch (request) {
    case SB_LINEUP: return s.top - 1;
    case SB_LINEDOWN: return s.top + 1;
    case SB_PAGEUP: return s.top - (s.page > 1 ? s.page - 1 : 1);
    case SB_PAGEDOWN: return s.top + (s.page > 1 ? s.page - 1 : 1);
    case SB_THUMBTRACK: return thumb;
    case SB_TOP: return 0;
    case SB_BOTTOM: return s.max_top();
    default: return s.top;
  }
}

// A press at y on a bar `height` pixels high: the request it makes.
inline uint32_t scroll_bar_press(const scroll_rows& s, int32_t y, int32_t height) {
  if (y < kScrollBarWidth) return SB_LINEUP;
  if (y >= height - kScrollBarWidth) return SB_LINEDOWN;
  const int32_t track = height - 2 * kScrollBarWidth;
  if (s.total <= 0 || track <= 0) return SB_LINEDOWN;
  const int32_t thumb_top = kScrollBarWidth + static_cast<int32_t>(int64_t{track} * s.top / s.total);
  return y < thumb_top ? SB_PAGEUP : SB_PAGEDOWN;
}

// The font given by the parent, else one of the control's own, opened at
// first use; null when the text engine is missing.
inline vnp_font* control_font(vnp_font* given, vnp_font** own) {
  if (given != nullptr) return given;
  if (*own == nullptr && vnp_text_libraries_load()) *own = vnp_font_open("sans-serif", 12, 400);
  return *own;
}

// The scroll bar at the right of the client area: track and thumb.
void draw_scroll_bar(vnp_draw_context* dc, const vnp_rect& client, const scroll_rows& s);
// Asks the parent for the colours (a WM_CTLCOLOR message; the context
// keeps its own without an answer) and fills the client area with the
// brush: the client rectangle.
vnp_rect paint_background(vnp_hwnd h, uint32_t message, vnp_draw_context* dc);
// The one-pixel client edge.
void draw_edge(vnp_draw_context* dc, const vnp_rect& client);

}  // namespace vnp_controls
