// vn-sanitize: address
// The tray and notifications against real peers, each test on an X server
// and a session bus of its own: status-notifier-watcher with a host that
// reads the item and clicks it, the watcher's restart, trayer's XEmbed tray,
// a notification server that records what it is sent, and a session with
// neither bus nor tray.
#include <fcntl.h>

#include <string>
#include <thread>

#include "window/x11_fixture.h"
#include "window_fixture.h"

using namespace vn_x11_test;
using vn_window_test::drain;
using vn_window_test::Event;
using vn_window_test::of_kind;

namespace {

const std::string kPeers = std::string(VN_SOURCE_DIR) + "/tests/window/";

// A peer whose output the test reads line by line as it comes.
class LinePeer {
 public:
  LinePeer() = default;
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;
  ~LinePeer() { stop_it(); }

  bool start(const std::vector<std::string>& argv) {
    pid_ = spawn_piped(argv, &fd_);
    if (pid_ <= 0) return false;
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    return true;
  }

  // The next whole line if one has come.
  bool next(std::string* line) {
    char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    const size_t end = text_.find('\n');
    if (end == std::string::npos) return false;
    *line = text_.substr(0, end);
    text_.erase(0, end + 1);
    return true;
  }

  // Waits for the next line (the program's thread need not answer first).
  std::string wait_line() {
    std::string line;
    const int64_t deadline = vnp_tick_ms() + kPatienceMs;
    while (!next(&line) && vnp_tick_ms() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(deadline - vnp_tick_ms()));
    }
    return line;
  }

  void stop_it() {
    stop(&pid_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string text_;
};

// Pumps until the peer has said something (and done something that wakes
// the window's thread).
std::string pump_for_line(LinePeer& peer) {
  std::string line;
  EXPECT_TRUE(pump_until([&] { return peer.next(&line); }));
  return line;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An X server and a session bus of the test's own.
class Shell : public X11 {
 protected:
  void SetUp() override {
    X11::SetUp();
    ASSERT_TRUE(bus_.start()) << "dbus-daemon did not start";
  }
  void TearDown() override { bus_.end(); }

  pid_t watcher() { return server.peer({"status-notifier-watcher"}); }

  // The watcher and a host that has registered with it.
  void host(const char* mode) {
    watcher();
    ASSERT_TRUE(host_.start({"/usr/bin/python3", kPeers + "sni_host.py", mode}));
    ASSERT_EQ(host_.wait_line(), "ready");
  }

  BusDaemon bus_;
  LinePeer host_;
};

std::vector<Event> tray_events(size_t count) {
  std::vector<Event> got;
  EXPECT_TRUE(pump_until([&] {
    for (const Event& e : of_kind(drain(), VN_EV_TRAY)) got.push_back(e);
    return got.size() >= count;
  }));
  return got;
}

}  // namespace

TEST_F(Shell, TheHostReadsTheItemAndItsClicksBecomeEvents) {
  host("clicks");
  ASSERT_EQ(vn_fb_init_ex("Tray", 200, 100), 0);
  EXPECT_EQ(vn_fb_desktop_caps() & 0x4800, 0x4800) << "a watcher with a host";
  ASSERT_EQ(vn_fb_tray("Link tip", 1), 0);
  const std::vector<Event> got = tray_events(3);
  EXPECT_EQ(got, (std::vector<Event>{{16, 1, 10, 20, 0, 0, 0}, {16, 2, 30, 40, 0, 0, 0}, {16, 3, 50, 60, 0, 0, 0}}));
  const std::string item = host_.wait_line();
  EXPECT_TRUE(has(item, "\"sizes\": [[16, 16, 1024], [32, 32, 4096]]")) << item;
  EXPECT_TRUE(has(item, "\"first\": [\"ffa8bdff\", \"ffa8bdff\"]")) << "ARGB in network order: " << item;
  EXPECT_TRUE(has(item, "\"tip\": \"Link tip\"")) << item;
  EXPECT_TRUE(has(item, "\"title\": \"Link tip\"")) << item;
  EXPECT_TRUE(has(item, "\"category\": \"ApplicationStatus\"")) << item;
  EXPECT_TRUE(has(item, "\"menu\": false")) << item;
  EXPECT_TRUE(has(item, "\"name\": \"org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-")) << item;
}

TEST_F(Shell, TheOverlaysContextMenuComesInsteadOfAnEvent) {
  host("context");
  ASSERT_EQ(vn_fb_init_overlay("Gauge", 150, 40), 0);
  std::thread user([] {
    run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^menu$"});
    run({"/usr/bin/xdotool", "key", "Escape"});
  });
  const std::string item = pump_for_line(host_);
  EXPECT_TRUE(has(item, "\"tip\": \"Gauge\"")) << item;
  user.join();
  vn_fb_pump_events();
  EXPECT_EQ(of_kind(drain(), VN_EV_TRAY), std::vector<Event>{});
  EXPECT_EQ(vn_fb_is_open(), 1) << "Esc closed the menu, not the overlay";
}

TEST_F(Shell, ARestartedWatcherGetsTheOverlaysIconAgain) {
  const pid_t first = watcher();
  ASSERT_TRUE(host_.start({"/usr/bin/python3", kPeers + "sni_host.py", "select"}));
  ASSERT_EQ(host_.wait_line(), "ready");
  ASSERT_EQ(vn_fb_init_overlay("Gauge", 150, 40), 0);
  const std::string item = pump_for_line(host_);
  ASSERT_TRUE(has(item, "\"name\"")) << item;
  server.stop_peer(first);
  watcher();
  std::string line = pump_for_line(host_);
  if (line == "ready") line = pump_for_line(host_);  // the host registered again first
  // The same item, registered with the new watcher (read again later).
  const auto before_time = [](const std::string& s) { return s.substr(0, s.find("\"read_ns\"")); };
  EXPECT_EQ(before_time(line), before_time(item));
}

// A notification server of the given kind, and a window with a tray icon
// (notifications come from the icon).
class Notices : public Shell {
 protected:
  void serve(const char* kind) {
    host("none");
    ASSERT_TRUE(notices.start({"/usr/bin/python3", kPeers + "notify_server.py", kind}));
    ASSERT_EQ(notices.wait_line(), "ready");
    ASSERT_EQ(vn_fb_init_ex("Notes", 200, 100), 0);
    EXPECT_EQ(vn_fb_notify("Title", "Text", 0), -3) << "no tray icon yet";
    ASSERT_EQ(vn_fb_tray("Tip", 1), 0);
  }
  LinePeer notices;
};

TEST_F(Notices, ReachTheServerEscapedWhereItReadsMarkup) {
  serve("markup");
  ASSERT_EQ(vn_fb_notify("Less <b> & more", "a < b & c > d", 7), 0);
  const std::string first = notices.wait_line();
  EXPECT_TRUE(has(first, "\"summary\": \"Less <b> & more\"")) << first;
  EXPECT_TRUE(has(first, "\"body\": \"a &lt; b &amp; c &gt; d\"")) << first;
  EXPECT_TRUE(has(first, "\"app\": \"window_x11_tray_test\"")) << first;
  EXPECT_TRUE(has(first, "\"icon\": \"dialog-information\"")) << first;
  EXPECT_TRUE(has(first, "\"replaces\": 0, \"id\": 1")) << first;
  EXPECT_TRUE(has(first, "\"actions\": [], \"urgency\": 1, \"timeout\": -1")) << first;
  ASSERT_EQ(vn_fb_notify("Again", "", -1), 0);
  const std::string second = notices.wait_line();
  EXPECT_TRUE(has(second, "\"replaces\": 1")) << "the window's previous one: " << second;
  EXPECT_TRUE(has(second, "\"body\": \"Again\"")) << second;
  notices.stop_it();
  EXPECT_EQ(vn_fb_notify("Gone", "x", 0), -1) << "no server";
}

TEST_F(Notices, AServerWithoutMarkupGetsTheTextAsItIs) {
  serve("plain");
  ASSERT_EQ(vn_fb_notify("T", "a < b & c", 0), 0);
  EXPECT_TRUE(has(notices.wait_line(), "\"body\": \"a < b & c\""));
}

// trayer docks the icon; clicks on it are the tray's events with their
// positions on the screen.
TEST_F(X11, WithoutAWatcherTheIconDocksInTheXembedTray) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  vnp_x.XFixesSelectSelectionInput(server.dpy(), server.root(), server.atom(VNP_A_NET_SYSTEM_TRAY_S),
                                   XFixesSetSelectionOwnerNotifyMask);
  server.peer(
      {"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "200", "--height", "32"});
  ASSERT_TRUE(server.until(
      [&] { return vnp_x.XGetSelectionOwner(server.dpy(), server.atom(VNP_A_NET_SYSTEM_TRAY_S)) != None; }));
  ASSERT_EQ(vn_fb_init_ex("Docked", 200, 100), 0);
  EXPECT_EQ(vn_fb_desktop_caps() & 0x4800, 0x4800) << "a tray manager";
  ASSERT_EQ(vn_fb_tray("Tip", 1), 0);
  const Window icon = vnp_x11_tray_window(vn_fb_current_window()->native);
  ASSERT_NE(icon, None);
  // Docked: the tray took it in and shows it (no answer of ours needed).
  vnp_x.XSelectInput(server.dpy(), icon, StructureNotifyMask);
  XWindowAttributes a{};
  ASSERT_TRUE(
      server.until([&] { return vnp_x.XGetWindowAttributes(server.dpy(), icon, &a) && a.map_state == IsViewable; }));
  int x = 0, y = 0;
  Window child;
  vnp_x.XTranslateCoordinates(server.dpy(), icon, server.root(), a.width / 2, a.height / 2, &x, &y, &child);
  const std::string sx = std::to_string(x), sy = std::to_string(y);
  ASSERT_TRUE(run({"/usr/bin/xdotool", "mousemove", sx, sy, "click", "1", "click", "2", "click", "3"}));
  const std::vector<Event> got = tray_events(3);
  EXPECT_EQ(got, (std::vector<Event>{{16, 1, x, y, 0, 0, 0}, {16, 2, x, y, 0, 0, 0}, {16, 3, x, y, 0, 0, 0}}));
}

TEST_F(X11, WithNeitherBusNorTrayThereIsNoTaskbar) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  ASSERT_EQ(vn_fb_init_ex("Alone", 200, 100), 0);
  EXPECT_EQ(vn_fb_desktop_caps() & 0x4800, 0);
  EXPECT_EQ(vn_fb_tray("Tip", 1), -3);
  EXPECT_EQ(vn_fb_notify("T", "x", 0), -3);
}
