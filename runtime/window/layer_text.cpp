// Text layers: one line of styled text rendered into the layer's own
// pixels, either as colour glyphs or as a coverage mask in the text colour.
// Only pixels that change are written, so that the damage and the GPU's
// upload stay as small as the change.
#include <cstdlib>
#include <cstring>

#include "window/window.h"

namespace {

// Length in UTF-8 bytes without the NUL: a text of exactly 8192 bytes passes, one of 8193 is
// refused.
constexpr size_t kMaxText = 8192;   // bytes
constexpr size_t kMaxFace = 128;    // bytes
constexpr int32_t kFaceUnits = 32;  // UTF-16 units of a face with its NUL

// What write_mask fills the layer from: nothing, which clears it, finished colour pixels, or
// coverage still to be tinted.
enum source_kind { NO_SOURCE, COLOR_SOURCE, MASK_SOURCE };

// The caller owns the result and frees it; null means that memory ran out.
char* copy(const char* s) {
  const size_t n = strlen(s) + 1;
  char* c = static_cast<char*>(malloc(n));
  if (c != nullptr) memcpy(c, s, n);
  return c;
}

// A layer has no text or face until its first successful set, so the null test must come before
// both strcmp calls. The two strings are always stored together, so one test covers both.
bool same_text(const vn_layer* l, const char* text, uint32_t color, int32_t size, int32_t weight, const char* face) {
  return l->text != nullptr && strcmp(l->text, text) == 0 && strcmp(l->face, face) == 0 && l->text_color == color &&
         l->size == size && l->weight == weight;
}

// Only the low byte of the coverage counts. Coverage 128 at alpha 128 gives (16384 + 127) / 255 =
// 64, so pure red becomes the premultiplied 0x40400000.
uint32_t mask_pixel(uint32_t coverage, uint32_t color, uint32_t alpha) {
  const uint32_t c = ((coverage & 0xFF) * alpha + 127) / 255;
  if (c == 0) return 0;
  if (c == 255) return 0xFF000000u | (color & 0xFFFFFF);
  return vn_fb_premultiply(c << 24 | (color & 0xFFFFFF));
}

// Scaling alpha along with the colours keeps a premultiplied pixel premultiplied; at alpha 255 it
// comes back unchanged.
uint32_t color_pixel(uint32_t s, uint32_t alpha) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) out |= ((((s >> shift) & 0xFF) * alpha + 127) / 255) << shift;
  return out;
}

// The layer's pixels from the scratch surface (or cleared), changed ones
// only; their bounds join the dirty rectangle and are damaged.
void write_mask(vn_layer* l, source_kind kind, const vn_image& scratch, uint32_t color) {
  const uint32_t alpha = color >> 24;
  // Inside out, so that the first changed pixel sets every edge.
  vnp_rect changed{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (int32_t y = 0; y < l->height; y++) {
    uint32_t* row = l->pixels + int64_t{y} * l->width;
    // Rows step by the scratch surface's own width, which need not be the layer's.
    const uint32_t* src = kind == NO_SOURCE ? nullptr : scratch.pixels + int64_t{y} * scratch.width;
    for (int32_t x = 0; x < l->width; x++) {
      const uint32_t p = kind == NO_SOURCE     ? 0
                         : kind == MASK_SOURCE ? mask_pixel(src[x], color, alpha)
                                               : color_pixel(src[x], alpha);
      if (p == row[x]) continue;
      row[x] = p;
      if (x < changed.left) changed.left = x;
      if (x >= changed.right) changed.right = x + 1;
      if (y < changed.top) changed.top = y;
      // Rows are visited downwards, so the bottom edge needs no comparison.
      changed.bottom = y + 1;
    }
  }
  if (changed.left >= changed.right) return;
  // An empty dirty rectangle is replaced, not joined: {0,0,0,0} joined with {10,5,20,15} would
  // grow to {0,0,20,15}.
  const vnp_rect& d = l->dirty;
  l->dirty = d.left >= d.right || d.top >= d.bottom
                 ? changed
                 : vnp_rect{d.left < changed.left ? d.left : changed.left, d.top < changed.top ? d.top : changed.top,
                            d.right > changed.right ? d.right : changed.right,
                            d.bottom > changed.bottom ? d.bottom : changed.bottom};
  // The dirty rectangle is already recorded here, because the pixels did change; only the damage
  // is pointless for an invisible layer.
  if (l->opacity == 0) return;
  const vnp_rect& c = l->clip;
  // Clipped in the layer's coordinates, then moved by its position into the framebuffer's.
  const vnp_rect s{changed.left > c.left ? changed.left : c.left, changed.top > c.top ? changed.top : c.top,
                   changed.right < c.right ? changed.right : c.right,
                   changed.bottom < c.bottom ? changed.bottom : c.bottom};
  if (s.left < s.right && s.top < s.bottom)
    vn_fb_layer_damage({l->x + s.left, l->y + s.top, l->x + s.right, l->y + s.bottom});
}

// The text drawn white on black into the scratch surface: its blue byte is
// the coverage.
bool render_mask(vn_layer* l, vn_font_slot* slot, const char16_t* wide, int32_t length) {
  if (!vn_fb_text_scratch_ensure(l->width, l->height)) return false;
  const vn_image& s = vn_fb_current_window()->text_scratch;
  // What an earlier text left behind would count as coverage, so the layer's part of the surface
  // is cleared first.
  for (int32_t y = 0; y < l->height; y++) memset(s.pixels + int64_t{y} * s.width, 0, size_t{4} * l->width);
  const vnp_text_target t{s.pixels, s.width, s.height, int64_t{s.width} * 4};
  const vnp_text_rect clip{0, 0, l->width, l->height};
  return vnp_text_draw(slot->font, wide, length, t, 0, 0, 0xFFFFFF, &clip);
}

}  // namespace

// Returns 0 when the text is set or already the same, -1 for bad arguments or a failed conversion,
// and -2 when copying or rendering fails. The layer is touched only after every step that can
// fail, so an error leaves its old text and pixels in place.
VN_API int64_t vn_fb_layer_text_set(int64_t id, const char* text, int64_t color, int64_t size, int64_t weight,
                                    const char* face) {
  if (!vn_fb_current_window()->open || text == nullptr || color < 0 || color > 0xFFFFFFFF || size < 1 || size > 512 ||
      weight < 100 || weight > 900)
    return -1;
  vn_layer* l = vn_fb_layer_find(id);
  if (l == nullptr || l->kind != VN_LAYER_TEXT) return -1;
  if (face == nullptr || face[0] == 0) face = "Segoe UI";
  const size_t n = strnlen(text, kMaxText + 1);
  // strpbrk runs last, once the text is known to end within the limit.
  if (n > kMaxText || strnlen(face, kMaxFace + 1) > kMaxFace || strpbrk(text, "\r\n\t") != nullptr) return -1;
  const uint32_t c = static_cast<uint32_t>(color);
  if (same_text(l, text, c, static_cast<int32_t>(size), static_cast<int32_t>(weight), face)) return 0;
  char16_t wide_face[kFaceUnits];
  char16_t* wide = vn_fb_wide_from_utf8(text);
  // A face of up to 128 bytes can still fail here, when it does not fit the 32 units.
  if (wide == nullptr || vn_fb_utf16_from_utf8(face, strlen(face), wide_face, kFaceUnits) < 0) {
    free(wide);
    return -1;
  }
  char* text_copy = copy(text);
  char* face_copy = copy(face);
  int64_t result = 0;
  // Stays so for an empty text or a fully transparent colour: write_mask then clears the layer and
  // the call succeeds.
  source_kind kind = NO_SOURCE;
  if (text_copy == nullptr || face_copy == nullptr) {
    result = -2;
  } else if (n != 0 && (c >> 24) != 0) {
    int32_t length = 0;
    while (wide[length] != 0) length++;
    vn_font_slot* slot = vn_fb_font_cache_get(face, size, weight);
    const vnp_text_rect area{0, 0, l->width, l->height};
    // Colour glyphs come first; when they are not needed or fail, the mask is drawn instead. Both
    // leave their result in the window's text_scratch.
    if (vn_fb_color_text_needed(wide, face) && vn_fb_color_text_render(wide, length, face, static_cast<int32_t>(size),
                                                                       static_cast<int32_t>(weight), area, 0, 0, c))
      kind = COLOR_SOURCE;
    else if (slot != nullptr && render_mask(l, slot, wide, length))
      kind = MASK_SOURCE;
    else
      result = -2;
  }
  free(wide);
  if (result != 0) {
    free(text_copy);
    free(face_copy);
    return result;
  }
  write_mask(l, kind, vn_fb_current_window()->text_scratch, c);
  free(l->text);
  free(l->face);
  // The layer owns the copies from here on; layer_destroy or vn_fb_layer_table_free releases them.
  l->text = text_copy;
  l->face = face_copy;
  l->size = static_cast<int32_t>(size);
  l->weight = static_cast<int32_t>(weight);
  l->text_color = c;
  return 0;
}
