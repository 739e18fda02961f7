// The accessibility tree served to a real assistive tool: a session bus of
// the test's own (the accessibility bus launcher and the registry start
// from it on demand), Xvfb, and a pyatspi script as the tool.  The window's
// thread serves the tool while it waits for the tool's output.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "atspi_fixture.h"

using namespace vn_atspi_test;

namespace {

enum : int64_t { GROUP = 1, TEXT = 2, BUTTON = 3, CHECK = 5, SLIDER = 7, LIST = 10, ITEM = 13 };

struct Node {
  int64_t d[13];
  const char* name;
};

// A window of 400 x 300 with a described tree, served once tools want it.
class Served : public ServedWindow {
 protected:
  void SetUp() override {
    open_served("Access");
    if (HasFatalFailure()) return;
    ASSERT_EQ(describe("Volume", 1), 0);
  }

  // OK lies in the Tools grouping, which leaves room to its right.
  static int64_t describe(const char* volume_name, int64_t focused) {
    const Node nodes[] = {
        {{10, 0, GROUP, 0, 0, 0, 0, 200, 100, 0, 0, 0, 0}, "Tools"},
        {{1, 10, BUTTON, 2, 2 | 32, 10, 10, 80, 30, 0, 0, 0, 0}, "OK"},
        {{2, 10, CHECK, 4 | 2, 2, 10, 50, 80, 30, 0, 0, 0, 0}, "Wrap"},
        {{3, 0, SLIDER, 2, 4 | 8 | 128, 0, 120, 200, 20, 0, 100, 1, 30}, volume_name},
        {{4, 0, LIST, 0, 0, 220, 0, 180, 200, 0, 0, 0, 0}, "Files"},
        {{5, 4, ITEM, 8, 16, 220, 0, 180, 20, 0, 0, 0, 0}, "a.txt"},
        {{6, 4, ITEM, 0, 16, 220, 20, 180, 20, 0, 0, 0, 0}, "b.txt"},
        {{7, 0, GROUP, 32, 2 | 32 | 64, 0, 150, 200, 40, 0, 0, 0, 0}, "Mixer"},
        {{8, 0, TEXT, 0, 0, 0, 280, 400, 20, 0, 0, 0, 0}, "Ready"},
    };
    if (vn_fb_access_begin() != 0) return -1;
    for (const Node& n : nodes)
      if (vn_fb_access_node(n.d, n.name, nullptr, nullptr) != 0) return -1;
    return vn_fb_access_commit(focused);
  }

  static std::string app() { return program_invocation_short_name; }
};

std::vector<vn_event> access_events() {
  std::vector<vn_event> out;
  int64_t e[7];
  while (vn_fb_poll_event(e, 7) == 1)
    if (e[0] == VN_EV_ACCESS) out.push_back({e[0], e[1], e[2], e[3], e[4], e[5], e[6]});
  return out;
}

}  // namespace

TEST_F(Served, ToolsSeeTheFrameTheClientAndTheDescribedTree) {
  Tool tool({app(), "tree"});
  bool direct = false;
  ASSERT_TRUE(serve(tool, [&] {
    direct = direct || vnp_atspi_self(false)->peers[0] != nullptr;
    return false;
  })) << tool.all();
  EXPECT_TRUE(direct) << "the tool asked over a direct connection";
  const char* expected[] = {
      "0 frame 'Access' active,enabled,sensitive,showing,visible",
      "1 filler 'Access' enabled,focusable,sensitive,showing,visible",
      "2 grouping 'Tools' enabled,sensitive,showing,visible",
      "3 push-button 'OK' enabled,focusable,focused,sensitive,showing,visible",
      "3 check-box 'Wrap' checkable,checked,enabled,focusable,sensitive,showing,visible",
      "2 slider 'Volume' enabled,focusable,sensitive,showing,visible",
      "2 list-box 'Files' enabled,sensitive,showing,visible",
      "3 list-item 'a.txt' enabled,selectable,selected,sensitive,showing,visible",
      "3 list-item 'b.txt' enabled,selectable,sensitive,showing,visible",
      "2 grouping 'Mixer' collapsed,enabled,expandable,sensitive,showing,visible",
      "2 static 'Ready' enabled,sensitive,showing,visible",
  };
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
}

TEST_F(Served, ToolsPressSetValuesAndHitTest) {
  Tool tool({app(), "act"});
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {
      "actions Press,Expand",
      "press True",
      "mixer actions Press,Expand,Collapse",
      "range 0.0 100.0 30.0",
      "set 42 ok",
      "set 101 refused",
      "set 42.5 refused",
      "extents 80 30",
      "window extents 10 10",
      "hit OK",
      "hit Tools",
      "selected 1",
      "select True",
  };
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
  // {code, value, node}: press OK, 42 for Volume, select b.txt.
  std::vector<std::array<int64_t, 3>> got;
  for (const vn_event& e : access_events()) got.push_back({e.code, e.code == 8 ? e.x : 0, e.extra});
  EXPECT_EQ(got, (std::vector<std::array<int64_t, 3>>{{2, 0, 1}, {8, 42, 3}, {5, 0, 6}}));
}

// A disabled window (under a modal dialog, say) refuses every action a
// tool asks of its tree: presses, expansions, steps, selection, values and
// the focus; enabled again it takes each of them.
TEST_F(Served, ADisabledWindowRefusesEveryActionUntilEnabledAgain) {
  const vnp_hwnd window = vn_fb_current_window()->native;
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    vnp_window_enable(window, enabled);
    Tool tool({app(), "every"});
    ASSERT_TRUE(serve(tool)) << tool.all();
    ASSERT_TRUE(tool.said("done")) << tool.all();
    std::vector<std::string> asked;
    for (const std::string& line : tool.lines()) {
      if (line.rfind("do ", 0) != 0) continue;
      asked.push_back(line);
      EXPECT_EQ(line.substr(line.rfind(' ') + 1), enabled ? "True" : "False") << line;
    }
    EXPECT_GE(asked.size(), 9u) << tool.all();
    // Refused actions reach the program neither.
    std::vector<int64_t> codes;
    for (const vn_event& e : access_events()) codes.push_back(e.code);
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    const std::vector<int64_t> every = {1, 2, 3, 4, 5, 6, 7, 8}, none;
    EXPECT_EQ(codes, enabled ? every : none);
  }
}

TEST_F(Served, ListenersHearNamesFocusAndAnnouncements) {
  Tool tool({app(), "listen"});
  ASSERT_TRUE(serve(tool, [&] { return tool.said("ready"); })) << tool.all();
  ASSERT_EQ(describe("Loudness", 2), 0);
  ASSERT_EQ(vn_fb_access_announce(8, "Saved"), 0);
  ASSERT_TRUE(serve(tool)) << tool.all();
  EXPECT_TRUE(tool.said("event object:property-change:accessible-name 'Loudness' Loudness")) << tool.all();
  EXPECT_TRUE(tool.said("event object:state-changed:focused 'Wrap' 1")) << tool.all();
  EXPECT_TRUE(tool.said("event object:announcement 'Ready' Saved")) << tool.all();
}

TEST_F(Served, AVanishedNodeIsDefunctAndRefusesQuestions) {
  Tool tool({app(), "stale"});
  ASSERT_TRUE(serve(tool, [&] { return tool.said("ready"); })) << tool.all();
  ASSERT_EQ(vn_fb_access_begin(), 0);
  const int64_t list[13] = {4, 0, LIST, 0, 0, 220, 0, 180, 200, 0, 0, 0, 0};
  ASSERT_EQ(vn_fb_access_node(list, "Files", nullptr, nullptr), 0);
  ASSERT_EQ(vn_fb_access_commit(0), 0);
  ASSERT_TRUE(serve(tool)) << tool.all();
  EXPECT_TRUE(tool.said("stale defunct")) << tool.all();
  // Refused, or answered by the tool's library without asking.
  EXPECT_TRUE(tool.said("stale name refused") || tool.said("stale name [-1, -1, -1, -1]")) << tool.all();
}

// Accessibility turned on after the window opened: the application appears.
class Later : public X11 {
 protected:
  Session session;
};

TEST_F(Later, TheApplicationAppearsWhenAccessibilityIsTurnedOn) {
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(Session::enable(false));
  ASSERT_EQ(vn_fb_init_ex("Access", 400, 300), 0);
  vn_fb_pump_events();
  EXPECT_EQ(vnp_atspi_self(false)->c, nullptr) << "nothing is spent while tools do not ask";
  ASSERT_TRUE(Session::enable());
  ASSERT_TRUE(work_until(joined));
  Tool tool({program_invocation_short_name, "tree"});
  ASSERT_TRUE(serve(tool)) << tool.all();
  EXPECT_TRUE(tool.said("1 filler 'Access' enabled,focusable,sensitive,showing,visible")) << tool.all();
}
