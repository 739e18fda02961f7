// The pointer in the edit: a click places the caret, a drag or Shift+click
// selects, a double click selects the word under the pointer, and the
// wheel scrolls a multi-line edit.  The control holds the capture while the
// button is down, so a drag past its edge goes on selecting (and scrolls).
#include "desktop/controls_edit.h"

namespace {

// A second click this soon and this near is a double click.
constexpr int64_t kDoubleClickMs = 500;
constexpr int32_t kDoubleClickSlop = 4;  // pixels at 96 DPI, each way
constexpr int32_t kWheelLines = 3;       // per notch of 120

enum unit_class { kWord, kSpace, kOther };
unit_class class_of(char16_t u) { return vnp_edit_word_unit(u) ? kWord : u == u' ' || u == u'\t' ? kSpace : kOther; }

// The word around unit u: by the installed rule when it answers, else a run
// of word characters, a run of spaces, or one other character.
void word_at(const vnp_edit_state* e, int32_t u, int32_t* start, int32_t* end) {
  const char16_t* t = e->text.units;
  const int32_t n = e->text.length;
  if (e->word_break != nullptr && n > 0) {
    const int32_t a = e->word_break(t, n, u, -1), b = e->word_break(t, n, u, 1);
    if (a >= 0 && a <= u && b > u && b <= n) {
      *start = a;
      *end = b;
      return;
    }
  }
  *start = *end = u;
  if (u >= n) return;
  const unit_class c = class_of(t[u]);
  *end = u + 1;
  if (c == kOther) {
    if (*end < n && t[u] >= 0xD800 && t[u] <= 0xDBFF && t[*end] >= 0xDC00 && t[*end] <= 0xDFFF) (*end)++;
    return;
  }
  while (*start > 0 && class_of(t[*start - 1]) == c) (*start)--;
  while (*end < n && class_of(t[*end]) == c) (*end)++;
}

bool double_click(vnp_hwnd h, vnp_edit_state* e, vnp_point p, int64_t now) {
  const int32_t slop = vnp_mul_div(kDoubleClickSlop, vnp_window_dpi(h), 96);
  const bool twice = e->last_click_ms != 0 && now - e->last_click_ms <= kDoubleClickMs &&
                     p.x - e->last_click_at.x <= slop && e->last_click_at.x - p.x <= slop &&
                     p.y - e->last_click_at.y <= slop && e->last_click_at.y - p.y <= slop;
  // A third click starts over rather than making another double.
  e->last_click_ms = twice ? 0 : now;
  e->last_click_at = p;
  return twice;
}

void button_down(vnp_hwnd h, vnp_edit_state* e, uint64_t wparam, vnp_point p) {
  if (vnp_focus() != h) vnp_focus_set(h);
  if (vnp_edit_of(h) != e) return;  // gone meanwhile
  const int64_t now = vnp_message_time();
  if (double_click(h, e, p, now)) {
    int32_t a = 0, b = 0;
    word_at(e, vnp_edit_offset_at(h, e, p, true), &a, &b);
    vnp_edit_select(h, e, a, b);
    return;
  }
  const int32_t at = vnp_edit_offset_at(h, e, p, false);
  vnp_edit_select(h, e, (wparam & VNP_MK_SHIFT) ? e->anchor : at, at);
  e->dragging = true;
  vnp_capture_set(h);
}

void wheel(vnp_hwnd h, vnp_edit_state* e, int32_t delta) {
  if (!vnp_edit_multiline(e) || !vnp_edit_layout_update(h, e)) return;
  const int32_t most = e->layout.line_count - vnp_edit_visible_lines(h, e);
  int32_t top = e->top_line - delta * kWheelLines / 120;
  if (top > most) top = most;
  if (top < 0) top = 0;
  if (top == e->top_line) return;
  e->top_line = top;
  vnp_invalidate(h, nullptr);
}

}  // namespace

bool vnp_edit_mouse(vnp_hwnd h, vnp_edit_state* e, uint32_t message, uint64_t wparam, int64_t lparam) {
  const vnp_point p{vnp_lparam_x(lparam), vnp_lparam_y(lparam)};
  switch (message) {
    case VNP_WM_LBUTTONDOWN: button_down(h, e, wparam, p); return true;
    case VNP_WM_MOUSEMOVE:
      if (e->dragging && (wparam & VNP_MK_LBUTTON))
        vnp_edit_select(h, e, e->anchor, vnp_edit_offset_at(h, e, p, false));
      return true;
    case VNP_WM_LBUTTONUP:
      if (e->dragging) {
        e->dragging = false;
        if (vnp_capture() == h) vnp_capture_release();
      }
      return true;
    case VNP_WM_CAPTURECHANGED: e->dragging = false; return true;
    case VNP_WM_RBUTTONDOWN:
      if (vnp_focus() != h) vnp_focus_set(h);
      return true;
    case VNP_WM_RBUTTONUP: {
      vnp_point s = p;
      vnp_client_to_screen(h, &s);
      vnp_send(h, VNP_WM_CONTEXTMENU, h, vnp_make_lparam(s.x, s.y));
      return true;
    }
    case VNP_WM_MOUSEWHEEL: wheel(h, e, static_cast<int16_t>(static_cast<uint16_t>(wparam >> 16))); return true;
    default: return false;
  }
}
