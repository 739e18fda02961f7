// Colour text drawn: laid out with the window's colour faces, rendered into
// the text scratch surface around its ink only, and blended from there into
// the framebuffer or a text layer.  Any failure here sends the caller down
// its greyscale route; the program never sees it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "window/window.h"

namespace {

constexpr int32_t kMaxUnits = 8192;

// The layout drawn at (x, y), the part inside `area` (framebuffer pixels)
// into the scratch surface with the area's corner at its origin.
bool render(vnp_color_layout* layout, const vnp_text_rect& area, int64_t x, int64_t y, uint32_t color) {
  const int32_t w = area.right - area.left, h = area.bottom - area.top;
  if (!vn_fb_text_scratch_ensure(w, h)) return false;
  const vn_image& s = vn_fb_current_window()->text_scratch;
  for (int32_t row = 0; row < h; row++)
    memset(s.pixels + int64_t{row} * s.width, 0, size_t{4} * static_cast<size_t>(w));
  const vnp_text_target t{s.pixels, s.width, s.height, int64_t{s.width} * 4};
  return vnp_color_layout_draw(layout, t, x - area.left, y - area.top, color, vnp_text_rect{0, 0, w, h});
}

}  // namespace

vnp_color_layout* vn_fb_color_text_layout(const char16_t* text, int32_t length, const char* face, int32_t size,
                                          int32_t weight, int32_t* width, int32_t ink[4]) {
  if (length < 1 || length > kMaxUnits) return nullptr;
  vn_window* w = vn_fb_current_window();
  if (w->color_text == nullptr) {
    auto* c = static_cast<vn_color_text_context*>(calloc(1, sizeof(vn_color_text_context)));
    if (c == nullptr) return nullptr;
    c->face = vnp_color_face_open();
    w->color_text = c;
  }
  if (w->color_text->face == nullptr) return nullptr;
  vn_font_slot* slot = vn_fb_font_cache_get(face, size, weight);
  if (slot == nullptr) return nullptr;
  return vnp_color_layout_make(w->color_text->face, slot->font, text, length, width, ink);
}

void vn_fb_color_text_layout_release(vnp_color_layout* layout) { vnp_color_layout_free(layout); }

bool vn_fb_color_text_render(const char16_t* text, int32_t length, const char* face, int32_t size, int32_t weight,
                             const vnp_text_rect& area, int64_t x, int64_t y, uint32_t color) {
  int32_t width = 0, ink[4];
  vnp_color_layout* layout = vn_fb_color_text_layout(text, length, face, size, weight, &width, ink);
  if (layout == nullptr) return false;
  const bool ok = render(layout, area, x, y, color);
  vnp_color_layout_free(layout);
  return ok;
}

bool vn_fb_text_composite(vnp_color_layout* layout, const int32_t ink[4], int64_t x, int64_t y, uint32_t color,
                          const vnp_text_rect* clip) {
  const vn_window* w = vn_fb_current_window();
  int64_t v[4] = {0, 0, w->width, w->height};
  if (clip != nullptr) {
    v[0] = std::max<int64_t>(v[0], clip->left);
    v[1] = std::max<int64_t>(v[1], clip->top);
    v[2] = std::min<int64_t>(v[2], clip->right);
    v[3] = std::min<int64_t>(v[3], clip->bottom);
  }
  if (v[0] >= v[2] || v[1] >= v[3]) return true;
  // The ink with a pixel of margin, in 64 bits: an origin near the edge of
  // the 32-bit range must not wrap into view.
  const int64_t a[4] = {std::max(x + ink[0] - 1, v[0]), std::max(y + ink[1] - 1, v[1]), std::min(x + ink[2] + 1, v[2]),
                        std::min(y + ink[3] + 1, v[3])};
  if (a[0] >= a[2] || a[1] >= a[3]) return true;
  const vnp_text_rect area{static_cast<int32_t>(a[0]), static_cast<int32_t>(a[1]), static_cast<int32_t>(a[2]),
                           static_cast<int32_t>(a[3])};
  if (!render(layout, area, x, y, color)) return false;
  // Premultiplied over, the framebuffer's alpha bytes kept.
  const vn_image& s = w->text_scratch;
  const vn_layer_row_fn blend = vn_layer_row_active();
  for (int32_t row = area.top; row < area.bottom; row++)
    blend(s.pixels + int64_t{row - area.top} * s.width,
          reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(w->pixels) + int64_t{row} * w->pitch) + area.left,
          area.right - area.left, 255, 0xFF000000u);
  return true;
}

void vn_fb_color_text_context_free(vn_window* w) {
  if (w->color_text == nullptr) return;
  vnp_color_face_close(w->color_text->face);
  free(w->color_text);
  w->color_text = nullptr;
}
