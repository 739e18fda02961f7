// The session bus over libdbus: one private connection per thread, the
// portal's settings read by method call and kept until its change signal
// (dispatched by the thread's pump) or its coming or going on the bus says
// otherwise; a portal that is not there is not asked until its name appears.
//
// The accessibility bus is found without the thread ever waiting: the
// launcher is asked (a pending call with no limit of its own, answered in
// the pump), and the answer is acted on whenever it comes.  The launcher
// starts the bus's daemon inside GetAddress, so on a busy machine that
// answer takes seconds.  Each step:
//   ask      GetAll(org.a11y.Status): "not wanted" waits for a change of
//            the status; "wanted" goes on with GetAddress
//   address  the thread joins the bus there
//   failure  asked again after a pause that doubles each time, a few times
//            (a failed status read is unknown, not "off"); no launcher at
//            all waits for one to start
// and a launcher that starts or restarts (NameOwnerChanged) or a status
// that changes (PropertiesChanged) starts the round anew.
#include "platform/session_bus.h"

#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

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
constexpr char kA11yStatus[] = "org.a11y.Status";
constexpr char kA11yRule[] =
    "type='signal',sender='org.a11y.Bus',path='/org/a11y/bus',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged'";
constexpr char kA11yOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.a11y.Bus'";
// A portal that has not answered by then is not waited for again.
constexpr int kCallTimeoutMs = 500;
// Pauses between failed questions to the launcher: from half a second,
// doubling, eight times (about two minutes in all); after that only a
// launcher that starts or a status that changes asks again, so a broken
// session costs nothing at idle.
constexpr int64_t kA11yFirstPauseMs = 500;
constexpr int kA11yTries = 8;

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

// Where the thread stands with the accessibility bus's launcher.
struct a11y_follow {
  bool (*join)(void*, const char*);  // null: not followed
  void* arg;
  DBusPendingCall* pending;  // the question in flight
  bool again;                // the launcher started while it was in flight
  int failures;              // questions failed in a row
  bool timer_made;
  bool timer_armed;
  int timer;  // wakes the thread for the next try
};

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
  a11y_follow a11y;
};
constinit thread_local thread_bus t_bus{};

void a11y_ask();

// A launcher took the name (it started, or another replaced it).
bool launcher_started(DBusMessage* m) {
  const char *name = nullptr, *was = nullptr, *now = nullptr;
  return vnp_dbus.dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
         vnp_dbus.dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &was,
                                        DBUS_TYPE_STRING, &now, DBUS_TYPE_INVALID) &&
         strcmp(name, kA11yBus) == 0 && now[0] != '\0';
}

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
  thread_bus& b = t_bus;
  if (vnp_dbus.dbus_message_is_signal(m, kSettings, "SettingChanged")) {
    forget_settings();
    if (b.changed != nullptr) b.changed(b.arg);
  }
  if (vnp_dbus.dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) on_portal_owner(m);
  if (b.a11y.join == nullptr) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  const bool status_changed =
      vnp_dbus.dbus_message_is_signal(m, kProperties, "PropertiesChanged") && vnp_dbus.dbus_message_has_path(m, kA11yPath);
  if (launcher_started(m) || status_changed) {
    b.a11y.failures = 0;
    a11y_ask();
  }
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
  DBusConnection* c = vnp_bus_open_private(address);
  if (c == nullptr) return nullptr;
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

// ---- The accessibility bus's launcher ---------------------------------------

// The next try, after a pause that doubles with each failure; none after
// the last (a launcher that starts is still heard).
void a11y_later() {
  a11y_follow& a = t_bus.a11y;
  if (a.failures >= kA11yTries) return;
  const int64_t pause = kA11yFirstPauseMs << a.failures++;
  if (!a.timer_made) {
    a.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    a.timer_made = a.timer >= 0;
  }
  if (!a.timer_made) return;
  itimerspec when{};
  when.it_value.tv_sec = pause / 1000;
  when.it_value.tv_nsec = (pause % 1000) * 1000000;
  a.timer_armed = timerfd_settime(a.timer, 0, &when, nullptr) == 0;
}

// Whether the pause before the next try ended (the timer is then spent).
bool a11y_pause_over() {
  a11y_follow& a = t_bus.a11y;
  uint64_t expirations = 0;
  if (!a.timer_armed || read(a.timer, &expirations, sizeof expirations) != sizeof expirations) return false;
  a.timer_armed = false;
  return true;
}

// Sends a question to the launcher; `then` gets its answer in the
// thread's dispatch, however long it takes.
bool a11y_send(DBusMessage* call, DBusPendingCallNotifyFunction then) {
  DBusConnection* c = t_bus.c;
  DBusPendingCall* p = nullptr;
  const bool sent =
      call != nullptr && vnp_dbus.dbus_connection_send_with_reply(c, call, &p, DBUS_TIMEOUT_INFINITE) && p != nullptr;
  if (call != nullptr) vnp_dbus.dbus_message_unref(call);
  if (!sent) return false;
  if (!vnp_dbus.dbus_pending_call_set_notify(p, then, nullptr, nullptr)) {
    vnp_dbus.dbus_pending_call_unref(p);
    return false;
  }
  t_bus.a11y.pending = p;
  return true;
}

// The launcher's answer to the question in flight; null when it failed,
// and the next try is then planned.
DBusMessage* a11y_answer(DBusPendingCall* p) {
  a11y_follow& a = t_bus.a11y;
  DBusMessage* r = vnp_dbus.dbus_pending_call_steal_reply(p);
  vnp_dbus.dbus_pending_call_unref(p);
  a.pending = nullptr;
  const bool again = a.again;
  a.again = false;
  if (r != nullptr && vnp_dbus.dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_METHOD_RETURN) return r;
  // No launcher, and none to start: the one that starts is heard.
  const char* error = r != nullptr ? vnp_dbus.dbus_message_get_error_name(r) : nullptr;
  const bool absent = error != nullptr && (strcmp(error, DBUS_ERROR_SERVICE_UNKNOWN) == 0 ||
                                           strcmp(error, DBUS_ERROR_NAME_HAS_NO_OWNER) == 0);
  if (r != nullptr) vnp_dbus.dbus_message_unref(r);
  if (again)
    a11y_ask();
  else if (!absent)
    a11y_later();
  return nullptr;
}

// Whether a{sv} of org.a11y.Status holds IsEnabled or ScreenReaderEnabled
// as true.
bool status_wanted(DBusMessage* r) {
  DBusMessageIter it, entries, entry, value;
  if (!vnp_dbus.dbus_message_iter_init(r, &it) || vnp_dbus.dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
    return false;
  for (vnp_dbus.dbus_message_iter_recurse(&it, &entries);
       vnp_dbus.dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
       vnp_dbus.dbus_message_iter_next(&entries)) {
    vnp_dbus.dbus_message_iter_recurse(&entries, &entry);
    const char* key = nullptr;
    if (vnp_dbus.dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
    vnp_dbus.dbus_message_iter_get_basic(&entry, &key);
    if (strcmp(key, "IsEnabled") != 0 && strcmp(key, "ScreenReaderEnabled") != 0) continue;
    vnp_dbus.dbus_message_iter_next(&entry);
    vnp_dbus.dbus_message_iter_recurse(&entry, &value);
    dbus_bool_t on = FALSE;
    if (vnp_dbus.dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_BOOLEAN) vnp_dbus.dbus_message_iter_get_basic(&value, &on);
    if (on) return true;
  }
  return false;
}

void on_address(DBusPendingCall* p, void*) {
  DBusMessage* r = a11y_answer(p);
  if (r == nullptr) return;
  a11y_follow& a = t_bus.a11y;
  const char* address = nullptr;
  const bool known = vnp_dbus.dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) &&
                     address[0] != '\0';
  if (known && a.join(a.arg, address))
    a.failures = 0;
  else
    a11y_later();
  vnp_dbus.dbus_message_unref(r);
}

void on_status(DBusPendingCall* p, void*) {
  DBusMessage* r = a11y_answer(p);
  if (r == nullptr) return;
  const bool wanted = status_wanted(r);
  vnp_dbus.dbus_message_unref(r);
  // Not wanted: a change of the status is heard.
  if (!wanted) {
    t_bus.a11y.failures = 0;
    return;
  }
  if (!a11y_send(vnp_dbus.dbus_message_new_method_call(kA11yBus, kA11yPath, kA11yBus, "GetAddress"), on_address))
    a11y_later();
}

void a11y_ask() {
  a11y_follow& a = t_bus.a11y;
  if (a.join == nullptr || connection() == nullptr) return;
  // The answer in flight comes from the launcher there is now, or fails
  // and is asked again at once.
  if (a.pending != nullptr) {
    a.again = true;
    return;
  }
  DBusMessage* m = vnp_dbus.dbus_message_new_method_call(kA11yBus, kA11yPath, kProperties, "GetAll");
  const char* status = kA11yStatus;
  if (m != nullptr && !vnp_dbus.dbus_message_append_args(m, DBUS_TYPE_STRING, &status, DBUS_TYPE_INVALID)) {
    vnp_dbus.dbus_message_unref(m);
    m = nullptr;
  }
  if (!a11y_send(m, on_status)) a11y_later();
}

}  // namespace

bool vnp_bus_library_load() { return vnp_library_load_once(&g_library, load_libdbus, nullptr) != nullptr; }

DBusConnection* vnp_bus_open_private(const char* address) {
  if (!vnp_bus_library_load()) return nullptr;
  DBusError err;
  vnp_dbus.dbus_error_init(&err);
  DBusConnection* c = vnp_dbus.dbus_connection_open_private(address, &err);
  if (c != nullptr && !vnp_dbus.dbus_bus_register(c, &err)) {
    vnp_dbus.dbus_connection_close(c);
    vnp_dbus.dbus_connection_unref(c);
    c = nullptr;
  }
  vnp_dbus.dbus_error_free(&err);
  // A lost bus must never end the program.
  if (c != nullptr) vnp_dbus.dbus_connection_set_exit_on_disconnect(c, FALSE);
  return c;
}

DBusConnection* vnp_bus_connection() { return connection(); }

int vnp_bus_fds(int64_t* fds, uint32_t* interest, int max) {
  DBusConnection* c = connection();
  int fd = -1, n = 0;
  if (c == nullptr || max < 1 || !vnp_dbus.dbus_connection_get_unix_fd(c, &fd)) return 0;
  fds[n] = fd;
  // Messages the socket could not take at once go out when it can.
  interest[n++] = 1 | (vnp_dbus.dbus_connection_has_messages_to_send(c) ? 2 : 0);
  if (t_bus.a11y.timer_armed && n < max) {
    fds[n] = t_bus.a11y.timer;
    interest[n++] = 1;
  }
  return n;
}

void vnp_bus_dispatch() {
  DBusConnection* c = t_bus.c;
  if (c == nullptr) return;
  vnp_dbus.dbus_connection_read_write(c, 0);
  while (vnp_dbus.dbus_connection_dispatch(c) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  if (a11y_pause_over()) a11y_ask();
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

void vnp_bus_a11y_follow(bool (*join)(void* arg, const char* address), void* arg) {
  a11y_follow& a = t_bus.a11y;
  a.join = join;
  a.arg = arg;
  DBusConnection* c = connection();
  if (c == nullptr) return;
  // Heard from before the first question is asked: nothing is missed.
  vnp_dbus.dbus_bus_add_match(c, kA11yRule, nullptr);
  vnp_dbus.dbus_bus_add_match(c, kA11yOwnerRule, nullptr);
  a11y_ask();
}

void vnp_bus_a11y_ask() {
  t_bus.a11y.failures = 0;
  a11y_ask();
}
