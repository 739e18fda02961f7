// vn-sanitize: address thread
// The shell-command builtins, outside and inside tasks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include "core/scheduler.h"

namespace {

// Copies the text before freeing it, so callers compare a plain std::string. A null result fails
// the test here and comes back as "(null)", which keeps the copy from reading a null pointer.
std::string out_of(const char* command) {
  char* text = proc_out(command);
  EXPECT_NE(text, nullptr);
  std::string s = text != nullptr ? text : "(null)";
  vn_native_free(text);
  return s;
}

int64_t VN_CALLBACK run_in_task(void* cmd) { return proc_run(static_cast<const char*>(cmd)); }

}  // namespace

TEST(Commands, ExitCodesOutsideAndInsideTasks) {
  struct Case {
    const char* command;
    // A shell ended by a signal counts as 128 plus the signal number, so SIGTERM (15) gives 143.
    int64_t code;
  } cases[] = {{"true", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + 15}, {nullptr, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(proc_run(c.command), c.code) << (c.command ? c.command : "(null)");
    EXPECT_EQ(vn_async_await(vn_async_spawn1(run_in_task, const_cast<char*>(c.command))), c.code);
    EXPECT_EQ(vn_async_await(vn_blocking_spawn_ptr(run_in_task, const_cast<char*>(c.command))), c.code);
  }
}

TEST(Commands, OutputIsCapturedWhole) {
  EXPECT_EQ(out_of("printf 'a\\tb\\r\\n'"), "a\tb\r\n");  // byte for byte
  EXPECT_EQ(out_of("true"), "");  // empty text, not null
  EXPECT_EQ(out_of(nullptr), "");
  EXPECT_EQ(out_of("echo hi; exit 5"), "hi\n");
  // 100000 bytes exceed a Linux pipe's default 64 KiB, so the output must be drained while the
  // command still runs.
  std::string big = out_of("head -c 100000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(big, std::string(100000, 'x'));
  vn_task* t = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    char* s = proc_out("echo from a task");
    int64_t ok = std::string(s) == "from a task\n";
    vn_native_free(s);
    return ok;
  });
  EXPECT_EQ(vn_async_await(t), 1);
}

TEST(Commands, ACancelledTaskNeverStartsItsCommand) {
  std::string marker = std::string(testing::TempDir()) + "vn_cmd_marker_" + std::to_string(getpid());
  // Static because the task body is a lambda without captures and can reach only statics; the same
  // holds for seen.
  static std::string command;
  command = "touch " + marker;
  static std::atomic<int64_t> seen{0};
  vn_task* t = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    while (!vn_async_cancelled()) vn_async_yield();
    char* s = proc_out(command.c_str());
    int64_t empty = s[0] == '\0';
    vn_native_free(s);
    // Packs both results into one number: the exit result times ten, plus 1 if proc_out gave empty
    // text.
    seen = proc_run(command.c_str()) * 10 + empty;
    return 0;
  });
  while (vn_async_status(t) == VN_TASK_QUEUED) vn_sleep_ms(1);  // running, so its body sees the flag
  vn_async_cancel(t);
  EXPECT_EQ(vn_async_await(t), kCancelledResult);  // the task itself ends cancelled
  EXPECT_EQ(seen.load(), kCancelledResult * 10 + 1);
  // Had either call started the shell, touch would have created the marker.
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}
