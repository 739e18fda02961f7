// What the desktop's shell services on the session bus share: the thread's
// connection and small helpers for calls and texts.
#pragma once

#include <cstdint>

#include "platform/dbus_api.h"
#include "desktop/backend.h"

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
