// Inked bounds: the run drawn white on the cleared scratch surface with a
// margin around it, and the box of every pixel it touched.
#include <cstring>

#include "window/window.h"

bool vn_fb_text_scratch_ensure(int32_t width, int32_t height) {
  vn_window* w = vn_fb_current_window();
  vn_image& s = w->text_scratch;
  if (s.pixels != nullptr && s.width >= width && s.height >= height) return true;
  // It only grows, in steps, so that measuring does not allocate once warm.
  const int32_t nw = ((width > s.width ? width : s.width) + 63) / 64 * 64;
  const int32_t nh = ((height > s.height ? height : s.height) + 31) / 32 * 32;
  vn_image fresh{};
  if (!vn_image_ensure(&fresh, nw, nh)) return false;
  vn_image_free(&s);
  s = fresh;
  return true;
}

void vn_fb_glyph_run_render(vn_font_slot* slot, const char16_t* text, int32_t length, int32_t cx, int32_t cy,
                            int32_t bounds[4]) {
  const int32_t p = slot->size / 2;
  const int32_t fallback[4] = {0, 0, cx, cy};
  memcpy(bounds, fallback, sizeof fallback);
  // The area never exceeds 4096 x 2048.
  if (cx < 0 || cy < 1 || cx > 4088 - 2 * p || cy > 2040 - 2 * p) return;
  const int32_t w = cx + 2 * p + 8, h = cy + 2 * p + 8;
  if (!vn_fb_text_scratch_ensure(w, h)) return;
  const vn_image& s = vn_fb_current_window()->text_scratch;
  for (int32_t y = 0; y < h; y++) memset(s.pixels + static_cast<size_t>(y) * s.width, 0, static_cast<size_t>(w) * 4);
  const vnp_text_target t{s.pixels, s.width, s.height, int64_t{s.width} * 4};
  const vnp_text_rect area{0, 0, w, h};
  if (!vnp_text_draw(slot->font, text, length, t, p + 4, p + 4, 0xFFFFFF, &area)) return;
  int32_t left = w, top = h, right = -1, bottom = -1;
  for (int32_t y = 0; y < h; y++) {
    const uint32_t* row = s.pixels + static_cast<size_t>(y) * s.width;
    for (int32_t x = 0; x < w; x++) {
      if ((row[x] & 0xFFFFFF) == 0) continue;
      if (x < left) left = x;
      if (x > right) right = x;
      if (top == h) top = y;
      bottom = y;
    }
  }
  if (right < 0) {
    memset(bounds, 0, 4 * sizeof(int32_t));
    return;
  }
  // Ink at the area's edge means the run did not fit: the measured box.
  if (left == 0 || right == w - 1 || top == 0 || bottom == h - 1) return;
  const int32_t shift = p + 4;
  const int32_t found[4] = {left - shift, top - shift, right + 1 - shift, bottom + 1 - shift};
  memcpy(bounds, found, sizeof found);
}
