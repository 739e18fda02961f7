// Colour glyphs: the colour face's bitmaps (one strike of premultiplied
// BGRA pictures) scaled to the text's size, shaped by HarfBuzz's own
// OpenType functions (FreeType reports no em for a face of pictures), and
// laid out in one line with the greyscale glyphs of the text's font.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/text/engine.h"

namespace {

// A glyph picture scaled to one size, kept per face.
struct scaled_glyph {
  uint32_t glyph;  // 0: a free slot (ids are kept + 1)
  // The size is part of the key: one colour face serves fonts of several sizes, so the same glyph
  // may fill several slots.
  int32_t size;
  int32_t left, top;  // from the pen on the baseline, top upward
  int32_t width, rows;
  uint32_t* pixels;  // premultiplied, or null for an empty glyph
};

constexpr uint32_t kCacheSlots = 256;

// Characters that stay with the one before them: the zero-width joiner, variation selectors, the
// keycap mark, skin tones and tag characters. A run never starts at one that follows another
// character, so HarfBuzz sees the whole sequence.
bool joiner(uint32_t c) {
  return c == 0x200D || c == 0xFE0F || c == 0xFE0E || c == 0x20E3 || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         (c >= 0xE0020 && c <= 0xE007F);
}

bool regional(uint32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// U+FE0F and U+20E3 count here although they only follow other characters: they turn a plain base
// to colour, as in the digit 1 followed by both.
bool emoji(uint32_t c) {
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || c == 0xFE0F || c == 0x20E3 || c == 0x231A ||
         c == 0x231B || c == 0x23E9 || c == 0x23EA || c == 0x23F0 || c == 0x23F3 || c == 0x2B50 || c == 0x2B55;
}

// Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 and two units.
// An unpaired surrogate comes back as it is with one unit, so a caller stepping by units always
// moves on.
uint32_t scalar_at(const char16_t* t, int32_t n, int32_t i, int32_t* units) {
  const uint32_t c = t[i];
  *units = 1;
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
    *units = 2;
    return 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00);
  }
  return c;
}

}  // namespace

struct vnp_color_face {
  FT_Face ft;
  hb_face_t* hb_face;
  hb_font_t* hb;
  int32_t upem;
  int32_t ppem;  // of the strike
  scaled_glyph cache[kCacheSlots];
};

// A glyph of the layout: from the colour face (face -1) or a face of the
// font, at a pen position in pixels from the origin.
struct vnp_color_glyph {
  int32_t face;
  uint32_t glyph;
  int32_t x, y;  // y: upward from the baseline
};

struct vnp_color_layout {
  // Borrowed, as the font is: freeing the layout touches neither, but drawing reads both, so they
  // must outlive the last draw.
  vnp_color_face* cf;
  vnp_font* font;
  int32_t count, cap;
  vnp_color_glyph* glyphs;
};

namespace {

// The picture of a colour glyph at a pixel size: the strike's bitmap
// averaged over the area each target pixel covers.
bool scale_glyph(vnp_color_face* cf, uint32_t glyph, int32_t size, scaled_glyph* out) {
  if (vnp_t.FT_Load_Glyph(cf->ft, glyph, FT_LOAD_COLOR) != 0) return false;
  const FT_GlyphSlot slot = cf->ft->glyph;
  const FT_Bitmap& b = slot->bitmap;
  // With a strike of 128 and a size of 32, k is 0.25: a bitmap 130 wide becomes ceil(32.5) = 33
  // pixels, each covering four source columns.
  const double k = static_cast<double>(size) / cf->ppem;
  *out = {glyph + 1, size, 0, 0, 0, 0, nullptr};
  // A glyph without a picture, such as a space, is a success with null pixels, so it is cached
  // like the others.
  if (b.width == 0 || b.rows == 0) return true;
  if (b.pixel_mode != FT_PIXEL_MODE_BGRA) return false;
  const int32_t sw = static_cast<int32_t>(b.width), sh = static_cast<int32_t>(b.rows);
  const int32_t dw = static_cast<int32_t>(std::ceil(sw * k)), dh = static_cast<int32_t>(std::ceil(sh * k));
  out->left = static_cast<int32_t>(std::lround(slot->bitmap_left * k));
  out->top = static_cast<int32_t>(std::lround(slot->bitmap_top * k));
  out->width = dw;
  out->rows = dh;
  // Columns first into floats, then rows.
  auto* wide = static_cast<float*>(calloc(static_cast<size_t>(dw) * sh * 4, sizeof(float)));
  out->pixels = static_cast<uint32_t*>(calloc(static_cast<size_t>(dw) * dh, 4));
  if (wide == nullptr || out->pixels == nullptr) {
    free(wide);
    free(out->pixels);
    out->pixels = nullptr;
    return false;
  }
  const double step = 1.0 / k;
  for (int32_t i = 0; i < dw; i++) {
    // The last target pixel may reach past the bitmap, so its span is cut at the edge. For 130
    // columns at k = 0.25, pixel 32 covers only 128 to 130; its weights add up to 0.5 and the edge
    // fades instead of reading outside.
    const double x0 = i * step, x1 = std::fmin((i + 1) * step, sw);
    for (int32_t sx = static_cast<int32_t>(x0); sx < x1 && sx < sw; sx++) {
      // The overlap of a source column with the target pixel, times k, so that the weights of a
      // full pixel add up to 1. It holds for enlarging too: at k = 2 a pixel covers half a column,
      // and 0.5 x 2 is 1.
      const float wgt = static_cast<float>((std::fmin(sx + 1.0, x1) - std::fmax(sx, x0)) * k);
      for (int32_t y = 0; y < sh; y++) {
        const uint8_t* p = b.buffer + int64_t{y} * b.pitch + int64_t{sx} * 4;
        float* acc = wide + (int64_t{y} * dw + i) * 4;
        for (int c = 0; c < 4; c++) acc[c] += wgt * p[c];
      }
    }
  }
  for (int32_t j = 0; j < dh; j++) {
    const double y0 = j * step, y1 = std::fmin((j + 1) * step, sh);
    float acc[4 * 1024];
    // Keeps the sums within the stack buffer. Columns past 1024 keep the zeros from calloc, which
    // are transparent.
    const int32_t n = dw < 1024 ? dw : 1024;
    memset(acc, 0, sizeof(float) * 4 * static_cast<size_t>(n));
    for (int32_t sy = static_cast<int32_t>(y0); sy < y1 && sy < sh; sy++) {
      const float wgt = static_cast<float>((std::fmin(sy + 1.0, y1) - std::fmax(sy, y0)) * k);
      const float* row = wide + int64_t{sy} * dw * 4;
      for (int32_t i = 0; i < n * 4; i++) acc[i] += wgt * row[i];
    }
    for (int32_t i = 0; i < n; i++) {
      uint32_t px = 0;
      for (int c = 0; c < 4; c++) {
        const float v = std::fmin(acc[i * 4 + c], 255.0f) + 0.5f;
        // The channels keep the bitmap's byte order, blue lowest and alpha highest, which is where
        // over() looks for alpha. The cap at 255 before the half is added keeps float error from
        // spilling into the next channel.
        px |= static_cast<uint32_t>(v) << (c * 8);
      }
      out->pixels[int64_t{j} * dw + i] = px;
    }
  }
  free(wide);
  return true;
}

// The result points into the cache, and a later call may free its pixels to reuse the slot.
// Callers must be done with one picture before they ask for the next.
const scaled_glyph* colour_glyph(vnp_color_face* cf, uint32_t glyph, int32_t size) {
  uint32_t at = ((glyph + 1) * 2654435761u ^ static_cast<uint32_t>(size) * 40503u) & (kCacheSlots - 1);
  for (uint32_t probe = 0; probe < 8; probe++, at = (at + 1) & (kCacheSlots - 1)) {
    scaled_glyph& g = cf->cache[at];
    if (g.glyph == glyph + 1 && g.size == size) return &g;
    if (g.glyph == 0) break;
  }
  // A full neighbourhood gives its first slot up.
  scaled_glyph& slot = cf->cache[at];
  free(slot.pixels);
  slot = {};
  if (!scale_glyph(cf, glyph, size, &slot)) {
    // scale_glyph writes the key before it can fail; left in place, the next lookup would take the
    // unfinished entry for a good one.
    slot = {};
    return nullptr;
  }
  return &slot;
}

bool push(vnp_color_layout* l, const vnp_color_glyph& g) {
  if (l->count == l->cap) {
    const int32_t cap = l->cap == 0 ? 32 : l->cap * 2;
    auto* a = static_cast<vnp_color_glyph*>(realloc(l->glyphs, sizeof(vnp_color_glyph) * static_cast<size_t>(cap)));
    // The old array still belongs to the layout when realloc fails, and vnp_color_layout_free
    // releases it.
    if (a == nullptr) return false;
    l->glyphs = a;
    l->cap = cap;
  }
  l->glyphs[l->count++] = g;
  return true;
}

// Units [start, end) from the colour face; the pen advances.
bool shape_colour(vnp_color_layout* l, const char16_t* text, int32_t length, int32_t start, int32_t end, int64_t* pen) {
  vnp_color_face* cf = l->cf;
  const int32_t size = l->font->size;
  unsigned int n = 0;
  const hb_glyph_info_t* info = nullptr;
  const hb_glyph_position_t* pos = nullptr;
  if (!vnp_text_hb_shape(vnp_text_self(), cf->hb, text, length, start, end, &n, &info, &pos)) return false;
  // Positions come in font units, HarfBuzz's default scale, and are rounded one by one to whole
  // pixels: an advance of 2550 with 2048 units per em at size 16 is 19.9, so 20.
  auto px = [&](hb_position_t v) {
    return static_cast<int32_t>(std::lround(static_cast<double>(v) * size / cf->upem));
  };
  for (unsigned int i = 0; i < n; i++) {
    if (!push(l, {-1, info[i].codepoint, static_cast<int32_t>(*pen) + px(pos[i].x_offset), px(pos[i].y_offset)}))
      return false;
    *pen += px(pos[i].x_advance);
  }
  return true;
}

// Units [start, end) from the font, as the greyscale engine shapes them.
bool shape_grey(vnp_color_layout* l, const char16_t* text, int32_t start, int32_t end, int64_t* pen) {
  const vnp_shaped* s = nullptr;
  const int32_t n = vnp_text_shape(vnp_text_self(), l->font, text + start, end - start, &s);
  if (n < 0) return false;
  // The shaped glyphs live until the next shaping: copied at once.
  for (int32_t i = 0; i < n; i++) {
    if (!push(l, {s[i].face, s[i].glyph, static_cast<int32_t>(*pen) + s[i].x_offset, s[i].y_offset})) return false;
    *pen += s[i].advance;
  }
  return true;
}

// Where a glyph's picture lies from the origin, and its pixels: colour
// (premultiplied words) or coverage bytes.
struct placed {
  int64_t x, y;
  int32_t width, rows;
  const uint32_t* colour;
  const uint8_t* coverage;
};

// Turns positions measured upward from the baseline into ones measured downward from the top of
// the line: with an ascent of 15, a picture whose top is 12 starts at y = 3. A glyph that cannot
// be had fails the whole layout or draw.
bool place(vnp_color_layout* l, const vnp_color_glyph& g, placed* out) {
  const int64_t baseline = l->font->ascent;
  if (g.face < 0) {
    const scaled_glyph* s = colour_glyph(l->cf, g.glyph, l->font->size);
    if (s == nullptr) return false;
    *out = {int64_t{g.x} + s->left, baseline - g.y - s->top, s->width, s->rows, s->pixels, nullptr};
    return true;
  }
  vnp_text_face* face = vnp_text_face_of(l->font, g.face);
  const vnp_glyph* c = face != nullptr ? vnp_text_glyph(face, g.glyph) : nullptr;
  if (c == nullptr) return false;
  *out = {int64_t{g.x} + c->left, baseline - g.y - c->top, c->width, c->rows, nullptr, c->coverage};
  return true;
}

// (v + 127) / 255 in each 16-bit lane of a pair.
inline uint32_t div255_pair(uint32_t v) {
  v += 0x00800080u;
  return ((v + ((v >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}

// Premultiplied source-over: d = s + d x (255 - alpha of s) / 255.
inline uint32_t over(uint32_t s, uint32_t d) {
  const uint32_t k = 255 - (s >> 24);
  return s + (div255_pair((d & 0x00FF00FFu) * k) | div255_pair((d >> 8 & 0x00FF00FFu) * k) << 8);
}

}  // namespace

// Walks fontconfig's sorted list and keeps the first face that says it is coloured, has a strike
// and opens in both libraries. The face is made in the calling thread's FreeType library, so it
// belongs to that thread.
vnp_color_face* vnp_color_face_open() {
  vnp_text_engine* e = vnp_text_self();
  FcConfig* cfg = vnp_text_config();
  if (e == nullptr || cfg == nullptr) return nullptr;
  FcPattern* request = vnp_t.FcPatternCreate();
  if (request == nullptr) return nullptr;
  vnp_t.FcPatternAddBool(request, FC_COLOR, FcTrue);
  vnp_t.FcConfigSubstitute(cfg, request, FcMatchPattern);
  vnp_t.FcDefaultSubstitute(request);
  FcResult result;
  FcFontSet* set = vnp_t.FcFontSort(cfg, request, FcFalse, nullptr, &result);
  vnp_t.FcPatternDestroy(request);
  if (set == nullptr) return nullptr;
  vnp_color_face* cf = nullptr;
  for (int i = 0; i < set->nfont && cf == nullptr; i++) {
    FcBool colour = FcFalse;
    FcChar8* file = nullptr;
    int index = 0;
    FcPattern* p = set->fonts[i];
    // Colour in the request is only a preference and the sorted list holds other faces too, so
    // each one is asked. The file name belongs to the pattern, which is why the set is destroyed
    // only after the loop.
    if (vnp_t.FcPatternGetBool(p, FC_COLOR, 0, &colour) != FcResultMatch || !colour ||
        vnp_t.FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch)
      continue;
    vnp_t.FcPatternGetInteger(p, FC_INDEX, 0, &index);
    FT_Face ft = nullptr;
    if (vnp_t.FT_New_Face(e->ft, reinterpret_cast<const char*>(file), index, &ft) != 0) continue;
    // Pictures in strikes only: the largest strike, scaled by hand (the
    // face refuses other pixel sizes).
    int best = -1;
    for (int s = 0; s < ft->num_fixed_sizes; s++)
      if (best < 0 || ft->available_sizes[s].y_ppem > ft->available_sizes[best].y_ppem) best = s;
    hb_blob_t* blob = best >= 0 && vnp_t.FT_Select_Size(ft, best) == 0
                          ? vnp_t.hb_blob_create_from_file(reinterpret_cast<const char*>(file))
                          : nullptr;
    hb_face_t* hf = blob != nullptr ? vnp_t.hb_face_create(blob, static_cast<unsigned>(index)) : nullptr;
    // The HarfBuzz face holds its own reference to the blob, so ours can go whether or not the
    // face is usable.
    if (blob != nullptr) vnp_t.hb_blob_destroy(blob);
    const int32_t upem = hf != nullptr ? static_cast<int32_t>(vnp_t.hb_face_get_upem(hf)) : 0;
    const int32_t ppem = ft->size != nullptr ? ft->size->metrics.y_ppem : 0;
    // The allocation comes last in the condition: cf stays null unless all else succeeded, and
    // null is what lets the loop try the next face. The zeroed memory also marks every cache slot
    // free.
    if (hf == nullptr || upem <= 0 || ppem <= 0 ||
        (cf = static_cast<vnp_color_face*>(calloc(1, sizeof(vnp_color_face)))) == nullptr) {
      if (hf != nullptr) vnp_t.hb_face_destroy(hf);
      vnp_t.FT_Done_Face(ft);
      continue;
    }
    cf->ft = ft;
    cf->hb_face = hf;
    cf->hb = vnp_t.hb_font_create(hf);
    vnp_t.hb_ot_font_set_funcs(cf->hb);
    cf->upem = upem;
    cf->ppem = ppem;
  }
  vnp_t.FcFontSetDestroy(set);
  return cf;
}

void vnp_color_face_close(vnp_color_face* cf) {
  if (cf == nullptr) return;
  for (scaled_glyph& g : cf->cache) free(g.pixels);
  vnp_t.hb_font_destroy(cf->hb);
  vnp_t.hb_face_destroy(cf->hb_face);
  vnp_t.FT_Done_Face(cf->ft);
  free(cf);
}

// Splits the text into runs, shapes them with one shared pen, then places each glyph to measure
// the ink. The ink box is left, top, right and bottom from the line's top left corner. Both
// results are written only on success.
vnp_color_layout* vnp_color_layout_make(vnp_color_face* cf, vnp_font* f, const char16_t* text, int32_t length,
                                        int32_t* width, int32_t ink[4]) {
  if (cf == nullptr || f == nullptr || vnp_text_self() == nullptr || length < 1) return nullptr;
  auto* l = static_cast<vnp_color_layout*>(calloc(1, sizeof(vnp_color_layout)));
  if (l == nullptr) return nullptr;
  l->cf = cf;
  l->font = f;
  int64_t pen = 0;
  bool ok = true;
  // Clusters: a character with what joins it; runs of clusters of one kind.
  int32_t run_start = 0, run_colour = -1;
  // The extra pass at i == length closes the last run. For a letter, a two-unit emoji and a
  // letter, the kinds are 0, 1, 0 and -2, and the runs [0, 1), [1, 3) and [3, 4) are shaped at i =
  // 1, 3 and 4.
  for (int32_t i = 0; i <= length && ok;) {
    int32_t end = i, units = 0;
    bool colour = false;
    if (i < length) {
      const uint32_t base = scalar_at(text, length, i, &units);
      end = i + units;
      colour = emoji(base);
      uint32_t previous = base;
      while (end < length) {
        const uint32_t c = scalar_at(text, length, end, &units);
        // Two regional indicators make one flag. Each takes two units, so only the one at i + 2
        // may join the base; four in a row become two flags.
        const bool pair = regional(previous) && regional(c) && previous == base && end == i + 2;
        if (!joiner(c) && previous != 0x200D && !pair) break;
        colour = colour || emoji(c);
        previous = c;
        end += units;
      }
      hb_codepoint_t g = 0;
      // A colour face without the base character sends the whole cluster to the text's font.
      colour = colour && vnp_t.hb_font_get_nominal_glyph(cf->hb, base, &g);
    }
    // The starting value -1 differs from every kind, so the first pass opens a run without shaping
    // anything.
    const int32_t kind = i < length ? colour : -2;
    if (kind != run_colour) {
      if (run_colour == 1) ok = shape_colour(l, text, length, run_start, i, &pen);
      if (run_colour == 0) ok = shape_grey(l, text, run_start, i, &pen);
      run_start = i;
      run_colour = kind;
    }
    if (i == length) break;
    i = end;
  }
  // The inked box from the glyphs' pictures.
  int64_t box[4] = {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  for (int32_t i = 0; i < l->count && ok; i++) {
    placed p{};
    if (!(ok = place(l, l->glyphs[i], &p)) || p.width == 0 || p.rows == 0) continue;
    box[0] = std::min(box[0], p.x);
    box[1] = std::min(box[1], p.y);
    box[2] = std::max(box[2], p.x + p.width);
    box[3] = std::max(box[3], p.y + p.rows);
  }
  if (!ok || pen > INT32_MAX) {
    vnp_color_layout_free(l);
    return nullptr;
  }
  *width = static_cast<int32_t>(pen);
  // With nothing inked the box still has its starting extremes, left beyond right, and becomes all
  // zeros.
  for (int i = 0; i < 4; i++) ink[i] = box[0] > box[2] ? 0 : static_cast<int32_t>(box[i]);
  return l;
}

void vnp_color_layout_free(vnp_color_layout* l) {
  if (l == nullptr) return;
  free(l->glyphs);
  free(l);
}

bool vnp_color_layout_draw(vnp_color_layout* l, const vnp_text_target& t, int64_t x, int64_t y, uint32_t color,
                           const vnp_text_rect& clip) {
  const vnp_text_rect c{std::max(clip.left, 0), std::max(clip.top, 0), std::min(clip.right, t.width),
                        std::min(clip.bottom, t.height)};
  const uint32_t ink = 0xFF000000u | (color & 0xFFFFFF);
  // Right of everything drawn so far the target is still clear: a picture
  // there is copied rather than blended (the same pixels, much faster).
  int64_t drawn_right = INT64_MIN;
  for (int32_t i = 0; i < l->count; i++) {
    placed p{};
    // The cache may have dropped a picture since the layout was made, so it can be scaled again
    // here. A failure at this point leaves the earlier glyphs drawn.
    if (!place(l, l->glyphs[i], &p)) return false;
    const int64_t gx = x + p.x, gy = y + p.y;
    const int64_t x0 = std::max<int64_t>(gx, c.left), x1 = std::min<int64_t>(gx + p.width, c.right);
    const int64_t y0 = std::max<int64_t>(gy, c.top), y1 = std::min<int64_t>(gy + p.rows, c.bottom);
    const bool clear = x0 >= drawn_right;
    if (x0 < x1 && y0 < y1) drawn_right = std::max(drawn_right, x1);
    for (int64_t py = y0; py < y1; py++) {
      auto* row = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(t.pixels) + py * t.pitch);
      // Shifted so that the target's own x indexes the picture: with gx = 10, a width of 20 and
      // the third row, off is 40 - 10 = 30, and x = 10 reads word 40, the row's first.
      const int64_t off = (py - gy) * p.width - gx;
      if (p.colour != nullptr && clear && x0 < x1) {
        // The copy writes transparent pixels too, so it equals blending only where the target is
        // still zero.
        memcpy(row + x0, p.colour + off + x0, static_cast<size_t>(x1 - x0) * 4);
      } else if (p.colour != nullptr) {
        const uint32_t* src = p.colour + off;
        for (int64_t px = x0; px < x1; px++) {
          const uint32_t s = src[px];
          // Alpha 255 would leave nothing of the target, and a zero word would change nothing, so
          // neither needs the multiplications.
          if (s >= 0xFF000000u)
            row[px] = s;
          else if (s != 0)
            row[px] = over(s, row[px]);
        }
      } else {
        const uint8_t* cov = p.coverage + off;
        for (int64_t px = x0; px < x1; px++) {
          // Coverage scales all four channels of the opaque ink, which makes a premultiplied
          // colour for over(): red at 128 becomes 0x80800000.
          const uint32_t a = cov[px];
          if (a == 255)
            row[px] = ink;
          else if (a != 0)
            row[px] =
                over(div255_pair((ink & 0x00FF00FFu) * a) | div255_pair((ink >> 8 & 0x00FF00FFu) * a) << 8, row[px]);
        }
      }
    }
  }
  return true;
}
