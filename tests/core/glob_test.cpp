// Wildcard matching and expansion.
// vn-sanitize: address
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.h"
#include "core/files_fixture.h"

using vn_test::take;

TEST(Glob, WildcardsMatchWholeNamesWithBacktracking) {
  struct {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abc", "abc", true},          {"abc", "ab", false},           {"abc", "abcd", false},
      {"", "", true},                {"", "*", true},                {"", "?", false},
      {"a", "?", true},              {"ab", "?", false},             {"abc", "a*", true},
      {"abc", "*c", true},           {"abc", "*b*", true},           {"abc", "a*b*c", true},
      {"abc", "***", true},          {"abc", "a**c", true},          {"abc", "a*c*", true},
      {"abab", "*ab", true},         {"aab", "*a*b", true},          {"abcbd", "a*b?d", false},
      {"mississippi", "m*iss*ppi", true},                            {"mississippi", "m*si*pi", true},
      {"mississippi", "m*iss*iss*x", false},                         {"aaa", "a*a*a*a", false},
      {"ab", "*?*?*", true},         {"a", "*?*?*", false},          {"x.txt", "*.txt", true},
      {"a.TXT", "*.txt", false},     {".hidden", "*", true},         {"a?c", "a?c", true},
      {"\xc3\xa9", "?", false},      {"\xc3\xa9", "??", true},       {"abc", "?*?", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vn_wildcard_match(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;

  // Many stars against a long name that almost matches: a matcher that
  // retries every star at every position would not finish.
  std::string name(250, 'a'), pattern;
  // Forty stars can be spread over 250 equal letters in a vast number of ways, and the missing b
  // defeats each of them; adding a b to the name lets the same pattern match.
  for (int i = 0; i < 40; i++) pattern += "*a";
  EXPECT_FALSE(vn_wildcard_match(name.c_str(), (pattern + "*b").c_str()));
  EXPECT_TRUE(vn_wildcard_match((name + "b").c_str(), (pattern + "*b").c_str()));
}

// The relative rows resolve against the working directory, so the test must enter the temporary
// directory before the table runs.
TEST(Glob, ExpandsTheLastComponentInItsDirectory) {
  vn_test::TempDir t;
  for (const char* f : {"b.txt", "a.txt", "c.TXT", "notes.md", "sub/x.txt", "sub/y.c", "sub/c:z"}) t.write(f, "x");
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  const std::string d = t.path();
  // Results are sorted and joined by newlines, with none at the end. A bare pattern gets ".\" in
  // front, while a given directory keeps its own spelling before the added backslash. "*" lists
  // the directory sub itself without going into it.
  struct {
    std::string pattern;
    std::string paths;
  } cases[] = {
      {"*.txt", ".\\a.txt\n.\\b.txt"},
      {"?.txt", ".\\a.txt\n.\\b.txt"},
      {"*", ".\\a.txt\n.\\b.txt\n.\\c.TXT\n.\\notes.md\n.\\sub"},
      {"*.none", ""},
      {d + "/*.txt", d + "\\a.txt\n" + d + "\\b.txt"},
      {d + "\\sub\\*", d + "\\sub\\c:z\n" + d + "\\sub\\x.txt\n" + d + "\\sub\\y.c"},
      {"sub/c:*", "sub\\c:z"},  // a name that looks like a drive prefix stays below its directory
      {"sub/*.c", "sub\\y.c"},
      {"./sub\\x*", "./sub\\x.txt"},
      {"s*/x.txt", ""},  // the directory part is taken literally
      {"missing/*", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(take(vn_glob(c.pattern.c_str())), c.paths) << c.pattern;
  EXPECT_EQ(take(vn_glob(nullptr)), "");
}

TEST(Glob, APatternWhoseOnlySeparatorLeadsNamesTheRoot) {
  // The newlines around the list make the search hit a whole entry, so "/tmp2" could not pass for
  // "/tmp". Other root entries may match too, hence a search rather than an exact comparison.
  std::string out = "\n" + take(vn_glob("/tm?")) + "\n";
  EXPECT_NE(out.find("\n/tmp\n"), std::string::npos) << out;
  out = "\n" + take(vn_glob("\\et*")) + "\n";
  EXPECT_NE(out.find("\n\\etc\n"), std::string::npos) << out;
}
