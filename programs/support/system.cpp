// The only place where the support code meets the operating system: console
// output, text length, number formatting, the wall clock and the process
// exit, each mapped one to one from what generated code calls.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "support/gen.h"

void gen_sys_start(void) {
  // A write to a pipe nobody reads fails like any other write, and is
  // ignored like one, instead of ending the process; a handler the
  // environment set stays.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && (old.sa_flags & SA_SIGINFO) == 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

void gen_sys_write_stdout(const char* bytes, int64_t count) {
  while (count > 0) {
    const ssize_t n = write(1, bytes, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    count -= n;
  }
}

int64_t gen_sys_str_len(const char* text) { return static_cast<int64_t>(strlen(text)); }

int64_t gen_sys_format_g(char* buffer, int64_t capacity, double value) {
  const int n = snprintf(buffer, static_cast<size_t>(capacity), "%g", value);
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  return n < capacity ? n : capacity - 1;
}

int64_t gen_sys_file_time(void) {
  // 1601-01-01 to 1970-01-01 in 100-nanosecond units.
  constexpr int64_t kUnixEpoch = 116444736000000000;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnixEpoch + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

void gen_sys_exit(int64_t code) { exit(static_cast<int>(code)); }
