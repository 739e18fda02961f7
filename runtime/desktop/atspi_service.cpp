// The AT-SPI service of a thread: the connection to the accessibility bus
// made whenever the session says tools want it, the application embedded
// in the registry (again when the registry restarts), and the windows
// whose trees it serves.
//
// Every connection, the bus's and each tool's direct one, is driven by
// libdbus's own watches: they say which descriptor to wait for and whether
// for writing too, the bytes of a handshake included, so a tool's
// connection never waits for some other descriptor to wake the thread.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/atspi.h"
#include "platform/poll.h"
#include "platform/process.h"
#include "platform/session_bus.h"

namespace {

constinit thread_local vnp_atspi_thread* t_self = nullptr;
constinit std::atomic<const vnp_access_sink*> g_sink{nullptr};

template <typename T>
bool grow(T** items, int32_t count, int32_t* cap) {
  if (count < *cap) return true;
  const int32_t n = *cap == 0 ? 8 : *cap * 2;
  auto* p = static_cast<T*>(realloc(*items, sizeof(T) * static_cast<size_t>(n)));
  if (p == nullptr) return false;
  *items = p;
  *cap = n;
  return true;
}

constexpr char kRegistryOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.a11y.atspi.Registry'";

// ---- Connections driven by their watches ------------------------------------------

dbus_bool_t watch_taken(DBusWatch* w, void* data) {
  for (DBusWatch*& slot : static_cast<vnp_atspi_watches*>(data)->w) {
    if (slot != nullptr) continue;
    slot = w;
    return TRUE;
  }
  return FALSE;
}
void watch_dropped(DBusWatch* w, void* data) {
  for (DBusWatch*& slot : static_cast<vnp_atspi_watches*>(data)->w)
    if (slot == w) slot = nullptr;
}
// A watch keeps its slot while disabled: each wait asks whether it is on.
void watch_toggled(DBusWatch*, void*) {}

bool drive(DBusConnection* c, vnp_atspi_watches* ws) {
  *ws = {};
  return vnp_dbus.dbus_connection_set_watch_functions(c, watch_taken, watch_dropped, watch_toggled, ws, nullptr);
}

// What a wait reports, as libdbus names it.
constexpr struct {
  uint32_t poll;
  unsigned watch;
} kReadiness[] = {{VNP_POLL_READ, DBUS_WATCH_READABLE},
                  {VNP_POLL_WRITE, DBUS_WATCH_WRITABLE},
                  {VNP_POLL_ERROR, DBUS_WATCH_ERROR},
                  {VNP_POLL_HUP, DBUS_WATCH_HANGUP}};

uint32_t interest_of(DBusWatch* w) {
  const unsigned flags = vnp_dbus.dbus_watch_get_flags(w);
  uint32_t interest = 0;
  for (const auto& [poll, watch] : kReadiness)
    if (flags & watch) interest |= poll;
  return interest;
}

// Appends a connection's descriptor (its enabled watches share the
// socket) with what they wait for; the new number of descriptors.
int watched_fds(const vnp_atspi_watches& ws, int64_t* fds, uint32_t* interest, int n, int max) {
  const int first = n;
  for (DBusWatch* w : ws.w) {
    if (w == nullptr || !vnp_dbus.dbus_watch_get_enabled(w)) continue;
    const int64_t fd = vnp_dbus.dbus_watch_get_unix_fd(w);
    int i = first;
    while (i < n && fds[i] != fd) i++;
    if (i == n) {
      if (n == max) continue;
      fds[n] = fd;
      interest[n++] = 0;
    }
    interest[i] |= interest_of(w);
  }
  return n;
}

// Hands libdbus what its enabled watches are ready for.
void handle_ready(vnp_atspi_watches* ws) {
  DBusWatch* which[kVnpAtspiWatches];
  int64_t fds[kVnpAtspiWatches];
  uint32_t interest[kVnpAtspiWatches], ready[kVnpAtspiWatches];
  int n = 0;
  for (DBusWatch* w : ws->w) {
    if (w == nullptr || !vnp_dbus.dbus_watch_get_enabled(w)) continue;
    which[n] = w;
    fds[n] = vnp_dbus.dbus_watch_get_unix_fd(w);
    interest[n++] = interest_of(w);
  }
  if (n == 0 || vnp_poll_once(fds, interest, ready, n, 0) <= 0) return;
  for (int i = 0; i < n; i++) {
    unsigned flags = 0;
    for (const auto& [poll, watch] : kReadiness)
      if (ready[i] & poll) flags |= watch;
    // The work of an earlier one may have taken this watch away.
    bool held = false;
    for (DBusWatch* w : ws->w) held = held || w == which[i];
    if (flags != 0 && held) vnp_dbus.dbus_watch_handle(which[i], flags);
  }
}

// Reads, writes and answers what its watches are ready for; false once the
// connection is lost.
bool serve_connection(DBusConnection* c, vnp_atspi_watches* ws) {
  if (!vnp_dbus.dbus_connection_get_is_connected(c)) return false;
  handle_ready(ws);
  while (vnp_dbus.dbus_connection_dispatch(c) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  return vnp_dbus.dbus_connection_get_is_connected(c);
}

void close_connection(DBusConnection** c, vnp_atspi_watches* ws) {
  vnp_dbus.dbus_connection_close(*c);
  vnp_dbus.dbus_connection_unref(*c);
  *c = nullptr;
  *ws = {};
}

void on_peer(DBusServer*, DBusConnection* c, void* data) {
  auto* t = static_cast<vnp_atspi_thread*>(data);
  for (int i = 0; i < kVnpAtspiPeers; i++) {
    if (t->peers[i] != nullptr) continue;
    // Not kept: a connection nobody references is closed by libdbus.
    t->peers[i] = vnp_dbus.dbus_connection_ref(c);
    vnp_dbus.dbus_connection_set_exit_on_disconnect(c, FALSE);
    if (!vnp_dbus.dbus_connection_add_filter(c, vnp_atspi_handle, t, nullptr) || !drive(c, &t->peer_watches[i]))
      close_connection(&t->peers[i], &t->peer_watches[i]);
    return;
  }
}

// The server's one listening socket, taken whether or not it is enabled.
dbus_bool_t watch_added(DBusWatch* w, void* data) {
  static_cast<vnp_atspi_thread*>(data)->listening = w;
  return TRUE;
}
void watch_removed(DBusWatch* w, void* data) {
  auto* t = static_cast<vnp_atspi_thread*>(data);
  if (t->listening == w) t->listening = nullptr;
}

// ---- The bus and the registry -------------------------------------------------------

void drop_connection(vnp_atspi_thread* t) {
  close_connection(&t->c, &t->bus_watches);
  t->unique = nullptr;
}

// Plugs the application's root into the registry's desktop; the answer is
// not waited for.
void embed(vnp_atspi_thread* t) {
  DBusMessage* m =
      vnp_dbus.dbus_message_new_method_call(kVnpAtspiRegistry, kVnpAtspiRootPath, "org.a11y.atspi.Socket", "Embed");
  if (m == nullptr) return;
  DBusMessageIter it;
  vnp_dbus.dbus_message_iter_init_append(m, &it);
  const vnp_atspi_object app{VNP_ATSPI_APP, nullptr, 0};
  vnp_atspi_append_ref(&it, &app);
  vnp_dbus.dbus_message_set_no_reply(m, TRUE);
  vnp_dbus.dbus_connection_send(t->c, m, nullptr);
  vnp_dbus.dbus_message_unref(m);
}

// A registry that comes back after it went, or replaces another, has not
// heard of the application: it is embedded there again.  (The first Embed
// itself starts the registry; that start is not a return.)
DBusHandlerResult on_registry(DBusConnection*, DBusMessage* m, void* data) {
  auto* t = static_cast<vnp_atspi_thread*>(data);
  const char *name = nullptr, *was = nullptr, *now = nullptr;
  if (!vnp_dbus.dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") ||
      !vnp_dbus.dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &was, DBUS_TYPE_STRING,
                                      &now, DBUS_TYPE_INVALID) ||
      strcmp(name, kVnpAtspiRegistry) != 0)
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  if (now[0] == '\0') {
    t->registry_lost = true;
  } else if (was[0] != '\0' || t->registry_lost) {
    t->registry_lost = false;
    embed(t);
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The session named the accessibility bus: the thread joins it, unless it
// is there already.
bool join(void* arg, const char* address) {
  auto* t = static_cast<vnp_atspi_thread*>(arg);
  if (t->c != nullptr) return true;
  DBusConnection* c = vnp_bus_open_private(address);
  if (c == nullptr) return false;
  if (!drive(c, &t->bus_watches) || !vnp_dbus.dbus_connection_add_filter(c, vnp_atspi_handle, t, nullptr) ||
      !vnp_dbus.dbus_connection_add_filter(c, on_registry, t, nullptr)) {
    close_connection(&c, &t->bus_watches);
    return false;
  }
  vnp_dbus.dbus_bus_add_match(c, kRegistryOwnerRule, nullptr);  // no reply waited for
  t->c = c;
  t->unique = vnp_dbus.dbus_bus_get_unique_name(c);
  t->registry_lost = false;
  embed(t);
  return true;
}

int32_t index_of(const vnp_atspi_thread* t, vnp_hwnd hwnd) {
  for (int32_t i = 0; i < t->count; i++)
    if (t->windows[i].hwnd == hwnd) return i;
  return -1;
}

vnp_atspi_window* add_window(vnp_atspi_thread* t, vnp_hwnd hwnd) {
  if (vnp_atspi_window* w = vnp_atspi_window_of(t, hwnd)) return w;
  if (!grow(&t->windows, t->count, &t->cap)) return nullptr;
  vnp_atspi_window* w = &t->windows[t->count++];
  *w = {hwnd, nullptr, nullptr};
  return w;
}

// The application's children changed: a frame at that index came or went.
void frames_changed(vnp_atspi_thread* t, vnp_atspi_window* w, int32_t index, bool added) {
  if (t->c == nullptr) return;
  const vnp_atspi_object app{VNP_ATSPI_APP, nullptr, 0}, frame{VNP_ATSPI_FRAME, w, 0};
  vnp_atspi_signal(
      t, app, "ChildrenChanged", added ? "add" : "remove", index, 0,
      [](DBusMessageIter* v, const void* o) { vnp_atspi_append_ref(v, static_cast<const vnp_atspi_object*>(o)); },
      &frame, "(so)");
}

}  // namespace

vnp_atspi_thread* vnp_atspi_self(bool create) {
  if (t_self == nullptr && create) t_self = static_cast<vnp_atspi_thread*>(calloc(1, sizeof(vnp_atspi_thread)));
  return t_self;
}

vnp_atspi_window* vnp_atspi_window_of(vnp_atspi_thread* t, vnp_hwnd hwnd) {
  const int32_t i = t != nullptr ? index_of(t, hwnd) : -1;
  return i >= 0 ? &t->windows[i] : nullptr;
}

void vnp_atspi_window_created(vnp_hwnd hwnd) {
  vnp_atspi_thread* t = vnp_atspi_self(true);
  if (t == nullptr) return;
  vnp_atspi_window* w = add_window(t, hwnd);
  // From the first window on, the session's accessibility bus is followed.
  if (!t->asked) {
    t->asked = true;
    vnp_bus_a11y_follow(join, t);
  }
  if (w != nullptr) frames_changed(t, w, index_of(t, hwnd), true);
}

void vnp_atspi_window_destroyed(vnp_hwnd hwnd) {
  vnp_atspi_thread* t = vnp_atspi_self(false);
  const int32_t i = t != nullptr ? index_of(t, hwnd) : -1;
  if (i < 0) return;
  vnp_atspi_window gone = t->windows[i];
  memmove(&t->windows[i], &t->windows[i + 1], sizeof(vnp_atspi_window) * static_cast<size_t>(t->count - i - 1));
  t->count--;
  frames_changed(t, &gone, i, false);
}

const char* vnp_atspi_direct_address(vnp_atspi_thread* t) {
  if (t->server_address != nullptr) return t->server_address;
  DBusError err;
  vnp_dbus.dbus_error_init(&err);
  // An abstract socket: nothing is left behind in the file system.  Only
  // the same user gets past the handshake.
  char address[96];
  snprintf(address, sizeof address, "unix:abstract=vnrt-atspi-%d-%p", static_cast<int>(vnp_process_id()),
           static_cast<void*>(t));
  t->server = vnp_dbus.dbus_server_listen(address, &err);
  vnp_dbus.dbus_error_free(&err);
  if (t->server == nullptr) return "";
  vnp_dbus.dbus_server_set_new_connection_function(t->server, on_peer, t, nullptr);
  if (!vnp_dbus.dbus_server_set_watch_functions(t->server, watch_added, watch_removed, nullptr, t, nullptr)) return "";
  t->server_address = vnp_dbus.dbus_server_get_address(t->server);
  return t->server_address != nullptr ? t->server_address : "";
}

int vnp_atspi_fds(int64_t* fds, uint32_t* interest, int max) {
  vnp_atspi_thread* t = vnp_atspi_self(false);
  if (t == nullptr || t->c == nullptr) return 0;
  int n = watched_fds(t->bus_watches, fds, interest, 0, max);
  for (int i = 0; i < kVnpAtspiPeers; i++)
    if (t->peers[i] != nullptr) n = watched_fds(t->peer_watches[i], fds, interest, n, max);
  if (t->listening != nullptr && n < max) {
    fds[n] = vnp_dbus.dbus_watch_get_unix_fd(t->listening);
    interest[n++] = VNP_POLL_READ;
  }
  return n;
}

void vnp_atspi_dispatch() {
  vnp_atspi_thread* t = vnp_atspi_self(false);
  if (t == nullptr || t->c == nullptr) return;
  if (!serve_connection(t->c, &t->bus_watches)) {
    // The bus went (its launcher too, perhaps): the session is asked anew.
    drop_connection(t);
    vnp_bus_a11y_ask();
    return;
  }
  for (int i = 0; i < kVnpAtspiPeers; i++)
    if (t->peers[i] != nullptr && !serve_connection(t->peers[i], &t->peer_watches[i]))
      close_connection(&t->peers[i], &t->peer_watches[i]);
  // A tool connecting directly is accepted once it knocks.
  if (t->listening != nullptr && vnp_dbus.dbus_watch_get_enabled(t->listening)) {
    const int64_t fd = vnp_dbus.dbus_watch_get_unix_fd(t->listening);
    const uint32_t readable = VNP_POLL_READ;
    uint32_t ready = 0;
    if (vnp_poll_once(&fd, &readable, &ready, 1, 0) == 1 && (ready & VNP_POLL_READ))
      vnp_dbus.dbus_watch_handle(t->listening, DBUS_WATCH_READABLE);
  }
}

// ---- What the window layer tells -----------------------------------------------

void vnp_access_attach(vnp_hwnd hwnd, const void* root, const vnp_access_provider* provider) {
  vnp_atspi_window* w = add_window(vnp_atspi_self(true), hwnd);
  if (w == nullptr) return;
  w->root = root;
  w->provider = provider;
}

void vnp_access_detach(vnp_hwnd hwnd) {
  vnp_atspi_window* w = vnp_atspi_window_of(vnp_atspi_self(false), hwnd);
  if (w != nullptr) w->root = nullptr;
}

// The window's tree while tools are connected, or null.
static vnp_atspi_window* served(vnp_hwnd hwnd, vnp_atspi_thread** t) {
  *t = vnp_atspi_self(false);
  vnp_atspi_window* w = vnp_atspi_window_of(*t, hwnd);
  return w != nullptr && (*t)->c != nullptr && w->root != nullptr ? w : nullptr;
}

void vnp_access_notify(vnp_hwnd hwnd, uint32_t event, int32_t id) {
  vnp_atspi_thread* t;
  if (const vnp_access_sink* s = g_sink.load(std::memory_order_acquire))
    s->notify(hwnd, event, id);
  else if (vnp_atspi_window* w = served(hwnd, &t))
    vnp_atspi_event(t, w, event, id);
}

void vnp_access_announce(vnp_hwnd hwnd, int32_t id, const char16_t* text) {
  vnp_atspi_thread* t;
  if (const vnp_access_sink* s = g_sink.load(std::memory_order_acquire))
    s->announce(hwnd, id, text);
  else if (vnp_atspi_window* w = served(hwnd, &t))
    vnp_atspi_announce(t, w, id, text);
}

bool vnp_access_set_window_name(vnp_hwnd hwnd, const char16_t* name) {
  vnp_atspi_thread* t = vnp_atspi_self(true);
  if (t == nullptr) return false;
  char16_t* copy = nullptr;
  if (name != nullptr) {
    size_t n = 0;
    while (name[n] != 0) n++;
    copy = static_cast<char16_t*>(malloc((n + 1) * sizeof(char16_t)));
    if (copy == nullptr) return false;
    memcpy(copy, name, (n + 1) * sizeof(char16_t));
  }
  for (int32_t i = 0; i < t->name_count; i++) {
    if (t->names[i].hwnd != hwnd) continue;
    free(t->names[i].name);
    if (copy != nullptr) {
      t->names[i].name = copy;
    } else {
      t->names[i] = t->names[--t->name_count];
    }
    return true;
  }
  if (copy == nullptr) return true;
  if (!grow(&t->names, t->name_count, &t->name_cap)) {
    free(copy);
    return false;
  }
  t->names[t->name_count++] = {hwnd, copy};
  return true;
}

const char16_t* vnp_access_window_name(vnp_hwnd hwnd) {
  vnp_atspi_thread* t = vnp_atspi_self(false);
  for (int32_t i = 0; t != nullptr && i < t->name_count; i++)
    if (t->names[i].hwnd == hwnd) return t->names[i].name;
  return nullptr;
}

void vnp_access_sink_set(const vnp_access_sink* sink) { g_sink.store(sink, std::memory_order_release); }
