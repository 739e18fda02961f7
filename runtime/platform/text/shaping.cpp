// Shaping: a run split where the face that draws it changes (per-character
// fallback), each piece shaped by HarfBuzz in the context of the whole run,
// and every advance rounded to whole pixels so that measuring and drawing
// agree glyph by glyph.
#include <cstdlib>
#include <cstring>

#include "platform/text/engine.h"

namespace {

// 26.6 fixed point to whole pixels, halves up.
int32_t pixels(hb_position_t v) { return static_cast<int32_t>((v + 32) >> 6); }

// The scalar at `i` and the units it takes; a lone surrogate is U+FFFD.
uint32_t scalar_at(const char16_t* t, int32_t n, int32_t i, int32_t* units) {
  const uint32_t c = t[i];
  *units = 1;
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
    *units = 2;
    return 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00);
  }
  return c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c;
}

bool room(vnp_text_engine* e, uint32_t need) {
  if (need <= e->shaped_cap) return true;
  uint32_t cap = e->shaped_cap == 0 ? 64 : e->shaped_cap;
  while (cap < need) cap *= 2;
  auto* s = static_cast<vnp_shaped*>(realloc(e->shaped, cap * sizeof(vnp_shaped)));
  if (s == nullptr) return false;
  e->shaped = s;
  e->shaped_cap = cap;
  return true;
}

// Shapes units [start, end) with one face and appends the glyphs.
bool shape_piece(vnp_text_engine* e, vnp_font* f, int32_t face_no, const char16_t* text, int32_t length, int32_t start,
                 int32_t end, uint32_t* count) {
  vnp_text_face* face = vnp_text_face_of(f, face_no);
  if (face == nullptr || face->hb == nullptr) return false;
  unsigned int n = 0;
  const hb_glyph_info_t* info = nullptr;
  const hb_glyph_position_t* pos = nullptr;
  if (!vnp_text_hb_shape(e, face->hb, text, length, start, end, &n, &info, &pos) || !room(e, *count + n)) return false;
  for (unsigned int i = 0; i < n; i++)
    e->shaped[(*count)++] = {info[i].codepoint,
                             face_no,
                             pixels(pos[i].x_offset),
                             pixels(pos[i].y_offset),
                             pixels(pos[i].x_advance) + face->extra_advance,
                             static_cast<int32_t>(info[i].cluster)};
  return true;
}

}  // namespace

namespace {

uint32_t run_hash(const char16_t* text, int32_t length) {
  uint32_t h = 0x811C9DC5u;
  for (int32_t i = 0; i < length; i++) h = (h ^ text[i]) * 16777619u;
  return h;
}

// Keeps a copy of a run just shaped, in place of whatever had its entry.
void keep(vnp_shaped_run* r, uint32_t hash, const char16_t* text, int32_t length, const vnp_shaped* glyphs,
          int32_t count) {
  auto* t = static_cast<char16_t*>(malloc(static_cast<size_t>(length) * sizeof(char16_t) + 1));
  auto* g = static_cast<vnp_shaped*>(malloc(static_cast<size_t>(count) * sizeof(vnp_shaped) + 1));
  if (t == nullptr || g == nullptr) {
    free(t);
    free(g);
    return;
  }
  free(r->text);
  free(r->glyphs);
  if (length > 0) memcpy(t, text, static_cast<size_t>(length) * sizeof(char16_t));
  if (count > 0) memcpy(g, glyphs, static_cast<size_t>(count) * sizeof(vnp_shaped));
  *r = {hash, length, t, g, count};
}

int32_t shape(vnp_text_engine* e, vnp_font* f, const char16_t* text, int32_t length) {
  uint32_t count = 0;
  int32_t start = 0, face = -2;
  for (int32_t i = 0; i <= length;) {
    int32_t units = 1, here = -2;
    if (i < length) here = vnp_text_face_for(f, scalar_at(text, length, i, &units));
    if (here != face) {
      if (face >= 0 && !shape_piece(e, f, face, text, length, start, i, &count)) return -1;
      face = here;
      start = i;
    }
    i += units;
  }
  return static_cast<int32_t>(count);
}

}  // namespace

bool vnp_text_hb_shape(vnp_text_engine* e, hb_font_t* font, const char16_t* text, int32_t length, int32_t start,
                       int32_t end, unsigned* count, const hb_glyph_info_t** info, const hb_glyph_position_t** pos) {
  hb_buffer_t* b = e->buffer;
  vnp_t.hb_buffer_clear_contents(b);
  vnp_t.hb_buffer_add_utf16(b, reinterpret_cast<const uint16_t*>(text), length, static_cast<unsigned>(start),
                            end - start);
  vnp_t.hb_buffer_guess_segment_properties(b);
  vnp_t.hb_shape(font, b, nullptr, 0);
  if (!vnp_t.hb_buffer_allocation_successful(b)) return false;
  *info = vnp_t.hb_buffer_get_glyph_infos(b, count);
  *pos = vnp_t.hb_buffer_get_glyph_positions(b, nullptr);
  return true;
}

int32_t vnp_text_shape(vnp_text_engine* e, vnp_font* f, const char16_t* text, int32_t length,
                       const vnp_shaped** glyphs) {
  if (e == nullptr || f == nullptr || length < 0) return -1;
  if (length > kVnpRunMax) {
    // Shaping may move the buffer: it is read once the run is done.
    const int32_t n = shape(e, f, text, length);
    *glyphs = e->shaped;
    return n;
  }
  const uint32_t h = run_hash(text, length);
  vnp_shaped_run& r = f->runs[(h ^ (h >> 16)) % kVnpRunCache];
  if (r.text != nullptr && r.hash == h && r.length == length &&
      memcmp(r.text, text, static_cast<size_t>(length) * sizeof(char16_t)) == 0) {
    *glyphs = r.glyphs;
    return r.count;
  }
  const int32_t n = shape(e, f, text, length);
  *glyphs = e->shaped;
  if (n >= 0) keep(&r, h, text, length, e->shaped, n);
  return n;
}

void vnp_text_runs_free(vnp_font* f) {
  for (vnp_shaped_run& r : f->runs) {
    free(r.text);
    free(r.glyphs);
    r = {};
  }
}

bool vnp_text_measure(vnp_font* f, const char16_t* text, int32_t length, int32_t* width) {
  const vnp_shaped* glyphs = nullptr;
  const int32_t n = vnp_text_shape(vnp_text_self(), f, text, length, &glyphs);
  if (n < 0) return false;
  int64_t w = 0;
  for (int32_t i = 0; i < n; i++) w += glyphs[i].advance;
  *width = w > INT32_MAX ? INT32_MAX : static_cast<int32_t>(w);
  return true;
}

bool vnp_text_advances(vnp_font* f, const char16_t* text, int32_t length, int32_t* out) {
  const vnp_shaped* glyphs = nullptr;
  const int32_t n = vnp_text_shape(vnp_text_self(), f, text, length, &glyphs);
  if (n < 0) return false;
  for (int32_t i = 0; i <= length; i++) out[i] = -1;
  int64_t pen = 0;
  for (int32_t i = 0; i < n; i++) {
    const int32_t c = glyphs[i].cluster;
    if (c >= 0 && c < length && out[c] < 0) out[c] = static_cast<int32_t>(pen);
    pen += glyphs[i].advance;
    if (pen > INT32_MAX / 2) pen = INT32_MAX / 2;
  }
  // Units inside a cluster, and those that drew nothing, take the position
  // of what comes before them.
  out[length] = static_cast<int32_t>(pen);
  int32_t last = 0;
  for (int32_t i = 0; i < length; i++) {
    if (out[i] < 0) out[i] = last;
    last = out[i];
  }
  return true;
}
