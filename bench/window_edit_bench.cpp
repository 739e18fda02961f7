// A key press to the repainted frame in a multi-line edit holding 1 MB of
// text, on an Xvfb of the benchmark's own, against its outside anchor in the
// same run: a GtkTextView holding the same text, the cursor at the same
// place, driven by python3-gi (goal: 1.0x the anchor's time or less).
//
// A second connection types 'a' through XTEST with the pointer over the
// window (the server's focus follows it) and stamps the monotonic clock;
// the round ends when the frame showing the letter was drawn: for ours when
// the present that follows the change returns, for GTK at the frame clock's
// after-paint, which the anchor prints.  Medians of the rounds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "desktop/controls_edit.h"
#include "desktop/x11.h"
#include "platform/dl.h"
#include "window/window.h"
#include "xvfb.h"

namespace {

constexpr int kWarmRounds = 3, kRounds = 21;
constexpr int64_t kPatienceMs = 60000;
constexpr int kWidth = 640, kHeight = 480;
const std::string kGtk = std::string(VN_SOURCE_DIR) + "/bench/gtk_text_edit.py";

// 1 MB of ASCII paragraphs of 50 to 400 characters, and the start of the
// paragraph nearest its middle, where the caret goes.
struct big_text {
  std::string utf8;
  int32_t middle;
};

const big_text& text() {
  static big_text t = [] {
    big_text b;
    static const char* const kWords[] = {"the",  "quick", "brown", "fox",  "jumps",
                                         "over", "lazy",  "dog",   "edit", "wrap"};
    unsigned seed = 1;
    while (b.utf8.size() < (1u << 20)) {
      seed = seed * 1103515245u + 12345u;
      const size_t length = 50 + (seed >> 8) % 350, start = b.utf8.size();
      while (b.utf8.size() - start < length) {
        seed = seed * 1103515245u + 12345u;
        b.utf8 += kWords[(seed >> 8) % 10];
        b.utf8 += ' ';
      }
      b.utf8.back() = '\n';
      if (b.middle == 0 && b.utf8.size() >= (1u << 19)) b.middle = static_cast<int32_t>(b.utf8.size());
    }
    return b;
  }();
  return t;
}

struct xtest {
  int (*key)(Display*, unsigned, Bool, unsigned long);
  int (*motion)(Display*, int, int, int, unsigned long);
  KeyCode (*keycode)(Display*, KeySym);
};

// The typing connection, with XTEST; null without an X server.
struct typist {
  vnp_x11_display d;
  xtest t;
};

typist* keyboard() {
  static typist k{};
  static bool ok = [] {
    if (!vn_bench::xvfb("1280x800x24") || !vnp_x11_libraries_load() || !vnp_x11_display_open(&k.d)) return false;
    void* lib = vnp_library_open("libXtst.so.6");
    void* x11 = vnp_library_open("libX11.so.6");
    if (lib == nullptr || x11 == nullptr) return false;
    k.t.key = reinterpret_cast<decltype(k.t.key)>(vnp_library_symbol(lib, "XTestFakeKeyEvent"));
    k.t.motion = reinterpret_cast<decltype(k.t.motion)>(vnp_library_symbol(lib, "XTestFakeMotionEvent"));
    k.t.keycode = reinterpret_cast<decltype(k.t.keycode)>(vnp_library_symbol(x11, "XKeysymToKeycode"));
    return k.t.key != nullptr && k.t.motion != nullptr && k.t.keycode != nullptr;
  }();
  return ok ? &k : nullptr;
}

// Puts the pointer over the window at the screen's corner.
void point_at_window(typist* k) {
  k->t.motion(k->d.dpy, k->d.screen, kWidth / 2, kHeight / 2, CurrentTime);
  vnp_x.XSync(k->d.dpy, False);
}

// Types 'a'; the monotonic nanoseconds at the press.
int64_t type_a(typist* k) {
  const KeyCode a = k->t.keycode(k->d.dpy, XK_a);
  const int64_t start = vnp_monotonic_ns();
  k->t.key(k->d.dpy, a, True, CurrentTime);
  k->t.key(k->d.dpy, a, False, CurrentTime);
  vnp_x.XFlush(k->d.dpy);
  return start;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The anchor's output, a line at a time: empty when it stopped or took too
// long.
struct lines {
  int fd;
  std::string pending;

  std::string next() {
    size_t end;
    while ((end = pending.find('\n')) == std::string::npos) {
      char buf[256];
      pollfd p{fd, POLLIN, 0};
      const ssize_t n = poll(&p, 1, kPatienceMs) == 1 ? read(fd, buf, sizeof buf) : -1;
      if (n <= 0) return {};
      pending.append(buf, static_cast<size_t>(n));
    }
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    return line;
  }
};

// The anchor's median microseconds from the press to its painted frame.
double gtk_us(typist* k) {
  char path[] = "/tmp/vn_edit_bench_XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) return -1;
  const bool written = write(file, text().utf8.data(), text().utf8.size()) == static_cast<ssize_t>(text().utf8.size());
  close(file);
  int p[2];
  if (!written || pipe(p) != 0) return unlink(path), -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    const std::string at = std::to_string(text().middle);
    execl("/usr/bin/python3", "/usr/bin/python3", kGtk.c_str(), path, at.c_str(), nullptr);
    _exit(127);
  }
  close(p[1]);
  std::vector<double> rounds;
  lines out{p[0], {}};
  if (out.next() == "ready") {
    point_at_window(k);
    for (int i = 0; i < kWarmRounds + kRounds; i++) {
      const int64_t start = type_a(k);
      double painted = 0;
      if (sscanf(out.next().c_str(), "painted %lf", &painted) != 1) break;
      if (i >= kWarmRounds) rounds.push_back(painted * 1e6 - static_cast<double>(start) / 1e3);
    }
  }
  close(p[0]);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  unlink(path);
  return rounds.size() == kRounds ? median(rounds) : -1;
}

// Ours: the median microseconds from the press to the present that shows it.
double ours_us(typist* k) {
  if (vn_fb_init_ex("Edit", kWidth, kHeight) != 0) return -1;
  const int64_t id = vn_fb_edit_add(0, 0, kWidth, kHeight, 1, 1 << 22);
  if (id <= 0 || vn_fb_edit_set_text(id, text().utf8.c_str()) != 0) return -1;
  const vnp_edit_state* e = vnp_edit_of(vn_fb_edit_find(id)->control);
  if (vn_fb_edit_select(id, text().middle, text().middle) != 0 || vn_fb_edit_focus(id) != 0) return -1;
  vn_fb_pump_events();
  vn_fb_present();
  point_at_window(k);
  std::vector<double> rounds;
  for (int i = 0; i < kWarmRounds + kRounds; i++) {
    const int32_t before = e->text.length;
    const int64_t start = type_a(k);
    const int64_t deadline = vnp_tick_ms() + kPatienceMs;
    while (e->text.length == before && vnp_tick_ms() < deadline) {
      vn_fb_wait_events_ms(100);
      vn_fb_pump_events();
    }
    if (e->text.length == before || vn_fb_present() != 0) break;
    if (i >= kWarmRounds) rounds.push_back(static_cast<double>(vnp_monotonic_ns() - start) / 1e3);
  }
  vn_fb_close();
  return rounds.size() == kRounds ? median(rounds) : -1;
}

void BM_key_to_repaint_in_1mb_multiline_edit(benchmark::State& state) {
  typist* k = keyboard();
  if (k == nullptr) return state.SkipWithError("no X server with XTEST");
  double ours = -1, anchor = -1;
  for (auto _ : state) {
    anchor = gtk_us(k);
    ours = ours_us(k);
  }
  if (ours < 0) return state.SkipWithError("our edit did not show the key");
  if (anchor < 0) return state.SkipWithError("the GtkTextView anchor failed");
  state.counters["ours_us"] = ours;
  state.counters["gtk3_us"] = anchor;
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_key_to_repaint_in_1mb_multiline_edit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
