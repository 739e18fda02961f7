// The desktop: a per-thread message system shaped like the one the window
// layer was designed against, over a backend (an X display, or the headless
// virtual desktop that tests drive).
//
// Every thread that creates a window gets a message queue of its own.  A
// window belongs to the thread that created it: only that thread finds it by
// its handle, and its procedure runs only on that thread, inside a send, a
// dispatch or a call that sends it a message.  Input reaches a thread's queue
// from the backend already routed to a top-level window (the one under the
// pointer, the active one, the one holding the capture); the message system
// finishes the routing when the message is taken (hit test, child windows,
// the keyboard focus) and updates the thread's key states at that moment.
// WM_PAINT and WM_TIMER are made only when nothing else is queued.
//
// Message numbers, styles, parameter packing and the order of messages at
// creation and destruction are the classic desktop's, so the window layer's
// procedures read the same as the classic ones they follow.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

// A window handle: process-wide unique, never reused, 0 for none.
typedef uint64_t vnp_hwnd;

struct vnp_point {
  int32_t x, y;
};

struct vnp_rect {
  int32_t left, top, right, bottom;
};

// ---- Messages ---------------------------------------------------------------

enum : uint32_t {
  VNP_WM_CREATE = 0x0001,
  VNP_WM_DESTROY = 0x0002,
  VNP_WM_MOVE = 0x0003,
  VNP_WM_SIZE = 0x0005,
  VNP_WM_ACTIVATE = 0x0006,
  VNP_WM_SETFOCUS = 0x0007,
  VNP_WM_KILLFOCUS = 0x0008,
  VNP_WM_ENABLE = 0x000A,
  VNP_WM_SETTEXT = 0x000C,  // lParam: NUL-terminated UTF-16
  VNP_WM_GETTEXT = 0x000D,  // wParam: capacity in units with the NUL, lParam: the buffer
  VNP_WM_GETTEXTLENGTH = 0x000E,
  VNP_WM_PAINT = 0x000F,
  VNP_WM_CLOSE = 0x0010,
  VNP_WM_QUIT = 0x0012,
  VNP_WM_ERASEBKGND = 0x0014,
  VNP_WM_SYSCOLORCHANGE = 0x0015,
  VNP_WM_SHOWWINDOW = 0x0018,
  VNP_WM_SETTINGCHANGE = 0x001A,
  VNP_WM_CANCELMODE = 0x001F,
  VNP_WM_SETCURSOR = 0x0020,
  VNP_WM_GETMINMAXINFO = 0x0024,
  VNP_WM_DRAWITEM = 0x002B,
  VNP_WM_SETFONT = 0x0030,  // wParam: a vnp_font* (the caller's; null: the control's own)
  VNP_WM_GETFONT = 0x0031,
  VNP_WM_GETOBJECT = 0x003D,
  VNP_WM_NOTIFY = 0x004E,
  VNP_WM_CONTEXTMENU = 0x007B,
  VNP_WM_STYLECHANGED = 0x007D,
  VNP_WM_DISPLAYCHANGE = 0x007E,
  VNP_WM_NCCREATE = 0x0081,
  VNP_WM_NCDESTROY = 0x0082,
  VNP_WM_NCCALCSIZE = 0x0083,
  VNP_WM_NCHITTEST = 0x0084,
  VNP_WM_NCMOUSEMOVE = 0x00A0,
  VNP_WM_NCLBUTTONDOWN = 0x00A1,
  VNP_WM_NCLBUTTONUP = 0x00A2,
  VNP_WM_NCRBUTTONDOWN = 0x00A4,
  VNP_WM_NCRBUTTONUP = 0x00A5,
  VNP_WM_NCMBUTTONDOWN = 0x00A7,
  VNP_WM_NCMBUTTONUP = 0x00A8,
  VNP_WM_NCXBUTTONDOWN = 0x00AB,
  VNP_WM_NCXBUTTONUP = 0x00AC,
  VNP_WM_KEYDOWN = 0x0100,
  VNP_WM_KEYUP = 0x0101,
  VNP_WM_CHAR = 0x0102,
  VNP_WM_SYSKEYDOWN = 0x0104,
  VNP_WM_SYSKEYUP = 0x0105,
  VNP_WM_SYSCHAR = 0x0106,
  VNP_WM_UNICHAR = 0x0109,
  VNP_WM_IME_STARTCOMPOSITION = 0x010D,
  VNP_WM_IME_ENDCOMPOSITION = 0x010E,
  VNP_WM_IME_COMPOSITION = 0x010F,
  VNP_WM_COMMAND = 0x0111,
  VNP_WM_SYSCOMMAND = 0x0112,
  VNP_WM_TIMER = 0x0113,
  VNP_WM_VSCROLL = 0x0115,
  VNP_WM_CTLCOLORLISTBOX = 0x0134,
  VNP_WM_CTLCOLORSTATIC = 0x0138,
  VNP_WM_MOUSEMOVE = 0x0200,
  VNP_WM_LBUTTONDOWN = 0x0201,
  VNP_WM_LBUTTONUP = 0x0202,
  VNP_WM_LBUTTONDBLCLK = 0x0203,
  VNP_WM_RBUTTONDOWN = 0x0204,
  VNP_WM_RBUTTONUP = 0x0205,
  VNP_WM_MBUTTONDOWN = 0x0207,
  VNP_WM_MBUTTONUP = 0x0208,
  VNP_WM_MOUSEWHEEL = 0x020A,
  VNP_WM_XBUTTONDOWN = 0x020B,
  VNP_WM_XBUTTONUP = 0x020C,
  VNP_WM_MOUSEHWHEEL = 0x020E,
  VNP_WM_PARENTNOTIFY = 0x0210,
  VNP_WM_CAPTURECHANGED = 0x0215,
  VNP_WM_ENTERSIZEMOVE = 0x0231,
  VNP_WM_EXITSIZEMOVE = 0x0232,
  VNP_WM_DROPFILES = 0x0233,
  VNP_WM_TOUCH = 0x0240,
  VNP_WM_MOUSELEAVE = 0x02A3,
  VNP_WM_DPICHANGED = 0x02E0,
  VNP_WM_CUT = 0x0300,
  VNP_WM_COPY = 0x0301,
  VNP_WM_PASTE = 0x0302,
  VNP_WM_CLEAR = 0x0303,
  VNP_WM_UNDO = 0x0304,
  VNP_WM_THEMECHANGED = 0x031A,
  VNP_WM_USER = 0x0400,
  VNP_WM_APP = 0x8000,
};

// Parameter values.
enum : int32_t {
  VNP_SIZE_RESTORED = 0,  // WM_SIZE wParam
  VNP_SIZE_MINIMIZED = 1,
  VNP_SIZE_MAXIMIZED = 2,
  VNP_WA_INACTIVE = 0,  // WM_ACTIVATE wParam
  VNP_WA_ACTIVE = 1,
  VNP_WA_CLICKACTIVE = 2,
  VNP_HTNOWHERE = 0,  // WM_NCHITTEST results
  VNP_HTCLIENT = 1,
  VNP_HTCAPTION = 2,
  VNP_HTMENU = 5,
  VNP_HTBORDER = 18,
  VNP_SC_MINIMIZE = 0xF020,  // WM_SYSCOMMAND wParam
  VNP_SC_MAXIMIZE = 0xF030,
  VNP_SC_CLOSE = 0xF060,
  VNP_SC_RESTORE = 0xF120,
  VNP_UNICODE_NOCHAR = 0xFFFF,
};

// Key states in the wParam of pointer messages.
enum : uint32_t {
  VNP_MK_LBUTTON = 0x01,
  VNP_MK_RBUTTON = 0x02,
  VNP_MK_SHIFT = 0x04,
  VNP_MK_CONTROL = 0x08,
  VNP_MK_MBUTTON = 0x10,
  VNP_MK_XBUTTON1 = 0x20,
  VNP_MK_XBUTTON2 = 0x40,
};
enum : uint32_t { VNP_XBUTTON1 = 1, VNP_XBUTTON2 = 2 };

// Virtual keys the message system and the window layer name.
enum : uint32_t {
  VNP_VK_LBUTTON = 0x01,
  VNP_VK_RBUTTON = 0x02,
  VNP_VK_MBUTTON = 0x04,
  VNP_VK_XBUTTON1 = 0x05,
  VNP_VK_XBUTTON2 = 0x06,
  VNP_VK_BACK = 0x08,
  VNP_VK_TAB = 0x09,
  VNP_VK_RETURN = 0x0D,
  VNP_VK_SHIFT = 0x10,
  VNP_VK_CONTROL = 0x11,
  VNP_VK_MENU = 0x12,
  VNP_VK_ESCAPE = 0x1B,
  VNP_VK_SPACE = 0x20,
  VNP_VK_PRIOR = 0x21,
  VNP_VK_NEXT = 0x22,
  VNP_VK_END = 0x23,
  VNP_VK_HOME = 0x24,
  VNP_VK_LEFT = 0x25,
  VNP_VK_UP = 0x26,
  VNP_VK_RIGHT = 0x27,
  VNP_VK_DOWN = 0x28,
  VNP_VK_INSERT = 0x2D,
  VNP_VK_DELETE = 0x2E,
  VNP_VK_LWIN = 0x5B,
  VNP_VK_RWIN = 0x5C,
  VNP_VK_APPS = 0x5D,
  VNP_VK_MULTIPLY = 0x6A,
  VNP_VK_ADD = 0x6B,
  VNP_VK_SUBTRACT = 0x6D,
  VNP_VK_F10 = 0x79,
  VNP_VK_LSHIFT = 0xA0,
  VNP_VK_RSHIFT = 0xA1,
  VNP_VK_LCONTROL = 0xA2,
  VNP_VK_RCONTROL = 0xA3,
  VNP_VK_LMENU = 0xA4,
  VNP_VK_RMENU = 0xA5,
};

// Key messages' lParam: repeat count in bits 0-15, scan code 16-23, then:
enum : uint32_t {
  VNP_KF_EXTENDED = 1u << 24,
  VNP_KF_ALTDOWN = 1u << 29,
  VNP_KF_REPEAT = 1u << 30,  // the key was already down
  VNP_KF_UP = 1u << 31,
};

// Packs and unpacks the two signed 16-bit halves of a position lParam.
inline int64_t vnp_make_lparam(int32_t lo, int32_t hi) {
  return static_cast<int64_t>((static_cast<uint32_t>(lo) & 0xFFFFu) | ((static_cast<uint32_t>(hi) & 0xFFFFu) << 16));
}
inline int32_t vnp_lparam_x(int64_t lp) { return static_cast<int16_t>(static_cast<uint64_t>(lp) & 0xFFFFu); }
inline int32_t vnp_lparam_y(int64_t lp) { return static_cast<int16_t>((static_cast<uint64_t>(lp) >> 16) & 0xFFFFu); }

struct vnp_msg {
  vnp_hwnd hwnd;
  uint32_t message;
  uint64_t wparam;
  int64_t lparam;
  int64_t time;    // tick count when it was queued
  vnp_point pt;    // pointer position on the screen then
  uint64_t extra;  // extra information of input (the touch signature)
  uint32_t text;   // key-down messages: the character the key types, for vnp_translate
};

// ---- Windows ----------------------------------------------------------------

enum : uint32_t {
  VNP_WS_POPUP = 0x80000000u,
  VNP_WS_CHILD = 0x40000000u,
  VNP_WS_VISIBLE = 0x10000000u,
  VNP_WS_DISABLED = 0x08000000u,
  VNP_WS_CLIPCHILDREN = 0x02000000u,
  VNP_WS_VSCROLL = 0x00200000u,
  VNP_WS_OVERLAPPEDWINDOW = 0x00CF0000u,
  VNP_WS_TABSTOP = 0x00010000u,
  VNP_WS_EX_DLGMODALFRAME = 0x00000001u,  // a modal dialog of its owner
  VNP_WS_EX_TOPMOST = 0x00000008u,
  VNP_WS_EX_TOOLWINDOW = 0x00000080u,
  VNP_WS_EX_CLIENTEDGE = 0x00000200u,
  VNP_WS_EX_LAYERED = 0x00080000u,
  VNP_WS_EX_NOACTIVATE = 0x08000000u,
  VNP_CS_VREDRAW = 0x1u,
  VNP_CS_HREDRAW = 0x2u,
};

// A window procedure: (window, message, wParam, lParam) -> result.
typedef int64_t (*vnp_wndproc)(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam);

enum vnp_class_result : int32_t { VNP_CLASS_ADDED, VNP_CLASS_EXISTS, VNP_CLASS_FAILED };
// Registers a class for the whole process: its name, CS_ styles and procedure.
vnp_class_result vnp_class_register(const char* name, uint32_t style, vnp_wndproc proc);

// Registers a process-wide message by name: the same number for the same
// name, 0xC000 to 0xFFFF; 0 on failure.
uint32_t vnp_message_register(const char* name);

constexpr int32_t kVnpUseDefault = INT32_MIN;  // x or y: the desktop chooses

// What creation hands to WM_NCCREATE and WM_CREATE (by address, in lParam).
struct vnp_create_params {
  const char* class_name;
  const char16_t* title;  // NUL-terminated UTF-16, or null
  uint32_t style, ex_style;
  int32_t x, y, width, height;  // outer rectangle; children: in the parent's client area
  vnp_hwnd parent;              // children only
  vnp_hwnd owner;               // top-level windows only
  void* param;                  // the creator's own
};

// Creates a window on the calling thread, with the classic message order:
// WM_GETMINMAXINFO (the size is kept inside its limits), WM_NCCREATE,
// WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE, then WM_SHOWWINDOW when it is
// created visible.  0 when the class is unknown, the parent is not a window
// of this thread, the backend refuses, or WM_NCCREATE or WM_CREATE refused.
vnp_hwnd vnp_window_create(const vnp_create_params* p);
// Destroys a window of the calling thread: its owned windows first, then
// WM_DESTROY to it and its children (parents first), then WM_NCDESTROY
// (children first).  False for a handle that names no window of this thread.
bool vnp_window_destroy(vnp_hwnd hwnd);
// The window exists on the calling thread.
bool vnp_window_valid(vnp_hwnd hwnd);

bool vnp_window_set_data(vnp_hwnd hwnd, uintptr_t data);  // the window's user data
uintptr_t vnp_window_data(vnp_hwnd hwnd);                 // 0 when none or invalid

vnp_hwnd vnp_window_parent(vnp_hwnd hwnd);
vnp_hwnd vnp_window_root(vnp_hwnd hwnd);  // the top-level window it lies in
vnp_hwnd vnp_window_owner(vnp_hwnd hwnd);
// Sets the owner of a top-level window (0: none); owned windows stay above
// their owner and are destroyed with it.
bool vnp_window_set_owner(vnp_hwnd hwnd, vnp_hwnd owner);
uint32_t vnp_window_style(vnp_hwnd hwnd);
uint32_t vnp_window_ex_style(vnp_hwnd hwnd);
// False, and nothing changes, when the desktop refuses the style: a layered
// (translucent) window needs a compositor.
bool vnp_window_set_ex_style(vnp_hwnd hwnd, uint32_t ex_style);

bool vnp_window_set_title(vnp_hwnd hwnd, const char16_t* title);
// Copies the title (NUL-terminated, cut to fit) and returns its full length
// in UTF-16 units; -1 for an invalid window.
int32_t vnp_window_title(vnp_hwnd hwnd, char16_t* buf, int32_t cap);

// The outer rectangle on the screen (children: also on the screen).
bool vnp_window_rect(vnp_hwnd hwnd, vnp_rect* r);
// The client area as {0, 0, width, height}.
bool vnp_window_client_rect(vnp_hwnd hwnd, vnp_rect* r);
bool vnp_client_to_screen(vnp_hwnd hwnd, vnp_point* p);
bool vnp_screen_to_client(vnp_hwnd hwnd, vnp_point* p);

enum : uint32_t {
  VNP_SWP_NOSIZE = 0x1,
  VNP_SWP_NOMOVE = 0x2,
  VNP_SWP_NOZORDER = 0x4,
  VNP_SWP_NOACTIVATE = 0x10,
};
// Moves and sizes a window (outer rectangle; children in the parent's client
// area).  A size change sends WM_SIZE, a move WM_MOVE.
bool vnp_window_place(vnp_hwnd hwnd, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags);
// Puts a child directly behind a sibling in the z order (the first child
// is on top); false unless both are children of one parent.
bool vnp_window_place_behind(vnp_hwnd hwnd, vnp_hwnd sibling);

enum : int32_t {
  VNP_SW_HIDE = 0,
  VNP_SW_SHOWNORMAL = 1,
  VNP_SW_MAXIMIZE = 3,
  VNP_SW_SHOWNOACTIVATE = 4,
  VNP_SW_SHOW = 5,
  VNP_SW_MINIMIZE = 6,
  VNP_SW_RESTORE = 9,
};
// Shows, hides, minimises, maximises or restores; whether the window was
// visible before.  SW_SHOW and SW_RESTORE activate a top-level window.
bool vnp_window_show(vnp_hwnd hwnd, int32_t command);
bool vnp_window_visible(vnp_hwnd hwnd);
// Whether the window has child windows (controls).
bool vnp_window_has_children(vnp_hwnd hwnd);
bool vnp_window_minimized(vnp_hwnd hwnd);
bool vnp_window_maximized(vnp_hwnd hwnd);

// Asks the window for its size limits again (WM_GETMINMAXINFO) and tells
// the desktop, which keeps a user's resizing inside them.
bool vnp_window_limits_refresh(vnp_hwnd hwnd);

// The frame around a client rectangle for these styles at this DPI: grows
// `r` from the client to the outer rectangle.
bool vnp_frame_adjust(vnp_rect* r, uint32_t style, uint32_t ex_style, int32_t dpi);

// What WM_GETMINMAXINFO's lParam points to: tracking limits of the outer size.
struct vnp_minmax {
  vnp_point max_size, max_position, min_track, max_track;
};

// Enables or disables a window (WM_ENABLE follows a change); whether it was
// disabled before.
bool vnp_window_enable(vnp_hwnd hwnd, bool enable);
bool vnp_window_enabled(vnp_hwnd hwnd);
// Replaces the style bits outside WS_VISIBLE; WM_STYLECHANGED tells the window.
bool vnp_window_set_style(vnp_hwnd hwnd, uint32_t style);

// ---- Messages and the queue --------------------------------------------------

// Calls the window's procedure (through its subclass chain) at once.  A
// window of another thread or none gives 0.
int64_t vnp_send(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam);
// Queues a message for a window of the calling thread (0: the thread itself).
bool vnp_post(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam);
// WM_QUIT with the exit code, taken once the queue holds nothing else.
void vnp_post_quit(int64_t code);
// Takes the next message of the calling thread: sent-order input finishing,
// queued messages, the quit request, WM_PAINT, WM_TIMER.  False when none.
bool vnp_peek(vnp_msg* msg);
// Queues the character message a key-down message types.
bool vnp_translate(const vnp_msg* msg);
// Runs the procedure of the message's window; WM_TIMER with a procedure in
// lParam calls that procedure instead.
int64_t vnp_dispatch(const vnp_msg* msg);
// The default processing of every message a procedure does not handle.
int64_t vnp_default_proc(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam);
// The extra information of the message taken last (the touch signature).
uint64_t vnp_message_extra();
// The tick count at which the message taken last was queued.
int64_t vnp_message_time();

// Waits until the calling thread has something to take (input already
// queued counts, seen or not; so do a due timer and a window to paint), at
// most timeout_ms (negative: no limit).  Dispatches nothing.  0 when there is
// something, 1 at the time limit, -1 on failure.
int vnp_wait(int64_t timeout_ms);

// A subclass: sees the window's messages before its procedure and passes on
// with vnp_subclass_next.  One per (procedure, id); newest first.
typedef int64_t (*vnp_subclass_proc)(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam, uintptr_t id,
                                     uintptr_t data);
bool vnp_subclass_set(vnp_hwnd hwnd, vnp_subclass_proc proc, uintptr_t id, uintptr_t data);
bool vnp_subclass_remove(vnp_hwnd hwnd, vnp_subclass_proc proc, uintptr_t id);
int64_t vnp_subclass_next(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam);

// ---- Painting and timers ----------------------------------------------------

// Adds to the window's invalid area (null: the whole client area).
bool vnp_invalidate(vnp_hwnd hwnd, const vnp_rect* r);
bool vnp_validate(vnp_hwnd hwnd, const vnp_rect* r);
// The invalid area's bounds; false when nothing is invalid.
bool vnp_update_rect(vnp_hwnd hwnd, vnp_rect* r);
// Sends WM_PAINT now when something is invalid.
bool vnp_window_update(vnp_hwnd hwnd);
// Inside WM_PAINT: the area to paint, which is valid from then on.
bool vnp_paint_begin(vnp_hwnd hwnd, vnp_rect* area);
void vnp_paint_end(vnp_hwnd hwnd);
// Hands part of the client image to the screen: `area` of the client area
// (null: all of it) from an image of pixels 0xAARRGGBB, row after row,
// stretched nearest-neighbour while its size differs from the client
// area's.  Without alpha the image is opaque; with it, it is premultiplied
// and shown translucent (a layered window).  With handover_us, the
// microseconds of the final hand-over to the screen are added there.
bool vnp_window_present(vnp_hwnd hwnd, const uint32_t* pixels, int32_t width, int32_t height, int64_t pitch,
                        const vnp_rect* area, bool alpha, int64_t* handover_us = nullptr);
// What a GPU API needs of a top-level window: the thread's display
// connection, the window and its visual, and whether the screen shows
// none of it now.
struct vnp_native_window {
  void* display;
  uint64_t window;
  uint64_t visual;
  bool obscured;
};
// False where the desktop has no native windows (the headless one).
bool vnp_window_native(vnp_hwnd hwnd, vnp_native_window* out);
// Waits until the screen shows its next frame: 0, or -1 when the desktop
// cannot tell.
int vnp_window_vsync(vnp_hwnd hwnd);
// Reads the screen's pixels (0xFFRRGGBB) in a rectangle of the virtual
// screen, row after row; false when they cannot be read.
bool vnp_screen_read(const vnp_rect* r, uint32_t* out);
// The same for the desktop around a window, read again only when it may
// have changed since the window's last read of that rectangle (windows
// below mapped, moved or redrawn, the wallpaper changed); the window's own
// pixels do not count.  1 read, 0 unchanged since (out as that read left
// it), -1 when they cannot be read.  Where the desktop cannot tell, every
// call reads.
int vnp_screen_read_changed(vnp_hwnd hwnd, const vnp_rect* r, uint32_t* out);

// Child windows have no image of their own: the parent draws its client
// image, then each visible child draws itself into its rectangle of that
// image (VNP_WM_PRINTCLIENT), bottom of the z order first, its own children
// after it.  Invalidating a child invalidates that part of its parent.
enum : uint32_t { VNP_WM_PRINTCLIENT = 0x0318 };  // wParam: const vnp_canvas*
struct vnp_canvas {
  uint32_t* pixels;  // the parent's client image, 0xAARRGGBB, row after row
  int32_t width, height;
  int64_t pitch;       // bytes
  vnp_point origin;    // the child's client origin in the image
  vnp_rect clip;       // what the child may draw, in image pixels (never empty)
};
// Has every visible child of the window draw itself over `area` of its
// client image (null: all of it).
void vnp_window_compose_children(vnp_hwnd hwnd, uint32_t* pixels, int32_t width, int32_t height, int64_t pitch,
                                 const vnp_rect* area);
// Shows only a rectangle of a child's client area (null: all of it), as a
// window region does: drawing and pointer input stay inside it.
bool vnp_window_set_clip(vnp_hwnd hwnd, const vnp_rect* clip);

// WM_TIMER to the window every `ms` (at least 10), made when nothing else is
// queued; setting an existing id restarts it.
bool vnp_timer_set(vnp_hwnd hwnd, uintptr_t id, uint32_t ms);
bool vnp_timer_kill(vnp_hwnd hwnd, uintptr_t id);

// ---- Focus, capture and input state -----------------------------------------

// The calling thread's keyboard focus: sends WM_KILLFOCUS and WM_SETFOCUS;
// returns the previous focus.
vnp_hwnd vnp_focus_set(vnp_hwnd hwnd);
vnp_hwnd vnp_focus();
vnp_hwnd vnp_active();  // the thread's active top-level window
// Pointer input goes to the window holding the capture wherever the pointer
// is; the window losing it gets WM_CAPTURECHANGED.
vnp_hwnd vnp_capture_set(vnp_hwnd hwnd);
bool vnp_capture_release();
vnp_hwnd vnp_capture();
// WM_MOUSELEAVE once the pointer leaves the window's client area (at once
// when it is not there now).
bool vnp_track_leave(vnp_hwnd hwnd);
// The key's state as of the input message taken last: bit 15 down, bit 0
// toggled.
int16_t vnp_key_state(uint32_t vk);
// The pointer position on the screen now.
bool vnp_cursor_pos(vnp_point* p);
enum : int32_t { VNP_CURSOR_ARROW = 1 };
bool vnp_cursor_set(int32_t shape);

// ---- Touch and input method --------------------------------------------------

enum : uint32_t { VNP_TOUCH_MOVE = 1, VNP_TOUCH_DOWN = 2, VNP_TOUCH_UP = 4 };
// The signature of pointer input the desktop made from touch, in a message's
// extra information shifted right by 7 bits.
constexpr uint64_t kVnpTouchSignature = 0x1FEA2AF;

struct vnp_touch_point {
  int32_t x, y;  // screen position in hundredths of a pixel
  uint32_t id;
  uint32_t flags;  // VNP_TOUCH_*
};
// WM_TOUCH for the window (and not pointer input made from touch alone).
bool vnp_touch_register(vnp_hwnd hwnd);
// WM_TOUCH: wParam the count, lParam the batch handle; read it, then close it.
bool vnp_touch_read(int64_t batch, uint32_t count, vnp_touch_point* out);
void vnp_touch_close(int64_t batch);

// The input method's composition for the window: caret and length in UTF-16
// units.  False when the window has no input context.
bool vnp_ime_composition(vnp_hwnd hwnd, int32_t* caret, int32_t* length);
// WM_IME_COMPOSITION's lParam flags.
enum : uint32_t {
  VNP_GCS_COMPSTR = 0x0008,
  VNP_GCS_CURSORPOS = 0x0080,
  VNP_GCS_RESULTREADSTR = 0x0200,
  VNP_GCS_RESULTREADCLAUSE = 0x0400,
  VNP_GCS_RESULTSTR = 0x0800,
  VNP_GCS_RESULTCLAUSE = 0x1000,
};
// The composition (GCS_COMPSTR) or the committed text (GCS_RESULTSTR) as of
// the message taken last: its length in UTF-16 units, the first `cap` of
// them copied to `buf` (null: the length only); -1 for a window without an
// input context.  The default processing of a result types it as
// WM_CHAR messages to the window.
int32_t vnp_ime_string(vnp_hwnd hwnd, uint32_t which, char16_t* buf, int32_t cap);

// ---- Monitors, DPI and settings ---------------------------------------------

struct vnp_monitor {
  vnp_rect rect;  // on the virtual screen
  vnp_rect work;  // without panels and docks
  int32_t dpi;
};
enum : int32_t { VNP_MONITOR_NULL = 0, VNP_MONITOR_PRIMARY = 1, VNP_MONITOR_NEAREST = 2 };
// A monitor handle (0: none), for a point or a window, falling back as asked.
int64_t vnp_monitor_from_point(vnp_point p, int32_t fallback);
int64_t vnp_monitor_from_window(vnp_hwnd hwnd, int32_t fallback);
bool vnp_monitor_info(int64_t monitor, vnp_monitor* out);
// The primary monitor's size in pixels; false without a desktop.
bool vnp_screen_size(int32_t* width, int32_t* height);
int32_t vnp_system_dpi();               // 96 when unknown
int32_t vnp_window_dpi(vnp_hwnd hwnd);  // the DPI of the monitor it is on; 0 for an invalid window

struct vnp_desktop_settings {
  bool dark;          // applications use the dark theme
  bool transparency;  // translucent surfaces wanted
  bool high_contrast;
  bool compositor;  // a compositing manager runs (translucent windows are possible)
  bool tray_host;   // something shows tray icons
};
bool vnp_desktop_settings_read(vnp_desktop_settings* out);

// a x b / c rounded half away from zero from the full 64-bit product; -1 when
// c is 0 or the result does not fit in 32 bits.
int32_t vnp_mul_div(int32_t a, int32_t b, int32_t c);

// The system colours of the appearance in force (light, dark or high
// contrast), as 0x00BBGGRR.
enum : int32_t {
  VNP_COLOR_WINDOW = 5,
  VNP_COLOR_WINDOWTEXT = 8,
  VNP_COLOR_HIGHLIGHT = 13,
  VNP_COLOR_HIGHLIGHTTEXT = 14,
  VNP_COLOR_BTNFACE = 15,
  VNP_COLOR_BTNSHADOW = 16,
  VNP_COLOR_GRAYTEXT = 17,
  VNP_COLOR_BTNTEXT = 18,
};
uint32_t vnp_sys_color(int32_t index);

// ---- Surfaces ---------------------------------------------------------------

// Zero-filled pixel memory for a width x height image of a window (4 bytes
// each, rows of width x 4 bytes); null when it cannot be had.  The desktop
// may share it with the screen, so that presenting it 1:1 copies nothing.
uint32_t* vnp_surface_alloc(vnp_hwnd hwnd, int32_t width, int32_t height);
void vnp_surface_free(vnp_hwnd hwnd, uint32_t* pixels, int32_t width, int32_t height);

// ---- The desktop itself ------------------------------------------------------

// Whether the process has a desktop: chosen at the first call that needs one
// (a display when one can be opened, the headless desktop when a test asked
// for it first) and final.
bool vnp_desktop_available();

// ---- Menus ------------------------------------------------------------------

// A menu: commands with an id, a label and a state, separators, and
// entries that open a submenu.  It belongs to the thread that made it and
// lives until destroyed; a window shows its bar without owning it.
struct vnp_menu;

enum : uint32_t {
  VNP_MF_GRAYED = 0x1,
  VNP_MF_DISABLED = 0x2,
  VNP_MF_CHECKED = 0x8,
  VNP_MF_POPUP = 0x10,
  VNP_MF_SEPARATOR = 0x800,
};
enum : uint32_t { VNP_TPM_RIGHTBUTTON = 0x2, VNP_TPM_NONOTIFY = 0x80, VNP_TPM_RETURNCMD = 0x100 };
// A popup menu's window, drawn by the desktop and never activated.
constexpr uint32_t VNP_WS_EX_POPUP_MENU = 0x40000000u;

vnp_menu* vnp_menu_create();
// Destroys the menu with every submenu it holds; null is nothing.
void vnp_menu_destroy(vnp_menu* m);
// Labels are UTF-16 with '&' before the mnemonic ("&&" a literal '&').
bool vnp_menu_append_separator(vnp_menu* m);
bool vnp_menu_append_item(vnp_menu* m, uint32_t id, const char16_t* label);
// The submenu belongs to the menu from then on.
bool vnp_menu_append_submenu(vnp_menu* m, vnp_menu* sub, const char16_t* label);
// The VNP_MF_ state of the item with that command id, looked for in the
// submenus too; -1 when no item has it.
int32_t vnp_menu_state(const vnp_menu* m, uint32_t id);
// Sets greyed, disabled and checked (other bits are ignored).
bool vnp_menu_set_state(vnp_menu* m, uint32_t id, uint32_t state);

// The window's menu bar (null: none), opened from the keyboard with F10 or
// Alt and a mnemonic; its commands reach the window as WM_COMMAND code 0.
bool vnp_window_set_menu(vnp_hwnd hwnd, vnp_menu* bar);
vnp_menu* vnp_window_menu(vnp_hwnd hwnd);
// Shows the bar's titles as they are now (after groups were added).
bool vnp_window_menu_redraw(vnp_hwnd hwnd);
// The height of the window's menu bar strip, part of its frame; 0 for none.
int32_t vnp_window_menu_height(vnp_hwnd hwnd);
// Shows the menu at a screen point, the pointer and keyboard held, and runs
// a modal loop that goes on dispatching the thread's other messages until a
// command is chosen or the menu is cancelled (Esc, a click elsewhere, the
// owner gone).  With RETURNCMD the command is the result (0: none);
// otherwise it is posted to the owner as WM_COMMAND and the result is 1.
int32_t vnp_menu_track(vnp_menu* m, uint32_t flags, int32_t x, int32_t y, vnp_hwnd owner);

// ---- Icons, the tray and notifications --------------------------------------

// The window's icons for the desktop: square ARGB images (0 transparent),
// smallest first; n 0 removes them.
struct vnp_icon_image {
  const uint32_t* pixels;
  int32_t size;
};
bool vnp_window_set_icons(vnp_hwnd hwnd, const vnp_icon_image* images, int n);

// A window's icon in the notification area.  Clicks come back to the window
// as the callback message with wParam = the screen position (x and y
// words) and lParam = (1 << 16) | VNP_NIN_SELECT, VNP_WM_MBUTTONUP or
// VNP_WM_CONTEXTMENU.  A new host (a restarted panel) sends every window of
// the thread the registered message "TaskbarCreated".
enum : uint32_t { VNP_NIN_SELECT = 0x400 };
struct vnp_tray_icon {
  uint32_t callback;
  vnp_icon_image images[2];  // 16 and 32 pixels
  const char16_t* tip;
};
// Whether something shows tray icons now.
bool vnp_tray_host();
// Adds or changes the window's icon: false when there is no host or it
// refused.
bool vnp_tray_set(vnp_hwnd hwnd, const vnp_tray_icon* icon);
void vnp_tray_remove(vnp_hwnd hwnd);
// A desktop notification from the window's icon: its id (replacing the one
// given unless 0), or -1 when no notification service answers.
int64_t vnp_notify(vnp_hwnd hwnd, const char16_t* title, const char16_t* body, uint32_t replaces);

// ---- The clipboard -----------------------------------------------------------

// Puts text on the clipboard for window `owner` (0: the thread's own).
bool vnp_clipboard_set_text(vnp_hwnd owner, const char16_t* text, int32_t length);
// The clipboard's text as a new NUL-terminated UTF-16 copy (the caller
// frees it) with its length; null when there is none or it cannot be read.
char16_t* vnp_clipboard_text(int32_t* length);
enum : int { VNP_CLIP_OK = 0, VNP_CLIP_FAILED = -1, VNP_CLIP_NONE = -4 };
// The same with the reason when there is none: VNP_CLIP_NONE when no text is
// on the clipboard, VNP_CLIP_FAILED when it could not be read (no answer,
// malformed or too long).
int vnp_clipboard_read(char16_t** text, int32_t* length);
// Puts text on the clipboard with its RTF offered beside it.
bool vnp_clipboard_set_rtf(vnp_hwnd owner, const char16_t* text, int32_t length, const char* rtf, size_t size);
// The RTF the clipboard offers, a new copy (the caller frees it) and its
// size in bytes; VNP_CLIP_NONE when it offers none.
int vnp_clipboard_read_rtf(char** rtf, size_t* size);

// ---- Dialogs -------------------------------------------------------------------

// A modal message box owned by a top-level window, which takes no input
// while it shows; the thread's messages keep running.  Kinds: 0 OK with
// the information icon, 1 OK with the error icon, 2 OK and Cancel, 3 Yes
// and No (both with the warning icon, the second button the default).  1
// for OK or Yes, 0 for Cancel, No, Escape or closing it; -1 when it cannot
// be shown.
int32_t vnp_message_box(vnp_hwnd owner, const char16_t* title, const char16_t* text, int32_t kind);

// The desktop's file chooser owned by a top-level window: mode 1 open, 2
// save, 3 folder; texts in UTF-8 (title, filter label and pattern may be
// null; a pattern holds globs separated by ';').  1 with the chosen path
// (UTF-16, freed with free()) and its length; 0 cancelled; -1 when no
// chooser can be shown.  The desktop portal is asked first, zenity second.
int32_t vnp_file_dialog(vnp_hwnd owner, int32_t mode, const char* title, const char* label, const char* pattern,
                        char16_t** path, int32_t* length);

// ---- Dropped files -------------------------------------------------------------

// A drop: the files one drag brought, in order, as UTF-16 paths.  It reaches
// the window as WM_DROPFILES with the drop in wParam; whoever takes it
// finishes it.
struct vnp_drop;
// A drop of n UTF-8 paths (what a drag source hands over); null when a path
// is not valid UTF-8 or memory runs out.
vnp_drop* vnp_drop_make(const char* const* paths, int32_t n);
int32_t vnp_drop_count(const vnp_drop* d);
// The path's UTF-16 units (not NUL-terminated) and their number; null for an
// index out of range.
const char16_t* vnp_drop_path(const vnp_drop* d, int32_t index, int32_t* length);
void vnp_drop_finish(vnp_drop* d);
// Whether the window takes files dropped by other programs.
bool vnp_drop_accept(vnp_hwnd hwnd, bool on);
// A drop from a text/uri-list: file URIs whose host is empty, "localhost"
// or `host` (ours), percent-decoded, in order; other schemes, other hosts,
// comments and items with a NUL, a bad escape or invalid UTF-8 are skipped.
// Null when no file is left or memory runs out.
vnp_drop* vnp_drop_from_uri_list(const char* data, size_t size, const char* host);
