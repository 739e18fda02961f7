// Files dropped on the window: a ring of 16 pending drops from which the
// program reads the paths one by one, and the notice of kind 13 that tells
// it drops arrived (or were lost because the ring was full).
#include "window/window.h"

void vn_fb_drop_clear(vn_window* w) {
  for (int32_t i = 0; i < w->drop_count; i++) {
    vnp_drop** slot = &w->drops[(w->drop_head + i) % kVnDropRing];
    vnp_drop_finish(*slot);
    *slot = nullptr;
  }
  w->drop_head = w->drop_count = w->drop_next_file = 0;
  w->drop_notice = 0;
  w->lost_drops = 0;
}

void vn_fb_drop_push(vnp_drop* drop) {
  if (drop == nullptr) return;
  vn_window* w = vn_fb_current_window();
  if (!vn_fb_writable(w) || !w->open || !w->drops_enabled || vnp_drop_count(drop) == 0) {
    vnp_drop_finish(drop);
    return;
  }
  if (w->drop_count == kVnDropRing) {
    vnp_drop_finish(drop);
    if (w->lost_drops != UINT32_MAX) w->lost_drops++;
  } else {
    w->drops[(w->drop_head + w->drop_count) % kVnDropRing] = drop;
    w->drop_count++;
  }
  w->drop_notice = 1;
}

int64_t vn_fb_on_drop_files(vn_window*, vnp_hwnd, uint32_t, uint64_t wparam, int64_t) {
  vn_fb_drop_push(reinterpret_cast<vnp_drop*>(wparam));
  return 0;
}

VN_API int64_t vn_fb_drop_enable(int64_t enable) {
  if (!vn_fb_window_owned()) return -1;
  vn_window* w = vn_fb_current_window();
  w->drops_enabled = enable != 0;
  vnp_drop_accept(w->native, w->drops_enabled);
  if (!w->drops_enabled) vn_fb_drop_clear(w);
  return 0;
}

VN_API int64_t vn_fb_drop_read(char* buffer, int64_t size) {
  if (!vn_fb_buffer_valid(buffer, size) || !vn_fb_window_owned()) return -1;
  vn_window* w = vn_fb_current_window();
  if (!w->drops_enabled) return -1;
  if (w->drop_count == 0) return 0;
  vnp_drop* d = w->drops[w->drop_head];
  int32_t n = 0;
  const char16_t* path = vnp_drop_path(d, w->drop_next_file, &n);
  int64_t result = path != nullptr && n >= 1 && n <= 32767 ? vn_fb_utf16_to_buffer(path, n, buffer, size, true) : -1;
  if (result == -2) return -2;
  // Asking for the length leaves the path to be read.
  if (buffer == nullptr && result >= 0) return result;
  if (++w->drop_next_file >= vnp_drop_count(d)) {
    vnp_drop_finish(d);
    w->drops[w->drop_head] = nullptr;
    w->drop_head = (w->drop_head + 1) % kVnDropRing;
    w->drop_count--;
    w->drop_next_file = 0;
  }
  return result;
}
