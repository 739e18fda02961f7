// Glyph coverage rendered by FreeType once per face and kept, and drawing a
// shaped run by blending that coverage into 32-bit pixels.
#include <cstdlib>
#include <cstring>

#include "platform/text/engine.h"

namespace {

uint32_t hash(uint32_t id) { return id * 2654435761u; }

// The capacity starts at 256 and doubles, so it stays a power of two and cap - 1 works as a mask.
// Growing moves the records, so a vnp_glyph pointer from an earlier call is no longer valid.
bool grow(vnp_text_face* face) {
  const uint32_t cap = face->glyph_cap == 0 ? 256 : face->glyph_cap * 2;
  auto* slots = static_cast<vnp_glyph*>(calloc(cap, sizeof(vnp_glyph)));
  if (slots == nullptr) return false;
  for (uint32_t i = 0; i < face->glyph_cap; i++) {
    const vnp_glyph& g = face->glyphs[i];
    if (g.id == 0) continue;
    uint32_t at = hash(g.id) & (cap - 1);
    while (slots[at].id != 0) at = (at + 1) & (cap - 1);
    // The copy takes the coverage pointer along; only the old array is freed afterwards, not the
    // coverage.
    slots[at] = g;
  }
  free(face->glyphs);
  face->glyphs = slots;
  face->glyph_cap = cap;
  return true;
}

// Slant and synthetic bold change the outline, so both must come before FT_Render_Glyph turns it
// into a bitmap.
bool render(vnp_text_face* face, uint32_t glyph, vnp_glyph* out) {
  FT_Face ft = face->ft;
  if (vnp_t.FT_Load_Glyph(ft, glyph, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP) != 0) return false;
  FT_GlyphSlot slot = ft->glyph;
  if (face->sheared && slot->format == FT_GLYPH_FORMAT_OUTLINE)
    vnp_t.FT_Outline_Transform(&slot->outline, &face->shear);
  if (face->embolden && slot->format == FT_GLYPH_FORMAT_OUTLINE)
    vnp_t.FT_Outline_Embolden(&slot->outline, face->bold_strength);
  if (slot->format != FT_GLYPH_FORMAT_BITMAP && vnp_t.FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return false;
  const FT_Bitmap& b = slot->bitmap;
  if (b.pixel_mode != FT_PIXEL_MODE_GRAY && b.width != 0) return false;
  out->left = static_cast<int16_t>(slot->bitmap_left);
  out->top = static_cast<int16_t>(slot->bitmap_top);
  out->width = static_cast<uint16_t>(b.width);
  out->rows = static_cast<uint16_t>(b.rows);
  out->coverage = nullptr;
  if (b.width == 0 || b.rows == 0) return true;
  // FreeType reuses the slot at the next load, so the coverage is copied out. Rows are packed to
  // the glyph's width, dropping the padding of pitch, and the drawing loops count on that.
  out->coverage = static_cast<uint8_t*>(malloc(size_t{b.width} * b.rows));
  if (out->coverage == nullptr) return false;
  for (unsigned int y = 0; y < b.rows; y++)
    memcpy(out->coverage + size_t{y} * b.width, b.buffer + int64_t{y} * b.pitch, b.width);
  return true;
}

// (pixel x (255 - a) + colour x a + 127) / 255 in each channel; the
// pixel's alpha byte stays.  Red and blue share one multiply in 16-bit
// lanes, and the division is exact as (t + (t >> 8)) >> 8 with t = v + 128
// for every v up to 255 x 255.
uint32_t blend(uint32_t p, uint32_t color, uint32_t a) {
  uint32_t rb = (p & 0xFF00FFu) * (255 - a) + (color & 0xFF00FFu) * a + 0x800080u;
  rb = ((rb + ((rb >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu;
  uint32_t g = ((p >> 8) & 0xFF) * (255 - a) + ((color >> 8) & 0xFF) * a + 0x80;
  g = ((g + (g >> 8)) >> 8) & 0xFF;
  return (p & 0xFF000000u) | rb | g << 8;
}

}  // namespace

const vnp_glyph* vnp_text_glyph(vnp_text_face* face, uint32_t glyph) {
  // The table is kept at most half full, so the probing below always meets a free slot and ends.
  // The first call finds 0 >= 0 and allocates; the 129th glyph doubles 256 to 512.
  if (face->glyph_count * 2 >= face->glyph_cap && !grow(face)) return nullptr;
  const uint32_t id = glyph + 1, mask = face->glyph_cap - 1;
  uint32_t at = hash(id) & mask;
  while (face->glyphs[at].id != 0) {
    if (face->glyphs[at].id == id) return &face->glyphs[at];
    at = (at + 1) & mask;
  }
  vnp_glyph g{};
  // A failure is not recorded: the slot stays free and the glyph is tried again at the next call.
  if (!render(face, glyph, &g)) return nullptr;
  g.id = id;
  face->glyphs[at] = g;
  face->glyph_count++;
  return &face->glyphs[at];
}

bool vnp_text_draw(vnp_font* f, const char16_t* text, int32_t length, const vnp_text_target& t, int64_t x, int64_t y,
                   uint32_t color, const vnp_text_rect* clip) {
  const vnp_shaped* glyphs = nullptr;
  const int32_t n = vnp_text_shape(vnp_text_self(), f, text, length, &glyphs);
  if (n < 0) return false;
  vnp_text_rect c{0, 0, t.width, t.height};
  if (clip != nullptr) {
    c = {clip->left > 0 ? clip->left : 0, clip->top > 0 ? clip->top : 0, clip->right < t.width ? clip->right : t.width,
         clip->bottom < t.height ? clip->bottom : t.height};
  }
  // With the top byte cleared, the colour can be or-ed in without touching the target's alpha,
  // which this function leaves as it was.
  color &= 0xFFFFFF;
  const int64_t baseline = y + f->ascent;
  int64_t pen = x;
  // Past the clip's right edge by an em nothing more can show.
  for (int32_t i = 0; i < n && pen < c.right + f->size; i++) {
    const vnp_shaped& s = glyphs[i];
    vnp_text_face* face = vnp_text_face_of(f, s.face);
    const vnp_glyph* g = face != nullptr ? vnp_text_glyph(face, s.glyph) : nullptr;
    // A glyph that is empty or cannot be had draws nothing, but the pen still advances, so the
    // rest of the run keeps its place.
    if (g != nullptr && g->coverage != nullptr) {
      const int64_t gx = pen + s.x_offset + g->left, gy = baseline - s.y_offset - g->top;
      const int64_t x0 = gx > c.left ? gx : c.left, x1 = gx + g->width < c.right ? gx + g->width : c.right;
      const int64_t y0 = gy > c.top ? gy : c.top, y1 = gy + g->rows < c.bottom ? gy + g->rows : c.bottom;
      for (int64_t py = y0; py < y1; py++) {
        // Biased by -gx so that the target's x indexes the row directly; the clipped x0 and x1
        // keep the index within the glyph's width.
        const uint8_t* cov = g->coverage + (py - gy) * g->width - gx;
        auto* row = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(t.pixels) + py * t.pitch);
        for (int64_t px = x0; px < x1; px++) {
          const uint32_t a = cov[px];
          if (a == 255)
            row[px] = (row[px] & 0xFF000000u) | color;
          else if (a != 0)
            row[px] = blend(row[px], color, a);
        }
      }
    }
    pen += s.advance;
  }
  return true;
}
