// A pyatspi tool (the tests' own) walking a window of 1,024 accessible
// nodes, names and roles of each, against the same tool walking a GTK3
// window of 1,024 labels in the same run (goal: 1.0x the anchor's time or
// less).  Both live on one Xvfb and one session bus of the benchmark's
// own; our window's thread serves the tool while it walks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "desktop/backend.h"
#include "window/window.h"
#include "xvfb.h"

namespace {

constexpr int kWalks = 5;
constexpr int64_t kPatienceMs = 120000;
const std::string kTool = std::string(VN_SOURCE_DIR) + "/tests/window/atspi_peer.py";
const std::string kGtk = std::string(VN_SOURCE_DIR) + "/bench/gtk_labels.py";

// A program whose output is read as it comes.
struct program {
  pid_t pid = -1;
  int fd = -1;
  std::string out;

  explicit program(std::vector<std::string> argv) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      for (int fd = 3; fd < 1024; fd++) close(fd);
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(p[1]);
    fd = p[0];
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~program() {
    if (fd >= 0) close(fd);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // Takes what arrived; false once the output is closed.
  bool read_some() {
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) return true;
      out.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
};

// Waits for the program's output to hold `what` (or to end), serving this
// thread's windows meanwhile when `serve` is set.
bool until(program& p, const char* what, bool serve) {
  const int64_t deadline = vnp_tick_ms() + kPatienceMs;
  for (;;) {
    if (serve) vn_fb_pump_events();
    const bool open = p.read_some();
    if (p.out.find(what) != std::string::npos) return true;
    const int64_t left = deadline - vnp_tick_ms();
    if (!open || left <= 0) return false;
    pollfd fds[13];
    int n = 0;
    if (serve) {
      int64_t own[12];
      uint32_t interest[12];
      n = vnp_desk_backend()->thread_fds(vnp_desk_self(false), own, interest, 12);
      for (int i = 0; i < n; i++)
        fds[i] = {static_cast<int>(own[i]), static_cast<short>((interest[i] & 2) ? POLLIN | POLLOUT : POLLIN), 0};
    }
    fds[n] = {p.fd, POLLIN, 0};
    poll(fds, static_cast<nfds_t>(n + 1), static_cast<int>(left));
  }
}

// A session bus with accessibility on; the launcher and registry start
// from it when first asked.
bool session() {
  static program* bus = nullptr;
  if (bus != nullptr) return true;
  bus = new program({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
  // The accessibility services end with the bus.
  atexit([] { delete bus; });
  if (!until(*bus, "\n", false)) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->out.substr(0, bus->out.find('\n')).c_str(), 1);
  return std::system(
             "/usr/bin/dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
             "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true "
             ">/dev/null") == 0;
}

// Seconds per walk, from the tool's "walked SECONDS COUNT".
double walked(const std::string& out, int* count) {
  const size_t at = out.find("walked ");
  if (at == std::string::npos) return -1;
  double seconds = -1;
  sscanf(out.c_str() + at, "walked %lf %d", &seconds, count);
  return seconds;
}

void BM_pyatspi_walk_1024(benchmark::State& state) {
  if (!vn_bench::xvfb() || !session()) return state.SkipWithError("no X server or session bus");
  double anchor = -1, ours = -1;
  int anchor_count = 0, our_count = 0;
  for (auto _ : state) {
    {
      program gtk({"/usr/bin/python3", kGtk, "Labels"});
      if (!until(gtk, "ready", false)) return state.SkipWithError("the GTK3 window did not come up");
      program tool({"/usr/bin/python3", kTool, "Labels", "walk", std::to_string(kWalks)});
      until(tool, "walked", false);
      anchor = walked(tool.out, &anchor_count);
    }
    if (vn_fb_init_ex("Access", 1024, 768) != 0) return state.SkipWithError("no window");
    vn_fb_access_begin();
    for (int i = 0; i < 1024; i++) {
      const int64_t d[13] = {i + 1, 0, 2, 0, 0, (i % 32) * 32, (i / 32) * 24, 30, 20, 0, 0, 0, 0};
      vn_fb_access_node(d, ("Item " + std::to_string(i)).c_str(), nullptr, nullptr);
    }
    vn_fb_access_commit(0);
    program tool({"/usr/bin/python3", kTool, "Access", "walk", std::to_string(kWalks)});
    until(tool, "walked", true);
    ours = walked(tool.out, &our_count);
  }
  if (anchor <= 0 || ours <= 0) return state.SkipWithError("a walk failed");
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["gtk3_ms"] = anchor * 1e3;
  state.counters["ratio"] = ours / anchor;
  state.counters["our_nodes"] = our_count;
  state.counters["gtk3_nodes"] = anchor_count;
}
BENCHMARK(BM_pyatspi_walk_1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
