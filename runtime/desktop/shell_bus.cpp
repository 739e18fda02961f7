// The shell services' share of libdbus and of the thread's bus connection,
// and the helpers they have in common.
#include "desktop/shell_bus.h"

#include <cstdlib>
#include <cstring>

#include "platform/session_bus.h"

namespace {

// A shell service that has not answered by then is taken as absent.
constexpr int kCallTimeoutMs = 1000;

}  // namespace

DBusConnection* vnp_shell_bus() {
  if (!vnp_bus_library_load()) return nullptr;
  return vnp_bus_connection();
}

DBusMessage* vnp_shell_call(DBusConnection* c, DBusMessage* call) {
  if (call == nullptr) return nullptr;
  DBusError err;
  vnp_dbus.dbus_error_init(&err);
  DBusMessage* reply = vnp_dbus.dbus_connection_send_with_reply_and_block(c, call, kCallTimeoutMs, &err);
  vnp_dbus.dbus_message_unref(call);
  vnp_dbus.dbus_error_free(&err);
  return reply;
}

void vnp_shell_host_restarted() {
  vnp_desk_thread* t = vnp_desk_self(false);
  const uint32_t message = vnp_message_register("TaskbarCreated");
  if (t == nullptr || message == 0) return;
  for (uint32_t i = 1; i < t->slot_cap; i++) {
    const vnp_win* w = t->slots[i];
    if (w != nullptr && w->parent == nullptr) vnp_post(w->handle, message, 0, 0);
  }
}
