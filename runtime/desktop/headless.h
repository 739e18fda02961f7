// The headless desktop's control interface, for tests: an in-process virtual
// desktop whose monitors, settings and input the test sets, whose platform
// calls can be made to fail by name, and whose screen can be read back.
//
// Input is routed as a display server routes it: pointer input to the window
// holding the capture, else to the topmost window under the pointer (a click
// activates it unless it never takes activation); keys, text and the input
// method to the active window.  It reaches the owning thread's queue and
// wakes its waits, whichever thread injects it.
#pragma once

#include <cstdint>

#include "desktop/desktop.h"

// Makes the headless desktop the process's desktop.  True when it is: asked
// before the first window (or again afterwards); false once the process has
// settled on none.
bool vnp_headless_select();

// Replaces the monitors, the primary first (at most 16).  Every window gets
// WM_DISPLAYCHANGE, and WM_DPICHANGED where its monitor's DPI changed.  The
// desktop starts with one 1920 x 1080 monitor at 96 DPI whose work area
// leaves 40 rows for a panel at the bottom.
bool vnp_headless_set_monitors(const vnp_monitor* monitors, int count);
// The DPI the desktop reports as the system's (96 at start).
void vnp_headless_set_system_dpi(int32_t dpi);
// Replaces the settings; every window gets WM_SETTINGCHANGE.
void vnp_headless_set_settings(const vnp_desktop_settings& settings);

// Makes the named platform call fail its next `times` calls (-1: until
// cleared, 0: clears).  False for a name the desktop does not know.
bool vnp_headless_fail(const char* call, int32_t times);

// Pointer: move, buttons (1 left, 2 right, 3 middle, 4 and 5 the extra
// buttons) and wheels (120 per notch).
void vnp_headless_pointer_move(int32_t x, int32_t y);
void vnp_headless_pointer_button(int32_t button, bool down);
void vnp_headless_wheel(int32_t delta, bool horizontal);
// A key by its sided virtual key (VNP_VK_LSHIFT, not VNP_VK_SHIFT), with the
// character it types (0: none).  Pressing a key that is down repeats it.
void vnp_headless_key(uint32_t vk, bool down, uint32_t text);
// One UTF-16 unit of typed text (surrogates may come alone).
void vnp_headless_char(uint16_t unit);
// Text as the units that type it.
void vnp_headless_text(const char* utf8);
// One touch batch, routed to the window under its first point; the first
// contact also moves and clicks the pointer, marked as made from touch.
void vnp_headless_touch(const vnp_touch_point* points, int count);
// The input method: start, change or end a composition (phase VNP_IME_*).
void vnp_headless_ime(int32_t phase, int32_t caret, int32_t length);
// The same with the composition's text (VNP_IME_UPDATE) or a committed
// text (VNP_IME_RESULT), NUL-terminated UTF-16; the caret in units.
void vnp_headless_ime_text(int32_t phase, const char16_t* text, int32_t caret);

// What a user does to a top-level window: the close box, a new client size
// from its frame, minimising, maximising or restoring (VNP_SW_*).
void vnp_headless_close_box(vnp_hwnd hwnd);
void vnp_headless_resize(vnp_hwnd hwnd, int32_t client_width, int32_t client_height);
void vnp_headless_set_state(vnp_hwnd hwnd, int32_t command);

// The desktop's active window (0: none) and the pointer position.
vnp_hwnd vnp_headless_active();
vnp_point vnp_headless_pointer();

// Reads back the composed screen: black where no window is, each visible
// window's last presented client image, and its menu bar strip as last
// drawn, on top of those below it (black where it presented nothing).  False for an empty or oversized area.
bool vnp_headless_read(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t* out);

// ---- The notification area ----
// The host is there while the settings' tray_host is set (it is at start).

constexpr int32_t kVnpHeadlessTip = 128;
constexpr int32_t kVnpHeadlessNote = 512;

// What a window's tray icon shows: its tip and its 16-pixel image; false
// when the window has none.
bool vnp_headless_tray_icon(vnp_hwnd hwnd, char16_t* tip, int32_t cap, uint32_t* pixels16x16);
// A click on the icon as the host reports it: VNP_NIN_SELECT,
// VNP_WM_MBUTTONUP or VNP_WM_CONTEXTMENU at a screen position (the pointer
// goes there).
void vnp_headless_tray_click(vnp_hwnd hwnd, uint32_t notification, int32_t x, int32_t y);
// A restarted host: every icon is forgotten and every window hears
// "TaskbarCreated".
void vnp_headless_tray_restart();

// The last notification shown, and how many were.
struct vnp_headless_notification {
  char16_t title[kVnpHeadlessNote];
  char16_t body[kVnpHeadlessNote];
  uint32_t replaces, id;
  int32_t count;
};
bool vnp_headless_notification_last(vnp_headless_notification* out);
