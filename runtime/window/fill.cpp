// Solid fills and single pixels.
#include <cwchar>

#include "window/window.h"

namespace {

// Writes opaque colours straight into the current window's framebuffer, a row-by-row array of
// 32-bit pixels. Both fills share one span routine, while single pixels are addressed directly.
// With no open window the calls return -1; drawing that falls outside the window is dropped and
// still returns 0.
constexpr uint32_t kOpaque = 0xFF000000u;
constexpr uint32_t kLogoColor = 0x60A8FF;

// Rows are filled by the C library's wide-character fill: a 32-bit pattern,
// vectorised for the processor at hand.
static_assert(sizeof(wchar_t) == sizeof(uint32_t), "a pixel is one wide character");

// The span excludes x1 and y1 and must already lie inside the window, as nothing is checked here:
// x0 = 2, x1 = 5 fills three pixels a row.
void fill_span(const vn_window* w, const vn_span& s, uint32_t value) {
  const auto wide = static_cast<wchar_t>(value);
  const size_t n = static_cast<size_t>(s.x1 - s.x0);
  for (int32_t y = s.y0; y < s.y1; y++)
    wmemset(reinterpret_cast<wchar_t*>(w->pixels + static_cast<size_t>(y) * static_cast<size_t>(w->width) + s.x0), wide,
            n);
}

}  // namespace

VN_API int64_t vn_fb_fill(int64_t color) {
  const vn_window* w = vn_fb_current_window();
  if (!w->open) return -1;
  fill_span(w, {0, 0, w->width, w->height}, kOpaque | static_cast<uint32_t>(color));
  return 0;
}

VN_API int64_t vn_fb_fill_rect(int64_t x, int64_t y, int64_t w, int64_t h, int64_t color) {
  const vn_window* win = vn_fb_current_window();
  if (!win->open) return -1;
  vn_span s;
  if (vn_fb_clip(win, x, y, w, h, &s)) fill_span(win, s, kOpaque | (static_cast<uint32_t>(color) & 0xFFFFFF));
  return 0;
}

VN_API int64_t vn_fb_draw_logo(int64_t x, int64_t y, int64_t w, int64_t h) {
  return vn_fb_fill_rect(x, y, w, h, kLogoColor);
}

VN_API int64_t vn_fb_get_pixel(int64_t x, int64_t y) {
  const vn_window* w = vn_fb_current_window();
  if (!w->open || x < 0 || y < 0 || x >= w->width || y >= w->height) return -1;
  // Dropping the top byte keeps colours within 0 to 0xFFFFFF, distinct from the -1 of a failed
  // read.
  return w->pixels[y * w->width + x] & 0xFFFFFF;
}

VN_API int64_t vn_fb_put_pixel(int64_t x, int64_t y, int64_t color) {
  const vn_window* w = vn_fb_current_window();
  if (!w->open) return -1;
  if (x >= 0 && y >= 0 && x < w->width && y < w->height)
    w->pixels[y * w->width + x] = kOpaque | static_cast<uint32_t>(color);
  return 0;
}
