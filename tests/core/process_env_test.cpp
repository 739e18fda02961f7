// Environment variables, the system's name, shell commands and exit.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/vn_test.h"
#include "vnrt/core.h"

namespace {
std::string take(char* t) {
  std::string s = t ? t : "(null)";
  vn_native_free(t);
  return s;
}
}  // namespace

TEST(Environment, VariablesAreCopied) {
  setenv("VN_TEST_VALUE", "a=b c", 1);
  setenv("VN_TEST_EMPTY", "", 1);
  unsetenv("VN_TEST_UNSET");
  EXPECT_EQ(take(vn_getenv_str("VN_TEST_VALUE")), "a=b c");
  EXPECT_EQ(take(vn_getenv_str("VN_TEST_EMPTY")), "");
  EXPECT_EQ(vn_getenv_str("VN_TEST_UNSET"), nullptr);
  EXPECT_EQ(vn_getenv_str(nullptr), nullptr);
  EXPECT_EQ(vn_getenv_str(""), nullptr);
}

TEST(Environment, SystemIsNamedForWhatItIs) { EXPECT_EQ(take(vn_os_name()), "linux"); }

TEST(ShellCommand, ReportsTheExitCodeNotTheWaitStatus) {
  struct {
    const char* command;
    int64_t want;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"true", 0},
      {"false", 1},
      {"kill -TERM $$", 128 + 15},
      {"kill -KILL $$", 128 + 9},
      {"vn-no-such-command-anywhere 2>/dev/null", 127},
  };
  for (const auto& c : cases) EXPECT_EQ(vn_os_system(c.command), c.want) << c.command;
  EXPECT_EQ(vn_os_system(nullptr), -1);
}

TEST(ShellCommand, RunsTheCommandThroughTheShell) {
  char path[] = "/tmp/vn_shell_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string cmd = std::string("printf '%s|%s' \"$HOME\" two > ") + path;
  ASSERT_EQ(vn_os_system(cmd.c_str()), 0);
  EXPECT_EQ(vn_test::read_file(path), std::string(getenv("HOME") ? getenv("HOME") : "") + "|two");
  unlink(path);
}

TEST(ShellCommand, PipelinesEndQuietlyAlthoughTheRuntimeIgnoresBrokenPipes) {
  // The runtime ignores SIGPIPE for its own pipes and sockets; the commands it
  // starts must not inherit that, or "yes" would report every failed write.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(vn_os_system("r=$( (yes | head -1 >/dev/null) 2>&1 ); test -z \"$r\""), 0);
  // A shell cannot undo a signal that was ignored when it started.
  EXPECT_EQ(vn_os_system("trap - PIPE; kill -PIPE $$"), 128 + 13);
}

TEST(Exit, RunsHandlersFlushesAndEndsWithTheCode) {
  struct {
    const char* code;
    int want;
  } cases[] = {{"0", 0}, {"7", 7}, {"255", 255}};
  for (const auto& c : cases) {
    auto r = vn_test::run_child({vn_test::helper_path("sys_exit"), c.code});
    EXPECT_EQ(r.exit_code, c.want) << c.code;
    EXPECT_EQ(r.out, "buffered handler") << c.code;
  }
}
