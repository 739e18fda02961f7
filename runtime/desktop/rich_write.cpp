// The RTF writer: a rich document as RTF, with its font and colour tables,
// its formats as control words, text outside ASCII that the document's code
// page (1252) holds as its bytes and the rest as \uN escapes.
#include <cstdlib>
#include <cstring>

#include "desktop/rich_doc.h"
#include "platform/codepage.h"

namespace {

struct out_buf {
  char* p;
  size_t n, cap;
  bool failed;
};

// Room for n more bytes and the NUL; false once memory ran out.
bool reserve(out_buf* o, size_t n) {
  if (o->failed) return false;
  if (o->n + n + 1 <= o->cap) return true;
  size_t c = o->cap < 256 ? 256 : o->cap;
  while (o->n + n + 1 > c) c *= 2;
  char* q = static_cast<char*>(realloc(o->p, c));
  if (q == nullptr) {
    o->failed = true;
    return false;
  }
  o->p = q;
  o->cap = c;
  return true;
}

void put(out_buf* o, const char* s, size_t n) {
  if (!reserve(o, n)) return;
  memcpy(o->p + o->n, s, n);
  o->n += n;
}

void puts_(out_buf* o, const char* s) { put(o, s, strlen(s)); }

// A control word and its number ("\\fs24"); written by hand, as this runs
// several times for each run of a large document.
void put_word(out_buf* o, const char* word, long v) {
  char b[24];
  char* end = b + sizeof b;
  char* at = end;
  unsigned long u = v < 0 ? 0 - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    *--at = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--at = '-';
  puts_(o, word);
  put(o, at, static_cast<size_t>(end - at));
}

// Whether a unit is written as itself rather than as a control.
bool plain_unit(char16_t c) { return c >= 0x20 && c < 0x7F && c != u'\\' && c != u'{' && c != u'}'; }

// One unit of text: ASCII as itself (RTF's own characters escaped), the
// breaks as their control words, letters and signs the code page holds as
// their byte (\'hh), which every reader knows, and everything else (the
// other controls too) as \uN with "?" for readers that know no Unicode (a character above U+FFFF is two units,
// each its own \uN, as RTF readers expect).  Before plain text the "?" is
// written as \'3f: some readers skip the whole word after \uN, not one
// character.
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
  if (const int32_t b = c >= 0x80 ? vnp_cp1252_byte(c) : -1; b >= 0) {
    constexpr char kHex[] = "0123456789abcdef";
    const char e[4] = {'\\', '\'', kHex[b >> 4], kHex[b & 15]};
    return put(o, e, 4);
  }
  put_word(o, "\\u", static_cast<int16_t>(c));
  puts_(o, plain_unit(next) ? "\\'3f" : "?");
}

// Units of text, runs of plain ones copied at once.
void put_text(out_buf* o, const char16_t* text, int32_t n) {
  for (int32_t k = 0; k < n;) {
    int32_t end = k;
    while (end < n && plain_unit(text[end])) end++;
    if (end > k && reserve(o, static_cast<size_t>(end - k))) {
      for (int32_t i = k; i < end; i++) o->p[o->n++] = static_cast<char>(text[i]);
    }
    if (end < n) put_unit(o, text[end], end + 1 < n ? text[end + 1] : 0);
    k = end + 1;
  }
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
  // Room for the usual document at once: ASCII text and a few words a run.
  reserve(&o, static_cast<size_t>(d->length) + static_cast<size_t>(d->count) * 32 + 256);
  puts_(&o, "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl");
  int32_t fonts = 0;
  for (int32_t r = 0; r < d->count; r++) {
    const char16_t* face = d->runs[r].format.face;
    // Neighbouring runs mostly share a face.
    if (r > 0 && memcmp(face, d->runs[r - 1].format.face, sizeof d->runs[r].format.face) == 0) {
      font[r] = font[r - 1];
      continue;
    }
    const int32_t before = fonts;
    font[r] = entry_of(&index, seen, &fonts, r, face_hash(face), [&](int32_t other) {
      return memcmp(d->runs[other].format.face, face, sizeof d->runs[r].format.face) == 0;
    });
    if (fonts == before) continue;
    put_word(&o, "{\\f", font[r]);
    puts_(&o, "\\fnil ");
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
    put_word(&o, "\\red", (c >> 16) & 0xFF);
    put_word(&o, "\\green", (c >> 8) & 0xFF);
    put_word(&o, "\\blue", c & 0xFF);
    puts_(&o, ";");
  }
  puts_(&o, "}\\uc1\\pard");
  int32_t at = 0;
  for (int32_t r = 0; r < d->count; r++) {
    const vn_rtf_format& f = d->runs[r].format;
    put_word(&o, "\\plain\\f", font[r]);
    put_word(&o, "\\fs", f.twips / 10);
    if (f.effects & VN_RTF_BOLD) puts_(&o, "\\b");
    if (f.effects & VN_RTF_ITALIC) puts_(&o, "\\i");
    if (f.effects & VN_RTF_UNDERLINE) puts_(&o, "\\ul");
    if (f.effects & VN_RTF_STRIKE) puts_(&o, "\\strike");
    if (f.colour >= 0) put_word(&o, "\\cf", colour[r]);
    puts_(&o, " ");
    put_text(&o, d->text + at, d->runs[r].length);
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
