// vn-sanitize: address
// Our RTF read by an outside reader: unrtf's plain text of what the writer
// makes shows each document's text.  unrtf prints only ASCII, so the tests
// give it a text configuration of their own that prints every other
// character as <N> (its UTF-16 code); it lays text out as a terminal would:
// blanks run together, and a tab fills to the next stop and ends the line.
#include "desktop/rich_doc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/vn_test.h"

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

// unrtf's --text configuration with code points for what is not ASCII, in a
// directory of the test's own (unrtf finds it through -P).
class UnrtfText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kUnrtf, X_OK) != 0) GTEST_SKIP() << "unrtf is not installed";
    const std::string config = vn_test::read_file(kTextConfig);
    ASSERT_FALSE(config.empty()) << kTextConfig;
    char dir[] = "/tmp/vn_unrtf_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(write(dir_ + "/text.conf", config + "\nunisymbol_print\n\t<%>\n"));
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

  // unrtf's text of the RTF: what follows its line of dashes.
  std::string unrtf_text(const std::string& rtf) {
    const std::string path = dir_ + "/doc.rtf";
    if (!write(path, rtf)) return "(not written)";
    vn_test::ChildResult r = vn_test::run_child({kUnrtf, "-P", dir_, "--text", path});
    if (r.exit_code != 0) return "(unrtf failed: " + r.err + ")";
    const std::string rule = "-----------------\n";
    const size_t body = r.out.find(rule);
    return body == std::string::npos ? "(no body: " + r.out + ")" : r.out.substr(body + rule.size());
  }

  std::string dir_;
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
      {"Latin-1 through \\u",
       {{u"Caf\u00e9s na\u00efvet\u00e9, \u00c6r\u00f8 \u00df \u00fc\u00f1", 0, -1, 240, u"Segoe UI"}}},
      {"Cyrillic through \\u", {{u"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", 0, -1, 240, u"Segoe UI"}}},
      {"text right after a code", {{u"x\u00e9y \u20ac5 \u041fz.", 0, -1, 240, u"Segoe UI"}}},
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
    EXPECT_EQ(squeeze(unrtf_text(std::string(rtf, n))),
              as_unrtf_shows(std::u16string(doc.text, static_cast<size_t>(doc.length))))
        << c.name << "\n"
        << rtf;
    free(rtf);
    vn_rtf_doc_free(&doc);
  }
}

}  // namespace
