// The session bus, as desktops speak it: a private connection per thread
// over libdbus (opened by name with the desktop's other libraries), whose
// descriptor the thread's waits include and whose messages the thread's
// pump handles.  A session without a bus simply has no connection; nothing
// is ever started to provide one.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens libdbus once; false when it is missing, for good.
bool vnp_bus_library_load();

// The calling thread's connection's descriptors to wait on (the connection
// is made on first use); their number.
int vnp_bus_fds(int64_t* fds, uint32_t* interest, int max);
// Handles what arrived on the calling thread's connection.
void vnp_bus_dispatch();
// The calling thread's connection (made on first use), or null.
struct DBusConnection;
DBusConnection* vnp_bus_connection();

// A setting of the desktop portal (org.freedesktop.portal.Settings); false
// without a bus, a portal or that setting.
bool vnp_bus_portal_setting_u32(const char* ns, const char* key, uint32_t* out);
bool vnp_bus_portal_setting_bool(const char* ns, const char* key, bool* out);
// `fn` runs in the calling thread's dispatch whenever the portal says that
// a setting changed (the thread's connection is made now, so that nothing
// said from here on is missed).
void vnp_bus_on_settings_changed(void (*fn)(void* arg), void* arg);

// The session's accessibility bus (org.a11y.Bus): whether tools want it
// (IsEnabled or ScreenReaderEnabled), and its address; false without.
bool vnp_bus_a11y_wanted();
bool vnp_bus_a11y_address(char* out, size_t cap);
// `fn` runs in the calling thread's dispatch when the session's
// accessibility status changes.
void vnp_bus_on_a11y_changed(void (*fn)(void* arg), void* arg);
