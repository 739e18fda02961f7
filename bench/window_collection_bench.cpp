// Tree collections on an Xvfb of the benchmark's own, against their outside
// anchor in the same run:
//   65,536 items added to a tree and its first view painted, against a
//   GtkTreeView over a GtkTreeStore of 65,536 rows filled and first drawn
//   by python3-gi on the same Xvfb (goal: 0.5x the anchor's time or less);
//   a full view of that tree, scrolled to its middle, painted again (goal:
//   2 ms or less).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "window/window.h"
#include "xvfb.h"

namespace {

constexpr int kItems = 65536;
constexpr int64_t kPatienceMs = 120000;
const std::string kGtk = std::string(VN_SOURCE_DIR) + "/bench/gtk_tree.py";

// The anchor's seconds, from its "drawn SECONDS"; -1 when it failed.
double gtk_seconds() {
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    const std::string rows = std::to_string(kItems);
    execl("/usr/bin/python3", "/usr/bin/python3", kGtk.c_str(), rows.c_str(), nullptr);
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[256];
  const int64_t deadline = vnp_tick_ms() + kPatienceMs;
  for (;;) {
    pollfd f{p[0], POLLIN, 0};
    const int64_t left = deadline - vnp_tick_ms();
    if (left <= 0 || poll(&f, 1, static_cast<int>(left)) != 1) break;
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  double seconds = -1;
  const size_t at = out.find("drawn ");
  if (at != std::string::npos) sscanf(out.c_str() + at, "drawn %lf", &seconds);
  return seconds;
}

// A window with a tree collection filling it.
int64_t tree_window() {
  if (vn_fb_init_ex("Tree", 640, 480) != 0) return -1;
  vn_fb_pump_events();
  const int64_t g[4] = {0, 0, 640, 480};
  return vn_fb_collection_create(2, g, "Items");
}

bool fill(int64_t tree) {
  char text[32];
  for (int i = 0; i < kItems; i++) {
    snprintf(text, sizeof text, "Item %d", i);
    if (vn_fb_collection_add(tree, 0, text) <= 0) return false;
  }
  return true;
}

void BM_tree_65536_items_first_view(benchmark::State& state) {
  if (!vn_bench::xvfb()) return state.SkipWithError("no X server");
  const double anchor = gtk_seconds();
  double ours = -1;
  for (auto _ : state) {
    const int64_t start = vnp_monotonic_ns();
    const int64_t tree = tree_window();
    if (tree <= 0 || !fill(tree) || vn_fb_present() != 0) return state.SkipWithError("the tree failed");
    ours = static_cast<double>(vnp_monotonic_ns() - start) / 1e9;
    vn_fb_close();
  }
  if (anchor <= 0) return state.SkipWithError("the GTK3 anchor failed");
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["gtk3_ms"] = anchor * 1e3;
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_tree_65536_items_first_view)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_tree_repaint_scrolled_full_view(benchmark::State& state) {
  if (!vn_bench::xvfb()) return state.SkipWithError("no X server");
  const int64_t tree = tree_window();
  if (tree <= 0 || !fill(tree)) return state.SkipWithError("the tree failed");
  const vnp_hwnd control = vn_fb_collection_find(tree)->control;
  vnp_send(control, VNP_WM_VSCROLL, 5 | (uint64_t{kItems / 2} << 16), 0);  // the thumb to the middle
  vn_fb_present();
  for (auto _ : state) {
    vnp_invalidate(control, nullptr);
    if (vn_fb_present() != 0) return state.SkipWithError("present failed");
  }
  vn_fb_close();
}
BENCHMARK(BM_tree_repaint_scrolled_full_view)->Unit(benchmark::kMillisecond);

}  // namespace
