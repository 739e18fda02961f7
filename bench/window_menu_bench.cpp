// Menus and the tray on servers of the benchmark's own.
//
// Right click to popup mapped, on Xvfb: the overlay's Exit menu against its
// outside anchor in the same run, a GTK 3 menu that python3-gi pops up at a
// right button's release (goal: 0.5x the anchor's time or less).  A watcher
// connection of the benchmark clicks through XTEST, stamps the release,
// waits for the override-redirect menu window's MapNotify and closes the
// menu with Escape.
//
// StatusNotifierItem registration to IconPixmap read by the host, on a
// private session bus with status-notifier-watcher and the tests' host
// script (reported, no anchor).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "desktop/x11.h"
#include "platform/dl.h"
#include "window/window.h"

namespace {

const std::string kRoot = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/bench/"));
constexpr int kPatienceMs = 20000;

pid_t g_children[8];
int g_child_count = 0;

void stop_children() {
  for (int i = 0; i < g_child_count; i++) {
    kill(g_children[i], SIGTERM);
    waitpid(g_children[i], nullptr, 0);
  }
}

// Starts a program with its standard output on a pipe; the read end.
int start(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  if (g_child_count == 0) atexit(stop_children);
  if (g_child_count < 8) g_children[g_child_count++] = pid;
  return fds[0];
}

std::string read_line(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, kPatienceMs) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

bool environment() {
  static bool ready = [] {
    const int x = start({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
    const std::string number = read_line(x);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    const int bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const std::string address = read_line(bus);
    if (address.empty()) return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return vnp_x11_libraries_load();
  }();
  return ready;
}

// XTEST and the key of Escape, for the clicking connection.
struct xtest {
  int (*button)(Display*, unsigned, Bool, unsigned long);
  int (*key)(Display*, unsigned, Bool, unsigned long);
  int (*motion)(Display*, int, int, int, unsigned long);
  KeyCode (*keycode)(Display*, KeySym);
};

const xtest* xtest_api() {
  static xtest t{};
  static bool ok = [] {
    void* lib = vnp_library_open("libXtst.so.6");
    void* x11 = vnp_library_open("libX11.so.6");
    if (lib == nullptr || x11 == nullptr) return false;
    t.button = reinterpret_cast<decltype(t.button)>(vnp_library_symbol(lib, "XTestFakeButtonEvent"));
    t.key = reinterpret_cast<decltype(t.key)>(vnp_library_symbol(lib, "XTestFakeKeyEvent"));
    t.motion = reinterpret_cast<decltype(t.motion)>(vnp_library_symbol(lib, "XTestFakeMotionEvent"));
    t.keycode = reinterpret_cast<decltype(t.keycode)>(vnp_library_symbol(x11, "XKeysymToKeycode"));
    return t.button != nullptr && t.key != nullptr && t.motion != nullptr && t.keycode != nullptr;
  }();
  return ok ? &t : nullptr;
}

// One right click at (x, y): the microseconds from the release to the
// menu's MapNotify, then Escape until it is gone; -1 when nothing showed.
double click_to_menu(vnp_x11_display& d, const xtest& t, int x, int y) {
  Display* dpy = d.dpy;
  t.motion(dpy, d.screen, x, y, CurrentTime);
  t.button(dpy, 3, True, CurrentTime);
  vnp_x.XSync(dpy, False);
  const int64_t start_ns = vnp_monotonic_ns();
  t.button(dpy, 3, False, CurrentTime);
  vnp_x.XFlush(dpy);
  Window menu = None;
  int64_t mapped_ns = 0;
  const int64_t deadline = vnp_tick_ms() + kPatienceMs;
  bool gone = false;
  while (!gone && vnp_tick_ms() < deadline) {
    while (!gone && vnp_x.XPending(dpy) > 0) {
      XEvent ev;
      vnp_x.XNextEvent(dpy, &ev);
      if (ev.type == MapNotify && ev.xmap.override_redirect && menu == None) {
        mapped_ns = vnp_monotonic_ns();
        menu = ev.xmap.window;
        const KeyCode esc = t.keycode(dpy, XK_Escape);
        t.key(dpy, esc, True, CurrentTime);
        t.key(dpy, esc, False, CurrentTime);
        vnp_x.XFlush(dpy);
      } else if (ev.type == UnmapNotify && ev.xunmap.window == menu) {
        gone = true;
      }
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    if (!gone) poll(&p, 1, 100);
  }
  return gone ? static_cast<double>(mapped_ns - start_ns) / 1000.0 : -1;
}

// The clicking connection, watching the root's children appear.
vnp_x11_display* watcher_display() {
  static vnp_x11_display d{};
  static bool open = [] {
    if (!vnp_x11_display_open(&d)) return false;
    vnp_x.XSelectInput(d.dpy, d.root, SubstructureNotifyMask);
    return true;
  }();
  return open ? &d : nullptr;
}

// The median of the rounds: a loaded machine's stalls stay out of it.
void report(benchmark::State& state, std::vector<double>& rounds_us) {
  std::sort(rounds_us.begin(), rounds_us.end());
  if (!rounds_us.empty()) state.counters["median_us"] = rounds_us[rounds_us.size() / 2];
}

void BM_menu_overlay_right_click(benchmark::State& state) {
  if (!environment() || xtest_api() == nullptr || watcher_display() == nullptr)
    return state.SkipWithError("no X server");
  static bool opened = vn_fb_init_overlay("Bench", 150, 40) == 0;
  if (!opened) return state.SkipWithError("no overlay");
  vnp_rect r{};
  vnp_window_rect(vn_fb_current_window()->native, &r);
  std::vector<double> rounds;
  for (auto _ : state) {
    std::atomic<double> took{-1};
    std::atomic<bool> done{false};
    std::thread user([&] {
      took = click_to_menu(*watcher_display(), *xtest_api(), r.left + 20, r.top + 10);
      done = true;
    });
    while (!done.load()) {
      vn_fb_pump_events();
      vn_fb_wait_events_ms(2);
    }
    user.join();
    if (took.load() < 0) return state.SkipWithError("no menu showed");
    state.SetIterationTime(took.load() / 1e6);
    rounds.push_back(took.load());
  }
  report(state, rounds);
}
BENCHMARK(BM_menu_overlay_right_click)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

constexpr char kGtkMenu[] = R"(
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
w = Gtk.Window(title="anchor")
w.set_default_size(150, 40)
w.move(600, 300)
menu = Gtk.Menu()
menu.append(Gtk.MenuItem(label="Exit"))
menu.show_all()
def on_release(widget, event):
    if event.button == 3:
        menu.popup_at_pointer(event)
    return True
w.connect("button-release-event", on_release)
w.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK)
def ready():
    print("ready", flush=True)
w.connect("map-event", lambda *a: ready())
w.show_all()
Gtk.main()
)";

void BM_menu_anchor_gtk3_right_click(benchmark::State& state) {
  if (!environment() || xtest_api() == nullptr || watcher_display() == nullptr)
    return state.SkipWithError("no X server");
  static int out = start({"/usr/bin/python3", "-c", kGtkMenu});
  static bool ready = read_line(out) == "ready";
  if (!ready) return state.SkipWithError("no GTK 3 through python3-gi");
  std::vector<double> rounds;
  for (auto _ : state) {
    const double took = click_to_menu(*watcher_display(), *xtest_api(), 620, 310);
    if (took < 0) return state.SkipWithError("no menu showed");
    state.SetIterationTime(took / 1e6);
    rounds.push_back(took);
  }
  report(state, rounds);
}
BENCHMARK(BM_menu_anchor_gtk3_right_click)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

// Showing the tray icon until the host has read its IconPixmap: the host
// prints the monotonic time at which it had it, then clicks the item,
// which wakes the program's thread.  The window lives on a thread of its
// own, whose bus connection holds no other item.
struct tray_round {
  std::atomic<int> go{0};  // rounds asked for
  std::atomic<int> done{0};
  std::atomic<double> took_us{-1};
};

void tray_thread(tray_round* r, int host) {
  if (vn_fb_init_ex("Tray bench", 100, 50) != 0) return;
  for (int round = 1;; round++) {
    while (r->go.load() >= 0 && r->go.load() < round) std::this_thread::yield();
    if (r->go.load() < 0) return;
    const int64_t start_ns = vnp_monotonic_ns();
    double took = -1;
    if (vn_fb_tray("Bench", 1) == 0) {
      bool clicked = false;
      while (!clicked) {
        vn_fb_pump_events();
        int64_t e[7];
        while (vn_fb_poll_event(e, 7) == 1) clicked = clicked || e[0] == 16;
        if (!clicked) vn_fb_wait_events_ms(1000);
      }
      const std::string line = read_line(host);
      const size_t at = line.find("\"read_ns\": ");
      if (at != std::string::npos)
        took = static_cast<double>(strtoll(line.c_str() + at + 11, nullptr, 10) - start_ns) / 1e3;
      vn_fb_tray(nullptr, 0);
    }
    r->took_us = took;
    r->done = round;
  }
}

void BM_tray_register_to_icon_read(benchmark::State& state) {
  if (!environment()) return state.SkipWithError("no X server");
  // The menu benchmarks' overlay goes first: its icon would be the host's
  // too, and nothing pumps its thread from here on.
  if (vn_fb_is_open()) {
    vn_fb_close();
    vn_fb_pump_events();
  }
  static int host = -1;
  static bool hosted = [] {
    start({"status-notifier-watcher"});
    host = start({"/usr/bin/python3", kRoot + "/tests/window/sni_host.py", "select"});
    return read_line(host) == "ready";
  }();
  if (!hosted) return state.SkipWithError("no watcher or host");
  tray_round r;
  std::thread window(tray_thread, &r, host);
  std::vector<double> rounds;
  int round = 0;
  for (auto _ : state) {
    r.go = ++round;
    while (r.done.load() < round) std::this_thread::yield();
    if (r.took_us.load() < 0) {
      state.SkipWithError("the host read nothing");
      break;
    }
    state.SetIterationTime(r.took_us.load() / 1e6);
    rounds.push_back(r.took_us.load());
  }
  r.go = -1;
  window.join();
  report(state, rounds);
}
BENCHMARK(BM_tray_register_to_icon_read)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
