// A tree of the window layer's (a collection) that has check boxes or
// keeps several items selected tells tools of its changes itself: an item
// expanded or checked, its children, and where it keeps the selection, the
// selection and the focus.  One that keeps several items selected shows the
// same tree items to tools, but answers for their selection, expansion and
// focus through the window layer's operations: the tree view itself knows
// one selected item only.  Where the items lie, their names, their nesting
// and their check boxes still come from the tree view.
#include <cstdlib>
#include <cstring>

#include "desktop/atspi.h"
#include "desktop/backend.h"

namespace {

vnp_atspi_collection* find(vnp_atspi_thread* t, vnp_hwnd control) {
  for (int32_t i = 0; t != nullptr && i < t->collection_count; i++)
    if (t->collections[i].control == control) return &t->collections[i];
  return nullptr;
}

const vnp_atspi_collection* record(vnp_hwnd h) { return find(vnp_atspi_self(false), h); }

// An item's id in the collection: the tree view's lParam; 0 none.
int64_t id_of(vnp_hwnd h, uint64_t item) {
  vnp_tv_item it{};
  it.mask = VNP_TVIF_PARAM;
  it.item = item;
  return item != 0 && vnp_send(h, VNP_TVM_GETITEMW, 0, reinterpret_cast<int64_t>(&it)) != 0 ? it.param : 0;
}

// There while the collection still names it by its id.
bool live(vnp_hwnd h, uint64_t item) {
  const vnp_atspi_collection* c = record(h);
  const int64_t id = id_of(h, item);
  return c != nullptr && id > 0 && c->ops->item_handle(c->context, id) == item;
}

// How the tree view links and shows them.
int32_t count(vnp_hwnd h, uint64_t parent) { return vnp_atspi_tree_items.count(h, parent); }
uint64_t child(vnp_hwnd h, uint64_t parent, int32_t index) { return vnp_atspi_tree_items.child(h, parent, index); }
uint64_t parent(vnp_hwnd h, uint64_t item) { return vnp_atspi_tree_items.parent(h, item); }
int32_t index(vnp_hwnd h, uint64_t item) { return vnp_atspi_tree_items.index(h, item); }
char16_t* name(vnp_hwnd h, uint64_t item) { return vnp_atspi_tree_items.name(h, item); }

// An item lies where its text does, as far as the client area shows it.
bool screen_rect(vnp_hwnd h, uint64_t item, vnp_rect* out) {
  vnp_rect r;
  static_assert(sizeof r >= sizeof item, "the handle goes in the rectangle");
  memcpy(&r, &item, sizeof item);
  return vnp_send(h, VNP_TVM_GETITEMRECT, 1, reinterpret_cast<int64_t>(&r)) != 0 && vnp_atspi_client_part(h, r, out);
}

// The tree view's states but for the selection, which is the collection's,
// and the place, which is the text's.
uint32_t state(vnp_hwnd h, uint64_t item) {
  const vnp_atspi_collection* c = record(h);
  uint32_t s = vnp_atspi_tree_items.state(h, item) & ~(VNP_STATE_SYSTEM_SELECTED | VNP_STATE_SYSTEM_OFFSCREEN);
  if (c != nullptr && c->ops->is_selected(c->context, id_of(h, item))) s |= VNP_STATE_SYSTEM_SELECTED;
  vnp_rect r;
  if (!screen_rect(h, item, &r)) s |= VNP_STATE_SYSTEM_OFFSCREEN;
  if (!vnp_window_enabled(h)) s |= VNP_STATE_SYSTEM_UNAVAILABLE;
  return s;
}

void more_states(vnp_hwnd h, uint64_t item, uint32_t words[2]) { vnp_atspi_tree_items.more_states(h, item, words); }

// The selected ids, ascending (null: none, or memory ran out); their number.
int64_t* selected_ids(const vnp_atspi_collection* c, int64_t* n) {
  *n = c->ops->selected_ids(c->context, nullptr, 0);
  if (*n <= 0 || *n > INT32_MAX) return nullptr;
  auto* ids = static_cast<int64_t*>(malloc(static_cast<size_t>(*n) * sizeof(int64_t)));
  if (ids != nullptr && c->ops->selected_ids(c->context, ids, *n) != *n) {
    free(ids);
    return nullptr;
  }
  return ids;
}

int32_t selected_count(vnp_hwnd h) {
  const vnp_atspi_collection* c = record(h);
  const int64_t n = c != nullptr ? c->ops->selected_ids(c->context, nullptr, 0) : 0;
  return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
}

uint64_t selected(vnp_hwnd h, int32_t index) {
  const vnp_atspi_collection* c = record(h);
  int64_t n = 0;
  int64_t* ids = c != nullptr && index >= 0 ? selected_ids(c, &n) : nullptr;
  const uint64_t item = ids != nullptr && index < n ? c->ops->item_handle(c->context, ids[index]) : 0;
  free(ids);
  return item;
}

// An action on an item of an enabled tree; 1 done, 0 refused, -1 disabled.
int act(vnp_hwnd h, uint64_t item, int32_t action) {
  const vnp_atspi_collection* c = record(h);
  if (c == nullptr) return 0;
  if (!vnp_window_enabled(h)) return -1;
  const int64_t id = id_of(h, item);
  return id > 0 && c->ops->action(c->context, id, action) != 0 ? 1 : 0;
}

bool select(vnp_hwnd h, uint64_t item, bool on) {
  return act(h, item, on ? VNP_ACCESS_ITEM_ADD : VNP_ACCESS_ITEM_REMOVE) == 1;
}

// Every item expands or collapses (a leaf refuses) as the window layer
// does it; in a tree with check boxes every item toggles too, as the tree
// view's items do.
const char* action_name(vnp_hwnd h, uint64_t item, int32_t index) {
  return vnp_atspi_tree_items.action_name(h, item, index);
}

int do_action(vnp_hwnd h, uint64_t item, int32_t index) {
  if (action_name(h, item, index) == nullptr) return 0;
  if (index != 0) return live(h, item) ? vnp_atspi_tree_items.do_action(h, item, index) : 0;
  const bool expanded = vnp_send(h, VNP_TVM_GETITEMSTATE, item, VNP_TVIS_EXPANDED) & VNP_TVIS_EXPANDED;
  return act(h, item, expanded ? VNP_ACCESS_ITEM_COLLAPSE : VNP_ACCESS_ITEM_EXPAND);
}

// What each change tells: a state of the item (value: from the change)
// and its opposite, and whether the selection changed as a whole.
struct event_entry {
  int32_t type;
  const char* state;
  const char* opposite;
  int32_t on;  // -1: the change's value
  bool selection;
};
constexpr event_entry kEvents[] = {
    {VNP_ACCESS_ITEMS_SELECTION, nullptr, nullptr, 0, true},
    {VNP_ACCESS_ITEMS_SELECTED, "selected", nullptr, 1, true},
    {VNP_ACCESS_ITEMS_ADDED, "selected", nullptr, 1, true},
    {VNP_ACCESS_ITEMS_REMOVED, "selected", nullptr, 0, true},
    {VNP_ACCESS_ITEMS_FOCUS, "focused", nullptr, 1, false},
    {VNP_ACCESS_ITEMS_CHILDREN, nullptr, nullptr, 0, false},
    {VNP_ACCESS_ITEMS_EXPANDED, "expanded", "collapsed", -1, false},
    {VNP_ACCESS_ITEMS_CHECKED, "checked", nullptr, -1, false},
};

void state_changed(vnp_atspi_thread* t, const vnp_atspi_object& o, const char* state, bool on) {
  vnp_atspi_signal(t, o, "StateChanged", state, on ? 1 : 0, 0, nullptr, nullptr, "s");
}

// The served frame a control lies in, or null.
vnp_atspi_window* frame_of(vnp_atspi_thread* t, vnp_hwnd control) {
  vnp_win* w = t != nullptr && t->c != nullptr ? vnp_desk_find(control) : nullptr;
  return w != nullptr ? vnp_atspi_window_of(t, vnp_desk_top(w)->handle) : nullptr;
}

}  // namespace

const vnp_atspi_items vnp_atspi_collection_items = {
    91,          live,           count,    child,  parent,      index,       name,      state,
    screen_rect, selected_count, selected, select, more_states, action_name, do_action, act,
};

const vnp_atspi_collection* vnp_atspi_collection_of(vnp_hwnd control) {
  if (const vnp_atspi_collection* c = record(control)) return c;
  // The window layer attaches while it answers.
  if (vnp_send(control, VNP_WM_GETOBJECT, 0, kVnpAccessItemsObject) == 0) return nullptr;
  return record(control);
}

bool vnp_atspi_collection_at(const vnp_atspi_object& tree, vnp_point screen, vnp_atspi_object* out) {
  const vnp_hwnd h = tree.control;
  vnp_rect client, r;
  if (tree.kind != VNP_ATSPI_CONTROL || vnp_atspi_control_items(tree) != &vnp_atspi_collection_items ||
      !vnp_window_client_rect(h, &client) || !vnp_atspi_client_part(h, client, &r))
    return false;
  // Left and top edges are inside, right and bottom ones the next thing's.
  if (screen.x < r.left || screen.x >= r.right || screen.y < r.top || screen.y >= r.bottom) return false;
  vnp_tv_hit_test ht{{screen.x - r.left + client.left, screen.y - r.top + client.top}, 0, 0};
  const auto item = static_cast<uint64_t>(vnp_send(h, VNP_TVM_HITTEST, 0, reinterpret_cast<int64_t>(&ht)));
  *out = tree;
  if (live(h, item)) *out = {VNP_ATSPI_ITEM, tree.w, 0, h, item};
  return true;
}

bool vnp_access_items_attach(vnp_hwnd control, void* context, const vnp_access_items_ops* ops, bool selection) {
  vnp_atspi_thread* t = vnp_atspi_self(true);
  if (t == nullptr) return false;
  vnp_atspi_collection* c = find(t, control);
  if (c == nullptr) {
    if (t->collection_count == t->collection_cap) {
      const int32_t cap = t->collection_cap > 0 ? t->collection_cap * 2 : 4;
      void* grown = realloc(t->collections, static_cast<size_t>(cap) * sizeof(vnp_atspi_collection));
      if (grown == nullptr) return false;
      t->collections = static_cast<vnp_atspi_collection*>(grown);
      t->collection_cap = cap;
    }
    c = &t->collections[t->collection_count++];
  }
  *c = {control, context, ops, selection};
  return true;
}

// Tools holding the tree or its items hear it is gone.
void vnp_access_items_detach(vnp_hwnd control) {
  vnp_atspi_thread* t = vnp_atspi_self(false);
  vnp_atspi_collection* c = find(t, control);
  if (c == nullptr) return;
  *c = t->collections[--t->collection_count];
  if (vnp_atspi_window* w = frame_of(t, control)) state_changed(t, {VNP_ATSPI_CONTROL, w, 0, control}, "defunct", true);
}

void vnp_access_items_event(vnp_hwnd control, int32_t type, int64_t id, int64_t value) {
  vnp_atspi_thread* t = vnp_atspi_self(false);
  const vnp_atspi_collection* c = find(t, control);
  vnp_atspi_window* w = c != nullptr ? frame_of(t, control) : nullptr;
  if (w == nullptr) return;
  const vnp_atspi_object tree{VNP_ATSPI_CONTROL, w, 0, control};
  vnp_atspi_object o = tree;
  if (id != 0) {
    o = {VNP_ATSPI_ITEM, w, 0, control, c->ops->item_handle(c->context, id)};
    if (o.item == 0) return;
  }
  for (const event_entry& e : kEvents) {
    if (e.type != type) continue;
    const bool on = e.on < 0 ? value != 0 : e.on != 0;
    if (e.state != nullptr) state_changed(t, o, e.state, on);
    if (e.opposite != nullptr) state_changed(t, o, e.opposite, !on);
    if (e.selection) vnp_atspi_signal(t, tree, "SelectionChanged", "", 0, 0, nullptr, nullptr, "s");
    // Which children came or went is not told: tools read them again.
    if (type == VNP_ACCESS_ITEMS_CHILDREN)
      vnp_atspi_signal(
          t, o, "ChildrenChanged", "", -1, 0, [](DBusMessageIter* v, const void*) { vnp_atspi_append_ref(v, nullptr); },
          nullptr, "(so)");
  }
}
