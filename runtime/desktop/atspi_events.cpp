// The classic desktop's events about a tree, told to tools as the signals of
// the accessibility bus: children, properties, states, bounds, focus and
// announcements.
#include <cstdlib>
#include <cstring>

#include "desktop/atspi.h"
#include "desktop/backend.h"

namespace {

// Turns one numbered event about a node into bus signals. vnp_atspi_event looks the node up in the
// provider's present and previous tables, since a new node is only in the first and a destroyed
// one only in the second, and picks the helper that describes the change. The helpers for object
// events all send through vnp_atspi_signal, which builds the common message body, while
// cache_changed builds its own message for the cache path. Nothing is remembered between events.
constexpr char kEventObject[] = "org.a11y.atspi.Event.Object";
constexpr char kCache[] = "org.a11y.atspi.Cache";
enum : int32_t { kPolite = 1 };

// The states a change is told of, by name.
struct state_name {
  // A bit position over two 32-bit words, not a mask: 41 is bit 9 of the second word.
  uint32_t bit;
  const char* name;
};
// Focused and selected are left out because they have events of their own in vnp_atspi_event. A
// state added here is compared and told by states_changed without further code.
constexpr state_name kStateNames[] = {
    {4, "checked"},     {5, "collapsed"},  {8, "enabled"},  {9, "expandable"}, {10, "expanded"},  {11, "focusable"},
    {22, "selectable"}, {24, "sensitive"}, {25, "showing"}, {30, "visible"},   {41, "checkable"}, {43, "read-only"},
};

bool bit_of(const uint32_t words[2], uint32_t bit) { return (words[bit / 32] >> (bit % 32)) & 1; }

const vnp_access_node* find(const vnp_access_table* t, int32_t id) {
  const int32_t i = vnp_access_find(t, id);
  return i >= 0 ? &t->nodes[i] : nullptr;
}

void put_ref_data(DBusMessageIter* v, const void* o) {
  vnp_atspi_append_ref(v, static_cast<const vnp_atspi_object*>(o));
}

// The append call wants the address of the value, which for a string is the address of the
// pointer.
void put_string_data(DBusMessageIter* v, const void* arg) {
  const char* text = static_cast<const char*>(arg);
  vnp_dbus.dbus_message_iter_append_basic(v, DBUS_TYPE_STRING, &text);
}

// The reference is built from the id alone, so it also works for a child that has already left the
// present table.
void children_changed(vnp_atspi_thread* t, vnp_atspi_window* w, int32_t parent, const char* how, int32_t index,
                      int32_t id) {
  const vnp_atspi_object child = vnp_atspi_node(w, id);
  vnp_atspi_signal(t, vnp_atspi_node(w, parent), "ChildrenChanged", how, index, 0, put_ref_data, &child, "(so)");
}

// The cache's record of an object: a new item, or its removal.
void cache_changed(vnp_atspi_thread* t, const vnp_atspi_object& o, bool added) {
  DBusMessage* m =
      vnp_dbus.dbus_message_new_signal(kVnpAtspiCachePath, kCache, added ? "AddAccessible" : "RemoveAccessible");
  if (m == nullptr) return;
  DBusMessageIter it;
  vnp_dbus.dbus_message_iter_init_append(m, &it);
  // A new object is sent with its full record, read from its present state. A removed one can no
  // longer be described, so only its reference goes out.
  if (added)
    vnp_atspi_append_cache_item(&it, o);
  else
    vnp_atspi_append_ref(&it, &o);
  // The connection takes its own hold on a message it queues, so the reference made here is
  // dropped right after.
  vnp_dbus.dbus_connection_send(t->c, m, nullptr);
  vnp_dbus.dbus_message_unref(m);
}

// Null text and a failed conversion both go out as an empty string. The signal may read from the
// converted buffer, so that is freed last.
void text_changed(vnp_atspi_thread* t, vnp_atspi_window* w, int32_t id, const char* property, const char16_t* text) {
  char* s = text != nullptr ? vnp_utf8_from_utf16(text) : nullptr;
  const char* value = s != nullptr ? s : "";
  vnp_atspi_signal(t, vnp_atspi_node(w, id), "PropertyChange", property, 0, 0, put_string_data, value, "s");
  free(s);
}

void state_changed(vnp_atspi_thread* t, vnp_atspi_window* w, int32_t id, const char* state, bool on) {
  vnp_atspi_signal(t, vnp_atspi_node(w, id), "StateChanged", state, on ? 1 : 0, 0, nullptr, nullptr, "s");
}

// The node's own states, as a commit compares them.
void node_states(const vnp_access_node& n, uint32_t out[2]) {
  // An empty rectangle counts as off the screen, so a node that shrinks to nothing is told as no
  // longer visible and showing.
  const bool empty = n.rect.right <= n.rect.left || n.rect.bottom <= n.rect.top;
  vnp_atspi_states(static_cast<uint32_t>(n.state) | (empty ? static_cast<uint32_t>(VNP_STATE_SYSTEM_OFFSCREEN) : 0u),
                   n.role, out);
}

// Both sides are mapped to bus states before they are compared, so only what a tool can see is
// told. A node going from collapsed to expanded sends "collapsed" 0 and then "expanded" 1, but
// nothing for "expandable", which both set.
void states_changed(vnp_atspi_thread* t, vnp_atspi_window* w, const vnp_access_node& was, const vnp_access_node& now) {
  uint32_t a[2], b[2];
  node_states(was, a);
  node_states(now, b);
  for (const state_name& s : kStateNames)
    if (bit_of(a, s.bit) != bit_of(b, s.bit)) state_changed(t, w, now.id, s.name, bit_of(b, s.bit));
}

void bounds_changed(vnp_atspi_thread* t, vnp_atspi_window* w, int32_t id) {
  vnp_rect r{0, 0, 0, 0};
  // A node without a place on the screen still sends the signal, with zero bounds.
  if (!w->provider->screen_rect(w->root, id, &r)) r = {0, 0, 0, 0};
  vnp_atspi_signal(
      t, vnp_atspi_node(w, id), "BoundsChanged", "", 0, 0,
      [](DBusMessageIter* v, const void* arg) {
        const auto* r = static_cast<const vnp_rect*>(arg);
        // Position and size go out, not corners: {10, 20, 110, 50} is sent as 10, 20, 100, 30.
        const int32_t values[4] = {r->left, r->top, r->right - r->left, r->bottom - r->top};
        DBusMessageIter s;
        vnp_dbus.dbus_message_iter_open_container(v, DBUS_TYPE_STRUCT, nullptr, &s);
        for (int32_t x : values) vnp_dbus.dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &x);
        vnp_dbus.dbus_message_iter_close_container(v, &s);
      },
      &r, "(iiii)");
}

// The children of `parent` in table order; their number.
int32_t children_of(const vnp_access_table* t, int32_t parent, int32_t* ids) {
  // The caller's array needs room for every node in the table, as nothing here limits n.
  int32_t n = 0;
  for (int32_t i = 0; i < t->count; i++)
    if (t->nodes[i].parent == parent) ids[n++] = t->nodes[i].id;
  return n;
}

int32_t position(const int32_t* ids, int32_t n, int32_t id) {
  for (int32_t i = 0; i < n; i++)
    if (ids[i] == id) return i;
  return -1;
}

// Each child that left the parent or moved within it is removed where it
// was; each that joined (from another parent) or moved is added where it is.
// New and vanished nodes were told of already.
void reordered(vnp_atspi_thread* t, vnp_atspi_window* w, const vnp_access_table* was, const vnp_access_table* now,
               int32_t parent) {
  int32_t before[kVnpAccessNodes], after[kVnpAccessNodes];
  // Going from A, B, C to B, A, C sends remove 0 for A, remove 1 for B, add 0 for B and add 1 for
  // A; C is silent. Removal indices refer to the old order and are not shifted by earlier
  // removals.
  const int32_t nb = children_of(was, parent, before), na = children_of(now, parent, after);
  for (int32_t i = 0; i < nb; i++) {
    const int32_t j = position(after, na, before[i]);
    if (j != i && vnp_access_find(now, before[i]) >= 0) children_changed(t, w, parent, "remove", i, before[i]);
  }
  for (int32_t j = 0; j < na; j++) {
    const int32_t i = position(before, nb, after[j]);
    if (i != j && vnp_access_find(was, after[j]) >= 0) children_changed(t, w, parent, "add", j, after[j]);
  }
}

}  // namespace

// The signature must be that of the value data writes into the variant. Without data an empty
// string is written, so the signature must then be "s".
void vnp_atspi_signal(vnp_atspi_thread* t, const vnp_atspi_object& on, const char* member, const char* detail,
                      int32_t detail1, int32_t detail2, void (*data)(DBusMessageIter* v, const void* arg),
                      const void* arg, const char* signature) {
  char path[128];
  vnp_atspi_path(on, path, sizeof path);
  DBusMessage* m = vnp_dbus.dbus_message_new_signal(path, kEventObject, member);
  if (m == nullptr) return;
  DBusMessageIter it, v, props;
  vnp_dbus.dbus_message_iter_init_append(m, &it);
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &detail);
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &detail1);
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &detail2);
  vnp_dbus.dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, signature, &v);
  if (data != nullptr) {
    data(&v, arg);
  } else {
    const char* empty = "";
    vnp_dbus.dbus_message_iter_append_basic(&v, DBUS_TYPE_STRING, &empty);
  }
  vnp_dbus.dbus_message_iter_close_container(&it, &v);
  // The body ends with a property dictionary, which has to be there even when empty.
  vnp_dbus.dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &props);
  vnp_dbus.dbus_message_iter_close_container(&it, &props);
  vnp_dbus.dbus_connection_send(t->c, m, nullptr);
  vnp_dbus.dbus_message_unref(m);
}

void vnp_atspi_event(vnp_atspi_thread* t, vnp_atspi_window* w, uint32_t event, int32_t id) {
  const vnp_access_table* now = w->provider->tree(w->root);
  const vnp_access_table* was = w->provider->previous(w->root);
  const vnp_access_node* n = find(now, id);
  switch (event) {
    case VNP_EVENT_OBJECT_CREATE:
      if (n == nullptr) return;
      children_changed(t, w, n->parent, "add", vnp_atspi_index_in(now, id), id);
      cache_changed(t, vnp_atspi_node(w, id), true);
      return;
    case VNP_EVENT_OBJECT_DESTROY:
      // The parent and index come from the previous table, the last one that holds the node.
      if (const vnp_access_node* o = find(was, id)) {
        children_changed(t, w, o->parent, "remove", vnp_atspi_index_in(was, id), id);
        cache_changed(t, vnp_atspi_node(w, id), false);
      }
      return;
    case VNP_EVENT_OBJECT_NAMECHANGE:
      if (n != nullptr) text_changed(t, w, id, "accessible-name", n->name);
      return;
    case VNP_EVENT_OBJECT_DESCRIPTIONCHANGE:
      if (n != nullptr) text_changed(t, w, id, "accessible-description", n->description);
      return;
    case VNP_EVENT_OBJECT_VALUECHANGE:
      if (n != nullptr) text_changed(t, w, id, "accessible-value", n->value_text);
      return;
    case VNP_EVENT_OBJECT_SELECTIONADD:
    case VNP_EVENT_OBJECT_SELECTIONREMOVE:
      state_changed(t, w, id, "selected", event == VNP_EVENT_OBJECT_SELECTIONADD);
      return;
    case VNP_EVENT_OBJECT_STATECHANGE:
      // A node missing from either table has nothing to be compared with and sends no states.
      if (const vnp_access_node* o = find(was, id); o != nullptr && n != nullptr) states_changed(t, w, *o, *n);
      return;
    case VNP_EVENT_OBJECT_LOCATIONCHANGE: bounds_changed(t, w, id); return;
    case VNP_EVENT_OBJECT_REORDER: reordered(t, w, was, now, id); return;
    case VNP_EVENT_OBJECT_FOCUS: state_changed(t, w, id, "focused", true); return;
    default: return;
  }
}

// Text that cannot be converted is dropped, not announced as empty.
void vnp_atspi_announce(vnp_atspi_thread* t, vnp_atspi_window* w, int32_t id, const char16_t* text) {
  char* s = vnp_utf8_from_utf16(text);
  if (s == nullptr) return;
  vnp_atspi_signal(t, vnp_atspi_node(w, id), "Announcement", "", kPolite, 0, put_string_data, s, "s");
  free(s);
}
