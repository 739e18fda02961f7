// Two-colour gradients, interpolated per channel in thousandths.
#include <cstring>
#include <cwchar>

#include "window/window.h"

namespace {

// The colour at t thousandths of the way; the division truncates toward zero.
uint32_t color_at(int64_t first, int64_t last, int64_t t) {
  uint32_t out = 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const int64_t f = (first >> shift) & 0xFF, l = (last >> shift) & 0xFF;
    out |= static_cast<uint32_t>(f + t * (l - f) / 1000) << shift;
  }
  return out;
}

// t from the unclipped edge: the product is taken in 128 bits, since a
// far-off edge makes the distance itself close to the 64-bit limit.
int64_t thousandths(int64_t at, int64_t edge, int64_t length) {
  return static_cast<int64_t>((static_cast<__int128>(at) - edge) * 1000 / length);
}

}  // namespace

int64_t vn_fb_gradient(int64_t x, int64_t y, int64_t w, int64_t h, int64_t first, int64_t last, bool vertical) {
  const vn_window* win = vn_fb_current_window();
  vn_span s;
  if (!vn_fb_clip(win, x, y, w, h, &s)) return 0;
  const size_t stride = static_cast<size_t>(win->width), n = static_cast<size_t>(s.x1 - s.x0);
  uint32_t* top = win->pixels + static_cast<size_t>(s.y0) * stride + s.x0;
  if (vertical) {
    for (int32_t j = s.y0; j < s.y1; j++)
      wmemset(reinterpret_cast<wchar_t*>(top + (j - s.y0) * stride),
              static_cast<wchar_t>(color_at(first, last, thousandths(j, y, h))), n);
    return 0;
  }
  // One row is computed and the others are copies of it.
  for (int32_t i = s.x0; i < s.x1; i++) top[i - s.x0] = color_at(first, last, thousandths(i, x, w));
  for (int32_t j = s.y0 + 1; j < s.y1; j++) memcpy(top + (j - s.y0) * stride, top, n * 4);
  return 0;
}

VN_API int64_t vn_fb_gradient_h(int64_t x, int64_t y, int64_t w, int64_t h, int64_t first, int64_t last) {
  if (!vn_fb_current_window()->open) return -1;
  return vn_fb_gradient(x, y, w, h, first, last, false);
}

VN_API int64_t vn_fb_gradient_v(int64_t x, int64_t y, int64_t w, int64_t h, int64_t first, int64_t last) {
  if (!vn_fb_current_window()->open) return -1;
  return vn_fb_gradient(x, y, w, h, first, last, true);
}
