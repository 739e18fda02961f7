// What the files answering tools' calls on the objects share: the call
// being answered, the interfaces' names and AT-SPI's numbers, writing a
// reply, and what an object is, has and offers.  atspi_objects.cpp keeps the
// objects, Accessible, the properties and the one table every call is
// dispatched by; Component, Action and Selection have a file each.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "desktop/atspi.h"
#include "desktop/backend.h"

namespace vnp_atspi_calls {

inline constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
inline constexpr char kComponent[] = "org.a11y.atspi.Component";
inline constexpr char kAction[] = "org.a11y.atspi.Action";
inline constexpr char kValue[] = "org.a11y.atspi.Value";
inline constexpr char kSelection[] = "org.a11y.atspi.Selection";
inline constexpr char kApplication[] = "org.a11y.atspi.Application";
inline constexpr char kText[] = "org.a11y.atspi.Text";
inline constexpr char kEditableText[] = "org.a11y.atspi.EditableText";
inline constexpr char kCache[] = "org.a11y.atspi.Cache";
inline constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
inline constexpr char kUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kFailed[] = "org.freedesktop.DBus.Error.Failed";
inline constexpr char kCacheItem[] = "((so)(so)(so)iiassusau)";

// AT-SPI's numbers.
enum : uint32_t { ROLE_APPLICATION = 75, ROLE_FRAME = 23, ROLE_FILLER = 20 };
enum : uint32_t {
  S_ACTIVE = 1,
  S_CHECKED = 4,
  S_COLLAPSED = 5,
  S_DEFUNCT = 6,
  S_ENABLED = 8,
  S_EXPANDABLE = 9,
  S_EXPANDED = 10,
  S_FOCUSABLE = 11,
  S_FOCUSED = 12,
  S_ICONIFIED = 15,
  S_SELECTABLE = 22,
  S_SELECTED = 23,
  S_SENSITIVE = 24,
  S_SHOWING = 25,
  S_VISIBLE = 30,
  S_CHECKABLE = 41,
  S_READ_ONLY = 43,
};
enum : uint32_t { COORD_SCREEN = 0, COORD_WINDOW = 1, COORD_PARENT = 2 };
enum : uint32_t { LAYER_WIDGET = 3, LAYER_WINDOW = 7 };
enum : int32_t { kActionFocus = 1, kActionSelect = 5, kActionSetValue = 8 };

// A node's actions in the order tools list them (the default one first).
struct action_entry {
  int32_t code;
  const char* name;
};
inline constexpr action_entry kActions[] = {{2, "Press"},  {6, "Expand"},    {7, "Collapse"},
                                            {5, "Select"}, {3, "Increment"}, {4, "Decrement"}};

struct call {
  vnp_atspi_thread* t;
  DBusMessage* m;
  vnp_atspi_object o;
  const vnp_access_table* tree;  // the window's tree, or null
  const vnp_access_node* node;   // a node object's node, null when it vanished
};

inline bool is_node(const call& c) { return c.o.kind == VNP_ATSPI_NODE; }

inline DBusMessage* reply(const call& c) { return vnp_dbus.dbus_message_new_method_return(c.m); }
inline DBusMessage* error(const call& c, const char* name, const char* text) {
  return vnp_dbus.dbus_message_new_error(c.m, name, text);
}

inline void put(DBusMessageIter* it, int type, const void* v) { vnp_dbus.dbus_message_iter_append_basic(it, type, v); }
inline void put_s(DBusMessageIter* it, const char* s) { put(it, DBUS_TYPE_STRING, &s); }
inline void put_i(DBusMessageIter* it, int32_t v) { put(it, DBUS_TYPE_INT32, &v); }
inline void put_u(DBusMessageIter* it, uint32_t v) { put(it, DBUS_TYPE_UINT32, &v); }
inline void put_d(DBusMessageIter* it, double v) { put(it, DBUS_TYPE_DOUBLE, &v); }
inline void put_b(DBusMessageIter* it, bool v) {
  dbus_bool_t b = v ? TRUE : FALSE;
  put(it, DBUS_TYPE_BOOLEAN, &b);
}
inline void put_text(DBusMessageIter* it, const char16_t* text) {
  char* s = text != nullptr ? vnp_utf8_from_utf16(text) : nullptr;
  put_s(it, s != nullptr ? s : "");
  free(s);
}

inline void put_raw_ref(DBusMessageIter* it, const char* name, const char* path) {
  DBusMessageIter s;
  vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s);
  put_s(&s, name);
  put(&s, DBUS_TYPE_OBJECT_PATH, &path);
  vnp_dbus.dbus_message_iter_close_container(it, &s);
}

// A method's message with one value of a type: a reply, or null when the
// arguments do not match.
template <typename F>
inline DBusMessage* reply_with(const call& c, F&& append) {
  DBusMessage* r = reply(c);
  if (r == nullptr) return nullptr;
  DBusMessageIter it;
  vnp_dbus.dbus_message_iter_init_append(r, &it);
  append(&it);
  return r;
}

// Reads the leading basic arguments of the call.
inline bool args(const call& c, int type, void* a, void* b = nullptr, void* d = nullptr) {
  DBusMessageIter it;
  void* outs[3] = {a, b, d};
  const int types[3] = {type, DBUS_TYPE_INT32, DBUS_TYPE_UINT32};
  if (!vnp_dbus.dbus_message_iter_init(c.m, &it)) return false;
  for (int i = 0; i < 3 && outs[i] != nullptr; i++) {
    if (vnp_dbus.dbus_message_iter_get_arg_type(&it) != types[i]) return false;
    vnp_dbus.dbus_message_iter_get_basic(&it, outs[i]);
    vnp_dbus.dbus_message_iter_next(&it);
  }
  return true;
}

// ---- What the objects are and have (atspi_objects.cpp) ----------------------------

vnp_atspi_object app_object();
const vnp_access_node* find_node(const vnp_access_table* t, int32_t id);
void put_ref(vnp_atspi_thread* t, DBusMessageIter* it, const vnp_atspi_object* o);
// The name of a control's item's index-th action, or null.
const char* item_action(const vnp_atspi_object& o, int32_t index);
bool client_screen(vnp_hwnd h, vnp_rect* r);
// On the screen; false (zero extents) for what is not shown.
bool screen_extents(const vnp_atspi_object& o, vnp_rect* r);
// Where coordinates of a kind start on the screen.
bool coord_origin(const vnp_atspi_object& o, uint32_t coord, vnp_point* p);
bool extents(const vnp_atspi_object& o, uint32_t coord, vnp_rect* r);
// Tools ask; the program acts when the request is delivered.
bool request(const call& c, int32_t id, int32_t code);
// What an item's control does for it; a disabled control refuses with an
// error, as a refusal is no answer to what was asked.
DBusMessage* item_answer(call& c, int r);

// ---- Component (atspi_component.cpp) ------------------------------------------------

DBusMessage* get_extents(call& c);
DBusMessage* get_position(call& c);
DBusMessage* get_size(call& c);
DBusMessage* contains(call& c);
DBusMessage* get_accessible_at_point(call& c);
DBusMessage* get_layer(call& c);
DBusMessage* get_mdi_z_order(call& c);
DBusMessage* get_alpha(call& c);
DBusMessage* scroll_to(call& c);
DBusMessage* grab_focus(call& c);

// ---- Action (atspi_action.cpp) ------------------------------------------------------

int32_t action_count(const call& c);
DBusMessage* get_action_name(call& c);
DBusMessage* get_action_blank(call& c);
DBusMessage* get_actions(call& c);
DBusMessage* do_action(call& c);

// ---- Selection (atspi_selection.cpp) ------------------------------------------------

int32_t selected_count(const call& c);
DBusMessage* get_selected_child(call& c);
DBusMessage* select_child(call& c);
DBusMessage* is_child_selected(call& c);
DBusMessage* refuse(call& c);
DBusMessage* deselect_child(call& c);
DBusMessage* deselect_selected_child(call& c);

}  // namespace vnp_atspi_calls
