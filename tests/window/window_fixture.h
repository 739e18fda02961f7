// What the window suites share: the headless desktop selected before the
// first window, and the events of the current window read as records.
#pragma once

#include <gtest/gtest.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "desktop/backend.h"
#include "desktop/headless.h"
#include "window/window.h"

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps a pattern's elements behind an offset from the pattern,
// which the leak checker cannot follow: every live pattern would be
// reported.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif

namespace vn_window_test {

struct Event {
  int64_t kind, code, x, y, buttons, mods, extra;
  bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const Event& e) {
  return o << '{' << e.kind << ',' << e.code << ',' << e.x << ',' << e.y << ',' << e.buttons << ',' << e.mods << ','
           << e.extra << '}';
}

// Every event queued for the current window, oldest first.
inline std::vector<Event> drain() {
  std::vector<Event> out;
  int64_t e[7];
  while (vn_fb_poll_event(e, 7) == 1) out.push_back({e[0], e[1], e[2], e[3], e[4], e[5], e[6]});
  return out;
}

// The events of one kind, in order.
inline std::vector<Event> of_kind(const std::vector<Event>& events, int64_t kind) {
  std::vector<Event> out;
  for (const Event& e : events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

// A thread that made windows leaves its state behind when it ends, by
// design; the leak checker is told so.
inline void abandon_thread_state() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(vn_thread_ctx()->window);
  __lsan_ignore_object(vnp_desk_self(false));
#endif
}

// A test on the headless desktop.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vnp_headless_select()); }

  // Where a framebuffer point of the current window is on the screen
  // (framebuffer and client area of the same size).
  static vnp_point screen_of(int32_t x, int32_t y) {
    vnp_point p{x, y};
    vnp_client_to_screen(vn_fb_current_window()->native, &p);
    return p;
  }
};

}  // namespace vn_window_test
