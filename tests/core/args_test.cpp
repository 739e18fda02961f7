// Program arguments as the C library and as UTF-8 texts, in both libraries.
#include <gtest/gtest.h>

#include "support/vn_test.h"

namespace {

// The helper's path goes first as argv[0], so the child's C-style count is one more than
// args.size(). A failed exit is recorded with the child's stderr, yet its output is still returned
// for comparison.
std::string run_helper(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{vn_test::helper_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = vn_test::run_child(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(Args, ArgumentsArriveWholeWithTheirQuotesAndSpaces) {
  // Linux hands over each argument already split: backslashes, quotes and
  // blanks are kept as they are.
  std::string out = run_helper("args", {"a\\\"b", "two words", "", "e\"\"f"});
  // Four arguments give args_count=5 because the program name counts as arg[0]; the vn_ list
  // leaves it out, so arg[1] and vn_arg[0] are the same text.
  EXPECT_EQ(out,
            "args_count=5\n"
            "arg[1]=[a\\\"b]\narg[2]=[two words]\narg[3]=[]\narg[4]=[e\"\"f]\n"
            "arg_oob=1\n"
            "vn_args_count=4\n"
            "vn_arg[0]=[a\\\"b]\nvn_arg[1]=[two words]\nvn_arg[2]=[]\nvn_arg[3]=[e\"\"f]\n"
            "vn_arg_oob=1\n");
}

TEST(Args, InvalidUtf8EndsTheUtf8List) {
  struct {
    const char* bad;
    const char* what;
  } cases[] = {
      {"\xED\xA0\x80", "encoded surrogate"},
      {"\xC0\xAF", "overlong"},
      {"\xF4\x90\x80\x80", "above U+10FFFF"},
      {"ab\xE2\x82", "truncated"},
      {"\xFF", "invalid byte"},
  };
  for (const auto& c : cases) {
    std::string out = run_helper("args", {"ok", "\xC3\xA9t\xC3\xA9", c.bad, "after"});
    EXPECT_NE(out.find("args_count=5\n"), std::string::npos) << c.what;
    // Searched as one unbroken run: vn_arg_oob right after vn_arg[1] shows that the list stops
    // before the bad argument and that the valid "after" is dropped too.
    EXPECT_NE(out.find("vn_args_count=2\nvn_arg[0]=[ok]\nvn_arg[1]=[\xC3\xA9t\xC3\xA9]\nvn_arg_oob=1\n"), std::string::npos)
        << c.what << "\n" << out;
  }
}

TEST(Args, ArgumentLibraryParsesItsOwnListAndHeap) {
  EXPECT_EQ(run_helper("vnargs", {"x y", "\xF0\x9F\x98\x80"}),
            "vn_args_count=2\nvn_arg[0]=[x y]\nvn_arg[1]=[\xF0\x9F\x98\x80]\n"
            "malloc0=1 malloc_neg=1 malloc32=1\n");
}

// The program name is not counted, so no arguments give 0 rather than 1.
TEST(Args, NoArgumentsGiveAnEmptyList) {
  EXPECT_EQ(run_helper("vnargs", {}), "vn_args_count=0\nmalloc0=1 malloc_neg=1 malloc32=1\n");
}
