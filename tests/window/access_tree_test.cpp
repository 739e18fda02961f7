// vn-sanitize: address
// The accessibility tree on the headless desktop, with a sink recording
// what tools would be told: building, checking and committing trees, the
// events of a commit, focus, requests to act and to set values, hit
// testing, states and rectangles on the screen.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "desktop/atspi.h"
#include "window_fixture.h"

using namespace vn_window_test;

namespace {

using Desc = std::array<int64_t, 13>;

// id, parent, kind, flags, actions, x, y, width, height; range and value 0.
Desc node(int64_t id, int64_t parent, int64_t kind, int64_t flags = 0, int64_t actions = 0, int64_t x = 0,
          int64_t y = 0, int64_t w = 10, int64_t h = 10) {
  // The last four slots are minimum, maximum, step and value. A test that needs them uses ranged
  // or spells out all thirteen numbers.
  return {id, parent, kind, flags, actions, x, y, w, h, 0, 0, 0, 0};
}
// Makes a top-level node without flags, 10 x 10 at the origin, with step 1. Nothing but the range,
// the value, the kind or the actions can then be the reason for a refusal.
Desc ranged(int64_t id, int64_t kind, int64_t actions, int64_t min, int64_t max, int64_t value) {
  return {id, 0, kind, 0, actions, 0, 0, 10, 10, min, max, 1, value};
}

// One call of the sink. The text stays empty for ordinary events and is filled only for
// announcements.
struct Told {
  vnp_hwnd hwnd;
  uint32_t event;
  int32_t id;
  std::u16string text;
};

// Lives at namespace scope because the sink's lambdas capture nothing and so can reach only
// globals. It outlasts each fixture object, so its entries must be cleared between tests.
std::vector<Told> g_told;

const vnp_access_sink kRecorder = {
    [](vnp_hwnd h, uint32_t event, int32_t id) {
      g_told.push_back({h, event, id, {}});
    },
    [](vnp_hwnd h, int32_t id, const char16_t* text) {
      // Announcements go into the same list under the live region event, so one list keeps the
      // order of all that was told.
      g_told.push_back({h, VNP_EVENT_OBJECT_LIVEREGIONCHANGED, id, text});
    },
};

enum : int64_t { GROUP = 1, TEXT = 2, BUTTON = 3, CHECK = 5, SLIDER = 7, PROGRESS = 8, LIST = 10, ITEM = 13 };
// Flags are bits that can be combined. Some tests add the bit 4 as a bare number, as in 4 |
// SELECTED.
enum : int64_t { UNAVAILABLE = 1, FOCUSABLE = 2, SELECTED = 8 };
// An action's bit is 1 << (code - 1), where the code is what act takes and events carry: press is
// code 2 and bit 2, select is code 5 and bit 16, set value is code 8 and bit 128.
enum : int64_t { PRESS = 2, SELECT = 16, SET_VALUE = 128 };

// An open, focused 400 x 300 window whose framebuffer fills its client area.
class Access : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    // The sink is in place before the window opens, so no event of the tree can pass unrecorded.
    vnp_access_sink_set(&kRecorder);
    ASSERT_EQ(vn_fb_init_ex("Access", 400, 300), 0);
    vn_fb_pump_events();
    // Drops the events of opening the window, so a test sees only those it causes itself.
    drain();
  }
  void TearDown() override {
    vnp_access_sink_set(nullptr);
    g_told.clear();
  }

  vnp_hwnd native() const { return vn_fb_current_window()->native; }
  // Null until the first successful vn_fb_access_begin on the window. The helpers tree and ids
  // dereference it, so they need a begun and committed tree.
  vn_access_root* root() const { return vn_fb_current_window()->access; }
  // Reads the committed table, not the one being built: nodes appear here only after a commit that
  // returned 0. Fetch it anew after each commit rather than keeping the pointer.
  const vnp_access_table* tree() const { return root()->current; }
  // Gives the table of functions through which a tool's requests arrive, so tests can call act,
  // set_value, hit_test, state and screen_rect directly, without a tool or a bus.
  const vnp_access_provider* provider() const { return vnp_atspi_window_of(vnp_atspi_self(false), native())->provider; }

  // Builds and commits a tree; the commit's result.
  static int64_t commit(const std::vector<Desc>& nodes, int64_t focused = 0, const char* name = "n") {
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. A refused
    // node therefore fails the test but the commit still runs, so tests of refused nodes call
    // vn_fb_access_node themselves.
    EXPECT_EQ(vn_fb_access_begin(), 0);
    for (const Desc& d : nodes) EXPECT_EQ(vn_fb_access_node(d.data(), name, nullptr, nullptr), 0);
    return vn_fb_access_commit(focused);
  }

  // What tools were told since the last call: (event, id) pairs.
  static std::vector<std::pair<uint32_t, int32_t>> told() {
    // Leaves out the window and the text, so tests of announcements read g_told directly. Calling
    // it for its side effect alone empties the list before the step under test.
    std::vector<std::pair<uint32_t, int32_t>> out;
    for (const Told& t : g_told) out.push_back({t.event, t.id});
    g_told.clear();
    return out;
  }

  std::vector<int32_t> ids() const {
    std::vector<int32_t> out;
    // Ids come out in the order of the table's slots, which is the order in which the nodes were
    // described.
    for (int32_t i = 0; i < tree()->count; i++) out.push_back(tree()->nodes[i].id);
    return out;
  }

  static std::vector<Event> access_events() {
    // Requests from tools are only posted, so the pump must run before the queue is read. The
    // drain empties the whole queue, and events of other kinds are lost to the test.
    vn_fb_pump_events();
    return of_kind(drain(), VN_EV_ACCESS);
  }
};

// Turns null into an empty string, so the two compare equal here. Where a missing text matters,
// tests compare the pointer with nullptr instead.
std::u16string text_of(const char16_t* t) { return t != nullptr ? std::u16string(t) : std::u16string(); }

}  // namespace

// ---- Building ----------------------------------------------------------------------

TEST_F(Access, ANodeBeforeAnyBeginIsRefusedAndMakesNothing) {
  const Desc d = node(1, 0, BUTTON);
  EXPECT_EQ(vn_fb_access_node(d.data(), "b", nullptr, nullptr), -1);
  EXPECT_EQ(vn_fb_access_commit(0), -1);
  EXPECT_EQ(root(), nullptr);
  EXPECT_EQ(vn_fb_access_announce(1, "x"), -1);
}

TEST_F(Access, ASecondBeginDiscardsTheFirstBuild) {
  ASSERT_EQ(vn_fb_access_begin(), 0);
  const Desc a = node(1, 0, BUTTON);
  ASSERT_EQ(vn_fb_access_node(a.data(), "a", nullptr, nullptr), 0);
  // The helper calls begin again, which drops node 1 while its build is still open. Only node 2
  // reaches the committed tree.
  ASSERT_EQ(commit({node(2, 0, BUTTON)}), 0);
  EXPECT_EQ(ids(), (std::vector<int32_t>{2}));
}

TEST_F(Access, DescriptionsAreCheckedFieldByField) {
  // Limits are tried on both sides. In the 400 pixel wide window x 390 with width 10 ends at 400
  // and passes, while width 11 ends at 401 and fails. The id 1 << 31 is 2147483648, one more than
  // a signed 32-bit number holds.
  struct Case {
    const char* name;
    Desc d;
    int64_t result;
  } cases[] = {
      {"plain", node(1, 0, BUTTON), 0},
      {"id 0", node(0, 0, BUTTON), -1},
      {"id above 32 bits", node(int64_t{1} << 31, 0, BUTTON), -1},
      {"own parent", node(5, 5, GROUP), -1},
      {"kind 0", node(1, 0, 0), -1},
      {"kind 18", node(1, 0, 18), -1},
      {"flags 128", node(1, 0, GROUP, 128), -1},
      {"actions 256", node(1, 0, BUTTON, 0, 256), -1},
      {"touches the right and bottom edges", node(1, 0, GROUP, 0, 0, 390, 290, 10, 10), 0},
      {"one pixel past the right edge", node(1, 0, GROUP, 0, 0, 390, 0, 11, 10), -1},
      {"one pixel past the bottom edge", node(1, 0, GROUP, 0, 0, 0, 290, 10, 11), -1},
      {"empty at the far corner", node(1, 0, GROUP, 0, 0, 400, 300, 0, 0), 0},
      {"negative x", node(1, 0, GROUP, 0, 0, -1), -1},
      {"minimum below -1e9", ranged(1, SLIDER, 0, -1000000001, 0, 0), -1},
      {"maximum above 1e9", ranged(1, SLIDER, 0, 0, 1000000001, 0), -1},
      {"value above the maximum", ranged(1, SLIDER, 0, 0, 100, 101), -1},
      {"value at both ends", ranged(1, SLIDER, 0, 7, 7, 7), 0},
      {"step above 2e9", {1, 0, SLIDER, 0, 0, 0, 0, 1, 1, 0, 1, 2000000001, 0}, -1},
  };
  for (const Case& c : cases) {
    // A refusal sticks to the build, so each case needs its own begin, which also sets the error
    // back to 0.
    ASSERT_EQ(vn_fb_access_begin(), 0);
    EXPECT_EQ(vn_fb_access_node(c.d.data(), "x", nullptr, nullptr), c.result) << c.name;
    EXPECT_EQ(root()->error, c.result == 0 ? 0 : 1) << c.name;
  }
}

TEST_F(Access, TextsMustBeStrictUtf8OfAtMost1024Units) {
  const Desc d = node(1, 0, BUTTON);
  // Each 'a' is one byte in UTF-8 and one unit in UTF-16, so the length is 1024 or 1025 either
  // way. The broken text is a lead byte without the byte that must follow it.
  const std::string longest(1024, 'a'), longer(1025, 'a');
  struct Case {
    const char* name;
    const char* text;
    int64_t result;
  } cases[] = {{"1024 units", longest.c_str(), 0}, {"1025 units", longer.c_str(), -1}, {"broken", "\xC3", -1}};
  for (const Case& c : cases) {
    ASSERT_EQ(vn_fb_access_begin(), 0);
    // The text is passed as the description and the name is null, which is accepted, so the result
    // depends on the description alone.
    EXPECT_EQ(vn_fb_access_node(d.data(), nullptr, c.text, nullptr), c.result) << c.name;
  }
}

TEST_F(Access, ShortFormsTakeButtonsWithPressAndRefuseOtherKinds) {
  const int64_t rect[4] = {0, 0, 50, 20};
  ASSERT_EQ(vn_fb_access_begin(), 0);
  EXPECT_EQ(vn_fb_access_add(1, GROUP, 0, rect, "group"), 0);
  EXPECT_EQ(vn_fb_access_add_child(2, 1, BUTTON, FOCUSABLE, rect, "ok"), 0);
  ASSERT_EQ(vn_fb_access_commit(0), 0);
  // The short forms have no argument for actions: the button was given PRESS because of its kind,
  // and the grouping got none.
  EXPECT_EQ(tree()->nodes[1].actions, PRESS);
  EXPECT_EQ(tree()->nodes[1].parent, 1);
  EXPECT_EQ(tree()->nodes[0].actions, 0);
  for (int64_t kind : {int64_t{0}, int64_t{4}}) {
    ASSERT_EQ(vn_fb_access_begin(), 0);
    EXPECT_EQ(vn_fb_access_add(3, kind, 0, rect, "x"), -1);
    EXPECT_EQ(vn_fb_access_commit(0), -1);
  }
  ASSERT_EQ(vn_fb_access_begin(), 0);
  EXPECT_EQ(vn_fb_access_add(3, BUTTON, 4, rect, "x"), -1);
  // Begins again because the refused flag poisoned the build. Without this the next call would
  // return -1 whatever its rectangle was.
  ASSERT_EQ(vn_fb_access_begin(), 0);
  EXPECT_EQ(vn_fb_access_add(3, BUTTON, 0, nullptr, "x"), -1);
}

TEST_F(Access, RangesWithoutATextShowTheirValue) {
  ASSERT_EQ(vn_fb_access_begin(), 0);
  // The button carries the same range and value as the bar, which shows that the kind decides:
  // only the slider without a text gets its value, 5, as text. The bar's own "forty" wins over its
  // value 40.
  const Desc slider = ranged(1, SLIDER, 0, -10, 10, 5), bar = ranged(2, PROGRESS, 0, 0, 100, 40),
             button = ranged(3, BUTTON, 0, 0, 100, 40);
  ASSERT_EQ(vn_fb_access_node(slider.data(), "s", nullptr, nullptr), 0);
  ASSERT_EQ(vn_fb_access_node(bar.data(), "p", nullptr, "forty"), 0);
  ASSERT_EQ(vn_fb_access_node(button.data(), "b", nullptr, nullptr), 0);
  ASSERT_EQ(vn_fb_access_commit(0), 0);
  EXPECT_EQ(text_of(tree()->nodes[0].value_text), u"5");
  EXPECT_EQ(text_of(tree()->nodes[1].value_text), u"forty");
  EXPECT_EQ(tree()->nodes[2].value_text, nullptr);
}

TEST_F(Access, The1025thNodeIsRefused) {
  ASSERT_EQ(vn_fb_access_begin(), 0);
  for (int64_t id = 1; id <= 1024; id++) {
    const Desc d = node(id, 0, TEXT);
    ASSERT_EQ(vn_fb_access_node(d.data(), nullptr, nullptr, nullptr), 0) << id;
  }
  // The id is new and the node is valid by itself, so the count alone is the reason for the
  // refusal.
  const Desc d = node(1025, 0, TEXT);
  EXPECT_EQ(vn_fb_access_node(d.data(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(vn_fb_access_commit(0), -1);
}

TEST_F(Access, ADuplicateIdPoisonsTheBuildUntilTheNextBegin) {
  ASSERT_EQ(commit({node(1, 0, BUTTON)}), 0);
  ASSERT_EQ(vn_fb_access_begin(), 0);
  const Desc a = node(2, 0, BUTTON);
  ASSERT_EQ(vn_fb_access_node(a.data(), "a", nullptr, nullptr), 0);
  EXPECT_EQ(vn_fb_access_node(a.data(), "a", nullptr, nullptr), -1);
  // Node 3 has nothing wrong with it. It is refused because the duplicate before it already
  // poisoned the build, and the commit after it fails and leaves the tree of node 1 in place.
  const Desc b = node(3, 0, BUTTON);
  EXPECT_EQ(vn_fb_access_node(b.data(), "b", nullptr, nullptr), -1);
  EXPECT_EQ(vn_fb_access_commit(0), -1);
  EXPECT_EQ(ids(), (std::vector<int32_t>{1}));
  told();
  EXPECT_EQ(commit({node(2, 0, BUTTON), node(3, 0, BUTTON)}), 0);
  EXPECT_EQ(ids(), (std::vector<int32_t>{2, 3}));
}

TEST_F(Access, ParentsResolveAtCommitToContainersWithoutCycles) {
  // In the last case 2 lies in 3, 3 in 4 and 4 in 2, while node 1 is properly at the top: one good
  // top node does not excuse a cycle that never reaches the top. A child may be described before
  // its parent, since parents are looked up only at the commit.
  struct Case {
    const char* name;
    std::vector<Desc> nodes;
    int64_t result;
  } cases[] = {
      {"parent after its child", {node(2, 1, BUTTON), node(1, 0, GROUP)}, 0},
      {"nested containers", {node(1, 0, LIST), node(2, 1, ITEM), node(3, 0, GROUP), node(4, 3, GROUP)}, 0},
      {"a button as parent", {node(1, 0, BUTTON), node(2, 1, TEXT)}, -1},
      {"an unknown parent", {node(2, 9, TEXT)}, -1},
      {"two groupings in a cycle", {node(1, 2, GROUP), node(2, 1, GROUP)}, -1},
      {"a cycle below a top node", {node(1, 0, GROUP), node(2, 3, GROUP), node(3, 4, GROUP), node(4, 2, GROUP)}, -1},
  };
  for (const Case& c : cases) {
    // Puts a known tree in place first, so that after a refused commit the ids {100} prove the old
    // tree was kept.
    ASSERT_EQ(commit({node(100, 0, TEXT)}), 0);
    EXPECT_EQ(commit(c.nodes), c.result) << c.name;
    if (c.result != 0) {
      EXPECT_EQ(ids(), (std::vector<int32_t>{100})) << c.name;
      EXPECT_EQ(vn_fb_access_commit(0), -1) << c.name << ": the build stays poisoned";
    } else {
      // Slot 0 stands for the window itself, so a parent that is a node is stored as its found
      // index plus one.
      EXPECT_EQ(tree()->nodes[0].parent_slot, c.nodes[0][1] == 0 ? 0 : vnp_access_find(tree(), c.nodes[0][1]) + 1);
    }
  }
}

// ---- What a commit tells --------------------------------------------------------------

TEST_F(Access, ACommitTellsOnlyWhatChanged) {
  const std::vector<Desc> base = {node(1, 0, GROUP), node(2, 1, BUTTON, 0, PRESS), node(3, 0, LIST), node(4, 3, ITEM)};
  ASSERT_EQ(commit(base), 0);
  // Discards the events of the first commit. Here and below, the lists compared hold only the
  // differences between two trees.
  told();
  ASSERT_EQ(commit(base), 0);
  EXPECT_TRUE(told().empty()) << "the same tree again";

  ASSERT_EQ(vn_fb_access_begin(), 0);
  // Only node 2 gets another name. All other fields match the committed tree, so one name change
  // is the whole list.
  for (const Desc& d : base) ASSERT_EQ(vn_fb_access_node(d.data(), d[0] == 2 ? "renamed" : "n", nullptr, nullptr), 0);
  ASSERT_EQ(vn_fb_access_commit(0), 0);
  EXPECT_EQ(told(), (std::vector<std::pair<uint32_t, int32_t>>{{VNP_EVENT_OBJECT_NAMECHANGE, 2}}));

  ASSERT_EQ(commit(base), 0);
  told();
  // Node 2 moves from grouping 1 to list 3. Each parent is told once, in the order of the nodes,
  // and the root, id 0, comes last.
  ASSERT_EQ(commit({node(1, 0, GROUP), node(2, 3, BUTTON, 0, PRESS), node(3, 0, LIST), node(4, 3, ITEM)}), 0);
  EXPECT_EQ(told(), (std::vector<std::pair<uint32_t, int32_t>>{
                        {VNP_EVENT_OBJECT_REORDER, 1}, {VNP_EVENT_OBJECT_REORDER, 3}, {VNP_EVENT_OBJECT_REORDER, 0}}))
      << "moving a node reorders both parents and the root";
}

TEST_F(Access, CreatedRemovedAndChangedNodesAreToldInOrder) {
  ASSERT_EQ(commit({node(1, 0, GROUP), node(2, 1, CHECK), node(3, 1, TEXT)}), 0);
  told();
  ASSERT_EQ(vn_fb_access_begin(), 0);
  // Compared with the committed tree, node 3 is gone, node 4 is new, and node 2 gains two flags
  // and moves from 0,0 to 5,5. Nodes 1 and 2 also gain a description and a value text.
  const Desc nodes[] = {node(1, 0, GROUP), node(2, 1, CHECK, 4 | SELECTED, 0, 5, 5), node(4, 1, TEXT)};
  const char* names[] = {"n", "n", "n"};
  for (int i = 0; i < 3; i++) ASSERT_EQ(vn_fb_access_node(nodes[i].data(), names[i], "d", "v"), 0);
  ASSERT_EQ(vn_fb_access_commit(0), 0);
  // Removals come first, then the nodes in table order with all changes of one node together, then
  // the reorders. The new node 4 is told only as created, although it has a description and a
  // value. The root is told of a reorder even though its one child, node 1, stayed.
  EXPECT_EQ(told(), (std::vector<std::pair<uint32_t, int32_t>>{
                        {VNP_EVENT_OBJECT_DESTROY, 3},
                        {VNP_EVENT_OBJECT_DESCRIPTIONCHANGE, 1},
                        {VNP_EVENT_OBJECT_VALUECHANGE, 1},
                        {VNP_EVENT_OBJECT_DESCRIPTIONCHANGE, 2},
                        {VNP_EVENT_OBJECT_VALUECHANGE, 2},
                        {VNP_EVENT_OBJECT_SELECTIONADD, 2},
                        {VNP_EVENT_OBJECT_STATECHANGE, 2},
                        {VNP_EVENT_OBJECT_LOCATIONCHANGE, 2},
                        {VNP_EVENT_OBJECT_CREATE, 4},
                        {VNP_EVENT_OBJECT_REORDER, 1},
                        {VNP_EVENT_OBJECT_REORDER, 0},
                    }));
}

TEST_F(Access, FocusGoesOnlyToFocusableNodesAndIsToldOnceWhileTheWindowHasFocus) {
  // Focus events are told only while the window itself has the keyboard focus, so this must hold
  // for the list below to contain one.
  ASSERT_EQ(vnp_focus(), native());
  const std::vector<Desc> nodes = {node(1, 0, BUTTON, FOCUSABLE), node(2, 0, BUTTON),
                                   node(3, 0, BUTTON, FOCUSABLE | UNAVAILABLE),
                                   node(4, 0, BUTTON, FOCUSABLE, 0, 0, 0, 0, 0)};
  // Node 2 is not focusable, 3 is unavailable, 4 has an empty rectangle and 9 does not exist. The
  // commit still succeeds in each case, and the focus falls back to 0 instead.
  for (int32_t id : {2, 3, 4, 9}) {
    ASSERT_EQ(commit(nodes, id), 0);
    EXPECT_EQ(tree()->focused, 0) << id;
  }
  told();
  ASSERT_EQ(commit(nodes, 1), 0);
  EXPECT_EQ(tree()->focused, 1);
  EXPECT_EQ(told(), (std::vector<std::pair<uint32_t, int32_t>>{{VNP_EVENT_OBJECT_FOCUS, 1}}));
  ASSERT_EQ(commit(nodes, 1), 0);
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(vn_fb_access_commit(-1), -1);
}

// ---- Requests from tools ------------------------------------------------------------------

TEST_F(Access, ActionsArePostedWhenAllowedAndDeliveredAsKind14) {
  ASSERT_EQ(commit({node(1, 0, BUTTON, FOCUSABLE, PRESS), node(2, 0, BUTTON, UNAVAILABLE, PRESS),
                    node(3, 0, BUTTON, 0, PRESS, 0, 0, 0, 0), node(4, 0, LIST, 0, SELECT)}),
            0);
  const vnp_access_provider* p = provider();
  struct Case {
    int32_t id, code, result;
  } cases[] = {{1, 2, 0}, {1, 1, 0}, {1, 5, -1}, {2, 2, -1}, {3, 2, -1}, {4, 1, -1}, {4, 5, 0}, {9, 2, -1}, {1, 9, -1}};
  // Code 1 needs the FOCUSABLE flag and no action bit: node 1 takes it, node 4 does not. Other
  // codes need their bit, so node 1 refuses 5 and node 4 accepts it. Node 2 is unavailable, node 3
  // is empty, and node 9 and code 9 are unknown.
  for (const Case& c : cases) EXPECT_EQ(p->act(root(), c.id, c.code), c.result) << c.id << " " << c.code;
  std::vector<std::pair<int64_t, int64_t>> delivered;  // {code, node}
  for (const Event& e : access_events()) delivered.push_back({e.code, e.extra});
  EXPECT_EQ(delivered, (std::vector<std::pair<int64_t, int64_t>>{{2, 1}, {1, 1}, {5, 4}}));
}

TEST_F(Access, AnActionWhoseNodeVanishedBeforeDeliveryIsDropped) {
  ASSERT_EQ(commit({node(1, 0, BUTTON, 0, PRESS)}), 0);
  ASSERT_EQ(provider()->act(root(), 1, 2), 0);
  // Replaces the tree between the request and its delivery. The request was valid when posted, so
  // it can only be dropped by looking the node up again at delivery.
  ASSERT_EQ(commit({node(2, 0, BUTTON, 0, PRESS)}), 0);
  EXPECT_TRUE(access_events().empty());
}

TEST_F(Access, ValuesMustBeWholeNumbersInRange) {
  ASSERT_EQ(commit({ranged(1, SLIDER, SET_VALUE, 0, 100, 5), ranged(2, SLIDER, 0, 0, 100, 5)}), 0);
  const vnp_access_provider* p = provider();
  // NaN fails every comparison, so a check that only looks for values outside the range would let
  // it pass. 1e19 is beyond the largest 64-bit integer, about 9.2e18, so the range must be checked
  // before any conversion.
  struct Case {
    const char* name;
    int32_t id;
    double value;
    int result;
  } cases[] = {
      {"42", 1, 42, 0},
      {"the minimum", 1, 0, 0},
      {"the maximum", 1, 100, 0},
      {"101", 1, 101, -1},
      {"-1", 1, -1, -1},
      {"42.5", 1, 42.5, -1},
      {"not a number", 1, NAN, -1},
      {"infinite", 1, INFINITY, -1},
      {"1e19", 1, 1e19, -1},
      {"no set-value action", 2, 42, -1},
      {"an unknown node", 3, 42, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(p->set_value(root(), c.id, c.value), c.result) << c.name;
  // The event holds kind 14, code 8, the value and, last, the node. Refused requests leave no
  // trace, and the accepted ones keep their order.
  EXPECT_EQ(access_events(),
            (std::vector<Event>{{14, 8, 42, 0, 0, 0, 1}, {14, 8, 0, 0, 0, 0, 1}, {14, 8, 100, 0, 0, 0, 1}}));
}

TEST_F(Access, The33rdPendingValueRequestFails) {
  ASSERT_EQ(commit({ranged(1, SLIDER, SET_VALUE, 0, 100, 5)}), 0);
  // The values 0 to 31 all lie within the range, and so does the 50 after them. Result -2
  // therefore means that all 32 slots are taken, as distinct from the -1 of a refused request.
  for (int i = 0; i < 32; i++) ASSERT_EQ(provider()->set_value(root(), 1, i), 0) << i;
  EXPECT_EQ(provider()->set_value(root(), 1, 50), -2);
  // Reading the events pumps the window, which delivers the requests and makes the next one
  // succeed.
  EXPECT_EQ(access_events().size(), 32u);
  EXPECT_EQ(provider()->set_value(root(), 1, 50), 0) << "delivery frees the slots";
}

TEST_F(Access, AValueRequestIsDroppedWhenItsNodeVanishedOrItsRangeNoLongerHoldsIt) {
  struct Case {
    const char* name;
    Desc after;
    bool delivered;
  } cases[] = {
      {"unchanged", ranged(1, SLIDER, SET_VALUE, 0, 100, 5), true},
      {"vanished", ranged(2, SLIDER, SET_VALUE, 0, 100, 5), false},
      {"lost the action", ranged(1, SLIDER, 0, 0, 100, 5), false},
      {"range narrowed below the value", ranged(1, SLIDER, SET_VALUE, 0, 50, 5), false},
      {"range moved above the value", ranged(1, SLIDER, SET_VALUE, 70, 100, 80), false},
      {"range narrowed around the value", ranged(1, SLIDER, SET_VALUE, 60, 60, 60), true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(commit({ranged(1, SLIDER, SET_VALUE, 0, 100, 5)}), 0);
    ASSERT_EQ(provider()->set_value(root(), 1, 60), 0);
    // The request for 60 is checked again against this second tree. It lies outside 0 to 50 and
    // outside 70 to 100, so it is dropped, while the range 60 to 60 still holds it.
    ASSERT_EQ(commit({c.after}), 0);
    EXPECT_EQ(access_events().size(), c.delivered ? 1u : 0u) << c.name;
  }
}

// ---- Hit testing, states and rectangles -----------------------------------------------------

TEST_F(Access, HitTestingLooksInsideGroupingsAndPrefersLaterNodes) {
  ASSERT_EQ(commit({node(1, 0, GROUP, 0, 0, 0, 0, 200, 200), node(2, 1, BUTTON, 0, PRESS, 10, 10, 50, 50),
                    node(3, 0, TEXT, 0, 0, 100, 100, 50, 50), node(4, 0, LIST, 0, 0, 300, 0, 100, 100),
                    node(5, 4, ITEM, 0, 0, 300, 0, 100, 20)}),
            0);
  // The point 120,120 lies in grouping 1, which spans 0 to 200, and in text 3, which spans 100 to
  // 150; the later node wins. A hit of 0 is the window with no node at that point, while -1 means
  // that the point is outside the scope or the scope is unknown.
  struct Case {
    const char* name;
    int32_t scope;
    int32_t x, y;
    int32_t hit;
  } cases[] = {
      {"a button inside a grouping", 0, 20, 20, 2},
      {"a grouping where none of its nodes is", 0, 180, 20, 1},
      {"a later node over a grouping", 0, 120, 120, 3},
      {"a container is no grouping", 0, 350, 50, 4},
      {"nothing there", 0, 250, 250, 0},
      {"a list's item from the list", 4, 310, 10, 5},
      {"the list itself from the list", 4, 310, 50, 4},
      {"outside the scope", 4, 20, 20, -1},
      {"an unknown scope", 9, 20, 20, -1},
  };
  // Points are written in client coordinates and turned into screen coordinates, which is what
  // hit_test takes.
  for (const Case& c : cases) EXPECT_EQ(provider()->hit_test(root(), c.scope, screen_of(c.x, c.y)), c.hit) << c.name;
}

TEST_F(Access, StatesAndRectanglesFollowTheWindow) {
  ASSERT_EQ(commit({node(1, 0, BUTTON, FOCUSABLE, PRESS, 10, 20, 30, 40), node(2, 0, TEXT, 0, 0, 0, 0, 0, 0)}, 1), 0);
  const vnp_access_provider* p = provider();
  vnp_rect r;
  ASSERT_TRUE(p->screen_rect(root(), 1, &r));
  const vnp_point origin = screen_of(0, 0);
  EXPECT_EQ(r.left, origin.x + 10);
  // The node starts at y 20 and is 40 high, so its bottom edge is 60 below the client area's
  // origin.
  EXPECT_EQ(r.bottom, origin.y + 60);
  EXPECT_EQ(p->state(root(), 1), VNP_STATE_SYSTEM_FOCUSABLE | VNP_STATE_SYSTEM_FOCUSED);
  EXPECT_EQ(p->state(root(), 0), VNP_STATE_SYSTEM_FOCUSABLE) << "a node has the focus";
  // Node 2 has an empty rectangle: it counts as off the screen, and asking for its extents fails.
  EXPECT_EQ(p->state(root(), 2), VNP_STATE_SYSTEM_OFFSCREEN);
  EXPECT_FALSE(p->screen_rect(root(), 2, &r));

  ASSERT_EQ(vn_fb_window_show(1), 0);
  EXPECT_FALSE(p->screen_rect(root(), 1, &r)) << "a minimised window has no extents";
  EXPECT_FALSE(p->screen_rect(root(), 0, &r));
  // Tests the single bit, since a node in a minimised window may carry other states as well.
  EXPECT_TRUE(p->state(root(), 1) & VNP_STATE_SYSTEM_INVISIBLE);
  EXPECT_EQ(p->act(root(), 1, 2), -1) << "nothing acts in a minimised window";
}

TEST_F(Access, RectanglesScaleWithTheClientArea) {
  ASSERT_EQ(commit({node(1, 0, GROUP, 0, 0, 100, 100, 200, 100)}), 0);
  // Doubles the client area while nodes stay described in the framebuffer's 400 x 300 pixels. Left
  // becomes 100 * 2 = 200, right (100 + 200) * 2 = 600 and bottom (100 + 100) * 2 = 400.
  vnp_headless_resize(native(), 800, 600);
  vn_fb_pump_events();
  vnp_rect r;
  ASSERT_TRUE(provider()->screen_rect(root(), 1, &r));
  const vnp_point origin = screen_of(0, 0);
  EXPECT_EQ(r.left - origin.x, 200);
  EXPECT_EQ(r.right - origin.x, 600);
  EXPECT_EQ(r.bottom - origin.y, 400);
}

// ---- Announcements and names ---------------------------------------------------------------

TEST_F(Access, AnnouncementsNeedACommittedNodeAndAText) {
  ASSERT_EQ(commit({node(1, 0, TEXT)}), 0);
  told();
  EXPECT_EQ(vn_fb_access_announce(2, "saved"), -1);
  EXPECT_EQ(vn_fb_access_announce(1, ""), -1);
  EXPECT_EQ(vn_fb_access_announce(1, nullptr), -1);
  // The byte FF occurs nowhere in valid UTF-8, so the text is refused, just like an empty or a
  // null one.
  EXPECT_EQ(vn_fb_access_announce(1, "\xFF"), -1);
  EXPECT_TRUE(g_told.empty());
  EXPECT_EQ(vn_fb_access_announce(1, "saved"), 0);
  ASSERT_EQ(g_told.size(), 1u);
  EXPECT_EQ(g_told[0].text, u"saved");
  EXPECT_EQ(g_told[0].id, 1);
}

TEST_F(Access, AChildWindowNameIsKeptAndToldOfUntilTakenAway) {
  const vnp_hwnd h = native();
  EXPECT_EQ(vn_fb_access_set_window_name(0, "x"), -1);
  EXPECT_EQ(vn_fb_access_set_window_name(h, "\xC3"), -1);
  EXPECT_EQ(vn_fb_access_set_window_name(h, "Search"), 0);
  EXPECT_EQ(text_of(vnp_access_window_name(h)), u"Search");
  // A null name takes the stored one away, after which the lookup returns null rather than an
  // empty text.
  EXPECT_EQ(vn_fb_access_set_window_name(h, nullptr), 0);
  EXPECT_EQ(vnp_access_window_name(h), nullptr);
  // Id 0 stands for the window itself. Setting and removing the name are each told once, and the
  // two refused calls before them tell nothing.
  EXPECT_EQ(told(), (std::vector<std::pair<uint32_t, int32_t>>{{VNP_EVENT_OBJECT_NAMECHANGE, 0},
                                                               {VNP_EVENT_OBJECT_NAMECHANGE, 0}}));
}

TEST_F(Access, ExportsFollowTheOwnerRule) {
  ASSERT_EQ(vn_fb_close(), 0);
  // On an open window begin returns 0, as the other tests rely on, so this -1 comes from the
  // close.
  EXPECT_EQ(vn_fb_access_begin(), -1);
  EXPECT_EQ(vn_fb_access_commit(0), -1);
  EXPECT_EQ(vn_fb_access_announce(1, "x"), -1);
}
