// vn-sanitize: address
// Multiple selection in trees on the headless desktop, with injected clicks
// and keys: plain, Control, Shift and Control-Shift clicks, one event per
// change and none without one, the navigation keys with and without
// modifiers, space in trees with and without check boxes, the anchor
// inside a collapsed parent, deletion, the program's requests and the
// operations the accessibility provider acts through.
#include <algorithm>
#include <cstring>

#include "collection_fixture.h"

using namespace vn_collection_test;
using namespace vn_window_test;

namespace {

void pump() { vn_fb_pump_events(); }

// 1 (2, 3), 4, 5, 6 (7), with 1 expanded: rows 1 2 3 4 5 6.
class MultiTree : public Desktop {
 protected:
  // Stays 0 until make runs, so a test calls make before any other helper here.
  int64_t id = 0;

  // The queue is emptied after the window opens, so that its opening events don't show up in a
  // test's first comparison.
  void SetUp() override {
    Desktop::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Multi", 400, 400), 0);
    pump();
    drain();
  }

  // Ids are given in the order of adding, so entry k of the parents array belongs to item k + 1: 2
  // and 3 go under 1, and 7 under 6. Item 6 stays collapsed, which keeps 7 out of the visible
  // rows. The focus is needed for injected keys to reach the control, and the last drain drops the
  // expand event.
  void make(int64_t kind) {
    const int64_t g[4] = {10, 10, 300, 300};
    id = vn_fb_collection_create(kind, g, "Tree");
    ASSERT_GT(id, 0);
    const int64_t parents[] = {0, 1, 1, 0, 0, 0, 6};
    for (int64_t p : parents) ASSERT_GT(vn_fb_collection_add(id, p, "item"), 0);
    ASSERT_EQ(vn_fb_collection_expand(id, 1, 1), 0);
    ASSERT_EQ(vn_fb_collection_focus(id), 0);
    pump();
    drain();
  }

  vn_collection* record() const { return vn_fb_collection_find(id); }

  // Reading empties the queue, so each call returns what happened since the one before. Tests call
  // it without using the result to discard the events of their preparation.
  std::vector<Ev> events() const { return collection_events(id); }

  // The ids come in row order, not in the order of selecting. A failure of -1 becomes an empty
  // vector. The call returns the full count even when the buffer is smaller, so a tree used here
  // must never have more than 16 items selected.
  std::vector<int64_t> selection() const {
    int64_t ids[16];
    const int64_t n = vn_fb_collection_selection(id, ids, 16);
    return std::vector<int64_t>(ids, ids + std::max<int64_t>(n, 0));
  }

  // A point of an item's row in the control's client area: its label, or
  // dx pixels from the row's left edge.
  vnp_point item_point(int64_t item, int32_t dx = -1) const {
    vnp_rect r{};
    const vnp_tree_item h = vn_fb_collection_item_find(record(), item)->handle;
    // The message takes the item's handle from the first bytes of the rectangle it then fills in,
    // so the handle has to be copied there before each send. The 1 asks for the label's rectangle
    // instead of the whole row's.
    memcpy(&r, &h, sizeof h);
    EXPECT_TRUE(vnp_send(record()->control, VNP_TVM_GETITEMRECT, 1, reinterpret_cast<int64_t>(&r)));
    return {dx >= 0 ? dx : r.left + 3, (r.top + r.bottom) / 2};
  }

  void click_at(vnp_point p, std::initializer_list<uint32_t> mods = {}) {
    inject_click(record()->control, p, mods);
    pump();
  }
  void click(int64_t item, std::initializer_list<uint32_t> mods = {}) { click_at(item_point(item), mods); }

  static void press(uint32_t vk, std::initializer_list<uint32_t> mods = {}, uint32_t typed = 0) {
    inject_key(vk, mods, typed);
    pump();
  }
};

constexpr uint32_t kCtrl = VNP_VK_LCONTROL, kShift = VNP_VK_LSHIFT;

// The steps build on each other, so their order matters. Control-clicking 4 moves the anchor from
// 2 to 4; Shift on 5 then gives 4 to 5, and Control-Shift on 1 adds 1 to 4 while 5 stays. Each
// event reads {6, first selected item in row order, number selected}, so that step reports {6, 1,
// 5}, and an emptied selection {6, 0, 0}.
TEST_F(MultiTree, ClicksWithModifiersSelectAndReportEachChangeOnce) {
  make(5);
  struct Step {
    const char* name;
    int64_t item;
    std::initializer_list<uint32_t> mods;
    std::vector<int64_t> selection;
    std::vector<Ev> events;
  } steps[] = {
      {"plain", 2, {}, {2}, {{6, 2, 1}}},
      {"control adds", 4, {kCtrl}, {2, 4}, {{6, 2, 2}}},
      // One event for a range, not a second one for the target.
      {"shift ranges from the anchor", 5, {kShift}, {4, 5}, {{6, 4, 2}}},
      {"control shift adds a range", 1, {kCtrl, kShift}, {1, 2, 3, 4, 5}, {{6, 1, 5}}},
      {"plain again", 3, {}, {3}, {{6, 3, 1}}},
      {"the only selected item again: nothing", 3, {}, {3}, {}},
      {"control removes", 3, {kCtrl}, {}, {{6, 0, 0}}},
  };
  for (const Step& s : steps) {
    click_at({150, 250});  // an empty area between the clicks: none is a double click
    click(s.item, s.mods);
    EXPECT_EQ(selection(), s.selection) << s.name;
    EXPECT_EQ(events(), s.events) << s.name;
  }
}

TEST_F(MultiTree, ButtonsAndEmptyRowSpaceChangeNoSelection) {
  make(5);
  click(4);
  events();
  click_at(item_point(1, 4));  // the expand button collapses 1
  // The point is worked out after the collapse has been pumped, because 5 has moved up by the two
  // rows of 2 and 3. At x 290 in a control 300 wide it lies right of the short label.
  click_at(item_point(5, 290));
  EXPECT_EQ(selection(), (std::vector<int64_t>{4}));
  EXPECT_EQ(events(), (std::vector<Ev>{{4, 1, 0}}));
}

// The caret and the anchor move separately. Control-Down takes the caret to 4 and leaves the
// anchor at 2; Control-Space adds 4 and makes it the anchor. Control-Shift-Up then covers 3 to 4,
// both already selected, so the caret moves without an event. End stops at 6 because 7 is inside a
// collapsed parent.
TEST_F(MultiTree, ArrowsMoveSelectExtendOrOnlyMoveTheCaret) {
  make(5);
  click(1);
  events();
  struct Step {
    const char* name;
    uint32_t vk;
    std::initializer_list<uint32_t> mods;
    std::vector<int64_t> selection;
    int64_t caret;
    std::vector<Ev> events;
  } steps[] = {
      {"down selects the next alone", VNP_VK_DOWN, {}, {2}, 2, {{6, 2, 1}}},
      {"shift down extends", VNP_VK_DOWN, {kShift}, {2, 3}, 3, {{6, 2, 2}}},
      {"control down moves the caret", VNP_VK_DOWN, {kCtrl}, {2, 3}, 4, {}},
      {"control space toggles the caret", VNP_VK_SPACE, {kCtrl}, {2, 3, 4}, 4, {{6, 2, 3}}},
      {"control shift up adds a range", VNP_VK_UP, {kCtrl, kShift}, {2, 3, 4}, 3, {}},
      {"end selects the last alone", VNP_VK_END, {}, {6}, 6, {{6, 6, 1}}},
  };
  for (const Step& s : steps) {
    // Space is the one key here that also types a character, so it is injected with one; the
    // arrows and End type nothing.
    press(s.vk, s.mods, s.vk == VNP_VK_SPACE ? u' ' : 0);
    EXPECT_EQ(selection(), s.selection) << s.name;
    EXPECT_EQ(record()->current_id, s.caret) << s.name;
    EXPECT_EQ(events(), s.events) << s.name;
  }
}

TEST_F(MultiTree, SpaceChecksInCheckBoxTreesAndControlSpaceSelects) {
  make(6);
  click(4);
  events();
  press(VNP_VK_SPACE, {}, u' ');
  // For a toggled box the event carries the item and its new state, here 4 and checked.
  EXPECT_EQ(events(), (std::vector<Ev>{{7, 4, 1}}));
  EXPECT_EQ(selection(), (std::vector<int64_t>{4}));
  press(VNP_VK_SPACE, {kCtrl}, u' ');
  EXPECT_EQ(events(), (std::vector<Ev>{{6, 0, 0}}));
  EXPECT_EQ(selection(), std::vector<int64_t>{});
  int64_t checked[4];
  // Item 4 was deselected just above and is still checked: the two states are independent.
  EXPECT_EQ(vn_fb_collection_checked(id, checked, 4), 1);
}

TEST_F(MultiTree, ARangeFromAHiddenAnchorStartsAtTheVisiblePreviousCaret) {
  make(5);
  click(2);
  ASSERT_EQ(vn_fb_collection_expand(id, 1, 0), 0);  // hides the anchor; the caret goes to 1
  EXPECT_EQ(record()->current_id, 1);
  events();
  click(5, {kShift});
  // The range runs over visible rows from 1 to 5, which are 1, 4 and 5. Items 2 and 3 are in the
  // collapsed parent and are skipped, and the anchor moves to 1 for later ranges.
  EXPECT_EQ(selection(), (std::vector<int64_t>{1, 4, 5}));
  EXPECT_EQ(record()->anchor_id, 1);
  EXPECT_EQ(events(), (std::vector<Ev>{{6, 1, 3}}));
}

// Removing 1 takes 2 and 3 with it, yet posts a single event with the new first item and count:
// {2, 4, 5} becomes {4, 5}, so {6, 4, 2}.
TEST_F(MultiTree, DeletingSelectedItemsLowersTheCountWithOneEvent) {
  make(5);
  ASSERT_EQ(vn_fb_collection_set_selected(id, 4, 1), 0);
  ASSERT_EQ(vn_fb_collection_set_selected(id, 2, 1), 0);
  ASSERT_EQ(vn_fb_collection_set_selected(id, 5, 1), 0);
  events();
  EXPECT_EQ(vn_fb_collection_remove(id, 1), 0);  // takes 2 with it
  EXPECT_EQ(events(), (std::vector<Ev>{{6, 4, 2}}));
  EXPECT_EQ(vn_fb_collection_remove(id, 6), 0);  // nothing selected in it
  EXPECT_EQ(events(), std::vector<Ev>{});
  EXPECT_EQ(selection(), (std::vector<int64_t>{4, 5}));
}

TEST_F(MultiTree, ProgramRequestsSelectExactlyOrFlipOneItem) {
  make(5);
  EXPECT_EQ(vn_fb_collection_select(id, 3), 0);
  EXPECT_EQ(vn_fb_collection_select(id, 3), 0);
  EXPECT_EQ(vn_fb_collection_set_selected(id, 5, 1), 0);
  EXPECT_EQ(vn_fb_collection_set_selected(id, 5, 1), 0);
  EXPECT_EQ(vn_fb_collection_set_selected(id, 1, 1), 0);
  // Five successful requests give three events, since repeating a request that already holds
  // returns 0 and posts nothing. The second event still names 3, the first row of {3, 5}.
  EXPECT_EQ(events(), (std::vector<Ev>{{6, 3, 1}, {6, 3, 2}, {6, 1, 3}}));
  EXPECT_EQ(vn_fb_collection_selected(id), 1);
  EXPECT_EQ(vn_fb_collection_selection(id, nullptr, 0), 3);
  int64_t two[2];
  // The return value is the whole count, 3, while only the two ids that fit are written. A caller
  // can therefore ask with a null buffer and capacity 0 first to learn the size.
  EXPECT_EQ(vn_fb_collection_selection(id, two, 2), 3);
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 3);
  EXPECT_EQ(vn_fb_collection_select(id, 0), 0);
  EXPECT_EQ(events(), (std::vector<Ev>{{6, 0, 0}}));
  EXPECT_EQ(vn_fb_collection_set_selected(id, 99, 1), -1);
}

// The cases run on one tree and depend on their order: scrolling to 2 posts an expand event for 1
// because the case before it collapsed that parent. A refused action answers 0 and posts no event.
TEST_F(MultiTree, AccessOperationsActThroughTheCollection) {
  make(5);
  const vn_collection_access_ops& ops = vn_collection_access_ops_table;
  vn_collection* c = record();
  ASSERT_EQ(vn_fb_collection_select(id, 5), 0);
  events();
  struct Case {
    const char* name;
    int64_t item;
    int32_t action, ok;
    std::vector<Ev> events;
  } cases[] = {
      {"add an already selected item", 5, VNP_ACCESS_ITEM_ADD, 1, {}},
      {"add another", 4, VNP_ACCESS_ITEM_ADD, 1, {{6, 4, 2}}},
      {"remove it", 4, VNP_ACCESS_ITEM_REMOVE, 1, {{6, 5, 1}}},
      {"expand a leaf", 4, VNP_ACCESS_ITEM_EXPAND, 0, {}},
      {"collapse a parent", 1, VNP_ACCESS_ITEM_COLLAPSE, 1, {{4, 1, 0}}},
      {"scroll into view", 2, VNP_ACCESS_ITEM_SCROLL, 1, {{3, 1, 0}}},
      {"select", 6, VNP_ACCESS_ITEM_SELECT, 1, {{6, 6, 1}}},
      {"focus on an item keeps the selection", 2, VNP_ACCESS_ITEM_FOCUS, 1, {}},
      {"an item that is not there", 99, VNP_ACCESS_ITEM_SCROLL, 0, {}},
      {"no such action", 2, VNP_ACCESS_ITEM_SCROLL + 1, 0, {}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ops.action(c, k.item, k.action), k.ok) << k.name;
    EXPECT_EQ(events(), k.events) << k.name;
  }
  // Focus moved the caret to 2 and left the selection on 6; the two refused actions after it
  // changed neither.
  EXPECT_EQ(c->current_id, 2);
  EXPECT_EQ(ops.is_selected(c, 6), 1);
  EXPECT_EQ(ops.is_selected(c, 2), 0);
  int64_t ids[2];
  EXPECT_EQ(ops.selected_ids(c, ids, 2), 1);
  EXPECT_EQ(ids[0], 6);
  EXPECT_EQ(ops.item_handle(c, 99), 0u);
}

}  // namespace
