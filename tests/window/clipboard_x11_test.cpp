// vn-sanitize: address
// The CLIPBOARD selection on a real X server with xclip as the other
// program: reading what it offers by each text target, 10 MB through INCR
// both ways, text it offers that is not UTF-8, no owner, the targets we
// answer, an edit's copy and paste reaching it, and the hand-over to a
// clipboard manager when the last window closes.
#include <fcntl.h>

#include <atomic>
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
    server.peer({"/usr/bin/xclip", "-i", "-quiet", "-selection", "clipboard", "-t", target, file_});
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
  EXPECT_GE(vnp_tick_ms() - before, 1000);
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

// A clipboard manager of the test's own, on a connection of its own: it
// owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS, takes the clipboard's
// UTF8_STRING before it answers.
class FakeManager {
 public:
  bool start() {
    dpy_ = vnp_x.XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return false;
    char* names[] = {const_cast<char*>("CLIPBOARD_MANAGER"), const_cast<char*>("SAVE_TARGETS"),
                     const_cast<char*>("CLIPBOARD"), const_cast<char*>("UTF8_STRING"), const_cast<char*>("SAVED")};
    vnp_x.XInternAtoms(dpy_, names, 5, False, atoms_);
    window_ =
        vnp_x.XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    xlib().XSetSelectionOwner(dpy_, atoms_[0], window_, CurrentTime);
    vnp_x.XSync(dpy_, False);
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~FakeManager() {
    if (thread_.joinable()) thread_.join();
    if (dpy_ != nullptr) vnp_x.XCloseDisplay(dpy_);
  }
  std::string saved() {
    if (thread_.joinable()) thread_.join();
    return saved_;
  }

 private:
  void serve() {
    XSelectionRequestEvent asked{};
    const int64_t deadline = vnp_tick_ms() + kPatienceMs;
    XEvent ev;
    while (next_event(dpy_, deadline, &ev)) {
      if (ev.type == SelectionRequest && ev.xselectionrequest.target == atoms_[1]) {
        asked = ev.xselectionrequest;
        vnp_x.XConvertSelection(dpy_, atoms_[2], atoms_[3], atoms_[4], window_, CurrentTime);
        vnp_x.XFlush(dpy_);
      } else if (ev.type == SelectionNotify && ev.xselection.requestor == window_) {
        unsigned long n = 0;
        unsigned char* data = take(atoms_[4], &n);
        if (data != nullptr) saved_.assign(reinterpret_cast<char*>(data), n);
        if (data != nullptr) vnp_x.XFree(data);
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = asked.requestor;
        reply.xselection.selection = asked.selection;
        reply.xselection.target = asked.target;
        reply.xselection.property = asked.property != None ? asked.property : asked.target;
        vnp_x.XSendEvent(dpy_, asked.requestor, False, NoEventMask, &reply);
        vnp_x.XFlush(dpy_);
        return;
      }
    }
  }
  unsigned char* take(Atom property, unsigned long* n) {
    Atom type;
    int format;
    unsigned long after;
    unsigned char* data = nullptr;
    vnp_x.XGetWindowProperty(dpy_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, n, &after,
                             &data);
    return data;
  }

  Display* dpy_ = nullptr;
  Window window_ = None;
  Atom atoms_[5] = {};
  std::thread thread_;
  std::string saved_;
};

TEST_F(X11Clipboard, AClipboardManagerKeepsTheTextWhenTheLastWindowCloses) {
  FakeManager manager;
  ASSERT_TRUE(manager.start());
  ASSERT_EQ(vn_fb_clipboard_set_text("outlives us \xE2\x82\xAC"), 0);
  ASSERT_EQ(vn_fb_close(), 0);
  EXPECT_EQ(manager.saved(), "outlives us \xE2\x82\xAC");
}

}  // namespace
