// An X server of the benchmark's own: Xvfb on a display it picks itself
// (-displayfd), made the process's display, stopped when the benchmark
// ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vn_bench {

inline pid_t g_xvfb = -1;

inline void xvfb_stop() {
  if (g_xvfb > 0) {
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
  }
}

inline bool xvfb(const char* screen = "1920x1080x24") {
  static bool started = [screen] {
    int fds[2];
    if (pipe(fds) != 0) return false;
    g_xvfb = fork();
    if (g_xvfb == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", screen, nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    atexit(xvfb_stop);
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }();
  return started;
}

}  // namespace vn_bench
