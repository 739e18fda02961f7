// vn-sanitize: address
// Collections on the headless desktop: creation's argument rules, item ids,
// the tree table's limit and compaction, removal with its check-count
// events, selection events of lists and trees, expansion, check boxes, Tab
// and Enter, reading the selection, placement, state, focus and closing.
#include <cstring>
#include <string>
#include <thread>

#include "collection_fixture.h"

using namespace vn_collection_test;
using namespace vn_window_test;

namespace {

void pump() { vn_fb_pump_events(); }

class Collection : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    ASSERT_EQ(vn_fb_init_ex("Collections", 400, 400), 0);
    pump();
    drain();
  }

  static int64_t make(int64_t kind, int64_t x = 10, int64_t y = 10, int64_t w = 200, int64_t h = 300,
                      const char* label = "Items") {
    const int64_t g[4] = {x, y, w, h};
    return vn_fb_collection_create(kind, g, label);
  }

  // The queue is shared by the window's collections and emptied here before filtering by id. With
  // two collections, reading one discards what the other has posted, so each is read before acting
  // on the next.
  static std::vector<Ev> events(int64_t id) { return collection_events(id); }

  static vn_collection* record(int64_t id) { return vn_fb_collection_find(id); }

  // Converts a screen rectangle to the window's client coordinates by subtracting the client
  // origin, so that results compare directly with the geometry given to make.
  static vnp_rect rect_of(vnp_hwnd h) {
    vnp_rect r{};
    vnp_window_rect(h, &r);
    vnp_point o{0, 0};
    vnp_client_to_screen(vn_fb_current_window()->native, &o);
    return {r.left - o.x, r.top - o.y, r.right - o.x, r.bottom - o.y};
  }

  static void press(uint32_t vk, uint32_t typed = 0) {
    inject_key(vk, {}, typed);
    pump();
  }
};

// The cases sit on both sides of each limit: kinds 1 to 6, a width above 0, a height of at least
// 2, x from -32768, and labels of 1 to 1,024 units. Height needs 2 because the label and the
// control each get at least one pixel row. In the invalid label, \xC3 starts a two-byte sequence
// that \x28 can't continue.
TEST_F(Collection, CreationRefusesKindsGeometryAndLabelsOutsideTheirRanges) {
  const std::string longest(1024, 'a'), too_long(1025, 'a');
  struct Case {
    const char* name;
    int64_t kind, x, w, h;
    const char* label;
    bool ok;
  } cases[] = {
      {"list", 1, 10, 100, 100, "L", true},
      {"kind 0", 0, 10, 100, 100, "L", false},
      {"kind 7", 7, 10, 100, 100, "L", false},
      {"height 1", 2, 10, 100, 1, "L", false},
      {"height 2", 2, 10, 100, 2, "L", true},
      {"width 0", 3, 10, 0, 100, "L", false},
      {"x -32768 and width 32768", 4, -32768, 32768, 100, "L", true},
      {"x -32769", 4, -32769, 10, 100, "L", false},
      {"1,024-unit label", 5, 10, 100, 100, longest.c_str(), true},
      {"1,025-unit label", 5, 10, 100, 100, too_long.c_str(), false},
      {"empty label", 6, 10, 100, 100, "", false},
      {"null label", 6, 10, 100, 100, nullptr, false},
      {"invalid UTF-8", 6, 10, 100, 100, "\xC3\x28", false},
  };
  for (const Case& c : cases) {
    const int64_t id = make(c.kind, c.x, 10, c.w, c.h, c.label);
    EXPECT_EQ(id > 0, c.ok) << c.name;
    if (id > 0) {
      // Closed at once, so that accepted cases don't pile up in the window.
      EXPECT_EQ(vn_fb_collection_close(id), 0) << c.name;
    }
  }
  EXPECT_EQ(vn_fb_collection_create(1, nullptr, "L"), -1);
}

// The threads only store their results, and the checks run after join, which makes reading those
// variables free of a race. The first thread shows that creation is tied to the owner, the second
// that adding to an existing collection is too.
TEST_F(Collection, OnlyTheOwningThreadOfAnOpenWindowMayCreate) {
  int64_t other = 0;
  std::thread t([&] {
    other = make(1);
    abandon_thread_state();
  });
  t.join();
  EXPECT_EQ(other, -1);
  const int64_t id = make(1);
  int64_t foreign_add = 0;
  std::thread u([&] {
    foreign_add = vn_fb_collection_add(id, 0, "x");
    abandon_thread_state();
  });
  u.join();
  EXPECT_EQ(foreign_add, -1);
  ASSERT_EQ(vn_fb_close(), 0);
  EXPECT_EQ(make(1), -1);
  EXPECT_EQ(vn_fb_collection_add(id, 0, "x"), -1);  // went with its window
}

TEST_F(Collection, OverlaysHaveNoCollections) {
  ASSERT_EQ(vn_fb_close(), 0);
  ASSERT_EQ(vn_fb_init_overlay("O", 200, 60), 0);
  EXPECT_EQ(make(1), -1);
}

// A refused add uses up no id. In the tree, removing 1 takes child 2 with it; two orphans are then
// refused, and the next item still gets 3. In the list, 2 is removed and the next row is 3, so an
// old id can't come to mean a new item.
TEST_F(Collection, ItemIdsCountPerCollectionAndAreNeverReused) {
  const int64_t list = make(1), tree = make(2, 220, 10, 150, 300);
  EXPECT_EQ(vn_fb_collection_add(list, 0, "a"), 1);
  EXPECT_EQ(vn_fb_collection_add(tree, 0, "a"), 1);
  EXPECT_EQ(vn_fb_collection_add(list, 0, "b"), 2);
  EXPECT_EQ(vn_fb_collection_remove(list, 2), 0);
  EXPECT_EQ(vn_fb_collection_add(list, 0, "c"), 3);
  EXPECT_EQ(vn_fb_collection_add(tree, 1, "child"), 2);
  // Lists have no parents; a removed parent is no parent.
  EXPECT_EQ(vn_fb_collection_add(list, 1, "d"), -1);
  EXPECT_EQ(vn_fb_collection_remove(tree, 1), 0);
  EXPECT_EQ(vn_fb_collection_add(tree, 1, "orphan"), -1);
  EXPECT_EQ(vn_fb_collection_add(tree, 2, "orphan"), -1);
  EXPECT_EQ(vn_fb_collection_remove(tree, 2), -1);
  EXPECT_EQ(vn_fb_collection_add(tree, 0, "again"), 3);
  EXPECT_EQ(vn_fb_collection_add(tree, -1, "x"), -1);
  EXPECT_EQ(vn_fb_collection_add(tree, 0, ""), -1);
}

TEST_F(Collection, ATreeHoldsAtMost65536EntriesAndCompactsBeforeGrowing) {
  const int64_t tree = make(2);
  // Ids match the loop counter because each collection counts from 1 and nothing is removed yet.
  for (int64_t k = 1; k <= 65536; k++) ASSERT_EQ(vn_fb_collection_add(tree, 0, "x"), k);
  EXPECT_EQ(vn_fb_collection_add(tree, 0, "x"), -1);
  EXPECT_EQ(record(tree)->item_capacity, 65536u);
  EXPECT_EQ(vn_fb_collection_remove(tree, 40000), 0);
  // The table is at its largest capacity, so this add succeeds only because the entry of the
  // removed 40000 is reclaimed. The count is back at 65,536 and the next add is refused again.
  EXPECT_EQ(vn_fb_collection_add(tree, 0, "x"), 65537);
  EXPECT_EQ(record(tree)->item_count, 65536u);
  EXPECT_EQ(vn_fb_collection_add(tree, 0, "x"), -1);
  // Removing everything resets the table.
  EXPECT_EQ(vn_fb_collection_remove(tree, 0), 0);
  EXPECT_EQ(record(tree)->item_count, 0u);
  // Emptying the tree clears the table but not the id counter. The last id given was 65537 and
  // refused adds took none, so this one is 65538.
  EXPECT_EQ(vn_fb_collection_add(tree, 0, "x"), 65538);
}

TEST_F(Collection, AListAcceptsRowsUntilItHolds65536) {
  const int64_t list = make(3);
  for (int64_t k = 1; k <= 65536; k++) ASSERT_EQ(vn_fb_collection_add(list, 0, "row"), k);
  EXPECT_EQ(vn_fb_collection_add(list, 0, "row"), -1);
  EXPECT_EQ(vn_fb_collection_remove(list, 65536), 0);
  // Removing the last row frees its place but not its id, so the new row gets 65537.
  EXPECT_EQ(vn_fb_collection_add(list, 0, "row"), 65537);
}

// Event 7 has two forms. Toggling a box gives the item and its new state, so checking 3 reports
// {7, 3, 1} although two items are then checked. Removal gives item 0 and the number still
// checked: removing 2 leaves one, {7, 0, 1}, and removing everything {7, 0, 0}. Removing the
// unchecked 1 posts nothing.
TEST_F(Collection, RemovalReportsTheCheckedCountOnlyWhenItChanged) {
  const int64_t tree = make(4);
  for (int k = 0; k < 4; k++) vn_fb_collection_add(tree, 0, "item");
  EXPECT_EQ(vn_fb_collection_set_checked(tree, 2, 1), 0);
  EXPECT_EQ(vn_fb_collection_set_checked(tree, 3, 1), 0);
  EXPECT_EQ(events(tree), (std::vector<Ev>{{7, 2, 1}, {7, 3, 1}}));
  EXPECT_EQ(vn_fb_collection_set_checked(tree, 3, 1), 0);  // no change, no event
  EXPECT_EQ(vn_fb_collection_remove(tree, 1), 0);
  EXPECT_EQ(events(tree), std::vector<Ev>{});
  EXPECT_EQ(vn_fb_collection_remove(tree, 2), 0);
  EXPECT_EQ(events(tree), (std::vector<Ev>{{7, 0, 1}}));
  int64_t ids[4] = {};
  EXPECT_EQ(vn_fb_collection_checked(tree, ids, 4), 1);
  EXPECT_EQ(ids[0], 3);
  EXPECT_EQ(vn_fb_collection_remove(tree, 0), 0);
  EXPECT_EQ(events(tree), (std::vector<Ev>{{7, 0, 0}}));
  EXPECT_EQ(vn_fb_collection_checked(tree, nullptr, 0), 0);
  // Only check-box trees have checks.
  const int64_t plain = make(2, 220, 10, 150, 200);
  vn_fb_collection_add(plain, 0, "x");
  // A tree without check boxes answers -1, which keeps it apart from a check-box tree with nothing
  // checked, which answers 0.
  EXPECT_EQ(vn_fb_collection_checked(plain, nullptr, 0), -1);
  EXPECT_EQ(vn_fb_collection_set_checked(plain, 1, 1), -1);
}

// Kinds 1, 2 and 4 hold one selected item and report it as {1, item, 0}, with item 0 once it is
// cleared. Selecting 2 twice succeeds twice but posts once, and the unknown 9 posts nothing.
// set_selected is refused here, as it belongs to the kinds with multiple selection.
TEST_F(Collection, ProgramSelectionPostsOnceAndAnswersWhetherItHolds) {
  struct Case {
    int64_t kind;
  } cases[] = {{1}, {2}, {4}};
  for (const Case& c : cases) {
    const int64_t id = make(c.kind);
    vn_fb_collection_add(id, 0, "a");
    vn_fb_collection_add(id, 0, "b");
    EXPECT_EQ(vn_fb_collection_select(id, 2), 0) << c.kind;
    EXPECT_EQ(vn_fb_collection_select(id, 2), 0) << c.kind;
    EXPECT_EQ(vn_fb_collection_selected(id), 2) << c.kind;
    EXPECT_EQ(vn_fb_collection_select(id, 9), -1) << c.kind;
    EXPECT_EQ(vn_fb_collection_select(id, 0), 0) << c.kind;
    EXPECT_EQ(vn_fb_collection_selected(id), 0) << c.kind;
    EXPECT_EQ(events(id), (std::vector<Ev>{{1, 2, 0}, {1, 0, 0}})) << c.kind;
    EXPECT_EQ(vn_fb_collection_set_selected(id, 1, 1), -1) << c.kind;
    vn_fb_collection_close(id);
  }
}

// The event names the first selected row and the count, not the row just changed: after 4,
// selecting 2 gives {6, 2, 2}. The ids are read back in row order as well, 2 before 4.
TEST_F(Collection, ExtendedListsReportTheirSelectionInRowOrder) {
  const int64_t id = make(3);
  for (int k = 0; k < 5; k++) vn_fb_collection_add(id, 0, "row");
  EXPECT_EQ(vn_fb_collection_set_selected(id, 4, 1), 0);
  EXPECT_EQ(vn_fb_collection_set_selected(id, 2, 1), 0);
  EXPECT_EQ(vn_fb_collection_set_selected(id, 2, 1), 0);  // already: nothing
  EXPECT_EQ(events(id), (std::vector<Ev>{{6, 4, 1}, {6, 2, 2}}));
  int64_t ids[3] = {};
  EXPECT_EQ(vn_fb_collection_selection(id, ids, 3), 2);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 4);
  EXPECT_EQ(vn_fb_collection_selection(id, nullptr, 0), 2);
  // A null buffer is accepted only with capacity 0, as a question for the count.
  EXPECT_EQ(vn_fb_collection_selection(id, nullptr, 1), -1);
  EXPECT_EQ(vn_fb_collection_selected(id), 2);
  EXPECT_EQ(vn_fb_collection_select(id, 3), 0);
  EXPECT_EQ(events(id), (std::vector<Ev>{{6, 3, 1}}));
  EXPECT_EQ(vn_fb_collection_select(id, 3), 0);
  EXPECT_EQ(vn_fb_collection_remove(id, 3), 0);
  // One event for two steps: selecting 3 again changed nothing, and removing it emptied the
  // selection.
  EXPECT_EQ(events(id), (std::vector<Ev>{{6, 0, 0}}));
  EXPECT_EQ(vn_fb_collection_expand(id, 1, 1), -1);
}

// Asking for a state the item already has returns 0 and posts nothing, so three successful calls
// give one expand and one collapse event. The leaf 2 is refused, and so is any state other than 0
// or 1 as tried with 2.
TEST_F(Collection, ExpandingNeedsChildrenAndPostsOnce) {
  const int64_t id = make(2);
  vn_fb_collection_add(id, 0, "parent");
  vn_fb_collection_add(id, 1, "child");
  EXPECT_EQ(vn_fb_collection_expand(id, 2, 1), -1);
  EXPECT_EQ(vn_fb_collection_expand(id, 1, 1), 0);
  EXPECT_EQ(vn_fb_collection_expand(id, 1, 1), 0);
  EXPECT_EQ(vn_fb_collection_expand(id, 1, 0), 0);
  EXPECT_EQ(vn_fb_collection_expand(id, 1, 2), -1);
  EXPECT_EQ(events(id), (std::vector<Ev>{{3, 1, 0}, {4, 1, 0}}));
}

// Enter needs an item with the focus: before Down there is none and it posts nothing. Down selects
// item 1 (code 1), Enter activates it (code 2) and Tab is reported as code 5 with the same item.
// Tab must not move the focus by itself; the program gets the event and decides.
TEST_F(Collection, TabAndEnterBecomeEventsAndLeaveTheFocus) {
  const int64_t id = make(1);
  vn_fb_collection_add(id, 0, "a");
  ASSERT_EQ(vn_fb_collection_focus(id), 0);
  pump();
  drain();
  press(VNP_VK_RETURN, 13);
  EXPECT_EQ(events(id), std::vector<Ev>{});  // no focus item yet
  press(VNP_VK_DOWN);
  press(VNP_VK_RETURN, 13);
  press(VNP_VK_TAB, 9);
  EXPECT_EQ(events(id), (std::vector<Ev>{{1, 1, 0}, {2, 1, 0}, {5, 1, 0}}));
  EXPECT_EQ(vnp_focus(), record(id)->control);
}

TEST_F(Collection, UserActionsOnListsAndTreesBecomeEvents) {
  const int64_t list = make(1, 10, 10, 150, 200), tree = make(2, 200, 10, 150, 200);
  for (int k = 0; k < 3; k++) vn_fb_collection_add(list, 0, "row");
  vn_fb_collection_add(tree, 0, "parent");
  vn_fb_collection_add(tree, 1, "child");
  const vnp_hwnd lc = record(list)->control, tc = record(tree)->control;
  const int64_t row = vnp_send(lc, VNP_LB_GETITEMHEIGHT, 0, 0);
  // One and a half row heights down is the middle of the second row; with rows of 16 pixels that
  // is y 24. The double click both selects item 2 and activates it.
  vnp_send(lc, VNP_WM_LBUTTONDBLCLK, 0, vnp_make_lparam(10, static_cast<int32_t>(row + row / 2)));
  // Read before the tree is touched, because reading empties the queue for both collections.
  EXPECT_EQ(events(list), (std::vector<Ev>{{1, 2, 0}, {2, 2, 0}}));
  // A double click on the caret item's label activates it.
  const vn_collection_item* parent = vn_fb_collection_item_find(record(tree), 1);
  vnp_rect r{};
  memcpy(&r, &parent->handle, sizeof parent->handle);
  ASSERT_TRUE(vnp_send(tc, VNP_TVM_GETITEMRECT, 1, reinterpret_cast<int64_t>(&r)));
  vnp_point at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  vnp_point on_screen = at;
  vnp_client_to_screen(tc, &on_screen);
  // The message carries the point in client coordinates, and the pointer is moved to the same spot
  // on the screen so that the two agree.
  vnp_headless_pointer_move(on_screen.x, on_screen.y);
  pump();
  vnp_send(tc, VNP_WM_LBUTTONDBLCLK, 0, vnp_make_lparam(at.x, at.y));
  // The double click gives three events in this order: the parent is selected, activated and
  // expanded.
  EXPECT_EQ(events(tree), (std::vector<Ev>{{1, 1, 0}, {2, 1, 0}, {3, 1, 0}}));
}

// The collection spans y 30 to 130. The label takes the first 24, so the border is at 54. At a
// height of 10 the label can't have 24 and gets 9, leaving one row for the control. A height of 1
// has no room for both; it is refused and the stored bottom stays 10.
TEST_F(Collection, LayoutGivesTheLabelItsRowsAndPlacingKeepsGeometryOnFailure) {
  const int64_t id = make(2, 20, 30, 200, 100);
  vn_collection* c = record(id);
  EXPECT_EQ(rect_of(c->label).top, 30);
  EXPECT_EQ(rect_of(c->label).bottom, 54);
  EXPECT_EQ(rect_of(c->control).top, 54);
  EXPECT_EQ(rect_of(c->control).bottom, 130);
  const int64_t small[4] = {0, 0, 50, 10};  // the label takes all but a row
  EXPECT_EQ(vn_fb_collection_place(id, small), 0);
  EXPECT_EQ(rect_of(c->label).bottom, 9);
  EXPECT_EQ(rect_of(c->control).bottom, 10);
  const int64_t bad[4] = {0, 0, 50, 1};
  EXPECT_EQ(vn_fb_collection_place(id, bad), -1);
  EXPECT_EQ(c->geometry.bottom, 10);
}

// The state call takes visible, then enabled, each 0 or 1. Disabling while visible hands the focus
// to the window, and a collection that is disabled or hidden refuses to take it again. The refused
// value 2 changes nothing that keeps the last two calls from succeeding.
TEST_F(Collection, HidingOrDisablingTakesTheFocusBackToTheWindow) {
  const int64_t id = make(1);
  vn_collection* c = record(id);
  ASSERT_EQ(vn_fb_collection_focus(id), 0);
  EXPECT_EQ(vn_fb_collection_state(id, 1, 0), 0);
  EXPECT_EQ(vnp_focus(), vn_fb_current_window()->native);
  EXPECT_FALSE(vnp_window_enabled(c->label));
  EXPECT_EQ(vn_fb_collection_focus(id), -1);
  EXPECT_EQ(vn_fb_collection_state(id, 0, 1), 0);
  EXPECT_FALSE(vnp_window_visible(c->control));
  EXPECT_EQ(vn_fb_collection_focus(id), -1);
  EXPECT_EQ(vn_fb_collection_state(id, 2, 1), -1);
  EXPECT_EQ(vn_fb_collection_state(id, 1, 1), 0);
  EXPECT_EQ(vn_fb_collection_focus(id), 0);
}

TEST_F(Collection, ClosingWithTheFocusLeavesItOnTheWindowAndRetiresTheId) {
  const int64_t id = make(6);
  vn_fb_collection_add(id, 0, "a");
  ASSERT_EQ(vn_fb_collection_focus(id), 0);
  // The handle is copied out first, since the record can't be looked up once the collection is
  // closed.
  const vnp_hwnd label = record(id)->label;
  EXPECT_EQ(vn_fb_collection_close(id), 0);
  EXPECT_EQ(vnp_focus(), vn_fb_current_window()->native);
  EXPECT_FALSE(vnp_window_valid(label));
  EXPECT_EQ(vn_fb_collection_close(id), -1);
  EXPECT_EQ(vn_fb_collection_add(id, 0, "a"), -1);
  // Collection ids keep rising after a close, so a stale id can't reach a newer collection.
  EXPECT_GT(make(1), id);
}

}  // namespace

namespace {

// Sizes are measured at the starting scale, then the only monitor is replaced by one of 192 dpi,
// twice the usual 96. Rows, fonts and the label have to follow in the open window without the
// program applying its style again.
TEST_F(Collection, ADpiChangeScalesTheFontsRowsAndLabel) {
  setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
  const int64_t list = make(1, 10, 10, 200, 200), styled = make(2, 220, 10, 150, 200);
  std::vector<int64_t> s(13, 0);
  for (int i = 0; i < 8; i++) s[i] = -1;
  s[10] = 40;  // a minimum item height
  ASSERT_EQ(vn_fb_collection_style(styled, s.data(), nullptr), 0);
  const vnp_hwnd lc = record(list)->control, tc = record(styled)->control;
  const int64_t row = vnp_send(lc, VNP_LB_GETITEMHEIGHT, 0, 0);
  EXPECT_EQ(vnp_send(tc, VNP_TVM_GETITEMHEIGHT, 0, 0), 40);
  // Kept only for the comparison below and never dereferenced, because the font it points to is
  // replaced when the scale changes.
  vnp_font* styled_font = record(styled)->custom_font;
  const vnp_monitor twice = {{0, 0, 2560, 1440}, {0, 0, 2560, 1400}, 192};
  ASSERT_TRUE(vnp_headless_set_monitors(&twice, 1));
  pump();
  ASSERT_EQ(vn_fb_current_window()->dpi, 192);
  // Row heights come from font metrics rounded to whole pixels, so doubling may fall short by up
  // to two. The styled height is a plain number and doubles exactly, from 40 to 80.
  EXPECT_GE(vnp_send(lc, VNP_LB_GETITEMHEIGHT, 0, 0), row * 2 - 2);
  EXPECT_EQ(vnp_send(tc, VNP_TVM_GETITEMHEIGHT, 0, 0), 80);
  EXPECT_NE(record(styled)->custom_font, styled_font);
  // The label's 24 units are 48 pixels of the client area now.
  vnp_rect label{}, control{};
  vnp_window_rect(record(list)->label, &label);
  vnp_window_rect(lc, &control);
  vnp_rect client{};
  vnp_window_client_rect(vn_fb_current_window()->native, &client);
  // The label's share is scaled by the real client height over the window's own height; where the
  // two are equal this is 48. One pixel of difference is allowed for rounding.
  const int32_t expected = 48 * client.bottom / vn_fb_current_window()->height;
  EXPECT_NEAR(label.bottom - label.top, expected, 1);
}

}  // namespace
