// The framebuffer surface: replacing it, adopting the client size, and
// what programs ask of it.
#include <cstring>

#include "window/window.h"

// Replaces the surface and keeps the overlapping top-left part of the old picture. The new pixels
// are allocated before the old ones go, so a failure leaves the window as it was.
bool vn_fb_surface_resize(vn_window* w, int32_t width, int32_t height) {
  if (width < 1 || height < 1 || width > kVnMaxSide || height > kVnMaxSide) return false;
  uint32_t* pixels = vnp_surface_alloc(w->native, width, height);
  if (pixels == nullptr) return false;
  if (w->pixels != nullptr) {
    // Copied row by row because the two surfaces differ in row length.
    const int32_t cols = width < w->width ? width : w->width, rows = height < w->height ? height : w->height;
    for (int32_t y = 0; y < rows; y++)
      memcpy(pixels + static_cast<size_t>(y) * static_cast<size_t>(width),
             w->pixels + static_cast<size_t>(y) * static_cast<size_t>(w->width), static_cast<size_t>(cols) * 4);
  }
  // Must come before the new sizes are stored: the release passes the old width and height.
  vn_fb_surface_free(w);
  w->pixels = pixels;
  w->width = width;
  w->height = height;
  w->pitch = width * 4;
  w->bpp = 32;
  return true;
}

void vn_fb_surface_free(vn_window* w) {
  vnp_surface_free(w->native, w->pixels, w->width, w->height);
  w->pixels = nullptr;
}

// Cuts a rectangle to the surface as a half-open span: x = -5, w = 20 on a 100 wide surface gives
// x0 = 0, x1 = 15. False, with out untouched, when nothing is visible.
bool vn_fb_clip(const vn_window* win, int64_t x, int64_t y, int64_t w, int64_t h, vn_span* out) {
  if (w <= 0 || h <= 0 || win->pixels == nullptr) return false;
  // The far edges in 128 bits: x + w cannot wrap there.
  const __int128 x1 = static_cast<__int128>(x) + w, y1 = static_cast<__int128>(y) + h;
  // Past these tests each value that is narrowed below lies within the surface, so the casts lose
  // nothing.
  if (x >= win->width || y >= win->height || x1 <= 0 || y1 <= 0) return false;
  out->x0 = x < 0 ? 0 : static_cast<int32_t>(x);
  out->y0 = y < 0 ? 0 : static_cast<int32_t>(y);
  out->x1 = x1 > win->width ? win->width : static_cast<int32_t>(x1);
  out->y1 = y1 > win->height ? win->height : static_cast<int32_t>(y1);
  return true;
}

VN_API void* vn_fb_addr(void) { return vn_fb_current_window()->pixels; }

namespace {

// The queries answer 0 for a window without a surface.
int64_t if_surface(int32_t value) { return vn_fb_current_window()->pixels != nullptr ? value : 0; }

}  // namespace

VN_API int64_t vn_fb_width(void) { return if_surface(vn_fb_current_window()->width); }
VN_API int64_t vn_fb_height(void) { return if_surface(vn_fb_current_window()->height); }
VN_API int64_t vn_fb_pitch(void) { return if_surface(vn_fb_current_window()->pitch); }
VN_API int64_t vn_fb_bpp(void) { return if_surface(vn_fb_current_window()->bpp); }

// 1 when the surface was replaced, 0 when there was nothing to do, -1 on failure. A minimized or
// empty client area keeps the old surface.
VN_API int64_t vn_fb_sync_resize(void) {
  vn_window* w = vn_fb_current_window();
  if (!w->open) return -1;
  vnp_rect c;
  if (!vnp_window_client_rect(w->native, &c)) return -1;
  if (vnp_window_minimized(w->native) || c.right <= 0 || c.bottom <= 0) return 0;
  if (c.right == w->width && c.bottom == w->height) return 0;
  if (c.right > kVnMaxSide || c.bottom > kVnMaxSide || !vn_fb_surface_resize(w, c.right, c.bottom)) return -1;
  return 1;
}
