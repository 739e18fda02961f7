// Selection on the objects of the accessibility bus: the selected children
// of a container node, asked of the program, and a control's items, which
// the control selects itself.
#include "desktop/atspi_call.h"

namespace vnp_atspi_calls {

// ---- Selection ---------------------------------------------------------------------

// The id of the i-th child, counting only selected ones when asked; 0 none.
int32_t child_id(const call& c, int32_t index, bool selected_only) {
  for (int32_t i = 0, n = 0; i < c.tree->count; i++) {
    const vnp_access_node& k = c.tree->nodes[i];
    if (k.parent != c.o.id || (selected_only && !(k.state & VNP_STATE_SYSTEM_SELECTED))) continue;
    if (n++ == index) return k.id;
  }
  return 0;
}

// A control's items answer for themselves; its Selection indexes the
// items directly inside it.
const vnp_atspi_items* items_of(const call& c) {
  return c.o.kind == VNP_ATSPI_CONTROL ? vnp_atspi_control_items(c.o) : nullptr;
}

int32_t selected_count(const call& c) {
  if (const vnp_atspi_items* items = items_of(c)) return items->selected_count(c.o.control);
  int32_t n = 0;
  while (child_id(c, n, true) != 0) n++;
  return n;
}

DBusMessage* get_selected_child(call& c) {
  int32_t i;
  if (!args(c, DBUS_TYPE_INT32, &i)) return error(c, kInvalidArgs, "index");
  if (const vnp_atspi_items* items = items_of(c)) {
    const uint64_t key = items->selected(c.o.control, i);
    const vnp_atspi_object item{VNP_ATSPI_ITEM, c.o.w, 0, c.o.control, key};
    return reply_with(c, [&](DBusMessageIter* it) { put_ref(c.t, it, key != 0 ? &item : nullptr); });
  }
  const int32_t id = child_id(c, i, true);
  const vnp_atspi_object child = vnp_atspi_node(c.o.w, id);
  return reply_with(c, [&](DBusMessageIter* it) { put_ref(c.t, it, id != 0 ? &child : nullptr); });
}

DBusMessage* select_child(call& c) {
  int32_t i;
  if (!args(c, DBUS_TYPE_INT32, &i)) return error(c, kInvalidArgs, "index");
  const vnp_atspi_items* items = items_of(c);
  const int32_t id = items != nullptr ? 0 : child_id(c, i, false);
  const uint64_t key = items != nullptr ? items->child(c.o.control, 0, i) : 0;
  const bool ok =
      items != nullptr ? key != 0 && items->select(c.o.control, key, true) : id != 0 && request(c, id, kActionSelect);
  return reply_with(c, [&](DBusMessageIter* it) { put_b(it, ok); });
}

DBusMessage* is_child_selected(call& c) {
  int32_t i;
  if (!args(c, DBUS_TYPE_INT32, &i)) return error(c, kInvalidArgs, "index");
  const vnp_atspi_items* items = items_of(c);
  const vnp_access_node* k = items != nullptr ? nullptr : find_node(c.tree, child_id(c, i, false));
  const uint64_t key = items != nullptr ? items->child(c.o.control, 0, i) : 0;
  const bool on = items != nullptr ? key != 0 && (items->state(c.o.control, key) & VNP_STATE_SYSTEM_SELECTED)
                                   : k != nullptr && (k->state & VNP_STATE_SYSTEM_SELECTED);
  return reply_with(c, [&](DBusMessageIter* it) { put_b(it, on); });
}

// Only the program changes a node's selection, one select action at a time.
DBusMessage* refuse(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) { put_b(it, false); });
}

// A control's items leave the selection one at a time.
DBusMessage* deselect(call& c, bool among_selected) {
  int32_t i;
  if (!args(c, DBUS_TYPE_INT32, &i)) return error(c, kInvalidArgs, "index");
  const vnp_atspi_items* items = items_of(c);
  const uint64_t key = items == nullptr ? 0
                       : among_selected ? items->selected(c.o.control, i)
                                        : items->child(c.o.control, 0, i);
  const bool ok = key != 0 && items->select(c.o.control, key, false);
  return reply_with(c, [&](DBusMessageIter* it) { put_b(it, ok); });
}

DBusMessage* deselect_child(call& c) { return deselect(c, false); }
DBusMessage* deselect_selected_child(call& c) { return deselect(c, true); }

}  // namespace vnp_atspi_calls
