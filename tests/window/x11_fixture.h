// An X server of the test's own: Xvfb on a display number it picks itself
// (-displayfd), so that runs side by side never meet, kept with its root
// properties between clients (-noreset), reachable only through its local
// socket.  Peers (a window manager, a compositor) run on it; the test looks
// at the server through a connection of its own.  Everything waits for an
// event the server sends, never for time; the limits only end a test that
// would otherwise hang.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "desktop/x11.h"
#include "platform/dl.h"
#include "support/vn_test.h"
#include "window/window.h"

namespace vn_x11_test {

// What the test asks of libX11 beyond what the runtime uses.
struct test_xlib {
  decltype(&::XSetSelectionOwner) XSetSelectionOwner;
  decltype(&::XConfigureWindow) XConfigureWindow;
};
inline const test_xlib& xlib() {
  static test_xlib t = [] {
    test_xlib x{};
    void* lib = vnp_library_open("libX11.so.6");
    x.XSetSelectionOwner =
        reinterpret_cast<decltype(&::XSetSelectionOwner)>(vnp_library_symbol(lib, "XSetSelectionOwner"));
    x.XConfigureWindow = reinterpret_cast<decltype(&::XConfigureWindow)>(vnp_library_symbol(lib, "XConfigureWindow"));
    return x;
  }();
  return t;
}

constexpr int64_t kPatienceMs = 20000;  // a loaded machine is slow; a hung one never answers

// Runs a program with the output thrown away; its process id, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
  const vn_test::ExecArgs exec(argv);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  for (int fd = 3; fd < 1024; fd++)
    if (fd != keep_fd) close(fd);
  exec.exec();
}

// Runs a program (by its full path) with its standard output on a pipe:
// its process id and the pipe's read end, or -1.  With own_group it leads
// a process group of its own, which takes in whatever it starts.
inline pid_t spawn_piped(const std::vector<std::string>& argv, int* out, bool own_group = false) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const vn_test::ExecArgs exec(argv);
  pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    exec.exec();
  }
  close(fds[1]);
  *out = fds[0];
  return pid;
}

// Runs a program whose first line of output says it is ready: its
// process id with that line, or -1.
inline pid_t spawn_ready(const std::vector<std::string>& argv, std::string* line, bool own_group = false) {
  int fd = -1;
  const pid_t pid = spawn_piped(argv, &fd, own_group);
  if (pid < 0) return -1;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, static_cast<int>(kPatienceMs)) == 1 && read(fd, &c, 1) == 1 && c != '\n') *line += c;
  close(fd);
  return pid;
}

inline void stop(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

// A session bus daemon of the test's own, made the process's session bus.
// It leads a process group, and what it starts on demand (the
// accessibility bus launcher, that bus, the registry) stays in the group
// and ends with it: a service still starting when the test ends would
// otherwise outlive it.
class BusDaemon {
 public:
  BusDaemon() = default;
  BusDaemon(const BusDaemon&) = delete;
  BusDaemon& operator=(const BusDaemon&) = delete;
  ~BusDaemon() { end(); }

  // With the system's session configuration unless another is named.
  bool start(const std::string& config = "") {
    std::string address;
    pid_ = spawn_ready({"/usr/bin/dbus-daemon", config.empty() ? "--session" : "--config-file=" + config,
                        "--nofork", "--print-address=1"},
                       &address, true);
    if (address.empty()) return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return true;
  }

  void end() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    kill(-pid_, SIGKILL);  // whatever of the group did not take the hint
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end with the test's display; true when it exited 0.
// These are a user's steps (xdotool, wmctrl, dbus-send): one that fails or
// hangs shows the windows the server had then, and a hang ends well before
// the test's own limit.
inline bool run(const std::vector<std::string>& argv) {
  vn_test::ChildOptions o;
  o.timeout_ms = static_cast<int>(5 * kPatienceMs);
  const vn_test::ChildResult r = vn_test::run_child(argv, o);
  if (r.exit_code == 0) return true;
  std::string step;
  for (const std::string& a : argv) step += a + " ";
  const vn_test::ChildResult tree = vn_test::run_child({"/usr/bin/xwininfo", "-root", "-tree"}, o);
  ADD_FAILURE() << step << (r.timed_out ? "did not end" : "failed") << ": " << r.err << "\nThe server's windows:\n"
                << tree.out;
  return false;
}

class XServer {
 public:
  XServer() = default;
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer() { shut_down(); }

  // Starts Xvfb and makes it the process's display; with connect, the
  // test's own connection is opened too (which loads the X libraries).
  bool start(int width = 1920, int height = 1080, bool connect = true) {
    if (server_ > 0) {
      ADD_FAILURE() << "this test's X server is already running";
      return false;
    }
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    server_ = spawn(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp", "-screen", "0", screen}, fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(kPatienceMs)) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    return !connect || (vnp_x11_libraries_load() && vnp_x11_display_open(&d_));
  }

  void shut_down() {
    for (pid_t& p : peers_) stop(&p);
    peers_.clear();
    if (d_.dpy != nullptr) vnp_x11_display_close(&d_);
    stop(&server_);
  }

  // Ends the server under the program's feet.
  void kill_server() {
    if (d_.dpy != nullptr) d_.lost.store(true);  // the test's connection goes with it
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }

  pid_t peer(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    peers_.push_back(pid);
    return pid;
  }

  void stop_peer(pid_t pid) {
    for (pid_t& p : peers_)
      if (p == pid) stop(&p);
  }

  vnp_x11_display& d() { return d_; }
  Display* dpy() { return d_.dpy; }
  Window root() { return d_.root; }
  Atom atom(vnp_x11_atom a) { return d_.atoms[a]; }

  // Reads the test connection's events until `done` holds, each event
  // shown to `seen` first.
  bool until(const std::function<bool()>& done, const std::function<void(const XEvent&)>& seen = nullptr) {
    const int64_t deadline = vnp_tick_ms() + kPatienceMs;
    while (!done()) {
      while (vnp_x.XPending(d_.dpy) > 0) {
        XEvent ev;
        vnp_x.XNextEvent(d_.dpy, &ev);
        if (seen) seen(ev);
      }
      if (done()) return true;
      const int64_t left = deadline - vnp_tick_ms();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d_.dpy), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
    return true;
  }

  // A window manager that follows the conventions (openbox unless another
  // is named), once it takes windows into its frames.
  bool window_manager(const std::vector<std::string>& argv = {"openbox", "--sm-disable"}) {
    manager_ = peer(argv);
    // It manages windows once a probe window of ours is taken into a frame.
    XSetWindowAttributes a{};
    a.event_mask = StructureNotifyMask;
    const Window probe = vnp_x.XCreateWindow(d_.dpy, d_.root, 0, 0, 10, 10, 0, CopyFromParent, InputOutput,
                                             CopyFromParent, CWEventMask, &a);
    vnp_x.XMapWindow(d_.dpy, probe);
    bool framed = false;
    const bool ok = until(
        [&] { return framed; },
        [&](const XEvent& ev) { framed = framed || (ev.type == ReparentNotify && ev.xreparent.window == probe); });
    vnp_x.XDestroyWindow(d_.dpy, probe);
    vnp_x.XSync(d_.dpy, False);
    return ok;
  }

  bool compositor_running() { return vnp_x.XGetSelectionOwner(d_.dpy, atom(VNP_A_NET_WM_CM_S)) != None; }

  // A compositing manager (xcompmgr unless another is named), once it owns
  // the screen's selection.
  pid_t compositor(const std::vector<std::string>& argv = {"xcompmgr"}) {
    vnp_x.XFixesSelectSelectionInput(d_.dpy, d_.root, atom(VNP_A_NET_WM_CM_S),
                                     XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                         XFixesSelectionClientCloseNotifyMask);
    pid_t pid = peer(argv);
    return until([&] { return compositor_running(); }) ? pid : -1;
  }

  // Stops a compositing manager and waits until its selection is free.
  bool compositor_gone(pid_t pid) {
    stop_peer(pid);
    return until([&] { return !compositor_running(); });
  }

  // A settings daemon of the test's own: it owns the screen's XSETTINGS
  // selection with this block.
  void xsettings(const std::vector<uint8_t>& block) {
    if (xsettings_ == None)
      xsettings_ =
          vnp_x.XCreateWindow(d_.dpy, d_.root, 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
    const Atom settings = atom(VNP_A__XSETTINGS_SETTINGS);
    vnp_x.XChangeProperty(d_.dpy, xsettings_, settings, settings, 8, PropModeReplace, block.data(),
                          static_cast<int>(block.size()));
    xlib().XSetSelectionOwner(d_.dpy, atom(VNP_A_XSETTINGS_S), xsettings_, CurrentTime);
    vnp_x.XSync(d_.dpy, False);
  }

  // The root's pixels (0xFFRRGGBB) of a rectangle.
  std::vector<uint32_t> root_pixels(int x, int y, int w, int h) {
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    XImage* im = vnp_x.XGetImage(d_.dpy, d_.root, x, y, w, h, AllPlanes, ZPixmap);
    if (im == nullptr) return {};
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++)
        out[static_cast<size_t>(r) * w + c] =
            reinterpret_cast<uint32_t*>(im->data + r * im->bytes_per_line)[c] | 0xFF000000u;
    XDestroyImage(im);
    return out;
  }

  const std::string& display() const { return display_; }
  pid_t manager() const { return manager_; }

 private:
  pid_t server_ = -1, manager_ = -1;
  std::vector<pid_t> peers_;
  std::string display_;
  vnp_x11_display d_{};
  Window xsettings_ = None;
};

// A session bus of the test's own (dbus-daemon) with the test's portal on
// it, made the process's session bus.
class SessionBus {
 public:
  ~SessionBus() {
    stop(&portal_);
    daemon_.end();
  }
  bool start(uint32_t color_scheme, bool high_contrast) {
    if (!daemon_.start()) return false;
    std::string ready;
    portal_ = spawn_ready({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/window/fake_portal.py",
                           std::to_string(color_scheme), high_contrast ? "1" : "0"},
                          &ready);
    return ready == "ready";
  }
  // The portal changes its colour scheme and says so.
  bool set_color_scheme(uint32_t scheme) {
    return run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.portal.Desktop",
                "/org/freedesktop/portal/desktop", "org.example.TestPortal.SetColorScheme",
                "uint32:" + std::to_string(scheme)});
  }

 private:
  BusDaemon daemon_;
  pid_t portal_ = -1;
};

// Waits until the server has handled every request of the calling thread's
// windows, so that another connection sees their effect.
// What a window holds, read back from the server: 0xRRGGBB, row after row;
// empty when it cannot be read.
inline std::vector<uint32_t> window_image(XServer& s, Window xid, int w, int h) {
  XImage* im = vnp_x.XGetImage(s.dpy(), xid, 0, 0, w, h, AllPlanes, ZPixmap);
  std::vector<uint32_t> out;
  if (im == nullptr) return out;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      out.push_back(reinterpret_cast<uint32_t*>(im->data + y * im->bytes_per_line)[x] & 0xFFFFFF);
  XDestroyImage(im);
  return out;
}

// The next event of a peer's own connection (run on a thread of its own);
// false once the deadline passed.
inline bool next_event(Display* dpy, int64_t deadline, XEvent* ev) {
  while (vnp_x.XPending(dpy) == 0) {
    const int64_t left = deadline - vnp_tick_ms();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  vnp_x.XNextEvent(dpy, ev);
  return true;
}

// The X window of a window of the calling thread.
inline Window xid_of(vnp_hwnd h) { return static_cast<vnp_x11_window*>(vnp_desk_find(h)->backend)->xid; }

// The X window of the calling thread's current window.
inline Window xid_of_current() { return xid_of(vn_fb_current_window()->native); }

inline void runtime_sync() {
  vnp_x11_thread* xt = vnp_x11_self();
  if (xt != nullptr && !xt->d.lost.load()) vnp_x.XSync(xt->d.dpy, False);
}

// The calling thread's window loop until `done` holds: waits for input and
// handles it, as a program does.
inline bool pump_until(const std::function<bool()>& done) {
  const int64_t deadline = vnp_tick_ms() + kPatienceMs;
  vn_fb_pump_events();
  while (!done()) {
    const int64_t left = deadline - vnp_tick_ms();
    if (left <= 0) return false;
    vn_fb_wait_events_ms(left);
    vn_fb_pump_events();
  }
  return true;
}

// A test with an X server of its own.
class X11 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << "Xvfb did not start"; }
  XServer server;
};

}  // namespace vn_x11_test
