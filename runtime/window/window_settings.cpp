// What a program may ask of its open window: size limits, show state, title,
// DPI; whether it is open.
#include <cstdlib>

#include "window/window.h"

namespace {

// The show states by number, with the command that reaches each.
const int32_t kShowCommands[] = {VNP_SW_RESTORE, VNP_SW_MINIMIZE, VNP_SW_MAXIMIZE};

int64_t state_of(vnp_hwnd h) { return vnp_window_minimized(h) ? 1 : vnp_window_maximized(h) ? 2 : 0; }

bool limit_ok(int64_t v) { return v >= 0 && v <= kVnMaxSide; }

}  // namespace

VN_API int64_t vn_fb_is_open(void) { return vn_fb_current_window()->open != 0; }

VN_API int64_t vn_fb_dpi(void) {
  const vn_window* w = vn_fb_current_window();
  return w->open ? w->dpi : 0;
}

VN_API int64_t vn_fb_window_limits(int64_t min_width, int64_t min_height, int64_t max_width, int64_t max_height) {
  if (!limit_ok(min_width) || !limit_ok(min_height) || !limit_ok(max_width) || !limit_ok(max_height)) return -1;
  if ((max_width != 0 && max_width < min_width) || (max_height != 0 && max_height < min_height)) return -1;
  if (!vn_fb_window_owned()) return -1;
  vn_window* w = vn_fb_current_window();
  w->min_width = static_cast<int32_t>(min_width);
  w->min_height = static_cast<int32_t>(min_height);
  w->max_width = static_cast<int32_t>(max_width);
  w->max_height = static_cast<int32_t>(max_height);
  // The desktop keeps a user's resizing inside them from now on.
  vnp_window_limits_refresh(w->native);
  return 0;
}

VN_API int64_t vn_fb_window_show(int64_t state) {
  if (!vn_fb_window_owned() || state < 0 || state > 2) return -1;
  const vnp_hwnd h = vn_fb_current_window()->native;
  if (state_of(h) == state) return 0;
  vnp_window_show(h, kShowCommands[state]);
  return state_of(h) == state ? 0 : -1;
}

VN_API int64_t vn_fb_window_state(void) {
  if (!vn_fb_window_owned()) return -1;
  return state_of(vn_fb_current_window()->native);
}

VN_API int64_t vn_fb_window_title(const char* title) {
  if (!vn_fb_window_owned() || title == nullptr) return -1;
  char16_t* wide = vn_fb_wide_from_utf8(title);
  if (wide == nullptr) return -1;
  bool ok = vnp_window_set_title(vn_fb_current_window()->native, wide);
  free(wide);
  return ok ? 0 : -1;
}

// Applies the limits to the tracking sizes of the window's own frame.
int64_t vn_fb_on_minmax(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (!w->open || h != w->native || lparam == 0) return vnp_default_proc(h, message, wparam, lparam);
  if ((w->min_width | w->min_height | w->max_width | w->max_height) == 0) return 0;
  auto* mm = reinterpret_cast<vnp_minmax*>(lparam);
  const int32_t dpi = w->dpi != 0 ? w->dpi : 96;
  vnp_rect frame{0, 0, 0, 0};
  vnp_frame_adjust(&frame, vnp_window_style(h), vnp_window_ex_style(h), dpi);
  // The limits are the client area's: the menu bar strip is frame.
  const int32_t fw = frame.right - frame.left, fh = frame.bottom - frame.top + vnp_window_menu_height(h);
  struct limit {
    int32_t value, frame;
    int32_t* track;
    bool minimum;
  } limits[] = {
      {w->min_width, fw, &mm->min_track.x, true},
      {w->min_height, fh, &mm->min_track.y, true},
      {w->max_width, fw, &mm->max_track.x, false},
      {w->max_height, fh, &mm->max_track.y, false},
  };
  for (const limit& l : limits) {
    if (l.value == 0) continue;
    const int32_t v = vnp_mul_div(l.value, dpi, 96) + l.frame;
    if (l.minimum ? v > *l.track : v < *l.track) *l.track = v;
  }
  if (mm->max_track.x < mm->min_track.x) mm->max_track.x = mm->min_track.x;
  if (mm->max_track.y < mm->min_track.y) mm->max_track.y = mm->min_track.y;
  return 0;
}
