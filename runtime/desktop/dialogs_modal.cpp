// Waiting inside a call while the thread's windows stay alive: the message
// boxes, the file dialog and the clipboard's wait for its owner run the
// thread's messages until what they wait for has happened.
#include "desktop/backend.h"

namespace {

bool keyboard_message(uint32_t m) { return m >= VNP_WM_KEYDOWN && m <= VNP_WM_UNICHAR; }

// What a disabled window does not take: the keyboard, the pointer, and
// the close box and other commands of its frame.
bool input_message(uint32_t m) {
  return keyboard_message(m) || (m >= VNP_WM_MOUSEMOVE && m <= VNP_WM_MOUSEHWHEEL) ||
         (m >= VNP_WM_NCMOUSEMOVE && m <= VNP_WM_NCXBUTTONUP) || m == VNP_WM_SYSCOMMAND || m == VNP_WM_TOUCH;
}

}  // namespace

int vnp_desk_modal(bool (*done)(void*), void* arg, int64_t timeout_ms, vnp_hwnd modal, int extra_fd) {
  vnp_desk_thread* t = vnp_desk_self(false);
  if (t == nullptr) return -1;
  const int64_t deadline = timeout_ms < 0 ? -1 : vnp_desk_now() + timeout_ms;
  for (;;) {
    vnp_msg m;
    // What arrives may be the answer itself (read by the backend on the
    // way), so the check comes after every message.
    while (!done(arg) && vnp_peek(&m)) {
      if (m.message == VNP_WM_QUIT) {
        vnp_post_quit(static_cast<int64_t>(m.wparam));
        return -1;
      }
      if (modal != 0 && m.hwnd != 0 && input_message(m.message) && vnp_window_root(m.hwnd) != modal) {
        // The keyboard of a disabled window belongs to the dialog that holds
        // it, wherever the desktop's focus went meanwhile.
        if (!keyboard_message(m.message)) continue;
        m.hwnd = modal;
      }
      if (keyboard_message(m.message)) vnp_translate(&m);
      vnp_dispatch(&m);
    }
    if (done(arg)) return 1;
    const int64_t now = vnp_desk_now();
    if (deadline >= 0 && now >= deadline) return 0;
    int64_t wait = deadline < 0 ? -1 : deadline - now;
    for (uint32_t i = 0; i < t->timer_count; i++) {
      const int64_t left = t->timers[i].due - now;
      if (wait < 0 || left < wait) wait = left > 0 ? left : 0;
    }
    if (vnp_desk_sleep(t, wait, extra_fd) < 0) return -1;
  }
}
