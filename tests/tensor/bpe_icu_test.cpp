// The tokenizer's pre-tokenisation against ICU's regular-expression engine
// running the Qwen2 pattern itself, on generated text.
#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <random>
#include <string>
#include <vector>

#include "tensor/bpe.h"
#include "vnrt/tensor.h"

namespace {

const char16_t kQwen2Pattern[] =
    u"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
    u"\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

void append_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
}

// Code points that ICU 72 (Unicode 15.0) and the tokenizer's Unicode 16.0
// table classify alike: those assigned before 15.0.  U+017F (long s) is left
// out because ICU's case-insensitive match folds it to s, where the
// tokenizer's contractions lower-case ASCII only.
std::vector<UChar32> comparable_code_points() {
  std::vector<UChar32> cps;
  for (UChar32 c = 0; c <= 0x10FFFF; c++) {
    if (u_charType(c) == U_UNASSIGNED || U_IS_SURROGATE(c) || c == 0x017F) continue;
    UVersionInfo age;
    u_charAge(c, age);
    if (age[0] < 15) cps.push_back(c);
  }
  return cps;
}

// Text made to hit every branch: words with contractions in both cases,
// digits, punctuation runs, blanks and line breaks of every kind, and any
// character at all now and then.
std::vector<UChar32> generate(std::mt19937& rng, const std::vector<UChar32>& any) {
  static const UChar32 kSpaces[] = {' ', ' ', ' ', '\t', '\n', '\r', 0x0B, 0x0C, 0x85, 0xA0, 0x2003, 0x2028, 0x3000};
  static const char kPunct[] = "'''!?.,;:-_\"()[]{}$#@%&*+=/\\<>|~`^";
  static const char kContraction[] = "sStTdDmMrReEvVlL";
  std::vector<UChar32> t;
  int n = 1 + int(rng() % 80);
  for (int i = 0; i < n; i++) {
    unsigned r = rng() % 100;
    if (r < 35) {
      for (int k = 1 + int(rng() % 6); k > 0; k--) t.push_back(UChar32((rng() % 2 ? 'a' : 'A') + rng() % 26));
    } else if (r < 55) {
      t.push_back(kSpaces[rng() % (sizeof kSpaces / sizeof kSpaces[0])]);
    } else if (r < 65) {
      t.push_back(UChar32(kPunct[rng() % (sizeof kPunct - 1)]));
    } else if (r < 72) {
      t.push_back('\'');
      for (int k = int(rng() % 3); k > 0; k--) t.push_back(UChar32(kContraction[rng() % (sizeof kContraction - 1)]));
    } else if (r < 78) {
      t.push_back(UChar32('0' + rng() % 10));
    } else {
      t.push_back(any[rng() % any.size()]);
    }
  }
  return t;
}

std::vector<std::string> tokenizer_pieces(const std::vector<UChar32>& text) {
  std::string bytes;
  std::vector<vn_bpe_char> c;
  for (UChar32 cp : text) {
    c.push_back(vn_bpe_char{uint32_t(cp), int32_t(bytes.size()), vn_bpe_char_class(uint32_t(cp))});
    append_utf8(bytes, uint32_t(cp));
  }
  int64_t n = int64_t(c.size());
  c.push_back(vn_bpe_char{0, int32_t(bytes.size()), 0});
  std::vector<std::string> out;
  for (int64_t i = 0; i < n;) {
    int64_t e = vn_bpe_next_piece(c.data(), i, n);
    EXPECT_GT(e, i);
    if (e <= i) break;
    out.push_back(bytes.substr(c[i].offset, c[e].offset - c[i].offset));
    i = e;
  }
  return out;
}

// Every match of the pattern in turn; text between matches would show up as
// a missing piece.
std::vector<std::string> icu_pieces(icu::RegexMatcher& m, const std::vector<UChar32>& text) {
  icu::UnicodeString s;
  for (UChar32 cp : text) s.append(cp);
  m.reset(s);
  std::vector<std::string> out;
  UErrorCode err = U_ZERO_ERROR;
  while (m.find()) {
    std::string piece;
    m.group(err).toUTF8String(piece);
    out.push_back(piece);
  }
  EXPECT_TRUE(U_SUCCESS(err));
  return out;
}

}  // namespace

TEST(BpeIcu, PiecesMatchTheQwen2PatternInIcu) {
  UErrorCode err = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString(kQwen2Pattern), 0, err);
  ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  const std::vector<UChar32> any = comparable_code_points();
  ASSERT_GT(any.size(), 100000u);
  std::mt19937 rng(2024);
  int failures = 0;
  for (int round = 0; round < 20000 && failures < 5; round++) {
    std::vector<UChar32> text = generate(rng, any);
    auto want = icu_pieces(matcher, text);
    auto got = tokenizer_pieces(text);
    if (got != want) {
      failures++;
      std::string s;
      for (UChar32 cp : text) append_utf8(s, uint32_t(cp));
      ADD_FAILURE() << "round " << round << ": " << testing::PrintToString(s);
    }
  }
}

TEST(BpeIcu, ClassesAgreeWithIcuForCodePointsItKnows) {
  // Letter, number and White_Space as ICU 72 sees them, for every code point
  // assigned before Unicode 15.0 (the later ones ICU does not know).
  int differ = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; c++) {
    UVersionInfo age;
    u_charAge(c, age);
    if (u_charType(c) == U_UNASSIGNED || age[0] >= 15) continue;
    int32_t cat = u_charType(c);
    bool letter = cat == U_UPPERCASE_LETTER || cat == U_LOWERCASE_LETTER || cat == U_TITLECASE_LETTER ||
                  cat == U_MODIFIER_LETTER || cat == U_OTHER_LETTER;
    bool number = cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
    int32_t want = letter ? kBpeLetter : number ? kBpeNumber : u_isUWhiteSpace(c) ? kBpeSpace : kBpeOther;
    if (vn_bpe_char_class(uint32_t(c)) != want && differ++ < 10) ADD_FAILURE() << std::hex << c;
  }
  EXPECT_EQ(differ, 0);
}
