// Pumping the thread's messages and waiting for input: the window loop's
// calls, and the hooks that keep windows alive while the thread sleeps.
#include "core/scheduler.h"
#include "window/window.h"

namespace {

constexpr int64_t kMaxWaitMs = 4294967294;

bool keyboard_message(uint32_t m) { return m >= VNP_WM_KEYDOWN && m <= VNP_WM_UNICHAR; }

// WM_QUIT ends every window of the thread; the quit is posted again so that
// an outer loop sees it too.
void quit(vn_window_state* s, const vnp_msg& msg) {
  vnp_window_destroy(s->default_window.native);
  for (vn_window* w = s->created; w != nullptr; w = w->next) vnp_window_destroy(w->native);
  vn_kbd_queue_push(27);
  vnp_post_quit(static_cast<int64_t>(msg.wparam));
}

void sleep_pump() { vn_fb_pump_events(); }

void sleep_wait(int64_t ms) {
  const vn_window_state* s = vn_fb_state(false);
  if (s == nullptr || s->open_count <= 0 || vnp_wait(ms) < 0) vnp_sleep_ms(ms);
}

}  // namespace

void vn_fb_sleep_hooks_install() {
  vn_sleep_pump.store(sleep_pump, std::memory_order_release);
  vn_sleep_wait.store(sleep_wait, std::memory_order_release);
}

VN_API int64_t vn_fb_pump_events(void) {
  vn_window_state* s = vn_fb_state(false);
  int64_t taken = 0;
  vnp_msg msg;
  while (s != nullptr && s->open_count > 0 && vnp_peek(&msg)) {
    taken++;
    if (msg.message == VNP_WM_QUIT) {
      quit(s, msg);
      break;
    }
    // The window's shortcuts see keyboard messages first; one they take is
    // not dispatched.
    if (keyboard_message(msg.message) && vn_fb_accelerator_translate(msg)) continue;
    const vnp_hwnd previous = s->key_translation;
    s->key_translation = msg.message == VNP_WM_KEYDOWN ? msg.hwnd : 0;
    if (keyboard_message(msg.message)) vnp_translate(&msg);
    s->key_translation = previous;
    vnp_dispatch(&msg);
  }
  return taken;
}

VN_API int64_t vn_fb_wait_events_ms(int64_t milliseconds) {
  if (milliseconds < -1 || milliseconds > kMaxWaitMs) return -1;
  const vn_window_state* s = vn_fb_state(false);
  if (s == nullptr || s->open_count <= 0) return 0;
  return vnp_wait(milliseconds);
}

VN_API int64_t vn_fb_wait_events(void) { return vn_fb_wait_events_ms(-1); }
