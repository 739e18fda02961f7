// The link gauge on an X server of the benchmark's own (Xvfb), beside
// `xclock -update 1` running for the same time on the same server: CPU time
// and peak resident memory over 60 seconds (VN_BENCH_SECONDS to change),
// without a compositor (opaque: drawn only when a rate changes) and under
// xcompmgr (translucent: presented again twice a second); then the time from
// starting the program to its first present, the median of 15 starts.
//
// Goals: CPU time at most xclock's, memory at most 1.5 times xclock's, first
// present within 50 ms.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Starts argv with standard error on err_fd (or discarded); its pid.
pid_t start(const std::vector<std::string>& argv, int err_fd = -1, const std::vector<std::string>& env = {}) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(err_fd >= 0 ? err_fd : null, 2);
  for (const std::string& e : env) putenv(strdup(e.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

struct Usage {
  double cpu_s = 0;
  long max_rss_kb = 0;
};

Usage stop(pid_t pid) {
  Usage u;
  kill(pid, SIGTERM);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) == pid) {
    u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    u.max_rss_kb = ru.ru_maxrss;
  }
  return u;
}

// Xvfb on a display it picks itself; its pid, with DISPLAY set.
pid_t start_server() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return -1;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

void side_by_side(const char* label, int seconds, bool compositor) {
  const pid_t server = start_server();
  if (server < 0) {
    printf("%s: Xvfb did not start\n", label);
    return;
  }
  const pid_t manager = compositor ? start({"xcompmgr"}) : -1;
  if (compositor) usleep(500 * 1000);  // its selection is taken before the gauge opens
  const pid_t gauge = start({VN_LINKGAUGE}), clock = start({"xclock", "-update", "1"});
  sleep(static_cast<unsigned>(seconds));
  const Usage g = stop(gauge), x = stop(clock);
  if (manager > 0) stop(manager);
  stop(server);
  printf("%-28s linkgauge %6.3f s CPU %7.1f MB  |  xclock %6.3f s CPU %7.1f MB  |  %.2fx CPU, %.2fx memory\n", label,
         g.cpu_s, g.max_rss_kb / 1024.0, x.cpu_s, x.max_rss_kb / 1024.0, x.cpu_s > 0 ? g.cpu_s / x.cpu_s : 0.0,
         x.max_rss_kb > 0 ? static_cast<double>(g.max_rss_kb) / static_cast<double>(x.max_rss_kb) : 0.0);
}

// Milliseconds from fork to the first present's return; -1 when none came.
double first_present_ms() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const int64_t started = monotonic_ns();
  const pid_t gauge = start({VN_LINKGAUGE}, fds[1], {std::string("LD_PRELOAD=") + VN_PRESENT_PROBE});
  close(fds[1]);
  std::string line;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  stop(gauge);
  long long at = 0;
  if (sscanf(line.c_str(), "first-present %lld", &at) != 1) return -1;
  return static_cast<double>(at - started) / 1e6;
}

}  // namespace

int main() {
  const char* s = getenv("VN_BENCH_SECONDS");
  const int seconds = s != nullptr && atoi(s) > 0 ? atoi(s) : 60;
  printf("linkgauge beside xclock -update 1, %d s on Xvfb (goal: CPU <= 1x, memory <= 1.5x)\n", seconds);
  side_by_side("opaque, no compositor", seconds, false);
  side_by_side("translucent, xcompmgr", seconds, true);

  const pid_t server = start_server();
  std::vector<double> times;
  for (int i = 0; i < 15; i++) {
    const double ms = first_present_ms();
    if (ms >= 0) times.push_back(ms);
  }
  stop(server);
  if (times.empty()) {
    printf("start to first present: no present seen\n");
    return 1;
  }
  std::sort(times.begin(), times.end());
  printf("start to first present (goal <= 50 ms): median %.1f ms, best %.1f ms, worst %.1f ms over %zu starts\n",
         times[times.size() / 2], times.front(), times.back(), times.size());
  return 0;
}
