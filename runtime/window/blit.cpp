// Copying a block of pixels inside the framebuffer.
#include <cstring>

#include "window/window.h"

namespace {

typedef __int128 wide;

wide max3(wide a, wide b, wide c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }
wide min3(wide a, wide b, wide c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }

}  // namespace

// The block shrinks to the offsets that lie inside the framebuffer at both
// the source and the target, so a cut at one side cuts the other too.
// Offsets are computed in 128 bits: far-off arguments cannot wrap.
VN_API int64_t vn_fb_blit(int64_t src_x, int64_t src_y, int64_t w, int64_t h, int64_t dst_x, int64_t dst_y) {
  const vn_window* win = vn_fb_current_window();
  if (!win->open) return -1;
  if (w <= 0 || h <= 0) return 0;
  const wide k0 = max3(0, -static_cast<wide>(src_x), -static_cast<wide>(dst_x));
  const wide k1 = min3(w, static_cast<wide>(win->width) - src_x, static_cast<wide>(win->width) - dst_x);
  const wide r0 = max3(0, -static_cast<wide>(src_y), -static_cast<wide>(dst_y));
  const wide r1 = min3(h, static_cast<wide>(win->height) - src_y, static_cast<wide>(win->height) - dst_y);
  if (k0 >= k1 || r0 >= r1) return 0;
  const size_t stride = static_cast<size_t>(win->width), bytes = static_cast<size_t>(k1 - k0) * 4;
  const auto sx = static_cast<size_t>(src_x + k0), dx = static_cast<size_t>(dst_x + k0);
  const auto rows = static_cast<int64_t>(r1 - r0);
  const auto sy = static_cast<int64_t>(src_y + r0), dy = static_cast<int64_t>(dst_y + r0);
  // Whole rows lie end to end: one move, which tolerates the overlap.
  if (k1 - k0 == win->width) {
    memmove(win->pixels + static_cast<size_t>(dy) * stride, win->pixels + static_cast<size_t>(sy) * stride,
            static_cast<size_t>(rows) * bytes);
    return 0;
  }
  // Otherwise rows move one by one; copying away from the overlap keeps the
  // source intact until it is read.
  for (int64_t n = 0; n < rows; n++) {
    const int64_t r = sy < dy ? rows - 1 - n : n;
    memmove(win->pixels + static_cast<size_t>(dy + r) * stride + dx,
            win->pixels + static_cast<size_t>(sy + r) * stride + sx, bytes);
  }
  return 0;
}
