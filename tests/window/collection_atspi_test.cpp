// vn-sanitize: address
// Native controls and collections served to a real assistive tool (pyatspi
// over a session bus of the test's own, on Xvfb).
#include <cstring>
#include <string>
#include <vector>

#include "atspi_fixture.h"

using namespace vn_atspi_test;

namespace {

// A window of 400 x 300 holding native controls, served once tools want it.
class Controls : public ServedWindow {
 protected:
  void SetUp() override {
    // The tests' own fonts: the system's configuration leaks as it is read.
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    open_served("Controls");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(vnp_listbox_register());
    ASSERT_TRUE(vnp_static_register());
    ASSERT_TRUE(vnp_tree_register());
  }

  // The window and its fonts go before the process ends: fontconfig keeps
  // a pattern's parts by offsets the leak checker cannot follow.
  void TearDown() override { vn_fb_close(); }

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

// Items are found by index from positions kept between lookups: after
// items come and go (before the kept one, at it, in another parent) every
// index still names the item the tree view links there, in any order of
// asking.
TEST_F(Controls, ItemIndexesHoldWhileItemsComeAndGo) {
  const vnp_hwnd tree = control("SysTreeView32", u"Places", 20, 30, 180, 200);
  std::vector<vnp_tree_item> top;
  for (int i = 0; i < 40; i++) top.push_back(add(tree, 0, u"item"));
  const vnp_tree_item nested = top[3];
  for (int i = 0; i < 5; i++) ASSERT_NE(add(tree, nested, u"inner"), 0u);
  const vnp_atspi_items& items = vnp_atspi_tree_items;
  // The siblings below a parent as the tree view links them.
  auto siblings = [&](vnp_tree_item parent) {
    std::vector<vnp_tree_item> out;
    auto next = [&](uint32_t code, vnp_tree_item k) {
      return static_cast<vnp_tree_item>(vnp_send(tree, VNP_TVM_GETNEXTITEM, code, static_cast<int64_t>(k)));
    };
    for (vnp_tree_item k = parent == 0 ? next(VNP_TVGN_ROOT, 0) : next(VNP_TVGN_CHILD, parent); k != 0;
         k = next(VNP_TVGN_NEXT, k))
      out.push_back(k);
    return out;
  };
  auto check = [&](const char* step) {
    for (vnp_tree_item parent : {vnp_tree_item{0}, nested}) {
      const std::vector<vnp_tree_item> want = siblings(parent);
      ASSERT_EQ(items.count(tree, parent), static_cast<int32_t>(want.size())) << step;
      const int32_t n = static_cast<int32_t>(want.size());
      for (int32_t i = 0; i < n; i++) {  // forward, with the nested parent asked between
        EXPECT_EQ(items.child(tree, parent, i), want[static_cast<size_t>(i)]) << step << " " << i;
        EXPECT_EQ(items.index(tree, want[static_cast<size_t>(i)]), i) << step << " " << i;
        if (parent == 0) {
          EXPECT_EQ(items.child(tree, nested, 1), siblings(nested)[1]) << step;
        }
      }
      for (int32_t i = n - 1; i >= 0; i -= 7) EXPECT_EQ(items.child(tree, parent, i), want[static_cast<size_t>(i)]);
      EXPECT_EQ(items.child(tree, parent, n), 0u) << step;
    }
  };
  check("made");
  auto remove = [&](vnp_tree_item k) { ASSERT_NE(vnp_send(tree, VNP_TVM_DELETEITEM, 0, static_cast<int64_t>(k)), 0); };
  vnp_tv_insert first{};
  first.after = kVnpTviFirst;
  first.item.mask = VNP_TVIF_TEXT;
  first.item.text = const_cast<char16_t*>(u"first");
  ASSERT_NE(vnp_send(tree, VNP_TVM_INSERTITEMW, 0, reinterpret_cast<int64_t>(&first)), 0);
  check("one put before all");
  remove(top[20]);
  check("one in the middle gone");
  remove(top[39]);
  ASSERT_NE(add(tree, 0, u"last"), 0u);  // may take the freed slot
  check("the last replaced");
  remove(siblings(nested)[0]);
  check("a nested one gone");
}

namespace {

// A tree collection of a kind: A (expanded) over A1 and A2, then B and C;
// in a tree keeping several selected, C, A1 and B selected in that order.
// Ids 1 to 5 in that order.
class Trees : public Controls {
 protected:
  int64_t make(int64_t kind) {
    const int64_t g[4] = {20, 30, 200, 220};
    const int64_t tree = vn_fb_collection_create(kind, g, "Tree");
    EXPECT_GT(tree, 0);
    const struct {
      int64_t parent;
      const char* text;
    } items[] = {{0, "A"}, {1, "A1"}, {1, "A2"}, {0, "B"}, {0, "C"}};
    for (const auto& i : items) EXPECT_GT(vn_fb_collection_add(tree, i.parent, i.text), 0);
    EXPECT_EQ(vn_fb_collection_expand(tree, 1, 1), 0);
    if (kind == VN_COLL_TREE_MULTI || kind == VN_COLL_TREE_MULTI_CHECKS) {
      for (int64_t item : {5, 2, 4}) EXPECT_EQ(vn_fb_collection_set_selected(tree, item, 1), 0);
    }
    return tree;
  }

  template <typename Read>
  static std::vector<int64_t> ids(Read read, int64_t tree) {
    std::vector<int64_t> out(8);
    const int64_t n = read(tree, out.data(), 8);
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
  }
};

}  // namespace

// Selection reads back in ascending ids and changes one item at a time;
// every item expands or collapses (a leaf refuses), toggles where the tree
// has check boxes, takes the focus and scrolls into view; a disabled tree
// refuses every action with an error.
TEST_F(Trees, ToolsReadAndChangeAMultiSelectionTreeThroughTheCollection) {
  struct Case {
    int64_t kind;
    bool enabled;
    std::vector<std::string> lines;
    std::vector<int64_t> selected, checked;
  } cases[] = {
      {VN_COLL_TREE_MULTI,
       true,
       {"item A expandable,expanded,selectable", "item A1 selectable,selected", "item A2 selectable",
        "item B selectable,selected", "item C selectable,selected", "selected A1,B,C", "actions expand or collapse",
        "select 0 True A,A1,B,C", "deselect 2 True A,A1,B", "deselect selected 1 True A,B", "expand leaf False",
        "collapse A True False", "focus B True", "scroll C True"},
       {1, 4},
       {}},
      {VN_COLL_TREE_MULTI_CHECKS,
       true,
       {"item A checkable,expandable,expanded,selectable", "item A2 checkable,selectable", "selected A1,B,C",
        "actions expand or collapse,toggle", "toggle A2 True True", "expand leaf False", "focus B True"},
       {1, 4},
       {3}},
      {VN_COLL_TREE_MULTI,
       false,
       {"selected A1,B,C", "select 0 False A1,B,C", "deselect 2 False A1,B,C", "deselect selected 1 False A1,B,C",
        "expand leaf error", "collapse A error True", "focus B error", "scroll C error"},
       {2, 4, 5},
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.kind) + (k.enabled ? " enabled" : " disabled"));
    const int64_t tree = make(k.kind);
    if (!k.enabled) {
      ASSERT_EQ(vn_fb_collection_state(tree, 1, 0), 0);
    }
    Tool tool({app(), "collection", "Tree"});
    ASSERT_TRUE(serve(tool)) << tool.all();
    for (const std::string& line : k.lines) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
    EXPECT_EQ(ids(vn_fb_collection_selection, tree), k.selected);
    if (k.kind == VN_COLL_TREE_MULTI_CHECKS) {
      EXPECT_EQ(ids(vn_fb_collection_checked, tree), k.checked);
    }
    const vn_collection* c = vn_fb_collection_find(tree);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(vnp_focus() == c->control, k.enabled);
    if (k.enabled) {
      EXPECT_EQ(c->current_id, 4);
    }
    ASSERT_EQ(vn_fb_collection_close(tree), 0);
  }
}

// What the program changes, tools hear: an item added to the selection,
// a collapse, a check and a new child.
TEST_F(Trees, ListenersHearSelectionStateAndChildrenChanges) {
  const int64_t tree = make(VN_COLL_TREE_MULTI_CHECKS);
  Tool tool({app(), "collection-listen", "Tree"});
  ASSERT_TRUE(serve(tool, [&] { return tool.said("ready"); })) << tool.all();
  ASSERT_EQ(vn_fb_collection_set_selected(tree, 3, 1), 0);
  ASSERT_EQ(vn_fb_collection_expand(tree, 1, 0), 0);
  ASSERT_EQ(vn_fb_collection_set_checked(tree, 4, 1), 0);
  ASSERT_GT(vn_fb_collection_add(tree, 5, "C1"), 0);
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {
      "event object:state-changed:selected 'A2' 1", "event object:selection-changed 'Tree' 0",
      "event object:state-changed:expanded 'A' 0",  "event object:state-changed:checked 'B' 1",
      "event object:children-changed 'C' -1",
  };
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
}

// A removed item's object turns defunct and refuses actions while the tree
// stands; once the tree closes it and every item are defunct.
TEST_F(Trees, RemovedItemsAndAClosedTreeAreDefunct) {
  const int64_t tree = make(VN_COLL_TREE_MULTI);
  Tool tool({app(), "collection-stale", "Tree"});
  ASSERT_TRUE(serve(tool, [&] { return tool.said("ready"); })) << tool.all();
  ASSERT_EQ(vn_fb_collection_remove(tree, 5), 0);
  ASSERT_TRUE(serve(tool, [&] { return tool.said("gone C action error"); })) << tool.all();
  ASSERT_EQ(vn_fb_collection_close(tree), 0);
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {"gone C defunct", "stale tree defunct", "stale B defunct", "stale selection error"};
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
}

// A tool finds the item at a point on it (where its text lies), the tree
// itself on its empty area and nothing outside; no item is focused until
// the tree has the focus, then the one the collection moves the caret to.
TEST_F(Trees, ToolsFindItemsByPointAndTheFocusedItem) {
  const int64_t tree = make(VN_COLL_TREE_MULTI);
  vn_collection* c = vn_fb_collection_find(tree);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(vn_fb_collection_select(tree, 2), 0);  // the caret on A1
  Tool tool({app(), "collection-point", "Tree", "A2"});
  ASSERT_TRUE(serve(tool, [&] { return tool.said("ready"); })) << tool.all();
  ASSERT_EQ(vn_fb_collection_focus(tree), 0);
  vnp_send(c->control, VNP_WM_KEYDOWN, VNP_VK_DOWN, 0);
  EXPECT_EQ(c->current_id, 3);
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {"point B B:tree-item", "point empty Tree:tree", "point outside None None",
                            "focused before -", "focused A2"};
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
  // An item is where its text is, not its whole row.
  vnp_rect text;
  const auto b = static_cast<vnp_tree_item>(vnp_send(c->control, VNP_TVM_GETNEXTITEM, VNP_TVGN_NEXT,
                                                     vnp_send(c->control, VNP_TVM_GETNEXTITEM, VNP_TVGN_ROOT, 0)));
  memcpy(&text, &b, sizeof b);
  ASSERT_NE(vnp_send(c->control, VNP_TVM_GETITEMRECT, 1, reinterpret_cast<int64_t>(&text)), 0);
  EXPECT_TRUE(
      tool.said("item size B " + std::to_string(text.right - text.left) + " " + std::to_string(text.bottom - text.top)))
      << tool.all();

  // The client area's left and top edges are the tree's, its right and
  // bottom ones are not.
  vnp_atspi_window* w = vnp_atspi_window_of(vnp_atspi_self(false), vn_fb_current_window()->native);
  ASSERT_NE(w, nullptr);
  const vnp_atspi_object self{VNP_ATSPI_CONTROL, w, 0, c->control};
  vnp_rect client;
  ASSERT_TRUE(vnp_window_client_rect(c->control, &client));
  vnp_point origin{0, 0};
  ASSERT_TRUE(vnp_client_to_screen(c->control, &origin));
  const struct {
    int32_t x, y;
    bool found;
  } edges[] = {
      {0, 0, true},
      {client.right - 1, client.bottom - 1, true},
      {-1, 0, false},
      {0, -1, false},
      {client.right, 0, false},
      {0, client.bottom, false},
  };
  for (const auto& e : edges) {
    vnp_atspi_object hit{};
    EXPECT_EQ(vnp_atspi_collection_at(self, {origin.x + e.x, origin.y + e.y}, &hit), e.found) << e.x << "," << e.y;
  }
  // A hidden tree has nothing anywhere, and its items show nowhere.
  ASSERT_EQ(vn_fb_collection_state(tree, 0, 1), 0);
  vnp_atspi_object hidden{};
  EXPECT_FALSE(vnp_atspi_collection_at(self, origin, &hidden));
  vnp_rect shown;
  EXPECT_FALSE(vnp_atspi_collection_items.screen_rect(c->control, b, &shown));
  EXPECT_TRUE(vnp_atspi_collection_items.state(c->control, b) & VNP_STATE_SYSTEM_OFFSCREEN);
  // Another control's points are none of this.
  const vnp_hwnd list = control("LISTBOX", u"Files", 250, 30, 100, 100);
  vnp_atspi_object hit{};
  EXPECT_FALSE(vnp_atspi_collection_at({VNP_ATSPI_CONTROL, w, 0, list}, {origin.x + 240, origin.y + 10}, &hit));
}

namespace {

struct CollectionEvent {
  int64_t code, item, value, collection;
  bool operator==(const CollectionEvent&) const = default;
};

std::ostream& operator<<(std::ostream& o, const CollectionEvent& e) {
  return o << '{' << e.code << ',' << e.item << ',' << e.value << ',' << e.collection << '}';
}

// The program's collection events of these codes, oldest first.
std::vector<CollectionEvent> events_of(std::initializer_list<int64_t> codes) {
  std::vector<CollectionEvent> out;
  int64_t e[7];
  while (vn_fb_poll_event(e, 7) == 1)
    if (e[0] == VN_EV_COLLECTION)
      for (int64_t code : codes)
        if (e[1] == code) out.push_back({e[1], e[2], e[3], e[6]});
  return out;
}

std::vector<CollectionEvent> expand_events() { return events_of({VN_COLL_EXPANDED, VN_COLL_COLLAPSED}); }

// A press on a part of a tree's item (its button, its check box), found by
// hit-testing along its row, as the user's click comes.
void click_on(vnp_hwnd tree, vnp_tree_item item, uint32_t part) {
  vnp_rect row;
  memcpy(&row, &item, sizeof item);
  ASSERT_NE(vnp_send(tree, VNP_TVM_GETITEMRECT, 0, reinterpret_cast<int64_t>(&row)), 0);
  const int32_t y = (row.top + row.bottom) / 2;
  for (int32_t x = row.left; x < row.right; x++) {
    vnp_tv_hit_test ht{{x, y}, 0, 0};
    if (vnp_send(tree, VNP_TVM_HITTEST, 0, reinterpret_cast<int64_t>(&ht)) == static_cast<int64_t>(item) &&
        ht.flags == part) {
      vnp_send(tree, VNP_WM_LBUTTONDOWN, 1, vnp_make_lparam(x, y));
      vnp_send(tree, VNP_WM_LBUTTONUP, 0, vnp_make_lparam(x, y));
      return;
    }
  }
  ADD_FAILURE() << "no part " << part << " on the item";
}

void click_first_button(vnp_hwnd tree) {
  click_on(tree, static_cast<vnp_tree_item>(vnp_send(tree, VNP_TVM_GETNEXTITEM, VNP_TVGN_ROOT, 0)),
           VNP_TVHT_ONITEMBUTTON);
}

}  // namespace

// Every kind of collection is named by its label; the items of every kind
// of tree expand or collapse through their action as through a click on
// their button, and the program hears the same of both.
TEST_F(Controls, EveryCollectionIsNamedByItsLabelAndEveryTreeExpandsFromATool) {
  std::vector<int64_t> ids;
  for (int64_t kind = 1; kind <= 6; kind++) {
    const int64_t g[4] = {(kind - 1) % 3 * 130, (kind - 1) / 3 * 150, 120, 140};
    const std::string label = "Kind " + std::to_string(kind);
    const int64_t id = vn_fb_collection_create(kind, g, label.c_str());
    ASSERT_GT(id, 0) << kind;
    const bool tree = kind == 2 || kind >= 4;
    ASSERT_EQ(vn_fb_collection_add(id, 0, "A"), 1);
    if (tree) {
      ASSERT_EQ(vn_fb_collection_add(id, 1, "A1"), 2);
    }
    ASSERT_GT(vn_fb_collection_add(id, 0, "B"), 0);
    ids.push_back(id);
  }
  expand_events();
  Tool tool({app(), "collections"});
  ASSERT_TRUE(serve(tool)) << tool.all();
  const char* expected[] = {
      "collection list-box 'Kind 1'",
      "item 'Kind 1' A -",
      "collection tree 'Kind 2'",
      "item 'Kind 2' A expand or collapse",
      "item 'Kind 2' B expand or collapse",
      "expand 'Kind 2' A True True",
      "collection list-box 'Kind 3'",
      "item 'Kind 3' A -",
      "collection tree 'Kind 4'",
      "item 'Kind 4' A expand or collapse,toggle",
      "expand 'Kind 4' A True True",
      "collection tree 'Kind 5'",
      "item 'Kind 5' A expand or collapse",
      "expand 'Kind 5' A True True",
      "collection tree 'Kind 6'",
      "item 'Kind 6' A expand or collapse,toggle",
      "expand 'Kind 6' A True True",
  };
  for (const char* line : expected) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
  const std::vector<int64_t> trees = {ids[1], ids[3], ids[4], ids[5]};
  std::vector<CollectionEvent> from_tool, from_clicks;
  for (int64_t t : trees) from_tool.push_back({VN_COLL_EXPANDED, 1, 0, t});
  EXPECT_EQ(expand_events(), from_tool);
  // The user's click collapses each again, told the same way.
  for (int64_t t : trees) {
    click_first_button(vn_fb_collection_find(t)->control);
    from_clicks.push_back({VN_COLL_COLLAPSED, 1, 0, t});
  }
  EXPECT_EQ(expand_events(), from_clicks);
}

// Every item of a tree with check boxes, of either kind, shows a box and
// toggles it from a tool: "toggle" checks and unchecks the item as a click
// on its box does, the program hears the same of both, and tools hear the
// item's checked state change.  A disabled tree refuses with an error.
TEST_F(Trees, EveryItemOfATreeWithCheckBoxesTogglesFromAToolAsFromAClick) {
  const struct Case {
    int64_t kind;
    bool enabled;
    std::vector<std::string> lines;
  } cases[] = {
      {VN_COLL_TREE_CHECKS,
       true,
       {"item A2 checkable", "actions expand or collapse,toggle", "toggle True heard 1 checkable,checked",
        "toggle again True heard 0 checkable"}},
      {VN_COLL_TREE_MULTI_CHECKS,
       true,
       {"item A2 checkable", "actions expand or collapse,toggle", "toggle True heard 1 checkable,checked",
        "toggle again True heard 0 checkable"}},
      {VN_COLL_TREE_CHECKS,
       false,
       {"item A2 checkable", "actions expand or collapse,toggle", "toggle error heard - checkable",
        "toggle again error heard - checkable"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.kind) + (k.enabled ? " enabled" : " disabled"));
    const int64_t tree = make(k.kind);
    if (!k.enabled) {
      ASSERT_EQ(vn_fb_collection_state(tree, 1, 0), 0);
    }
    events_of({});
    Tool tool({app(), "collection-toggle", "Tree", "A2"});
    ASSERT_TRUE(serve(tool)) << tool.all();
    for (const std::string& line : k.lines) EXPECT_TRUE(tool.said(line)) << line << "\n" << tool.all();
    const std::vector<CollectionEvent> from_tool = events_of({VN_COLL_CHECKED});
    EXPECT_EQ(ids(vn_fb_collection_checked, tree), std::vector<int64_t>{});
    if (k.enabled) {
      const std::vector<CollectionEvent> checked_then_not = {{VN_COLL_CHECKED, 3, 1, tree},
                                                             {VN_COLL_CHECKED, 3, 0, tree}};
      EXPECT_EQ(from_tool, checked_then_not);
      // The user's two clicks on the box, told the same way.
      const vnp_hwnd control = vn_fb_collection_find(tree)->control;
      const auto a2 =
          static_cast<vnp_tree_item>(vnp_send(control, VNP_TVM_GETNEXTITEM, VNP_TVGN_NEXT,
                                              vnp_send(control, VNP_TVM_GETNEXTITEM, VNP_TVGN_CHILD,
                                                       vnp_send(control, VNP_TVM_GETNEXTITEM, VNP_TVGN_ROOT, 0))));
      for (int i = 0; i < 2; i++) click_on(control, a2, VNP_TVHT_ONITEMSTATEICON);
      EXPECT_EQ(events_of({VN_COLL_CHECKED}), from_tool);
    } else {
      EXPECT_EQ(from_tool, std::vector<CollectionEvent>{});
    }
    ASSERT_EQ(vn_fb_collection_close(tree), 0);
  }
}
