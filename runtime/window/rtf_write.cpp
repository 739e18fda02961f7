#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "window/rtf.h"

namespace {

struct out_buf {
  char* p;
  size_t n, cap;
  bool failed;
};

void put(out_buf* o, const char* s, size_t n) {
  if (o->failed) return;
  if (o->n + n + 1 > o->cap) {
    size_t c = o->cap < 256 ? 256 : o->cap;
    while (o->n + n + 1 > c) c *= 2;
    char* q = static_cast<char*>(realloc(o->p, c));
    if (q == nullptr) {
      o->failed = true;
      return;
    }
    o->p = q;
    o->cap = c;
  }
  memcpy(o->p + o->n, s, n);
  o->n += n;
}

void puts_(out_buf* o, const char* s) { put(o, s, strlen(s)); }

void putf(out_buf* o, const char* fmt, long v) {
  char b[32];
  int k = snprintf(b, sizeof b, fmt, v);
  put(o, b, static_cast<size_t>(k));
}

// Whether a unit is written as itself rather than as a control.
bool plain_unit(char16_t c) { return c >= 0x20 && c < 0x7F && c != u'\\' && c != u'{' && c != u'}'; }

// One unit of text: ASCII as itself (RTF's own characters escaped), the
// breaks as their control words, everything else as \uN with "?" for
// readers that know no Unicode.  Before plain text the "?" is written as
// \'3f: some readers skip the whole word after \uN, not one character.
void put_unit(out_buf* o, char16_t c, char16_t next) {
  if (c == u'\r') return puts_(o, "\\par\n");
  if (c == u'\t') return puts_(o, "\\tab ");
  if (c == u'\v') return puts_(o, "\\line ");
  if (c == u'\\' || c == u'{' || c == u'}') {
    char e[2] = {'\\', static_cast<char>(c)};
    return put(o, e, 2);
  }
  if (plain_unit(c)) {
    char a = static_cast<char>(c);
    return put(o, &a, 1);
  }
  putf(o, plain_unit(next) ? "\\u%ld\\'3f" : "\\u%ld?", static_cast<int16_t>(c));
}

// The table entry of a run by a part of its format: entries are numbered
// in order of first use, seen holds each one's first run, and a run with a
// new face or colour becomes entry *n.
template <typename Same>
int32_t entry_of(vn_rtf_index* x, int32_t* seen, int32_t* n, int32_t run, uint32_t hash, Same same) {
  int32_t* slot = vn_rtf_index_slot(x, hash, [&](int32_t e) { return same(seen[e]); });
  if (*slot == 0) {
    seen[*n] = run;
    *slot = ++*n;
  }
  return *slot - 1;
}

uint32_t face_hash(const char16_t* face) {
  size_t n = 0;
  while (n < kVnRtfFace && face[n] != 0) n++;
  return vn_rtf_hash(face, n * sizeof(char16_t));
}

}  // namespace

char* vn_rtf_write(const vn_rtf_doc* d, size_t* length) {
  out_buf o{nullptr, 0, 0, false};
  // Tables numbered by first use: font n and colour n (after the automatic
  // colour 0) are the nth distinct ones in run order.
  auto* font = static_cast<int32_t*>(calloc(static_cast<size_t>(d->count) + 1, sizeof(int32_t)));
  auto* colour = static_cast<int32_t*>(calloc(static_cast<size_t>(d->count) + 1, sizeof(int32_t)));
  auto* seen = static_cast<int32_t*>(calloc(static_cast<size_t>(d->count) + 1, sizeof(int32_t)));
  vn_rtf_index index{};
  if (font == nullptr || colour == nullptr || seen == nullptr || !vn_rtf_index_reset(&index, d->count)) {
    free(font);
    free(colour);
    free(seen);
    return nullptr;
  }
  puts_(&o, "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl");
  int32_t fonts = 0;
  for (int32_t r = 0; r < d->count; r++) {
    const char16_t* face = d->runs[r].format.face;
    const int32_t before = fonts;
    font[r] = entry_of(&index, seen, &fonts, r, face_hash(face), [&](int32_t other) {
      return memcmp(d->runs[other].format.face, face, sizeof d->runs[r].format.face) == 0;
    });
    if (fonts == before) continue;
    putf(&o, "{\\f%ld\\fnil ", font[r]);
    // A semicolon would end the name early.
    for (int32_t k = 0; face[k] != 0; k++) {
      int32_t next = k + 1;
      while (face[next] == u';') next++;
      if (face[k] != u';') put_unit(&o, face[k], face[next] != 0 ? face[next] : u';');
    }
    puts_(&o, ";}");
  }
  if (fonts == 0) puts_(&o, "{\\f0\\fnil Segoe UI;}");
  puts_(&o, "}{\\colortbl ;");
  int32_t colours = 0;
  memset(index.slots, 0, (static_cast<size_t>(index.mask) + 1) * sizeof(int32_t));
  for (int32_t r = 0; r < d->count; r++) {
    const int32_t c = d->runs[r].format.colour;
    if (c < 0) continue;
    const int32_t before = colours;
    colour[r] = 1 + entry_of(&index, seen, &colours, r, vn_rtf_hash(&c, sizeof c),
                             [&](int32_t other) { return d->runs[other].format.colour == c; });
    if (colours == before) continue;
    putf(&o, "\\red%ld", (c >> 16) & 0xFF);
    putf(&o, "\\green%ld", (c >> 8) & 0xFF);
    putf(&o, "\\blue%ld;", c & 0xFF);
  }
  puts_(&o, "}\\uc1\\pard");
  int32_t at = 0;
  for (int32_t r = 0; r < d->count; r++) {
    const vn_rtf_format& f = d->runs[r].format;
    putf(&o, "\\plain\\f%ld", font[r]);
    putf(&o, "\\fs%ld", f.twips / 10);
    if (f.effects & VN_RTF_BOLD) puts_(&o, "\\b");
    if (f.effects & VN_RTF_ITALIC) puts_(&o, "\\i");
    if (f.effects & VN_RTF_UNDERLINE) puts_(&o, "\\ul");
    if (f.effects & VN_RTF_STRIKE) puts_(&o, "\\strike");
    if (f.colour >= 0) putf(&o, "\\cf%ld", colour[r]);
    puts_(&o, " ");
    for (int32_t k = 0; k < d->runs[r].length; k++)
      put_unit(&o, d->text[at + k], k + 1 < d->runs[r].length ? d->text[at + k + 1] : 0);
    at += d->runs[r].length;
  }
  puts_(&o, "}");
  free(font);
  free(colour);
  free(seen);
  vn_rtf_index_free(&index);
  if (o.failed) {
    free(o.p);
    return nullptr;
  }
  o.p[o.n] = 0;
  if (length != nullptr) *length = o.n;
  return o.p;
}
