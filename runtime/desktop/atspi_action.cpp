// Action on the objects of the accessibility bus: a node's actions, asked of
// the program, and those a control's items do themselves.
#include "desktop/atspi_call.h"

namespace vnp_atspi_calls {

// ---- Action ------------------------------------------------------------------------

// The code of the node's i-th action, or 0.
int32_t action_at(const vnp_access_node* n, int32_t i) {
  for (const action_entry& a : kActions)
    if ((n->actions & (1 << (a.code - 1))) && i-- == 0) return a.code;
  return 0;
}

const char* action_name(int32_t code) {
  for (const action_entry& a : kActions)
    if (a.code == code) return a.name;
  return "";
}

// The name of a node's or an item's i-th action, or null.
const char* nth_action(const call& c, int32_t i) {
  if (c.o.kind == VNP_ATSPI_ITEM) return item_action(c.o, i);
  const int32_t code = c.node != nullptr ? action_at(c.node, i) : 0;
  return code != 0 ? action_name(code) : nullptr;
}

int32_t action_count(const call& c) {
  int32_t count = 0;
  while (nth_action(c, count) != nullptr) count++;
  return count;
}

DBusMessage* action_text(call& c, bool name) {
  int32_t i;
  if (!args(c, DBUS_TYPE_INT32, &i)) return error(c, kInvalidArgs, "index");
  const char* text = nth_action(c, i);
  return reply_with(c, [&](DBusMessageIter* it) { put_s(it, name && text != nullptr ? text : ""); });
}

DBusMessage* get_action_name(call& c) { return action_text(c, true); }
DBusMessage* get_action_blank(call& c) { return action_text(c, false); }

DBusMessage* get_actions(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) {
    DBusMessageIter a, s;
    vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(sss)", &a);
    for (int32_t i = 0; const char* name = nth_action(c, i); i++) {
      vnp_dbus.dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
      put_s(&s, name);
      put_s(&s, "");
      put_s(&s, "");
      vnp_dbus.dbus_message_iter_close_container(&a, &s);
    }
    vnp_dbus.dbus_message_iter_close_container(it, &a);
  });
}

DBusMessage* do_action(call& c) {
  int32_t i;
  if (!args(c, DBUS_TYPE_INT32, &i)) return error(c, kInvalidArgs, "index");
  if (c.o.kind == VNP_ATSPI_ITEM)
    return item_answer(
        c, item_action(c.o, i) != nullptr ? vnp_atspi_control_items(c.o)->do_action(c.o.control, c.o.item, i) : 0);
  const int32_t code = action_at(c.node, i);
  const bool ok = code != 0 && request(c, c.o.id, code);
  return reply_with(c, [&](DBusMessageIter* it) { put_b(it, ok); });
}

}  // namespace vnp_atspi_calls
