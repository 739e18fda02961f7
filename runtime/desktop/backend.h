// What the desktop's files share: the per-thread record with its queue and
// windows, and the backend interface, one struct of functions per backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop/desktop.h"

struct vnp_desk_thread;

struct vnp_class {
  char name[64];
  uint32_t style;
  vnp_wndproc proc;
};

// Named platform calls that the headless desktop can be told to fail.
enum vnp_call : int32_t {
  VNP_CALL_CLASS_REGISTER,
  VNP_CALL_MESSAGE_REGISTER,
  VNP_CALL_WINDOW_CREATE,
  VNP_CALL_WINDOW_DESTROY,
  VNP_CALL_SET_DATA,
  VNP_CALL_SET_OWNER,
  VNP_CALL_SET_TITLE,
  VNP_CALL_PLACE,
  VNP_CALL_SHOW,
  VNP_CALL_WINDOW_RECT,
  VNP_CALL_CLIENT_RECT,
  VNP_CALL_SCREEN_TO_CLIENT,
  VNP_CALL_FRAME_ADJUST,
  VNP_CALL_MONITOR_INFO,
  VNP_CALL_CURSOR_POS,
  VNP_CALL_SURFACE,
  VNP_CALL_INVALIDATE,
  VNP_CALL_UPDATE,
  VNP_CALL_PRESENT,
  VNP_CALL_TRACK_LEAVE,
  VNP_CALL_TOUCH_REGISTER,
  VNP_CALL_TOUCH_READ,
  VNP_CALL_IME,
  VNP_CALL_SETTINGS,
  VNP_CALL_WAIT,
  VNP_CALL_COUNT
};

// Input as a backend delivers it, routed to a top-level window; the message
// system turns it into messages when the thread takes it (vnp_desk_cook).
enum vnp_raw : uint32_t {
  VNP_RAW_NONE,      // a posted message, taken as it is
  VNP_RAW_POINTER,   // a: VNP_PTR_*, b: button (1 left, 2 right, 3 middle, 4, 5 extra) or wheel delta
  VNP_RAW_KEY,       // a: sided virtual key, b: 1 down, c: auto-repeat; msg.text: the character it types
  VNP_RAW_CHAR,      // a: one UTF-16 unit for the focus window
  VNP_RAW_TOUCH,     // touch[0 .. a): one batch
  VNP_RAW_IME,       // a: VNP_IME_*, b: caret, c: length
  VNP_RAW_LEAVE,     // the pointer went to another window or off every window
  VNP_RAW_ACTIVATE,  // a: 1 the window became the active one, 0 it lost that
  VNP_RAW_PLACE,     // the user or the system moved or sized the window: rect, a: show state, c: 1 with new insets
  VNP_RAW_DISPLAY,   // the monitors changed
  VNP_RAW_DPI,       // a: the window's new DPI, rect: the suggested outer rectangle
  VNP_RAW_SETTING,   // desktop settings changed
};
enum : int32_t { VNP_PTR_MOVE, VNP_PTR_DOWN, VNP_PTR_UP, VNP_PTR_WHEEL, VNP_PTR_HWHEEL };
// VNP_IME_RESULT: the input method committed text.  Texts travel in chunks
// (rect.left: the chunk's first unit, rect.right: its units, rect.top: 1
// while more follow), so that no entry owns memory.
enum : int32_t { VNP_IME_START, VNP_IME_UPDATE, VNP_IME_END, VNP_IME_RESULT };
constexpr int32_t kVnpImeChunk = 32;     // units in one queue entry
constexpr int32_t kVnpImeTextMax = 1024;  // units of a composition or a result
constexpr int kVnpTouchMax = 10;  // points in one batch

struct vnp_queued {
  vnp_msg msg;  // hwnd: the routed top-level window (raw input) or the target
  uint32_t raw;
  int32_t a, b, c;
  vnp_rect rect;
  vnp_rect insets;
  vnp_touch_point touch[kVnpTouchMax];
  char16_t ime[kVnpImeChunk];  // VNP_RAW_IME: a chunk of the composition or the result
};

struct vnp_subclass {
  vnp_subclass_proc proc;
  uintptr_t id, data;
  vnp_subclass* next;
};

enum : int32_t { VNP_SHOW_NORMAL, VNP_SHOW_MINIMIZED, VNP_SHOW_MAXIMIZED };

struct vnp_win {
  vnp_hwnd handle;
  vnp_desk_thread* thread;
  const vnp_class* cls;
  vnp_win* parent;    // children only
  vnp_win* children;  // first child is on top
  vnp_win* sibling;
  vnp_hwnd owner;
  vnp_subclass* subclasses;  // newest first
  uintptr_t data;
  uint32_t style, ex_style;
  vnp_rect rect;                   // outer; on the screen, or in the parent's client area for children
  vnp_rect insets;                 // frame widths left, top, right, bottom
  vnp_rect restore;                // outer rectangle before minimising or maximising
  vnp_point min_track, max_track;  // the outer size's limits as the window gave them last
  int32_t show;                    // VNP_SHOW_*
  bool visible;
  bool touch;
  bool destroying;  // WM_DESTROY sent; nothing may be created in it
  bool dead;        // its handle finds nothing; freed once no procedure runs
  bool invalid;
  vnp_rect invalid_rect;  // client coordinates
  char16_t* title;
  void* backend;  // the backend's record of a top-level window
  vnp_win* next_dead;
  vnp_menu* menu;    // the menu bar, the caller's
  int32_t bar;       // the menu bar strip's height, counted in insets.top
  int32_t bar_hot;   // 1 + the title shown open in the strip, 0: none
  bool bar_invalid;  // the strip waits to be drawn
  bool clipped;      // children: only `clip` of the client area shows
  vnp_rect clip;
};

struct vnp_timer {
  vnp_hwnd hwnd;
  uintptr_t id;
  int64_t interval, due;
};

struct vnp_touch_batch {
  int64_t handle;  // 0: free
  uint32_t count;
  vnp_touch_point points[kVnpTouchMax];
};

// The procedure call in progress, for vnp_subclass_next.
struct vnp_call_frame {
  vnp_win* win;
  vnp_subclass* next;  // the next subclass, or null for the procedure
  vnp_call_frame* outer;
};

struct vnp_desk_thread {
  // Windows by slot (the low bits of their handles).
  vnp_win** slots;
  uint32_t slot_cap;
  vnp_win* dead;  // destroyed, waiting for the last procedure to return
  int32_t depth;  // procedures running
  vnp_call_frame* frame;
  // The queue: posted messages and input in arrival order.
  vnp_queued* queue;
  uint32_t q_head, q_count, q_cap;
  bool quit;
  int64_t quit_code;
  // Input state as of the message taken last.
  vnp_hwnd focus, active, capture, tracking;
  uint8_t keys[256];
  uint64_t last_extra;
  int64_t last_time;
  int32_t ime_caret, ime_length;
  // The input method's texts as of the message taken last.
  char16_t ime_text[kVnpImeTextMax], ime_result[kVnpImeTextMax];
  int32_t ime_text_length, ime_result_length;
  // Dragging a window by its caption.
  vnp_hwnd moving;
  vnp_point move_from;
  vnp_rect move_rect;
  vnp_timer* timers;
  uint32_t timer_count, timer_cap;
  vnp_touch_batch touch[8];
  int64_t touch_serial;
  vnp_rect dpi_suggested;    // what WM_DPICHANGED's lParam points to
  void* backend;             // the backend's record of the thread
  uint32_t settings_serial;  // counts the settings changes the thread heard of
  bool bars_invalid;         // a window's menu bar strip waits to be drawn
};

// A backend: one struct of functions, chosen once per process.
struct vnp_desktop_backend {
  const char* name;
  // Connects the calling thread; its descriptors wake vnp_wait.
  bool (*thread_open)(vnp_desk_thread* t);
  int (*thread_fds)(vnp_desk_thread* t, int64_t* fds, uint32_t* interest, int max);
  // True when input was already read off the thread's descriptors and waits
  // in a library's own queue, where polling them would not see it: Xlib
  // reads the events that come before a reply while it waits for that
  // reply.  None: nothing is ever held.
  bool (*input_held)(vnp_desk_thread* t);
  // Moves what arrived for the thread into its queue (vnp_desk_enqueue).
  void (*fetch)(vnp_desk_thread* t);
  // Top-level windows: made, changed (geometry, visibility, state, owner,
  // styles, title) and gone.
  bool (*window_create)(vnp_win* w);
  void (*window_sync)(vnp_win* w);
  void (*window_destroy)(vnp_win* w);
  // Makes the window the desktop's active one; another thread's loses it.
  void (*activate)(vnp_win* w);
  // Pointer input goes to this top-level window (null: where the pointer is).
  void (*capture)(vnp_win* w);
  // Shows the part `area` of the client area (null: all of it) from an
  // image, stretched nearest-neighbour when its size is not the client
  // area's; with alpha the image is premultiplied and shown translucent.
  bool (*present)(vnp_win* w, const uint32_t* pixels, int32_t width, int32_t height, int64_t pitch,
                  const vnp_rect* area, bool alpha, int64_t* handover_us);
  bool (*cursor_pos)(vnp_point* p);
  // Monitors, the primary first; their number.
  int (*monitors)(vnp_monitor* out, int max);
  int32_t (*system_dpi)();
  bool (*settings)(vnp_desktop_settings* out);
  // Failure switches: true when this call is to fail now.
  bool (*fails)(vnp_call call);
  // Optional; null means the message system's own way.
  // The frame widths a top-level window of these styles gets.
  bool (*frame)(uint32_t style, uint32_t ex_style, int32_t dpi, vnp_rect* insets);
  // Asks for a show state (VNP_SHOW_*) and waits for the answer: the state
  // the window is in then.
  int32_t (*show_state)(vnp_win* w, int32_t show);
  // Translucent windows: false when the desktop cannot show one now.
  bool (*set_layered)(vnp_win* w, bool on);
  // The desktop moves the window with the pointer from here on (a caption
  // drag); false when the message system is to move it itself.
  bool (*begin_move)(vnp_win* w, vnp_point at);
  // Waits for the next frame the screen shows: 0, or -1.
  int (*vsync)(vnp_win* w);
  // Reads screen pixels (0xFFRRGGBB) of a rectangle.
  bool (*screen_read)(const vnp_rect& r, uint32_t* out);
  // Optional: the same, around a window, only when the desktop there may
  // have changed since the window's last read of the same rectangle: 1
  // read, 0 unchanged (out as that read left it), -1 failed.  Null: every
  // call reads.
  int (*screen_read_changed)(vnp_win* w, const vnp_rect& r, uint32_t* out);
  // A window's image memory shared with the screen, and its release (true
  // when the memory was the backend's).
  uint32_t* (*surface_alloc)(vnp_win* w, int32_t width, int32_t height);
  bool (*surface_free)(vnp_win* w, uint32_t* pixels);
  // The native window for a GPU API; null where there is none.
  bool (*native)(vnp_win* w, vnp_native_window* out);

  // Holds the pointer and keyboard for a popup menu's window, or lets them
  // go; false when they cannot be had.
  bool (*popup_grab)(vnp_win* w, bool on);
  // The window's icons for the desktop's task list and switcher.
  bool (*set_icons)(vnp_win* w, const vnp_icon_image* images, int n);
  // The notification area: whether a host shows icons, a window's icon
  // added or changed, and removed; notifications from it.
  bool (*tray_host)(vnp_desk_thread* t);
  bool (*tray_set)(vnp_win* w, const vnp_tray_icon* icon);
  void (*tray_remove)(vnp_win* w);
  int64_t (*notify)(vnp_win* w, const char16_t* title, const char16_t* body, uint32_t replaces);
  // Whether windows show their menu bar as a strip above the client area;
  // without it the bar opens only from the keyboard.
  bool menu_strip;
  // Shows the strip's image (width x height, opaque, packed rows) in its
  // place above the client area; null pixels: the window has none any more.
  bool (*bar_present)(vnp_win* w, const uint32_t* pixels, int32_t width, int32_t height);
  // The desktop's clipboard (VNP_CLIP_* of vnp_clipboard_read, and true
  // when the text is on it); null: the process's own clipboard.
  int (*clipboard_read)(vnp_desk_thread* t, char16_t** text, int32_t* length);
  bool (*clipboard_write)(vnp_desk_thread* t, const char16_t* text, int32_t length);
  // The same text offered with its RTF beside it, and the RTF that the
  // clipboard offers (VNP_CLIP_NONE when it offers none).
  bool (*clipboard_write_rtf)(vnp_desk_thread* t, const char16_t* text, int32_t length, const char* rtf, size_t size);
  int (*clipboard_read_rtf)(vnp_desk_thread* t, char** rtf, size_t* size);
  // Whether the window takes dropped files from other programs.
  void (*drop_accept)(vnp_win* w, bool on);
};

extern const vnp_desktop_backend vnp_headless_backend;
extern const vnp_desktop_backend vnp_x11_backend;
// Whether the process can have the X desktop (x11_display.cpp).
bool vnp_x11_probe();

// The chosen backend, or null when the process has no desktop.
const vnp_desktop_backend* vnp_desk_backend();
bool vnp_desk_fails(vnp_call call);

// The calling thread's record; with create, made on first use (null when
// there is no desktop or no memory).
vnp_desk_thread* vnp_desk_self(bool create);
// A registered class by name, or null.
const vnp_class* vnp_desk_class(const char* name);
// A window of the calling thread, or null.
vnp_win* vnp_desk_find(vnp_hwnd hwnd);
// Appends to the thread's queue; false when memory runs out.
bool vnp_desk_enqueue(vnp_desk_thread* t, const vnp_queued& q);
// Turns one raw queue entry into the message to return; false when it makes
// none (it may have queued others at the front).
bool vnp_desk_cook(vnp_desk_thread* t, vnp_queued* q, vnp_msg* out);
// Calls the window's procedure through its subclass chain.
int64_t vnp_desk_call(vnp_win* w, uint32_t message, uint64_t wparam, int64_t lparam);
// Frees destroyed windows once no procedure of the thread runs.
void vnp_desk_sweep(vnp_desk_thread* t);
// Keeps the thread's window records in memory while it lives, so that code
// holding one across a send finds it marked dead rather than freed.
struct vnp_desk_scope {
  vnp_desk_thread* t;
  explicit vnp_desk_scope(vnp_desk_thread* th) : t(th) { t->depth++; }
  ~vnp_desk_scope() {
    if (--t->depth == 0) vnp_desk_sweep(t);
  }
  vnp_desk_scope(const vnp_desk_scope&) = delete;
  vnp_desk_scope& operator=(const vnp_desk_scope&) = delete;
};
// Input method input for a top-level window as queue entries, its text cut
// into chunks, each handed to `put`: a phase (VNP_IME_*), the caret and the
// text (the composition, or the result).
void vnp_desk_ime_entries(vnp_hwnd top, int32_t phase, int32_t caret, const char16_t* text, int32_t n,
                          void (*put)(void* ctx, const vnp_queued& q), void* ctx);
// Puts a message, or raw input to take again, at the front of the queue.
bool vnp_desk_push_front(vnp_desk_thread* t, const vnp_msg& m);
bool vnp_desk_requeue(vnp_desk_thread* t, const vnp_queued& q);

// Geometry helpers.
void vnp_desk_client_screen(const vnp_win* w, vnp_rect* r);  // the client area on the screen
vnp_win* vnp_desk_child_at(vnp_win* top, vnp_point screen);  // the deepest visible window there
int32_t vnp_desk_dpi(const vnp_win* w);
void vnp_desk_frame(uint32_t style, uint32_t ex_style, int32_t dpi, vnp_rect* insets);
void vnp_desk_activate(vnp_desk_thread* t, vnp_win* w, int32_t how);
void vnp_desk_deactivate(vnp_desk_thread* t, vnp_hwnd was);
// Asks the window for its tracking limits (WM_GETMINMAXINFO) and keeps the
// size of `r` inside them; false when the window died meanwhile.
bool vnp_desk_track_limits(vnp_win* w, vnp_rect* r);
// Moves, sizes and shows as the desktop says; with insets, the frame around
// the client area has new widths.
void vnp_desk_apply_place(vnp_win* w, const vnp_rect& outer, int32_t show, bool tell_backend,
                          const vnp_rect* insets = nullptr);
int64_t vnp_desk_now();
vnp_win* vnp_desk_top(vnp_win* w);
// A child's rectangle in its parent needs drawing again (it moved, hid or
// went away); nothing for a top-level window.
void vnp_desk_invalidate_in_parent(vnp_win* w);

// A copy of a NUL-terminated UTF-16 text (null: an empty one), freed with
// free(); null when memory runs out.
char16_t* vnp_u16_copy(const char16_t* text);
// A UTF-16 text in UTF-8, unpaired surrogates as U+FFFD; freed with free().
char* vnp_utf8_from_utf16(const char16_t* text);
// A UTF-8 text of n bytes in UTF-16, strictly: false for anything
// malformed, overlong, a surrogate or beyond U+10FFFF, or too long.  The
// copy is NUL-terminated and freed with free().
bool vnp_utf16_from_utf8(const char* s, size_t n, char16_t** out, int32_t* length);
// Runs the thread's messages until done(arg) holds: 1; 0 when timeout_ms
// (-1: none) passed first; -1 when the thread was told to quit (the quit is
// posted again for the loop outside) or cannot wait.  With a modal window,
// the thread's other windows take no input meanwhile; an extra descriptor
// wakes the wait when it can be read.
int vnp_desk_modal(bool (*done)(void*), void* arg, int64_t timeout_ms, vnp_hwnd modal = 0, int extra_fd = -1);
// Sleeps until one of the thread's descriptors, or the extra one, can be
// read or wait_ms (-1: no limit) pass: above 0 when something may have
// arrived, 0 when the time passed, below 0 when the thread cannot wait.
// Input a backend's library already holds counts as arrived.
int vnp_desk_sleep(vnp_desk_thread* t, int64_t wait_ms, int extra_fd = -1);
// The running program's file name, as window managers and hosts show it.
const char* vnp_shell_program_name(char* buf, size_t cap);

inline bool vnp_rect_contains(const vnp_rect& r, vnp_point p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}
