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

// A private connection to the bus at an address, registered with it; a
// lost connection never ends the program.  Null when it cannot be made.
DBusConnection* vnp_bus_open_private(const char* address);

// The session's accessibility bus, followed for the calling thread without
// ever waiting for it: the launcher (org.a11y.Bus) is asked whether tools
// want accessibility (IsEnabled or ScreenReaderEnabled) and, when they do,
// for the bus's address, which `join` gets in the thread's dispatch (false:
// it could not join there).  A question that fails is asked again after
// growing pauses; a launcher that starts (again) or a status that changes
// is heard and asked at once.
void vnp_bus_a11y_follow(bool (*join)(void* arg, const char* address), void* arg);
// Asks the launcher again now (the joined bus was lost).
void vnp_bus_a11y_ask();
