// Blending a colour over a rectangle with a constant alpha; the portable
// path and the choice of path.
#include "window/window.h"

// Each channel becomes (old x (255 - alpha) + colour x alpha + 127) / 255, the 127 rounding to
// nearest. Old 100, colour 200, alpha 128: 12700 + 25600 + 127 = 38427, giving 150. The top byte
// always ends as 0xFF.
void vn_blend_row_portable(uint32_t* row, int64_t count, uint32_t color, uint32_t alpha) {
  const uint32_t keep = 255 - alpha;
  uint32_t add[3];
  for (int c = 0; c < 3; c++) add[c] = ((color >> (8 * c)) & 0xFF) * alpha + 127;
  for (int64_t i = 0; i < count; i++) {
    const uint32_t p = row[i];
    uint32_t out = 0xFF000000u;
    for (int c = 0; c < 3; c++) out |= ((((p >> (8 * c)) & 0xFF) * keep + add[c]) / 255) << (8 * c);
    row[i] = out;
  }
}

vn_blend_row_fn vn_blend_row_active() {
  return vn_cpu_level() >= VN_LEVEL_AVX2 ? vn_blend_row_avx2 : vn_blend_row_portable;
}

VN_API int64_t vn_fb_composite_rect(int64_t x, int64_t y, int64_t w, int64_t h, int64_t color, int64_t alpha) {
  const vn_window* win = vn_fb_current_window();
  if (!win->open) return -1;
  if (alpha <= 0) return 0;
  // Full alpha is a plain fill. With zero and below already gone, the row functions get 1 to 254,
  // so 255 - alpha cannot wrap.
  if (alpha > 254) return vn_fb_fill_rect(x, y, w, h, color);
  vn_span s;
  if (!vn_fb_clip(win, x, y, w, h, &s)) return 0;
  const vn_blend_row_fn blend = vn_blend_row_active();
  for (int32_t j = s.y0; j < s.y1; j++)
    blend(win->pixels + static_cast<size_t>(j) * static_cast<size_t>(win->width) + s.x0, s.x1 - s.x0,
          static_cast<uint32_t>(color) & 0xFFFFFF, static_cast<uint32_t>(alpha));
  return 0;
}
