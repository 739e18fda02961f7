// Pre-tokenisation of the BPE tokenizer: the character classes of the
// Unicode 16.0 table and the Qwen2 splitting rules
//   (?i:'s|'t|'re|'ve|'m|'ll|'d) | [^\r\n\p{L}\p{N}]?\p{L}+ | \p{N}
//   | ?[^\s\p{L}\p{N}]+[\r\n]* | \s*[\r\n]+ | \s+(?!\S) | \s+
// written out as a scan over classified code points.
#include <cstddef>

#include "tensor/bpe.h"

namespace {

struct ClassRow {
  uint32_t first, last, cls;
};

constexpr ClassRow vn_bpe_char_classes[] = {
#include "tensor/unicode_classes.inc"
};
constexpr size_t kClassRowCount = sizeof vn_bpe_char_classes / sizeof vn_bpe_char_classes[0];

constexpr int32_t lookup(uint32_t cp) {
  size_t lo = 0, hi = kClassRowCount;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (cp < vn_bpe_char_classes[mid].first)
      hi = mid;
    else if (cp > vn_bpe_char_classes[mid].last)
      lo = mid + 1;
    else
      return int32_t(vn_bpe_char_classes[mid].cls);
  }
  return kBpeOther;
}

// ASCII, nearly all of most texts, without the search.
struct AsciiClasses {
  uint8_t cls[128];
};
constexpr AsciiClasses ascii_classes() {
  AsciiClasses a{};
  for (uint32_t c = 0; c < 128; c++) a.cls[c] = uint8_t(lookup(c));
  return a;
}
constexpr AsciiClasses kAscii = ascii_classes();

constexpr bool is_crlf(uint32_t cp) { return cp == '\r' || cp == '\n'; }
constexpr uint32_t lower(uint32_t cp) { return cp | 0x20; }

}  // namespace

int32_t vn_bpe_char_class(uint32_t cp) { return cp < 128 ? kAscii.cls[cp] : lookup(cp); }

int64_t vn_bpe_next_piece(const vn_bpe_char* c, int64_t s, int64_t n) {
  // Contractions, any case: 's 't 'd 'm, then 're 've 'll.
  if (c[s].cp == '\'' && s + 1 < n) {
    uint32_t a = lower(c[s + 1].cp);
    if (a == 'd' || a == 'm' || a == 's' || a == 't') return s + 2;
    if (s + 2 < n) {
      uint32_t b = lower(c[s + 2].cp);
      if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return s + 3;
    }
  }
  // One character that is no letter, number or line break may lead a word.
  int64_t i = s;
  if (c[s].cls != kBpeLetter && c[s].cls != kBpeNumber && !is_crlf(c[s].cp) && s + 1 < n &&
      c[s + 1].cls == kBpeLetter)
    i = s + 1;
  if (c[i].cls == kBpeLetter) {
    while (i < n && c[i].cls == kBpeLetter) i++;
    return i;
  }
  if (c[i].cls == kBpeNumber) return i + 1;  // digits one at a time
  // One space may lead punctuation.
  if (c[i].cp == ' ' && i + 1 < n && c[i + 1].cls == kBpeOther) i++;
  if (c[i].cls == kBpeSpace) {
    int64_t j = i, last_break = -1;
    for (; j < n && c[j].cls == kBpeSpace; j++)
      if (is_crlf(c[j].cp)) last_break = j;
    if (last_break >= 0) return last_break + 1;
    // A run followed by more text leaves its last blank to what follows.
    if (j == n || j - i == 1) return j;
    return j - 1;
  }
  // Punctuation and symbols, then any line breaks right after them.
  while (i < n && c[i].cls == kBpeOther) i++;
  while (i < n && is_crlf(c[i].cp)) i++;
  return i;
}
