// The rich edit's runs on the screen: each in its face, size and weight,
// measured for the edit's layout and drawn on a common baseline in its
// colour, with underline and strike-out.  Italic runs are drawn upright:
// the text engine opens faces by family and weight only.
#include <cstring>

#include "desktop/controls_rich.h"
#include "platform/text.h"

namespace {

// A face name in UTF-8 for fontconfig.
void face_utf8(const char16_t* face, char* out) {
  int32_t k = 0;
  // Each UTF-16 unit is encoded by itself, for example 0xE9 becomes the bytes C3 A9. Surrogate
  // halves match no branch and are dropped from the name.
  for (int32_t i = 0; i < kVnRtfFace && face[i] != 0; i++) {
    const char16_t u = face[i];
    if (u < 0x80) {
      out[k++] = static_cast<char>(u);
    } else if (u < 0x800) {
      out[k++] = static_cast<char>(0xC0 | u >> 6);
      out[k++] = static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0xD800 || u > 0xDFFF) {
      out[k++] = static_cast<char>(0xE0 | u >> 12);
      out[k++] = static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out[k++] = static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  out[k] = 0;
}

int32_t pixels(int32_t twips, int32_t dpi) {
  // A twip is 1/1440 inch, so 240 twips at 96 DPI give 16 pixels. A DPI of zero or less counts as
  // 96.
  const int32_t px = vnp_mul_div(twips, dpi > 0 ? dpi : 96, 1440);
  return px < 1 ? 1 : px > 512 ? 512 : px;
}

// Calls f(format, from, to) for each piece of units [a, b) that one run holds.
template <typename F>
void each_piece(const vn_rtf_doc& d, int32_t a, int32_t b, F f) {
  // Run lengths are summed from the document's start to find where each run begins. With runs of 5
  // and 7 units, [3, 8) gives f the pieces [3, 5) and [5, 8).
  int32_t at = 0;
  for (int32_t i = 0; i < d.count && at < b; at += d.runs[i++].length) {
    const int32_t lo = at > a ? at : a, hi = at + d.runs[i].length < b ? at + d.runs[i].length : b;
    if (lo < hi) f(d.runs[i].format, lo, hi);
  }
}

}  // namespace

// The cache keeps ownership of the font returned, and a later call may close it to reuse its slot.
// Callers therefore fetch it again for each piece and don't store it.
vnp_font* vnp_rich_font(vnp_rich_state* r, const vn_rtf_format& f, int32_t dpi) {
  char face[kVnRtfFace * 3];
  face_utf8(f.face, face);
  const int32_t size = pixels(f.twips, dpi), weight = (f.effects & VN_RTF_BOLD) ? 700 : 400;
  const bool italic = (f.effects & VN_RTF_ITALIC) != 0;
  vnp_rich_fonts& c = r->fonts;
  vnp_rich_font_slot* oldest = &c.fonts[0];
  for (vnp_rich_font_slot& k : c.fonts) {
    // The key holds pixels, not twips and DPI, so formats that come to the same size share a font.
    // Colour, underline and strike-out play no part in it.
    if (k.font != nullptr && k.size == size && k.weight == weight && k.italic == italic && strcmp(k.face, face) == 0) {
      k.used = ++c.clock;
      return k.font;
    }
    // The clock is raised before it is stored, so a zeroed slot counts as older than one just used
    // and is filled first.
    if (k.used < oldest->used) oldest = &k;
  }
  if (!vnp_text_libraries_load()) return nullptr;
  vnp_font* font = vnp_font_open(face[0] != 0 ? face : "sans-serif", size, weight, italic);
  if (font == nullptr) return nullptr;
  // The old font goes only once the new one is open; a failed open leaves the cache as it was.
  if (oldest->font != nullptr) vnp_font_close(oldest->font);
  memcpy(oldest->face, face, sizeof face);
  oldest->size = size;
  oldest->weight = weight;
  oldest->italic = italic;
  oldest->font = font;
  oldest->used = ++c.clock;
  return font;
}

// Fills out with to - from + 1 pen positions relative to `from`. On false, the entries may be only
// partly filled.
bool vnp_rich_advances(const vnp_edit_state* e, int32_t dpi, int32_t from, int32_t to, int32_t* out) {
  out[0] = 0;
  bool ok = true;
  int32_t base = 0;
  each_piece(e->rich->doc, from, to, [&](const vn_rtf_format& f, int32_t lo, int32_t hi) {
    vnp_font* font = ok ? vnp_rich_font(e->rich, f, dpi) : nullptr;
    int32_t* o = out + (lo - from);
    ok = font != nullptr && vnp_text_advances(font, e->text.units + lo, hi - lo, o);
    if (!ok) return;
    // A run is measured from its own start, so the width before it is added: runs 20 and 15 pixels
    // wide end at 20 and 35.
    for (int32_t i = 0; i <= hi - lo; i++) o[i] += base;
    base = o[hi - lo];
  });
  return ok;
}

int32_t vnp_rich_line_height(const vnp_edit_state* e, int32_t dpi, int32_t* ascent) {
  vnp_rich_state* r = e->rich;
  if (!r->metrics_valid || r->metrics_dpi != dpi) {
    int32_t above = 0, below = 0;
    auto measure = [&](const vn_rtf_format& f) {
      const vnp_font* font = vnp_rich_font(e->rich, f, dpi);
      const int32_t a = font != nullptr ? vnp_font_ascent(font) : pixels(f.twips, dpi);
      const int32_t d = font != nullptr ? vnp_font_height(font) - a : 0;
      // The two maxima may come from different runs: 12 above with 4 below, and 10 above with 6
      // below, make a line of 18.
      if (a > above) above = a;
      if (d > below) below = d;
    };
    // An empty document's line is as tall as what would be typed there.
    measure(r->base);
    for (int32_t i = 0; i < r->doc.count; i++) measure(r->doc.runs[i].format);
    r->line_height = above + below > 0 ? above + below : 1;
    r->ascent = above;
    r->metrics_dpi = dpi;
    r->metrics_valid = true;
  }
  if (ascent != nullptr) *ascent = r->ascent;
  return r->line_height;
}

void vnp_rich_draw(const vnp_edit_state* e, int32_t dpi, const vnp_canvas& cv, int32_t a, int32_t b, int32_t x,
                   int32_t y, uint32_t color, uint32_t automatic, const vnp_rect& clip) {
  int32_t line_ascent = 0;
  // Called for the ascent, which it measures again if the format or DPI changed.
  vnp_rich_line_height(e, dpi, &line_ascent);
  const int32_t* pen = e->layout.x;
  const vnp_text_target target{cv.pixels, cv.width, cv.height, cv.pitch};
  const vnp_text_rect c{clip.left, clip.top, clip.right, clip.bottom};
  each_piece(e->rich->doc, a, b, [&](const vn_rtf_format& f, int32_t lo, int32_t hi) {
    vnp_font* font = vnp_rich_font(e->rich, f, dpi);
    if (font == nullptr) return;
    // A run's own colour shows only when the caller asks for the automatic one; any other colour
    // given overrides it.
    const uint32_t ink = color == automatic && f.colour >= 0 ? static_cast<uint32_t>(f.colour) : color;
    const int32_t ascent = vnp_font_ascent(font), left = x + pen[lo] - pen[a], right = x + pen[hi] - pen[a];
    const int32_t baseline = y + line_ascent;
    // Text is placed by its top, so in a line with ascent 20 a font with ascent 12 starts 8 pixels
    // down.
    vnp_text_draw(font, e->text.units + lo, hi - lo, target, int64_t{left} + cv.origin.x,
                  int64_t{baseline - ascent} + cv.origin.y, ink, &c);
    const int32_t thick = ascent / 12 > 1 ? ascent / 12 : 1;
    if (f.effects & VN_RTF_UNDERLINE)
      vnp_edit_fill(cv, {left, baseline + thick, right, baseline + 2 * thick}, clip, ink);
    if (f.effects & VN_RTF_STRIKE) {
      const int32_t mid = baseline - ascent * 3 / 10;
      vnp_edit_fill(cv, {left, mid, right, mid + thick}, clip, ink);
    }
  });
}

void vnp_rich_fonts_close(vnp_rich_state* r) {
  for (vnp_rich_font_slot& k : r->fonts.fonts)
    if (k.font != nullptr) vnp_font_close(k.font);
  // Clearing the slots keeps a later lookup from returning a closed font.
  r->fonts = {};
}
