// Copies a text to the clipboard and returns from main without closing any
// window, the way a short program ends.  The text is argv[2]; argv[1] says
// which thread copies it:
//   main     the main thread, with its own window
//   beside   the main thread, while another thread's window is open
//   thread   another thread, whose window stays open and keeps running
// Exits 0 once the text was copied, 1 when the desktop refused.
#include <atomic>
#include <cstring>
#include <thread>

#include "vnrt.h"

namespace {

std::atomic<int> g_state{0};  // 1: the other thread is ready, -1: it failed

// A window on a thread of its own that handles its messages until the
// process ends; with a text, it copies it first.
void other_thread(const char* text) {
  bool ok = vn_fb_init_ex("Other", 160, 80) == 0;
  if (ok && text != nullptr) ok = vn_fb_clipboard_set_text(text) == 0;
  g_state.store(ok ? 1 : -1);
  for (;;) {
    vn_fb_wait_events();
    vn_fb_pump_events();
  }
}

bool other_ready() {
  while (g_state.load() == 0) std::this_thread::yield();
  return g_state.load() == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* mode = argv[1];
  const char* text = argv[2];
  if (strcmp(mode, "thread") == 0 || strcmp(mode, "beside") == 0) {
    std::thread(other_thread, strcmp(mode, "thread") == 0 ? text : nullptr).detach();
    if (!other_ready()) return 1;
    if (strcmp(mode, "thread") == 0) return 0;
  }
  if (vn_fb_init_ex("Copier", 160, 80) != 0 || vn_fb_clipboard_set_text(text) != 0) return 1;
  vn_fb_pump_events();
  return 0;
}
