// Committing a built tree: checking it, making it the one tools see, and
// telling them what changed against the tree before.
#include <cstring>

#include "window/window.h"

namespace {

// Checks the tree built since begin, swaps it in as the current one and reports the differences as
// events. A commit runs links_resolve first, which also fills in each node's parent_slot, then
// settles the focus, swaps the two tables and lets raise_changes compare them. The replaced tree
// stays in pending until the next begin clears it, so both can be read while the events go out. A
// failed link check leaves the current tree in place.
constexpr int64_t kMaxId = INT32_MAX;

// Roles that may have children.
constexpr int32_t kContainerRoles[] = {
    VNP_ROLE_SYSTEM_GROUPING, VNP_ROLE_SYSTEM_TABLE,       VNP_ROLE_SYSTEM_ROW,     VNP_ROLE_SYSTEM_LIST,
    VNP_ROLE_SYSTEM_OUTLINE,  VNP_ROLE_SYSTEM_OUTLINEITEM, VNP_ROLE_SYSTEM_PAGETAB,
};

bool container(int32_t role) {
  for (int32_t c : kContainerRoles)
    if (c == role) return true;
  return false;
}

bool rect_empty(const vnp_rect& r) { return r.right <= r.left || r.bottom <= r.top; }
bool rect_equal(const vnp_rect& a, const vnp_rect& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Absent compares as empty.
bool text_equal(const char16_t* a, const char16_t* b) {
  // An absent text and an empty one are equal, so going from null to "" raises no event.
  if (a == nullptr || b == nullptr) return (a == nullptr || a[0] == 0) && (b == nullptr || b[0] == 0);
  while (*a != 0 && *a == *b) a++, b++;
  return *a == *b;
}

// Parents resolve to containers of the table; following parents never
// comes back to where it started.
bool links_resolve(vnp_access_table* t) {
  // Siblings mostly come together: the last parent found is tried first.
  int32_t last = -1;
  // Parents are looked up only now that the table is full, so a child may be described before its
  // parent.
  for (int32_t i = 0; i < t->count; i++) {
    vnp_access_node& n = t->nodes[i];
    n.parent_slot = 0;
    if (n.parent == 0) continue;
    if (last < 0 || t->nodes[last].id != n.parent) {
      last = vnp_access_find(t, n.parent);
      if (last < 0 || !container(t->nodes[last].role)) return false;
    }
    // Stored as index + 1, so 0 can mean a top-level node: a parent at index 4 gives 5, and
    // readers subtract 1.
    n.parent_slot = last + 1;
  }
  // Each chain is walked once: 1 on the walk in progress, 2 known to end.
  uint8_t mark[kVnpAccessNodes] = {};
  for (int32_t i = 0; i < t->count; i++) {
    int32_t j = i;
    while (j >= 0 && mark[j] == 0) {
      mark[j] = 1;
      j = t->nodes[j].parent_slot - 1;
    }
    // Meeting a 1 means this walk has come back to itself. With A under B and B under A, the walk
    // from A marks both and then finds A marked 1.
    if (j >= 0 && mark[j] == 1) return false;
    // The finished chain turns to 2, so later walks stop where they join it and the whole check
    // stays linear in the number of nodes.
    for (j = i; j >= 0 && mark[j] == 1; j = t->nodes[j].parent_slot - 1) mark[j] = 2;
  }
  return true;
}

bool node_equal(const vnp_access_node& a, const vnp_access_node& b) {
  return a.id == b.id && a.parent == b.parent && a.role == b.role && a.state == b.state && a.actions == b.actions &&
         a.minimum == b.minimum && a.maximum == b.maximum && rect_equal(a.rect, b.rect) && text_equal(a.name, b.name) &&
         text_equal(a.description, b.description) && text_equal(a.value_text, b.value_text);
}

// Nodes are compared index by index, so the same nodes in another order count as a change.
bool table_equal(const vnp_access_table* a, const vnp_access_table* b) {
  if (a->count != b->count || a->focused != b->focused || a->width != b->width || a->height != b->height) return false;
  for (int32_t i = 0; i < a->count; i++)
    if (!node_equal(a->nodes[i], b->nodes[i])) return false;
  return true;
}

// The events that tell tools how `now` differs from `was`.
void raise_changes(const vn_access_root* r, const vnp_access_table* was, const vnp_access_table* now) {
  const vnp_hwnd h = r->window;
  // Marks are indexes into the new table. They gather the parents whose children changed, so each
  // gets one REORDER at the end however many children moved.
  bool mark[kVnpAccessNodes] = {};
  bool root_mark = was->count != now->count;
  auto mark_parent = [&](int32_t parent) {
    const int32_t p = vnp_access_find(now, parent);
    // A parent that is not in the new tree is skipped; its own DESTROY reports it.
    if (p >= 0) mark[p] = true;
  };
  for (int32_t i = 0; i < was->count; i++) {
    const vnp_access_node& o = was->nodes[i];
    if (vnp_access_find(now, o.id) >= 0) continue;
    mark_parent(o.parent);
    vnp_access_notify(h, VNP_EVENT_OBJECT_DESTROY, o.id);
  }
  const bool resized = was->width != now->width || was->height != now->height;
  for (int32_t i = 0; i < now->count; i++) {
    const vnp_access_node& n = now->nodes[i];
    const int32_t l = vnp_access_find(was, n.id);
    if (l < 0) {
      mark_parent(n.parent);
      vnp_access_notify(h, VNP_EVENT_OBJECT_CREATE, n.id);
    } else {
      const vnp_access_node& o = was->nodes[l];
      const bool moved = o.parent != n.parent;
      if (moved) {
        mark_parent(o.parent);
        root_mark = true;
      }
      // A changed index may mean a changed sibling order. The test is broad: one node inserted at
      // the front shifts every survivor by one and marks their parents too.
      if (n.parent != 0 && (moved || l != i)) mark_parent(n.parent);
      if (!text_equal(o.name, n.name)) vnp_access_notify(h, VNP_EVENT_OBJECT_NAMECHANGE, n.id);
      if (!text_equal(o.description, n.description)) vnp_access_notify(h, VNP_EVENT_OBJECT_DESCRIPTIONCHANGE, n.id);
      if (!text_equal(o.value_text, n.value_text)) vnp_access_notify(h, VNP_EVENT_OBJECT_VALUECHANGE, n.id);
      const int32_t selected = n.state & VNP_STATE_SYSTEM_SELECTED;
      if ((o.state & VNP_STATE_SYSTEM_SELECTED) != static_cast<uint32_t>(selected))
        vnp_access_notify(h, selected ? VNP_EVENT_OBJECT_SELECTIONADD : VNP_EVENT_OBJECT_SELECTIONREMOVE, n.id);
      // An empty rectangle is reported as the offscreen state by the server, so becoming empty or
      // ceasing to be is a state change even when the state bits are equal.
      if (o.state != n.state || o.role != n.role || rect_empty(o.rect) != rect_empty(n.rect))
        vnp_access_notify(h, VNP_EVENT_OBJECT_STATECHANGE, n.id);
      // Screen rectangles are scaled by the table's width and height, so a new size moves nodes
      // whose own rectangle stayed the same.
      if (resized || !rect_equal(o.rect, n.rect)) vnp_access_notify(h, VNP_EVENT_OBJECT_LOCATIONCHANGE, n.id);
    }
    if (i < was->count && was->nodes[i].id != n.id) root_mark = true;
  }
  for (int32_t i = 0; i < now->count; i++)
    if (mark[i]) vnp_access_notify(h, VNP_EVENT_OBJECT_REORDER, now->nodes[i].id);
  if (root_mark) vnp_access_notify(h, VNP_EVENT_OBJECT_REORDER, 0);
  // Focus is announced only while the window holds the keyboard focus; 0 stands for the window
  // itself.
  if (was->focused != now->focused && vnp_focus() == h) vnp_access_notify(h, VNP_EVENT_OBJECT_FOCUS, now->focused);
}

}  // namespace

int64_t vn_fb_access_commit_tree(vn_access_root* r, int64_t focused) {
  if (r == nullptr || !r->building || r->error || focused < 0 || focused > kMaxId) return -1;
  vnp_access_table* t = r->pending;
  if (!links_resolve(t)) {
    // The error stays set and building stays on, so inserts and commits are refused until a new
    // begin.
    r->error = 1;
    return -1;
  }
  t->focused = 0;
  const int32_t f = vnp_access_find(t, static_cast<int32_t>(focused));
  if (f >= 0) {
    const vnp_access_node& n = t->nodes[f];
    // An id that is not in the tree, or whose node cannot take the focus, does not fail the
    // commit: the focus falls back to 0, the window.
    if ((n.state & VNP_STATE_SYSTEM_FOCUSABLE) && !(n.state & VNP_STATE_SYSTEM_UNAVAILABLE) && !rect_empty(n.rect))
      t->focused = n.id;
  }
  // The swap comes before the events, so a tool that queries the window on receiving one reads the
  // new tree.
  r->pending = r->current;
  r->current = t;
  r->building = 0;
  // Redescribing an unchanged interface every frame costs only this.
  if (table_equal(r->pending, r->current)) return 0;
  raise_changes(r, r->pending, r->current);
  return 0;
}

VN_API int64_t vn_fb_access_commit(int64_t focused) {
  if (!vn_fb_window_owned()) return -1;
  return vn_fb_access_commit_tree(vn_fb_current_window()->access, focused);
}
