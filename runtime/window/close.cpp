// The close protocol: closing at once, or asking the program first while its
// close guard is on.
#include "window/window.h"

VN_API int64_t vn_fb_close(void) {
  const vn_window* w = vn_fb_current_window();
  if (!vnp_window_valid(w->native)) return 0;
  return vnp_window_destroy(w->native) ? 0 : -1;
}

VN_API int64_t vn_fb_close_guard(int64_t on) {
  if (!vn_fb_window_owned()) return -1;
  vn_window* w = vn_fb_current_window();
  w->close_guard = on != 0;
  if (!on) w->close_state = VN_CLOSE_IDLE;
  return 0;
}

VN_API int64_t vn_fb_close_reply(int64_t allow) {
  if (!vn_fb_window_owned()) return -1;
  vn_window* w = vn_fb_current_window();
  if (w->close_state != VN_CLOSE_DELIVERED) return -1;
  if (allow == 0) {
    w->close_state = VN_CLOSE_IDLE;
    return 0;
  }
  return vnp_window_destroy(w->native) ? 0 : -1;
}

// WM_CLOSE: without the guard the window goes (and Escape is typed, for
// programs that read only keys); with it, one request waits for the program
// however often the user asks.
int64_t vn_fb_on_close(vn_window* w, vnp_hwnd h, uint32_t, uint64_t, int64_t) {
  if (!w->open || !w->close_guard) {
    vnp_window_destroy(h);
    vn_kbd_queue_push(27);
    return 0;
  }
  if (w->close_state == VN_CLOSE_IDLE) w->close_state = VN_CLOSE_REQUESTED;
  return 0;
}
