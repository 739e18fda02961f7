// The libdbus functions the platform's bus users call, bound as one table
// the first time any of them needs the library (vnp_bus_library_load in
// session_bus.h), so the session bus, the shell services and the AT-SPI
// service share one lookup.  Only platform code includes this header.
#pragma once

#include <dbus/dbus.h>

// clang-format off
#define VNP_DBUS_ENTRIES(X)                                                                      \
  X(dbus_error_init) X(dbus_error_free) X(dbus_error_is_set) X(dbus_error_has_name) X(dbus_free) \
  X(dbus_bus_register) X(dbus_bus_get_unique_name) X(dbus_bus_add_match)                         \
  X(dbus_bus_request_name) X(dbus_bus_release_name) X(dbus_bus_name_has_owner)                   \
  X(dbus_connection_open_private) X(dbus_connection_set_exit_on_disconnect)                      \
  X(dbus_connection_close) X(dbus_connection_ref) X(dbus_connection_unref)                       \
  X(dbus_connection_get_unix_fd) X(dbus_connection_read_write) X(dbus_connection_dispatch)       \
  X(dbus_connection_get_is_connected)                                                              \
  X(dbus_connection_add_filter) X(dbus_connection_send) X(dbus_connection_flush)                 \
  X(dbus_connection_send_with_reply_and_block) X(dbus_connection_has_messages_to_send)           \
  X(dbus_message_new_method_call) X(dbus_message_new_method_return) X(dbus_message_new_error)    \
  X(dbus_message_new_signal) X(dbus_message_unref) X(dbus_message_get_type)                      \
  X(dbus_message_is_method_call) X(dbus_message_is_signal) X(dbus_message_has_path)              \
  X(dbus_message_get_path) X(dbus_message_get_interface) X(dbus_message_get_member)              \
  X(dbus_message_get_destination) X(dbus_message_get_no_reply) X(dbus_message_set_no_reply)      \
  X(dbus_message_get_args) X(dbus_message_append_args)                                           \
  X(dbus_message_iter_init) X(dbus_message_iter_init_append) X(dbus_message_iter_next)           \
  X(dbus_message_iter_open_container) X(dbus_message_iter_close_container)                       \
  X(dbus_message_iter_append_basic) X(dbus_message_iter_append_fixed_array)                      \
  X(dbus_message_iter_get_arg_type) X(dbus_message_iter_recurse) X(dbus_message_iter_get_basic)  \
  X(dbus_server_listen) X(dbus_server_get_address) X(dbus_server_set_new_connection_function)    \
  X(dbus_server_set_watch_functions) X(dbus_watch_get_unix_fd) X(dbus_watch_get_enabled)         \
  X(dbus_watch_handle) X(dbus_watch_get_flags) X(dbus_connection_set_watch_functions)              \
  X(dbus_connection_remove_filter) X(dbus_bus_remove_match) X(dbus_message_get_error_name)       \
  X(dbus_connection_send_with_reply) X(dbus_pending_call_set_notify)                             \
  X(dbus_pending_call_steal_reply) X(dbus_pending_call_unref)
// clang-format on

struct vnp_dbus_api {
#define VNP_FIELD(name) decltype(&::name) name;
  VNP_DBUS_ENTRIES(VNP_FIELD)
#undef VNP_FIELD
};

// Filled by vnp_bus_library_load; read-only after it returned true.
extern constinit vnp_dbus_api vnp_dbus;
