// Native controls and collections served to a real assistive tool (pyatspi
// over a session bus of the test's own, on Xvfb).
#include <cstring>
#include <string>

#include "atspi_fixture.h"

using namespace vn_atspi_test;

namespace {

// A window of 400 x 300 holding native controls, served once tools want it.
class Controls : public X11 {
 protected:
  void SetUp() override {
    X11::SetUp();
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(Session::enable());
    ASSERT_EQ(vn_fb_init_ex("Controls", 400, 300), 0);
    ASSERT_TRUE(pump_until([] { return vnp_focus() == vn_fb_current_window()->native; }));
    ASSERT_TRUE(vnp_listbox_register());
    ASSERT_TRUE(vnp_static_register());
    ASSERT_TRUE(vnp_tree_register());
  }

  static vnp_hwnd control(const char* cls, const char16_t* title, int32_t x, int32_t y, int32_t w, int32_t h,
                          uint32_t style = 0) {
    vnp_create_params p{cls, title, VNP_WS_CHILD | VNP_WS_VISIBLE | style, 0, x,      y,
                        w,   h,     vn_fb_current_window()->native,        0, nullptr};
    return vnp_window_create(&p);
  }

  static std::string app() { return program_invocation_short_name; }

  static vnp_tree_item add(vnp_hwnd h, vnp_tree_item parent, const char16_t* text) {
    vnp_tv_insert in{};
    in.parent = parent;
    in.after = kVnpTviLast;
    in.item.mask = VNP_TVIF_TEXT;
    in.item.text = const_cast<char16_t*>(text);
    return static_cast<vnp_tree_item>(vnp_send(h, VNP_TVM_INSERTITEMW, 0, reinterpret_cast<int64_t>(&in)));
  }

  Session session;
};

}  // namespace

TEST_F(Controls, AControlIsBelowTheClientWithItsRoleStatesAndPlace) {
  ASSERT_NE(control("STATIC", u"Ready", 0, 280, 400, 20), 0u);
  const vnp_hwnd list = control("LISTBOX", u"", 20, 30, 180, 200);
  ASSERT_NE(list, 0u);
  ASSERT_TRUE(vnp_access_set_window_name(list, u"Files"));
  // A node of the window's own tree under the whole client area.
  const int64_t panel[13] = {1, 0, 1, 0, 0, 0, 0, 400, 300, 0, 0, 0, 0};
  ASSERT_EQ(vn_fb_access_begin(), 0);
  ASSERT_EQ(vn_fb_access_node(panel, "Panel", nullptr, nullptr), 0);
  ASSERT_EQ(vn_fb_access_commit(0), 0);
  Tool tool({app(), "control", "Files"});
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {
      "control list-box enabled,focusable,sensitive,showing,visible",
      "parent filler 2 Files",  // after the tree's node and the label, made first
      "extents 20 30 180 200",
      "hit None",  // not the window's node lying under it
      "focus True",
      "now enabled,focusable,focused,sensitive,showing,visible",
  };
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
  EXPECT_EQ(vnp_focus(), list);
}

TEST_F(Controls, ADisabledControlRefusesTheFocus) {
  const vnp_hwnd list = control("LISTBOX", u"Files", 20, 30, 180, 200);
  vnp_window_enable(list, false);
  ASSERT_FALSE(vnp_window_enabled(list));
  Tool tool({app(), "control", "Files"});
  ASSERT_TRUE(serve(tool)) << tool.all();
  EXPECT_TRUE(tool.said("control list-box focusable,showing,visible")) << tool.all();
  EXPECT_TRUE(tool.said("focus False")) << tool.all();
  EXPECT_NE(vnp_focus(), list);
}

// Rows b and d of four selected; a tool adds c, drops b, then the first
// selected one (c): the list itself holds the result.
TEST_F(Controls, AListShowsItsRowsAsItemsAndToolsChangeItsSelection) {
  const vnp_hwnd list = control("LISTBOX", u"Files", 20, 30, 180, 200, VNP_LBS_EXTENDEDSEL);
  for (const char16_t* row : {u"a", u"b", u"c", u"d"})
    ASSERT_GE(vnp_send(list, VNP_LB_ADDSTRING, 0, reinterpret_cast<int64_t>(row)), 0);
  ASSERT_EQ(vnp_send(list, VNP_LB_SETSEL, 1, 1), 0);
  ASSERT_EQ(vnp_send(list, VNP_LB_SETSEL, 1, 3), 0);
  Tool tool({app(), "select", "Files"});
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {
      "items a:list-item:0,b:list-item:1,c:list-item:2,d:list-item:3",
      "states enabled,focusable,selectable,selected,sensitive,showing,visible",
      "selected b,d",
      "select 2 True b,c,d",
      "deselect 1 True c,d",
      "deselect selected 0 True d",
      "is selected False False False",
      "item parent Files",
  };
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
  EXPECT_EQ(vnp_send(list, VNP_LB_GETSELCOUNT, 0, 0), 1);
  EXPECT_GT(vnp_send(list, VNP_LB_GETSEL, 3, 0), 0);
  vnp_rect row;
  ASSERT_EQ(vnp_send(list, VNP_LB_GETITEMRECT, 0, reinterpret_cast<int64_t>(&row)), 1);
  EXPECT_TRUE(
      tool.said("item size " + std::to_string(row.right - row.left) + " " + std::to_string(row.bottom - row.top)))
      << tool.all();
}

// A expanded over A1 (checked) and A2, B a leaf, C collapsed over C1: the
// tool walks the items below the tree as the tree view links them, then
// selects B by its index.
TEST_F(Controls, ATreeShowsItsItemsNestedAndToolsSelectOne) {
  const vnp_hwnd tree = control("SysTreeView32", u"Places", 20, 30, 180, 200,
                                VNP_TVS_HASBUTTONS | VNP_TVS_LINESATROOT | VNP_TVS_CHECKBOXES);
  ASSERT_NE(tree, 0u);
  const vnp_tree_item a = add(tree, 0, u"A");
  const vnp_tree_item a1 = add(tree, a, u"A1");
  ASSERT_NE(add(tree, a, u"A2"), 0u);
  const vnp_tree_item b = add(tree, 0, u"B");
  ASSERT_NE(add(tree, add(tree, 0, u"C"), u"C1"), 0u);
  ASSERT_NE(vnp_send(tree, VNP_TVM_EXPAND, VNP_TVE_EXPAND, static_cast<int64_t>(a)), 0);
  vnp_tv_item check{};
  check.mask = VNP_TVIF_STATE;
  check.item = a1;
  check.state = 2u << 12;
  check.state_mask = VNP_TVIS_STATEIMAGEMASK;
  ASSERT_NE(vnp_send(tree, VNP_TVM_SETITEMW, 0, reinterpret_cast<int64_t>(&check)), 0);
  Tool tool({app(), "outline", "Places"});
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {
      "control tree 3",
      "item 0 A tree-item 0 Places expandable,expanded",
      "item 1 A1 tree-item 0 A checked",
      "item 1 A2 tree-item 1 A -",
      "item 0 B tree-item 1 Places -",
      "item 0 C tree-item 2 Places collapsed,expandable",
      "item 1 C1 tree-item 0 C -",
      "select 1 True B True",
      "select 9 False",
  };
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
  EXPECT_EQ(static_cast<vnp_tree_item>(vnp_send(tree, VNP_TVM_GETNEXTITEM, VNP_TVGN_CARET, 0)), b);
  vnp_rect row;
  const vnp_tree_item a2 =
      static_cast<vnp_tree_item>(vnp_send(tree, VNP_TVM_GETNEXTITEM, VNP_TVGN_NEXT, static_cast<int64_t>(a1)));
  memcpy(&row, &a2, sizeof a2);
  ASSERT_NE(vnp_send(tree, VNP_TVM_GETITEMRECT, 0, reinterpret_cast<int64_t>(&row)), 0);
  EXPECT_TRUE(
      tool.said("item size A2 " + std::to_string(row.right - row.left) + " " + std::to_string(row.bottom - row.top)))
      << tool.all();
}

// An item's object lasts as long as its handle: a deleted item is defunct,
// and its handle is never another item's.
TEST_F(Controls, ADeletedTreeItemIsDefunct) {
  const vnp_hwnd tree = control("SysTreeView32", u"Places", 20, 30, 180, 200);
  const vnp_tree_item a = add(tree, 0, u"A");
  ASSERT_NE(a, 0u);
  vnp_atspi_thread* t = vnp_atspi_self(true);
  ASSERT_TRUE(pump_until([&] { return vnp_atspi_window_of(t, vn_fb_current_window()->native) != nullptr; }));
  vnp_atspi_window* w = vnp_atspi_window_of(t, vn_fb_current_window()->native);
  const vnp_atspi_object item{VNP_ATSPI_ITEM, w, 0, tree, a};
  EXPECT_TRUE(vnp_atspi_item_live(item));
  ASSERT_NE(vnp_send(tree, VNP_TVM_DELETEITEM, 0, static_cast<int64_t>(a)), 0);
  ASSERT_NE(add(tree, 0, u"B"), 0u);  // may take A's slot
  EXPECT_FALSE(vnp_atspi_item_live(item));
  vnp_atspi_object child;
  EXPECT_EQ(vnp_atspi_child_count(item), 0);
  EXPECT_FALSE(vnp_atspi_child(item, 0, &child));
}
