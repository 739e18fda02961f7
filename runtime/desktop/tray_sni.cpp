// Tray icons as StatusNotifierItems: each window's icon owns a bus name of
// its own, serves the item's properties and methods at /StatusNotifierItem,
// and registers with the watcher; the watcher's return, or a host's,
// counts as a new taskbar.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/shell_bus.h"
#include "platform/process.h"

namespace {

// Keeps a per-thread list of tray items and answers the desktop host's D-Bus calls about them.
// Setting an icon fills the item, claims its bus name, links it into the list and only then
// registers it, so that a call arriving for it can be matched. Later updates replace the contents
// and send change signals, after which the host can read the properties again. Incoming messages
// pass through one connection filter, which turns clicks into posted window messages and watcher
// changes into a broadcast that lets windows set their icons again.
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItem[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
// The interface name for property calls; the table of the item's own properties is kProperties_,
// with the underscore.
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";
constexpr char kBus[] = "org.freedesktop.DBus";
// arg0 has the bus send only the watcher's owner changes, not those of every name on the bus.
constexpr char kOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";
constexpr char kHostRule[] =
    "type='signal',interface='org.kde.StatusNotifierWatcher',member='StatusNotifierHostRegistered'";
// Names and signatures here must agree with kProperties_, kClicks and the signals sent by
// vnp_sni_set, as a host may rely on either description.
constexpr char kIntrospection[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<method name='Activate'><arg type='i'/><arg type='i'/></method>"
    "<method name='SecondaryActivate'><arg type='i'/><arg type='i'/></method>"
    "<method name='ContextMenu'><arg type='i'/><arg type='i'/></method>"
    "<method name='Scroll'><arg type='i'/><arg type='s'/></method>"
    "<property name='Category' type='s' access='read'/><property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/><property name='Status' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "</interface></node>";

// One window's icon. The item owns its tip and pixmaps, and item_free releases them; once linked
// into the list its tip is never null, since item_fill has succeeded by then.
struct sni_item {
  vnp_hwnd hwnd;
  uint32_t callback;
  char name[96];
  char* tip;                  // UTF-8
  // Up to two images, each sizes[k] pixels square; a null entry means that image was not given.
  unsigned char* pixmaps[2];  // ARGB32 in network order
  int32_t sizes[2];
  bool registered;  // with the watcher there now
  sni_item* next;
};

// Each thread has its own list and connection, so no lock is taken; items must be set, removed and
// served on the same thread.
struct sni_thread {
  DBusConnection* c;  // where the filter and the rules were installed
  sni_item* items;
};
constinit thread_local sni_thread t_sni{};
// Shared by all threads, because their item names carry the same process id and differ only in
// this number.
constinit std::atomic<uint32_t> g_items{0};  // items the process made, for their names

sni_item* item_of(vnp_hwnd hwnd) {
  for (sni_item* i = t_sni.items; i != nullptr; i = i->next)
    if (i->hwnd == hwnd) return i;
  return nullptr;
}

// The item a call is for: by the name it was sent to; a host that sends to
// the connection's unique name means the thread's first item (one tray icon
// per thread is the usual case, and the path is the same for all).
sni_item* item_for(const char* destination) {
  sni_item* first = nullptr;
  for (sni_item* i = t_sni.items; i != nullptr; i = i->next) {
    if (destination != nullptr && strcmp(i->name, destination) == 0) return i;
    // New items are put at the head of the list, so the last one visited is the oldest, and that
    // is the one a unique name such as ":1.42" selects.
    first = i;
  }
  return destination != nullptr && destination[0] == ':' ? first : nullptr;
}

void item_free(sni_item* i) {
  free(i->tip);
  free(i->pixmaps[0]);
  free(i->pixmaps[1]);
  free(i);
}

// ---- Writing values ----

void put_string(DBusMessageIter* it, const char* s) { vnp_dbus.dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &s); }

// Appends an array of (width, height, bytes). With no images the array is empty but still present,
// as the signature demands. Each container is closed before its parent is used again, which
// libdbus requires.
void put_pixmaps(DBusMessageIter* it, const sni_item& item) {
  DBusMessageIter array, entry, bytes;
  vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(iiay)", &array);
  for (int k = 0; k < 2; k++) {
    if (item.pixmaps[k] == nullptr) continue;
    const dbus_int32_t side = item.sizes[k];
    vnp_dbus.dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
    vnp_dbus.dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &side);
    vnp_dbus.dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &side);
    vnp_dbus.dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "y", &bytes);
    const unsigned char* data = item.pixmaps[k];
    // libdbus takes the address of the data pointer here, and the count in bytes: a side of 32
    // gives 4096.
    vnp_dbus.dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, side * side * 4);
    vnp_dbus.dbus_message_iter_close_container(&entry, &bytes);
    vnp_dbus.dbus_message_iter_close_container(&array, &entry);
  }
  vnp_dbus.dbus_message_iter_close_container(it, &array);
}

void put_category(DBusMessageIter* it, const sni_item&) { put_string(it, "ApplicationStatus"); }
void put_id(DBusMessageIter* it, const sni_item&) {
  char buf[4096];
  put_string(it, vnp_shell_program_name(buf, sizeof buf));
}
void put_title(DBusMessageIter* it, const sni_item& item) { put_string(it, item.tip); }
void put_status(DBusMessageIter* it, const sni_item&) { put_string(it, "Active"); }
void put_icon_name(DBusMessageIter* it, const sni_item&) { put_string(it, ""); }
// The four parts follow the signature (sa(iiay)ss): icon name, images, title, text. The tip goes
// in as the title, and the unused strings are sent empty because a struct cannot leave a member
// out.
void put_tooltip(DBusMessageIter* it, const sni_item& item) {
  DBusMessageIter s;
  vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s);
  put_string(&s, "");
  put_pixmaps(&s, item);
  put_string(&s, item.tip);
  put_string(&s, "");
  vnp_dbus.dbus_message_iter_close_container(it, &s);
}
void put_not_menu(DBusMessageIter* it, const sni_item&) {
  // D-Bus booleans are 32 bits wide, so a C++ bool would be too small to append from.
  const dbus_bool_t no = FALSE;
  vnp_dbus.dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &no);
}

// The item's properties; it has no menu of its own (the window answers
// a context click).
struct property {
  const char* name;
  const char* signature;
  void (*put)(DBusMessageIter* it, const sni_item& item);
};
constexpr property kProperties_[] = {
    {"Category", "s", put_category},
    {"Id", "s", put_id},
    {"Title", "s", put_title},
    {"Status", "s", put_status},
    {"IconName", "s", put_icon_name},
    {"IconPixmap", "a(iiay)", put_pixmaps},
    {"ToolTip", "(sa(iiay)ss)", put_tooltip},
    {"ItemIsMenu", "b", put_not_menu},
};

void put_variant(DBusMessageIter* it, const property& p, const sni_item& item) {
  DBusMessageIter v;
  vnp_dbus.dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, p.signature, &v);
  p.put(&v, item);
  vnp_dbus.dbus_message_iter_close_container(it, &v);
}

// ---- Serving the item ----

// Clicks as the host reports them, with the position it gives.
struct click {
  const char* method;
  uint32_t note;
};
constexpr click kClicks[] = {
    {"Activate", VNP_NIN_SELECT},
    {"SecondaryActivate", VNP_WM_MBUTTONUP},
    {"ContextMenu", VNP_WM_CONTEXTMENU},
};

// Builds the reply to one call; the caller sends and releases it. Null means that memory ran out.
DBusMessage* answer(DBusMessage* m, const sni_item& item) {
  for (const click& k : kClicks) {
    if (!vnp_dbus.dbus_message_is_method_call(m, kItem, k.method)) continue;
    dbus_int32_t x = 0, y = 0;
    if (!vnp_dbus.dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_INVALID))
      return vnp_dbus.dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "two positions");
    // The position travels in the first parameter and the note, combined with 0x10000, in the
    // second. Posting instead of calling lets the host have its reply without waiting for the
    // window.
    vnp_post(item.hwnd, item.callback, static_cast<uint64_t>(vnp_make_lparam(x, y)), int64_t{1} << 16 | k.note);
    return vnp_dbus.dbus_message_new_method_return(m);
  }
  // Scrolling is acknowledged but not passed on to the window.
  if (vnp_dbus.dbus_message_is_method_call(m, kItem, "Scroll")) return vnp_dbus.dbus_message_new_method_return(m);
  if (vnp_dbus.dbus_message_is_method_call(m, kIntrospectable, "Introspect")) {
    DBusMessage* r = vnp_dbus.dbus_message_new_method_return(m);
    const char* xml = kIntrospection;
    if (r != nullptr) vnp_dbus.dbus_message_append_args(r, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID);
    return r;
  }
  const char *iface = nullptr, *name = nullptr;
  if (vnp_dbus.dbus_message_is_method_call(m, kProperties, "Get") &&
      vnp_dbus.dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    for (const property& p : kProperties_) {
      if (strcmp(p.name, name) != 0) continue;
      DBusMessage* r = vnp_dbus.dbus_message_new_method_return(m);
      DBusMessageIter it;
      if (r != nullptr) {
        vnp_dbus.dbus_message_iter_init_append(r, &it);
        put_variant(&it, p, item);
      }
      return r;
    }
    return vnp_dbus.dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_PROPERTY, name);
  }
  if (vnp_dbus.dbus_message_is_method_call(m, kProperties, "GetAll")) {
    DBusMessage* r = vnp_dbus.dbus_message_new_method_return(m);
    if (r == nullptr) return nullptr;
    DBusMessageIter it, dict, entry;
    vnp_dbus.dbus_message_iter_init_append(r, &it);
    vnp_dbus.dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (const property& p : kProperties_) {
      vnp_dbus.dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      put_string(&entry, p.name);
      put_variant(&entry, p, item);
      vnp_dbus.dbus_message_iter_close_container(&dict, &entry);
    }
    vnp_dbus.dbus_message_iter_close_container(&it, &dict);
    return r;
  }
  return vnp_dbus.dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "no such method");
}

// Sees every message dispatched on the connection, including those meant for other code. Signals
// are therefore passed on even after use, and only calls to a known item are claimed.
DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void*) {
  if (vnp_dbus.dbus_message_is_signal(m, kBus, "NameOwnerChanged")) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (vnp_dbus.dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                     DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
        strcmp(name, kWatcher) == 0) {
      // A new watcher knows no item: each registers again when its window
      // hears of the new taskbar.
      for (sni_item* i = t_sni.items; i != nullptr; i = i->next) i->registered = false;
      // An empty new owner means the watcher left: the items are marked unregistered, but windows
      // are told only once a new one appears.
      if (new_owner[0] != '\0') vnp_shell_host_restarted();
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  if (vnp_dbus.dbus_message_is_signal(m, kWatcher, "StatusNotifierHostRegistered")) {
    // The watcher is the same one, so registered stays set; a window that sets its icon again
    // sends change signals without registering twice.
    vnp_shell_host_restarted();
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const char* path = vnp_dbus.dbus_message_get_path(m);
  if (vnp_dbus.dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL || path == nullptr ||
      strcmp(path, kItemPath) != 0)
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  const sni_item* item = item_for(vnp_dbus.dbus_message_get_destination(m));
  if (item == nullptr) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  if (DBusMessage* r = answer(m, *item)) {
    vnp_dbus.dbus_connection_send(c, r, nullptr);
    vnp_dbus.dbus_message_unref(r);
  }
  // The call counts as handled even when no reply could be built; otherwise libdbus would go on to
  // look for another handler.
  return DBUS_HANDLER_RESULT_HANDLED;
}

// The thread's connection with our filter and rules on it.
DBusConnection* bus() {
  DBusConnection* c = vnp_shell_bus();
  // Filter and rules are installed once for a connection; a second filter would answer each call
  // twice.
  if (c == nullptr || c == t_sni.c) return c;
  if (!vnp_dbus.dbus_connection_add_filter(c, on_message, nullptr, nullptr)) return nullptr;
  vnp_dbus.dbus_bus_add_match(c, kOwnerRule, nullptr);  // no reply waited for
  vnp_dbus.dbus_bus_add_match(c, kHostRule, nullptr);
  // Remembered only after the filter is in place, so a failed attempt is made again on the next
  // call.
  t_sni.c = c;
  return c;
}

// Reads a boolean property of the watcher. out is written only when true is returned; a missing
// reply or a value of another type leaves it alone.
bool watcher_property(DBusConnection* c, const char* name, dbus_bool_t* out) {
  DBusMessage* call = vnp_dbus.dbus_message_new_method_call(kWatcher, kWatcherPath, kProperties, "Get");
  const char* iface = kWatcher;
  if (call == nullptr ||
      !vnp_dbus.dbus_message_append_args(call, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    if (call != nullptr) vnp_dbus.dbus_message_unref(call);
    return false;
  }
  // vnp_shell_call releases the call whatever happens, so only the failure path above does so
  // itself.
  DBusMessage* reply = vnp_shell_call(c, call);
  if (reply == nullptr) return false;
  DBusMessageIter it, v;
  bool found = false;
  if (vnp_dbus.dbus_message_iter_init(reply, &it) && vnp_dbus.dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    vnp_dbus.dbus_message_iter_recurse(&it, &v);
    if (vnp_dbus.dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_BOOLEAN) {
      vnp_dbus.dbus_message_iter_get_basic(&v, out);
      found = true;
    }
  }
  vnp_dbus.dbus_message_unref(reply);
  return found;
}

// Hands the watcher the item's own bus name and waits for the answer. The name must already be
// owned, or a host could not reach the item through it.
bool register_item(DBusConnection* c, const sni_item& item) {
  DBusMessage* call =
      vnp_dbus.dbus_message_new_method_call(kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem");
  const char* name = item.name;
  if (call == nullptr || !vnp_dbus.dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    if (call != nullptr) vnp_dbus.dbus_message_unref(call);
    return false;
  }
  DBusMessage* reply = vnp_shell_call(c, call);
  if (reply == nullptr) return false;
  const bool ok = vnp_dbus.dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
  vnp_dbus.dbus_message_unref(reply);
  return ok;
}

// Carries no data: it only says what changed. Sending merely queues it, and vnp_sni_set flushes
// the queue at its end.
void signal(DBusConnection* c, const char* member) {
  DBusMessage* s = vnp_dbus.dbus_message_new_signal(kItemPath, kItem, member);
  if (s == nullptr) return;
  vnp_dbus.dbus_connection_send(c, s, nullptr);
  vnp_dbus.dbus_message_unref(s);
}

// The tip and the images of the icon, in the forms the host reads.
bool item_fill(sni_item* item, const vnp_tray_icon* icon) {
  char* tip = vnp_utf8_from_utf16(icon->tip != nullptr ? icon->tip : u"");
  // Everything is built in locals first, so a failed allocation leaves the item with its old tip
  // and images.
  unsigned char* pixmaps[2] = {};
  bool ok = tip != nullptr;
  for (int k = 0; ok && k < 2; k++) {
    const vnp_icon_image& im = icon->images[k];
    if (im.pixels == nullptr) continue;
    const size_t n = static_cast<size_t>(im.size) * static_cast<size_t>(im.size);
    pixmaps[k] = static_cast<unsigned char*>(malloc(n * 4));
    ok = pixmaps[k] != nullptr;
    for (size_t p = 0; ok && p < n; p++)
      for (int b = 0; b < 4; b++) pixmaps[k][p * 4 + b] = static_cast<unsigned char>(im.pixels[p] >> (24 - 8 * b));
  }
  if (!ok) {
    free(tip);
    free(pixmaps[0]);
    free(pixmaps[1]);
    return false;
  }
  // For a new item these are null from calloc, and free accepts that.
  free(item->tip);
  item->tip = tip;
  for (int k = 0; k < 2; k++) {
    free(item->pixmaps[k]);
    item->pixmaps[k] = pixmaps[k];
    item->sizes[k] = icon->images[k].size;
  }
  item->callback = icon->callback;
  return true;
}

}  // namespace

// True only when a watcher runs and reports a host to show items. Ownership is asked first, so
// that no property call goes to a name nobody holds, which could make the bus start a service.
bool vnp_sni_host() {
  DBusConnection* c = bus();
  dbus_bool_t host = FALSE;
  return c != nullptr && vnp_dbus.dbus_bus_name_has_owner(c, kWatcher, nullptr) &&
         watcher_property(c, "IsStatusNotifierHostRegistered", &host) && host;
}

// Creates or updates the window's item and returns true only when the watcher has it. After a
// failure a new item is gone again, while an earlier one stays listed and can be registered by a
// later call.
bool vnp_sni_set(vnp_win* w, const vnp_tray_icon* icon) {
  DBusConnection* c = bus();
  if (c == nullptr) return false;
  sni_item* item = item_of(w->handle);
  const bool fresh = item == nullptr;
  if (fresh) {
    item = static_cast<sni_item*>(calloc(1, sizeof(sni_item)));
    if (item == nullptr) return false;
    item->hwnd = w->handle;
    // Gives names such as org.kde.StatusNotifierItem-1234-1, well within the 96 bytes.
    snprintf(item->name, sizeof item->name, "%s-%d-%u", kItem, static_cast<int>(vnp_process_id()),
             g_items.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  bool ok = item_fill(item, icon);
  if (ok && fresh) {
    // Without queueing, the name is either ours at once or refused; waiting in line for it would
    // leave calls going to another owner.
    ok = vnp_dbus.dbus_bus_request_name(c, item->name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
         DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    if (ok) {
      // Linked before registering, since item_for finds only listed items when the host's calls
      // are dispatched.
      item->next = t_sni.items;
      t_sni.items = item;
    }
  } else if (ok) {
    for (const char* member : {"NewTitle", "NewIcon", "NewToolTip"}) signal(c, member);
  }
  // Also reached by an older item whose watcher was replaced: on_message cleared its flag, so
  // setting the icon again registers it anew.
  if (ok && !item->registered) item->registered = register_item(c, *item);
  if (ok && item->registered) {
    vnp_dbus.dbus_connection_flush(c);
    return true;
  }
  if (fresh) {
    if (ok)
      vnp_sni_remove(w);  // no watcher takes it: another host may
    else
      item_free(item);
  }
  return false;
}

// p points at the link that leads to the item, so the head of the list needs no case of its own.
bool vnp_sni_remove(vnp_win* w) {
  for (sni_item** p = &t_sni.items; *p != nullptr; p = &(*p)->next) {
    sni_item* i = *p;
    if (i->hwnd != w->handle) continue;
    *p = i->next;
    // No unregister call is made; losing the bus name is what shows others that the item is gone.
    if (t_sni.c != nullptr) vnp_dbus.dbus_bus_release_name(t_sni.c, i->name, nullptr);
    item_free(i);
    return true;
  }
  return false;
}
