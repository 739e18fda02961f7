// What the desktop's shell services on the session bus share: the libdbus
// functions they call (opened by name like the rest of libdbus's users),
// the thread's connection, and small helpers for calls and texts.
#pragma once

#include <cstdint>
#include <dbus/dbus.h>

#include "platform/desktop/backend.h"

// clang-format off
#define VNP_SHELL_DBUS_ENTRIES(X)                                                      \
  X(dbus_error_init) X(dbus_error_free) X(dbus_error_is_set)                           \
  X(dbus_bus_request_name) X(dbus_bus_release_name) X(dbus_bus_add_match)              \
  X(dbus_bus_name_has_owner) X(dbus_connection_add_filter) X(dbus_connection_send)     \
  X(dbus_connection_flush) X(dbus_connection_send_with_reply_and_block)                \
  X(dbus_message_new_method_call) X(dbus_message_new_method_return)                    \
  X(dbus_message_new_error) X(dbus_message_new_signal) X(dbus_message_unref)           \
  X(dbus_message_get_type) X(dbus_message_is_method_call) X(dbus_message_is_signal)    \
  X(dbus_message_get_path) X(dbus_message_get_destination) X(dbus_message_get_args)    \
  X(dbus_message_append_args) X(dbus_message_iter_init) X(dbus_message_iter_init_append) \
  X(dbus_message_iter_open_container) X(dbus_message_iter_close_container)             \
  X(dbus_message_iter_append_basic) X(dbus_message_iter_append_fixed_array)            \
  X(dbus_message_iter_get_arg_type) X(dbus_message_iter_recurse)                       \
  X(dbus_message_iter_get_basic) X(dbus_message_iter_next)
// clang-format on

struct vnp_shell_dbus {
#define VNP_FIELD(name) decltype(&::name) name;
  VNP_SHELL_DBUS_ENTRIES(VNP_FIELD)
#undef VNP_FIELD
};

// Filled at the first call that finds libdbus; read-only after.
extern constinit vnp_shell_dbus vnp_sd;

// The calling thread's bus connection with the shell's functions bound;
// null without a bus.
DBusConnection* vnp_shell_bus();

// A method call that waits for its reply (a short while: a service that
// does not answer counts as none); null on any failure.
DBusMessage* vnp_shell_call(DBusConnection* c, DBusMessage* call);

// The thread's top-level windows hear "TaskbarCreated": a new host.
void vnp_shell_host_restarted();

// The StatusNotifierItem side (tray_sni.cpp): a window's item, registered
// with the watcher; false when there is no watcher or it refused.
bool vnp_sni_host();
bool vnp_sni_set(vnp_win* w, const vnp_tray_icon* icon);
// True when the window had an item, now gone.
bool vnp_sni_remove(vnp_win* w);
// Notifications (notify_bus.cpp).
int64_t vnp_bus_notify(const char16_t* title, const char16_t* body, uint32_t replaces);
