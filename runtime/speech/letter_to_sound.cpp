// English letter-to-sound: one word to phone codes with stress marks, by the
// ordered rewrite rules of letter_to_sound_rules.cpp.  Pure and stateless.
#include <cstring>

#include "speech/formant.h"

namespace {

constexpr char kBoundary = ' ';

// The character at p: the boundary just outside either end, 0 further out
// (which no pattern symbol accepts), letters upper-cased.
char at(const char* word, int64_t length, int64_t p) {
  if (p == -1 || p == length) return kBoundary;
  if (p < -1 || p > length) return 0;
  char c = word[p];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c;
}

// The word reads `text` from p on (upper-cased, the boundary as a blank).
bool reads(const char* word, int64_t length, int64_t p, const char* text, int64_t n) {
  for (int64_t i = 0; i < n; i++)
    if (at(word, length, p + i) != text[i]) return false;
  return true;
}

bool in(char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

constexpr const char* kVowels = "AEIOUY";
constexpr const char* kConsonants = "BCDFGHJKLMNPQRSTVWXZ";

// Context symbols that stand for exactly one letter of a class.
struct letter_class {
  char symbol;
  const char* letters;
};
constexpr letter_class kOneLetter[] = {
    {'^', kConsonants},     // a consonant
    {'.', "BDVGJLMNRWZ"},   // a voiced consonant
    {'+', "EIY"},           // a front vowel
};

const char* one_letter_class(char symbol) {
  for (const letter_class& k : kOneLetter)
    if (k.symbol == symbol) return k.letters;
  return nullptr;
}

// & and @: a two-letter digraph ending in H, or one letter of `single`.
// Reading rightwards the digraph starts at p; leftwards it ends at p.
bool digraph_or_letter(const char* word, int64_t length, int64_t* p, int64_t dir, const char* firsts,
                       const char* single) {
  char first = dir > 0 ? at(word, length, *p) : at(word, length, *p - 1);
  char second = dir > 0 ? at(word, length, *p + 1) : at(word, length, *p);
  if (in(first, firsts) && second == 'H') {
    *p += 2 * dir;
    return true;
  }
  if (!in(at(word, length, *p), single)) return false;
  *p += dir;
  return true;
}

bool is_letter_or_apostrophe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
}

}  // namespace

int64_t vn_lts_match_suffix(const char* word, int64_t length, int64_t position) {
  static const char* const kSuffixes[] = {"ELY", "ING", "ER", "ES", "ED", "E"};
  for (const char* s : kSuffixes) {
    const int64_t n = static_cast<int64_t>(std::strlen(s));
    if (reads(word, length, position, s, n)) return n;
  }
  return 0;
}

int64_t vn_lts_match_context(const char* word, int64_t length, int64_t position, const char* pattern,
                             int64_t direction) {
  if (pattern == nullptr || pattern[0] == 0) return 1;
  if (direction != 1 && direction != -1) return 0;
  const int64_t n = static_cast<int64_t>(std::strlen(pattern));
  int64_t p = position;
  for (int64_t k = 0; k < n; k++) {
    // A left context is read from its last symbol backwards.
    const char sym = direction > 0 ? pattern[k] : pattern[n - 1 - k];
    const char c = at(word, length, p);
    if (const char* letters = one_letter_class(sym)) {
      if (!in(c, letters)) return 0;
      p += direction;
      continue;
    }
    switch (sym) {
      case '#':
        if (!in(c, kVowels)) return 0;
        do p += direction;
        while (in(at(word, length, p), kVowels));
        break;
      case ':':
        while (in(at(word, length, p), kConsonants)) p += direction;
        break;
      case '&':
        if (!digraph_or_letter(word, length, &p, direction, "CS", "SCGZXJ")) return 0;
        break;
      case '@':
        if (!digraph_or_letter(word, length, &p, direction, "CST", "TSRDLZNJ")) return 0;
        break;
      case '%': {
        if (direction < 0) return 0;
        int64_t s = vn_lts_match_suffix(word, length, p);
        if (s == 0) return 0;
        p += s;
        break;
      }
      default:  // a letter, the boundary or an apostrophe, matched exactly
        if (c != sym) return 0;
        p += direction;
        break;
    }
  }
  return 1;
}

VN_API int64_t vn_speech_word_phones(const char* word, int64_t length, int64_t* out, int64_t capacity) {
  if (word == nullptr || out == nullptr) return -1;
  if (length < 1 || length > kLtsMaxWord) return -1;
  if (capacity < 1 || capacity > kLtsMaxOutput) return -1;
  for (int64_t i = 0; i < length; i++)
    if (!is_letter_or_apostrophe(word[i])) return -1;

  int64_t count = 0;
  int64_t pos = 0;
  while (pos < length) {
    const char c = at(word, length, pos);
    if (c == '\'') {
      pos++;
      continue;
    }
    const vn_lts_rule* rule = nullptr;
    int64_t match_len = 0;
    for (int r = vn_lts_letter_first[c - 'A']; r < vn_lts_letter_first[c - 'A' + 1]; r++) {
      const vn_lts_rule& cand = vn_lts_rules[r];
      const int64_t m = static_cast<int64_t>(std::strlen(cand.match));
      if (length - pos < m || !reads(word, length, pos, cand.match, m)) continue;
      if (!vn_lts_match_context(word, length, pos - 1, cand.left, -1)) continue;
      if (!vn_lts_match_context(word, length, pos + m, cand.right, 1)) continue;
      rule = &cand;
      match_len = m;
      break;
    }
    if (rule == nullptr) return -1;
    for (const char* ph = rule->phones; *ph; ph++) {
      if (count >= capacity) return -1;
      out[count++] = static_cast<unsigned char>(*ph);
    }
    pos += match_len;
  }

  // Stress: every vowel is marked; the first full vowel (not the reduced H)
  // carries the primary accent, or the first vowel when all are reduced.
  static const char kVowelCodes[] = "AEFGHIKLOQRUVWXY";
  int64_t first_vowel = -1, first_full = -1;
  for (int64_t i = 0; i < count; i++) {
    if (!in(static_cast<char>(out[i]), kVowelCodes)) continue;
    out[i] |= kPhoneVowelBit;
    if (first_vowel < 0) first_vowel = i;
    if (first_full < 0 && (out[i] & 0xFF) != 'H') first_full = i;
  }
  const int64_t accent = first_full >= 0 ? first_full : first_vowel;
  if (accent >= 0) out[accent] += kPhoneVowelBit;
  return count;
}
