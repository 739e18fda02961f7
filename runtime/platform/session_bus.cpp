// The session bus over libdbus: one private connection per thread, the
// portal's settings read by method call and kept until its change signal
// (dispatched by the thread's pump) or its coming or going on the bus says
// otherwise; a portal that is not there is not asked until its name appears.
#include "platform/session_bus.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dbus_api.h"
#include "platform/dl.h"

constinit vnp_dbus_api vnp_dbus{};

namespace {

constexpr char kLibdbus[] = "libdbus-1.so.3";
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kChangedRule[] = "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged'";
constexpr char kPortalOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.portal.Desktop'";
// The portal settings a thread keeps (the desktop reads two).
constexpr int kKeptSettings = 4;
constexpr char kA11yBus[] = "org.a11y.Bus";
constexpr char kA11yPath[] = "/org/a11y/bus";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kA11yRule[] =
    "type='signal',sender='org.a11y.Bus',path='/org/a11y/bus',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged'";
// A portal that has not answered by then is not waited for again.
constexpr int kCallTimeoutMs = 500;

constinit vnp_library_once g_library{};

constinit void* g_handle = nullptr;

void* load_libdbus(void*) {
  const vnp_symbol_slot slots[] = {{kLibdbus, nullptr},
#define VNP_SLOT(name) VNP_SYMBOL_SLOT(vnp_dbus, name)
                                   VNP_DBUS_ENTRIES(VNP_SLOT)
#undef VNP_SLOT
  };
  return vnp_library_bind(slots, sizeof slots / sizeof slots[0], &g_handle, 1) ? g_handle : nullptr;
}

// One portal setting as last read: found or not, and its value.
struct kept_setting {
  const char *ns, *key;  // the caller's constant texts; null for a free slot
  int type;
  bool found;
  uint32_t value;  // DBUS_TYPE_UINT32 or DBUS_TYPE_BOOLEAN
};

struct thread_bus {
  bool tried;
  bool portal_silent;  // the portal let a call time out: not asked again
  bool portal_absent;  // no portal on the bus: asked again once its name appears
  kept_setting kept[kKeptSettings];
  DBusConnection* c;
  void (*changed)(void*);
  void* arg;
  void (*a11y_changed)(void*);
  void* a11y_arg;
};
constinit thread_local thread_bus t_bus{};

void forget_settings() {
  for (kept_setting& k : t_bus.kept) k = {};
}

// The portal's name got an owner or lost it.
void on_portal_owner(DBusMessage* m) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (!vnp_dbus.dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                      DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) ||
      strcmp(name, kPortal) != 0)
    return;
  t_bus.portal_absent = new_owner[0] == '\0';
  t_bus.portal_silent = false;
  forget_settings();
  if (t_bus.changed != nullptr) t_bus.changed(t_bus.arg);
}

DBusHandlerResult on_message(DBusConnection*, DBusMessage* m, void*) {
  if (vnp_dbus.dbus_message_is_signal(m, kSettings, "SettingChanged")) {
    forget_settings();
    if (t_bus.changed != nullptr) t_bus.changed(t_bus.arg);
  }
  if (vnp_dbus.dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) on_portal_owner(m);
  if (vnp_dbus.dbus_message_is_signal(m, kProperties, "PropertiesChanged") &&
      vnp_dbus.dbus_message_has_path(m, kA11yPath) && t_bus.a11y_changed != nullptr)
    t_bus.a11y_changed(t_bus.a11y_arg);
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The session's bus: the address the session names, else the usual socket
// in the runtime directory.  Never one started on demand.
bool session_address(char* out, size_t cap) {
  const char* a = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (a != nullptr && a[0] != '\0') return snprintf(out, cap, "%s", a) < static_cast<int>(cap);
  const char* dir = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  char path[4096];
  if (dir == nullptr || snprintf(path, sizeof path, "%s/bus", dir) >= static_cast<int>(sizeof path) ||
      stat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
    return false;
  return snprintf(out, cap, "unix:path=%s", path) < static_cast<int>(cap);
}

DBusConnection* connection() {
  thread_bus& b = t_bus;
  if (b.c != nullptr && !vnp_dbus.dbus_connection_get_is_connected(b.c)) {
    vnp_dbus.dbus_connection_close(b.c);
    vnp_dbus.dbus_connection_unref(b.c);
    b.c = nullptr;
  }
  if (b.c != nullptr || b.tried || !vnp_bus_library_load()) return b.c;
  b.tried = true;
  char address[4200];
  if (!session_address(address, sizeof address)) return nullptr;
  DBusError err;
  vnp_dbus.dbus_error_init(&err);
  DBusConnection* c = vnp_dbus.dbus_connection_open_private(address, &err);
  if (c != nullptr && !vnp_dbus.dbus_bus_register(c, &err)) {
    vnp_dbus.dbus_connection_close(c);
    vnp_dbus.dbus_connection_unref(c);
    c = nullptr;
  }
  vnp_dbus.dbus_error_free(&err);
  if (c == nullptr) return nullptr;
  // A lost bus must never end the program.
  vnp_dbus.dbus_connection_set_exit_on_disconnect(c, FALSE);
  vnp_dbus.dbus_connection_add_filter(c, on_message, nullptr, nullptr);
  vnp_dbus.dbus_bus_add_match(c, kChangedRule, nullptr);  // no reply waited for
  vnp_dbus.dbus_bus_add_match(c, kPortalOwnerRule, nullptr);
  b.c = c;
  return c;
}

struct call_target {
  const char *destination, *path, *interface, *method;
};

// Calls a method with two texts (or none) and finds the basic value of the
// type inside the reply's variants; a text is copied into out (cap bytes).
// A call that timed out sets *silent.
bool read_basic(const call_target& to, const char* a, const char* b, int type, void* out, size_t cap, bool* silent,
                bool* absent = nullptr) {
  DBusConnection* c = connection();
  if (c == nullptr || *silent) return false;
  DBusMessage* call = vnp_dbus.dbus_message_new_method_call(to.destination, to.path, to.interface, to.method);
  if (call == nullptr) return false;
  if (a != nullptr &&
      !vnp_dbus.dbus_message_append_args(call, DBUS_TYPE_STRING, &a, DBUS_TYPE_STRING, &b, DBUS_TYPE_INVALID)) {
    vnp_dbus.dbus_message_unref(call);
    return false;
  }
  DBusError err;
  vnp_dbus.dbus_error_init(&err);
  DBusMessage* reply = vnp_dbus.dbus_connection_send_with_reply_and_block(c, call, kCallTimeoutMs, &err);
  vnp_dbus.dbus_message_unref(call);
  if (reply == nullptr) {
    if (vnp_dbus.dbus_error_has_name(&err, DBUS_ERROR_NO_REPLY) ||
        vnp_dbus.dbus_error_has_name(&err, DBUS_ERROR_TIMEOUT))
      *silent = true;
    if (absent != nullptr && vnp_dbus.dbus_error_has_name(&err, DBUS_ERROR_SERVICE_UNKNOWN)) *absent = true;
    vnp_dbus.dbus_error_free(&err);
    return false;
  }
  bool found = false;
  DBusMessageIter it, inner;
  if (vnp_dbus.dbus_message_iter_init(reply, &it)) {
    for (int depth = 0; depth < 4 && vnp_dbus.dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT; depth++) {
      vnp_dbus.dbus_message_iter_recurse(&it, &inner);
      it = inner;
    }
    if (vnp_dbus.dbus_message_iter_get_arg_type(&it) == type && type == DBUS_TYPE_STRING) {
      const char* text = nullptr;
      vnp_dbus.dbus_message_iter_get_basic(&it, &text);
      found = snprintf(static_cast<char*>(out), cap, "%s", text) < static_cast<int>(cap);
    } else if (vnp_dbus.dbus_message_iter_get_arg_type(&it) == type) {
      vnp_dbus.dbus_message_iter_get_basic(&it, out);
      found = true;
    }
  }
  vnp_dbus.dbus_message_unref(reply);
  return found;
}

static_assert(sizeof(dbus_bool_t) == sizeof(uint32_t) && sizeof(dbus_uint32_t) == sizeof(uint32_t),
              "both kinds of portal setting arrive in 32 bits");

// A portal setting of 32 bits (an unsigned number or a truth value): the
// one kept since the portal last spoke, else asked.
bool portal_read(const char* ns, const char* key, int type, uint32_t* out) {
  thread_bus& b = t_bus;
  kept_setting* slot = nullptr;
  for (kept_setting& k : b.kept) {
    if (k.ns != nullptr && strcmp(k.ns, ns) == 0 && strcmp(k.key, key) == 0 && k.type == type) {
      if (k.found) *out = k.value;
      return k.found;
    }
    if (slot == nullptr && k.ns == nullptr) slot = &k;
  }
  if (connection() == nullptr || b.portal_absent) return false;
  uint32_t value = 0;
  const bool found =
      read_basic({kPortal, kPortalPath, kSettings, "Read"}, ns, key, type, &value, 0, &b.portal_silent, &b.portal_absent);
  if (found) *out = value;
  // A call that timed out is not kept: the portal may answer later.
  if (slot != nullptr && !b.portal_silent) *slot = {ns, key, type, found, value};
  return found;
}

bool a11y_read(const char* method, const char* a, const char* b, int type, void* out, size_t cap) {
  bool silent = false;
  const char* interface = a == nullptr ? kA11yBus : kProperties;
  return read_basic({kA11yBus, kA11yPath, interface, method}, a, b, type, out, cap, &silent);
}

}  // namespace

bool vnp_bus_library_load() { return vnp_library_load_once(&g_library, load_libdbus, nullptr) != nullptr; }

DBusConnection* vnp_bus_connection() { return connection(); }

int vnp_bus_fds(int64_t* fds, uint32_t* interest, int max) {
  DBusConnection* c = connection();
  int fd = -1;
  if (c == nullptr || max < 1 || !vnp_dbus.dbus_connection_get_unix_fd(c, &fd)) return 0;
  fds[0] = fd;
  interest[0] = 1;  // readable
  return 1;
}

void vnp_bus_dispatch() {
  DBusConnection* c = t_bus.c;
  if (c == nullptr) return;
  vnp_dbus.dbus_connection_read_write(c, 0);
  while (vnp_dbus.dbus_connection_dispatch(c) == DBUS_DISPATCH_DATA_REMAINS) {
  }
}

bool vnp_bus_portal_setting_u32(const char* ns, const char* key, uint32_t* out) {
  return portal_read(ns, key, DBUS_TYPE_UINT32, out);
}

bool vnp_bus_portal_setting_bool(const char* ns, const char* key, bool* out) {
  uint32_t v = 0;
  if (!portal_read(ns, key, DBUS_TYPE_BOOLEAN, &v)) return false;
  *out = v != 0;
  return true;
}

void vnp_bus_on_settings_changed(void (*fn)(void* arg), void* arg) {
  t_bus.changed = fn;
  t_bus.arg = arg;
  connection();
}

bool vnp_bus_a11y_wanted() {
  dbus_bool_t on = FALSE;
  if (a11y_read("Get", "org.a11y.Status", "IsEnabled", DBUS_TYPE_BOOLEAN, &on, 0) && on) return true;
  on = FALSE;
  return a11y_read("Get", "org.a11y.Status", "ScreenReaderEnabled", DBUS_TYPE_BOOLEAN, &on, 0) && on;
}

bool vnp_bus_a11y_address(char* out, size_t cap) {
  return a11y_read("GetAddress", nullptr, nullptr, DBUS_TYPE_STRING, out, cap) && out[0] != '\0';
}

void vnp_bus_on_a11y_changed(void (*fn)(void* arg), void* arg) {
  t_bus.a11y_changed = fn;
  t_bus.a11y_arg = arg;
  DBusConnection* c = connection();
  if (c != nullptr) vnp_dbus.dbus_bus_add_match(c, kA11yRule, nullptr);
}
