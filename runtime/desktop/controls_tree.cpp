// The tree view: a child window of the class "SysTreeView32" holding items
// of UTF-16 text with a 64-bit value and a state each, one of them the
// caret (the selected item), with the classic tree view's messages and
// notifications.  Items live in slots; a handle names its slot and the
// slot's generation, so the handle of a deleted item never finds another.
#include "desktop/controls_tree.h"

using namespace vnp_controls;

namespace {

// Keeps the items as nodes in one growable array, linked by slot index into parent, child and
// sibling chains, and answers the tree messages from it. tree_proc finds the state on the window
// and passes messages to the helpers; edits change the links and then mark the list of shown rows
// stale through changed_view. vnp_tree_rows_refresh rebuilds that list and the scroll range on
// demand, so code that reads rows, row_count or a node's row calls it first. Changes of caret,
// expansion and item state are reported to the parent after the tree is updated, deletions before.
constexpr int32_t kDefaultRowHeight = 18;
// The state image number sits in the item's state from bit 12 up: image 1, unchecked, is 0x1000
// and image 2, checked, is 0x2000.
constexpr uint32_t kStateImageShift = 12;

// The reference points into the nodes array, which alloc_slot may move, so it must be taken again
// after an allocation.
vnp_tree_node& node(vnp_tree_state* t, int32_t s) { return t->nodes[s]; }
bool expanded(const vnp_tree_state* t, int32_t s) { return (t->nodes[s].state & VNP_TVIS_EXPANDED) != 0; }
bool checkboxes(const vnp_tree_state* t) { return (t->style & VNP_TVS_CHECKBOXES) != 0; }
// The rebuild waits for the next vnp_tree_rows_refresh, so a run of inserts with no refresh
// between them costs one walk over the tree.
void changed_view(vnp_hwnd h, vnp_tree_state* t) {
  t->rows_dirty = true;
  vnp_invalidate(h, nullptr);
}

// Takes a slot off the free list, or doubles the array when the list is empty. Gives -1 when that
// fails, with the old array intact.
int32_t alloc_slot(vnp_tree_state* t) {
  if (t->free_head >= 0) {
    const int32_t s = t->free_head;
    t->free_head = t->nodes[s].next_free;
    return s;
  }
  // This limit keeps the doubled capacity within int32_t.
  if (t->cap >= INT32_MAX / 4) return -1;
  const int32_t cap = t->cap == 0 ? 64 : t->cap * 2;
  auto* nodes = static_cast<vnp_tree_node*>(realloc(t->nodes, static_cast<size_t>(cap) * sizeof(vnp_tree_node)));
  if (nodes == nullptr) return -1;
  // Zeroed slots have a null text, which marks them as unused for vnp_tree_slot and style_changed,
  // and generation 0, which insert raises to 1 on first use.
  memset(static_cast<void*>(nodes + t->cap), 0, static_cast<size_t>(cap - t->cap) * sizeof(vnp_tree_node));
  t->nodes = nodes;
  // Counting down puts the lowest slot at the head: growing from 0 to 64 chains slots 1 to 63 with
  // 1 in front, and slot 0 goes to the caller.
  for (int32_t s = cap - 1; s > t->cap; s--) {
    nodes[s].next_free = t->free_head;
    t->free_head = s;
  }
  const int32_t s = t->cap;
  t->cap = cap;
  return s;
}

// The parent's child links (the top level's for -1).
int32_t& first_of(vnp_tree_state* t, int32_t parent) { return parent < 0 ? t->first : t->nodes[parent].first; }
// Returned by reference, so insert and delete_leaf relink the top level and a child list with the
// same code.
int32_t& last_of(vnp_tree_state* t, int32_t parent) { return parent < 0 ? t->last : t->nodes[parent].last; }

// The item shown after `s`: its first child when expanded, else the next
// sibling of it or of its nearest ancestor that has one.
int32_t next_visible(vnp_tree_state* t, int32_t s) {
  if (expanded(t, s) && t->nodes[s].first >= 0) return t->nodes[s].first;
  for (int32_t a = s; a >= 0; a = t->nodes[a].parent)
    if (t->nodes[a].next >= 0) return t->nodes[a].next;
  // The climb has passed a top-level item without finding a sibling, so nothing is shown below.
  return -1;
}

// A leaf or a collapsed item ends the descent, so the result may be the starting item itself.
int32_t last_visible_below(vnp_tree_state* t, int32_t s) {
  while (expanded(t, s) && t->nodes[s].last >= 0) s = t->nodes[s].last;
  return s;
}

// The mirror of next_visible: the row above is the deepest shown item under the previous sibling,
// or the parent when there is no such sibling. The first top-level item gives -1.
int32_t previous_visible(vnp_tree_state* t, int32_t s) {
  if (t->nodes[s].prev >= 0) return last_visible_below(t, t->nodes[s].prev);
  return t->nodes[s].parent;
}

// Whether every ancestor is expanded.
bool shown(vnp_tree_state* t, int32_t s) {
  // The item's own expansion does not matter, so the walk starts at its parent; a top-level item
  // counts as shown.
  for (int32_t a = t->nodes[s].parent; a >= 0; a = t->nodes[a].parent)
    if (!expanded(t, a)) return false;
  return true;
}

// An item counts as inside itself. delete_item relies on this when the caret is the very item
// being deleted, while expand rules that case out with its own test.
bool inside(vnp_tree_state* t, int32_t s, int32_t ancestor) {
  for (int32_t a = s; a >= 0; a = t->nodes[a].parent)
    if (a == ancestor) return true;
  return false;
}

// For -1 the handle, state and value stay zero, which is how a notification says that there is no
// old or no new item.
void fill_item(vnp_tree_state* t, int32_t s, vnp_tv_item* out) {
  *out = {};
  out->mask = VNP_TVIF_HANDLE | VNP_TVIF_PARAM | VNP_TVIF_STATE;
  if (s < 0) return;
  out->item = vnp_tree_handle(t, s);
  out->state = t->nodes[s].state;
  out->state_mask = 0xFFFFFFFFu;
  out->param = t->nodes[s].param;
}

// Moves the caret, telling the parent; the item is brought into view.
bool select_caret(vnp_hwnd h, vnp_tree_state* t, int32_t s) {
  if (s == t->caret) return true;
  vnp_nm_tree_view nm{};
  // Filled in before the selected flag is cleared, so the parent sees the state the old item had
  // as the caret.
  fill_item(t, t->caret, &nm.item_old);
  if (t->caret >= 0) node(t, t->caret).state &= ~VNP_TVIS_SELECTED;
  t->caret = s;
  if (s >= 0) {
    node(t, s).state |= VNP_TVIS_SELECTED;
    // Ancestors are opened by setting the flag directly, so no VNP_TVN_ITEMEXPANDEDW goes out for
    // them.
    for (int32_t a = node(t, s).parent; a >= 0; a = node(t, a).parent) node(t, a).state |= VNP_TVIS_EXPANDED;
  }
  fill_item(t, s, &nm.item_new);
  changed_view(h, t);
  if (s >= 0) {
    // The rows are rebuilt before scrolling, because an item in a branch opened just now has no
    // current row number yet.
    vnp_tree_rows_refresh(h, t);
    t->scroll.show(node(t, s).row);
  }
  // This comes last: the parent's handler may send messages that change the tree, and nothing here
  // reads it afterwards.
  notify_parent(h, &nm.hdr, VNP_TVN_SELCHANGEDW);
  return true;
}

// Expands or collapses; a collapse around the caret takes the caret to the
// collapsed item.  False for an item without children.
bool expand(vnp_hwnd h, vnp_tree_state* t, int32_t s, uint32_t action) {
  // A handle that finds no item arrives here as -1 from vnp_tree_slot.
  if (s < 0 || node(t, s).first < 0) return false;
  const bool was = expanded(t, s);
  const bool now = action == VNP_TVE_TOGGLE ? !was : action == VNP_TVE_EXPAND;
  if (action != VNP_TVE_TOGGLE && action != VNP_TVE_EXPAND && action != VNP_TVE_COLLAPSE) return false;
  // An item already in the wanted state counts as success, but sends no notification.
  if (was == now) return true;
  if (now)
    node(t, s).state |= VNP_TVIS_EXPANDED;
  else
    node(t, s).state &= ~VNP_TVIS_EXPANDED;
  changed_view(h, t);
  // The caret must not stay on a hidden row. select_caret opens the ancestors of the item but not
  // the item itself, so it remains collapsed.
  if (!now && t->caret >= 0 && t->caret != s && inside(t, t->caret, s)) select_caret(h, t, s);
  vnp_nm_tree_view nm{};
  nm.action = now ? VNP_TVE_EXPAND : VNP_TVE_COLLAPSE;
  fill_item(t, s, &nm.item_new);
  notify_parent(h, &nm.hdr, VNP_TVN_ITEMEXPANDEDW);
  return true;
}

void set_state(vnp_hwnd h, vnp_tree_state* t, int32_t s, uint32_t state, uint32_t mask) {
  const uint32_t old = node(t, s).state;
  // The caret's flag and expansion follow their own messages.
  mask &= ~(VNP_TVIS_SELECTED | VNP_TVIS_EXPANDED);
  // Bits outside the mask keep their old value: old 0x1000, state 0x2000 and mask 0xF000 give
  // 0x2000.
  const uint32_t now = (old & ~mask) | (state & mask);
  if (now == old) return;
  node(t, s).state = now;
  changed_view(h, t);
  vnp_nm_tv_item_change nm{};
  nm.changed = VNP_TVIF_STATE;
  nm.item = vnp_tree_handle(t, s);
  nm.state_new = now;
  nm.state_old = old;
  nm.param = node(t, s).param;
  notify_parent(h, &nm.hdr, VNP_TVN_ITEMCHANGEDW);
}

// Returns the new handle, or 0 for null input, a parent or sibling that is not found, or failed
// memory. The checks and allocations come before the first link is changed, so a failure leaves
// the chains as they were.
int64_t insert(vnp_hwnd h, vnp_tree_state* t, int64_t lparam) {
  const auto* in = reinterpret_cast<const vnp_tv_insert*>(lparam);
  if (in == nullptr) return 0;
  int32_t parent = -1;
  if (in->parent != 0 && in->parent != kVnpTviRoot) {
    parent = vnp_tree_slot(t, in->parent);
    if (parent < 0) return 0;
  }
  int32_t after = -1;  // -1: first
  if (in->after == kVnpTviLast || in->after == kVnpTviRoot || in->after == 0) {
    // An empty list has -1 as its last child, which then reads as "insert first".
    after = last_of(t, parent);
  } else if (in->after != kVnpTviFirst) {
    after = vnp_tree_slot(t, in->after);
    // A sibling under another parent is refused, since linking across two lists would break both
    // chains.
    if (after < 0 || node(t, after).parent != parent) return 0;
  }
  const char16_t* text = (in->item.mask & VNP_TVIF_TEXT) != 0 && in->item.text != nullptr ? in->item.text : u"";
  int32_t length = 0;
  char16_t* copy = u16_dup(text, &length);
  if (copy == nullptr) return 0;
  const int32_t s = alloc_slot(t);
  if (s < 0) {
    free(copy);
    return 0;
  }
  vnp_tree_node& n = node(t, s);
  // The generation is carried over the reset below and raised on reuse, so handles to the slot's
  // former item stop matching. It wraps from 0xFFFFFFFF to 1, skipping 0.
  const uint32_t gen = n.gen + 1 == 0 ? 1 : n.gen + 1;
  n = {};
  n.gen = gen;
  n.text = copy;
  n.length = length;
  n.param = (in->item.mask & VNP_TVIF_PARAM) != 0 ? in->item.param : 0;
  const uint32_t state_mask = (in->item.mask & VNP_TVIF_STATE) != 0 ? in->item.state_mask : 0;
  n.state = in->item.state & state_mask & ~(VNP_TVIS_SELECTED | VNP_TVIS_EXPANDED);
  if (checkboxes(t) && (n.state & VNP_TVIS_STATEIMAGEMASK) == 0) n.state |= 1u << kStateImageShift;
  n.parent = parent;
  n.first = n.last = -1;
  n.level = parent < 0 ? 0 : node(t, parent).level + 1;
  n.prev = after;
  // Read before the neighbours are relinked. Inserting after A where B follows: next becomes B,
  // then A's next and B's prev are set to the new slot.
  n.next = after < 0 ? first_of(t, parent) : node(t, after).next;
  if (n.prev >= 0)
    node(t, n.prev).next = s;
  else
    first_of(t, parent) = s;
  if (n.next >= 0)
    node(t, n.next).prev = s;
  else
    last_of(t, parent) = s;
  t->used++;
  t->changes++;
  // An item under a collapsed ancestor adds no row, so the row list is left as it is.
  if (parent < 0 || shown(t, s)) changed_view(h, t);
  return static_cast<int64_t>(vnp_tree_handle(t, s));
}

// The item must be unlinked already. The null text marks the slot as unused, and the generation
// stays in place for insert to raise at the next use.
void free_slot(vnp_tree_state* t, int32_t s) {
  vnp_tree_node& n = node(t, s);
  free(n.text);
  n.text = nullptr;
  n.next_free = t->free_head;
  t->free_head = s;
  t->used--;
  t->changes++;
}

// Deletes a leaf, told to the parent while its handle still names it.
void delete_leaf(vnp_hwnd h, vnp_tree_state* t, int32_t s) {
  vnp_nm_tree_view nm{};
  fill_item(t, s, &nm.item_old);
  notify_parent(h, &nm.hdr, VNP_TVN_DELETEITEMW);
  // Taken after the notification, whose handler may insert items and so move the array.
  vnp_tree_node& n = node(t, s);
  if (n.prev >= 0)
    node(t, n.prev).next = n.next;
  else
    first_of(t, n.parent) = n.next;
  if (n.next >= 0)
    node(t, n.next).prev = n.prev;
  else
    last_of(t, n.parent) = n.prev;
  const int32_t parent = n.parent;
  free_slot(t, s);
  // An item that has lost its last child drops its expanded flag, so children added later start
  // out collapsed.
  if (parent >= 0 && node(t, parent).first < 0) node(t, parent).state &= ~VNP_TVIS_EXPANDED;
}

// Deletes an item with its subtree, children first, without recursion: a
// chain of nested items may be as deep as the tree is large.
void delete_subtree(vnp_hwnd h, vnp_tree_state* t, int32_t s) {
  // Goes down to the first leaf, deletes it and returns to its parent, whose first child is by
  // then the next one. An item A with children B and C is deleted in the order B, C, A.
  for (int32_t x = s;;) {
    while (node(t, x).first >= 0) x = node(t, x).first;
    // The parent and the end test are read before delete_leaf gives the slot back.
    const int32_t parent = node(t, x).parent;
    const bool last = x == s;
    delete_leaf(h, t, x);
    if (last) return;
    x = parent;
  }
}

int64_t delete_item(vnp_hwnd h, vnp_tree_state* t, vnp_tree_item item) {
  if (item == kVnpTviRoot || item == 0) {
    if (t->caret >= 0) {
      // Cleared in one step with one notification, whose old and new items stay zero, instead of
      // moving from item to item as they are deleted.
      t->caret = -1;
      vnp_nm_tree_view nm{};
      notify_parent(h, &nm.hdr, VNP_TVN_SELCHANGEDW);
    }
    while (t->first >= 0) delete_subtree(h, t, t->first);
    t->scroll.top = 0;
    changed_view(h, t);
    return 1;
  }
  const int32_t s = vnp_tree_slot(t, item);
  if (s < 0) return 0;
  // A caret inside goes to the next sibling, else the previous, else the parent.
  if (t->caret >= 0 && inside(t, t->caret, s)) {
    const vnp_tree_node& n = node(t, s);
    const int32_t to = n.next >= 0 ? n.next : n.prev >= 0 ? n.prev : n.parent;
    // The caret moves first, so the parent hears of the change while the old item still exists.
    // For the sole item of the tree the target is -1, no caret.
    select_caret(h, t, to);
  }
  delete_subtree(h, t, s);
  // select_caret may have rebuilt the rows while the deleted items were still linked, so they are
  // marked stale again.
  changed_view(h, t);
  return 1;
}

int32_t next_item(vnp_hwnd h, vnp_tree_state* t, uint32_t code, vnp_tree_item item) {
  // May be -1 without harm for the codes of the first switch, which do not use the item.
  const int32_t s = vnp_tree_slot(t, item);
  switch (code) {
    case VNP_TVGN_ROOT: return t->first;
    case VNP_TVGN_CARET: return t->caret;
    case VNP_TVGN_FIRSTVISIBLE:
      vnp_tree_rows_refresh(h, t);
      return t->scroll.top < t->row_count ? t->rows[t->scroll.top] : -1;
    // This is the last item reachable through expanded branches, not the last row inside the
    // window.
    case VNP_TVGN_LASTVISIBLE: return t->last < 0 ? -1 : last_visible_below(t, t->last);
    default: break;
  }
  if (s < 0) return -1;
  switch (code) {
    case VNP_TVGN_NEXT: return node(t, s).next;
    case VNP_TVGN_PREVIOUS: return node(t, s).prev;
    case VNP_TVGN_PARENT: return node(t, s).parent;
    case VNP_TVGN_CHILD: return node(t, s).first;
    // A hidden item has no place among the rows, so it has no visible neighbour either.
    case VNP_TVGN_NEXTVISIBLE: return shown(t, s) ? next_visible(t, s) : -1;
    case VNP_TVGN_PREVIOUSVISIBLE: return shown(t, s) ? previous_visible(t, s) : -1;
    default: return -1;
  }
}

int64_t get_item(vnp_tree_state* t, int64_t lparam) {
  auto* it = reinterpret_cast<vnp_tv_item*>(lparam);
  if (it == nullptr) return 0;
  const int32_t s = vnp_tree_slot(t, it->item);
  if (s < 0) return 0;
  const vnp_tree_node& n = node(t, s);
  if ((it->mask & VNP_TVIF_PARAM) != 0) it->param = n.param;
  if ((it->mask & VNP_TVIF_STATE) != 0) it->state = n.state & it->state_mask;
  if ((it->mask & VNP_TVIF_TEXT) != 0 && it->text != nullptr && it->text_max > 0) {
    // The buffer size counts the terminator: a text of 10 units with room for 4 gives three units
    // and a zero.
    const int32_t k = n.length < it->text_max - 1 ? n.length : it->text_max - 1;
    memcpy(it->text, n.text, static_cast<size_t>(k) * sizeof(char16_t));
    it->text[k] = 0;
  }
  return 1;
}

int64_t set_item(vnp_hwnd h, vnp_tree_state* t, int64_t lparam) {
  const auto* it = reinterpret_cast<const vnp_tv_item*>(lparam);
  if (it == nullptr) return 0;
  const int32_t s = vnp_tree_slot(t, it->item);
  if (s < 0) return 0;
  if ((it->mask & VNP_TVIF_TEXT) != 0 && it->text != nullptr) {
    int32_t length = 0;
    char16_t* copy = u16_dup(it->text, &length);
    // The text is handled first, so a failed copy returns with text, value and state unchanged.
    if (copy == nullptr) return 0;
    free(node(t, s).text);
    node(t, s).text = copy;
    node(t, s).length = length;
    changed_view(h, t);
  }
  if ((it->mask & VNP_TVIF_PARAM) != 0) node(t, s).param = it->param;
  if ((it->mask & VNP_TVIF_STATE) != 0) set_state(h, t, s, it->state, it->state_mask);
  return 1;
}

void toggle_check(vnp_hwnd h, vnp_tree_state* t, int32_t s) {
  const uint32_t image = (node(t, s).state & VNP_TVIS_STATEIMAGEMASK) >> kStateImageShift;
  // Image 2 turns into 1, and another image, or none, into 2. Going through set_state tells the
  // parent.
  set_state(h, t, s, (image == 2 ? 1u : 2u) << kStateImageShift, VNP_TVIS_STATEIMAGEMASK);
}

// Expands an item and everything below it, in document order.
void expand_all(vnp_hwnd h, vnp_tree_state* t, int32_t s) {
  // Walks by the links without recursion. With children B and C, and D under B, the order is the
  // item, B, D, C. On a leaf expand does nothing.
  for (int32_t x = s;;) {
    expand(h, t, x, VNP_TVE_EXPAND);
    if (node(t, x).first >= 0) {
      x = node(t, x).first;
      continue;
    }
    while (x != s && node(t, x).next < 0) x = node(t, x).parent;
    // The climb ends at the starting item, so its own siblings are left alone.
    if (x == s) return;
    x = node(t, x).next;
  }
}

int64_t hit_test(vnp_hwnd h, vnp_tree_state* t, vnp_tv_hit_test* ht) {
  if (ht == nullptr) return 0;
  vnp_tree_rows_refresh(h, t);
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  ht->item = 0;
  ht->flags = VNP_TVHT_NOWHERE;
  const int32_t x = ht->pt.x, y = ht->pt.y;
  // A point outside the client area keeps the answer set above: no item and VNP_TVHT_NOWHERE.
  if (x < 0 || y < 0 || x >= c.right || y >= c.bottom) return 0;
  // With top row 5, rows 18 high and y = 40, this is 5 + 2 = row 7.
  const int32_t row = t->scroll.top + y / vnp_tree_row_height(t);
  if (row < 0 || row >= t->row_count) return 0;
  const int32_t s = t->rows[row];
  const vnp_tree_geometry g = vnp_tree_item_geometry(t, s);
  ht->item = vnp_tree_handle(t, s);
  // The zones are tested from left to right, so each test needs just its right edge. For a
  // top-level item without VNP_TVS_LINESATROOT the button zone ends at 0, so no point falls in it.
  if (x < g.button_left)
    ht->flags = VNP_TVHT_ONITEMINDENT;
  else if (x < g.button_left + kVnpTreeIndent)
    ht->flags =
        node(t, s).first >= 0 && (t->style & VNP_TVS_HASBUTTONS) != 0 ? VNP_TVHT_ONITEMBUTTON : VNP_TVHT_ONITEMINDENT;
  else if (checkboxes(t) && x < g.label_left)
    ht->flags = VNP_TVHT_ONITEMSTATEICON;
  else if (x < g.label_right)
    ht->flags = VNP_TVHT_ONITEMLABEL;
  else
    ht->flags = VNP_TVHT_ONITEMRIGHT;
  return static_cast<int64_t>(ht->item);
}

int64_t item_rect(vnp_hwnd h, vnp_tree_state* t, bool text_only, int64_t lparam) {
  auto* r = reinterpret_cast<vnp_rect*>(lparam);
  if (r == nullptr) return 0;
  // The caller passes the handle in the memory of the rectangle itself, so it must be read before
  // the result is written.
  const int32_t s = vnp_tree_slot(t, *reinterpret_cast<const vnp_tree_item*>(lparam));
  if (s < 0 || !shown(t, s)) return 0;
  vnp_tree_rows_refresh(h, t);
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  // Measured from the scrolled top: row 1 with top row 3 and rows 18 high gives -36, above the
  // client area.
  const int32_t rh = vnp_tree_row_height(t), top = (node(t, s).row - t->scroll.top) * rh;
  const vnp_tree_geometry g = vnp_tree_item_geometry(t, s);
  *r = text_only ? vnp_rect{g.label_left, top, g.label_right, top + rh} : vnp_rect{0, top, c.right, top + rh};
  return 1;
}

int64_t vscroll(vnp_hwnd h, vnp_tree_state* t, uint32_t request, int32_t thumb) {
  vnp_tree_rows_refresh(h, t);
  if (t->scroll.scroll_to(scroll_target(t->scroll, request, thumb))) vnp_invalidate(h, nullptr);
  return 0;
}

int32_t key_target(vnp_hwnd h, vnp_tree_state* t, uint32_t vk) {
  vnp_tree_rows_refresh(h, t);
  if (t->row_count == 0) return -1;
  // A missing or hidden caret counts as row -1, so Down then lands on row 0.
  const int32_t at = t->caret >= 0 && shown(t, t->caret) ? node(t, t->caret).row : -1;
  // A page step is one row less than the window holds, but at least 1. With a page of 10, Page
  // Down from row 4 aims at row 13, which the clamp below turns into 11 in a list of 12.
  const int32_t page = t->scroll.page > 1 ? t->scroll.page - 1 : 1;
  int32_t row;
  switch (vk) {
    case VNP_VK_UP: row = at < 0 ? 0 : at - 1; break;
    case VNP_VK_DOWN: row = at + 1; break;
    case VNP_VK_PRIOR: row = at - page; break;
    case VNP_VK_NEXT: row = at < 0 ? page : at + page; break;
    case VNP_VK_HOME: row = 0; break;
    case VNP_VK_END: row = t->row_count - 1; break;
    default: return -1;
  }
  if (row < 0) row = 0;
  if (row >= t->row_count) row = t->row_count - 1;
  return t->rows[row];
}

int64_t on_key(vnp_hwnd h, vnp_tree_state* t, uint32_t vk) {
  const int32_t c = t->caret;
  switch (vk) {
    case VNP_VK_SPACE:
      if (checkboxes(t) && c >= 0) toggle_check(h, t, c);
      return 0;
    // Left closes an open item; on a closed item or a leaf it goes to the parent.
    case VNP_VK_LEFT:
      if (c < 0) return 0;
      if (expanded(t, c) && node(t, c).first >= 0)
        expand(h, t, c, VNP_TVE_COLLAPSE);
      else if (node(t, c).parent >= 0)
        select_caret(h, t, node(t, c).parent);
      return 0;
    case VNP_VK_RIGHT:
      if (c < 0 || node(t, c).first < 0) return 0;
      // The first press opens the item, the next one steps to its first child.
      if (!expanded(t, c))
        expand(h, t, c, VNP_TVE_EXPAND);
      else
        select_caret(h, t, node(t, c).first);
      return 0;
    case VNP_VK_ADD:
      if (c >= 0) expand(h, t, c, VNP_TVE_EXPAND);
      return 0;
    case VNP_VK_SUBTRACT:
      if (c >= 0) expand(h, t, c, VNP_TVE_COLLAPSE);
      return 0;
    case VNP_VK_MULTIPLY:
      if (c >= 0) expand_all(h, t, c);
      return 0;
    default: {
      const int32_t to = key_target(h, t, vk);
      if (to >= 0) select_caret(h, t, to);
      return 0;
    }
  }
}

// Type-ahead over the shown items, from the one after the caret.
int64_t on_char(vnp_hwnd h, vnp_tree_state* t, uint32_t c) {
  // Space and the keypad's plus, minus and star act as commands in on_key, so these characters do
  // not start a search.
  if (c <= 0x20 || c == 0x7F || c == '+' || c == '-' || c == '*') return 0;
  vnp_tree_rows_refresh(h, t);
  if (t->row_count == 0) return 0;
  const bool next = t->typed.add(static_cast<char16_t>(c));
  const int32_t at = t->caret >= 0 && shown(t, t->caret) ? node(t, t->caret).row : -1;
  // The search begins one row after start. When add returns false the caret's own row is tried
  // first, so a longer prefix can keep the same item.
  const int32_t start = next ? at : at - 1;
  for (int32_t k = 1; k <= t->row_count; k++) {
    // Wraps past the end: with 6 rows and start 4 the order is 5, 0, 1, 2, 3, 4. Adding row_count
    // lifts a negative remainder back into range.
    const int32_t row = static_cast<int32_t>(((int64_t{start} + k) % t->row_count + t->row_count) % t->row_count);
    const vnp_tree_node& n = node(t, t->rows[row]);
    if (starts_with(n.text, n.length, t->typed.prefix, t->typed.length)) {
      select_caret(h, t, t->rows[row]);
      return 0;
    }
  }
  return 0;
}

int64_t on_button(vnp_hwnd h, vnp_tree_state* t, int64_t lparam, bool dbl) {
  vnp_focus_set(h);
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  const int32_t x = vnp_lparam_x(lparam), y = vnp_lparam_y(lparam);
  vnp_tree_rows_refresh(h, t);
  // The scroll bar takes the right edge of the client area, so it is tested before the items.
  if (t->scroll.visible() && x >= c.right - kScrollBarWidth)
    return vscroll(h, t, scroll_bar_press(t->scroll, y, c.bottom), 0);
  vnp_tv_hit_test ht{{x, y}, 0, 0};
  hit_test(h, t, &ht);
  const int32_t s = vnp_tree_slot(t, ht.item);
  // press is called before dbl is looked at, so a press that comes as VNP_WM_LBUTTONDBLCLK is
  // recorded as well.
  const bool twice = t->clicks.press(s) || dbl;
  if (s < 0) return 0;
  if (ht.flags == VNP_TVHT_ONITEMBUTTON) {
    expand(h, t, s, VNP_TVE_TOGGLE);
  } else if (ht.flags == VNP_TVHT_ONITEMSTATEICON) {
    toggle_check(h, t, s);
  } else if (ht.flags & (VNP_TVHT_ONITEMLABEL | VNP_TVHT_ONITEMICON)) {
    select_caret(h, t, s);
    if (twice) {
      // The handler may delete the item, so its handle is looked up again before the toggle.
      vnp_nm_header nm{};
      // The parent may take the double click; otherwise it toggles.
      if (notify_parent(h, &nm, VNP_NM_DBLCLK) == 0 && vnp_tree_slot(t, ht.item) == s) expand(h, t, s, VNP_TVE_TOGGLE);
    }
  }
  return 0;
}

int64_t on_wheel(vnp_hwnd h, vnp_tree_state* t, uint64_t wparam) {
  const int32_t delta = static_cast<int16_t>(wparam >> 16);
  // A delta of 120 moves the top up by kWheelRows rows, -120 down by as many. Multiplying before
  // dividing lets part of a notch still count.
  return vscroll(h, t, SB_THUMBTRACK, t->scroll.top - delta * kWheelRows / 120);
}

// Check boxes added after creation give every item the unchecked image.
void style_changed(vnp_hwnd h, vnp_tree_state* t) {
  const bool had = checkboxes(t);
  t->style = vnp_window_style(h);
  if (had || !checkboxes(t)) return;
  // Walks the slots rather than the links, so unused ones are skipped by their null text. The
  // flags are written directly, without VNP_TVN_ITEMCHANGEDW.
  for (int32_t s = 0; s < t->cap; s++)
    if (t->nodes[s].text != nullptr && (t->nodes[s].state & VNP_TVIS_STATEIMAGEMASK) == 0)
      t->nodes[s].state |= 1u << kStateImageShift;
  changed_view(h, t);
}

uint32_t swap_color(uint32_t* field, int64_t value) {
  const uint32_t old = *field;
  *field = static_cast<uint32_t>(value);
  return old;
}

int64_t create(vnp_hwnd h, int64_t lparam) {
  const auto* p = reinterpret_cast<const vnp_create_params*>(lparam);
  auto* t = static_cast<vnp_tree_state*>(calloc(1, sizeof(vnp_tree_state)));
  if (t == nullptr) return 0;
  t->style = p->style;
  // Slot 0 is a real slot, so calloc's zeroes cannot stand for "none" in these fields.
  t->free_head = t->first = t->last = t->caret = -1;
  t->bk_color = t->text_color = kVnpClrNone;
  t->line_color = kVnpClrDefault;
  vnp_window_set_data(h, reinterpret_cast<uintptr_t>(t));
  return 1;
}

void destroy(vnp_hwnd h, vnp_tree_state* t) {
  // Unused slots hold a null text, which free ignores.
  for (int32_t s = 0; s < t->cap; s++) free(t->nodes[s].text);
  free(t->nodes);
  free(t->rows);
  if (t->own_font != nullptr) vnp_font_close(t->own_font);
  free(t);
  vnp_window_set_data(h, 0);
}

bool input(uint32_t message) {
  return message == VNP_WM_LBUTTONDOWN || message == VNP_WM_LBUTTONDBLCLK || message == VNP_WM_KEYDOWN ||
         message == VNP_WM_CHAR || message == VNP_WM_MOUSEWHEEL;
}

int64_t tree_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (message == VNP_WM_NCCREATE) return create(h, lparam);
  auto* t = reinterpret_cast<vnp_tree_state*>(vnp_window_data(h));
  // Messages that come before VNP_WM_NCCREATE or after VNP_WM_NCDESTROY find no state and get the
  // default handling.
  if (t == nullptr) return vnp_default_proc(h, message, wparam, lparam);
  if (input(message) && !vnp_window_enabled(h)) return 0;
  // Has a meaning just for the messages that carry a handle in lparam.
  const auto item = static_cast<vnp_tree_item>(lparam);
  switch (message) {
    case VNP_WM_NCDESTROY: destroy(h, t); return vnp_default_proc(h, message, wparam, lparam);
    case VNP_WM_SIZE: changed_view(h, t); return 0;
    case VNP_WM_PRINTCLIENT:
      if (wparam != 0) vnp_tree_paint(h, t, *reinterpret_cast<const vnp_canvas*>(wparam));
      return 0;
    case VNP_WM_SETFOCUS:
    case VNP_WM_KILLFOCUS:
    case VNP_WM_ENABLE: vnp_invalidate(h, nullptr); return 0;
    case VNP_WM_STYLECHANGED: style_changed(h, t); return 0;
    case VNP_WM_SETFONT:
      t->font = reinterpret_cast<vnp_font*>(wparam);
      changed_view(h, t);
      return 0;
    case VNP_WM_GETFONT: return reinterpret_cast<int64_t>(t->font);
    case VNP_WM_LBUTTONDOWN: return on_button(h, t, lparam, false);
    case VNP_WM_LBUTTONDBLCLK: return on_button(h, t, lparam, true);
    case VNP_WM_KEYDOWN: return on_key(h, t, static_cast<uint32_t>(wparam));
    case VNP_WM_CHAR: return on_char(h, t, static_cast<uint32_t>(wparam));
    case VNP_WM_MOUSEWHEEL: return on_wheel(h, t, wparam);
    case VNP_WM_VSCROLL: return vscroll(h, t, wparam & 0xFFFF, static_cast<int32_t>(wparam >> 16));
    case VNP_TVM_INSERTITEMW: return insert(h, t, lparam);
    case VNP_TVM_DELETEITEM: return delete_item(h, t, item);
    // The mask keeps the low two bits as the action and drops higher flags.
    case VNP_TVM_EXPAND: return expand(h, t, vnp_tree_slot(t, item), static_cast<uint32_t>(wparam) & 3u);
    case VNP_TVM_GETITEMRECT: return item_rect(h, t, wparam != 0, lparam);
    case VNP_TVM_GETCOUNT: return t->used;
    case VNP_TVM_SETIMAGELIST: {
      if (wparam != VNP_TVSIL_STATE) return 0;
      const uint64_t old = t->state_images;
      t->state_images = static_cast<uint64_t>(lparam);
      return static_cast<int64_t>(old);
    }
    case VNP_TVM_GETNEXTITEM:
      return static_cast<int64_t>(vnp_tree_handle(t, next_item(h, t, static_cast<uint32_t>(wparam), item)));
    case VNP_TVM_SELECTITEM: {
      if (wparam != VNP_TVGN_CARET) return 0;
      const int32_t s = vnp_tree_slot(t, item);
      // Handle 0 clears the caret. Another handle that finds no item is refused here, or its slot
      // of -1 would clear the caret too.
      if (item != 0 && s < 0) return 0;
      return select_caret(h, t, s);
    }
    case VNP_TVM_SETITEMA:
    case VNP_TVM_SETITEMW: return set_item(h, t, lparam);
    case VNP_TVM_GETITEMW: return get_item(t, lparam);
    case VNP_TVM_HITTEST: return hit_test(h, t, reinterpret_cast<vnp_tv_hit_test*>(lparam));
    case VNP_TVM_ENSUREVISIBLE: {
      const int32_t s = vnp_tree_slot(t, item);
      if (s < 0) return 0;
      // Uses expand, so the parent is told of the branches this opens, unlike in select_caret.
      for (int32_t a = node(t, s).parent; a >= 0; a = node(t, a).parent) expand(h, t, a, VNP_TVE_EXPAND);
      vnp_tree_rows_refresh(h, t);
      if (t->scroll.show(node(t, s).row)) vnp_invalidate(h, nullptr);
      return 1;
    }
    case VNP_TVM_SETITEMHEIGHT: {
      const int32_t old = vnp_tree_row_height(t);
      const auto v = static_cast<int64_t>(wparam);
      // -1 goes back to the height taken from the font; other values are held to 1 to 32767, so 0
      // becomes 1.
      t->item_height = v == -1 ? 0 : v < 1 ? 1 : v > 32767 ? 32767 : static_cast<int32_t>(v);
      changed_view(h, t);
      return old;
    }
    case VNP_TVM_GETITEMHEIGHT: return vnp_tree_row_height(t);
    case VNP_TVM_SETBKCOLOR: changed_view(h, t); return swap_color(&t->bk_color, lparam);
    case VNP_TVM_SETTEXTCOLOR: changed_view(h, t); return swap_color(&t->text_color, lparam);
    case VNP_TVM_SETLINECOLOR: changed_view(h, t); return swap_color(&t->line_color, lparam);
    case VNP_TVM_GETBKCOLOR: return t->bk_color;
    case VNP_TVM_GETTEXTCOLOR: return t->text_color;
    case VNP_TVM_GETLINECOLOR: return t->line_color;
    case VNP_TVM_GETITEMSTATE: {
      const int32_t s = vnp_tree_slot(t, static_cast<vnp_tree_item>(wparam));
      return s < 0 ? 0 : node(t, s).state & static_cast<uint32_t>(lparam);
    }
    case VNP_CCM_SETUNICODEFORMAT: return 1;  // always UTF-16
    default: return vnp_default_proc(h, message, wparam, lparam);
  }
}

}  // namespace

// The low 32 bits hold the slot plus one, so 0 names no item, and the high 32 bits the generation:
// 0x0000000200000005 is slot 4 at generation 2. An unused slot or another generation gives -1.
int32_t vnp_tree_slot(const vnp_tree_state* t, vnp_tree_item item) {
  const uint32_t low = static_cast<uint32_t>(item & 0xFFFFFFFFu);
  if (low == 0 || low > static_cast<uint32_t>(t->cap)) return -1;
  const int32_t s = static_cast<int32_t>(low - 1);
  if (t->nodes[s].text == nullptr || t->nodes[s].gen != static_cast<uint32_t>(item >> 32)) return -1;
  return s;
}

void vnp_tree_rows_refresh(vnp_hwnd h, vnp_tree_state* t) {
  if (t->rows_dirty) {
    // There are at most as many shown rows as items, so room for the item count keeps the loop
    // below within the array.
    if (t->row_cap < t->used) {
      auto* rows = static_cast<int32_t*>(realloc(t->rows, static_cast<size_t>(t->used) * sizeof(int32_t)));
      if (rows == nullptr) return;  // stays dirty: the next refresh tries again
      t->rows = rows;
      t->row_cap = t->used;
    }
    int32_t n = 0;
    for (int32_t s = t->first; s >= 0; s = next_visible(t, s)) {
      t->nodes[s].row = n;
      t->rows[n++] = s;
    }
    t->row_count = n;
    t->rows_dirty = false;
  }
  // Done even when the rows are current, because the window's size or the row height may have
  // changed.
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  t->scroll.total = t->row_count;
  // Counts whole rows: a height of 200 with rows of 18 gives 11.
  t->scroll.page = c.bottom / vnp_tree_row_height(t);
  t->scroll.clamp();
}

vnp_font* vnp_tree_font(vnp_tree_state* t) { return control_font(t->font, &t->own_font); }

int32_t vnp_tree_row_height(vnp_tree_state* t) {
  if (t->item_height > 0) return t->item_height;
  vnp_font* f = vnp_tree_font(t);
  // A font height of 15 gives rows of 19.
  const int32_t h = f != nullptr ? vnp_font_height(f) + 4 : kDefaultRowHeight;
  // Kept above zero because hit_test and vnp_tree_rows_refresh divide by it.
  return h > 0 ? h : kDefaultRowHeight;
}

// Gives the left edges of the button, state image and label, and the label's right end, unscrolled
// in x. At level 2 without VNP_TVS_LINESATROOT the button starts at one indent and the state image
// at two; with that style both move one indent right.
vnp_tree_geometry vnp_tree_item_geometry(vnp_tree_state* t, int32_t s) {
  const bool at_root = (t->style & VNP_TVS_LINESATROOT) != 0;
  vnp_tree_geometry g{};
  const int32_t level = t->nodes[s].level + (at_root ? 1 : 0);
  g.button_left = (level - 1) * kVnpTreeIndent;
  g.state_left = level * kVnpTreeIndent;
  g.label_left = g.state_left + (checkboxes(t) ? kVnpTreeStateIcon : 0);
  int32_t width = 0;
  vnp_font* f = vnp_tree_font(t);
  // Without a font or a measured width, 8 pixels a unit are assumed, so a text of 5 units counts
  // as 40 wide.
  if (f == nullptr || !vnp_text_measure(f, t->nodes[s].text, t->nodes[s].length, &width))
    width = 8 * t->nodes[s].length;
  g.label_right = g.label_left + width + 2 * kVnpTreeLabelPad;
  return g;
}

bool vnp_tree_register() { return vnp_class_register("SysTreeView32", 0, tree_proc) != VNP_CLASS_FAILED; }
