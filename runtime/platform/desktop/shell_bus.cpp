// The shell services' share of libdbus and of the thread's bus connection,
// and the helpers they have in common.
#include "platform/desktop/shell_bus.h"

#include <cstdlib>
#include <cstring>

#include "platform/dl.h"
#include "platform/session_bus.h"

constinit vnp_shell_dbus vnp_sd{};

namespace {

constexpr char kLibdbus[] = "libdbus-1.so.3";
// A shell service that has not answered by then is taken as absent.
constexpr int kCallTimeoutMs = 1000;

constinit vnp_library_once g_library{};
constinit void* g_handle = nullptr;

void* load(void*) {
  const vnp_symbol_slot slots[] = {{kLibdbus, nullptr},
#define VNP_SLOT(name) VNP_SYMBOL_SLOT(vnp_sd, name)
                                   VNP_SHELL_DBUS_ENTRIES(VNP_SLOT)
#undef VNP_SLOT
  };
  return vnp_library_bind(slots, sizeof slots / sizeof slots[0], &g_handle, 1) ? g_handle : nullptr;
}

}  // namespace

DBusConnection* vnp_shell_bus() {
  if (vnp_library_load_once(&g_library, load, nullptr) == nullptr) return nullptr;
  return vnp_bus_connection();
}

DBusMessage* vnp_shell_call(DBusConnection* c, DBusMessage* call) {
  if (call == nullptr) return nullptr;
  DBusError err;
  vnp_sd.dbus_error_init(&err);
  DBusMessage* reply = vnp_sd.dbus_connection_send_with_reply_and_block(c, call, kCallTimeoutMs, &err);
  vnp_sd.dbus_message_unref(call);
  vnp_sd.dbus_error_free(&err);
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
