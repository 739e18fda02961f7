// vn-sanitize: address
// Our RTF read by outside readers.  unrtf's plain text of what the writer
// makes shows each document's text: once with a text configuration of the
// tests' own that prints every character outside ASCII as <N> (its UTF-16
// code), whether it came as a byte of the code page or as \uN, and once
// as unrtf comes, a reader that takes no \uN.  unrtf lays text out as a
// terminal would: blanks run together, and a tab fills to the next stop and
// ends the line.  pandoc's plain text, in UTF-8, is the second reader.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "desktop/rich_doc.h"
#include "support/vn_test.h"
#include "rtf_text.h"

namespace {

constexpr char kUnrtf[] = "/usr/bin/unrtf";
constexpr char kTextConfig[] = "/usr/share/unrtf/text.conf";

struct RunSpec {
  std::u16string text;
  uint8_t effects;
  int32_t colour, twips;
  std::u16string face;
};

struct DocCase {
  const char* name;
  std::vector<RunSpec> runs;
};

// A directory of the test's own for the documents and unrtf's --text
// configuration with code points for what is not ASCII (unrtf finds it
// through -P): \uN as its code, and each character outside ASCII of the
// document as its code.
class UnrtfText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kUnrtf, X_OK) != 0) GTEST_SKIP() << "unrtf is not installed";
    config_ = vn_test::read_file(kTextConfig);
    ASSERT_FALSE(config_.empty()) << kTextConfig;
    char dir[] = "/tmp/vn_unrtf_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  bool configure_codes_of(const std::u16string& text) {
    std::string config = config_ + "\nunisymbol_print\n\t<%>\n";
    for (char16_t c : text)
      if (c >= 0x80) config += std::to_string(static_cast<unsigned>(c)) + "\n\t<" + std::to_string(c) + ">\n";
    return write(dir_ + "/text.conf", config);
  }

  void TearDown() override {
    if (dir_.empty()) return;
    unlink((dir_ + "/text.conf").c_str());
    unlink((dir_ + "/doc.rtf").c_str());
    rmdir(dir_.c_str());
  }

  static bool write(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
  }

  // unrtf's text of the RTF: what follows its line of dashes; with the
  // test's configuration, or as unrtf comes.
  std::string unrtf_text(const std::string& rtf, bool as_it_comes = false) {
    const std::string path = dir_ + "/doc.rtf";
    if (!write(path, rtf)) return "(not written)";
    vn_test::ChildResult r = as_it_comes ? vn_test::run_child({kUnrtf, "--text", path})
                                         : vn_test::run_child({kUnrtf, "-P", dir_, "--text", path});
    if (r.exit_code != 0) return "(unrtf failed: " + r.err + ")";
    const std::string rule = "-----------------\n";
    const size_t body = r.out.find(rule);
    return body == std::string::npos ? "(no body: " + r.out + ")" : r.out.substr(body + rule.size());
  }

  std::string dir_, config_;
};

// Runs of blanks as one space, as unrtf lays them out.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

// The text as unrtf shows it: breaks end lines, a tab fills and ends the
// line, ASCII stays, every other unit is its code.
std::string as_unrtf_shows(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c == u'\r' || c == u'\v')
      out += '\n';
    else if (c == u'\t')
      out += " \n";
    else if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else
      out += "<" + std::to_string(static_cast<unsigned>(c)) + ">";
  }
  return squeeze(out);
}

void build(const DocCase& c, vn_rtf_doc* doc) {
  for (const RunSpec& r : c.runs) {
    vn_rtf_format f = vn_rtf_default_format();
    f.effects = r.effects;
    f.colour = r.colour;
    f.twips = r.twips;
    memset(f.face, 0, sizeof f.face);
    memcpy(f.face, r.face.data(), r.face.size() * sizeof(char16_t));
    ASSERT_TRUE(vn_rtf_doc_append(doc, r.text.data(), static_cast<int32_t>(r.text.size()), &f));
  }
}

// Documents never open with a blank: unrtf drops blanks before the first
// character of a document.
TEST_F(UnrtfText, ReadsOurWriterBackToTheSameText) {
  const DocCase cases[] = {
      {"ASCII", {{u"Hello, world: {braces} and \\ back-slash.", 0, -1, 240, u"Segoe UI"}}},
      {"Latin-1 letters",
       {{u"Caf\u00e9s na\u00efvet\u00e9, \u00c6r\u00f8 \u00df \u00fc\u00f1", 0, -1, 240, u"Segoe UI"}}},
      {"Cyrillic", {{u"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", 0, -1, 240, u"Segoe UI"}}},
      {"text right after a code", {{u"x\u00e9y \u20ac5 \u041fz.", 0, -1, 240, u"Segoe UI"}}},
      {"1252 specials",
       {{u"\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u017d\u2018\u2019\u201c\u201d\u2022"
         u"\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u017e\u0178",
         0, -1, 240, u"Segoe UI"}}},
      {"CJK", {{u"\u4f60\u597d, \u4e16\u754c", 0, -1, 240, u"Segoe UI"}}},
      {"surrogate pair then text", {{u"a\U0001F600b", 0, -1, 240, u"Segoe UI"}}},
      {"several paragraphs", {{u"first\rsecond line\vbreak\r\rafter an empty one\r", 0, -1, 240, u"Segoe UI"}}},
      {"tabs", {{u"name\tvalue\rlonger name\t\tend", 0, -1, 240, u"Segoe UI"}}},
      {"mixed runs",
       {{u"plain ", 0, -1, 240, u"Segoe UI"},
        {u"bold", VN_RTF_BOLD, -1, 240, u"Segoe UI"},
        {u" and ", 0, -1, 240, u"Segoe UI"},
        {u"red italic caf\u00e9", VN_RTF_ITALIC, 0xFF0000, 280, u"DejaVu Sans"},
        {u"s under\u0448", VN_RTF_UNDERLINE | VN_RTF_STRIKE, 0x00FF00, 480, u"Caf\u00e9;Face"},
        {u"ka\r", 0, 0x123456, 160, u"Segoe UI"},
        {u"\u0416 next paragraph", VN_RTF_BOLD | VN_RTF_ITALIC, -1, 200, u"Segoe UI"}}},
  };
  for (const DocCase& c : cases) {
    vn_rtf_doc doc{};
    build(c, &doc);
    size_t n = 0;
    char* rtf = vn_rtf_write(&doc, &n);
    ASSERT_NE(rtf, nullptr) << c.name;
    ASSERT_TRUE(configure_codes_of(std::u16string(doc.text, static_cast<size_t>(doc.length))));
    EXPECT_EQ(squeeze(unrtf_text(std::string(rtf, n))),
              as_unrtf_shows(std::u16string(doc.text, static_cast<size_t>(doc.length))))
        << c.name << "\n"
        << rtf;
    free(rtf);
    vn_rtf_doc_free(&doc);
  }
}

// A reader that takes no \uN (unrtf as it comes) still gets every letter
// and sign of the code page; what lies outside it, it shows as the
// fallback.  unrtf's own text output puts out one byte for each character:
// the low byte of its code (Latin-1 for Latin-1's letters).
TEST_F(UnrtfText, AReaderWithoutUnicodeGetsEveryCharacterOfTheCodePage) {
  const struct {
    const char* name;
    std::u16string text;
    bool in_code_page;
  } cases[] = {
      {"caf\u00e9 \u20ac", u"caf\u00e9 \u20ac", true},
      {"Latin-1 letters", u"na\u00efvet\u00e9 \u00c6r\u00f8 \u00df \u00fc\u00f1 \u00ff", true},
      {"1252 specials",
       u"\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u017d\u2018\u2019\u201c\u201d\u2022"
       u"\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u017e\u0178",
       true},
      {"Cyrillic, CJK, above U+FFFF", u"\u041f\u4f60\U0001F600", false},
  };
  for (const auto& c : cases) {
    std::string rtf;
    ASSERT_TRUE(rtf_of_text(c.text, &rtf)) << c.name;
    std::string want;
    for (char16_t u : c.text)
      want += u < 0x80 ? static_cast<char>(u) : c.in_code_page ? static_cast<char>(u & 0xFF) : '?';
    EXPECT_EQ(unrtf_text(rtf, true), want) << c.name << "\n" << rtf;
  }
}

constexpr char kPandoc[] = "/usr/bin/pandoc";

std::string utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// pandoc's plain text of our RTF is the document's text.  pandoc 2.17 reads
// each half of a pair of \uN on its own, so text above U+FFFF is left out.
TEST(PandocText, ReadsOurWriterBackToTheSameText) {
  if (access(kPandoc, X_OK) != 0) GTEST_SKIP() << "pandoc is not installed";
  const vn_test::ChildResult formats = vn_test::run_child({kPandoc, "--list-input-formats"});
  if (("\n" + formats.out).find("\nrtf\n") == std::string::npos) GTEST_SKIP() << "this pandoc reads no RTF";
  char dir[] = "/tmp/vn_pandoc_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/doc.rtf";
  const struct {
    const char* name;
    std::u16string text;
  } cases[] = {
      {"caf\u00e9 \u20ac", u"caf\u00e9 \u20ac"},
      {"Latin-1 letters", u"na\u00efvet\u00e9 \u00c6r\u00f8 \u00df \u00fc\u00f1 \u00ff \u00bfs\u00ed?"},
      {"1252 specials",
       u"\u20ac\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u017d\u2018\u2019\u201c\u201d"
       u"\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u017e\u0178"},
      {"outside the code page", u"\u041f\u0440\u0438 x\u4f60y \u4e16\u754c"},
      {"RTF's own characters", u"{a} \\b"},
  };
  for (const auto& c : cases) {
    std::string written;
    ASSERT_TRUE(rtf_of_text(c.text, &written)) << c.name;
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const bool whole = fwrite(written.data(), 1, written.size(), out) == written.size();
    ASSERT_TRUE(fclose(out) == 0 && whole);
    const vn_test::ChildResult r = vn_test::run_child({kPandoc, "-f", "rtf", "-t", "plain", "--wrap=none", path});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, utf8(c.text) + "\n") << c.name << "\n" << written;
  }
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
