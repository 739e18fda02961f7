// Accessibility: the node tree a window describes, as the desktop's
// accessibility service reads it, and what the window layer tells it.
//
// The window layer owns the tree; the service (AT-SPI on the accessibility
// bus) reads it on the window's thread, through the provider the window
// layer attaches, and turns the classic desktop's events about it into the
// signals assistive tools listen to.  Roles, states and event numbers are the
// classic desktop's, as elsewhere in this layer.
#pragma once

#include <cstdint>

#include "desktop/controls.h"

// Roles.
enum : int32_t {
  VNP_ROLE_SYSTEM_CLIENT = 0x0A,
  VNP_ROLE_SYSTEM_GROUPING = 0x14,
  VNP_ROLE_SYSTEM_STATUSBAR = 0x17,
  VNP_ROLE_SYSTEM_TABLE = 0x18,
  VNP_ROLE_SYSTEM_ROW = 0x1C,
  VNP_ROLE_SYSTEM_CELL = 0x1D,
  VNP_ROLE_SYSTEM_LIST = 0x21,
  VNP_ROLE_SYSTEM_LISTITEM = 0x22,
  VNP_ROLE_SYSTEM_OUTLINE = 0x23,
  VNP_ROLE_SYSTEM_OUTLINEITEM = 0x24,
  VNP_ROLE_SYSTEM_PAGETAB = 0x25,
  VNP_ROLE_SYSTEM_STATICTEXT = 0x29,
  VNP_ROLE_SYSTEM_PUSHBUTTON = 0x2B,
  VNP_ROLE_SYSTEM_CHECKBUTTON = 0x2C,
  VNP_ROLE_SYSTEM_RADIOBUTTON = 0x2D,
  VNP_ROLE_SYSTEM_PROGRESSBAR = 0x30,
  VNP_ROLE_SYSTEM_SLIDER = 0x33,
};

// State bits.
constexpr uint32_t VNP_STATE_SYSTEM_UNAVAILABLE = 0x1;
constexpr uint32_t VNP_STATE_SYSTEM_SELECTED = 0x2;
constexpr uint32_t VNP_STATE_SYSTEM_FOCUSED = 0x4;
constexpr uint32_t VNP_STATE_SYSTEM_CHECKED = 0x10;
constexpr uint32_t VNP_STATE_SYSTEM_READONLY = 0x40;
constexpr uint32_t VNP_STATE_SYSTEM_EXPANDED = 0x200;
constexpr uint32_t VNP_STATE_SYSTEM_COLLAPSED = 0x400;
constexpr uint32_t VNP_STATE_SYSTEM_INVISIBLE = 0x8000;
constexpr uint32_t VNP_STATE_SYSTEM_OFFSCREEN = 0x10000;
constexpr uint32_t VNP_STATE_SYSTEM_FOCUSABLE = 0x100000;
constexpr uint32_t VNP_STATE_SYSTEM_SELECTABLE = 0x200000;

// Events about a node (its id; 0 the window's client object).
enum : uint32_t {
  VNP_EVENT_OBJECT_CREATE = 0x8000,
  VNP_EVENT_OBJECT_DESTROY = 0x8001,
  VNP_EVENT_OBJECT_REORDER = 0x8004,
  VNP_EVENT_OBJECT_FOCUS = 0x8005,
  VNP_EVENT_OBJECT_SELECTIONADD = 0x8007,
  VNP_EVENT_OBJECT_SELECTIONREMOVE = 0x8008,
  VNP_EVENT_OBJECT_STATECHANGE = 0x800A,
  VNP_EVENT_OBJECT_LOCATIONCHANGE = 0x800B,
  VNP_EVENT_OBJECT_NAMECHANGE = 0x800C,
  VNP_EVENT_OBJECT_DESCRIPTIONCHANGE = 0x800D,
  VNP_EVENT_OBJECT_VALUECHANGE = 0x800E,
  VNP_EVENT_OBJECT_LIVEREGIONCHANGED = 0x8019,
};

constexpr int32_t kVnpAccessNodes = 1024;
constexpr int32_t kVnpAccessHash = 2048;  // id slots: twice the nodes keeps probes short

struct vnp_access_node {
  int32_t id;
  int32_t parent;       // 0: top level
  int32_t role, state;  // VNP_ROLE_SYSTEM_*, VNP_STATE_SYSTEM_*
  int32_t parent_slot;  // the parent's index + 1, 0 for top level
  vnp_rect rect;        // logical units
  char16_t* name;       // NUL-terminated, or null for none
  char16_t* description;
  char16_t* value_text;
  int32_t actions;  // bit (code - 1) for the action codes 2 to 8
  int64_t minimum, maximum, value;
};

struct vnp_access_table {
  int32_t width, height;  // logical size
  int32_t count;
  int32_t focused;                // 0: none
  int16_t by_id[kVnpAccessHash];  // index + 1 of the node with an id, 0 free
  vnp_access_node nodes[kVnpAccessNodes];
};

inline uint32_t vnp_access_hash(int32_t id) {
  return (static_cast<uint32_t>(id) * 2654435761u) >> (32 - 11);  // 11 bits: kVnpAccessHash
}
static_assert(kVnpAccessHash == 1 << 11, "the hash gives 11 bits");

// The index of the node with that id, or -1.
inline int32_t vnp_access_find(const vnp_access_table* t, int32_t id) {
  if (t == nullptr || id <= 0) return -1;
  for (uint32_t h = vnp_access_hash(id);; h = (h + 1) & (kVnpAccessHash - 1)) {
    const int32_t slot = t->by_id[h];
    if (slot == 0) return -1;
    if (t->nodes[slot - 1].id == id) return slot - 1;
  }
}

// What the window layer answers about one window's tree; every call comes on
// the window's thread.  `root` is the window layer's own record.
struct vnp_access_provider {
  // The tree tools see; its logical width is 0 before the first commit.
  const vnp_access_table* (*tree)(const void* root);
  // While a commit's events are told: the tree before it.
  const vnp_access_table* (*previous)(const void* root);
  // The full state of a node (0: the client object), with the window's.
  uint32_t (*state)(const void* root, int32_t id);
  // A node's rectangle on the screen (0: the client area); false when it
  // has none (window gone, hidden or minimised, empty rectangle).
  bool (*screen_rect)(const void* root, int32_t id, vnp_rect* out);
  // The node at a screen point within a node (0: the client object): that
  // node itself when nothing inside it is there, -1 when the point lies
  // outside it or it is gone.
  int32_t (*hit_test)(const void* root, int32_t scope, vnp_point screen);
  // Asks for an action code on a node: 0 posted, -1 not allowed now, -2 the
  // post failed.
  int (*act)(const void* root, int32_t id, int32_t code);
  // Asks to set a node's value: 0 posted, -1 refused (not a whole number,
  // outside the range, action not allowed), -2 no room or the post failed.
  int (*set_value)(const void* root, int32_t id, double value);
};

// The window's tree is served from now on (again after detach).
void vnp_access_attach(vnp_hwnd hwnd, const void* root, const vnp_access_provider* provider);
void vnp_access_detach(vnp_hwnd hwnd);
// Tells tools of an event about a node of the window.
void vnp_access_notify(vnp_hwnd hwnd, uint32_t event, int32_t id);
// Has tools say a text about a node now.
void vnp_access_announce(vnp_hwnd hwnd, int32_t id, const char16_t* text);
// A native child window's accessible name (null: none); false when it
// cannot be kept.
bool vnp_access_set_window_name(vnp_hwnd hwnd, const char16_t* name);
// The name given, or null.
const char16_t* vnp_access_window_name(vnp_hwnd hwnd);

// Tests hear what tools would be told in place of the service (null: the
// service again).
struct vnp_access_sink {
  void (*notify)(vnp_hwnd hwnd, uint32_t event, int32_t id);
  void (*announce)(vnp_hwnd hwnd, int32_t id, const char16_t* text);
};
void vnp_access_sink_set(const vnp_access_sink* sink);

// An edit control's text, caret, selection or focus changed (offsets in
// UTF-16 units); tools hear text events.  A deletion is told while its
// units are still there, so tools hear what went.
enum : int32_t {
  VNP_ACCESS_TEXT_DELETING,
  VNP_ACCESS_TEXT_INSERTED,
  VNP_ACCESS_TEXT_CARET,
  VNP_ACCESS_TEXT_SELECTION,
  VNP_ACCESS_TEXT_FOCUS,
  VNP_ACCESS_TEXT_BLUR,
};
void vnp_access_text(vnp_hwnd edit, int32_t change, int32_t start, int32_t end);

// A tree control of the window layer's with check boxes, or whose items'
// selection the window layer keeps itself (several items may be
// selected), tells tools of its changes through the events below.  One
// that keeps the selection answers for its items through these operations
// too, and only these, besides the tree view's own messages.  Items are
// named by their ids (each tree item's lParam; never reused); `context` is
// the window layer's record; every call comes on the control's thread.
enum : int32_t {
  VNP_ACCESS_ITEM_FOCUS,
  VNP_ACCESS_ITEM_SELECT,  // the only selected one
  VNP_ACCESS_ITEM_ADD,
  VNP_ACCESS_ITEM_REMOVE,
  VNP_ACCESS_ITEM_EXPAND,
  VNP_ACCESS_ITEM_COLLAPSE,
  VNP_ACCESS_ITEM_SCROLL,
};
struct vnp_access_items_ops {
  vnp_tree_item (*item_handle)(void* context, int64_t id);  // 0: gone
  int32_t (*is_selected)(void* context, int64_t id);
  // The selected ids, ascending, up to capacity; how many are selected.
  int64_t (*selected_ids)(void* context, int64_t* ids, int64_t capacity);
  // An action on an item (0: the tree itself): 1 done, 0 refused.
  int32_t (*action)(void* context, int64_t id, int32_t action);
};
// The service asks a tree control with WM_GETOBJECT and this lParam whether
// it tells of its items itself; a control that does attaches first (with
// selection: it keeps the selection) and answers nonzero.
constexpr int64_t kVnpAccessItemsObject = -25;
bool vnp_access_items_attach(vnp_hwnd control, void* context, const vnp_access_items_ops* ops, bool selection);
// The service asks a control with WM_GETOBJECT and this lParam for the
// window that labels it: a control under a label of its own answers with
// the label's handle, and is named by its text.
constexpr int64_t kVnpAccessLabelObject = -26;
// At the control's end: its objects turn defunct.
void vnp_access_items_detach(vnp_hwnd control);
// Tells tools of a change, while any are served.
enum : int32_t {
  VNP_ACCESS_ITEMS_SELECTION,  // the selection as a whole
  VNP_ACCESS_ITEMS_SELECTED,   // the item became the only selected one
  VNP_ACCESS_ITEMS_ADDED,
  VNP_ACCESS_ITEMS_REMOVED,
  VNP_ACCESS_ITEMS_FOCUS,
  VNP_ACCESS_ITEMS_CHILDREN,  // the item's children (0: the top level)
  VNP_ACCESS_ITEMS_EXPANDED,  // value: 1 expanded, 0 collapsed
  VNP_ACCESS_ITEMS_CHECKED,   // value: 1 checked, 0 not
};
void vnp_access_items_event(vnp_hwnd control, int32_t type, int64_t id, int64_t value);
