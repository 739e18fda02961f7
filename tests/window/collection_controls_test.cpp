// vn-sanitize: address
// The desktop's list box and tree view on the headless desktop, driven by
// their messages and by injected keys and clicks: rows and selection of
// both list kinds, the extended list's modifiers, type-ahead, scrolling,
// tree items and their handles, navigation, deletion notices, expansion,
// check boxes and hit testing.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "collection_fixture.h"

namespace {

// What the parent heard: LBN_ codes and tree notifications.
struct Heard {
  // Notification codes taken from the high word of WM_COMMAND's wParam; the low word is dropped.
  std::vector<uint32_t> commands;
  // Each WM_NOTIFY code in order of arrival, including those whose details also go into deleted or
  // expanded.
  std::vector<int32_t> notices;
  std::vector<int64_t> deleted;                        // lParams of deleted items, in order
  std::vector<std::pair<int64_t, uint32_t>> expanded;  // lParam, action
  // What parent_proc returns for NM_DBLCLK. With 1 the tree leaves the item's expansion alone
  // after a double click.
  int64_t dblclk_answer = 0;
};
// Global because the window procedure is a plain function with no pointer to the fixture. Tests
// assign {} to it before a step whose notifications they compare exactly, since the vectors
// otherwise keep growing.
Heard g_heard;

int64_t parent_proc(vnp_hwnd h, uint32_t m, uint64_t wp, int64_t lp) {
  if (m == VNP_WM_COMMAND) {
    g_heard.commands.push_back(static_cast<uint32_t>(wp >> 16));
    return 0;
  }
  if (m == VNP_WM_NOTIFY) {
    const auto* hdr = reinterpret_cast<const vnp_nm_header*>(lp);
    g_heard.notices.push_back(hdr->code);
    // The cast alone reads nothing. The fields past the header are read just for the two TVN_
    // codes below, which carry the larger structure; other codes may come with a bare header.
    const auto* tv = reinterpret_cast<const vnp_nm_tree_view*>(lp);
    if (hdr->code == VNP_TVN_DELETEITEMW) g_heard.deleted.push_back(tv->item_old.param);
    if (hdr->code == VNP_TVN_ITEMEXPANDEDW) g_heard.expanded.push_back({tv->item_new.param, tv->action});
    if (hdr->code == VNP_NM_DBLCLK) return g_heard.dblclk_answer;
    return 0;
  }
  return vnp_default_proc(h, m, wp, lp);
}

// Handles queued messages until none is left, so a test can check the effect of injected input as
// soon as this returns. Messages sent with vnp_send answer directly and need no pump.
void pump() {
  vnp_msg m;
  while (vnp_peek(&m)) {
    vnp_translate(&m);
    vnp_dispatch(&m);
  }
}

class Controls : public ::testing::Test {
 protected:
  vnp_hwnd parent = 0;

  // The order matters: the headless desktop is selected first, and the classes are registered
  // before a window of theirs is created. This runs before each test, so the registrations must
  // also succeed when repeated in one process.
  void SetUp() override {
    ASSERT_TRUE(vnp_headless_select());
    ASSERT_NE(vnp_class_register("ControlsParent", 0, parent_proc), VNP_CLASS_FAILED);
    ASSERT_TRUE(vnp_listbox_register());
    ASSERT_TRUE(vnp_tree_register());
    vnp_create_params p{"ControlsParent", u"p", VNP_WS_OVERLAPPEDWINDOW | VNP_WS_VISIBLE, 0, 100, 100, 400, 400, 0, 0,
                        nullptr};
    parent = vnp_window_create(&p);
    ASSERT_NE(parent, 0u);
    pump();
    // Cleared after the pump, so that nothing heard while the parent was being created counts in a
    // test.
    g_heard = {};
  }
  void TearDown() override { vnp_window_destroy(parent); }

  // A child control at (10, 10) of 200 x 160 pixels, shown and focused.
  vnp_hwnd control(const char* cls, uint32_t style) {
    vnp_create_params p{cls, u"", VNP_WS_CHILD | VNP_WS_VISIBLE | style, 0, 10, 10, 200, 160, parent, 0, nullptr};
    const vnp_hwnd h = vnp_window_create(&p);
    EXPECT_NE(h, 0u);
    // Injected keys name no window, so press() depends on this focus to reach the control.
    vnp_focus_set(h);
    return h;
  }

  // Turns client coordinates into screen coordinates, which the headless pointer takes.
  vnp_point screen(vnp_hwnd h, int32_t x, int32_t y) {
    vnp_point pt{x, y};
    vnp_client_to_screen(h, &pt);
    return pt;
  }

  // Clicks at client coordinates of h with the given modifier keys, then pumps, so the control has
  // reacted on return.
  void click(vnp_hwnd h, int32_t x, int32_t y, std::initializer_list<uint32_t> mods = {}) {
    vn_collection_test::inject_click(h, {x, y}, mods);
    pump();
  }

  // The key goes to the focused window. typed is the character that accompanies the key, such as
  // u' ' for the space bar, or 0 for a key that types nothing.
  static void press(uint32_t vk, std::initializer_list<uint32_t> mods = {}, uint32_t typed = 0) {
    vn_collection_test::inject_key(vk, mods, typed);
    pump();
  }
};

// ---- List box ----

class ListBox : public Controls {
 protected:
  // Builds rows "row a", "row b" and so on with item data 100, 101 and up, so a row can still be
  // recognised after its index has shifted. The letters run out after 26 rows.
  vnp_hwnd list(bool extended, int rows) {
    const vnp_hwnd h = control("LISTBOX", VNP_LBS_NOTIFY | (extended ? VNP_LBS_EXTENDEDSEL : 0u));
    for (int i = 0; i < rows; i++) {
      const std::u16string text = u"row " + std::u16string(1, static_cast<char16_t>(u'a' + i));
      // ADDSTRING answers the new row's index; comparing it with i proves that rows are appended
      // in order.
      EXPECT_EQ(vnp_send(h, VNP_LB_ADDSTRING, 0, reinterpret_cast<int64_t>(text.c_str())), i);
      vnp_send(h, VNP_LB_SETITEMDATA, i, 100 + i);
    }
    // A fixed height keeps click positions independent of the font: row r covers y from r * 16 to
    // r * 16 + 15, and its middle is r * 16 + 8.
    vnp_send(h, VNP_LB_SETITEMHEIGHT, 0, 16);
    return h;
  }

  // Returns the selected rows in the order the list reports them. An error answer becomes {-1},
  // which no real selection can equal, so it is not mistaken for an empty one. At most 64 rows are
  // fetched.
  static std::vector<int32_t> selected(vnp_hwnd h) {
    int32_t rows[64];
    const int64_t n = vnp_send(h, VNP_LB_GETSELITEMS, 64, reinterpret_cast<int64_t>(rows));
    return n < 0 ? std::vector<int32_t>{-1} : std::vector<int32_t>(rows, rows + n);
  }
};

TEST_F(ListBox, RowsKeepTextAndDataThroughDeletionAndReset) {
  const vnp_hwnd h = list(false, 4);
  EXPECT_EQ(vnp_send(h, VNP_LB_GETCOUNT, 0, 0), 4);
  // Removes "row b" and answers the remaining count. The rows behind it move up, so index 1 is now
  // "row c" with data 102, and index 3, valid before, is out of range.
  EXPECT_EQ(vnp_send(h, VNP_LB_DELETESTRING, 1, 0), 3);
  char16_t buf[16];
  EXPECT_EQ(vnp_send(h, VNP_LB_GETTEXTLEN, 1, 0), 5);
  EXPECT_EQ(vnp_send(h, VNP_LB_GETTEXT, 1, reinterpret_cast<int64_t>(buf)), 5);
  EXPECT_EQ(std::u16string(buf), u"row c");
  EXPECT_EQ(vnp_send(h, VNP_LB_GETITEMDATA, 1, 0), 102);
  EXPECT_EQ(vnp_send(h, VNP_LB_GETITEMDATA, 3, 0), kVnpLbErr);
  EXPECT_EQ(vnp_send(h, VNP_LB_DELETESTRING, 3, 0), kVnpLbErr);
  EXPECT_EQ(vnp_send(h, VNP_LB_RESETCONTENT, 0, 0), 0);
  EXPECT_EQ(vnp_send(h, VNP_LB_GETCOUNT, 0, 0), 0);
}

// The cases run in order on one list and build on each other. SETSEL and GETSELCOUNT belong to
// multiple selection and answer an error here. SETCURSEL with 7, past the last row, also clears
// the selection: row 2 was selected before it, yet the following GETCURSEL reports none.
TEST_F(ListBox, SingleSelectionAnswersOnlyItsOwnMessages) {
  const vnp_hwnd h = list(false, 3);
  struct Case {
    uint32_t message;
    uint64_t wparam;
    int64_t lparam, result;
  } cases[] = {
      {VNP_LB_GETCURSEL, 0, 0, kVnpLbErr},
      {VNP_LB_SETCURSEL, 2, 0, 2},
      {VNP_LB_GETCURSEL, 0, 0, 2},
      {VNP_LB_GETSEL, 2, 0, 1},
      {VNP_LB_GETSEL, 1, 0, 0},
      {VNP_LB_SETSEL, 1, 1, kVnpLbErr},
      {VNP_LB_GETSELCOUNT, 0, 0, kVnpLbErr},
      {VNP_LB_SETCURSEL, 7, 0, kVnpLbErr},
      {VNP_LB_GETCURSEL, 0, 0, kVnpLbErr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vnp_send(h, c.message, c.wparam, c.lparam), c.result) << std::hex << c.message << " " << c.wparam;
  // Deleting the selected row leaves none selected; a program's change is
  // never notified.
  vnp_send(h, VNP_LB_SETCURSEL, 1, 0);
  vnp_send(h, VNP_LB_DELETESTRING, 1, 0);
  EXPECT_EQ(vnp_send(h, VNP_LB_GETCURSEL, 0, 0), kVnpLbErr);
  EXPECT_TRUE(g_heard.commands.empty());
}

TEST_F(ListBox, ExtendedRangesSelectForwardAndDeselectBackward) {
  const vnp_hwnd h = list(true, 6);
  // SELITEMRANGEEX takes its direction from the order of its arguments: first 1, last 4 selects
  // rows 1 to 4.
  EXPECT_EQ(vnp_send(h, VNP_LB_SELITEMRANGEEX, 1, 4), 0);
  EXPECT_EQ(selected(h), (std::vector<int32_t>{1, 2, 3, 4}));
  // First 3 is greater than last 2, so rows 2 to 3 are deselected and 1 and 4 remain.
  EXPECT_EQ(vnp_send(h, VNP_LB_SELITEMRANGEEX, 3, 2), 0);
  EXPECT_EQ(selected(h), (std::vector<int32_t>{1, 4}));
  // SELITEMRANGE has an explicit flag in wParam, 1 to select, and both ends packed into lParam.
  // This adds row 5 to {1, 4}; the SETSEL below then takes row 1 out, leaving {4, 5}.
  EXPECT_EQ(vnp_send(h, VNP_LB_SELITEMRANGE, 1, vnp_make_lparam(5, 5)), 0);
  EXPECT_EQ(vnp_send(h, VNP_LB_SETSEL, 0, 1), 0);
  EXPECT_EQ(selected(h), (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(vnp_send(h, VNP_LB_GETSELCOUNT, 0, 0), 2);
  // Row -1 means all rows, hence a count of 6.
  EXPECT_EQ(vnp_send(h, VNP_LB_SETSEL, 1, -1), 0);
  EXPECT_EQ(vnp_send(h, VNP_LB_GETSELCOUNT, 0, 0), 6);
  // SETCURSEL is for single selection and fails on an extended list. The SETSEL after it fails
  // because 6 is one past the last row.
  EXPECT_EQ(vnp_send(h, VNP_LB_SETCURSEL, 1, 0), kVnpLbErr);
  EXPECT_EQ(vnp_send(h, VNP_LB_SETSEL, 1, 6), kVnpLbErr);
}

// Each step starts from the selection, anchor and caret the previous one left, so steps cannot be
// reordered. The ctrl click on row 3 moves the anchor there: the shift click on 5 then selects 3
// to 5 and drops row 1, and the ctrl shift click on 0 adds 0 to 3 while keeping 4 and 5.
TEST_F(ListBox, ExtendedSelectionFollowsClicksAndKeysWithModifiers) {
  const vnp_hwnd h = list(true, 8);
  struct Step {
    const char* name;
    int click_row;  // -1: the key instead
    uint32_t vk;
    std::initializer_list<uint32_t> mods;
    std::vector<int32_t> selection;
    int32_t caret;
    // True expects exactly one LBN_SELCHANGE. Moving the caret alone changes no selection and must
    // stay silent.
    bool notified;
  } steps[] = {
      {"plain click", 1, 0, {}, {1}, 1, true},
      {"ctrl click adds", 3, 0, {VNP_VK_LCONTROL}, {1, 3}, 3, true},
      {"shift click ranges from the anchor", 5, 0, {VNP_VK_LSHIFT}, {3, 4, 5}, 5, true},
      {"ctrl shift click adds a range", 0, 0, {VNP_VK_LCONTROL, VNP_VK_LSHIFT}, {0, 1, 2, 3, 4, 5}, 0, true},
      {"ctrl click removes", 2, 0, {VNP_VK_LCONTROL}, {0, 1, 3, 4, 5}, 2, true},
      {"down selects only the next", -1, VNP_VK_DOWN, {}, {3}, 3, true},
      {"shift down extends", -1, VNP_VK_DOWN, {VNP_VK_LSHIFT}, {3, 4}, 4, true},
      {"ctrl down moves the caret alone", -1, VNP_VK_DOWN, {VNP_VK_LCONTROL}, {3, 4}, 5, false},
      {"ctrl space toggles the caret", -1, VNP_VK_SPACE, {VNP_VK_LCONTROL}, {3, 4, 5}, 5, true},
      {"end selects the last", -1, VNP_VK_END, {}, {7}, 7, true},
  };
  for (const Step& s : steps) {
    g_heard = {};
    if (s.click_row >= 0)
      click(h, 20, s.click_row * 16 + 8, s.mods);
    else
      press(s.vk, s.mods, s.vk == VNP_VK_SPACE ? u' ' : 0);
    EXPECT_EQ(selected(h), s.selection) << s.name;
    EXPECT_EQ(vnp_send(h, VNP_LB_GETCARETINDEX, 0, 0), s.caret) << s.name;
    EXPECT_EQ(g_heard.commands, s.notified ? std::vector<uint32_t>{VNP_LBN_SELCHANGE} : std::vector<uint32_t>{})
        << s.name;
  }
}

// The added texts land on rows 3, 4 and 5. Typing "b" alone would fit "banana" on row 3, so
// reaching row 5 shows that both letters are joined into one prefix.
TEST_F(ListBox, TypingJumpsToTheRowStartingWithThePrefix) {
  const vnp_hwnd h = list(false, 3);
  const char16_t* texts[] = {u"banana", u"apple", u"blueberry"};
  for (const char16_t* t : texts) vnp_send(h, VNP_LB_ADDSTRING, 0, reinterpret_cast<int64_t>(t));
  vnp_headless_text("bl");
  pump();
  EXPECT_EQ(vnp_send(h, VNP_LB_GETCURSEL, 0, 0), 5);
  // A start of -1 searches from the first row. "APP" finds "apple" on row 4, so case is ignored; a
  // text that matches no row answers an error.
  EXPECT_EQ(vnp_send(h, VNP_LB_SELECTSTRING, static_cast<uint64_t>(-1), reinterpret_cast<int64_t>(u"APP")), 4);
  EXPECT_EQ(vnp_send(h, VNP_LB_SELECTSTRING, static_cast<uint64_t>(-1), reinterpret_cast<int64_t>(u"kiwi")), kVnpLbErr);
}

TEST_F(ListBox, DoubleClickAndDisabledInput) {
  const vnp_hwnd h = list(false, 3);
  // y 24 lies in row 1, since 24 / 16 = 1. The row is selected first and the double click reported
  // after it.
  vnp_send(h, VNP_WM_LBUTTONDBLCLK, 0, vnp_make_lparam(20, 24));
  EXPECT_EQ(g_heard.commands, (std::vector<uint32_t>{VNP_LBN_SELCHANGE, VNP_LBN_DBLCLK}));
  EXPECT_EQ(vnp_send(h, VNP_LB_GETCURSEL, 0, 0), 1);
  g_heard = {};
  vnp_window_enable(h, false);
  // If the disabled list did react, the click on row 0 and then Down would end on row 1 again. The
  // empty command list below is therefore what proves that both were ignored.
  click(h, 20, 8);
  press(VNP_VK_DOWN);
  EXPECT_EQ(vnp_send(h, VNP_LB_GETCURSEL, 0, 0), 1);
  EXPECT_TRUE(g_heard.commands.empty());
}

TEST_F(ListBox, WheelAndScrollBarMoveTheTopRowWithinTheRows) {
  const vnp_hwnd h = list(false, 26);  // 10 rows fit in 160 pixels
  const vnp_point pt = screen(h, 50, 50);
  // The pointer is placed over the list before the wheel turns. One notch of -120 scrolls three
  // rows down.
  vnp_headless_pointer_move(pt.x, pt.y);
  vnp_headless_wheel(-120, false);
  pump();
  EXPECT_EQ(vnp_send(h, VNP_LB_GETTOPINDEX, 0, 0), 3);
  click(h, 195, 150);  // the bar's down arrow
  EXPECT_EQ(vnp_send(h, VNP_LB_GETTOPINDEX, 0, 0), 4);
  vnp_send(h, VNP_WM_VSCROLL, 7, 0);  // SB_BOTTOM
  // With 26 rows and 10 in view, the last possible top row is 26 - 10 = 16.
  EXPECT_EQ(vnp_send(h, VNP_LB_GETTOPINDEX, 0, 0), 16);
  press(VNP_VK_HOME);
  EXPECT_EQ(vnp_send(h, VNP_LB_GETTOPINDEX, 0, 0), 0);
  EXPECT_EQ(vnp_send(h, VNP_LB_GETCURSEL, 0, 0), 0);
}

// ---- Tree view ----

class TreeView : public Controls {
 protected:
  vnp_hwnd tree(uint32_t style = VNP_TVS_HASBUTTONS | VNP_TVS_HASLINES | VNP_TVS_LINESATROOT) {
    const vnp_hwnd h = control("SysTreeView32", style);
    // The tree takes the height in wParam, while the list box takes it in lParam.
    vnp_send(h, VNP_TVM_SETITEMHEIGHT, 16, 0);
    return h;
  }

  // Appends an item behind its siblings and returns its handle, or 0 on failure. The tests
  // identify items by param, which stays readable in failures where a handle would not.
  static vnp_tree_item add(vnp_hwnd h, vnp_tree_item parent, const char16_t* text, int64_t param) {
    vnp_tv_insert in{};
    in.parent = parent;
    in.after = kVnpTviLast;
    in.item.mask = VNP_TVIF_TEXT | VNP_TVIF_PARAM;
    in.item.text = const_cast<char16_t*>(text);
    in.item.param = param;
    return static_cast<vnp_tree_item>(vnp_send(h, VNP_TVM_INSERTITEMW, 0, reinterpret_cast<int64_t>(&in)));
  }

  // Returns 0 when there is no such item. ROOT and CARET need no starting item, hence the default.
  static vnp_tree_item next(vnp_hwnd h, uint32_t code, vnp_tree_item item = 0) {
    return static_cast<vnp_tree_item>(vnp_send(h, VNP_TVM_GETNEXTITEM, code, static_cast<int64_t>(item)));
  }

  // Answers -1 when the tree does not accept the handle, as with 0 or a deleted item. The tests
  // give items positive params, so -1 is unambiguous.
  static int64_t param(vnp_hwnd h, vnp_tree_item item) {
    vnp_tv_item it{};
    it.mask = VNP_TVIF_PARAM;
    it.item = item;
    return vnp_send(h, VNP_TVM_GETITEMW, 0, reinterpret_cast<int64_t>(&it)) ? it.param : -1;
  }

  static int64_t caret(vnp_hwnd h) { return param(h, next(h, VNP_TVGN_CARET)); }

  // The state image index sits above the low 12 bits of the state, so 0x2000 gives 2. Here 0 is no
  // check box, 1 unchecked and 2 checked.
  static uint32_t check_image(vnp_hwnd h, vnp_tree_item item) {
    return static_cast<uint32_t>(vnp_send(h, VNP_TVM_GETITEMSTATE, item, VNP_TVIS_STATEIMAGEMASK)) >> 12;
  }

  // 1 (2 (3, 4), 5), 6.
  struct Items {
    vnp_tree_item a, b, c, d, e, f;
  };
  // Parents come before their children because a child needs its parent's handle. Params are
  // numbered depth first, so a walk over the fully expanded tree reads 1 to 6.
  static Items sample(vnp_hwnd h) {
    Items i{};
    i.a = add(h, kVnpTviRoot, u"alpha", 1);
    i.b = add(h, i.a, u"beta", 2);
    i.c = add(h, i.b, u"gamma", 3);
    i.d = add(h, i.b, u"delta", 4);
    i.e = add(h, i.a, u"epsilon", 5);
    i.f = add(h, kVnpTviRoot, u"zeta", 6);
    return i;
  }
};

// The cases run while everything is collapsed: the row after alpha is zeta, and gamma, being
// hidden, has no next row. Both alpha and beta must then be expanded before gamma and delta are
// shown.
TEST_F(TreeView, NavigationFollowsTheStructureAndTheExpansion) {
  const vnp_hwnd h = tree();
  const Items i = sample(h);
  struct Case {
    const char* name;
    uint32_t code;
    vnp_tree_item from;
    int64_t param;  // -1: none
  } cases[] = {
      {"root", VNP_TVGN_ROOT, 0, 1},
      {"child", VNP_TVGN_CHILD, i.a, 2},
      {"next", VNP_TVGN_NEXT, i.b, 5},
      {"previous", VNP_TVGN_PREVIOUS, i.e, 2},
      {"parent", VNP_TVGN_PARENT, i.c, 2},
      {"no parent at the top", VNP_TVGN_PARENT, i.a, -1},
      {"collapsed: next shown", VNP_TVGN_NEXTVISIBLE, i.a, 6},
      {"hidden items have no next shown", VNP_TVGN_NEXTVISIBLE, i.c, -1},
      {"no caret yet", VNP_TVGN_CARET, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(param(h, next(h, c.code, c.from)), c.param) << c.name;
  ASSERT_TRUE(vnp_send(h, VNP_TVM_EXPAND, VNP_TVE_EXPAND, static_cast<int64_t>(i.a)));
  ASSERT_TRUE(vnp_send(h, VNP_TVM_EXPAND, VNP_TVE_EXPAND, static_cast<int64_t>(i.b)));
  std::vector<int64_t> shown;
  for (vnp_tree_item t = next(h, VNP_TVGN_ROOT); t != 0; t = next(h, VNP_TVGN_NEXTVISIBLE, t))
    shown.push_back(param(h, t));
  EXPECT_EQ(shown, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  // The row above epsilon is delta, the last one shown under beta, and not its sibling beta.
  EXPECT_EQ(param(h, next(h, VNP_TVGN_PREVIOUSVISIBLE, i.e)), 4);
  EXPECT_FALSE(vnp_send(h, VNP_TVM_EXPAND, VNP_TVE_EXPAND, static_cast<int64_t>(i.f)));  // no children
}

TEST_F(TreeView, DeletionTellsEveryItemChildrenFirstAndRetiresTheHandles) {
  const vnp_hwnd h = tree();
  const Items i = sample(h);
  // The caret is put inside the subtree about to be deleted, so the tree has to find it a new
  // place.
  vnp_send(h, VNP_TVM_SELECTITEM, VNP_TVGN_CARET, static_cast<int64_t>(i.c));
  g_heard = {};
  ASSERT_TRUE(vnp_send(h, VNP_TVM_DELETEITEM, 0, static_cast<int64_t>(i.b)));
  EXPECT_EQ(g_heard.deleted, (std::vector<int64_t>{3, 4, 2}));
  EXPECT_EQ(caret(h), 5);  // the caret went to the next sibling
  EXPECT_EQ(param(h, i.c), -1);
  EXPECT_EQ(vnp_send(h, VNP_TVM_GETCOUNT, 0, 0), 3);
  // A new item in the freed slot does not answer to the old handle.
  const vnp_tree_item g = add(h, kVnpTviRoot, u"eta", 7);
  EXPECT_NE(g, i.d);
  EXPECT_EQ(param(h, i.d), -1);
  g_heard = {};
  // Deleting the root handle empties the tree. Epsilon goes before its parent alpha, then come the
  // top items zeta and eta.
  ASSERT_TRUE(vnp_send(h, VNP_TVM_DELETEITEM, 0, static_cast<int64_t>(kVnpTviRoot)));
  EXPECT_EQ(g_heard.deleted, (std::vector<int64_t>{5, 1, 6, 7}));
  EXPECT_EQ(vnp_send(h, VNP_TVM_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(next(h, VNP_TVGN_CARET), 0u);
}

// Each item is the child of the one before, 65536 levels deep, so a deletion that called itself
// per level would need as many stack frames. The deepest item must be reported first, which is why
// the front of the list is 65536.
TEST_F(TreeView, ADeepChainIsDeletedWithoutRecursion) {
  const vnp_hwnd h = tree();
  vnp_tree_item parent = kVnpTviRoot, top = 0;
  for (int k = 1; k <= 65536; k++) {
    parent = add(h, parent, u"x", k);
    ASSERT_NE(parent, 0u);
    if (k == 1) top = parent;
  }
  ASSERT_TRUE(vnp_send(h, VNP_TVM_DELETEITEM, 0, static_cast<int64_t>(top)));
  EXPECT_EQ(g_heard.deleted.size(), 65536u);
  EXPECT_EQ(g_heard.deleted.front(), 65536);
  EXPECT_EQ(vnp_send(h, VNP_TVM_GETCOUNT, 0, 0), 0);
}

// Steps build on each other. The first Down finds no caret and takes the first item. Right expands
// a collapsed item and, pressed again, enters its first child; Left goes to the parent from gamma
// but collapses the expanded alpha. Once beta is collapsed, Down skips its children and reaches 5.
TEST_F(TreeView, KeysMoveTheCaretAndExpandOrCollapse) {
  const vnp_hwnd h = tree();
  sample(h);
  struct Step {
    uint32_t vk;
    int64_t caret;
    std::vector<std::pair<int64_t, uint32_t>> expanded;
  } steps[] = {
      {VNP_VK_DOWN, 1, {}},
      {VNP_VK_RIGHT, 1, {{1, VNP_TVE_EXPAND}}},
      {VNP_VK_RIGHT, 2, {}},
      {VNP_VK_MULTIPLY, 2, {{2, VNP_TVE_EXPAND}}},
      {VNP_VK_DOWN, 3, {}},
      {VNP_VK_LEFT, 2, {}},
      {VNP_VK_SUBTRACT, 2, {{2, VNP_TVE_COLLAPSE}}},
      {VNP_VK_DOWN, 5, {}},
      {VNP_VK_END, 6, {}},
      {VNP_VK_HOME, 1, {}},
      {VNP_VK_LEFT, 1, {{1, VNP_TVE_COLLAPSE}}},
  };
  int n = 0;
  for (const Step& s : steps) {
    g_heard = {};
    press(s.vk);
    EXPECT_EQ(caret(h), s.caret) << "step " << n;
    EXPECT_EQ(g_heard.expanded, s.expanded) << "step " << n;
    n++;
  }
  vnp_headless_text("z");
  pump();
  EXPECT_EQ(caret(h), 6);
}

TEST_F(TreeView, CollapsingAroundTheCaretTakesItToTheCollapsedItem) {
  const vnp_hwnd h = tree();
  const Items i = sample(h);
  vnp_send(h, VNP_TVM_SELECTITEM, VNP_TVGN_CARET, static_cast<int64_t>(i.d));  // expands its ancestors
  EXPECT_TRUE(vnp_send(h, VNP_TVM_GETITEMSTATE, i.a, VNP_TVIS_EXPANDED));
  g_heard = {};
  vnp_send(h, VNP_TVM_EXPAND, VNP_TVE_COLLAPSE, static_cast<int64_t>(i.a));
  EXPECT_EQ(caret(h), 1);
  // The order is part of the contract: the caret has already left the hidden item when the parent
  // hears of the collapse.
  EXPECT_EQ(g_heard.notices, (std::vector<int32_t>{VNP_TVN_SELCHANGEDW, VNP_TVN_ITEMEXPANDEDW}));
}

TEST_F(TreeView, CheckBoxesToggleBySpaceAndByTheStateIcon) {
  const vnp_hwnd h = tree();
  const Items i = sample(h);
  EXPECT_EQ(check_image(h, i.a), 0u);
  // Turning the style on later must give existing items the unchecked image; the item added next
  // must start with it too.
  vnp_window_set_style(h, vnp_window_style(h) | VNP_TVS_CHECKBOXES);
  EXPECT_EQ(check_image(h, i.a), 1u);
  EXPECT_EQ(check_image(h, add(h, kVnpTviRoot, u"new", 9)), 1u);
  // Space toggles the item with the caret, and there is none yet; Down puts it on alpha.
  press(VNP_VK_DOWN);
  g_heard = {};
  press(VNP_VK_SPACE, {}, u' ');
  EXPECT_EQ(check_image(h, i.a), 2u);
  EXPECT_EQ(g_heard.notices, (std::vector<int32_t>{VNP_TVN_ITEMCHANGEDW}));
  // Row 1 is zeta: level 0 with lines at the root puts its check box at 19.
  vnp_tv_hit_test ht{{19 + 4, 16 + 8}, 0, 0};
  EXPECT_EQ(static_cast<vnp_tree_item>(vnp_send(h, VNP_TVM_HITTEST, 0, reinterpret_cast<int64_t>(&ht))), i.f);
  EXPECT_EQ(ht.flags, uint32_t{VNP_TVHT_ONITEMSTATEICON});
  click(h, 19 + 4, 16 + 8);
  EXPECT_EQ(check_image(h, i.f), 2u);
  EXPECT_EQ(caret(h), 1);  // the state icon does not select
}

// With alpha expanded, beta is row 1 at level 1. Each level shifts a row by 19 pixels, so alpha's
// button at x 4 corresponds to beta's at 23, and x 4 in beta's row is mere indent. y 150 would be
// row 9, below the four shown rows.
TEST_F(TreeView, HitTestingNamesEveryPartOfARow) {
  const vnp_hwnd h = tree();
  const Items i = sample(h);
  vnp_send(h, VNP_TVM_EXPAND, VNP_TVE_EXPAND, static_cast<int64_t>(i.a));
  struct Case {
    int32_t x, y;
    uint32_t flags;
    vnp_tree_item item;
  } cases[] = {
      {4, 8, VNP_TVHT_ONITEMBUTTON, i.a},  {4, 24, VNP_TVHT_ONITEMINDENT, i.b},  {23, 24, VNP_TVHT_ONITEMBUTTON, i.b},
      {40, 24, VNP_TVHT_ONITEMLABEL, i.b}, {190, 24, VNP_TVHT_ONITEMRIGHT, i.b}, {40, 150, VNP_TVHT_NOWHERE, 0},
  };
  for (const Case& c : cases) {
    vnp_tv_hit_test ht{{c.x, c.y}, 0, 0};
    vnp_send(h, VNP_TVM_HITTEST, 0, reinterpret_cast<int64_t>(&ht));
    EXPECT_EQ(ht.flags, c.flags) << c.x << "," << c.y;
    EXPECT_EQ(ht.item, c.item) << c.x << "," << c.y;
  }
  // The button toggles; the label selects; a double click on it asks the
  // parent, which may keep the expansion as it is.
  click(h, 4, 8);
  EXPECT_FALSE(vnp_send(h, VNP_TVM_GETITEMSTATE, i.a, VNP_TVIS_EXPANDED));
  EXPECT_EQ(next(h, VNP_TVGN_CARET), 0u);
  g_heard = {};
  // Set after the reset above, which also puts the answer back to 0.
  g_heard.dblclk_answer = 1;
  vnp_send(h, VNP_WM_LBUTTONDBLCLK, 0, vnp_make_lparam(30, 8));
  EXPECT_EQ(caret(h), 1);
  // The label is selected before the parent is asked. Because it answers 1, alpha stays collapsed
  // and no expansion notice follows.
  EXPECT_EQ(g_heard.notices, (std::vector<int32_t>{VNP_TVN_SELCHANGEDW, VNP_NM_DBLCLK}));
  EXPECT_FALSE(vnp_send(h, VNP_TVM_GETITEMSTATE, i.a, VNP_TVIS_EXPANDED));
}

}  // namespace
