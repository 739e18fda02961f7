// The software composition of the layers: each visible layer, bottom first,
// blended source-over with its opacity into the client image, stretched
// nearest-neighbour where the client area is not the framebuffer's size.
#include <cstdlib>

#include "window/window.h"

namespace {

// (v + 127) / 255 for v up to 255 x 255, in each 16-bit lane of a pair.
inline uint32_t div255_pair(uint32_t v) {
  v += 0x00800080u;
  return ((v + ((v >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}

// d = s x o / 255 + d x (255 - a x o / 255) / 255 in each channel, with
// s premultiplied so that nothing overflows.
inline uint32_t over(uint32_t s, uint32_t d, uint32_t o) {
  if (o != 255) s = div255_pair((s & 0x00FF00FFu) * o) | div255_pair((s >> 8 & 0x00FF00FFu) * o) << 8;
  const uint32_t a = s >> 24;
  if (a == 255) return s;
  if (s == 0) return d;
  const uint32_t k = 255 - a;
  return s + (div255_pair((d & 0x00FF00FFu) * k) | div255_pair((d >> 8 & 0x00FF00FFu) * k) << 8);
}

bool meets(const vnp_rect& a, const vnp_rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

void vn_layer_row_portable(const uint32_t* src, uint32_t* dst, int64_t count, uint32_t opacity, uint32_t keep) {
  for (int64_t i = 0; i < count; i++) dst[i] = (over(src[i], dst[i], opacity) & ~keep) | (dst[i] & keep);
}

vn_layer_row_fn vn_layer_row_active() {
  return vn_cpu_level() >= VN_LEVEL_AVX2 ? vn_layer_row_avx2 : vn_layer_row_portable;
}

void vn_fb_layer_compose(vn_layer_table* t, uint32_t* image, int32_t cw, int32_t ch, const vnp_rect& area, int32_t fw,
                         int32_t fh) {
  if (t == nullptr || t->count == 0) return;
  const vn_layer_row_fn blend = vn_layer_row_active();
  for (int32_t n = 0; n < t->count; n++) {
    vn_layer* l = t->order[n];
    if (l->opacity == 0) continue;
    const vnp_rect s = vn_fb_layer_screen_clip(l);
    const vnp_rect v{s.left > 0 ? s.left : 0, s.top > 0 ? s.top : 0, s.right < fw ? s.right : fw,
                     s.bottom < fh ? s.bottom : fh};
    if (v.left >= v.right || v.top >= v.bottom) continue;
    const vnp_rect d{vnp_mul_div(v.left, cw, fw), vnp_mul_div(v.top, ch, fh), vnp_mul_div(v.right, cw, fw),
                     vnp_mul_div(v.bottom, ch, fh)};
    if (!meets(d, area)) continue;
    if (l->pixels == nullptr) {
      l->pixels = static_cast<uint32_t*>(calloc(static_cast<size_t>(l->width) * static_cast<size_t>(l->height), 4));
      if (l->pixels == nullptr) continue;
      l->shape_dirty = 1;
    }
    if (l->shape_dirty) vn_fb_layer_shape_render(l);
    const int32_t x0 = d.left > area.left ? d.left : area.left, x1 = d.right < area.right ? d.right : area.right;
    const int32_t y0 = d.top > area.top ? d.top : area.top, y1 = d.bottom < area.bottom ? d.bottom : area.bottom;
    const int64_t vw = v.right - v.left, vh = v.bottom - v.top, dw = d.right - d.left, dh = d.bottom - d.top;
    const bool same = vw == dw && vh == dh;
    const uint32_t o = static_cast<uint32_t>(l->opacity);
    // Layer pixel of the visible rectangle's corner.
    const int64_t sx0 = v.left - int64_t{l->x}, sy0 = v.top - int64_t{l->y};
    for (int32_t y = y0; y < y1; y++) {
      const int64_t sy = sy0 + (same ? y - d.top : (y - d.top) * vh / dh);
      const uint32_t* src = l->pixels + sy * l->width;
      uint32_t* dst = image + int64_t{y} * cw;
      if (same) {
        blend(src + sx0 - d.left + x0, dst + x0, x1 - x0, o, 0);
      } else {
        for (int32_t x = x0; x < x1; x++) dst[x] = over(src[sx0 + (x - d.left) * vw / dw], dst[x], o);
      }
    }
  }
}
