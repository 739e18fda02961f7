// vn-sanitize: address
// Message boxes: arguments refused before any box shows (headless), and on
// a real X server the box answered from the keyboard by xdotool, shown as a
// modal dialog of its window, whose input is held off meanwhile while its
// other messages keep running.
#include <fcntl.h>

#include <algorithm>
#include <thread>

#include "window/x11_fixture.h"
#include "window_fixture.h"

using namespace vn_x11_test;
using vn_window_test::Desktop;
using vn_window_test::drain;
using vn_window_test::Event;
using vn_window_test::of_kind;

namespace {

class MessageBox : public Desktop {};

TEST_F(MessageBox, BadArgumentsAreRefusedWithoutABox) {
  EXPECT_EQ(vn_fb_dialog_message("T", "x", 0), -1);  // no window yet
  ASSERT_EQ(vn_fb_init_ex("Boxes", 200, 100), 0);
  struct bad {
    const char *title, *text;
    int64_t kind;
  };
  const bad cases[] = {
      {"T", "x", 4},     {"T", "x", -1},       {nullptr, "x", 0},
      {"T", nullptr, 0}, {"bad \xC3", "x", 1}, {"T", "lone \xED\xA0\x80", 2},
  };
  // A box shown here would never be answered: the call must come back.
  for (const bad& c : cases) EXPECT_EQ(vn_fb_dialog_message(c.title, c.text, c.kind), -1) << c.kind;
}

// xdotool finds the box by its title and prints its window.
Window find_box(const std::string& title) {
  int fd = -1;
  const pid_t pid =
      spawn_piped({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, &fd);
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') out += c;
  close(fd);
  waitpid(pid, nullptr, 0);
  return out.empty() ? None : static_cast<Window>(std::stoul(out));
}

class X11MessageBox : public X11 {
 protected:
  void SetUp() override {
    X11::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Owner", 300, 200), 0);
    vn_fb_pump_events();
    drain();
  }
};

}  // namespace

TEST_F(X11MessageBox, KeysAnswerItAndEnterTakesTheDefaultButton) {
  struct answer {
    int64_t kind;
    std::vector<std::string> keys;
    int64_t result;
  };
  const answer cases[] = {
      {0, {"Return"}, 1},        {1, {"Escape"}, 0}, {2, {"Return"}, 0},  // Cancel is the default
      {2, {"Tab", "Return"}, 1}, {3, {"Return"}, 0}, {3, {"Escape"}, 0}, {3, {"Right", "Return"}, 1},
  };
  for (const answer& a : cases) {
    // Once the box shows and has the focus, the keys go to it.
    std::thread user([&] {
      const Window box = find_box("Question");
      run({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(box)});
      std::vector<std::string> argv = {"/usr/bin/xdotool", "key", "--delay", "0"};
      argv.insert(argv.end(), a.keys.begin(), a.keys.end());
      run(argv);
    });
    EXPECT_EQ(vn_fb_dialog_message("Question", "Go on?\nSecond line", a.kind), a.result) << a.kind << " " << a.keys[0];
    user.join();
  }
}

TEST_F(X11MessageBox, ItIsAModalDialogOfItsWindowWhichTakesNoInputMeanwhile) {
  const Window owner = xid_of_current();
  std::vector<long> type, state, transient;
  std::thread user([&] {
    const Window box = find_box("Careful");
    if (box == None) return;
    long v[8];
    int n = vnp_x11_property_cardinals(&server.d(), box, server.atom(VNP_A__NET_WM_WINDOW_TYPE), XA_ATOM, v, 8);
    type.assign(v, v + n);
    n = vnp_x11_property_cardinals(&server.d(), box, server.atom(VNP_A__NET_WM_STATE), XA_ATOM, v, 8);
    state.assign(v, v + n);
    n = vnp_x11_property_cardinals(&server.d(), box, XA_WM_TRANSIENT_FOR, XA_WINDOW, v, 8);
    transient.assign(v, v + n);
    // Typing at the owner and clicking it are held off; its resize is not.
    const std::string id = std::to_string(owner);
    run({"/usr/bin/xdotool", "key", "--window", id, "a"});
    run({"/usr/bin/xdotool", "windowsize", "--sync", id, "320", "180"});
    run({"/usr/bin/xdotool", "mousemove", "--window", id, "10", "10", "click", "1"});
    run({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(box), "key", "Escape"});
  });
  EXPECT_EQ(vn_fb_dialog_message("Careful", "Really?", 3), 0);
  user.join();
  EXPECT_EQ(type, (std::vector<long>{static_cast<long>(server.atom(VNP_A__NET_WM_WINDOW_TYPE_DIALOG))}));
  EXPECT_EQ(state, (std::vector<long>{static_cast<long>(server.atom(VNP_A__NET_WM_STATE_MODAL))}));
  EXPECT_EQ(transient, (std::vector<long>{static_cast<long>(owner)}));
  const std::vector<Event> events = drain();
  EXPECT_TRUE(of_kind(events, 1).empty());
  EXPECT_TRUE(of_kind(events, 3).empty());
  EXPECT_TRUE(of_kind(events, 9).empty());
  const std::vector<Event> window = of_kind(events, 6);
  EXPECT_NE(std::find(window.begin(), window.end(), Event{6, 1, 320, 180, 0, 0, 0}), window.end());
}
