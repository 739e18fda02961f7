// The four operations through which the accessibility provider of a
// multi-selection tree reads and changes it: it never touches the
// collection's table itself.  Check boxes it toggles through the tree view,
// whose changes the collection follows as it follows a click.
#include "window/window.h"

namespace {

// The result is 0 for an unknown id and also for an entry whose handle is gone, because the lookup
// does not return such entries.
vnp_tree_item op_item_handle(vn_collection* c, int64_t id) {
  const vn_collection_item* e = vn_fb_collection_item_find(c, id);
  return e != nullptr ? e->handle : 0;
}

int32_t op_is_selected(vn_collection* c, int64_t id) {
  const vn_collection_item* e = vn_fb_collection_item_find(c, id);
  return e != nullptr && e->selected ? 1 : 0;
}

// Fills ids in table order, so ascending, and returns the full count even when it exceeds the
// capacity: with 5 items selected and capacity 2, two ids are written and 5 comes back. Capacity 0
// writes nothing.
int64_t op_selected_ids(vn_collection* c, int64_t* ids, int64_t capacity) {
  int64_t n = 0;
  for (uint64_t i = 0; i < c->item_count && n < capacity && n < c->selected_count; i++)
    if (c->items[i].handle != 0 && c->items[i].selected) ids[n++] = c->items[i].id;
  return c->selected_count;
}

bool focus(vn_collection* c, vn_collection_item* e) {
  if (!vnp_window_visible(c->control) || !vnp_window_enabled(c->control) || vnp_window_minimized(c->owner->native))
    return false;
  vnp_focus_set(c->control);
  if (e == nullptr) return vnp_focus() == c->control;
  // Under the guard vn_fb_collection_multi_proc passes the message straight on, so in a
  // multi-selection tree only the caret moves and the selected flags stay. The call after the
  // guard then records the new caret.
  c->change_guard = 1;
  const int64_t ok = vnp_send(c->control, VNP_TVM_SELECTITEM, VNP_TVGN_CARET, static_cast<int64_t>(e->handle));
  c->change_guard = 0;
  vn_fb_collection_selection_changed(c);
  return ok != 0;
}

// An item already in the wanted state counts as success and raises no event. In a tree the count
// must change together with the flag, before the notification, which reports that count.
bool set_flag(vn_collection* c, vn_collection_item* e, int64_t id, bool on) {
  if (id < 1) return false;
  if (c->multi) {
    if (e == nullptr) return false;
    if (e->selected != on) {
      e->selected = on;
      c->selected_count += on ? 1 : -1;
      vn_fb_collection_multi_notify(c, on ? VN_COLL_AX_ADDED : VN_COLL_AX_REMOVED, id);
    }
    return true;
  }
  if (c->kind != VN_COLL_LIST_EXTENDED) return false;
  const int32_t row = vn_fb_collection_list_index(c, id);
  if (row < 0) return false;
  if ((vnp_send(c->control, VNP_LB_GETSEL, static_cast<uint64_t>(row), 0) > 0) == on) return true;
  return vnp_send(c->control, VNP_LB_SETSEL, on ? 1 : 0, row) != kVnpLbErr;
}

bool act(vn_collection* context, int64_t id, int32_t action) {
  vn_collection_item* e = vn_fb_collection_item_find(context, id);
  if (action == VNP_ACCESS_ITEM_SCROLL)
    return e != nullptr && vnp_send(context->control, VNP_TVM_ENSUREVISIBLE, 0, static_cast<int64_t>(e->handle)) != 0;
  // The others act only while the owner rule holds.
  vn_collection* c = vn_fb_collection_find(context->id);
  // op_action has made the owner the selected window before this lookup; a null or different
  // result means the id does not lead to this very collection, and nothing is changed.
  if (c != context) return false;
  switch (action) {
    case VNP_ACCESS_ITEM_FOCUS: return focus(c, e);
    case VNP_ACCESS_ITEM_SELECT: return vn_fb_collection_select_item(c, id) == 0;
    case VNP_ACCESS_ITEM_ADD: return set_flag(c, e, id, true);
    case VNP_ACCESS_ITEM_REMOVE: return set_flag(c, e, id, false);
    case VNP_ACCESS_ITEM_EXPAND: return c->is_tree && vn_fb_collection_expand_item(c, e, true) == 0;
    case VNP_ACCESS_ITEM_COLLAPSE: return c->is_tree && vn_fb_collection_expand_item(c, e, false) == 0;
    default: return false;
  }
}

int32_t op_action(vn_collection* c, int64_t id, int32_t action) {
  vn_window_state* s = vn_fb_state(false);
  if (s == nullptr) return 0;
  // The owner stays selected only while act runs, and the previous window is put back whether the
  // action succeeded or not.
  vn_window* previous = s->selected;
  s->selected = c->owner;
  const bool ok = act(c, id, action);
  s->selected = previous;
  return ok ? 1 : 0;
}

}  // namespace

const vn_collection_access_ops vn_collection_access_ops_table = {op_item_handle, op_is_selected, op_selected_ids,
                                                                 op_action};
