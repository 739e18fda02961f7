// vn-sanitize: address
// RTF exchange without a window: the filter every outside document passes
// (refused words whole and in any case, the header, depth, escapes, what may
// follow the group), the reader over hand-written documents (code pages,
// \uN with its fallback, tables, fields, skipped destinations, formats and
// their groups, the length limit, broken input) and the writer read back.
#include "window/rtf.h"
#include "rtf_text.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct FilterCase {
  const char* name;
  // Held as std::string and not const char*, so that a case can carry a NUL in its middle: the
  // "NUL inside" case gives its length, 11, by hand because the literal would otherwise stop at
  // the NUL.
  std::string rtf;
  bool safe;
};

// The group that holds the header counts as the first level, so depth - 1 braces follow it and
// depth braces close everything: nested(3) is "{\rtf1 {{x}}}". The cases use it on both sides of
// the limit, 128 accepted and 129 refused. A depth below 1 would make the first count negative.
std::string nested(int depth) { return "{\\rtf1 " + std::string(depth - 1, '{') + "x" + std::string(depth, '}'); }

TEST(RtfFilter, AcceptsOneGroupAndRefusesWhatEmbeds) {
  const FilterCase cases[] = {
      {"plain", "{\\rtf1\\ansi hello}", true},
      {"picture", "{\\rtf1{\\pict abc}}", false},
      {"picture in capitals", "{\\rtf1{\\PICT abc}}", false},
      {"longer word", "{\\rtf1{\\pictwhatever abc}}", true},
      {"object", "{\\rtf1{\\object x}}", false},
      {"object data", "{\\rtf1\\objdata 01}", false},
      {"linked object", "{\\rtf1\\objlink}", false},
      {"raw bytes", "{\\rtf1\\bin4 abcd}", false},
      {"file", "{\\rtf1\\file x}", false},
      {"file table", "{\\rtf1{\\filetbl}}", false},
      {"field passes", "{\\rtf1{\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt y}}}", true},
      {"version 10", "{\\rtf10 x}", false},
      {"too short", "{\\rtf1", false},
      {"short but whole", "{\\rtf1}", true},
      {"no header", "{\\rtf2 x}", false},
      {"trailing blanks", "{\\rtf1 x} \t\r\n ", true},
      {"second group", "{\\rtf1 x}{\\rtf1 y}", false},
      {"text after", "{\\rtf1 x}z", false},
      {"NUL inside", std::string("{\\rtf1 x\0y}", 11), false},
      {"unclosed", "{\\rtf1 {x}", false},
      {"128 nested", nested(128), true},
      {"129 nested", nested(129), false},
      {"hex escape", "{\\rtf1 \\'e9\\'C0}", true},
      {"bad hex", "{\\rtf1 \\'x0}", false},
      {"hex cut off", "{\\rtf1 \\'e", false},
      {"backslash at the end", "{\\rtf1 x}\\", false},
      {"escaped braces", "{\\rtf1 \\{\\}\\\\}", true},
      {"parameter is text", "{\\rtf1\\b0\\pict", false},
  };
  // The size goes in with the pointer, so the filter sees bytes beyond an embedded NUL. EXPECT and
  // not ASSERT lets the rest of the table run after one case fails, and the name tells which one
  // it was.
  for (const FilterCase& c : cases) EXPECT_EQ(vn_fb_rtf_is_safe(c.rtf.data(), c.rtf.size()), c.safe) << c.name;
  EXPECT_FALSE(vn_fb_rtf_is_safe(nullptr, 8));
}

// Trailing NUL is the importer's to drop: the filter itself refuses any.
TEST(RtfFilter, RefusesANulEvenAtTheEnd) {
  // sizeof counts the literal's own terminator: nine characters and the NUL make 10. The same
  // array therefore serves both checks, refused at 10 bytes and accepted at 9.
  const char rtf[] = "{\\rtf1 x}";
  EXPECT_FALSE(vn_fb_rtf_is_safe(rtf, sizeof rtf));
  EXPECT_TRUE(vn_fb_rtf_is_safe(rtf, sizeof rtf - 1));
}

// Frees the document when the scope ends, also when a failed ASSERT returns early. A copy would
// share the text pointer with its source, so the helpers take a Doc by pointer or reference.
struct Doc {
  vn_rtf_doc d{};
  ~Doc() { vn_rtf_doc_free(&d); }
  // A document that holds nothing has a null text pointer, and std::u16string may not be built
  // from null, so an empty literal stands in for it.
  std::u16string text() const { return std::u16string(d.text ? d.text : u"", static_cast<size_t>(d.length)); }
};

// Results checked below are 0 for a document read, -1 for broken input and -2 when the text is
// longer than limit. The limit counts UTF-16 units and is 1048576 unless a test gives its own.
// Text with no format words of its own gets the default format passed as base.
int32_t read(const std::string& rtf, Doc* out, int32_t limit = 1 << 20) {
  vn_rtf_format base = vn_rtf_default_format();
  return vn_rtf_read(rtf.data(), rtf.size(), &base, limit, &out->d);
}

struct TextCase {
  const char* name;
  const char* rtf;
  std::u16string text;
};

TEST(RtfRead, DecodesTextOfEveryKind) {
  const TextCase cases[] = {
      {"plain", "{\\rtf1\\ansi Hello}", u"Hello"},
      {"paragraphs are one CR", "{\\rtf1 a\\par b\\par\r\n}", u"a\rb\r"},
      {"line and tab", "{\\rtf1 a\\line b\\tab c}", u"a\vb\tc"},
      {"raw line ends ignored", "{\\rtf1 a\r\nb}", u"ab"},
      {"escaped specials", "{\\rtf1 \\{\\}\\\\}", u"{}\\"},
      {"1252 by default", "{\\rtf1\\ansi caf\\'e9 \\'80}", u"caf\u00e9 \u20ac"},
      {"1251", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", u"\u041f\u0440\u0438"},
      {"unicode with fallback", "{\\rtf1\\uc1 \\u1055?\\u-10179?\\u-8704?}", u"\u041f\U0001F600"},
      {"fallback of two", "{\\rtf1\\uc2\\u8364 xxy}", u"\u20acy"},
      {"fallback as hex", "{\\rtf1\\u233\\'e9z}", u"\u00e9z"},
      {"no fallback", "{\\rtf1\\uc0\\u233 z}", u"\u00e9z"},
      {"fallback ends with group", "{\\rtf1{\\uc3\\u233 x}y}", u"\u00e9y"},
      {"fallback of two bytes", "{\\rtf1\\uc2\\u8364\\'80\\'80y}", u"\u20acy"},
      {"1252 specials and holes", "{\\rtf1\\ansi \\'82\\'9f\\'81}", u"\u201a\u0178\ufffd"},
      {"field shows its result", "{\\rtf1{\\field{\\*\\fldinst HYPERLINK \"file:///etc/passwd\"}{\\fldrslt link}}}",
       u"link"},
      {"ignorable destination", "{\\rtf1{\\*\\generator Word;}a{\\*\\unknownthing b}c}", u"ac"},
      {"known destinations skipped", "{\\rtf1{\\info{\\title T}}{\\stylesheet{Normal;}}x}", u"x"},
      {"unknown words ignored", "{\\rtf1\\pard\\sa200\\widctlpar x}", u"x"},
      {"symbols", "{\\rtf1 a\\~b\\-c\\_d\\emdash}", u"a\u00a0bc\u2011d\u2014"},
      {"fonts without groups", "{\\rtf1{\\fonttbl\\f0 Arial;\\f1 Times;}x}", u"x"},
      {"tables give no text", "{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red1\\green2\\blue3;}x}", u"x"},
      {"empty", "{\\rtf1}", u""},
  };
  for (const TextCase& c : cases) {
    // A new document for each case, since the reader fills it and the length and text compared
    // next must come from this case alone.
    Doc d;
    ASSERT_EQ(read(c.rtf, &d), 0) << c.name;
    EXPECT_EQ(d.text(), c.text) << c.name;
  }
}

TEST(RtfRead, RefusesBrokenInputAndKeepsNothing) {
  // In order: nothing at all, text before the group, a group never closed, an escape whose digits
  // are not hex, and a backslash with nothing after it.
  const char* cases[] = {"", "x{\\rtf1}", "{\\rtf1 unclosed", "{\\rtf1 \\'zz}", "{\\rtf1 \\"};
  for (const char* c : cases) {
    Doc d;
    EXPECT_EQ(read(c, &d), -1) << c;
    // A failed read must leave the document as empty as it began, so a caller never finds half of
    // the text after -1.
    EXPECT_EQ(d.d.length, 0) << c;
    EXPECT_EQ(d.d.text, nullptr) << c;
  }
  Doc deep;
  EXPECT_EQ(read(std::string(300, '{') + std::string(300, '}'), &deep), -1);
}

TEST(RtfRead, StopsAtTheLengthLimit) {
  Doc d;
  // Six units against a limit of five give -2, which sets a document that is too long apart from a
  // broken one. Exactly five units still fit, as the second document shows.
  EXPECT_EQ(read("{\\rtf1 abcdef}", &d, 5), -2);
  EXPECT_EQ(d.d.text, nullptr);
  Doc fits;
  EXPECT_EQ(read("{\\rtf1 abcde}", &fits, 5), 0);
  EXPECT_EQ(fits.text(), u"abcde");
}

// Characters of several bytes in long runs of \'hh, each ASCII lead-in
// putting their boundaries at another place in the reader's pieces.
TEST(RtfRead, LongRunsOfMultiByteTextDecodeWhole) {
  struct Case {
    const char* page;
    const char* bytes;  // one character as \'hh
    // A single UTF-16 unit, so a new case must use a character no higher than U+FFFF; a surrogate
    // pair would not fit the comparison below.
    char16_t unit;
  } cases[] = {
      {"932", "\\'82\\'a0", u'\u3042'},
      {"936", "\\'c4\\'e3", u'\u4f60'},
      {"65001", "\\'e2\\'82\\'ac", u'\u20ac'},
  };
  for (const Case& c : cases)
    for (int lead = 0; lead < 4; lead++) {
      // Leads of 0 to 3 bytes cover each remainder of a division by two and by three. Wherever the
      // reader cuts its pieces, some lead thus puts the cut inside a character of two or three
      // bytes.
      std::string rtf = std::string("{\\rtf1\\ansi\\ansicpg") + c.page + " " + std::string(lead, 'x');
      // 700 characters make 1400 bytes in the two-byte pages and 2100 in UTF-8, all in one
      // unbroken run of escapes.
      for (int i = 0; i < 700; i++) rtf += c.bytes;
      Doc d;
      ASSERT_EQ(read(rtf + "}", &d), 0) << c.page;
      EXPECT_EQ(d.text(), std::u16string(lead, u'x') + std::u16string(700, c.unit)) << c.page << " after " << lead;
    }
}

// The text of each run with its effects, colour, size and face.
struct RunSpec {
  std::u16string text;
  uint8_t effects;
  // colour is 0xRRGGBB, with -1 for text that has no colour of its own, which differs from black,
  // 0x000000. twips are twentieths of a point, while \fs counts half-points: \fs48 is 24 points,
  // or 480 twips.
  int32_t colour, twips;
  std::u16string face;
};

void expect_runs(const Doc& d, std::initializer_list<RunSpec> want, const char* name) {
  // The count comes first because the loop indexes runs by the expected list. A failed ASSERT in
  // this helper returns from the helper alone; the test that called it goes on with the failure
  // recorded.
  ASSERT_EQ(d.d.count, static_cast<int32_t>(want.size())) << name;
  // Runs store their length and not their start, so at adds up the lengths passed so far to find
  // where each run's text begins.
  int32_t at = 0, i = 0;
  for (const RunSpec& w : want) {
    const vn_rtf_run& r = d.d.runs[i++];
    EXPECT_EQ(std::u16string(d.d.text + at, static_cast<size_t>(r.length)), w.text) << name;
    EXPECT_EQ(r.format.effects, w.effects) << name;
    EXPECT_EQ(r.format.colour, w.colour) << name;
    EXPECT_EQ(r.format.twips, w.twips) << name;
    EXPECT_EQ(std::u16string(r.format.face), w.face) << name;
    at += r.length;
  }
}

TEST(RtfRead, KeepsFormatsPerGroup) {
  Doc d;
  // A closing brace brings back the format from before its group: c adds italic and red to bold,
  // and d is bold alone again. The empty entry before the first semicolon of the colour table is
  // number 0, so \cf1 is red and \cf2 is 0, 128, 255, or 0x0080FF. \plain returns to the base
  // format, \b\b0 cancels itself and \cf9 names no entry, so h, i and j share one format and come
  // back as the single run "hij".
  ASSERT_EQ(read("{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}{\\f1 Courier New;}}"
                 "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green128\\blue255;}"
                 "a{\\b b{\\i\\cf1 c}d}\\ul e\\ulnone\\strike\\fs48\\f1 f\\strike0\\cf2 g\\plain h"
                 "\\b\\b0 i\\cf9 j}",
                 &d),
            0);
  Doc controls;
  // The C++ literal puts a real tab between "A" and "rial", and a \par stands before the
  // semicolon. Both must vanish from the name, which leaves "Arial".
  ASSERT_EQ(read("{\\rtf1{\\fonttbl{\\f0 A\trial\\par;}}\\f0 x}", &controls), 0);
  expect_runs(controls, {{u"x", 0, -1, 240, u"Arial"}}, "no controls in a face");
  expect_runs(d,
              {
                  {u"a", 0, -1, 240, u"Segoe UI"},
                  {u"b", VN_RTF_BOLD, -1, 240, u"Segoe UI"},
                  {u"c", VN_RTF_BOLD | VN_RTF_ITALIC, 0xFF0000, 240, u"Segoe UI"},
                  {u"d", VN_RTF_BOLD, -1, 240, u"Segoe UI"},
                  {u"e", VN_RTF_UNDERLINE, -1, 240, u"Segoe UI"},
                  {u"f", VN_RTF_STRIKE, -1, 480, u"Courier New"},
                  {u"g", 0, 0x0080FF, 480, u"Courier New"},
                  {u"hij", 0, -1, 240, u"Segoe UI"},
              },
              "groups");
}

// Enough fonts that their index grows several times, defined out of order:
// each number finds its own face, the first of a repeated number wins, an
// unknown number keeps the face the text had.
TEST(RtfRead, FindsEachFontByNumberAmongMany) {
  std::string rtf = "{\\rtf1{\\fonttbl";
  for (int i = 0; i < 1000; i++) {
    // 7919 shares no factor with 1000, so the product runs through every number from 0 to 999
    // once, in a scattered order that starts 0, 919, 838.
    const int number = (i * 7919) % 1000;
    rtf += "{\\f" + std::to_string(number) + " F" + std::to_string(number) + ";}";
  }
  // \f5 is defined a second time here, and c must still get F5. \f1000 is not in the table, so d
  // keeps the face of c and both fall into one run, "cd".
  rtf += "{\\f5 Second;}}\\f999 a\\f0 b\\f5 c\\f1000 d\\f31 e}";
  Doc d;
  ASSERT_EQ(read(rtf, &d), 0);
  expect_runs(
      d,
      {{u"a", 0, -1, 240, u"F999"}, {u"b", 0, -1, 240, u"F0"}, {u"cd", 0, -1, 240, u"F5"}, {u"e", 0, -1, 240, u"F31"}},
      "many fonts");
}

TEST(RtfWrite, ReadsBackToTheSameTextAndRuns) {
  vn_rtf_doc doc{};
  vn_rtf_format f = vn_rtf_default_format();
  // Every call reuses the one format f and sets each of its fields again, so nothing is carried
  // over from the run before. Lengths come from char_traits, which stops at the first NUL, so the
  // texts cannot contain one.
  auto add = [&](const char16_t* t, uint8_t e, int32_t colour, int32_t twips, const char16_t* face) {
    f.effects = e;
    f.colour = colour;
    f.twips = twips;
    // The copy below brings no terminator; the zeroes written here end the name. They also clear
    // the tail of a longer name from the call before, such as "DejaVu Sans" before "Café {x}".
    memset(f.face, 0, sizeof f.face);
    memcpy(f.face, face, std::char_traits<char16_t>::length(face) * sizeof(char16_t));
    ASSERT_TRUE(vn_rtf_doc_append(&doc, t, static_cast<int32_t>(std::char_traits<char16_t>::length(t)), &f));
  };
  add(u"Plain {braces} \\ and tab\there\r", 0, -1, 240, u"Segoe UI");
  add(u"bold red \u00e9\u041f\U0001F600", VN_RTF_BOLD, 0xFF0000, 240, u"Segoe UI");
  add(u"\vunderlined strike", VN_RTF_UNDERLINE | VN_RTF_STRIKE, 0x000000, 360, u"DejaVu Sans");
  add(u"italic\r\r", VN_RTF_ITALIC, 0x123456, 80, u"Caf\u00e9 {x}");
  add(u"last", 0, 0xFF0000, 3840, u"Segoe UI");
  size_t n = 0;
  char* rtf = vn_rtf_write(&doc, &n);
  ASSERT_NE(rtf, nullptr);
  // Holds when n leaves out the terminator and no NUL stands within the text.
  EXPECT_EQ(strlen(rtf), n);
  EXPECT_TRUE(vn_fb_rtf_is_safe(rtf, n)) << rtf;
  for (size_t i = 0; i < n; i++) ASSERT_LT(static_cast<unsigned char>(rtf[i]), 0x80) << "ASCII only";
  Doc back;
  ASSERT_EQ(read(std::string(rtf, n), &back), 0) << rtf;
  // The lengths must agree before the comparison below, which reads doc.length units, two bytes
  // each, from both texts. The run counts are checked ahead of their loop for the same reason.
  ASSERT_EQ(back.d.length, doc.length);
  EXPECT_EQ(memcmp(back.d.text, doc.text, static_cast<size_t>(doc.length) * 2), 0);
  ASSERT_EQ(back.d.count, doc.count);
  for (int32_t i = 0; i < doc.count; i++) {
    EXPECT_EQ(back.d.runs[i].length, doc.runs[i].length) << i;
    EXPECT_TRUE(vn_rtf_format_equal(&back.d.runs[i].format, &doc.runs[i].format)) << i;
  }
  // The writer's buffer belongs to the caller and is released with free, apart from the document
  // it was made from.
  free(rtf);
  vn_rtf_doc_free(&doc);
}

// Many faces and colours, each used again later: the tables hold each
// once, and every run reads back with its own.
TEST(RtfWrite, ManyFacesAndColoursReadBack) {
  vn_rtf_doc doc{};
  vn_rtf_format f = vn_rtf_default_format();
  for (int i = 0; i < 600; i++) {
    // The second 300 rounds repeat the faces and colours of the first 300. Neighbouring runs
    // always differ in face, so no two of them join.
    const int k = i % 300;
    // Two letters name each k without a repeat: k = 299 gives 299 % 26 = 13 and 299 / 26 = 11,
    // which is "Face Nl".
    const std::u16string face = u"Face " + std::u16string(1, static_cast<char16_t>(u'A' + k % 26)) +
                                std::u16string(1, static_cast<char16_t>(u'a' + k / 26));
    memset(f.face, 0, sizeof f.face);
    memcpy(f.face, face.data(), face.size() * sizeof(char16_t));
    // Every third k has no colour. The others stay distinct under the mask because the multiplier
    // is odd: k = 1 gives 0x010203, and k = 256 gives 0x01020300, cut to 0x020300.
    f.colour = k % 3 == 0 ? -1 : (k * 0x010203) & 0xFFFFFF;
    ASSERT_TRUE(vn_rtf_doc_append(&doc, u"xy", 2, &f));
  }
  size_t n = 0;
  char* rtf = vn_rtf_write(&doc, &n);
  ASSERT_NE(rtf, nullptr);
  const std::string out(rtf, n);
  // Fonts are numbered from 0, so 300 faces end at \f299. A \f300 would mean that a face was
  // entered again on its second use.
  EXPECT_NE(out.find("{\\f299\\fnil "), std::string::npos);
  EXPECT_EQ(out.find("{\\f300\\fnil "), std::string::npos) << "each face once";
  Doc back;
  ASSERT_EQ(read(out, &back), 0);
  ASSERT_EQ(back.d.count, doc.count);
  for (int32_t i = 0; i < doc.count; i++)
    EXPECT_TRUE(vn_rtf_format_equal(&back.d.runs[i].format, &doc.runs[i].format)) << i;
  free(rtf);
  vn_rtf_doc_free(&doc);
}

// One run of text written as RTF: what follows the run's format words.
std::string written_text(const std::u16string& text) {
  std::string out;
  if (!rtf_of_text(text, &out)) return "(no memory)";
  // \fs24 is 12 points, the default size of 240 twips, and its six characters with the closing
  // space end the format words. The group's closing brace stays in the result, which is why each
  // expected string ends in one. Without the marker the whole output is returned, so a failure
  // shows it.
  const size_t at = out.find("\\fs24 ");
  return at == std::string::npos ? out : out.substr(at + 6);
}

// Letters and signs of the code page the document declares are its bytes,
// which every reader knows; the rest are \uN with a fallback for readers
// that know no Unicode, \'3f where text follows (some skip a whole word).
TEST(RtfWrite, TheCodePagesTextIsItsBytesAndTheRestUnicode) {
  const struct {
    const char* name;
    std::u16string text;
    std::string rtf;
  } cases[] = {
      {"Latin-1 letters and the euro", u"caf\u00e9 \u20ac", "caf\\'e9 \\'80}"},
      {"every byte from 0x80 up that 1252 holds",
       u"\u20ac\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u017d\u2018\u2019\u201c\u201d"
       u"\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u017e\u0178\u00a0\u00ff",
       "\\'80\\'82\\'83\\'84\\'85\\'86\\'87\\'88\\'89\\'8a\\'8b\\'8c\\'8e\\'91\\'92\\'93\\'94\\'95\\'96"
       "\\'97\\'98\\'99\\'9a\\'9b\\'9c\\'9e\\'9f\\'a0\\'ff}"},
      {"outside the code page before text", u"x\u4f60y", "x\\u20320\\'3fy}"},
      {"outside the code page at the end", u"\u041f\u4f60", "\\u1055?\\u20320?}"},
      {"above U+FFFF as a pair", u"a\U0001F600b", "a\\u-10179?\\u-8704\\'3fb}"},
      {"C1 controls, not the code page's", u"\u0080\u0081", "\\u128?\\u129?}"},
      {"RTF's own characters", u"{a}\\b", "\\{a\\}\\\\b}"},
  };
  for (const auto& c : cases) EXPECT_EQ(written_text(c.text), c.rtf) << c.name;
}

// Whatever the writer makes of a character, our reader reads it back.
TEST(RtfWrite, EveryKindOfCharacterReadsBack) {
  const struct {
    const char* name;
    std::u16string text;
  } cases[] = {
      {"ASCII", u"Hello, world: 1 + 1 = 2 ~ @#$%^&*()_|<>?/"},
      {"Latin-1 letters", u"caf\u00e9 na\u00efvet\u00e9 \u00c6r\u00f8 \u00df \u00fc\u00f1 \u00ff\u00a0\u00bf"},
      {"1252 specials",
       u"\u20ac \u201a \u0192 \u201e \u2026 \u2020 \u2021 \u02c6 \u2030 \u0160 \u2039 \u0152 \u017d \u2018 \u2019 "
       u"\u201c \u201d \u2022 \u2013 \u2014 \u02dc \u2122 \u0161 \u203a \u0153 \u017e \u0178"},
      {"CJK", u"\u4f60\u597dx\u4e16\u754c"},
      {"above U+FFFF", u"\U0001F600x\U0001F680\U0001F600"},
      {"RTF's own characters", u"{\\}\\{}"},
      {"C1 controls", u"\u0080\u0081\u009f"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(rtf_of_text(c.text, &out)) << c.name;
    for (char b : out) ASSERT_LT(static_cast<unsigned char>(b), 0x80) << c.name << ": ASCII only";
    Doc back;
    ASSERT_EQ(read(out, &back), 0) << c.name << "\n" << out;
    EXPECT_EQ(back.text(), c.text) << c.name << "\n" << out;
  }
}

TEST(RtfWrite, EmptyDocumentIsAWholeGroup) {
  vn_rtf_doc doc{};
  size_t n = 0;
  // A document with no text and no runs still yields a buffer, which the filter takes as one whole
  // group and the reader turns back into no text.
  char* rtf = vn_rtf_write(&doc, &n);
  ASSERT_NE(rtf, nullptr);
  EXPECT_TRUE(vn_fb_rtf_is_safe(rtf, n));
  Doc back;
  EXPECT_EQ(read(std::string(rtf, n), &back), 0);
  EXPECT_EQ(back.d.length, 0);
  free(rtf);
}

}  // namespace

namespace {

TEST(RtfStream, MemoryReadHandsOutWhatIsLeft) {
  const uint8_t data[] = {'a', 'b', 'c', 'd', 'e'};
  vn_fb_memory_stream s{data, 5};
  uint8_t buf[4];
  // Starts at -1 so that a call which forgets to set the count is noticed.
  int32_t done = -1;
  // The stream's address travels as an integer cookie. Five bytes read through a buffer of four
  // come out as 4, then 1, then 0; the return value is 0 each time, so the end shows in the count
  // and not as an error.
  EXPECT_EQ(vn_fb_stream_read_memory(reinterpret_cast<uintptr_t>(&s), buf, 4, &done), 0u);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
  EXPECT_EQ(vn_fb_stream_read_memory(reinterpret_cast<uintptr_t>(&s), buf, 4, &done), 0u);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(buf[0], 'e');
  EXPECT_EQ(vn_fb_stream_read_memory(reinterpret_cast<uintptr_t>(&s), buf, 4, &done), 0u);
  EXPECT_EQ(done, 0);
}

TEST(RtfStream, BoundedWriteCountsDropsTheNulAndStopsOnOverflow) {
  char buf[8] = {};
  // The bound is 5 although the array holds 8, so a byte too many would still land inside buf and
  // show up in the checks, not corrupt the stack.
  vn_fb_bounded_out o{buf, 0, 5, false};
  uint8_t chunk[] = {'a', 'b', 'c'};
  uint8_t last[] = {'d', 'e', 0};
  int32_t done = -1;
  auto cookie = reinterpret_cast<uintptr_t>(&o);
  EXPECT_EQ(vn_fb_stream_write_bounded(cookie, chunk, 3, &done), 0u);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(vn_fb_stream_write_bounded(cookie, last, 3, &done), 0u);
  // The final NUL is not stored, yet done reports all three bytes as taken: written goes from 3 to
  // 5, while the sender sees its whole chunk accepted.
  EXPECT_EQ(done, 3);
  EXPECT_EQ(o.written, 5);
  EXPECT_EQ(memcmp(buf, "abcde", 5), 0);
  // One byte more than the bound gives a nonzero result and sets overflow, and written stays at 5.
  EXPECT_NE(vn_fb_stream_write_bounded(cookie, chunk, 1, &done), 0u);
  EXPECT_TRUE(o.overflow);
  EXPECT_EQ(o.written, 5);

  // With a null buffer the same callback just counts, which is how a size can be measured before
  // there is memory for it.
  vn_fb_bounded_out measure{nullptr, 0, 100, false};
  EXPECT_EQ(vn_fb_stream_write_bounded(reinterpret_cast<uintptr_t>(&measure), chunk, 3, &done), 0u);
  EXPECT_EQ(measure.written, 3);
  // A negative count is an error too, but overflow stays false, so the two failures can be told
  // apart.
  EXPECT_NE(vn_fb_stream_write_bounded(reinterpret_cast<uintptr_t>(&measure), chunk, -1, &done), 0u);
  EXPECT_FALSE(measure.overflow);
}

}  // namespace

namespace {

// "abcdef" in three runs: ab plain, cd bold, ef red.
void three_runs(Doc* d) {
  vn_rtf_format f = vn_rtf_default_format();
  ASSERT_TRUE(vn_rtf_doc_append(&d->d, u"ab", 2, &f));
  f.effects = VN_RTF_BOLD;
  ASSERT_TRUE(vn_rtf_doc_append(&d->d, u"cd", 2, &f));
  // f is reused, so bold has to be taken off again before the red run; otherwise "ef" would be
  // both bold and red.
  f.effects = 0;
  f.colour = 0xFF0000;
  ASSERT_TRUE(vn_rtf_doc_append(&d->d, u"ef", 2, &f));
}

TEST(RtfFormat, SetSplitsOnlyTheRangeAndJoinsAlikeRuns) {
  Doc d;
  three_runs(&d);
  vn_rtf_format f = vn_rtf_default_format();
  f.effects = VN_RTF_BOLD | VN_RTF_ITALIC;  // only bold is in the mask
  // The range is half open: 1 to 2 is the letter b. Made bold, it matches the run after it, and
  // the two join as "bcd".
  ASSERT_TRUE(vn_rtf_doc_set_format(&d.d, 1, 2, &f, VN_RTF_BOLD));
  expect_runs(d,
              {{u"a", 0, -1, 240, u"Segoe UI"},
               {u"bcd", VN_RTF_BOLD, -1, 240, u"Segoe UI"},
               {u"ef", 0, 0xFF0000, 240, u"Segoe UI"}},
              "bold joins");
  f.colour = 0x00FF00;
  f.twips = 400;
  // f still carries bold and italic here, but the mask names colour and size alone, so the effects
  // of the text stay. The range 3 to 5 crosses from the bold run into the red one; d and e get the
  // same colour and size but remain two runs because d is bold.
  ASSERT_TRUE(vn_rtf_doc_set_format(&d.d, 3, 5, &f, VN_RTF_HAS_COLOUR | VN_RTF_HAS_SIZE));
  expect_runs(d,
              {{u"a", 0, -1, 240, u"Segoe UI"},
               {u"bc", VN_RTF_BOLD, -1, 240, u"Segoe UI"},
               {u"d", VN_RTF_BOLD, 0x00FF00, 400, u"Segoe UI"},
               {u"e", 0, 0x00FF00, 400, u"Segoe UI"},
               {u"f", 0, 0xFF0000, 240, u"Segoe UI"}},
              "colour and size across runs");
  ASSERT_TRUE(vn_rtf_doc_set_format(&d.d, 0, 6, &f, 0));
  ASSERT_TRUE(vn_rtf_doc_set_format(&d.d, 4, 4, &f, VN_RTF_BOLD));
  EXPECT_EQ(d.d.count, 5) << "empty mask or range changes nothing";
}

TEST(RtfFormat, GetReportsWhatIsUniform) {
  Doc d;
  three_runs(&d);
  vn_rtf_format base = vn_rtf_default_format(), out;
  struct Case {
    int32_t start, end;
    // Has a bit for every attribute that is the same over the whole range. From 0 to 4 the text is
    // partly bold, so the bold bit is missing while the colour bit stays.
    uint32_t mask;
    uint8_t effects;
    int32_t colour;
  };
  const Case cases[] = {
      {2, 4, VN_RTF_HAS_ALL, VN_RTF_BOLD, -1},                             // inside one run
      {0, 4, VN_RTF_HAS_ALL & ~VN_RTF_BOLD, 0, -1},                        // mixed bold
      {0, 6, VN_RTF_HAS_ALL & ~(VN_RTF_BOLD | VN_RTF_HAS_COLOUR), 0, -1},  // mixed colour
      {4, 99, VN_RTF_HAS_ALL, 0, 0xFF0000},                                // clipped to the text
      {4, 4, VN_RTF_HAS_ALL, VN_RTF_BOLD, -1},                             // caret: the unit before
      {0, 0, VN_RTF_HAS_ALL, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vn_rtf_doc_get_format(&d.d, c.start, c.end, &base, &out), c.mask) << c.start << "-" << c.end;
    // Effects that vary over the range are masked out before comparing, as their bit in out says
    // nothing about the range. The colour is compared even where it is mixed: for 0 to 6 it is
    // that of the first run, -1.
    EXPECT_EQ(out.effects & c.mask & 15, c.effects) << c.start << "-" << c.end;
    EXPECT_EQ(out.colour, c.colour) << c.start << "-" << c.end;
  }
  Doc empty;
  // 300 differs from the default of 240, so the size found below can only have come from base,
  // which supplies the format when there is no text.
  base.twips = 300;
  EXPECT_EQ(vn_rtf_doc_get_format(&empty.d, 0, 0, &base, &out), VN_RTF_HAS_ALL);
  EXPECT_EQ(out.twips, 300);
}

}  // namespace

namespace {

TEST(RtfDoc, ReplaceKeepsTheRunsAroundTheChange) {
  // plain and red are copied while bold still holds the default format, so the effect set below
  // reaches bold alone.
  vn_rtf_format bold = vn_rtf_default_format(), plain = bold, red = bold;
  bold.effects = VN_RTF_BOLD;
  red.colour = 0xFF0000;
  struct Case {
    const char* name;
    int32_t start, end;
    const char16_t* text;
    const vn_rtf_format* format;
    // The list's backing array lives as long as the cases array that is initialised with it. A
    // Case copied to somewhere that outlives the array would be left with a dangling list.
    std::initializer_list<RunSpec> runs;
  };
  // Units 1 to 5 are b, cd and e; the plain Z put in their place joins the a before it to make
  // "aZ". An end of 99 is clipped to the text, and a red insert at the start stays apart from "ef"
  // because other runs lie between them.
  const Case cases[] = {
      {"insert inside a run",
       3,
       3,
       u"X",
       &bold,
       {{u"ab", 0, -1, 240, u"Segoe UI"},
        {u"cXd", VN_RTF_BOLD, -1, 240, u"Segoe UI"},
        {u"ef", 0, 0xFF0000, 240, u"Segoe UI"}}},
      {"insert at the end",
       6,
       6,
       u"gh",
       &red,
       {{u"ab", 0, -1, 240, u"Segoe UI"},
        {u"cd", VN_RTF_BOLD, -1, 240, u"Segoe UI"},
        {u"efgh", 0, 0xFF0000, 240, u"Segoe UI"}}},
      {"delete a whole run joins",
       2,
       4,
       u"",
       &plain,
       {{u"ab", 0, -1, 240, u"Segoe UI"}, {u"ef", 0, 0xFF0000, 240, u"Segoe UI"}}},
      {"replace across runs",
       1,
       5,
       u"Z",
       &plain,
       {{u"aZ", 0, -1, 240, u"Segoe UI"}, {u"f", 0, 0xFF0000, 240, u"Segoe UI"}}},
      {"delete everything", 0, 99, u"", &plain, {}},
      {"insert at the start",
       0,
       0,
       u"<",
       &red,
       {{u"<", 0, 0xFF0000, 240, u"Segoe UI"},
        {u"ab", 0, -1, 240, u"Segoe UI"},
        {u"cd", VN_RTF_BOLD, -1, 240, u"Segoe UI"},
        {u"ef", 0, 0xFF0000, 240, u"Segoe UI"}}},
  };
  for (const Case& c : cases) {
    Doc d;
    three_runs(&d);
    ASSERT_TRUE(vn_rtf_doc_replace(&d.d, c.start, c.end, c.text,
                                   static_cast<int32_t>(std::char_traits<char16_t>::length(c.text)), c.format));
    expect_runs(d, c.runs, c.name);
  }
  Doc empty;
  ASSERT_TRUE(vn_rtf_doc_replace(&empty.d, 0, 0, u"new", 3, &bold));
  expect_runs(empty, {{u"new", VN_RTF_BOLD, -1, 240, u"Segoe UI"}}, "into nothing");
}

}  // namespace

namespace {

TEST(RtfImportCheck, TrimsTheEndAndRefusesWhatTheFilterRefuses) {
  struct Case {
    const char* name;
    std::string data;
    int32_t result;
    size_t kept;
  };
  // The NULs are appended as characters because a literal turned into std::string stops at its
  // first NUL. One NUL at the very end is dropped along with the blanks, leaving 9 bytes; with
  // two, one is left and the filter refuses it.
  const Case cases[] = {
      {"plain", "{\\rtf1 x}", 0, 9},
      {"trailing spaces and a NUL", std::string("{\\rtf1 x} \r\n\t ") + '\0', 0, 9},
      {"two NULs", std::string("{\\rtf1 x}") + '\0' + '\0', -1, 0},
      {"picture", "{\\rtf1{\\pict 00}}", -1, 0},
      {"blanks only", "   ", -1, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a refusal has to set the length to 0 itself and not
    // merely leave it alone.
    size_t n = 99;
    EXPECT_EQ(vn_rtf_import_check(c.data.data(), static_cast<int64_t>(c.data.size()), &n), c.result) << c.name;
    EXPECT_EQ(n, c.kept) << c.name;
  }
  size_t n = 0;
  EXPECT_EQ(vn_rtf_import_check(nullptr, 5, &n), -1);
  EXPECT_EQ(vn_rtf_import_check("{", 0, &n), -1);
  // The size is refused before a byte is read.
  EXPECT_EQ(vn_rtf_import_check("{", kVnRtfMaxImport + 1, &n), -2);
}

}  // namespace

namespace {

struct History {
  vn_rtf_history h{};
  ~History() { vn_rtf_history_clear(&h); }
};

void type(Doc* d, History* h, const std::u16string& s) {
  vn_rtf_format f = vn_rtf_default_format();
  for (char16_t c : s) {
    // Recorded before the change, while the document still holds what the step has to restore. The
    // arguments are the range about to be replaced, its length afterwards and the typed character,
    // which lets neighbouring keystrokes join into one step.
    ASSERT_TRUE(vn_rtf_history_record(&h->h, &d->d, d->d.length, d->d.length, 1, c));
    ASSERT_TRUE(vn_rtf_doc_replace(&d->d, d->d.length, d->d.length, &c, 1, &f));
  }
}

TEST(RtfHistory, TypingUndoesAWordAtATimeAndRedoes) {
  Doc d;
  History h;
  type(&d, &h, u"hello big world");
  // A blank belongs to the word after it: the three steps are "hello", " big" and " world", so
  // undoing the last one leaves no trailing blank.
  const std::u16string undone[] = {u"hello big", u"hello", u""};
  for (const std::u16string& want : undone) {
    EXPECT_EQ(vn_rtf_history_undo(&h.h, &d.d), 1);
    EXPECT_EQ(d.text(), want);
  }
  EXPECT_EQ(vn_rtf_history_undo(&h.h, &d.d), 0);
  EXPECT_EQ(vn_rtf_history_redo(&h.h, &d.d), 1);
  EXPECT_EQ(d.text(), u"hello");
  EXPECT_EQ(vn_rtf_history_redo(&h.h, &d.d), 1);
  EXPECT_EQ(d.text(), u"hello big");
  // A new change forgets what could be redone.
  type(&d, &h, u"!");
  EXPECT_EQ(vn_rtf_history_redo(&h.h, &d.d), 0);
  EXPECT_EQ(d.text(), u"hello big!");
}

TEST(RtfHistory, FormatAndReplaceStepsRestoreRunsAndTheOldestGoFirst) {
  Doc d;
  three_runs(&d);
  History h;
  vn_rtf_format f = vn_rtf_default_format();
  f.effects = VN_RTF_ITALIC;
  // A format change keeps the length, so six units stay six. The 0 at the end means that no
  // character was typed. The replacement below records four units that become one.
  ASSERT_TRUE(vn_rtf_history_record(&h.h, &d.d, 0, 6, 6, 0));
  ASSERT_TRUE(vn_rtf_doc_set_format(&d.d, 0, 6, &f, VN_RTF_ITALIC | VN_RTF_HAS_COLOUR));
  ASSERT_TRUE(vn_rtf_history_record(&h.h, &d.d, 1, 5, 1, 0));
  ASSERT_TRUE(vn_rtf_doc_replace(&d.d, 1, 5, u"-", 1, &f));
  EXPECT_EQ(d.text(), u"a-f");
  EXPECT_EQ(vn_rtf_history_undo(&h.h, &d.d), 1);
  EXPECT_EQ(vn_rtf_history_undo(&h.h, &d.d), 1);
  expect_runs(d,
              {{u"ab", 0, -1, 240, u"Segoe UI"},
               {u"cd", VN_RTF_BOLD, -1, 240, u"Segoe UI"},
               {u"ef", 0, 0xFF0000, 240, u"Segoe UI"}},
              "restored");
  EXPECT_EQ(vn_rtf_history_redo(&h.h, &d.d), 1);
  EXPECT_EQ(vn_rtf_history_redo(&h.h, &d.d), 1);
  EXPECT_EQ(d.text(), u"a-f");
  // The text alone would not show whether redo brings back formats too, so the first run is
  // checked for the italic of the first step.
  EXPECT_EQ(d.d.runs[0].format.effects, VN_RTF_ITALIC);

  for (int i = 0; i < kVnRtfSteps + 5; i++) {
    // With 0 for the typed character each x is a step of its own; joined as typing, they would
    // never fill the history.
    ASSERT_TRUE(vn_rtf_history_record(&h.h, &d.d, 0, 0, 1, 0));
    ASSERT_TRUE(vn_rtf_doc_replace(&d.d, 0, 0, u"x", 1, &f));
  }
  int undone = 0;
  while (vn_rtf_history_undo(&h.h, &d.d) == 1) undone++;
  EXPECT_EQ(undone, kVnRtfSteps);
  // The three units are "a-f", and the five are the first x's, whose steps were pushed out and can
  // no longer be undone.
  EXPECT_EQ(d.d.length, 3 + 5) << "the five oldest steps are gone";
}

}  // namespace

namespace {

TEST(RtfExport, MeasuresThenFillsAndRefusesAShortBuffer) {
  Doc d;
  vn_rtf_format f = vn_rtf_default_format();
  // Longer than one streamed piece, so the count spans pieces.
  std::u16string long_text(5000, u'w');
  ASSERT_TRUE(vn_rtf_doc_append(&d.d, long_text.data(), 5000, &f));
  // A null buffer with size 0 asks for the length, which does not include the terminator; the
  // buffer for the real call therefore needs n + 1 bytes.
  int64_t n = vn_rtf_export(&d.d, nullptr, 0);
  ASSERT_GT(n, 5000);
  std::string buf(static_cast<size_t>(n) + 1, 'z');
  EXPECT_EQ(vn_rtf_export(&d.d, buf.data(), n + 1), n);
  EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
  EXPECT_EQ(strlen(buf.c_str()), static_cast<size_t>(n));
  EXPECT_TRUE(vn_fb_rtf_is_safe(buf.data(), static_cast<size_t>(n)));
  std::string small(static_cast<size_t>(n), 'z');
  // Room for the text but not for its NUL counts as too short. The first byte is set to NUL, so a
  // caller that ignores the result finds an empty string and not a torn document.
  EXPECT_EQ(vn_rtf_export(&d.d, small.data(), n), -2);
  EXPECT_EQ(small[0], '\0');
  char one[1] = {'z'};
  // A null buffer must come with size 0 and a real one with a size above 0, so either mismatch is
  // -1 and not the -2 of a short buffer. The last call names a size above the 32-bit maximum,
  // which is refused as well.
  EXPECT_EQ(vn_rtf_export(&d.d, nullptr, 5), -1);
  EXPECT_EQ(vn_rtf_export(&d.d, one, 0), -1);
  EXPECT_EQ(vn_rtf_export(&d.d, one, int64_t{2147483647} + 1), -1);
}

}  // namespace
