// The built linkgauge end to end, as root: on an X server of the test's own,
// sampling a veth pair between two network namespaces that the test makes,
// so every byte it counts stays between them (the X socket is a path socket,
// reachable from any namespace).  What it shows is read back from
// screenshots of the root window; it is ended by the user's menu or by the
// server going.
#include <poll.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>
#include <set>
#include <utility>

#include "net/namespaces.h"
#include "window/x11_fixture.h"

namespace {

using vn_x11_test::kPatienceMs;
using Pixel = std::pair<int, int>;

constexpr uint32_t kLightBackground = 0xEEF7F9;
constexpr uint32_t kRoot = 0x808080;  // the root window's colour
// A pixel of the gauge that only its background covers, inside the glass's
// rounded corners.
constexpr Pixel kPlain = {74, 3};
constexpr const char* kSinkPort = "9999";

const std::string& program() {
  static const std::string path = vn_test::bin_path("linkgauge");
  return path;
}

// A program of the test's, whose exit it waits for through a pidfd.
class Process {
 public:
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }

  bool start(const std::vector<std::string>& argv) {
    pid_ = vn_x11_test::spawn(argv);
    pidfd_ = pid_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)) : -1;
    return pidfd_ >= 0;
  }

  // Whether it has not ended yet.
  bool running() {
    pollfd p{pidfd_, POLLIN, 0};
    return pid_ > 0 && poll(&p, 1, 0) == 0;
  }

  // Its exit code once it has ended; -1 when it did not end in time (it is
  // killed then) or a signal ended it.
  int wait_exit() {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kPatienceMs)) != 1) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The pixels of an area as 0xRRGGBB from a screenshot of the root window,
// so that a compositor's blending shows in them.
std::vector<uint32_t> screenshot(const Geometry& g) {
  const std::string crop =
      std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" + std::to_string(g.y);
  const vn_test::ChildResult r = vn_test::run_child(
      {"/bin/sh", "-c", "xwd -root -silent | /usr/bin/convert xwd:- -crop " + crop + " +repage rgb:-"});
  std::vector<uint32_t> out;
  if (r.exit_code != 0 || r.out.size() != static_cast<size_t>(g.width) * g.height * 3) return out;
  const auto* b = reinterpret_cast<const unsigned char*>(r.out.data());
  for (size_t i = 0; i < r.out.size(); i += 3) out.push_back(uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2]);
  return out;
}

bool near(uint32_t a, uint32_t b, int tolerance) {
  for (int s = 0; s < 24; s += 8)
    if (std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > tolerance) return false;
  return true;
}

// The ink of a rate box (design x from, 47 wide, in a 148-pixel window):
// where it differs from the background, relative to the box.
std::set<Pixel> ink(const std::vector<uint32_t>& shot, const Geometry& g, int from, uint32_t background) {
  std::set<Pixel> out;
  for (int y = 0; y < g.height; y++)
    for (int x = from; x < from + 47; x++)
      if (!near(shot[static_cast<size_t>(y) * g.width + x], background, 64)) out.insert({x - from, y});
  return out;
}

// A dash is a short bar; any rate text has far more ink.
constexpr size_t kDashInk = 40;

class LinkgaugeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = net.setup();
    if (why == "needs root" || why.find("not installed") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    ip = vn_test::find_program("ip");
    ASSERT_TRUE(server.start(1280, 800)) << "Xvfb did not start";
    ASSERT_TRUE(vn_x11_test::run({"/usr/bin/xsetroot", "-solid", "#808080"}));
  }

  void TearDown() override {
    vn_x11_test::stop(&sender);
    vn_x11_test::stop(&sink);
  }

  // The gauge, in namespace A, with the test's fonts and no session bus.
  void start_gauge() {
    ASSERT_TRUE(gauge.start({ip, "netns", "exec", net.a, "/usr/bin/env", "-u", "DBUS_SESSION_BUS_ADDRESS",
                             "FONTCONFIG_FILE=" VN_SOURCE_DIR "/tests/window/fonts.conf", program()}));
    vn_test::ChildOptions patient;
    patient.timeout_ms = static_cast<int>(kPatienceMs);
    const vn_test::ChildResult found =
        vn_test::run_child({"/usr/bin/xdotool", "search", "--sync", "--name", "^Link Gauge$"}, patient);
    ASSERT_EQ(found.exit_code, 0) << "the overlay never appeared";
    const vn_test::ChildResult shell = vn_test::run_child(
        {"/usr/bin/xdotool", "getwindowgeometry", "--shell", found.out.substr(0, found.out.find('\n'))});
    for (const auto& [key, field] :
         {std::pair{"X=", &window.x}, {"Y=", &window.y}, {"WIDTH=", &window.width}, {"HEIGHT=", &window.height}}) {
      const size_t at = shell.out.find(std::string("\n") + key);
      if (at != std::string::npos) *field = atoi(shell.out.c_str() + at + 1 + strlen(key));
    }
    ASSERT_EQ(window.width, 148) << shell.out;
    ASSERT_EQ(window.height, 30) << shell.out;
  }

  // 125 datagrams of 958 bytes a second from A to a sink in B: 125,000
  // bytes a second on the wire with the Ethernet, IP and UDP headers.
  void start_traffic() {
    std::string ready;
    sink = vn_x11_test::spawn_ready({ip, "netns", "exec", net.b, "/usr/bin/python3", "-c",
                                     "import socket, sys\n"
                                     "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                     "s.bind(('192.0.2.2', int(sys.argv[1])))\n"
                                     "print('ready', flush=True)\n"
                                     "while True: s.recv(65536)\n",
                                     kSinkPort},
                                    &ready);
    ASSERT_EQ(ready, "ready");
    sender = vn_x11_test::spawn({ip, "netns", "exec", net.a, "/usr/bin/python3", "-c",
                                 "import socket, sys, time\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "payload = b'x' * 958\n"
                                 "t = time.monotonic()\n"
                                 "while True:\n"
                                 "    s.sendto(payload, ('192.0.2.2', int(sys.argv[1])))\n"
                                 "    t += 0.008\n"
                                 "    time.sleep(max(0.0, t - time.monotonic()))\n",
                                 kSinkPort});
    ASSERT_GT(sender, 0);
  }

  // Screenshots of the window until `done` holds for one; false when none
  // did within the patience.
  bool until_shown(const std::function<bool(const std::vector<uint32_t>&)>& done) {
    const int64_t deadline = vnp_tick_ms() + kPatienceMs;
    for (;;) {
      last = screenshot(window);
      if (!last.empty() && done(last)) return true;
      if (vnp_tick_ms() > deadline) return false;
      usleep(100 * 1000);
    }
  }

  // Both boxes show rates: the send box's differ from the silent receive
  // box's.
  bool shows_rates(const std::vector<uint32_t>& shot) const {
    const std::set<Pixel> send = ink(shot, window, 22, kLightBackground),
                          receive = ink(shot, window, 92, kLightBackground);
    return send.size() > kDashInk && receive.size() > kDashInk && send != receive;
  }

  // Both boxes show a dash.
  bool shows_dashes(const std::vector<uint32_t>& shot) const {
    for (int from : {22, 92}) {
      const size_t n = ink(shot, window, from, kLightBackground).size();
      if (n == 0 || n > kDashInk) return false;
    }
    return true;
  }

  uint32_t at(int x, int y) const { return last[static_cast<size_t>(y) * window.width + x]; }

  vn_test::VethPair net;
  vn_x11_test::XServer server;
  std::string ip;
  Process gauge;
  pid_t sink = -1, sender = -1;
  Geometry window;
  std::vector<uint32_t> last;
};

}  // namespace

TEST(LinkgaugeAlone, WithoutADisplayItSaysSoAndEndsWith1) {
  vn_test::ChildOptions no_display;
  no_display.env = {"DISPLAY", "WAYLAND_DISPLAY"};
  const vn_test::ChildResult r = vn_test::run_child({program()}, no_display);
  EXPECT_EQ(r.out, "Cannot open the link gauge on this desktop.\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(LinkgaugeRun, ShowsTheSendRateOnAnOpaqueLightGauge) {
  start_traffic();
  start_gauge();
  // The send box leaves its dash once two samples a second apart exist: it
  // then shows a rate, unlike the receive box, which only sees silence.
  const bool shown = until_shown([&](const std::vector<uint32_t>& shot) { return shows_rates(shot); });
  ASSERT_TRUE(shown) << "the send box kept " << ink(last, window, 22, kLightBackground).size() << " ink pixels";
  EXPECT_EQ(at(kPlain.first, kPlain.second), kLightBackground)
      << std::hex << at(kPlain.first, kPlain.second) << ": opaque without a compositor";
  EXPECT_EQ(at(145, 27), kLightBackground);
  EXPECT_EQ(at(74, 10), 0x91A7B0u) << "the separator";
}

// The default route goes, as it does when a cable is pulled: the gauge,
// sampling on, shows dashes, and the rates again once the route is back.
TEST_F(LinkgaugeRun, ShowsDashesWithoutARouteAndRatesAgainOnceItReturns) {
  start_traffic();
  start_gauge();
  const auto rates = [&](const std::vector<uint32_t>& shot) { return shows_rates(shot); };
  const auto dashes = [&](const std::vector<uint32_t>& shot) { return shows_dashes(shot); };
  ASSERT_TRUE(until_shown(rates)) << "no rates at first";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(net.ip({"-n", net.a, "route", "del", "default"}), "");
    EXPECT_TRUE(until_shown(dashes)) << "the send box kept " << ink(last, window, 22, kLightBackground).size()
                                     << " ink pixels";
    ASSERT_TRUE(gauge.running());
    ASSERT_EQ(net.ip({"-n", net.a, "route", "add", "default", "via", "192.0.2.2"}), "");
    EXPECT_TRUE(until_shown(rates)) << "the send box kept " << ink(last, window, 22, kLightBackground).size()
                                    << " ink pixels";
    ASSERT_TRUE(gauge.running());
  }
}

TEST_F(LinkgaugeRun, UnderACompositorTheGaugeIsTranslucent) {
  ASSERT_GT(server.compositor(), 0);
  start_gauge();
  // Drawn once the dashes show on something other than the grey root.
  ASSERT_TRUE(until_shown([&](const std::vector<uint32_t>& shot) {
    const uint32_t plain = shot[kPlain.second * 148 + kPlain.first];
    return !near(plain, kRoot, 2) && !ink(shot, window, 22, plain).empty();
  }));
  // The light glass lets the grey below through: every channel lies between.
  const uint32_t plain = at(kPlain.first, kPlain.second);
  for (int s = 0; s < 24; s += 8) {
    const int shown = (plain >> s) & 0xFF, glass = (kLightBackground >> s) & 0xFF, below = (kRoot >> s) & 0xFF;
    EXPECT_GT(shown, below + 8) << std::hex << plain;
    EXPECT_LT(shown, glass - 8) << std::hex << plain;
  }
}

TEST_F(LinkgaugeRun, TheGlassComesAndGoesWithTheCompositor) {
  start_gauge();
  const auto opaque = [&](const std::vector<uint32_t>& shot) {
    return shot[kPlain.second * 148 + kPlain.first] == kLightBackground;
  };
  // The light glass lets the grey below through: every channel lies between.
  const auto glass = [&](const std::vector<uint32_t>& shot) {
    const uint32_t plain = shot[kPlain.second * 148 + kPlain.first];
    for (int s = 0; s < 24; s += 8) {
      const int shown = (plain >> s) & 0xFF, light = (kLightBackground >> s) & 0xFF, below = (kRoot >> s) & 0xFF;
      if (shown <= below + 8 || shown >= light - 8) return false;
    }
    return true;
  };
  ASSERT_TRUE(until_shown(opaque)) << "no compositor yet: " << std::hex << at(kPlain.first, kPlain.second);
  for (int round = 0; round < 2; round++) {
    const pid_t compositor = server.compositor({"picom", "--backend", "xrender"});
    ASSERT_GT(compositor, 0);
    EXPECT_TRUE(until_shown(glass)) << "round " << round << ": " << std::hex << at(kPlain.first, kPlain.second);
    ASSERT_TRUE(server.compositor_gone(compositor));
    EXPECT_TRUE(until_shown(opaque)) << "round " << round << ": " << std::hex << at(kPlain.first, kPlain.second);
  }
}

TEST_F(LinkgaugeRun, EndsWith0WhenTheServerGoes) {
  start_gauge();
  server.kill_server();
  EXPECT_EQ(gauge.wait_exit(), 0);
}

TEST_F(LinkgaugeRun, RightClickThenExitEndsItWith0) {
  start_gauge();
  ASSERT_TRUE(vn_x11_test::run(
      {"/usr/bin/xdotool", "mousemove", std::to_string(window.x + 20), std::to_string(window.y + 10), "click", "3"}));
  // The overlay's menu (a window named "menu") holds the one item, Exit.
  ASSERT_TRUE(vn_x11_test::run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^menu$",
                                "mousemove", "--window", "%1", "30", "10", "click", "1"}));
  EXPECT_EQ(gauge.wait_exit(), 0);
}
