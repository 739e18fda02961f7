// What the collection suites share: kind 15 events read as {code, x, y},
// and keys and clicks injected with modifiers held around them.
#pragma once

#include <initializer_list>
#include <vector>

#include "window_fixture.h"

namespace vn_collection_test {

struct Ev {
  int64_t code, x, y;
  bool operator==(const Ev&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const Ev& e) {
  return o << '{' << e.code << ',' << e.x << ',' << e.y << '}';
}

// The collection events queued for the current window, of one collection.
inline std::vector<Ev> collection_events(int64_t id) {
  std::vector<Ev> out;
  for (const vn_window_test::Event& e : vn_window_test::of_kind(vn_window_test::drain(), VN_EV_COLLECTION))
    if (e.extra == id) out.push_back({e.code, e.x, e.y});
  return out;
}

// A key pressed and released with the modifiers held around it; the
// caller pumps.
inline void inject_key(uint32_t vk, std::initializer_list<uint32_t> mods = {}, uint32_t typed = 0) {
  for (uint32_t m : mods) vnp_headless_key(m, true, 0);
  vnp_headless_key(vk, true, typed);
  vnp_headless_key(vk, false, 0);
  for (uint32_t m : mods) vnp_headless_key(m, false, 0);
}

// A left click at a client point of a window, with the modifiers held
// around it; the caller pumps.
inline void inject_click(vnp_hwnd h, vnp_point at, std::initializer_list<uint32_t> mods = {}) {
  vnp_client_to_screen(h, &at);
  for (uint32_t m : mods) vnp_headless_key(m, true, 0);
  vnp_headless_pointer_move(at.x, at.y);
  vnp_headless_pointer_button(1, true);
  vnp_headless_pointer_button(1, false);
  for (uint32_t m : mods) vnp_headless_key(m, false, 0);
}

}  // namespace vn_collection_test
