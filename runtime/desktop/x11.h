// What the X backend's files share: the tables of the libraries it opens by
// name, the per-thread display with its windows, the process's own display
// for questions asked outside any window's thread, and the atoms.
//
// Every thread that owns windows talks to the server over a display
// connection of its own, so that its events reach only it and no lock is
// taken on its way; the process's display answers the questions any thread
// may ask (monitors, DPI, settings, the pointer) under a lock.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <atomic>
#include <xcb/present.h>
#include <xcb/xcb.h>

#include "desktop/backend.h"
#include "desktop/preedit.h"
#include "platform/sync.h"

// ---- The libraries, one table each ------------------------------------------

// clang-format off
#define VNP_LIBX11_ENTRIES(X)                                          \
  X(XInitThreads) X(XOpenDisplay) X(XCloseDisplay)                     \
  X(XSetErrorHandler) X(XSetIOErrorHandler) X(XSetIOErrorExitHandler)  \
  X(XInternAtoms) X(XCreateWindow) X(XDestroyWindow)                   \
  X(XMapWindow) X(XUnmapWindow) X(XMoveResizeWindow)                   \
  X(XIconifyWindow) X(XChangeProperty) X(XDeleteProperty)              \
  X(XGetWindowProperty) X(XFree) X(XSendEvent)                         \
  X(XFlush) X(XSync) X(XPending)                                       \
  X(XNextEvent) X(XFilterEvent) X(XTranslateCoordinates)               \
  X(XQueryPointer) X(XGetSelectionOwner) X(XSelectInput)               \
  X(XSetWMHints) X(XSetWMNormalHints) X(XSetClassHint)                 \
  X(XSetWMProtocols) X(XSetTransientForHint) X(XCreateColormap)        \
  X(XFreeColormap) X(XMatchVisualInfo) X(XCreateImage)                 \
  X(XPutImage) X(XGetImage) X(XCreateGC)                               \
  X(XFreeGC) X(XkbSetDetectableAutoRepeat) X(XkbKeycodeToKeysym)       \
  X(Xutf8LookupString) X(XLookupString) X(XOpenIM)                     \
  X(XCloseIM) X(XCreateIC) X(XDestroyIC)                               \
  X(XGetIMValues) X(XSetICFocus) X(XUnsetICFocus)                      \
  X(XVaCreateNestedList) X(XSetLocaleModifiers) X(XGetEventData)       \
  X(XFreeEventData) X(XQueryExtension) X(XSetInputFocus)               \
  X(XUngrabPointer) X(XRefreshKeyboardMapping) X(XGetWindowAttributes)  \
  X(XGrabPointer) X(XGrabKeyboard) X(XUngrabKeyboard)                  \
  X(XSetForeground) X(XFillRectangle) X(XClearWindow)                  \
  X(XConvertSelection) X(XSetSelectionOwner) X(XMaxRequestSize)    \
  X(XQueryTree) X(XCheckTypedWindowEvent)
#define VNP_LIBXEXT_ENTRIES(X)                           \
  X(XShmQueryExtension) X(XShmAttach) X(XShmDetach)      \
  X(XShmCreateImage) X(XShmPutImage) X(XShmGetEventBase)
#define VNP_LIBXRANDR_ENTRIES(X)                                 \
  X(XRRQueryExtension) X(XRRQueryVersion) X(XRRGetMonitors)      \
  X(XRRFreeMonitors) X(XRRSelectInput) X(XRRUpdateConfiguration)
#define VNP_LIBXI_ENTRIES(X)                             \
  X(XIQueryVersion) X(XIQueryDevice) X(XIFreeDeviceInfo) \
  X(XISelectEvents)
#define VNP_LIBXFIXES_ENTRIES(X)                        \
  X(XFixesQueryExtension) X(XFixesSelectSelectionInput)
#define VNP_LIBX11_XCB_ENTRIES(X) \
  X(XGetXCBConnection)
#define VNP_LIBXCB_ENTRIES(X)                                                                       \
  X(xcb_generate_id) X(xcb_flush) X(xcb_get_extension_data)                                         \
  X(xcb_register_for_special_xge) X(xcb_unregister_for_special_event) X(xcb_poll_for_special_event) \
  X(xcb_get_file_descriptor) X(xcb_connection_has_error)
#define VNP_LIBXCB_PRESENT_ENTRIES(X)                                               \
  X(xcb_present_id) X(xcb_present_query_version) X(xcb_present_query_version_reply) \
  X(xcb_present_select_input) X(xcb_present_notify_msc)
#define VNP_LIBXDAMAGE_ENTRIES(X)                        \
  X(XDamageQueryExtension) X(XDamageCreate) X(XDamageDestroy) \
  X(XDamageSubtract)
// clang-format on

// (table, soname): every one is needed, or there is no X desktop.
#define VNP_X11_LIBRARIES(L)                   \
  L(VNP_LIBX11_ENTRIES, "libX11.so.6")         \
  L(VNP_LIBXEXT_ENTRIES, "libXext.so.6")       \
  L(VNP_LIBXRANDR_ENTRIES, "libXrandr.so.2")   \
  L(VNP_LIBXI_ENTRIES, "libXi.so.6")           \
  L(VNP_LIBXFIXES_ENTRIES, "libXfixes.so.3")   \
  L(VNP_LIBX11_XCB_ENTRIES, "libX11-xcb.so.1") \
  L(VNP_LIBXCB_ENTRIES, "libxcb.so.1")         \
  L(VNP_LIBXCB_PRESENT_ENTRIES, "libxcb-present.so.0")
// (table, soname): the desktop does without these; their functions stay
// null when one is missing.
#define VNP_X11_OPTIONAL_LIBRARIES(L) \
  L(VNP_LIBXDAMAGE_ENTRIES, "libXdamage.so.1")

// Each pointer takes its type from the library's own declaration, so a
// mismatch fails to build rather than at run time.
struct vnp_x11_api {
#define VNP_FIELD(name) decltype(&::name) name;
#define VNP_LIBRARY_FIELDS(entries, soname) entries(VNP_FIELD)
  VNP_X11_LIBRARIES(VNP_LIBRARY_FIELDS)
  VNP_X11_OPTIONAL_LIBRARIES(VNP_LIBRARY_FIELDS)
#undef VNP_LIBRARY_FIELDS
#undef VNP_FIELD
};

// Filled once before the backend is chosen; read-only after.
extern constinit vnp_x11_api vnp_x;
// Opens every X library and the desktop's other libraries (fonts, text
// shaping, the session bus); false when any is missing, for good.
bool vnp_x11_libraries_load();

// ---- Atoms ------------------------------------------------------------------

// clang-format off
#define VNP_X11_ATOMS(A)                                                                    \
  A(WM_PROTOCOLS) A(WM_DELETE_WINDOW) A(WM_STATE)                                           \
  A(UTF8_STRING) A(_NET_WM_PING) A(_NET_WM_NAME)                                            \
  A(_NET_WM_PID) A(_NET_WM_WINDOW_TYPE) A(_NET_WM_WINDOW_TYPE_NORMAL)                       \
  A(_NET_WM_WINDOW_TYPE_UTILITY) A(_NET_WM_STATE) A(_NET_WM_STATE_ABOVE)                    \
  A(_NET_WM_STATE_SKIP_TASKBAR) A(_NET_WM_STATE_SKIP_PAGER) A(_NET_WM_STATE_MAXIMIZED_VERT) \
  A(_NET_WM_STATE_MAXIMIZED_HORZ) A(_NET_WM_STATE_HIDDEN) A(_NET_WM_USER_TIME)              \
  A(_NET_WM_MOVERESIZE) A(_NET_ACTIVE_WINDOW) A(_NET_SUPPORTED)                             \
  A(_NET_SUPPORTING_WM_CHECK) A(_NET_FRAME_EXTENTS) A(_NET_WORKAREA)                        \
  A(_NET_CURRENT_DESKTOP) A(_MOTIF_WM_HINTS) A(RESOURCE_MANAGER)                            \
  A(_XSETTINGS_SETTINGS) A(_NET_WM_ICON) A(_NET_SYSTEM_TRAY_OPCODE)                          \
  A(_XEMBED_INFO) A(MANAGER) A(_NET_WM_WINDOW_TYPE_DIALOG)                                 \
  A(_NET_WM_STATE_MODAL) A(_XROOTPMAP_ID)
// clang-format on

enum vnp_x11_atom : int {
#define VNP_ATOM_ENUM(name) VNP_A_##name,
  VNP_X11_ATOMS(VNP_ATOM_ENUM)
#undef VNP_ATOM_ENUM
  // The selections of the display's screen, named with its number.
  VNP_A_XSETTINGS_S,
  VNP_A_NET_WM_CM_S,
  VNP_A_NET_SYSTEM_TRAY_S,
  VNP_A_COUNT
};

// A display and what is learnt about it once.
struct vnp_x11_display {
  Display* dpy;
  int screen;
  Window root;
  Atom atoms[VNP_A_COUNT];
  bool randr15, fixes, shm, present, damage;
  int randr_event, fixes_event, shm_event, xi_opcode, damage_event;
  Visual* argb_visual;  // 32-bit with alpha, or null when the server offers none
  std::atomic<bool> lost;
};

// Connects, learns the extensions and interns the atoms; false when the
// display cannot be opened or cannot show our pixels (24-bit true colour).
bool vnp_x11_display_open(vnp_x11_display* d);
void vnp_x11_display_close(vnp_x11_display* d);

// Errors of requests are recorded for the thread that made them; no error
// ends the process.  The count since the last clear:
void vnp_x11_errors_clear();
int vnp_x11_errors();

// One property as 32-bit items (format 32 arrives as longs); the number of
// items read, 0 when it is missing or of another type.
int vnp_x11_property_cardinals(vnp_x11_display* d, Window w, Atom property, Atom type, long* out, int max);
// A property's bytes (format 8), NUL-terminated; null when missing.  Freed
// with vnp_x.XFree.
unsigned char* vnp_x11_property_bytes(vnp_x11_display* d, Window w, Atom property, Atom type, unsigned long* length);

// ---- The process's display --------------------------------------------------

// Runs `fn` with the process's display under its lock; false without one
// (or once the server is gone).
bool vnp_x11_shared(void (*fn)(vnp_x11_display* d, void* arg), void* arg);

// What the screen is like, read through the process's display and kept
// until the server says something changed.
struct vnp_x11_screen {
  vnp_monitor monitors[16];
  int count;
  int32_t dpi;       // Xft.dpi rounded, 96 without it
  bool wm;           // a window manager that follows the desktop conventions runs
  bool move_resize;  // it moves windows for us (_NET_WM_MOVERESIZE)
  vnp_rect frame;    // the frame it put around the last decorated window
};
bool vnp_x11_screen_read(vnp_x11_screen* out);
// Something about the screen changed: read it again next time.
void vnp_x11_screen_changed();
// Whether an event on a display says that the screen may have changed.
bool vnp_x11_screen_event(const vnp_x11_display* d, const XEvent* ev);
// The frame a decorated window got from the window manager, for windows yet
// to be made.
void vnp_x11_frame_learnt(const vnp_rect& frame);

// Desktop settings as the server tells them (XSETTINGS, compositing, tray);
// the session bus may know dark and high contrast better.  Read on the
// process's display, which listens for their changes (settings_listen) and
// passes each of its events to settings_event (true when it was one);
// between changes the last reading is the answer.
bool vnp_x11_settings_read(vnp_x11_display* d, vnp_desktop_settings* out);
void vnp_x11_settings_listen(vnp_x11_display* d);
bool vnp_x11_settings_event(const vnp_x11_display* d, const XEvent* ev);

// ---- Threads and windows ----------------------------------------------------

struct vnp_x11_image {
  XImage* image;
  XShmSegmentInfo shm;
  bool attached;
  bool busy;  // handed to the server, not yet done with
  uint64_t serial;
};

struct vnp_x11_window {
  vnp_win* win;
  struct vnp_x11_thread* thread;
  Window xid;
  bool argb;
  Colormap colormap;  // ours, for the 32-bit visual; 0 otherwise
  // What the server reported last.
  vnp_rect client;  // on the screen: the client area and the menu bar strip above it
  bool mapped;
  bool shown;      // we asked for it to be mapped
  int32_t show;    // VNP_SHOW_*
  vnp_rect frame;  // the window manager's frame widths
  Window parent;   // the root or the window manager's frame
  Window outer;    // the frame's outermost window (a child of the root), watched for moves; None without
  // What we told the server last.
  vnp_point min_size, max_size;
  char* title;  // UTF-8
  vnp_hwnd owner;
  uint32_t ex_style;
  bool touch;
  bool layered;
  bool obscured;  // VisibilityNotify said that none of it shows
  bool wm_moving;  // the window manager moves it for us now
  XIC ic;
  GC gc;
  vnp_x11_image images[2];    // staging, where the image is composed
  vnp_x11_image surfaces[2];  // the window layer's framebuffers, shared with the server
  int next_image;
  int32_t image_w, image_h;
  vnp_preedit preedit;  // the input method's composition
  xcb_special_event_t* present_events;
  uint32_t present_eid, present_serial;
  struct vnp_x11_backdrop* backdrop;  // what it watches of the desktop behind it, made at its first read
  vnp_x11_window* next;
};

struct vnp_x11_thread {
  vnp_desk_thread* t;
  vnp_x11_display d;
  XIM im;
  bool touch_device;  // an XI 2.2 touch device exists
  uint8_t keys[32];   // keycodes down
  int32_t dpi;        // what the thread's windows were told last
  bool compositor;    // a compositing manager ran at the last look
  Window xsettings_owner;
  vnp_x11_window* windows;
  bool lost_seen;  // the quit that a lost server makes was posted
  struct vnp_x11_clip* clip;  // the CLIPBOARD's hidden window, made at first use
  struct vnp_x11_dnd* dnd;    // the drop being offered, made at first use
  int backdrops;              // windows watching the desktop behind them
};

vnp_x11_thread* vnp_x11_self();
vnp_x11_window* vnp_x11_find(vnp_x11_thread* xt, Window xid);

// Reads what has arrived and queues it for the thread (events.cpp).
void vnp_x11_read_events(vnp_x11_thread* xt);
// Tells every window of the thread that the desktop's settings changed.
void vnp_x11_settings_changed(vnp_x11_thread* xt);
// Reads events until `done` says so or `ms` pass; false at the time limit
// or when the server is gone.  Everything read is queued as usual.
bool vnp_x11_wait_until(vnp_x11_thread* xt, bool (*done)(vnp_x11_window*, void*), vnp_x11_window* xw, void* arg,
                        int64_t ms);
// The window's state as the window manager says now (WM_STATE, _NET_WM_STATE).
int32_t vnp_x11_read_show(vnp_x11_window* xw);
// Sends a client message to the root the way the conventions ask.
void vnp_x11_root_message(vnp_x11_thread* xt, Window about, Atom type, long a, long b, long c, long d, long e);

// Keys: the virtual key of a keycode, and what a key press types.
// Characters in UTF-16, as many whole ones as `cap` units hold; the units.
int32_t vnp_x11_utf16(const uint32_t* text, int32_t n, char16_t* out, int32_t cap);
uint32_t vnp_x11_virtual_key(vnp_x11_thread* xt, XKeyEvent* ev);
// The text of a key press: UTF-32 scalars (at most `max`), their number.
int vnp_x11_key_text(vnp_x11_window* xw, XKeyEvent* ev, uint32_t* out, int max);
// The input method's context for a window, and its composition callbacks.
void vnp_x11_ic_create(vnp_x11_window* xw);

// Presentation (present.cpp).
bool vnp_x11_present(vnp_win* w, const uint32_t* pixels, int32_t width, int32_t height, int64_t pitch,
                     const vnp_rect* area, bool alpha, int64_t* handover_us);
// The menu bar strip, at the top of the X window above the client area.
bool vnp_x11_bar_present(vnp_win* w, const uint32_t* pixels, int32_t width, int32_t height);
void vnp_x11_images_free(vnp_x11_window* xw);
void vnp_x11_image_release(vnp_x11_thread* xt, vnp_x11_image* im);
uint32_t* vnp_x11_surface_alloc(vnp_win* w, int32_t width, int32_t height);
bool vnp_x11_surface_free(vnp_win* w, uint32_t* pixels);
void vnp_x11_image_done(vnp_x11_thread* xt, XEvent* ev);
int vnp_x11_vsync(vnp_win* w);

// Menus and icons (x11_shell.cpp): a popup menu's grabs, the window icons.
bool vnp_x11_popup_grab(vnp_win* w, bool on);
bool vnp_x11_set_icons(vnp_win* w, const vnp_icon_image* images, int n);
// The tray (x11_tray.cpp): a StatusNotifierItem first, the XEmbed tray
// when no watcher takes it; notifications over the bus.
bool vnp_x11_tray_host(vnp_desk_thread* t);
bool vnp_x11_tray_set(vnp_win* w, const vnp_tray_icon* icon);
void vnp_x11_tray_remove(vnp_win* w);
int64_t vnp_x11_notify(vnp_win* w, const char16_t* title, const char16_t* body, uint32_t replaces);
// Events of the XEmbed icons and of the tray manager: true when it was one.
bool vnp_x11_tray_event(vnp_x11_thread* xt, const XEvent& ev);
// The window's docked XEmbed icon, None when it has none.
Window vnp_x11_tray_window(vnp_hwnd hwnd);
bool vnp_x11_screen_capture(const vnp_rect& r, uint32_t* out);
// Reads the root's pixels of a rectangle on a display: the capture's step.
bool vnp_x11_root_read(vnp_x11_display* d, const vnp_rect& r, uint32_t* out);
// The desktop behind a window (x11_backdrop.cpp): read again only when it
// may have changed (1 read, 0 unchanged, -1 failed); the events that say
// so (true when it was one of them); the watch ended with the window.
int vnp_x11_backdrop_read(vnp_win* w, const vnp_rect& r, uint32_t* out);
bool vnp_x11_backdrop_event(vnp_x11_thread* xt, const XEvent& ev);
void vnp_x11_backdrop_end(vnp_x11_window* xw);
// What the thread hears of the root: its properties and size, and the
// comings and goings of the windows on it while a backdrop is watched.
void vnp_x11_root_events(vnp_x11_thread* xt);
bool vnp_x11_native(vnp_win* w, vnp_native_window* out);
// The CLIPBOARD selection (x11_clipboard.cpp): reading and owning it, the
// selection events of the thread (true when it was one), and the hand-over
// to a clipboard manager when the thread's last window goes or the process
// exits.
int vnp_x11_clipboard_read(vnp_desk_thread* t, char16_t** text, int32_t* length);
bool vnp_x11_clipboard_write(vnp_desk_thread* t, const char16_t* text, int32_t length);
bool vnp_x11_clipboard_write_rtf(vnp_desk_thread* t, const char16_t* text, int32_t length, const char* rtf,
                                 size_t size);
int vnp_x11_clipboard_read_rtf(vnp_desk_thread* t, char** rtf, size_t* size);
bool vnp_x11_clipboard_event(vnp_x11_thread* xt, XEvent& ev);
void vnp_x11_clipboard_close(vnp_x11_thread* xt);
// Another program's answer as it arrives (x11_clipboard_answer.cpp).  Add
// appends one property value of `count` items of `format` bits as Xlib
// hands them: false, the answer unchanged, when it would pass
// kClipAnswerMax bytes or memory runs out.  An INCR answer's value
// announces its pieces: await_pieces makes room for the size it names and
// empties the answer for them.  The text is the answer's as UTF-16 up to
// its first NUL, as text on a clipboard ends there: Latin-1 always
// converts, UTF-8 only when well-formed (else VNP_CLIP_FAILED).
constexpr size_t kClipAnswerMax = 2147483646;
struct vnp_x11_answer {
  char* data;
  size_t size, cap;
};
bool vnp_x11_answer_add(vnp_x11_answer* a, const unsigned char* items, unsigned long count, int format);
void vnp_x11_answer_await_pieces(vnp_x11_answer* a);
int vnp_x11_answer_text(const char* data, size_t size, bool latin1, char16_t** text, int32_t* length);
// Files dropped from other programs (x11_drop.cpp): XdndAware on a window,
// the drag's events (true when it was one), and what is left when the
// thread's last window goes.
void vnp_x11_drop_accept(vnp_win* w, bool on);
bool vnp_x11_drop_event(vnp_x11_thread* xt, XEvent& ev);
void vnp_x11_drop_close(vnp_x11_thread* xt);
