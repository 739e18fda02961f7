// Console builtins, watched from outside: a helper process runs the calls and
// the test compares the exact bytes it wrote.
#include <gtest/gtest.h>

#include "support/vn_test.h"

namespace {

using vn_test::ChildOptions;

// The helper's path goes in front as the program to run, and each op follows as one argument. A
// failed start or a nonzero exit is recorded but does not stop the caller, which still gets
// whatever was written.
std::string run_console(std::vector<std::string> ops, ChildOptions opts = {}) {
  ops.insert(ops.begin(), vn_test::helper_path("console"));
  auto r = vn_test::run_child(ops, opts);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Both sets give VN_COLOR a decisive value, so the result does not depend on where the output
// goes.
const ChildOptions kPlain{"", {"VN_COLOR=0", "VN_STDOUT_FLUSH"}};
const ChildOptions kColor{"", {"VN_COLOR=1", "VN_STDOUT_FLUSH"}};

// These macros join adjacent literals, so the argument must be a string literal. The line feed
// stays outside the coloured span.
#define INT_C(s) "\033[38;5;76m" s "\033[0m"
#define DBL_C(s) "\033[38;5;81m" s "\033[0m"
#define TXT_C(s) "\033[38;5;213m" s "\033[0m"
#define NUL_C(s) "\033[38;5;203m" s "\033[0m"

struct SayCase {
  const char* op;
  const char* plain;
  const char* colored;
};

// Doubles show six significant digits, so 0.0001234567 becomes 0.000123457. An empty string still
// gets its pair of colour codes, booleans share the text colour, and a null string has a colour of
// its own.
const SayCase kSayCases[] = {
    {"say:0", "0\n", INT_C("0") "\n"},
    {"say:-42", "-42\n", INT_C("-42") "\n"},
    {"say:-9223372036854775808", "-9223372036854775808\n", INT_C("-9223372036854775808") "\n"},
    {"say:9223372036854775807", "9223372036854775807\n", INT_C("9223372036854775807") "\n"},
    {"sayf:1.5", "1.5\n", DBL_C("1.5") "\n"},
    {"sayf:1e20", "1e+20\n", DBL_C("1e+20") "\n"},
    {"sayf:0.0001234567", "0.000123457\n", DBL_C("0.000123457") "\n"},
    {"str:hello world", "hello world\n", TXT_C("hello world") "\n"},
    {"str:", "\n", TXT_C("") "\n"},
    {"null", "(null)\n", NUL_C("(null)") "\n"},
    {"multi", "-7 2.5 hi false true (null)\n", INT_C("-7") " " DBL_C("2.5") " " TXT_C("hi") " " TXT_C("false") " " TXT_C("true") " " NUL_C("(null)") "\n"},
    {"multinull", "\n", "\n"},
};

}  // namespace

TEST(Console, SayWritesExactBytesWithAndWithoutColour) {
  for (const auto& c : kSayCases) {
    EXPECT_EQ(run_console({c.op}, kPlain), c.plain) << c.op;
    EXPECT_EQ(run_console({c.op}, kColor), c.colored) << c.op;
  }
}

// Each value needs a fresh process because the setting is decided once. Case does not matter for
// the first letter: "No" turns colour off and "Yes" turns it on.
TEST(Console, ColourSettingDecidesOnceFromItsFirstCharacter) {
  struct {
    const char* value;
    bool color;
  } cases[] = {{"0", false}, {"false", false}, {"No", false}, {"off", false}, {"1", true},
               {"true", true}, {"Yes", true}, {"y", true}, {"maybe", false}, {"", false}};
  for (const auto& c : cases) {
    // Redirected output: anything not decisive falls back to "not a console".
    std::string out = run_console({"say:5"}, {"", {std::string("VN_COLOR=") + c.value}});
    EXPECT_EQ(out, c.color ? INT_C("5") "\n" : "5\n") << "VN_COLOR=" << c.value;
  }
}

// The tty op prints its answer through the same coloured integer output, so the 1 is wrapped in
// codes too. With VN_COLOR=no the terminal is still detected, but the text comes out plain.
TEST(Console, TerminalGetsColourUnlessTurnedOff) {
  auto exe = vn_test::helper_path("console");
  auto on = vn_test::run_in_pty({exe, "tty", "str:x"}, {"", {"VN_COLOR"}});
  EXPECT_EQ(on.exit_code, 0);
  EXPECT_EQ(on.out, INT_C("1") "\n" TXT_C("x") "\n");
  auto off = vn_test::run_in_pty({exe, "tty", "str:x"}, {"", {"VN_COLOR=no"}});
  EXPECT_EQ(off.out, "1\nx\n");
  // A pipe is not a console.
  EXPECT_EQ(run_console({"tty"}, {"", {"VN_COLOR"}}), "0\n");
}

TEST(Console, FlushSettingMakesEachLineReachTheOutput) {
  // The helper leaves with _exit, skipping stdio's flush at exit: only
  // flushed lines survive.
  EXPECT_EQ(run_console({"say:1", "say:2", "exit"}, {"", {"VN_COLOR=0", "VN_STDOUT_FLUSH=yes"}}), "1\n2\n");
  EXPECT_EQ(run_console({"say:1", "say:2", "exit"}, {"", {"VN_COLOR=0", "VN_STDOUT_FLUSH=1"}}), "1\n2\n");
  // Without a flush both lines are still in the buffer when _exit ends the process, so nothing at
  // all arrives.
  EXPECT_EQ(run_console({"say:1", "say:2", "exit"}, {"", {"VN_COLOR=0", "VN_STDOUT_FLUSH=0"}}), "");
  EXPECT_EQ(run_console({"say:1", "exit"}, {"", {"VN_COLOR=0", "VN_STDOUT_FLUSH"}}), "");
}

// Leading blanks and a plus sign are accepted and parsing stops at the first character that is not
// a digit. A value outside the signed 64-bit range gives 0, not the nearest limit:
// 9223372036854775807 is kept, one more gives 0.
TEST(Console, InputI64ParsesOneLine) {
  struct {
    const char* input;
    const char* printed;
  } cases[] = {
      {"  42abc\n", "42\n"},
      {"abc\n", "0\n"},
      {"99999999999999999999\n", "0\n"},
      {"9223372036854775807\n", "9223372036854775807\n"},
      {"9223372036854775808\n", "0\n"},
      {"-9223372036854775808\n", "-9223372036854775808\n"},
      {"-9223372036854775809\n", "0\n"},
      {"\t+17\r\n", "17\n"},
      {"-\n", "0\n"},
      {"", "0\n"},
      {"12", "12\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_console({"i64"}, {c.input, kPlain.env}), c.printed) << "input: " << c.input;
}

// The empty line uses up the second call and reads as 0; skipping it as blank space would return 3
// there.
TEST(Console, InputI64ReadsOneLinePerCall) {
  EXPECT_EQ(run_console({"i64", "i64", "i64"}, {"1\n\n3\n", kPlain.env}), "1\n0\n3\n");
}

TEST(Console, InputLineEndsAtCarriageReturnOrLineFeed) {
  // The pair \r\n counts as one ending, otherwise an empty line would appear between ab and cd.
  // The third call finds the end of input and gives an empty line.
  EXPECT_EQ(run_console({"line", "line", "line"}, {"ab\r\ncd", kPlain.env}), "ab\ncd\n\n");
  EXPECT_EQ(run_console({"line", "line", "line"}, {"x\ry\n", kPlain.env}), "x\ny\n\n");
  EXPECT_EQ(run_console({"line", "line"}, {"\n", kPlain.env}), "\n\n");
  // A line of 100000 bytes must come back whole, with no part of it left over for the next call.
  std::string long_line(100000, 'z');
  EXPECT_EQ(run_console({"line", "line"}, {long_line + "\nend", kPlain.env}), long_line + "\nend\n");
}
