// A real assistive tool for the accessibility suites: a session bus of the
// test's own (the accessibility bus launcher and the registry start from it
// on demand), a pyatspi script as the tool, and the window's thread serving
// it while it waits for the tool's output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/atspi.h"
#include "x11_fixture.h"

namespace vn_atspi_test {

using namespace vn_x11_test;

inline const std::string kPeer = std::string(VN_SOURCE_DIR) + "/tests/window/atspi_peer.py";

// A session bus of the test's own, with a runtime directory of its own
// (made 0700; the accessibility bus's socket goes there); the accessibility
// services it can start come with the system's at-spi2-core, unless a
// configuration is given.
class Session {
 public:
  ~Session() {
    daemon_.end();
    std::error_code ignored;
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
  }
  bool start(const std::string& config = "") {
    char dir[] = "/tmp/vn-session-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    runtime_ = dir;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    return daemon_.start(config);
  }
  // What a desktop does when the user turns accessibility on or off.
  static bool enable(bool on = true) {
    return run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                on ? "variant:boolean:true" : "variant:boolean:false"});
  }

 private:
  BusDaemon daemon_;
  std::string runtime_;
};

// The tool: its output lines as they come.
class Tool {
 public:
  explicit Tool(const std::vector<std::string>& args, const std::string& script = kPeer) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    const vn_test::ExecArgs exec(argv);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      exec.exec();
    }
    close(out[1]);
    fd_ = out[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Tool() {
    if (fd_ >= 0) close(fd_);
    stop(&pid_);
  }

  int fd() const { return fd_; }
  bool ended() const { return fd_ < 0; }
  // Reads what is there; false once the tool closed its output.
  void read_some() {
    char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) != 0) {
      if (n < 0) return;
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
        lines_.push_back(partial_.substr(0, nl));
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  bool said(const std::string& line) const {
    for (const std::string& l : lines_)
      if (l == line) return true;
    return false;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string all() const {
    std::string s;
    for (const std::string& l : lines_) s += l + "\n";
    return s;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

// Xvfb, a session bus with accessibility on, and a focused window of
// 400 x 300 that tools find by its title.
class ServedWindow : public X11 {
 protected:
  void open_served(const char* title) {
    X11::SetUp();
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(Session::enable());
    ASSERT_EQ(vn_fb_init_ex(title, 400, 300), 0);
    ASSERT_TRUE(pump_until([] { return vnp_focus() == vn_fb_current_window()->native; }));
  }

  Session session;
};

// The window's thread at work: it waits on its own descriptors (display,
// buses) and the one `extra` names (-1: none), handles what came, until
// `done` holds.  What its buses bring is handled inside the wait, so the
// condition is asked after every wake, not only when a message comes.
inline bool work_until(const std::function<bool()>& done, const std::function<int()>& extra = [] { return -1; }) {
  const int64_t deadline = vnp_tick_ms() + kPatienceMs;
  for (;;) {
    vn_fb_pump_events();
    if (done()) return true;
    const int64_t left = deadline - vnp_tick_ms();
    if (left <= 0) return false;
    int64_t fds[12];
    uint32_t interest[12];
    int n = vnp_desk_backend()->thread_fds(vnp_desk_self(false), fds, interest, 12);
    pollfd p[13];
    for (int i = 0; i < n; i++)
      p[i] = {static_cast<int>(fds[i]),
              static_cast<short>(((interest[i] & 1) ? POLLIN : 0) | ((interest[i] & 2) ? POLLOUT : 0)), 0};
    if (extra() >= 0) p[n++] = {extra(), POLLIN, 0};
    poll(p, static_cast<nfds_t>(n), static_cast<int>(left));
  }
}

// The window's thread at work while the tool runs, until `done` holds or
// the tool ended.
inline bool serve(
    Tool& tool, const std::function<bool()>& done = [] { return false; }) {
  return work_until([&] {
    tool.read_some();
    return done() || tool.ended();
  }, [&] { return tool.fd(); });
}

// Until the thread joined the accessibility bus.
inline bool joined() {
  const vnp_atspi_thread* t = vnp_atspi_self(false);
  return t != nullptr && t->c != nullptr;
}

}  // namespace vn_atspi_test
