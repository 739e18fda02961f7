// The RTF reader: groups, control words, fonts, colours, code-page bytes and
// \uN escapes into a rich document, within fixed bounds on nesting and size.
#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"
#include "desktop/rich_doc.h"

namespace {

// Where a group's text goes.
enum class dest : uint8_t { text, skip, fonts, colours };

struct group {
  vn_rtf_format format;
  int32_t uc;  // units to skip after \uN
  dest to;
};

struct font_entry {
  int32_t number;
  char16_t face[kVnRtfFace];
};

struct reader {
  const char* p;
  size_t n, at;
  group stack[kVnRtfDepth];
  int32_t depth;
  vn_rtf_format base;
  int32_t limit;
  int32_t skip;  // fallback units still to drop after \uN
  int32_t codepage;
  vn_rtf_doc* doc;
  font_entry* fonts;
  int32_t font_count, font_cap;
  vn_rtf_index font_numbers;  // the first font of each number
  int32_t* colours;
  int32_t colour_count, colour_cap;
  int32_t red, green, blue;  // the colour entry being read, -1 when unset
  char bytes[256];           // code page bytes waiting to be decoded together
  int32_t byte_count;
  vnp_codepage* decoder;
  int32_t decoder_page;
  int32_t error;
};

bool is_letter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Destinations whose text is not the document's; fields show only their
// result, so an instruction is never read, let alone acted on.
constexpr const char* kSkipped[] = {"fldinst",
                                    "stylesheet",
                                    "info",
                                    "header",
                                    "headerl",
                                    "headerr",
                                    "headerf",
                                    "footer",
                                    "footerl",
                                    "footerr",
                                    "footerf",
                                    "footnote",
                                    "annotation",
                                    "pict",
                                    "object",
                                    "objdata",
                                    "listtable",
                                    "listoverridetable",
                                    "revtbl",
                                    "rsidtbl",
                                    "generator",
                                    "themedata",
                                    "colorschememapping",
                                    "datastore",
                                    "latentstyles",
                                    "xmlnstbl",
                                    "filetbl",
                                    "private",
                                    "nonshppict",
                                    "shp",
                                    "bkmkstart",
                                    "bkmkend",
                                    "atnid",
                                    "atnauthor",
                                    "pn",
                                    "pntext",
                                    "listtext",
                                    "fldtype",
                                    "mmathPr",
                                    "userprops",
                                    "docvar",
                                    "template",
                                    "operator"};

// Control words that stand for one character.
struct special {
  const char* word;
  char16_t unit;
};
constexpr special kSpecials[] = {
    {"par", u'\r'},           {"line", u'\v'},       {"tab", u'\t'},         {"emdash", u'\u2014'},
    {"endash", u'\u2013'},    {"lquote", u'\u2018'}, {"rquote", u'\u2019'},  {"ldblquote", u'\u201C'},
    {"rdblquote", u'\u201D'}, {"bullet", u'\u2022'}, {"emspace", u'\u2003'}, {"enspace", u'\u2002'},
};

// Effect words: \b, \b0 and so on.
struct effect_word {
  const char* word;
  uint8_t bit;
};
constexpr effect_word kEffects[] = {
    {"b", VN_RTF_BOLD}, {"i", VN_RTF_ITALIC}, {"ul", VN_RTF_UNDERLINE}, {"strike", VN_RTF_STRIKE}};

bool word_is(const char* w, size_t n, const char* name) { return strlen(name) == n && memcmp(w, name, n) == 0; }

group& top(reader* r) { return r->stack[r->depth - 1]; }

void emit(reader* r, const char16_t* u, int32_t n) {
  if (r->error != 0 || n <= 0) return;
  if (static_cast<int64_t>(r->doc->length) + n > r->limit) {
    r->error = -2;
    return;
  }
  if (!vn_rtf_doc_append(r->doc, u, n, &top(r).format)) r->error = -1;
}

void font_name(reader* r, const char16_t* u, int32_t n) {
  if (r->font_count == 0) return;
  char16_t* face = r->fonts[r->font_count - 1].face;
  int32_t len = 0;
  while (face[len] != 0) len++;
  for (int32_t i = 0; i < n && len < kVnRtfFace - 1; i++)
    if (u[i] != u';' && u[i] >= 0x20) face[len++] = u[i];  // no breaks or controls in a name
}

// Text for the current destination.
void deliver(reader* r, const char16_t* u, int32_t n) {
  switch (top(r).to) {
    case dest::text: emit(r, u, n); break;
    case dest::fonts: font_name(r, u, n); break;
    default: break;
  }
}

// Decodes the waiting bytes; with keep_cut (the buffer is full, the text
// goes on) a character cut off at the end waits for the rest of its bytes.
void flush_bytes(reader* r, bool keep_cut = false) {
  if (r->byte_count == 0) return;
  char16_t u[256];
  int32_t n = 0;
  size_t used = static_cast<size_t>(r->byte_count);
  if (r->decoder == nullptr || r->decoder_page != r->codepage) {
    vnp_codepage_close(r->decoder);
    r->decoder = vnp_codepage_open(r->codepage);
    r->decoder_page = r->codepage;
  }
  if (r->decoder == nullptr) {
    // A code page the C library lacks: ASCII stays, the rest is unknown.
    for (int32_t i = 0; i < r->byte_count; i++)
      u[n++] = static_cast<unsigned char>(r->bytes[i]) < 0x80 ? static_cast<char16_t>(r->bytes[i]) : u'\uFFFD';
  } else {
    if (keep_cut) n = static_cast<int32_t>(vnp_codepage_decode_prefix(r->decoder, r->bytes, used, u, 256, &used));
    // No character is as long as a full buffer: what is cut there is bad.
    if (!keep_cut || used == 0) {
      used = static_cast<size_t>(r->byte_count);
      n = static_cast<int32_t>(vnp_codepage_decode(r->decoder, r->bytes, used, u, 256));
    }
  }
  r->byte_count -= static_cast<int32_t>(used);
  memmove(r->bytes, r->bytes + used, static_cast<size_t>(r->byte_count));
  deliver(r, u, n);
}

// A byte of text in the code page (plain text or \'hh).
void text_byte(reader* r, char b) {
  if (r->skip > 0) {
    r->skip--;
    return;
  }
  if (top(r).to == dest::colours) {
    if (b == ';') {
      int32_t c =
          r->red < 0 && r->green < 0 && r->blue < 0
              ? -1
              : ((r->red < 0 ? 0 : r->red) << 16) | ((r->green < 0 ? 0 : r->green) << 8) | (r->blue < 0 ? 0 : r->blue);
      void* q = r->colours;
      if (!vn_rtf_grow(&q, &r->colour_cap, static_cast<int64_t>(r->colour_count) + 1, sizeof(int32_t))) {
        r->error = -1;
        return;
      }
      r->colours = static_cast<int32_t*>(q);
      r->colours[r->colour_count++] = c;
      r->red = r->green = r->blue = -1;
    }
    return;
  }
  if (top(r).to == dest::skip) return;
  if (r->byte_count == static_cast<int32_t>(sizeof r->bytes)) flush_bytes(r, true);
  r->bytes[r->byte_count++] = b;
}

void unit(reader* r, char16_t u) {
  flush_bytes(r);
  deliver(r, &u, 1);
}

// The slot of the first font with this number, or where it goes.
int32_t* font_slot(reader* r, int32_t number) {
  const font_entry* fonts = r->fonts;
  return vn_rtf_index_slot(&r->font_numbers, vn_rtf_hash(&number, sizeof number),
                           [&](int32_t i) { return fonts[i].number == number; });
}

void index_font(reader* r, int32_t i) {
  int32_t* slot = font_slot(r, r->fonts[i].number);
  if (*slot == 0) *slot = i + 1;
}

void new_font(reader* r, int32_t number) {
  void* q = r->fonts;
  if (!vn_rtf_grow(&q, &r->font_cap, static_cast<int64_t>(r->font_count) + 1, sizeof(font_entry))) {
    r->error = -1;
    return;
  }
  r->fonts = static_cast<font_entry*>(q);
  font_entry& f = r->fonts[r->font_count++];
  f.number = number;
  memset(f.face, 0, sizeof f.face);
  if (static_cast<int64_t>(r->font_count) * 2 > static_cast<int64_t>(r->font_numbers.mask) + 1) {
    if (!vn_rtf_index_reset(&r->font_numbers, r->font_count * int64_t{2})) {
      r->error = -1;
      return;
    }
    for (int32_t i = 0; i < r->font_count; i++) index_font(r, i);
  } else {
    index_font(r, r->font_count - 1);
  }
}

void use_font(reader* r, int32_t number) {
  if (r->font_count == 0) return;
  const int32_t i = *font_slot(r, number) - 1;
  // Empty names keep the face the text had.
  if (i >= 0 && r->fonts[i].face[0] != 0) memcpy(top(r).format.face, r->fonts[i].face, sizeof r->fonts[i].face);
}

int32_t clamp(int64_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : static_cast<int32_t>(v); }

void control_word(reader* r, const char* w, size_t n, bool has_value, int64_t value, bool starts_group) {
  // Text before the word belongs to what was current then (a font name
  // before the next \f, say).
  flush_bytes(r);
  group& g = top(r);
  if (g.to == dest::fonts && word_is(w, n, "f")) return new_font(r, clamp(value, 0, INT32_MAX));
  if (g.to == dest::colours) {
    int32_t c = clamp(value, 0, 255);
    if (word_is(w, n, "red")) r->red = c;
    if (word_is(w, n, "green")) r->green = c;
    if (word_is(w, n, "blue")) r->blue = c;
    return;
  }
  if (word_is(w, n, "u")) {
    unit(r, static_cast<char16_t>(static_cast<uint16_t>(clamp(value, -32768, 65535))));
    r->skip = g.uc;
    return;
  }
  // A control word stands for one fallback unit of \uN.
  if (r->skip > 0) {
    r->skip--;
    return;
  }
  if (word_is(w, n, "uc")) {
    g.uc = clamp(value, 0, 16);
    return;
  }
  if (starts_group) {
    for (const char* s : kSkipped)
      if (word_is(w, n, s)) {
        flush_bytes(r);
        g.to = dest::skip;
        return;
      }
    if (word_is(w, n, "fonttbl")) g.to = dest::fonts;
    if (word_is(w, n, "colortbl")) g.to = dest::colours;
  }
  if (g.to != dest::text) return;
  for (const special& s : kSpecials)
    if (word_is(w, n, s.word)) return unit(r, s.unit);
  for (const effect_word& e : kEffects)
    if (word_is(w, n, e.word)) {
      flush_bytes(r);
      if (has_value && value == 0)
        g.format.effects &= static_cast<uint8_t>(~e.bit);
      else
        g.format.effects |= e.bit;
      return;
    }
  flush_bytes(r);
  if (word_is(w, n, "ulnone")) {
    g.format.effects &= static_cast<uint8_t>(~VN_RTF_UNDERLINE);
  } else if (word_is(w, n, "plain")) {
    g.format = r->base;
  } else if (word_is(w, n, "ansicpg")) {
    r->codepage = clamp(value, 0, 65535);
  } else if (word_is(w, n, "cf")) {
    g.format.colour = value >= 0 && value < r->colour_count ? r->colours[value] : -1;
  } else if (word_is(w, n, "fs")) {
    if (value > 0 && value <= 3276) g.format.twips = static_cast<int32_t>(value) * 10;
  } else if (word_is(w, n, "f")) {
    use_font(r, clamp(value, 0, INT32_MAX));
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// After a backslash: a control word, \'hh or a control symbol.
void control(reader* r, bool starts_group) {
  const char* p = r->p;
  size_t i = r->at;  // the character after the backslash
  if (i >= r->n) {
    r->error = -1;
    return;
  }
  char c = p[i];
  if (is_letter(c)) {
    size_t end = i;
    while (end < r->n && is_letter(p[end]) && end - i < 32) end++;
    bool has_value = false, negative = false;
    int64_t value = 0;
    size_t k = end;
    if (k < r->n && p[k] == '-') {
      negative = true;
      k++;
    }
    while (k < r->n && p[k] >= '0' && p[k] <= '9') {
      has_value = true;
      if (value < 100000000) value = value * 10 + (p[k] - '0');
      k++;
    }
    if (!has_value) k = end;
    if (negative) value = -value;
    if (k < r->n && p[k] == ' ') k++;
    r->at = k;
    control_word(r, p + i, end - i, has_value, value, starts_group);
    return;
  }
  r->at = i + 1;
  if (c == '\'') {
    int hi = i + 1 < r->n ? hex(p[i + 1]) : -1;
    int lo = i + 2 < r->n ? hex(p[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      r->error = -1;
      return;
    }
    r->at = i + 3;
    return text_byte(r, static_cast<char>(hi * 16 + lo));
  }
  if (c == '*') {
    flush_bytes(r);
    top(r).to = dest::skip;
    return;
  }
  if (c == '\\' || c == '{' || c == '}') return text_byte(r, c);
  if (r->skip > 0) {
    r->skip--;
    return;
  }
  if (top(r).to != dest::text) return;
  if (c == '\r' || c == '\n') return unit(r, u'\r');
  if (c == '~') return unit(r, u'\u00A0');
  if (c == '_') return unit(r, u'\u2011');
  // \- (optional hyphen), \| and the rest show nothing.
}

void run(reader* r) {
  bool group_start = false;
  while (r->at < r->n && r->error == 0) {
    char c = r->p[r->at];
    if (c == '{') {
      flush_bytes(r);
      if (r->depth == kVnRtfDepth) {
        r->error = -1;
        return;
      }
      r->stack[r->depth] = r->stack[r->depth - 1];
      r->depth++;
      r->skip = 0;
      r->at++;
      group_start = true;
      continue;
    }
    if (c == '}') {
      flush_bytes(r);
      r->skip = 0;
      r->at++;
      if (--r->depth == 0) return;
      group_start = false;
      continue;
    }
    if (c == '\\') {
      r->at++;
      bool first = group_start;
      group_start = false;
      // \* keeps the next word the group's first.
      if (r->at < r->n && r->p[r->at] == '*') group_start = true;
      control(r, first);
      continue;
    }
    group_start = false;
    r->at++;
    if (c == '\r' || c == '\n' || c == 0) continue;
    text_byte(r, c);
  }
}

}  // namespace

int32_t vn_rtf_read(const char* data, size_t n, const vn_rtf_format* base, int32_t limit, vn_rtf_doc* out) {
  memset(out, 0, sizeof *out);
  if (data == nullptr || n < 1 || data[0] != '{') return -1;
  auto* r = static_cast<reader*>(calloc(1, sizeof(reader)));
  if (r == nullptr) return -1;
  r->p = data;
  r->n = n;
  r->at = 1;
  r->base = *base;
  r->limit = limit;
  r->codepage = 1252;
  r->doc = out;
  r->red = r->green = r->blue = -1;
  r->stack[0] = group{*base, 1, dest::text};
  r->depth = 1;
  run(r);
  flush_bytes(r);
  int32_t result = r->error != 0 ? r->error : r->depth != 0 ? -1 : 0;
  vnp_codepage_close(r->decoder);
  free(r->fonts);
  vn_rtf_index_free(&r->font_numbers);
  free(r->colours);
  free(r);
  if (result != 0) vn_rtf_doc_free(out);
  return result;
}
