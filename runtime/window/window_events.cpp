// What the window itself reports: a new client size, a display or DPI
// change.
#include "window/window.h"

// The framebuffer keeps its size until the program adopts the new one with
// vn_fb_sync_resize.
int64_t vn_fb_on_size(vn_window* w, vnp_hwnd, uint32_t, uint64_t wparam, int64_t lparam) {
  if (!w->open) return 0;
  vn_fb_collection_relayout(w);
  const int64_t minimised = wparam == VNP_SIZE_MINIMIZED ? 1 : 0;
  vn_fb_event_push({VN_EV_WINDOW, VN_WIN_RESIZED, lparam & 0xFFFF, (lparam >> 16) & 0xFFFF, 0, 0, minimised});
  return 0;
}

int64_t vn_fb_on_display_change(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (w->open) vn_fb_event_push({VN_EV_WINDOW, VN_WIN_DISPLAY, 0, 0, 0, 0, 0});
  return vnp_default_proc(h, message, wparam, lparam);
}

int64_t vn_fb_on_dpi_changed(vn_window* w, vnp_hwnd h, uint32_t, uint64_t wparam, int64_t lparam) {
  const int32_t dpi_x = static_cast<int32_t>(wparam & 0xFFFF), dpi_y = static_cast<int32_t>((wparam >> 16) & 0xFFFF);
  const auto* suggested = reinterpret_cast<const vnp_rect*>(lparam);
  if (!w->open || suggested == nullptr || dpi_x == 0 || dpi_y == 0) return 0;
  w->dpi = dpi_x;
  vn_fb_event_push({VN_EV_WINDOW, VN_WIN_DPI, dpi_x, dpi_y, 0, 0, 0});
  vn_fb_collection_dpi_changed(w);
  vnp_window_place(h, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, VNP_SWP_NOZORDER | VNP_SWP_NOACTIVATE);
  return 0;
}
