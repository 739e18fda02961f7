// What the AT-SPI service's files share: the calling thread's connection to the accessibility bus with its windows, and
// the objects a path names.
//
// Each window-owning thread is one application on the accessibility bus:
// application root -> one frame per top-level window -> the window's client
// object -> the nodes of its tree.  Nothing is spent until tools ask for
// accessibility (the session's org.a11y.Status); from its first window on,
// the thread joins the bus whenever the session's launcher names it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop/access.h"
#include "platform/dbus_api.h"
#include "desktop/desktop.h"

constexpr char kVnpAtspiRootPath[] = "/org/a11y/atspi/accessible/root";
constexpr char kVnpAtspiPrefix[] = "/org/a11y/atspi/accessible/";
constexpr char kVnpAtspiCachePath[] = "/org/a11y/atspi/cache";
constexpr char kVnpAtspiNullPath[] = "/org/a11y/atspi/null";
constexpr char kVnpAtspiRegistry[] = "org.a11y.atspi.Registry";

// A top-level window: a frame, with the tree its window layer attached.
struct vnp_atspi_window {
  vnp_hwnd hwnd;
  const void* root;  // null: no tree yet
  const vnp_access_provider* provider;
};

// A name given to a native child window.
struct vnp_atspi_name {
  vnp_hwnd hwnd;
  char16_t* name;
};

// Tools may talk to the application directly rather than through the bus.
constexpr int kVnpAtspiPeers = 4;

// What libdbus asks a connection's descriptors to be watched for (a
// socket's reading and writing).
constexpr int kVnpAtspiWatches = 4;
struct vnp_atspi_watches {
  DBusWatch* w[kVnpAtspiWatches];
};

struct vnp_atspi_thread {
  bool asked;          // the session's accessibility bus is followed
  bool registry_lost;  // the registry went while the bus was joined
  DBusConnection* c;   // the accessibility bus, while served
  vnp_atspi_watches bus_watches;
  const char* unique;
  DBusServer* server;  // where tools connect directly, once one asked
  char* server_address;
  DBusWatch* listening;
  DBusConnection* peers[kVnpAtspiPeers];
  vnp_atspi_watches peer_watches[kVnpAtspiPeers];
  vnp_atspi_window* windows;
  int32_t count, cap;
  vnp_atspi_name* names;
  int32_t name_count, name_cap;
  struct vnp_atspi_collection* collections;
  int32_t collection_count, collection_cap;
};
// The calling thread's record; with create, made on first use.
vnp_atspi_thread* vnp_atspi_self(bool create);
vnp_atspi_window* vnp_atspi_window_of(vnp_atspi_thread* t, vnp_hwnd hwnd);

// What a path names.
enum vnp_atspi_kind : int32_t {
  VNP_ATSPI_NONE,
  VNP_ATSPI_APP,
  VNP_ATSPI_FRAME,
  VNP_ATSPI_CLIENT,
  VNP_ATSPI_NODE,
  VNP_ATSPI_CONTROL,
  VNP_ATSPI_ITEM,
};
struct vnp_atspi_object {
  vnp_atspi_kind kind;
  vnp_atspi_window* w;   // frame, client, node and control
  int32_t id;            // node: its id
  vnp_hwnd control = 0;  // control and item: the child window
  uint64_t item = 0;     // item: its key in the control (never 0)
};
bool vnp_atspi_resolve(vnp_atspi_thread* t, const char* path, vnp_atspi_object* out);
void vnp_atspi_path(const vnp_atspi_object& o, char* out, size_t cap);
// A node's object (id 0: the client object) in a window.
vnp_atspi_object vnp_atspi_node(vnp_atspi_window* w, int32_t id);

// The window layer's tree of a frame, or null.
inline const vnp_access_table* vnp_atspi_tree(const vnp_atspi_window* w) {
  return w->root != nullptr ? w->provider->tree(w->root) : nullptr;
}

// Appends an object reference (so) for the object, or the null one.
void vnp_atspi_append_ref(DBusMessageIter* it, const vnp_atspi_object* o);
// Appends a cache item ((so)(so)(so)iiassusau) for the object.
void vnp_atspi_append_cache_item(DBusMessageIter* it, const vnp_atspi_object& o);
// The object's children: their number, and the one at an index of a tree.
int32_t vnp_atspi_child_count(const vnp_atspi_object& o);
bool vnp_atspi_child(const vnp_atspi_object& o, int32_t index, vnp_atspi_object* out);
// The index of a node among its parent's children in a tree, or -1.
int32_t vnp_atspi_index_in(const vnp_access_table* t, int32_t id);
// The state words (au) for state bits of a node of a role.
void vnp_atspi_states(uint32_t msaa, int32_t role, uint32_t out[2]);

// Native child windows (controls) of a frame, below its client object
// after the tree's nodes; a control's children are its own child windows.
// The object of a control (false when the window is not a live descendant
// of the frame).
bool vnp_atspi_control_live(const vnp_atspi_object& o);
// The number of controls directly inside a window, and the one at an index
// (bottom of the z order first: the order they were made in).
int32_t vnp_atspi_control_count(vnp_hwnd parent);
bool vnp_atspi_control_at(vnp_atspi_window* w, vnp_hwnd parent, int32_t index, vnp_atspi_object* out);
// A control's parent object and its index among the parent's controls.
vnp_atspi_object vnp_atspi_control_parent(const vnp_atspi_object& o);
int32_t vnp_atspi_control_index(const vnp_atspi_object& o);
// Its role (AT-SPI's number), whether it takes the focus, its state bits
// (VNP_STATE_SYSTEM_*) and its accessible name (freed with free()).
uint32_t vnp_atspi_control_role(const vnp_atspi_object& o);
const char* vnp_atspi_control_role_name(uint32_t role);  // null: not a control's
uint32_t vnp_atspi_control_state(const vnp_atspi_object& o);
char16_t* vnp_atspi_control_name(const vnp_atspi_object& o);

// The items a control's class shows inside it, as the control itself
// answers for them; every call is on the control's thread.  An item is a
// key the class chooses (0: none, or the control itself as a parent).
struct vnp_atspi_items {
  uint32_t role;  // the items' AT-SPI role
  // Whether an item is there; the items directly below a parent: their
  // number and the one at an index (0: none); an item's parent and its
  // index there (-1: not live).
  bool (*live)(vnp_hwnd h, uint64_t item);
  int32_t (*count)(vnp_hwnd h, uint64_t parent);
  uint64_t (*child)(vnp_hwnd h, uint64_t parent, int32_t index);
  uint64_t (*parent)(vnp_hwnd h, uint64_t item);
  int32_t (*index)(vnp_hwnd h, uint64_t item);
  char16_t* (*name)(vnp_hwnd h, uint64_t item);  // freed with free()
  uint32_t (*state)(vnp_hwnd h, uint64_t item);  // VNP_STATE_SYSTEM_*
  bool (*screen_rect)(vnp_hwnd h, uint64_t item, vnp_rect* out);
  // How many are selected, and the index-th one in ascending order (0:
  // none).
  int32_t (*selected_count)(vnp_hwnd h);
  uint64_t (*selected)(vnp_hwnd h, int32_t index);
  // Selects or deselects an item as a user would; false when refused.
  bool (*select)(vnp_hwnd h, uint64_t item, bool on);
  // Optional (null: none).  AT-SPI states beyond what the state bits say.
  void (*more_states)(vnp_hwnd h, uint64_t item, uint32_t words[2]);
  // An item's index-th action: its name (null: none), and doing it.
  const char* (*action_name)(vnp_hwnd h, uint64_t item, int32_t index);
  int (*do_action)(vnp_hwnd h, uint64_t item, int32_t index);
  // Focusing an item or scrolling it into view (VNP_ACCESS_ITEM_FOCUS,
  // VNP_ACCESS_ITEM_SCROLL).  Both answer 1 done, 0 refused, -1 the control
  // is disabled.
  int (*act)(vnp_hwnd h, uint64_t item, int32_t action);
};
extern const vnp_atspi_items vnp_atspi_list_items;
extern const vnp_atspi_items vnp_atspi_tree_items;
// A tree of the window layer's that tells tools of its changes itself
// (atspi_collection.cpp); one that keeps its own selection shows the same
// item objects, read and changed through the window layer's operations.
struct vnp_atspi_collection {
  vnp_hwnd control;
  void* context;
  const vnp_access_items_ops* ops;
  bool selection;  // the window layer keeps it (else the tree view's caret)
};
extern const vnp_atspi_items vnp_atspi_collection_items;
// The tree control's record, asked for once (null: the control answers
// through the tree view alone, and tells nothing).
const vnp_atspi_collection* vnp_atspi_collection_of(vnp_hwnd control);
// The object at a screen point of such a tree: the item there, else the
// tree itself; false outside the tree's client area or for another control.
bool vnp_atspi_collection_at(const vnp_atspi_object& tree, vnp_point screen, vnp_atspi_object* out);
// A part of a control's client area clipped to it, on the screen; false
// when none of it shows (the control or a window it lies in hidden or
// minimised).
bool vnp_atspi_client_part(vnp_hwnd h, vnp_rect r, vnp_rect* out);
// A live control's items, or null (none, or the control is gone).
const vnp_atspi_items* vnp_atspi_control_items(const vnp_atspi_object& o);
// A live item of a live control, or false.
bool vnp_atspi_item_live(const vnp_atspi_object& o);

// The address of the application's own server for direct connections
// ("" when it cannot listen).
const char* vnp_atspi_direct_address(vnp_atspi_thread* t);
// Method calls on the accessibility bus.
DBusHandlerResult vnp_atspi_handle(DBusConnection* c, DBusMessage* m, void* data);
// Signals: an event about a node of a window, an announcement.
void vnp_atspi_event(vnp_atspi_thread* t, vnp_atspi_window* w, uint32_t event, int32_t id);
void vnp_atspi_announce(vnp_atspi_thread* t, vnp_atspi_window* w, int32_t id, const char16_t* text);
// Emits a signal of org.a11y.atspi.Event.Object (siiva{sv}); any_data is
// appended by `data` (null: an empty string).
void vnp_atspi_signal(vnp_atspi_thread* t, const vnp_atspi_object& on, const char* member, const char* detail,
                      int32_t detail1, int32_t detail2, void (*data)(DBusMessageIter* v, const void* arg),
                      const void* arg, const char* signature);

// The X backend's hooks: a top-level window came or went; the thread's
// descriptors to wait on and what arrived on them.
void vnp_atspi_window_created(vnp_hwnd hwnd);
void vnp_atspi_window_destroyed(vnp_hwnd hwnd);
int vnp_atspi_fds(int64_t* fds, uint32_t* interest, int max);
void vnp_atspi_dispatch();

// An edit control's Text and EditableText (atspi_text.cpp).  Whether a
// child window is our edit control; its role and the states it adds.
bool vnp_atspi_is_edit(vnp_hwnd h);
uint32_t vnp_atspi_edit_role(vnp_hwnd h);
const char* vnp_atspi_edit_role_name(uint32_t role);  // null: not an edit's
void vnp_atspi_edit_states(vnp_hwnd h, uint32_t words[2]);
// Answers a call on Text or EditableText (the reply, null when memory ran
// out); false when the member is neither's.
bool vnp_atspi_edit_answer(DBusMessage* m, vnp_hwnd h, DBusMessage** reply);
// Text's properties CharacterCount and CaretOffset, in characters.
int32_t vnp_atspi_edit_count(vnp_hwnd h);
int32_t vnp_atspi_edit_caret(vnp_hwnd h);
