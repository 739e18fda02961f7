// Path texts: join, split and normalise, as tables.
// vn-sanitize: address
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files_fixture.h"

using vn_test::take;

namespace {

const char* const kNull = nullptr;

// A text for messages: null shown as such.
std::string show(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

// The normalised form of an absolute Linux path, for option 4 expectations.
std::string backslashed(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

TEST(Paths, JoinTakesAbsoluteNamesAndAddsOneBackslash) {
  // A name replaces the base when it starts with either separator or has a colon as its second
  // character, even after a digit as in "1:x". The lone ":" does not qualify and is joined. Only a
  // trailing backslash on the base saves adding one: "dir/" gives "dir/\x". A null or empty side
  // yields the other side.
  struct {
    const char* base;
    const char* name;
    const char* joined;
  } cases[] = {
      {"C:\\dir\\", "x", "C:\\dir\\x"}, {"dir", "/abs", "/abs"},     {"dir", "\\abs", "\\abs"},
      {"dir", "D:x", "D:x"},            {"dir", "1:x", "1:x"},       {"dir", ":", "dir\\:"},
      {"a", "b", "a\\b"},               {"a/b", "c/d", "a/b\\c/d"},  {"dir/", "x", "dir/\\x"},
      {kNull, "x", "x"},                {"", "x", "x"},              {"a", kNull, "a"},
      {"a", "", "a"},                   {kNull, kNull, ""},          {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(vn_path_join(c.base, c.name)), c.joined) << show(c.base) << " + " << show(c.name);
}

TEST(Paths, BasenameAndDirnameSplitAtTheLastSeparatorOfEitherKind) {
  // The text after the last separator is the base, so "a/b/" has an empty one. Just that separator
  // is cut from the directory: "a//b" leaves "a/" and "/x" leaves "". A colon does not split, so
  // "C:x" stays whole with directory ".".
  struct {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {
      {"a/b/", "", "a/b"},          {"abc", "abc", "."},        {kNull, "", "."},
      {"", "", "."},                {"/x", "x", ""},            {"a\\b/c", "c", "a\\b"},
      {"a/b\\c", "c", "a/b"},       {"C:\\x", "x", "C:"},       {"C:x", "C:x", "."},
      {"\\\\srv\\share", "share", "\\\\srv"},                   {"a//b", "b", "a/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(vn_path_basename(c.path)), c.base) << show(c.path);
    EXPECT_EQ(take(vn_path_dirname(c.path)), c.dir) << show(c.path);
  }
}

TEST(Paths, NormalisationResolvesDotsDrivesAndRoots) {
  // A ".." removes the name before it, stays when a relative path has none left, and is dropped at
  // a root. In "..\..\a\.." the last one cancels a, leaving "..\..". Option 1 writes the kind of
  // separator that the path uses first, and option 2 lower-cases.
  struct {
    const char* path;
    int64_t opts;
    const char* normal;
  } cases[] = {
      {"a/./b/../c", 0, "a\\c"},
      {"../x", 0, "..\\x"},
      {"/../x", 0, "\\x"},
      {"C:\\a\\..\\..", 0, "C:\\"},
      {"", 0, "."},
      {"a/..", 0, "."},
      {"./", 0, "."},
      {"..\\..\\a\\..", 0, "..\\.."},
      {"a/../../b", 0, "..\\b"},
      {"/", 0, "\\"},
      {"///a//b//", 0, "\\a\\b"},
      {"x/.../y", 0, "x\\...\\y"},
      {"\\\\server\\share\\x", 0, "\\server\\share\\x"},
      {"C:", 0, "C:"},
      {"C:..", 0, "C:.."},
      {"C:a\\..\\..", 0, "C:.."},
      {"c:/", 0, "c:\\"},
      {"c:/", 1, "c:/"},
      {"C:/x/../y", 0, "C:\\y"},
      {"1:/x", 0, "1:\\x"},  // only a letter makes a drive
      {"a/b\\c", 1, "a/b/c"},
      {"a\\b/c", 1, "a\\b\\c"},
      {"abc", 1, "abc"},
      {"C:\\Dir", 2, "c:\\dir"},
      {"A/B/C", 3, "a/b/c"},
      {"\xc3\x84Q/Z", 2, "\xc3\x84q\\z"},  // ASCII letters only
      {"a/b", 8, "a\\b"},                   // unknown option bits change nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(vn_path_normalize_opts(c.path, c.opts)), c.normal) << show(c.path) << " options " << c.opts;
  EXPECT_EQ(take(vn_path_normalize("a/./b")), "a\\b");
  // Null gives an empty text, unlike an empty path, which becomes ".".
  EXPECT_EQ(take(vn_path_normalize(nullptr)), "");
  EXPECT_EQ(take(vn_path_normalize_opts(nullptr, 7)), "");
  EXPECT_EQ(vn_path_sep(), 92);
}

TEST(Paths, AbsoluteOptionStartsFromTheCurrentDirectory) {
  vn_test::TempDir t;
  // Deeper than the 260 bytes of a classic path buffer.
  std::string deep = t.path();
  while (deep.size() < 400) deep += "/abcdefghijklmnopqrstuvwxyz";
  std::filesystem::create_directories(deep);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  // Read back after chdir rather than taken from deep, because the system reports the directory
  // with symbolic links resolved.
  std::string cwd = std::filesystem::current_path().string();
  std::string parent = std::filesystem::current_path().parent_path().string();
  // Option 4 is combined with the others: 5 keeps the first separator kind, here the slash that
  // opens the working directory, and 6 lower-cases. Rooted, drive and empty paths do not get the
  // directory put in front.
  struct {
    const char* path;
    int64_t opts;
    std::string normal;
  } cases[] = {
      {"a/../b", 4, backslashed(cwd) + "\\b"},
      {"a\\b", 5, cwd + "/a/b"},
      {"..", 4, backslashed(parent)},
      {"X", 6, backslashed(cwd) + "\\x"},  // lower-cases the directory part too
      {"/x/./y", 4, "\\x\\y"},
      {"C:x", 4, "C:x"},
      {"", 4, "."},
  };
  for (auto& c : cases) {
    // The temporary directory's name may hold capitals, so with option 2 the whole expected text
    // is lowered on a copy, not just the part typed in the table.
    std::string expected = c.normal;
    if (c.opts & 2)
      for (char& ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(take(vn_path_normalize_opts(c.path, c.opts)), expected) << show(c.path);
  }
}
