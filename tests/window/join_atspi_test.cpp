// Joining the accessibility bus as a busy session offers it, and a tool's
// own connection to the application: a launcher that answers late, one
// that starts only after the window opened, one that is replaced after the
// application joined; handshakes written whole or a byte at a time.
#include <string>

#include "atspi_fixture.h"

using namespace vn_atspi_test;

namespace {

const std::string kLauncher = std::string(VN_SOURCE_DIR) + "/tests/window/fake_a11y_launcher.py";
const std::string kBusWithoutLauncher = std::string(VN_SOURCE_DIR) + "/tests/window/bus_without_launcher.conf";
const std::string kHandshakePeer = std::string(VN_SOURCE_DIR) + "/tests/window/handshake_peer.py";

// An accessibility bus launcher of the test's own on its session bus.
class Launcher {
 public:
  ~Launcher() { end(); }
  bool start(int pause_ms) {
    std::string ready;
    pid_ = spawn_ready({"/usr/bin/python3", kLauncher, std::to_string(pause_ms)}, &ready);
    return ready == "ready";
  }
  // The launcher and its bus go.
  void end() { stop(&pid_); }

 private:
  pid_t pid_ = -1;
};

struct JoinCase {
  const char* name;
  int pause_ms;       // before the launcher answers GetAddress
  bool after_window;  // it starts only once the window is open
  bool replaced;      // it goes after the application joined, and another starts
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

const JoinCase kJoinCases[] = {
    {"ALauncherThatAnswersLate", 3000, false, false},
    {"ALauncherStartedAfterTheWindow", 0, true, false},
    {"ALauncherReplacedAfterTheJoin", 0, false, true},
};

// A session bus that starts nothing itself: the launcher is the test's.
class AtspiJoin : public X11, public ::testing::WithParamInterface<JoinCase> {
 protected:
  Session session;
  Launcher launcher;
};

}  // namespace

TEST_P(AtspiJoin, TheToolFindsTheApplication) {
  const JoinCase& c = GetParam();
  ASSERT_TRUE(session.start(kBusWithoutLauncher));
  if (!c.after_window) {
    ASSERT_TRUE(launcher.start(c.pause_ms));
  }
  ASSERT_EQ(vn_fb_init_ex("Joined", 400, 300), 0);
  vn_fb_pump_events();
  if (c.after_window) {
    ASSERT_TRUE(launcher.start(c.pause_ms));
  }
  if (c.replaced) {
    ASSERT_TRUE(work_until(joined));
    launcher.end();
    ASSERT_TRUE(work_until([] { return !joined(); })) << "the bus went with its launcher";
    ASSERT_TRUE(launcher.start(c.pause_ms));
  }
  Tool tool({program_invocation_short_name, "tree"});
  ASSERT_TRUE(serve(tool)) << tool.all();
  EXPECT_NE(tool.all().find("0 frame 'Joined'"), std::string::npos) << tool.all();
  EXPECT_TRUE(tool.said("1 filler 'Joined' enabled,focusable,sensitive,showing,visible")) << tool.all();
}

INSTANTIATE_TEST_SUITE_P(Launchers, AtspiJoin, ::testing::ValuesIn(kJoinCases),
                         [](const ::testing::TestParamInfo<JoinCase>& i) { return std::string(i.param.name); });

namespace {

class AtspiHandshake : public ServedWindow, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { open_served("Handshake"); }

  // The thread waits on its AT-SPI descriptors alone (and the tool's
  // output, which says nothing until the end): a handshake that needs
  // another descriptor to wake it never ends.
  static bool serve_atspi(Tool& tool) {
    const int64_t deadline = vnp_tick_ms() + kPatienceMs;
    for (;;) {
      vnp_atspi_dispatch();
      tool.read_some();
      if (tool.ended()) return true;
      const int64_t left = deadline - vnp_tick_ms();
      if (left <= 0) return false;
      int64_t fds[12];
      uint32_t interest[12];
      const int n = vnp_atspi_fds(fds, interest, 12);
      pollfd p[13];
      for (int i = 0; i < n; i++)
        p[i] = {static_cast<int>(fds[i]),
                static_cast<short>(((interest[i] & 1) ? POLLIN : 0) | ((interest[i] & 2) ? POLLOUT : 0)), 0};
      p[n] = {tool.fd(), POLLIN, 0};
      poll(p, static_cast<nfds_t>(n + 1), static_cast<int>(left));
    }
  }
};

}  // namespace

TEST_P(AtspiHandshake, AToolsOwnConnectionIsAnsweredAtOnce) {
  ASSERT_TRUE(work_until(joined));
  const std::string address = vnp_atspi_direct_address(vnp_atspi_self(false));
  ASSERT_FALSE(address.empty());
  Tool tool({address, GetParam()}, kHandshakePeer);
  ASSERT_TRUE(serve_atspi(tool)) << tool.all();
  EXPECT_EQ(tool.all(), "ok\nagree_unix_fd\npong\n");
}

INSTANTIATE_TEST_SUITE_P(Writes, AtspiHandshake, ::testing::Values("whole", "bytes"));
