// Monitors, DPI and the desktop's settings.
#include "desktop/backend.h"

namespace {

// Answers questions about monitors, DPI and desktop settings by asking the desktop backend on each
// call and storing nothing between calls. A monitor handle is a one-based position in the list the
// backend fills, with 0 for no monitor, so it holds only while that list keeps its order. Points
// and windows are both matched as rectangles, by largest overlap first and then by the caller's
// fallback. With no backend the list is empty, DPI falls back to 96 and settings cannot be read.
constexpr int kMaxMonitors = 16;

struct monitor_list {
  vnp_monitor m[kMaxMonitors];
  int n;
};

monitor_list read_monitors() {
  monitor_list l{};
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (b != nullptr) l.n = b->monitors(l.m, kMaxMonitors);
  return l;
}

// How far apart two rectangles are (0 when they touch or overlap).
int64_t gap(const vnp_rect& a, const vnp_rect& b) {
  // Right and bottom edges are exclusive, so the distance runs to the last column inside: a.left
  // 100 against b.right 100 gives 1, not 0.
  int64_t dx = a.left >= b.right   ? int64_t{a.left} - b.right + 1
               : b.left >= a.right ? int64_t{b.left} - a.right + 1
                                   : 0;
  int64_t dy = a.top >= b.bottom   ? int64_t{a.top} - b.bottom + 1
               : b.top >= a.bottom ? int64_t{b.top} - a.bottom + 1
                                   : 0;
  // The squared distance is enough, as it is only compared with other gaps.
  return dx * dx + dy * dy;
}

int64_t overlap(const vnp_rect& a, const vnp_rect& b) {
  int64_t w = int64_t{a.right < b.right ? a.right : b.right} - (a.left > b.left ? a.left : b.left);
  int64_t h = int64_t{a.bottom < b.bottom ? a.bottom : b.bottom} - (a.top > b.top ? a.top : b.top);
  // Both sides are tested before multiplying, since two negative ones would give a positive area.
  return w > 0 && h > 0 ? w * h : 0;
}

// The monitor a rectangle lies on most, else as the fallback says.
int64_t monitor_for(const vnp_rect& r, int32_t fallback) {
  monitor_list l = read_monitors();
  int best = -1;
  int64_t most = 0;
  for (int i = 0; i < l.n; i++) {
    int64_t o = overlap(r, l.m[i].rect);
    // A strict comparison leaves ties to the earlier monitor and never picks one with no overlap.
    if (o > most) most = o, best = i;
  }
  if (best >= 0) return best + 1;
  if (l.n == 0 || fallback == VNP_MONITOR_NULL) return 0;
  // The first monitor in the list counts as the primary one.
  if (fallback == VNP_MONITOR_PRIMARY) return 1;
  int64_t nearest = -1;
  for (int i = 0; i < l.n; i++) {
    int64_t g = gap(r, l.m[i].rect);
    if (nearest < 0 || g < nearest) nearest = g, best = i;
  }
  return best + 1;
}

}  // namespace

int64_t vnp_monitor_from_point(vnp_point p, int32_t fallback) {
  // One pixel wide and high, because an empty rectangle would overlap nothing.
  return monitor_for({p.x, p.y, p.x + 1, p.y + 1}, fallback);
}

int64_t vnp_monitor_from_window(vnp_hwnd hwnd, int32_t fallback) {
  vnp_rect r;
  if (!vnp_window_rect(hwnd, &r)) return 0;
  return monitor_for(r, fallback);
}

bool vnp_monitor_info(int64_t monitor, vnp_monitor* out) {
  if (out == nullptr || vnp_desk_fails(VNP_CALL_MONITOR_INFO)) return false;
  monitor_list l = read_monitors();
  if (monitor < 1 || monitor > l.n) return false;
  *out = l.m[monitor - 1];
  return true;
}

bool vnp_screen_size(int32_t* width, int32_t* height) {
  monitor_list l = read_monitors();
  if (l.n == 0) return false;
  *width = l.m[0].rect.right - l.m[0].rect.left;
  *height = l.m[0].rect.bottom - l.m[0].rect.top;
  return true;
}

int32_t vnp_system_dpi() {
  const vnp_desktop_backend* b = vnp_desk_backend();
  int32_t dpi = b != nullptr ? b->system_dpi() : 0;
  return dpi > 0 ? dpi : 96;
}

// A top-level window's DPI: its monitor's.
int32_t vnp_desk_dpi(const vnp_win* w) {
  monitor_list l = read_monitors();
  int64_t m = monitor_for(w->rect, VNP_MONITOR_NEAREST);
  return m > 0 && l.m[m - 1].dpi > 0 ? l.m[m - 1].dpi : 96;
}

int32_t vnp_window_dpi(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  // A child takes the DPI of its top-level window; an unknown handle gives 0.
  return w != nullptr ? vnp_desk_dpi(vnp_desk_top(w)) : 0;
}

bool vnp_desktop_settings_read(vnp_desktop_settings* out) {
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (b == nullptr || out == nullptr || vnp_desk_fails(VNP_CALL_SETTINGS)) return false;
  return b->settings(out);
}

int32_t vnp_mul_div(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  int64_t p = int64_t{a} * b;
  // Halves round away from zero: the product moves half the divisor further
  // from zero before the division cuts toward it.
  int64_t half = (c < 0 ? -int64_t{c} : int64_t{c}) / 2;
  // For -5 * 1 / 2 the product -5 moves by 1 to -6, which gives -3.
  int64_t q = (p + (p < 0 ? -half : half)) / c;
  return q < INT32_MIN || q > INT32_MAX ? -1 : static_cast<int32_t>(q);
}
