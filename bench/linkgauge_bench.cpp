// The link gauge and `xclock -update 1` side by side for the same time, each
// on an X server of its own (Xvfb) with, in the translucent run, a compositor
// of its own (picom), and a session bus with no desktop portal: CPU time,
// wakeups (context switches, both kinds, of all threads) and peak resident
// memory over 60 seconds of idle after a start-up allowance
// (VN_BENCH_SECONDS to change), without a compositor (opaque: drawn only
// when a rate changes) and under picom (translucent: presented again twice a
// second); then the time from starting the program to its first present,
// the median of 15 starts.
//
// CPU time is the scheduler's own count in nanoseconds (the first field of
// /proc/<pid>/task/<tid>/schedstat, summed over the threads), not clock
// ticks: an idle client spends a few ticks a minute, too few for a ratio.
// Each client's server and compositor do only that client's work, so their
// CPU time is its cost too; it is counted in the "with its X server and
// compositor" figures, once for each side.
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
  long max_rss_kb = 0;
};

Usage stop(pid_t pid) {
  Usage u;
  if (pid <= 0) return u;  // never started: kill(-1) would reach every process of ours
  kill(pid, SIGTERM);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) == pid) u.max_rss_kb = ru.ru_maxrss;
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

// CPU time and context switches of a running process so far, all its
// threads.  Threads that ended are not counted: the programs measured keep
// theirs for their life.
struct Counters {
  int64_t cpu_ns = 0;
  long switches = 0;
};

Counters counters(pid_t pid) {
  Counters c;
  if (pid <= 0) return c;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return c;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + e->d_name;
    if (FILE* f = fopen((task + "/schedstat").c_str(), "r")) {
      long long on_cpu = 0;
      if (fscanf(f, "%lld", &on_cpu) == 1) c.cpu_ns += on_cpu;
      fclose(f);
    }
    if (FILE* f = fopen((task + "/status").c_str(), "r")) {
      char line[256];
      long n = 0;
      while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 || sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
          c.switches += n;
      fclose(f);
    }
  }
  closedir(tasks);
  return c;
}

// A client on a desktop of its own: an X server, a compositor when asked
// for, the client.
struct Desk {
  pid_t server = -1, compositor = -1, client = -1;
  Counters client_at, desk_at;  // at the start of the idle window
  Counters client_idle, desk_idle;  // over it; desk_idle counts the server and compositor
  Usage usage;
};

Counters desk_counters(const Desk& d) {
  const Counters s = counters(d.server), m = counters(d.compositor);
  return {s.cpu_ns + m.cpu_ns, s.switches + m.switches};
}

Counters since(const Counters& now, const Counters& then) {
  return {now.cpu_ns - then.cpu_ns, now.switches - then.switches};
}

bool desk_start(Desk* d, const std::vector<std::string>& client, bool compositor) {
  d->server = start_server();
  if (d->server < 0) return false;
  if (compositor) {
    d->compositor = start({"picom", "--backend", "xrender"});
    usleep(500 * 1000);  // its selection is taken before the client opens
  }
  d->client = start(client);
  return true;
}

void desk_stop(Desk* d) {
  d->usage = stop(d->client);
  if (d->compositor > 0) stop(d->compositor);
  stop(d->server);
}

void side_by_side(const char* label, int seconds, bool compositor) {
  Desk gauge, clock;
  if (!desk_start(&gauge, {VN_LINKGAUGE}, compositor) || !desk_start(&clock, {"xclock", "-update", "1"}, compositor)) {
    printf("%s: Xvfb did not start\n", label);
    desk_stop(&gauge);
    return;
  }
  sleep(3);  // start-up is not idle
  for (Desk* d : {&gauge, &clock}) {
    d->client_at = counters(d->client);
    d->desk_at = desk_counters(*d);
  }
  sleep(static_cast<unsigned>(seconds));
  for (Desk* d : {&gauge, &clock}) {
    d->client_idle = since(counters(d->client), d->client_at);
    d->desk_idle = since(desk_counters(*d), d->desk_at);
  }
  desk_stop(&gauge);
  desk_stop(&clock);
  const auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double gcpu = ms(gauge.client_idle.cpu_ns), xcpu = ms(clock.client_idle.cpu_ns);
  const double gall = gcpu + ms(gauge.desk_idle.cpu_ns), xall = xcpu + ms(clock.desk_idle.cpu_ns);
  printf("%-24s linkgauge %7.1f ms CPU %5.2f wakes/s %6.1f MB  |  xclock %7.1f ms CPU %5.2f wakes/s %6.1f MB  |  "
         "%.2fx CPU, %.2fx memory\n",
         label, gcpu, static_cast<double>(gauge.client_idle.switches) / seconds, gauge.usage.max_rss_kb / 1024.0, xcpu,
         static_cast<double>(clock.client_idle.switches) / seconds, clock.usage.max_rss_kb / 1024.0, ratio(gcpu, xcpu),
         ratio(static_cast<double>(gauge.usage.max_rss_kb), static_cast<double>(clock.usage.max_rss_kb)));
  printf("%-24s   with its X server%s: %7.1f ms CPU  |  xclock with its: %7.1f ms CPU  |  %.2fx CPU\n", "",
         compositor ? " and compositor" : "", gall, xall, ratio(gall, xall));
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
  const pid_t bus = start_bus();
  side_by_side("opaque, no compositor", seconds, false);
  side_by_side("translucent, picom", seconds, true);
  if (bus > 0) stop(bus);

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
