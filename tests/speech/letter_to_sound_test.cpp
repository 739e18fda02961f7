// Letter-to-sound: words to phone codes with stress, the context matcher and
// the suffix matcher, and the integrity of the rule table.
// vn-sanitize: address
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "speech/formant.h"
#include "support/vn_test.h"

namespace {

// Phone codes as text: each phone, then 1 for primary stress, 0 for another vowel.
std::string spell(const int64_t* codes, int64_t n) {
  std::string s;
  for (int64_t i = 0; i < n; i++) {
    s += static_cast<char>(codes[i] & 0xFF);
    if (codes[i] & 0x200)
      s += '1';
    else if (codes[i] & 0x100)
      s += '0';
  }
  return s;
}

std::string phones(const std::string& word, int64_t capacity = 256) {
  int64_t out[256];
  int64_t n = vn_speech_word_phones(word.data(), static_cast<int64_t>(word.size()), out, capacity);
  return n < 0 ? "<fail>" : spell(out, n);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct WordCase {
  const char* word;
  const char* phones;
};

// Each expectation was traced by hand through the rule table.
const WordCase kWords[] = {
    // Whole-word exceptions between boundaries.
    {"the", "DH1"},
    {"one", "wV1n"},
    {"once", "wV1ns"},
    {"were", "wR1"},
    {"you", "yU1"},
    {"two", "tU1"},
    {"both", "bG1T"},
    {"said", "sE1d"},
    {"this", "DI1s"},
    {"that", "DA1t"},
    {"they", "DF1"},
    {"through", "TrU1"},
    {"of", "H1v"},
    // Prefixes at the word start.
    {"become", "bI1kV0m"},
    {"recent", "rY1sE0nt"},
    {"unhappy", "V1nhA0ppI0"},
    // Suffix contexts (%) and word endings.
    {"phone", "fG1n"},
    {"lovely", "lV1vlY0"},
    {"created", "krY1tI0d"},
    {"walking", "wO1kI0N"},
    {"singing", "sI1NgI0N"},
    {"nature", "nA1CR0"},
    {"measure", "mE1ZR0"},
    // Letter classes, digraphs and silent letters.
    {"hello", "hE1lG0"},
    {"speech", "spY1C"},
    {"church", "CR1C"},
    {"judge", "JV1dJ"},
    {"knight", "nL1t"},
    {"quick", "kwI1k"},
    {"ring", "rI1N"},
    {"nation", "nF1SH0n"},
    {"xylophone", "zL1lK0fG0n"},
    // Apostrophes: inside a match string, or skipped.
    {"don't", "dG1nt"},
    {"it's", "I1ts"},
    {"wasn't", "wK1zH0nt"},
    // Stress: the reduced vowel H yields the accent to the first full vowel.
    {"upon", "H0pO1n"},
    // No vowel phones: no stress at all.
    {"BCD", "bkd"},
    {"shh", "S"},
};

}  // namespace

TEST(LetterToSound, WordsGiveTheirPhonesAndStress) {
  for (const WordCase& c : kWords) EXPECT_EQ(phones(c.word), c.phones) << c.word;
}

TEST(LetterToSound, CaseDoesNotMatter) {
  for (const WordCase& c : kWords) {
    std::string mixed = c.word;
    for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = upper(mixed.substr(i, 1))[0];
    EXPECT_EQ(phones(upper(c.word)), c.phones) << c.word;
    EXPECT_EQ(phones(mixed), c.phones) << mixed;
  }
}

TEST(LetterToSound, StressValuesAreExact) {
  int64_t out[4];
  ASSERT_EQ(vn_speech_word_phones("THE", 3, out, 4), 2);
  EXPECT_EQ(out[0], 'D');
  EXPECT_EQ(out[1], 'H' + 0x200);  // bit 9 set, bit 8 clear
  ASSERT_EQ(vn_speech_word_phones("don't", 5, out, 4), 4);
  EXPECT_EQ(out[0], 'd');
  EXPECT_EQ(out[1], 'G' + 0x200);
  EXPECT_EQ(out[2], 'n');
  EXPECT_EQ(out[3], 't');
}

TEST(LetterToSound, CallableAsCompiledProgramsCallIt) {
  int64_t out[4] = {};
  const char* word = "THE";
  EXPECT_EQ(vn_test_dual_call(reinterpret_cast<const void*>(&vn_speech_word_phones), reinterpret_cast<uint64_t>(word), 3,
                              reinterpret_cast<uint64_t>(out), 4),
            2);
  EXPECT_EQ(out[1], 'H' + 0x200);
}

TEST(LetterToSound, RefusesBadArguments) {
  int64_t out[8];
  const std::string long_word(8193, 'a');
  const std::string longest(8192, 'b');
  struct Case {
    const char* what;
    const char* word;
    int64_t length;
    int64_t* out;
    int64_t capacity;
  } cases[] = {
      {"null word", nullptr, 3, out, 8},
      {"null output", "the", 3, nullptr, 8},
      {"empty word", "the", 0, out, 8},
      {"negative length", "the", -1, out, 8},
      {"word too long", long_word.c_str(), 8193, out, 8},
      {"capacity 0", "the", 3, out, 0},
      {"capacity above 65536", "the", 3, out, 65537},
      {"capacity below the phones", "the", 3, out, 1},
      {"digit", "a1", 2, out, 8},
      {"hyphen", "co-op", 5, out, 8},
      {"blank inside", "a b", 3, out, 8},
      {"non-ASCII byte", "na\xc3\xafve", 6, out, 8},
      {"NUL inside the length", "ab\0c", 4, out, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(vn_speech_word_phones(c.word, c.length, c.out, c.capacity), -1) << c.what;
  // The longest word is accepted when its phones fit.
  EXPECT_EQ(vn_speech_word_phones(longest.c_str(), 8192, out, 8), -1);  // 8192 b phones do not fit in 8
  std::vector<int64_t> big(8192);
  EXPECT_EQ(vn_speech_word_phones(longest.c_str(), 8192, big.data(), 8192), 8192);
  EXPECT_EQ(vn_speech_word_phones("the", 3, out, 2), 2);
}

TEST(LetterToSound, ApostrophesAloneSpeakNothing) {
  int64_t out[4];
  EXPECT_EQ(vn_speech_word_phones("''", 2, out, 4), 0);
}

TEST(LetterToSound, ContextMatcher) {
  struct Case {
    const char* word;
    int64_t position;
    const char* pattern;
    int64_t direction;
    int64_t expected;
  } cases[] = {
      {"AB", 0, "", 1, 1},                 // the empty context always matches
      {"AB", 1, "^", 1, 1},                // one consonant
      {"AE", 1, "^", 1, 0},
      {"ABE", 1, ".", 1, 1},               // one voiced consonant
      {"APE", 1, ".", 1, 0},
      {"AGE", 2, "+", 1, 1},               // one front vowel
      {"AGO", 2, "+", 1, 0},
      {"BEAUT", 1, "#T", 1, 1},            // # takes every vowel in a row
      {"BT", 1, "#", 1, 0},
      {"AB", 0, ":A", 1, 1},               // : may take no consonant
      {"ASTR", 1, ":R", 1, 0},             // : takes all of them, without giving back
      {"STRA", 2, "  :", -1, 0},           // leftwards: : then the boundary, then nothing further out
      {"STRA", 2, " :", -1, 1},
      {"A", 1, " ", 1, 1},                 // the boundary just after the last letter
      {"A", 1, "  ", 1, 0},                // beyond it nothing matches
      {"ASH", 1, "&", 1, 1},               // SH as one
      {"ASH", 1, "&H", 1, 0},              // ... both letters taken
      {"AZO", 1, "&O", 1, 1},              // or one letter of the class
      {"ATH", 1, "@ ", 1, 1},              // TH for @
      {"ATH", 1, "&", 1, 0},               // but not for &
      {"CHURCH", 1, " &", -1, 1},          // leftwards the digraph ends at the position
      {"THE", 1, " @", -1, 1},
      {"RATE", 3, "% ", 1, 1},             // suffix E, then the boundary
      {"WALKING", 4, "%", 1, 1},
      {"WALKS", 4, "%", 1, 0},
      {"WALKING", 4, "%", -1, 0},          // never in a left context
      {"DON'T", 3, "'T", 1, 1},            // the apostrophe is a literal
      {"church", 1, " &", -1, 1},          // lower case reads as upper
      {"AB", 1, "B", 0, 0},                // no direction
  };
  for (const Case& c : cases)
    EXPECT_EQ(vn_lts_match_context(c.word, static_cast<int64_t>(std::strlen(c.word)), c.position, c.pattern,
                                   c.direction),
              c.expected)
        << c.word << " @" << c.position << " '" << c.pattern << "' dir " << c.direction;
}

TEST(LetterToSound, SuffixMatcher) {
  struct Case {
    const char* word;
    int64_t position;
    int64_t expected;
  } cases[] = {
      {"LOVELY", 3, 3}, {"RUNNING", 4, 3}, {"HOPER", 3, 2}, {"HOPES", 3, 2}, {"HOPED", 3, 2},
      {"HOPE", 3, 1},   {"HOPEX", 3, 1},   {"HOP", 3, 0},   {"hoping", 3, 3}, {"EL", 0, 1},
      {"HOP", 9, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vn_lts_match_suffix(c.word, static_cast<int64_t>(std::strlen(c.word)), c.position), c.expected)
        << c.word << " @" << c.position;
}

// A transcription slip in the table shows up here: every rule sits in the
// group of its first letter, every group ends with an unconditional rule for
// its letter (so every letter is always spoken), and every phone string uses
// only phones the synthesiser knows.
TEST(LetterToSound, RuleTableIsWellFormed) {
  EXPECT_EQ(vn_lts_letter_first[0], 0);
  EXPECT_EQ(vn_lts_letter_first[26], kLtsRuleCount);
  for (int letter = 0; letter < 26; letter++) {
    const int first = vn_lts_letter_first[letter], end = vn_lts_letter_first[letter + 1];
    ASSERT_LT(first, end) << static_cast<char>('A' + letter);
    for (int r = first; r < end; r++) EXPECT_EQ(vn_lts_rules[r].match[0], 'A' + letter) << "rule " << r;
    const vn_lts_rule& last = vn_lts_rules[end - 1];
    EXPECT_EQ(std::string(last.match), std::string(1, static_cast<char>('A' + letter)));
    EXPECT_STREQ(last.left, "");
    EXPECT_STREQ(last.right, "");
  }
  for (int r = 0; r < kLtsRuleCount; r++)
    for (const char* p = vn_lts_rules[r].phones; *p; p++)
      EXPECT_NE(vn_phone(*p).kind, VN_PHONE_NONE) << "rule " << r << " phone " << *p;
}
