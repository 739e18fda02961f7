// The link gauge on an X server of the benchmark's own (Xvfb) with a session
// bus that has no desktop portal, beside `xclock -update 1` running for the
// same time on the same server: CPU time, wakeups (context switches, both
// kinds, of all threads) and peak resident memory over 60 seconds of idle
// after a start-up allowance (VN_BENCH_SECONDS to change), without a
// compositor (opaque: drawn only when a rate changes) and under picom
// (translucent: presented again twice a second); then the time from starting
// the program to its first present, the median of 15 starts.
//
// Goals: CPU time at most 1.5 times xclock's, at most 1 wakeup a second
// opaque and 2 translucent, memory at most 1.5 times xclock's, first present
// within 50 ms.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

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

// Starts argv with standard error on err_fd (or discarded); its pid.  The
// child closes close_fd (the parent's end of a pipe it writes to).
pid_t start(const std::vector<std::string>& argv, int err_fd = -1, const std::vector<std::string>& env = {},
            int close_fd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (close_fd >= 0) close(close_fd);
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

// Starts a server that writes one line (where to reach it) to a descriptor
// named in its arguments ("{fd}" stands for it); its pid and that line, or -1.
pid_t start_announcing(std::vector<std::string> argv, std::string* line) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  for (std::string& a : argv)
    if (const size_t at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
  const pid_t pid = start(argv, -1, {}, fds[0]);
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') *line += c;
  close(fds[0]);
  return line->empty() ? -1 : pid;
}

// Xvfb on a display it picks itself; its pid, with DISPLAY set.
pid_t start_server() {
  std::string number;
  const pid_t pid = start_announcing(
      {"Xvfb", "-displayfd", "{fd}", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, &number);
  if (pid > 0) setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

// A session bus of the run's own, with no portal on it; its pid, with
// DBUS_SESSION_BUS_ADDRESS set, or -1.
pid_t start_bus() {
  std::string address;
  const pid_t pid = start_announcing({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}, &address);
  if (pid > 0) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return pid;
}

// CPU time and context switches of a running process so far.
struct Counters {
  double cpu_s = 0;
  long switches = 0;
};

Counters counters(pid_t pid) {
  Counters c;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (FILE* f = fopen((dir + "/stat").c_str(), "r")) {
    char line[4096];
    if (fgets(line, sizeof line, f) != nullptr) {
      // Fields 14 and 15 (user and system ticks) follow the name's ')'.
      const char* p = strrchr(line, ')');
      unsigned long utime = 0, stime = 0;
      if (p != nullptr && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
        c.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    fclose(f);
  }
  // Every thread's switches, voluntary and not.
  if (DIR* tasks = opendir((dir + "/task").c_str())) {
    while (dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      FILE* f = fopen((dir + "/task/" + e->d_name + "/status").c_str(), "r");
      if (f == nullptr) continue;
      char line[256];
      long n = 0;
      while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 || sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
          c.switches += n;
      fclose(f);
    }
    closedir(tasks);
  }
  return c;
}

void side_by_side(const char* label, int seconds, bool compositor) {
  const pid_t server = start_server();
  if (server < 0) {
    printf("%s: Xvfb did not start\n", label);
    return;
  }
  const pid_t bus = start_bus();
  const pid_t manager = compositor ? start({"picom", "--backend", "xrender"}) : -1;
  if (compositor) usleep(500 * 1000);  // its selection is taken before the gauge opens
  const pid_t gauge = start({VN_LINKGAUGE}), clock = start({"xclock", "-update", "1"});
  sleep(3);  // start-up is not idle
  const Counters g0 = counters(gauge), x0 = counters(clock);
  sleep(static_cast<unsigned>(seconds));
  const Counters g1 = counters(gauge), x1 = counters(clock);
  const Usage g = stop(gauge), x = stop(clock);
  if (manager > 0) stop(manager);
  if (bus > 0) stop(bus);
  stop(server);
  const double gcpu = g1.cpu_s - g0.cpu_s, xcpu = x1.cpu_s - x0.cpu_s;
  printf("%-28s linkgauge %6.2f s CPU %5.2f wakes/s %7.1f MB  |  xclock %6.2f s CPU %5.2f wakes/s %7.1f MB  |  "
         "%.2fx CPU, %.2fx memory\n",
         label, gcpu, static_cast<double>(g1.switches - g0.switches) / seconds, g.max_rss_kb / 1024.0, xcpu,
         static_cast<double>(x1.switches - x0.switches) / seconds, x.max_rss_kb / 1024.0, xcpu > 0 ? gcpu / xcpu : 0.0,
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
  printf("linkgauge beside xclock -update 1, %d s idle on Xvfb (goals: CPU <= 1.5x, wakes/s <= 1 opaque and <= 2 "
         "translucent, memory <= 1.5x)\n",
         seconds);
  side_by_side("opaque, no compositor", seconds, false);
  side_by_side("translucent, picom", seconds, true);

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
