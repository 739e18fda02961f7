// The objects of a thread's application on the accessibility bus: what
// each is, has and offers, Accessible, Value, Application and the Cache, the
// properties, and the one table that dispatches every method tools call
// (Component, Action and Selection answer in files of their own).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/atspi_call.h"
#include "platform/process.h"

namespace vnp_atspi_calls {

// Answers the method calls tools make on a thread's objects. vnp_atspi_handle resolves the
// message's path to an object, notes its tree and node on the call, and passes it to answer, which
// picks a handler from kMethods if the object offers that interface. An object is a small value of
// kind, window and ids, so what it names is looked up again at each use and may be gone by then.
// Parent, index and child lookups are separate functions that must agree on one order: nodes or
// items first, then controls.
struct role_entry {
  int32_t msaa;
  uint32_t atspi;
  const char* name;
};
// Searched both ways: role_of goes by the first column, role_name by the second. A role missing
// here is reported as number 0 by role_number.
constexpr role_entry kRoles[] = {
    {VNP_ROLE_SYSTEM_GROUPING, 99, "grouping"},
    {VNP_ROLE_SYSTEM_STATICTEXT, 116, "static"},
    {VNP_ROLE_SYSTEM_PUSHBUTTON, 43, "push button"},
    {VNP_ROLE_SYSTEM_CHECKBUTTON, 7, "check box"},
    {VNP_ROLE_SYSTEM_RADIOBUTTON, 44, "radio button"},
    {VNP_ROLE_SYSTEM_SLIDER, 51, "slider"},
    {VNP_ROLE_SYSTEM_PROGRESSBAR, 42, "progress bar"},
    {VNP_ROLE_SYSTEM_PAGETAB, 37, "page tab"},
    {VNP_ROLE_SYSTEM_LIST, 98, "list box"},
    {VNP_ROLE_SYSTEM_OUTLINE, 65, "tree"},
    {VNP_ROLE_SYSTEM_TABLE, 55, "table"},
    {VNP_ROLE_SYSTEM_LISTITEM, 32, "list item"},
    {VNP_ROLE_SYSTEM_OUTLINEITEM, 91, "tree item"},
    {VNP_ROLE_SYSTEM_ROW, 90, "table row"},
    {VNP_ROLE_SYSTEM_STATUSBAR, 54, "status bar"},
    {VNP_ROLE_SYSTEM_CELL, 56, "table cell"},
};

// Containers, the only nodes with children, offer Selection.
constexpr int32_t kContainers[] = {
    VNP_ROLE_SYSTEM_GROUPING, VNP_ROLE_SYSTEM_TABLE,       VNP_ROLE_SYSTEM_ROW,     VNP_ROLE_SYSTEM_LIST,
    VNP_ROLE_SYSTEM_OUTLINE,  VNP_ROLE_SYSTEM_OUTLINEITEM, VNP_ROLE_SYSTEM_PAGETAB,
};

// One state bit each.
struct state_entry {
  uint32_t msaa;
  uint32_t atspi;
};
// A bit may have several rows, as a state can imply another: expanded and collapsed each also give
// expandable. Checked gives checkable too, but an unchecked box has no bit to map, so
// vnp_atspi_states adds checkable by role.
constexpr state_entry kStates[] = {
    {VNP_STATE_SYSTEM_FOCUSABLE, S_FOCUSABLE}, {VNP_STATE_SYSTEM_FOCUSED, S_FOCUSED},
    {VNP_STATE_SYSTEM_CHECKED, S_CHECKED},     {VNP_STATE_SYSTEM_CHECKED, S_CHECKABLE},
    {VNP_STATE_SYSTEM_SELECTED, S_SELECTED},   {VNP_STATE_SYSTEM_SELECTABLE, S_SELECTABLE},
    {VNP_STATE_SYSTEM_EXPANDED, S_EXPANDED},   {VNP_STATE_SYSTEM_EXPANDED, S_EXPANDABLE},
    {VNP_STATE_SYSTEM_COLLAPSED, S_COLLAPSED}, {VNP_STATE_SYSTEM_COLLAPSED, S_EXPANDABLE},
    {VNP_STATE_SYSTEM_READONLY, S_READ_ONLY},
};

// Bit 33 lands in the second word as 1 << 1.
void set_bit(uint32_t out[2], uint32_t bit) { out[bit / 32] |= 1u << (bit % 32); }

const role_entry* role_of(int32_t msaa) {
  for (const role_entry& r : kRoles)
    if (r.msaa == msaa) return &r;
  return nullptr;
}

bool container(int32_t role) {
  for (int32_t c : kContainers)
    if (c == role) return true;
  return false;
}

// ---- Objects and their relations ----------------------------------------------

vnp_atspi_object app_object() { return {VNP_ATSPI_APP, nullptr, 0}; }

// The result points into the table itself, so it is good only as long as that table is.
const vnp_access_node* find_node(const vnp_access_table* t, int32_t id) {
  const int32_t i = vnp_access_find(t, id);
  return i >= 0 ? &t->nodes[i] : nullptr;
}

// The nodes whose parent is `parent` (0: the client's), in table order.
int32_t node_children(const vnp_access_table* t, int32_t parent, int32_t index, int32_t* found) {
  // Counts and finds in one pass. An index of -1 with a null found only counts; when the index is
  // past the end, found keeps the value the caller gave it. A null table has no children.
  int32_t n = 0;
  for (int32_t i = 0; t != nullptr && i < t->count; i++) {
    if (t->nodes[i].parent != parent) continue;
    if (n == index && found != nullptr) *found = t->nodes[i].id;
    n++;
  }
  return n;
}

// False for the application, whose parent lies outside this process, and for a node or item that
// is gone.
bool parent_of(const vnp_atspi_object& o, vnp_atspi_object* out) {
  switch (o.kind) {
    case VNP_ATSPI_FRAME: *out = app_object(); return true;
    case VNP_ATSPI_CLIENT: *out = {VNP_ATSPI_FRAME, o.w, 0}; return true;
    case VNP_ATSPI_NODE: {
      const vnp_access_node* n = find_node(vnp_atspi_tree(o.w), o.id);
      if (n == nullptr) return false;
      *out = vnp_atspi_node(o.w, n->parent);
      return true;
    }
    case VNP_ATSPI_CONTROL: *out = vnp_atspi_control_parent(o); return out->kind != VNP_ATSPI_NONE;
    case VNP_ATSPI_ITEM: {
      if (!vnp_atspi_item_live(o)) return false;
      // A key of 0 means the item is at the top level, so its parent is the control itself.
      const uint64_t up = vnp_atspi_control_items(o)->parent(o.control, o.item);
      *out = {up != 0 ? VNP_ATSPI_ITEM : VNP_ATSPI_CONTROL, o.w, 0, o.control, up};
      return true;
    }
    default: return false;
  }
}

// A live control's items, 0 for none.
int32_t item_count(const vnp_atspi_object& control) {
  const vnp_atspi_items* items = vnp_atspi_control_items(control);
  // Parent 0 asks for the top level only: a tree view with 2 roots and 5 items below them counts
  // 2.
  return items != nullptr ? items->count(control.control, 0) : 0;
}

int32_t index_in_parent(vnp_atspi_thread* t, const vnp_atspi_object& o) {
  switch (o.kind) {
    // The window's place in the thread's array, so o.w must point into t->windows.
    case VNP_ATSPI_FRAME: return static_cast<int32_t>(o.w - t->windows);
    case VNP_ATSPI_CLIENT: return 0;
    case VNP_ATSPI_NODE: return vnp_atspi_index_in(vnp_atspi_tree(o.w), o.id);
    case VNP_ATSPI_CONTROL: {
      // Controls come after the tree's nodes or their parent control's items.
      const int32_t i = vnp_atspi_control_index(o);
      const vnp_atspi_object p = vnp_atspi_control_parent(o);
      if (i < 0 || p.kind == VNP_ATSPI_NONE) return -1;
      // With 3 top-level nodes in the client, its second control (i = 1) has index 4.
      // vnp_atspi_child subtracts the same base to get back from index to control, so the two have
      // to change together.
      return (p.kind == VNP_ATSPI_CLIENT ? node_children(vnp_atspi_tree(o.w), 0, -1, nullptr) : item_count(p)) + i;
    }
    case VNP_ATSPI_ITEM: return vnp_atspi_item_live(o) ? vnp_atspi_control_items(o)->index(o.control, o.item) : -1;
    default: return -1;
  }
}

void put_ref(vnp_atspi_thread* t, DBusMessageIter* it, const vnp_atspi_object* o) {
  char path[128];
  // A missing object is still a well-formed reference, to the null path, so replies keep their
  // signature.
  if (o == nullptr) {
    put_raw_ref(it, t->unique, kVnpAtspiNullPath);
    return;
  }
  vnp_atspi_path(*o, path, sizeof path);
  put_raw_ref(it, t->unique, path);
}

void put_parent(vnp_atspi_thread* t, DBusMessageIter* it, const vnp_atspi_object& o) {
  vnp_atspi_object p;
  // The application hangs below the registry's root, which is on another connection, so the
  // reference carries the registry's name in place of this thread's.
  if (o.kind == VNP_ATSPI_APP)
    put_raw_ref(it, kVnpAtspiRegistry, kVnpAtspiRootPath);
  else
    put_ref(t, it, parent_of(o, &p) ? &p : nullptr);
}

void put_name(DBusMessageIter* it, const vnp_atspi_object& o) {
  if (o.kind == VNP_ATSPI_APP) {
    put_s(it, vnp_program_short_name());
  } else if (o.kind == VNP_ATSPI_NODE) {
    const vnp_access_node* n = find_node(vnp_atspi_tree(o.w), o.id);
    put_text(it, n != nullptr ? n->name : nullptr);
  } else if (o.kind == VNP_ATSPI_CONTROL || o.kind == VNP_ATSPI_ITEM) {
    char16_t* name = o.kind == VNP_ATSPI_CONTROL ? vnp_atspi_control_name(o)
                     : vnp_atspi_item_live(o)    ? vnp_atspi_control_items(o)->name(o.control, o.item)
                                                 : nullptr;
    put_text(it, name);
    // Both name sources hand over a buffer to be freed here, or null, which free accepts.
    free(name);
  } else {
    char16_t title[1025];
    // A negative answer means there is no title to read, and the buffer is then not looked at.
    put_text(it, vnp_window_title(o.w->hwnd, title, 1025) >= 0 ? title : nullptr);
  }
}

uint32_t role_number(const vnp_atspi_object& o) {
  switch (o.kind) {
    case VNP_ATSPI_APP: return ROLE_APPLICATION;
    case VNP_ATSPI_FRAME: return ROLE_FRAME;
    case VNP_ATSPI_CLIENT: return ROLE_FILLER;
    case VNP_ATSPI_CONTROL:
      // Edits are asked first, since they choose their own role.
      return vnp_atspi_is_edit(o.control) ? vnp_atspi_edit_role(o.control) : vnp_atspi_control_role(o);
    case VNP_ATSPI_ITEM: return vnp_atspi_item_live(o) ? vnp_atspi_control_items(o)->role : 0;
    default: {
      const vnp_access_node* n = find_node(vnp_atspi_tree(o.w), o.id);
      const role_entry* r = n != nullptr ? role_of(n->role) : nullptr;
      return r != nullptr ? r->atspi : 0;
    }
  }
}

const char* role_name(uint32_t role) {
  if (role == ROLE_APPLICATION) return "application";
  if (role == ROLE_FRAME) return "frame";
  if (role == ROLE_FILLER) return "filler";
  // Names from the control and edit code win over kRoles when a number is known to both.
  if (const char* control = vnp_atspi_control_role_name(role)) return control;
  if (const char* edit = vnp_atspi_edit_role_name(role)) return edit;
  for (const role_entry& r : kRoles)
    if (r.atspi == role) return r.name;
  return "invalid";
}

// A minimized window can still carry the visible style, so both are asked.
bool window_shown(vnp_hwnd h) { return vnp_window_visible(h) && !vnp_window_minimized(h); }

void state_words(const vnp_atspi_object& o, uint32_t out[2]) {
  out[0] = out[1] = 0;
  if (o.kind == VNP_ATSPI_APP) return;
  const vnp_atspi_window* w = o.w;
  if (o.kind == VNP_ATSPI_CONTROL || o.kind == VNP_ATSPI_ITEM) {
    // A vanished object has the defunct state and no other.
    if (o.kind == VNP_ATSPI_CONTROL ? !vnp_atspi_control_live(o) : !vnp_atspi_item_live(o)) {
      set_bit(out, S_DEFUNCT);
      return;
    }
    const vnp_atspi_items* items = o.kind == VNP_ATSPI_ITEM ? vnp_atspi_control_items(o) : nullptr;
    // This call clears the words before it fills them, so the extra states of items and edits must
    // be added after it.
    vnp_atspi_states(items != nullptr ? items->state(o.control, o.item) : vnp_atspi_control_state(o), 0, out);
    if (items != nullptr && items->more_states != nullptr) items->more_states(o.control, o.item, out);
    if (o.kind == VNP_ATSPI_CONTROL && vnp_atspi_is_edit(o.control)) vnp_atspi_edit_states(o.control, out);
    return;
  }
  // A frame has no entry in the provider's tree, so its states come from the window alone.
  if (o.kind == VNP_ATSPI_FRAME || w->root == nullptr) {
    // A client area without a tree yet still takes the focus.
    const uint32_t focusable = o.kind == VNP_ATSPI_CLIENT ? VNP_STATE_SYSTEM_FOCUSABLE : 0;
    vnp_atspi_states((window_shown(w->hwnd) ? 0 : VNP_STATE_SYSTEM_INVISIBLE) | focusable, 0, out);
    if (o.kind == VNP_ATSPI_FRAME && vnp_active() == w->hwnd) set_bit(out, S_ACTIVE);
    if (o.kind == VNP_ATSPI_FRAME && vnp_window_minimized(w->hwnd)) set_bit(out, S_ICONIFIED);
    return;
  }
  const vnp_access_node* n = o.kind == VNP_ATSPI_NODE ? find_node(w->provider->tree(w->root), o.id) : nullptr;
  if (o.kind == VNP_ATSPI_NODE && n == nullptr) {
    set_bit(out, S_DEFUNCT);
    return;
  }
  // The client has no node and passes role 0, which adds no checkable state.
  vnp_atspi_states(w->provider->state(w->root, o.id), n != nullptr ? n->role : 0, out);
}

bool has_actions(const vnp_access_node* n) {
  // Action codes start at 1 while the node's bits start at 0: code 3 is tested as 1 << 2.
  for (const action_entry& a : kActions)
    if (n->actions & (1 << (a.code - 1))) return true;
  return false;
}

// The name of a control's item's index-th action, or null.
const char* item_action(const vnp_atspi_object& o, int32_t index) {
  // Null also when the control's table has no action_name at all, as for list box rows. interfaces
  // relies on this to leave out Action.
  const vnp_atspi_items* items = vnp_atspi_item_live(o) ? vnp_atspi_control_items(o) : nullptr;
  return items != nullptr && items->action_name != nullptr ? items->action_name(o.control, o.item, index) : nullptr;
}

bool has_value(const vnp_access_node* n) {
  // Sliders and progress bars have a value by role; another node has one only if it takes the
  // set-value action.
  return n->role == VNP_ROLE_SYSTEM_SLIDER || n->role == VNP_ROLE_SYSTEM_PROGRESSBAR ||
         (n->actions & (1 << (kActionSetValue - 1)));
}

// The interfaces an object offers.
int interfaces(const vnp_atspi_object& o, const char* out[6]) {
  // At most five entries are filled: a control can add Selection, Text and EditableText to the
  // first two, a node Action, Value and Selection. A further interface must keep within the array
  // of 6 that the callers pass.
  int n = 0;
  out[n++] = kAccessible;
  if (o.kind == VNP_ATSPI_APP) {
    out[n++] = kApplication;
    return n;
  }
  out[n++] = kComponent;
  if (o.kind == VNP_ATSPI_CONTROL && vnp_atspi_control_items(o) != nullptr) out[n++] = kSelection;
  if (o.kind == VNP_ATSPI_CONTROL && vnp_atspi_is_edit(o.control)) {
    out[n++] = kText;
    out[n++] = kEditableText;
  }
  if (o.kind == VNP_ATSPI_ITEM && item_action(o, 0) != nullptr) out[n++] = kAction;
  if (o.kind != VNP_ATSPI_NODE) return n;
  const vnp_access_node* node = find_node(vnp_atspi_tree(o.w), o.id);
  // A vanished node still offers the first two, so that a call for its states gets as far as the
  // handler.
  if (node == nullptr) return n;
  if (has_actions(node)) out[n++] = kAction;
  if (has_value(node)) out[n++] = kValue;
  if (container(node->role)) out[n++] = kSelection;
  return n;
}

// The gate for method calls and property reads alike. The Value getters use the call's node
// without a check and depend on this having said yes.
bool offers(const vnp_atspi_object& o, const char* interface) {
  const char* list[6];
  const int n = interfaces(o, list);
  for (int i = 0; i < n; i++)
    if (strcmp(list[i], interface) == 0) return true;
  return false;
}

void put_states(DBusMessageIter* it, const uint32_t words[2]) {
  DBusMessageIter a;
  // The state set travels as an array of two words, the one with bits 0 to 31 first.
  vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "u", &a);
  put_u(&a, words[0]);
  put_u(&a, words[1]);
  vnp_dbus.dbus_message_iter_close_container(it, &a);
}

void put_interfaces(DBusMessageIter* it, const vnp_atspi_object& o) {
  const char* list[6];
  const int n = interfaces(o, list);
  DBusMessageIter a;
  vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &a);
  for (int i = 0; i < n; i++) put_s(&a, list[i]);
  vnp_dbus.dbus_message_iter_close_container(it, &a);
}

// ---- Geometry ---------------------------------------------------------------------

bool client_screen(vnp_hwnd h, vnp_rect* r) {
  vnp_rect c;
  vnp_point origin{0, 0};
  // The client rectangle starts at 0, 0, so its right and bottom are the width and height. A 100
  // by 50 client area at 30, 40 on the screen gives {30, 40, 130, 90}.
  if (!window_shown(h) || !vnp_window_client_rect(h, &c) || !vnp_client_to_screen(h, &origin)) return false;
  *r = {origin.x, origin.y, origin.x + c.right, origin.y + c.bottom};
  return true;
}

// On the screen; false (zero extents) for what is not shown.
bool screen_extents(const vnp_atspi_object& o, vnp_rect* r) {
  const vnp_atspi_window* w = o.w;
  switch (o.kind) {
    case VNP_ATSPI_FRAME: return window_shown(w->hwnd) && vnp_window_rect(w->hwnd, r);
    case VNP_ATSPI_CLIENT: return client_screen(w->hwnd, r);
    case VNP_ATSPI_NODE: return w->root != nullptr && w->provider->screen_rect(w->root, o.id, r);
    case VNP_ATSPI_CONTROL:
      // The window rectangle alone would not do, since a hidden control has one too.
      return vnp_atspi_control_live(o) && !(vnp_atspi_control_state(o) & VNP_STATE_SYSTEM_INVISIBLE) &&
             vnp_window_rect(o.control, r);
    case VNP_ATSPI_ITEM: return vnp_atspi_item_live(o) && vnp_atspi_control_items(o)->screen_rect(o.control, o.item, r);
    default: return false;
  }
}

// Where coordinates of a kind start on the screen.
bool coord_origin(const vnp_atspi_object& o, uint32_t coord, vnp_point* p) {
  *p = {0, 0};
  vnp_rect r;
  if (coord == COORD_SCREEN) return true;
  // Window coordinates start at the client area's corner, not at the frame's.
  if (coord == COORD_WINDOW) {
    if (!client_screen(o.w->hwnd, &r)) return false;
  } else {
    // Every other kind of coordinate is taken as relative to the parent, which must itself be
    // shown to give an origin.
    vnp_atspi_object parent;
    if (!parent_of(o, &parent) || !screen_extents(parent, &r)) return false;
  }
  *p = {r.left, r.top};
  return true;
}

// Moves a screen rectangle to the asked origin: {130, 90, 180, 110} with origin 30, 40 becomes
// {100, 50, 150, 70}. On failure the rectangle is zeroed, so callers may send it without looking
// at the result.
bool extents(const vnp_atspi_object& o, uint32_t coord, vnp_rect* r) {
  vnp_point origin;
  if (o.kind == VNP_ATSPI_APP || !screen_extents(o, r) || !coord_origin(o, coord, &origin)) {
    *r = {0, 0, 0, 0};
    return false;
  }
  *r = {r->left - origin.x, r->top - origin.y, r->right - origin.x, r->bottom - origin.y};
  return true;
}

// ---- Accessible --------------------------------------------------------------------

DBusMessage* get_child_at_index(call& c) {
  int32_t i;
  vnp_atspi_object child;
  if (!args(c, DBUS_TYPE_INT32, &i)) return error(c, kInvalidArgs, "index");
  const bool found = vnp_atspi_child(c.o, i, &child);
  // An index without a child is no error: the reply is the null reference.
  return reply_with(c, [&](DBusMessageIter* it) { put_ref(c.t, it, found ? &child : nullptr); });
}

DBusMessage* get_children(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) {
    DBusMessageIter a;
    vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(so)", &a);
    const int32_t n = vnp_atspi_child_count(c.o);
    vnp_atspi_object child;
    // A child that can no longer be had is left out, so the array may be shorter than the count
    // read before the loop.
    for (int32_t i = 0; i < n; i++)
      if (vnp_atspi_child(c.o, i, &child)) put_ref(c.t, &a, &child);
    vnp_dbus.dbus_message_iter_close_container(it, &a);
  });
}

DBusMessage* get_index_in_parent(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) { put_i(it, index_in_parent(c.t, c.o)); });
}

// Nodes have no relations and no attributes.
DBusMessage* empty_array(const call& c, const char* element) {
  // An empty array still carries its element type, so each caller has to give the right one.
  return reply_with(c, [&](DBusMessageIter* it) {
    DBusMessageIter a;
    vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, element, &a);
    vnp_dbus.dbus_message_iter_close_container(it, &a);
  });
}

DBusMessage* get_relation_set(call& c) { return empty_array(c, "(ua(so))"); }

DBusMessage* get_role(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) { put_u(it, role_number(c.o)); });
}

DBusMessage* get_role_name(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) { put_s(it, role_name(role_number(c.o))); });
}

// The one handler that answer lets through for a vanished object; state_words then reports it as
// defunct.
DBusMessage* get_state(call& c) {
  uint32_t words[2];
  state_words(c.o, words);
  return reply_with(c, [&](DBusMessageIter* it) { put_states(it, words); });
}

DBusMessage* get_attributes(call& c) { return empty_array(c, "{ss}"); }

DBusMessage* get_application(call& c) {
  const vnp_atspi_object app = app_object();
  return reply_with(c, [&](DBusMessageIter* it) { put_ref(c.t, it, &app); });
}

DBusMessage* get_interfaces(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) { put_interfaces(it, c.o); });
}

// Tools ask; the program acts when the request is delivered.
bool request(const call& c, int32_t id, int32_t code) {
  // True means only that the provider took the request, not that the program has acted on it.
  // Objects without a window or a tree get false.
  const vnp_atspi_window* w = c.o.w;
  return w != nullptr && w->root != nullptr && w->provider->act(w->root, id, code) == 0;
}

// What an item's control does for it; a disabled control refuses with an
// error, as a refusal is no answer to what was asked.
DBusMessage* item_answer(call& c, int r) {
  // Takes three answers: below 0 is the refusal, 1 is sent as true and 0 as false. A tree view's
  // do_action returns these same values.
  if (r < 0) return error(c, kFailed, "not enabled");
  return reply_with(c, [&](DBusMessageIter* it) { put_b(it, r == 1); });
}

// ---- Application and cache -----------------------------------------------------------

DBusMessage* get_locale(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) { put_s(it, ""); });
}

// Calls over a direct connection skip the bus daemon's hop both ways.
DBusMessage* get_bus_address(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) { put_s(it, vnp_atspi_direct_address(c.t)); });
}

// Goes depth first, each control before those inside it, and ends a level when
// vnp_atspi_control_at finds no more. Only controls are added, so the items of list boxes and tree
// views are not part of the cache reply.
void append_controls(DBusMessageIter* a, vnp_atspi_window* w, vnp_hwnd parent) {
  vnp_atspi_object o;
  for (int32_t i = 0; vnp_atspi_control_at(w, parent, i, &o); i++) {
    vnp_atspi_append_cache_item(a, o);
    append_controls(a, w, o.control);
  }
}

// Gives a tool the whole application in one reply: the application, then for each window its
// frame, client, nodes and controls. This is the same record that cache_changed sends for a single
// new node.
DBusMessage* get_items(call& c) {
  return reply_with(c, [&](DBusMessageIter* it) {
    DBusMessageIter a;
    vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, kCacheItem, &a);
    vnp_atspi_append_cache_item(&a, app_object());
    for (int32_t i = 0; i < c.t->count; i++) {
      vnp_atspi_window* w = &c.t->windows[i];
      vnp_atspi_append_cache_item(&a, {VNP_ATSPI_FRAME, w, 0});
      vnp_atspi_append_cache_item(&a, {VNP_ATSPI_CLIENT, w, 0});
      const vnp_access_table* t = vnp_atspi_tree(w);
      // A window whose tree does not exist yet gives null here and adds no nodes.
      for (int32_t k = 0; t != nullptr && k < t->count; k++)
        vnp_atspi_append_cache_item(&a, vnp_atspi_node(w, t->nodes[k].id));
      append_controls(&a, w, w->hwnd);
    }
    vnp_dbus.dbus_message_iter_close_container(it, &a);
  });
}

// ---- Properties ------------------------------------------------------------------------

struct property {
  const char* interface;
  const char* name;
  const char* signature;
  // Writes into a variant that is already open, so it must put exactly one value of the type in
  // signature.
  void (*get)(const call& c, DBusMessageIter* v);
};

// A getter runs only after offers has accepted its interface for the object. That is why the Value
// rows may read c.node directly, while Description, which is open to every kind of object, checks
// it for null.
const property kPropertyTable[] = {
    {kAccessible, "Name", "s", [](const call& c, DBusMessageIter* v) { put_name(v, c.o); }},
    {kAccessible, "Description", "s",
     [](const call& c, DBusMessageIter* v) { put_text(v, c.node != nullptr ? c.node->description : nullptr); }},
    {kAccessible, "Parent", "(so)", [](const call& c, DBusMessageIter* v) { put_parent(c.t, v, c.o); }},
    {kAccessible, "ChildCount", "i", [](const call& c, DBusMessageIter* v) { put_i(v, vnp_atspi_child_count(c.o)); }},
    {kAccessible, "Locale", "s", [](const call&, DBusMessageIter* v) { put_s(v, ""); }},
    {kAccessible, "AccessibleId", "s", [](const call&, DBusMessageIter* v) { put_s(v, ""); }},
    {kAccessible, "HelpText", "s", [](const call&, DBusMessageIter* v) { put_s(v, ""); }},
    {kAction, "NActions", "i", [](const call& c, DBusMessageIter* v) { put_i(v, action_count(c)); }},
    {kValue, "MinimumValue", "d",
     [](const call& c, DBusMessageIter* v) { put_d(v, static_cast<double>(c.node->minimum)); }},
    {kValue, "MaximumValue", "d",
     [](const call& c, DBusMessageIter* v) { put_d(v, static_cast<double>(c.node->maximum)); }},
    {kValue, "MinimumIncrement", "d", [](const call&, DBusMessageIter* v) { put_d(v, 1.0); }},
    {kValue, "CurrentValue", "d",
     [](const call& c, DBusMessageIter* v) { put_d(v, static_cast<double>(c.node->value)); }},
    {kValue, "Text", "s", [](const call& c, DBusMessageIter* v) { put_text(v, c.node->value_text); }},
    {kSelection, "NSelectedChildren", "i", [](const call& c, DBusMessageIter* v) { put_i(v, selected_count(c)); }},
    {kText, "CharacterCount", "i",
     [](const call& c, DBusMessageIter* v) { put_i(v, vnp_atspi_edit_count(c.o.control)); }},
    {kText, "CaretOffset", "i", [](const call& c, DBusMessageIter* v) { put_i(v, vnp_atspi_edit_caret(c.o.control)); }},
    {kApplication, "ToolkitName", "s", [](const call&, DBusMessageIter* v) { put_s(v, "vnrt"); }},
    {kApplication, "Version", "s", [](const call&, DBusMessageIter* v) { put_s(v, "1.0"); }},
    {kApplication, "AtspiVersion", "s", [](const call&, DBusMessageIter* v) { put_s(v, "2.1"); }},
    {kApplication, "Id", "i", [](const call&, DBusMessageIter* v) { put_i(v, 0); }},
};

// Used for a single property and for each entry of GetAll, so both give the same value and type.
void put_variant(const call& c, DBusMessageIter* it, const property& p) {
  DBusMessageIter v;
  vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, p.signature, &v);
  p.get(c, &v);
  vnp_dbus.dbus_message_iter_close_container(it, &v);
}

DBusMessage* properties_get(call& c) {
  const char *interface, *name;
  // The interface meant is the one named in the argument, not the message's own, so the object is
  // checked for it here.
  if (!args(c, DBUS_TYPE_STRING, &interface, nullptr) || !offers(c.o, interface)) return error(c, kInvalidArgs, "");
  DBusMessageIter it;
  vnp_dbus.dbus_message_iter_init(c.m, &it);
  // The second string is read by stepping past the first, which args has already read with
  // success.
  vnp_dbus.dbus_message_iter_next(&it);
  if (vnp_dbus.dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return error(c, kInvalidArgs, "");
  vnp_dbus.dbus_message_iter_get_basic(&it, &name);
  for (const property& p : kPropertyTable)
    if (strcmp(p.interface, interface) == 0 && strcmp(p.name, name) == 0)
      return reply_with(c, [&](DBusMessageIter* out) { put_variant(c, out, p); });
  return error(c, kInvalidArgs, "no such property");
}

DBusMessage* properties_get_all(call& c) {
  const char* interface;
  if (!args(c, DBUS_TYPE_STRING, &interface) || !offers(c.o, interface)) return error(c, kInvalidArgs, "");
  return reply_with(c, [&](DBusMessageIter* it) {
    DBusMessageIter a, e;
    vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &a);
    for (const property& p : kPropertyTable) {
      if (strcmp(p.interface, interface) != 0) continue;
      // Each property is an entry of its own holding name and variant, and has to be closed before
      // the next one is opened.
      vnp_dbus.dbus_message_iter_open_container(&a, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
      put_s(&e, p.name);
      put_variant(c, &e, p);
      vnp_dbus.dbus_message_iter_close_container(&a, &e);
    }
    vnp_dbus.dbus_message_iter_close_container(it, &a);
  });
}

// Only a value can be set (and an application's id, which is not kept).
DBusMessage* properties_set(call& c) {
  const char *interface, *name;
  DBusMessageIter it, v;
  // Each argument's type is checked before it is read, since the read stores whatever type is
  // there into the pointer given.
  if (!vnp_dbus.dbus_message_iter_init(c.m, &it) || vnp_dbus.dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING)
    return error(c, kInvalidArgs, "");
  vnp_dbus.dbus_message_iter_get_basic(&it, &interface);
  vnp_dbus.dbus_message_iter_next(&it);
  if (vnp_dbus.dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return error(c, kInvalidArgs, "");
  vnp_dbus.dbus_message_iter_get_basic(&it, &name);
  vnp_dbus.dbus_message_iter_next(&it);
  if (vnp_dbus.dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return error(c, kInvalidArgs, "");
  vnp_dbus.dbus_message_iter_recurse(&it, &v);
  // Accepted without effect, and before any check of what the object offers. Reading the id
  // afterwards still gives 0.
  if (strcmp(interface, kApplication) == 0 && strcmp(name, "Id") == 0) return reply(c);
  // Offering Value implies a node found in the window's tree, which the set_value call below
  // needs.
  if (strcmp(interface, kValue) != 0 || strcmp(name, "CurrentValue") != 0 || !offers(c.o, kValue))
    return error(c, kInvalidArgs, "read-only");
  double value;
  if (vnp_dbus.dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_DOUBLE) return error(c, kInvalidArgs, "not a number");
  vnp_dbus.dbus_message_iter_get_basic(&v, &value);
  const int r = c.o.w->provider->set_value(c.o.w->root, c.o.id, value);
  // 0 means the request was taken and -1 that the value itself was refused. Any other answer is
  // reported as a failure, not as a bad argument.
  if (r == 0) return reply(c);
  return r == -1 ? error(c, kInvalidArgs, "value refused") : error(c, kFailed, "no room for the request");
}

// ---- Dispatch ------------------------------------------------------------------------------

struct method {
  const char* interface;  // null: answered on every interface-less call too
  const char* member;
  DBusMessage* (*handle)(call& c);
};

// The text methods of edits are not listed; answer passes them to vnp_atspi_edit_answer when no
// row fits. Every handler here can count on its interface being offered and, except for get_state,
// on the object being there.
const method kMethods[] = {
    {kAccessible, "GetChildAtIndex", get_child_at_index},
    {kAccessible, "GetChildren", get_children},
    {kAccessible, "GetIndexInParent", get_index_in_parent},
    {kAccessible, "GetRelationSet", get_relation_set},
    {kAccessible, "GetRole", get_role},
    {kAccessible, "GetRoleName", get_role_name},
    {kAccessible, "GetLocalizedRoleName", get_role_name},
    {kAccessible, "GetState", get_state},
    {kAccessible, "GetAttributes", get_attributes},
    {kAccessible, "GetApplication", get_application},
    {kAccessible, "GetInterfaces", get_interfaces},
    {kComponent, "Contains", contains},
    {kComponent, "GetAccessibleAtPoint", get_accessible_at_point},
    {kComponent, "GetExtents", get_extents},
    {kComponent, "GetPosition", get_position},
    {kComponent, "GetSize", get_size},
    {kComponent, "GetLayer", get_layer},
    {kComponent, "GetMDIZOrder", get_mdi_z_order},
    {kComponent, "GrabFocus", grab_focus},
    {kComponent, "ScrollTo", scroll_to},
    {kComponent, "GetAlpha", get_alpha},
    {kAction, "GetName", get_action_name},
    {kAction, "GetLocalizedName", get_action_name},
    {kAction, "GetDescription", get_action_blank},
    {kAction, "GetKeyBinding", get_action_blank},
    {kAction, "GetActions", get_actions},
    {kAction, "DoAction", do_action},
    {kSelection, "GetSelectedChild", get_selected_child},
    {kSelection, "SelectChild", select_child},
    {kSelection, "DeselectSelectedChild", deselect_selected_child},
    {kSelection, "IsChildSelected", is_child_selected},
    {kSelection, "SelectAll", refuse},
    {kSelection, "ClearSelection", refuse},
    {kSelection, "DeselectChild", deselect_child},
    {kApplication, "GetLocale", get_locale},
    {kApplication, "GetApplicationBusAddress", get_bus_address},
    {kProperties, "Get", properties_get},
    {kProperties, "GetAll", properties_get_all},
    {kProperties, "Set", properties_set},
};

DBusMessage* answer(call& c) {
  const char* interface = vnp_dbus.dbus_message_get_interface(c.m);
  const char* member = vnp_dbus.dbus_message_get_member(c.m);
  if (member == nullptr) return error(c, kUnknownMethod, "");
  for (const method& k : kMethods) {
    // A message may leave out its interface; the member name alone then decides.
    if (strcmp(k.member, member) != 0 || (interface != nullptr && strcmp(k.interface, interface) != 0)) continue;
    // Properties is not in the list that interfaces builds, as every object answers it, so it is
    // exempt from the check.
    if (k.interface != kProperties && !offers(c.o, k.interface)) continue;
    // A node that vanished tells only that it did.
    const bool gone = is_node(c)                      ? c.node == nullptr
                      : c.o.kind == VNP_ATSPI_CONTROL ? !vnp_atspi_control_live(c.o)
                      : c.o.kind == VNP_ATSPI_ITEM    ? !vnp_atspi_item_live(c.o)
                                                      : false;
    // The interface check comes first, so a vanished node asked for an action gets the unknown
    // method error, and asked for its children gets this one.
    if (gone && k.handle != get_state) return error(c, kUnknownObject, "defunct");
    return k.handle(c);
  }
  // An edit's text, through the control itself.
  DBusMessage* r = nullptr;
  // The edit code says whether it knew the method and leaves its reply in r. If it did not, the
  // call ends as unknown.
  if (c.o.kind == VNP_ATSPI_CONTROL && vnp_atspi_control_live(c.o) && vnp_atspi_is_edit(c.o.control) &&
      vnp_atspi_edit_answer(c.m, c.o.control, &r))
    return r;
  return error(c, kUnknownMethod, member);
}

}  // namespace vnp_atspi_calls

using namespace vnp_atspi_calls;

// Enabled and visible are told by the absence of a bit, so a value of 0 gives enabled, sensitive,
// visible and showing. The words are cleared first, and whatever the caller wants to add has to
// follow this call.
void vnp_atspi_states(uint32_t msaa, int32_t role, uint32_t out[2]) {
  out[0] = out[1] = 0;
  if (!(msaa & VNP_STATE_SYSTEM_UNAVAILABLE)) {
    set_bit(out, S_ENABLED);
    set_bit(out, S_SENSITIVE);
  }
  // Scrolled out of view and hidden are treated alike: either bit takes away both visible and
  // showing.
  if (!(msaa & (VNP_STATE_SYSTEM_INVISIBLE | VNP_STATE_SYSTEM_OFFSCREEN))) {
    set_bit(out, S_VISIBLE);
    set_bit(out, S_SHOWING);
  }
  for (const state_entry& s : kStates)
    if (msaa & s.msaa) set_bit(out, s.atspi);
  // A box that is not checked has no bit to tell that it could be, so its role tells it.
  if (role == VNP_ROLE_SYSTEM_CHECKBUTTON || role == VNP_ROLE_SYSTEM_RADIOBUTTON) set_bit(out, S_CHECKABLE);
}

// Id 0 stands for the client area, so the parent id of a top-level node turns into the client
// without a special case.
vnp_atspi_object vnp_atspi_node(vnp_atspi_window* w, int32_t id) {
  return {id == 0 ? VNP_ATSPI_CLIENT : VNP_ATSPI_NODE, w, id};
}

// Must stay the inverse of vnp_atspi_resolve. After the prefix, window 7 is "7", its client "7/0",
// its node 5 "7/5", its control 12 "7/c12" and that control's item 3 "7/c12/3".
void vnp_atspi_path(const vnp_atspi_object& o, char* out, size_t cap) {
  if (o.kind == VNP_ATSPI_APP)
    snprintf(out, cap, "%s", kVnpAtspiRootPath);
  else if (o.kind == VNP_ATSPI_FRAME)
    snprintf(out, cap, "%s%" PRIu64, kVnpAtspiPrefix, o.w->hwnd);
  else if (o.kind == VNP_ATSPI_CONTROL)
    snprintf(out, cap, "%s%" PRIu64 "/c%" PRIu64, kVnpAtspiPrefix, o.w->hwnd, o.control);
  else if (o.kind == VNP_ATSPI_ITEM)
    snprintf(out, cap, "%s%" PRIu64 "/c%" PRIu64 "/%" PRIu64, kVnpAtspiPrefix, o.w->hwnd, o.control, o.item);
  else
    snprintf(out, cap, "%s%" PRIu64 "/%" PRId32, kVnpAtspiPrefix, o.w->hwnd, o.id);
}

// Digits only, no sign, no leading zero but "0", within the limit.
static bool parse_number(const char** s, uint64_t limit, uint64_t* out) {
  const char* p = *s;
  uint64_t v = 0;
  // "0" passes but "07" does not, so that each object has a single path.
  if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9')) return false;
  for (; *p >= '0' && *p <= '9'; p++) {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    // Refuses before the multiplication could pass the limit. With a limit of 255, 25 followed by
    // 5 passes, as (255 - 5) / 10 is 25, while 25 followed by 6 fails, as (255 - 6) / 10 is 24.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *s = p;
  *out = v;
  return true;
}

// Only the window has to exist. A node, control or item is accepted by its form alone, and whether
// it is still there is found out later, so a tool holding an old path learns that the object is
// defunct. On failure out is left with the kind NONE.
bool vnp_atspi_resolve(vnp_atspi_thread* t, const char* path, vnp_atspi_object* out) {
  *out = {VNP_ATSPI_NONE, nullptr, 0};
  if (path == nullptr) return false;
  if (strcmp(path, kVnpAtspiRootPath) == 0) {
    *out = app_object();
    return true;
  }
  // The size of the array counts its terminating zero, which is not part of the prefix to compare.
  const size_t n = sizeof kVnpAtspiPrefix - 1;
  if (strncmp(path, kVnpAtspiPrefix, n) != 0) return false;
  const char* p = path + n;
  uint64_t hwnd, id = 0;
  if (!parse_number(&p, UINT64_MAX, &hwnd)) return false;
  vnp_atspi_window* w = vnp_atspi_window_of(t, hwnd);
  if (w == nullptr) return false;
  if (*p == '\0') {
    *out = {VNP_ATSPI_FRAME, w, 0};
    return true;
  }
  if (*p++ != '/') return false;
  // A control: its window's handle, alive or not (a gone one is defunct).
  uint64_t control;
  // The letter keeps control handles apart from node ids, which are plain numbers in the same
  // place.
  if (*p == 'c') {
    p++;
    if (!parse_number(&p, UINT64_MAX, &control) || control == 0) return false;
    if (*p == '\0') {
      *out = {VNP_ATSPI_CONTROL, w, 0, control};
      return true;
    }
    // An item: its key.
    uint64_t item;
    // The tests run from left to right and move p along, so their order is the grammar. Key 0 is
    // refused because it means the top level, not an item.
    if (*p++ != '/' || !parse_number(&p, UINT64_MAX, &item) || item == 0 || *p != '\0') return false;
    *out = {VNP_ATSPI_ITEM, w, 0, control, item};
    return true;
  }
  // The limit makes the cast to a signed id exact. Id 0 is allowed and gives the client.
  if (!parse_number(&p, INT32_MAX, &id) || *p != '\0') return false;
  *out = vnp_atspi_node(w, static_cast<int32_t>(id));
  return true;
}

void vnp_atspi_append_ref(DBusMessageIter* it, const vnp_atspi_object* o) { put_ref(vnp_atspi_self(false), it, o); }

int32_t vnp_atspi_child_count(const vnp_atspi_object& o) {
  switch (o.kind) {
    case VNP_ATSPI_APP: return vnp_atspi_self(false)->count;
    case VNP_ATSPI_FRAME: return 1;
    case VNP_ATSPI_CLIENT:
      // The sum has to match what vnp_atspi_child can deliver, as get_children asks for each index
      // below it.
      return node_children(vnp_atspi_tree(o.w), 0, -1, nullptr) + vnp_atspi_control_count(o.w->hwnd);
    case VNP_ATSPI_NODE: return node_children(vnp_atspi_tree(o.w), o.id, -1, nullptr);
    // Items come first, then the controls inside this one, in the order that vnp_atspi_child uses.
    case VNP_ATSPI_CONTROL: return vnp_atspi_control_live(o) ? item_count(o) + vnp_atspi_control_count(o.control) : 0;
    case VNP_ATSPI_ITEM: return vnp_atspi_item_live(o) ? vnp_atspi_control_items(o)->count(o.control, o.item) : 0;
    default: return 0;
  }
}

bool vnp_atspi_child(const vnp_atspi_object& o, int32_t index, vnp_atspi_object* out) {
  if (index < 0) return false;
  vnp_atspi_thread* t = vnp_atspi_self(false);
  switch (o.kind) {
    case VNP_ATSPI_APP:
      if (index >= t->count) return false;
      *out = {VNP_ATSPI_FRAME, &t->windows[index], 0};
      return true;
    case VNP_ATSPI_FRAME:
      if (index != 0) return false;
      *out = {VNP_ATSPI_CLIENT, o.w, 0};
      return true;
    case VNP_ATSPI_CLIENT:
    case VNP_ATSPI_NODE: {
      // Stays 0 when there is no node at the index; no node has that id, as 0 is the client.
      int32_t id = 0;
      // The client's id is 0, so the same call finds the top-level nodes for it and the children
      // of a node.
      const int32_t nodes = node_children(vnp_atspi_tree(o.w), o.id, index, &id);
      if (id != 0) {
        *out = vnp_atspi_node(o.w, id);
        return true;
      }
      // What is left after the nodes is the index among the window's controls: with 3 nodes, index
      // 4 is control 1. A node has no controls below it.
      return o.kind == VNP_ATSPI_CLIENT && vnp_atspi_control_at(o.w, o.w->hwnd, index - nodes, out);
    }
    case VNP_ATSPI_CONTROL: {
      if (!vnp_atspi_control_live(o)) return false;
      const int32_t items = item_count(o);
      if (index < items) {
        *out = {VNP_ATSPI_ITEM, o.w, 0, o.control, vnp_atspi_control_items(o)->child(o.control, 0, index)};
        // The item may be refused even though the index was below the count, and a key of 0 is
        // never passed on as an item.
        return out->item != 0;
      }
      // Past the items, the rest of the index counts the controls within this one.
      return vnp_atspi_control_at(o.w, o.control, index - items, out);
    }
    case VNP_ATSPI_ITEM: {
      if (!vnp_atspi_item_live(o)) return false;
      *out = {VNP_ATSPI_ITEM, o.w, 0, o.control, vnp_atspi_control_items(o)->child(o.control, o.item, index)};
      return out->item != 0;
    }
    default: return false;
  }
}

// Counts the siblings that stand earlier in the table, so it gives the same order as
// node_children. It takes the table as an argument because events also ask for the index a
// destroyed node had in the previous one.
int32_t vnp_atspi_index_in(const vnp_access_table* t, int32_t id) {
  const vnp_access_node* n = find_node(t, id);
  if (n == nullptr) return -1;
  int32_t index = 0;
  // Ends because n points into this same table.
  for (const vnp_access_node* k = t->nodes; k != n; k++)
    if (k->parent == n->parent) index++;
  return index;
}

void vnp_atspi_append_cache_item(DBusMessageIter* it, const vnp_atspi_object& o) {
  vnp_atspi_thread* t = vnp_atspi_self(false);
  const vnp_atspi_object app = app_object();
  DBusMessageIter s;
  vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s);
  // The values go out in the order the cache's item signature lays down, so no put may be moved,
  // added or dropped alone.
  put_ref(t, &s, &o);
  put_ref(t, &s, &app);
  put_parent(t, &s, o);
  put_i(&s, index_in_parent(t, o));
  put_i(&s, vnp_atspi_child_count(o));
  put_interfaces(&s, o);
  put_name(&s, o);
  put_u(&s, role_number(o));
  // Only nodes carry a description; for all other kinds null is passed.
  const vnp_access_node* n = o.kind == VNP_ATSPI_NODE ? find_node(vnp_atspi_tree(o.w), o.id) : nullptr;
  put_text(&s, n != nullptr ? n->description : nullptr);
  uint32_t words[2];
  state_words(o, words);
  put_states(&s, words);
  vnp_dbus.dbus_message_iter_close_container(it, &s);
}

DBusHandlerResult vnp_atspi_handle(DBusConnection* connection, DBusMessage* m, void* data) {
  // Signals and replies on the connection are left for other handlers.
  if (vnp_dbus.dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  call c{static_cast<vnp_atspi_thread*>(data), m, {}, nullptr, nullptr};
  const char* path = vnp_dbus.dbus_message_get_path(m);
  DBusMessage* r;
  // The cache has a path of its own that names no object, so it has to be caught before the path
  // is resolved.
  if (path != nullptr && strcmp(path, kVnpAtspiCachePath) == 0) {
    const char* member = vnp_dbus.dbus_message_get_member(m);
    r = member != nullptr && strcmp(member, "GetItems") == 0 ? get_items(c) : error(c, kUnknownMethod, "");
  } else if (!vnp_atspi_resolve(c.t, path, &c.o)) {
    r = error(c, kUnknownObject, path != nullptr ? path : "");
  } else {
    // The application has no window and keeps a null tree. The tree is set before the node, which
    // is looked up in it.
    if (c.o.w != nullptr) c.tree = vnp_atspi_tree(c.o.w);
    if (is_node(c)) c.node = find_node(c.tree, c.o.id);
    r = answer(c);
  }
  // A caller that wants no reply gets none, but the method has run all the same.
  if (r != nullptr && !vnp_dbus.dbus_message_get_no_reply(m)) vnp_dbus.dbus_connection_send(connection, r, nullptr);
  if (r != nullptr) vnp_dbus.dbus_message_unref(r);
  // The call counts as handled even when no reply could be made, so no other handler sees it.
  return DBUS_HANDLER_RESULT_HANDLED;
}
