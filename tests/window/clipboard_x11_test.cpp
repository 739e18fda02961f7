// vn-sanitize: address
// The CLIPBOARD selection on a real X server with xclip as the other
// program: reading what it offers by each text target, 10 MB through INCR
// both ways, text it offers that is not UTF-8, no owner, the targets we
// answer, an edit's copy and paste reaching it, and the hand-over to a
// clipboard manager (a peer that speaks SAVE_TARGETS) when the last window
// closes and when a program exits with its windows open.
#include <fcntl.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "window/x11_fixture.h"
#include "window_fixture.h"

using namespace vn_x11_test;

namespace {

class X11Clipboard : public X11 {
 protected:
  void SetUp() override {
    X11::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Clipboard", 200, 100), 0);
    vn_fb_pump_events();
    char* name = const_cast<char*>("CLIPBOARD");
    vnp_x.XInternAtoms(server.dpy(), &name, 1, False, &clipboard_);
    vnp_x.XFixesSelectSelectionInput(server.dpy(), server.root(), clipboard_, XFixesSetSelectionOwnerNotifyMask);
    vnp_x.XSync(server.dpy(), False);
  }
  void TearDown() override {
    vn_fb_close();
    if (!file_.empty()) unlink(file_.c_str());
  }

  Window owner() { return vnp_x.XGetSelectionOwner(server.dpy(), clipboard_); }

  // xclip owns the clipboard with these bytes under this target.
  void offer(const std::string& bytes, const std::string& target) {
    file_ = testing::TempDir() + "clip_" + std::to_string(getpid());
    std::ofstream(file_, std::ios::binary) << bytes;
    const Window before = owner();
    owner_pid_ = server.peer({"/usr/bin/xclip", "-i", "-quiet", "-selection", "clipboard", "-t", target, file_});
    ASSERT_TRUE(server.until([&] { return owner() != None && owner() != before; }));
  }

  // `xclip -o` with these arguments while the window keeps pumping (the
  // owner is this thread); its output.
  std::string xclip_out(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xclip", "-o", "-selection", "clipboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    int fd = -1;
    const pid_t pid = spawn_piped(argv, &fd);
    EXPECT_GT(pid, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string out;
    const int xfd = ConnectionNumber(vnp_x11_self()->d.dpy);
    const int64_t deadline = vnp_tick_ms() + kPatienceMs;
    for (bool open = true; open && vnp_tick_ms() < deadline;) {
      vn_fb_pump_events();
      pollfd p[2] = {{fd, POLLIN, 0}, {xfd, POLLIN, 0}};
      poll(p, 2, 1000);
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      open = n != 0;
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
  }

  std::string get() {
    const int64_t n = vn_fb_clipboard_get_text(nullptr, 0);
    if (n < 0) return "<" + std::to_string(n) + ">";
    std::string s(static_cast<size_t>(n) + 1, '\0');
    EXPECT_EQ(vn_fb_clipboard_get_text(s.data(), n + 1), n);
    s.resize(static_cast<size_t>(n));
    return s;
  }

  Atom clipboard_ = None;
  std::string file_;
  pid_t owner_pid_ = -1;  // the xclip of the last offer
};

struct offered {
  const char* target;
  std::string bytes;
  std::string expect;  // the text, or <code>
};

TEST_F(X11Clipboard, ReadsTheBestTextAnotherProgramOffers) {
  const offered cases[] = {
      {"UTF8_STRING", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"},
      {"text/plain;charset=utf-8", "plain \xE2\x82\xAC", "plain \xE2\x82\xAC"},
      {"STRING", "caf\xE9", "caf\xC3\xA9"},  // Latin-1
      {"UTF8_STRING", std::string("ends\0here", 9), "ends"},
      {"UTF8_STRING", "0123456789abcdef\xC3\xA9 0123456789\xF0\x9F\x98\x80xyz",
       "0123456789abcdef\xC3\xA9 0123456789\xF0\x9F\x98\x80xyz"},  // ASCII runs around the rest
      {"UTF8_STRING", "bad \xC3(", "<-1>"},
      {"UTF8_STRING", "0123456789abcdef\xFF", "<-1>"},
      {"UTF8_STRING", "surrogate \xED\xA0\x80", "<-1>"},
      {"image/png", "not text", "<-4>"},
  };
  for (const offered& c : cases) {
    offer(c.bytes, c.target);
    EXPECT_EQ(get(), c.expect) << c.target << " " << c.bytes;
  }
}

TEST_F(X11Clipboard, NoOwnerIsMinusFour) {
  ASSERT_EQ(owner(), static_cast<Window>(None));
  char buf[8] = "x";
  EXPECT_EQ(vn_fb_clipboard_get_text(buf, sizeof buf), -4);
  EXPECT_EQ(buf[0], '\0');
}

TEST_F(X11Clipboard, AnOwnerThatNeverAnswersIsAFailure) {
  // The test's own connection owns the clipboard and never reads a request.
  const Window silent =
      vnp_x.XCreateWindow(server.dpy(), server.root(), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  xlib().XSetSelectionOwner(server.dpy(), clipboard_, silent, CurrentTime);
  vnp_x.XSync(server.dpy(), False);
  const int64_t before = vnp_tick_ms();
  EXPECT_EQ(vn_fb_clipboard_get_text(nullptr, 0), -1);
  EXPECT_GE(vnp_tick_ms() - before, 5000) << "an owner that is only slow is waited for";
}

// An owner held still for two seconds, as a busy desktop may hold it,
// still gives its text.
TEST_F(X11Clipboard, AnOwnerSlowToAnswerIsWaitedFor) {
  offer("slow owner", "UTF8_STRING");
  ASSERT_EQ(kill(owner_pid_, SIGSTOP), 0);
  std::thread resume([&] {
    vnp_sleep_until_ns(vnp_monotonic_ns() + 2000 * 1000000LL);
    kill(owner_pid_, SIGCONT);
  });
  EXPECT_EQ(get(), "slow owner");
  resume.join();
}

TEST_F(X11Clipboard, TenMegabytesGoThroughIncrBothWays) {
  std::string big(10 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i * 7 % 26);
  big[big.size() / 2] = '\n';
  offer(big, "UTF8_STRING");
  const std::string got = get();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);

  big[1] = 'Z';
  ASSERT_EQ(vn_fb_clipboard_set_text(big.c_str()), 0);
  const std::string out = xclip_out({});
  EXPECT_EQ(out.size(), big.size());
  EXPECT_TRUE(out == big);
}

TEST_F(X11Clipboard, SetTextIsOfferedAsEveryTextTarget) {
  ASSERT_EQ(vn_fb_clipboard_set_text("caf\xC3\xA9 \xE2\x82\xAC"), 0);
  vn_fb_pump_events();
  ASSERT_NE(owner(), static_cast<Window>(None));
  const std::string targets = xclip_out({"-t", "TARGETS"});
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "text/plain;charset=utf-8"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  EXPECT_EQ(xclip_out({"-t", "UTF8_STRING"}), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(xclip_out({"-t", "text/plain;charset=utf-8"}), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(xclip_out({"-t", "STRING"}), "caf\xE9 ?");
  // Our own text comes back without a trip through the server.
  EXPECT_EQ(get(), "caf\xC3\xA9 \xE2\x82\xAC");
  // Invalid text changes nothing.
  EXPECT_EQ(vn_fb_clipboard_set_text("bad \xC3"), -1);
  EXPECT_EQ(xclip_out({}), "caf\xC3\xA9 \xE2\x82\xAC");
  // Another program taking the clipboard takes it from us.
  offer("theirs", "UTF8_STRING");
  EXPECT_EQ(get(), "theirs");
}

TEST_F(X11Clipboard, EditCopyAndPasteGoThroughIt) {
  const int64_t id = vn_fb_edit_add(0, 0, 180, 24, 0, 100);
  ASSERT_GT(id, 0);
  ASSERT_EQ(vn_fb_edit_set_text(id, "copy me"), 0);
  ASSERT_EQ(vn_fb_edit_focus(id), 0);
  ASSERT_EQ(vn_fb_edit_select(id, 0, 4), 0);
  vn_fb_pump_events();
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "--delay", "0", "ctrl+c"}));
  ASSERT_TRUE(pump_until([&] { return owner() != None; }));
  EXPECT_EQ(xclip_out({}), "copy");

  offer("pasted ", "UTF8_STRING");
  ASSERT_EQ(vn_fb_edit_select(id, 0, 0), 0);
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "--delay", "0", "ctrl+v"}));
  char buf[32] = "";
  EXPECT_TRUE(pump_until([&] { return vn_fb_edit_get_text(id, buf, sizeof buf) > 7; }));
  EXPECT_STREQ(buf, "pasted copy me");
}

TEST_F(X11Clipboard, RichEditsPasteTheRtfOfferedAndCopyTheirOwn) {
  const int64_t id = vn_fb_edit_add(0, 0, 180, 60, 9, 100);
  ASSERT_GT(id, 0);
  const vnp_hwnd control = vn_fb_edit_find(id)->control;
  offer("{\\rtf1\\ansi {\\b bold} text}", "text/rtf");
  vnp_send(control, VNP_WM_PASTE, 0, 0);
  char buf[32] = "";
  EXPECT_GT(vn_fb_edit_get_text(id, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "bold text");
  int64_t format[4] = {};
  ASSERT_EQ(vn_fb_edit_select(id, 0, 4), 0);
  ASSERT_EQ(vn_fb_edit_format_get(id, format, 4), 0);
  EXPECT_EQ(format[0], 1) << "the run came in bold";

  vnp_send(control, VNP_WM_COPY, 0, 0);
  ASSERT_TRUE(pump_until([&] { return owner() != None; }));
  EXPECT_NE(xclip_out({"-t", "TARGETS"}).find("text/rtf"), std::string::npos);
  const std::string rtf = xclip_out({"-t", "text/rtf"});
  EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u) << rtf;
  EXPECT_NE(rtf.find("\\b"), std::string::npos) << rtf;
  EXPECT_EQ(xclip_out({}), "bold");

  // Offered RTF that embeds a picture is refused; nothing else is offered.
  offer("{\\rtf1 {\\pict 00} x}", "text/rtf");
  ASSERT_EQ(vn_fb_edit_select(id, 0, 0), 0);
  vnp_send(control, VNP_WM_PASTE, 0, 0);
  EXPECT_GT(vn_fb_edit_get_text(id, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "bold text");
}

// A clipboard manager that speaks SAVE_TARGETS, running on the test's
// server once it owns CLIPBOARD_MANAGER.
class Manager {
 public:
  bool start() {
    std::string line;
    pid_ = spawn_ready({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/window/clipboard_manager.py"}, &line);
    return line == "ready";
  }
  ~Manager() { stop(&pid_); }

 private:
  pid_t pid_ = -1;
};

// What another program reads from the clipboard now.
std::string xclip_read() {
  vn_test::ChildResult r = vn_test::run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
  return r.exit_code == 0 ? r.out : "<xclip failed: " + r.err + ">";
}

TEST_F(X11Clipboard, AClipboardManagerKeepsTheTextWhenTheLastWindowCloses) {
  ASSERT_TRUE(server.window_manager());
  Manager manager;
  ASSERT_TRUE(manager.start());
  ASSERT_EQ(vn_fb_clipboard_set_text("outlives us \xE2\x82\xAC"), 0);
  ASSERT_EQ(vn_fb_close(), 0);
  EXPECT_EQ(xclip_read(), "outlives us \xE2\x82\xAC");
}

// A program that copies and returns from main, its windows still open.
TEST_F(X11Clipboard, AClipboardManagerKeepsTheTextWhenTheProgramExits) {
  ASSERT_TRUE(server.window_manager());
  Manager manager;
  ASSERT_TRUE(manager.start());
  for (const char* mode : {"main", "beside", "thread"}) {
    const std::string text = std::string("copied by ") + mode + " \xF0\x9F\x98\x80";
    vn_test::ChildResult r = vn_test::run_child({vn_test::helper_path("clipboard_exit"), mode, text});
    ASSERT_EQ(r.exit_code, 0) << mode << ": " << r.err;
    EXPECT_EQ(xclip_read(), text) << mode;
  }
}

// Without a manager the exit leaves the selection to go with the program.
TEST_F(X11Clipboard, WithoutAManagerTheExitLeavesNothingOwned) {
  vn_test::ChildResult r = vn_test::run_child({vn_test::helper_path("clipboard_exit"), "main", "gone"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(owner(), static_cast<Window>(None));
}

}  // namespace
