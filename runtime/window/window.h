// What the window layer's files share: the window record, the thread's
// window state, and the operations its parts hand each other.
//
// Every thread owns its windows and keeps them behind its context's `window`
// field, made at its first window.  Everything acts on the thread's current
// window: the selected one, else the default window inside the state; while
// a message is handled, the window it belongs to.  No lock is taken here:
// nothing of it is ever seen by another thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/core.h"
#include "desktop/access.h"
#include "desktop/desktop.h"
#include "platform/text.h"
#include "vnrt/window.h"

constexpr int32_t kVnMaxSide = 16384;  // framebuffer width and height
constexpr int32_t kVnDefaultWidth = 1024;
constexpr int32_t kVnDefaultHeight = 768;
constexpr int32_t kVnRing = 256;  // events and key codes a window holds
constexpr int32_t kVnTrayTip = 128;
constexpr int64_t kVnEventWords = 7;
constexpr int32_t kVnMenus = 65;  // the bar and 64 groups

// Event kinds and the codes of kind 6.
enum : int64_t {
  VN_EV_KEY_DOWN = 1,
  VN_EV_POINTER = 2,
  VN_EV_BUTTON = 3,
  VN_EV_IME = 5,
  VN_EV_WINDOW = 6,
  VN_EV_WHEEL = 7,
  VN_EV_TOUCH = 8,
  VN_EV_TEXT = 9,
  VN_EV_KEY_UP = 10,
  VN_EV_EDIT = 11,
  VN_EV_MENU = 12,
  VN_EV_FILES = 13,
  VN_EV_ACCESS = 14,
  VN_EV_COLLECTION = 15,
  VN_EV_TRAY = 16,
};
enum : int64_t { VN_TOUCH_DOWN = 1, VN_TOUCH_MOVE = 2, VN_TOUCH_UP = 3 };  // kind 8's phase
enum : int64_t { VN_EDIT_CHANGED = 1 };
enum : int64_t {
  VN_WIN_RESIZED = 1,
  VN_WIN_DESTROYED = 2,
  VN_WIN_INPUT_RESET = 3,
  VN_WIN_DPI = 4,
  VN_WIN_CLOSE = 5,
  VN_WIN_DISPLAY = 6,
};
// The close protocol's states.
enum : int32_t { VN_CLOSE_IDLE = 0, VN_CLOSE_REQUESTED = 1, VN_CLOSE_DELIVERED = 2 };

struct vn_event {
  int64_t kind, code, x, y, buttons, mods, extra;
};

struct vn_event_ring {
  vn_event slots[kVnRing];
  int32_t head;  // the oldest event
  int32_t count;
  int32_t overflow;
};

// Console-style key codes: typed scalars and 8, 9, 13, 27, 127.
struct vn_key_ring {
  int32_t codes[kVnRing];
  int32_t head, tail, count;
  int32_t last;  // the code taken last
};

struct vn_pointer_state {
  int32_t x, y, buttons;
  int32_t acc_dx, acc_dy, moved;
  int32_t packet_dx, packet_dy;
};

struct vn_window_state;
struct vn_access_root;

// An image of the window layer's own: 32-bit pixels, row after row.
struct vn_image {
  uint32_t* pixels;
  int32_t width, height;
};

// Styled text: 16 fonts per window, and per font the widths (and inked
// bounds) of up to 256 short texts measured last.
constexpr int kVnFontSlots = 16;
constexpr int kVnMeasureBuckets = 64, kVnMeasureWays = 4;
constexpr int kVnMeasureText = 64;  // a cached text's bytes with its NUL

struct vn_text_measure_entry {
  char text[kVnMeasureText];
  int32_t width;
  int32_t in_use;
  int32_t bounds[4];  // left, top, right, bottom
  int32_t bounds_valid;
};

struct vn_text_measure_cache {
  vn_text_measure_entry entries[kVnMeasureBuckets][kVnMeasureWays];
};

struct vn_font_slot {
  vnp_font* font;  // none: an empty slot
  char* face;      // the face as asked for, after the default
  int32_t size, weight;
  uint32_t measure_counter;  // the way to replace next
  vn_text_measure_cache* measures;
};

struct vn_font_cache {
  vn_font_slot slots[kVnFontSlots];
  int32_t next;
};

// Retained layers: up to 32 per window, composited over the framebuffer.
constexpr int kVnLayers = 32;
constexpr int64_t kVnLayerBytes = int64_t{64} << 20;  // pixel memory of a window's layers
enum : int32_t { VN_LAYER_PICTURE = 0, VN_LAYER_SHAPE = 1, VN_LAYER_TEXT = 2 };

struct vn_layer {
  int64_t id;  // 0: a free slot
  int64_t z;
  int32_t width, height;
  int32_t x, y;
  int32_t opacity;   // 0 hides it
  uint32_t* pixels;  // premultiplied 0xAARRGGBB; shapes get theirs at first composition
  vnp_rect dirty;    // changed since the GPU presenter last uploaded them (layer pixels)
  vnp_rect clip;     // the part shown (layer pixels)
  int32_t kind;
  int32_t shape_dirty;  // the shape's pixels are to be rendered again
  int32_t radius, vertical, border_width;
  uint32_t first, last, border;  // premultiplied
  char* text;
  char* face;
  int32_t size, weight;
  uint32_t text_color;
};

struct vn_layer_table {
  int64_t total_bytes;
  int32_t count;
  vn_layer slots[kVnLayers];
  vn_layer* order[kVnLayers];  // drawing order: z, then id, bottom first
};

struct vnp_gpu_presenter;

// The overlay's translucency: not asked for yet (the appearance was never
// read), layered while a compositor runs, opaque while none does.
enum : int32_t { VN_LAYERED_UNDECIDED = 0, VN_LAYERED_ON = 1, VN_LAYERED_OFF = -1 };

struct vn_window {
  // ---- Reset at teardown: everything up to owner_id. ----
  int32_t in_use;  // opened at least once
  int32_t open;
  int32_t width, height, pitch, bpp;
  uint32_t* pixels;
  vnp_hwnd native;
  char16_t tray_tip[kVnTrayTip];
  uint32_t taskbar_created;  // the registered message that asks the overlay for its tray icon again
  int32_t overlay;
  int32_t dpi;
  int32_t pending_high_surrogate;
  int32_t tracking, touch_tried, touch_registered;
  int32_t ime_composing, ime_caret, ime_length;
  const vn_window_state* owner_thread;  // the state of the thread that opened it
  int32_t close_guard, close_state;
  int32_t drop_notice;  // file drop: a notice is due, with the drops lost since the last one
  uint32_t lost_drops;
  int32_t min_width, min_height, max_width, max_height;  // client area, 96-DPI units, 0 none
  // Presentation.
  int32_t present_mode;   // 0 the software path, 1 the GPU presenter
  int32_t layered;        // VN_LAYERED_*
  int32_t glass_opacity;  // 0 until the appearance was read
  vn_image glass;         // the overlay's last glass image, premultiplied
  int32_t glass_shown;    // its last hand-over succeeded
  vn_image backdrop;      // the desktop ring around the overlay
  vnp_rect backdrop_at;   // where on the screen it was read; empty when it holds nothing
  int64_t backdrop_us;    // when (vn_fb_clock_us)
  vn_image glass_source;  // the framebuffer the glass image was rendered from
  struct vn_glass_inputs {
    vnp_point origin;
    int32_t opacity;
    int64_t backdrop_us;  // the backdrop's read, -1 for none
  } glass_from;           // and the rest it was rendered from
  int64_t last_frame_ns;  // frame pacing: the previous frame, 0 before the first
  vn_font_cache fonts;
  vn_image text_scratch;                     // where inked bounds are found
  vn_layer_table* layers;                    // made with the first layer
  vn_image composed;                         // the client image with the layers over the framebuffer
  vnp_gpu_presenter* gpu;                    // present mode 1's presenter, while it works
  int64_t gpu_retry_ms;                      // the GPU presenter is not tried again before this tick
  int32_t gpu_last_paint;                    // the last paint went through it
  struct vn_color_text_context* color_text;  // colour faces, made by the first colour text
  vn_key_ring keys;
  vn_pointer_state pointer;
  vn_access_root* access;  // the accessibility tree, from the first begin
  // Menus, shortcuts, icons and the tray.
  vnp_menu* menus[kVnMenus];  // 0 the bar (none until the first group), 1 to 64 the groups
  int32_t group_count;
  struct vn_accel_table* accels;  // none: no shortcuts
  vn_image big_icon, small_icon;
  vn_image tray_icon, tray_icon_large;  // 16 and 32 pixels; none: no tray icon
  int32_t tray_version4;
  uint32_t notify_id;     // the desktop's id of the last notification, which the next replaces
  struct vn_edit* edits;  // newest first; freed as their controls go
  vnp_drop* drops[16];    // pending drops, a ring from drop_head
  int32_t drop_head, drop_count, drop_next_file;
  int32_t drops_enabled;
  struct vn_collection* collections;  // newest first; freed as their controls go
  int32_t high_contrast;              // the desktop's setting as last read
  vnp_font* ui_font;                  // the interface font of the window's controls
  // ---- Kept across teardown. ----
  int64_t owner_id;
  vn_event_ring events;
  vn_window* next;  // in the thread's list of created windows
  int64_t id;       // 0 for the default window
};

struct vn_window_state {
  vn_window* selected;       // none: the default window
  int32_t text_timing;       // nesting of text timing
  int32_t open_count;        // open windows of the thread; pumps and waits return at once at 0
  vn_window* created;        // newest first
  vnp_hwnd key_translation;  // the window of the key-down message being translated
  vnp_hwnd presenting;       // the present in progress: its window and timing record
  int64_t* present_timing;
  int64_t text_time_us;  // accumulated styled-text time
  vn_window default_window;
};

// The id of the last created window of the process; ids are never reused.
extern std::atomic<uint64_t> vn_fb_window_ids;
// How the thread's state is allocated (zero-filled); tests make it fail.
typedef void* (*vn_fb_alloc_fn)(size_t count, size_t size);
extern std::atomic<vn_fb_alloc_fn> vn_fb_state_alloc;

// ---- Records and selection ----

// The thread's state; with create, made on first use.  Null when it does not
// exist (or cannot be made): every call then answers as for a window that
// was never opened.
vn_window_state* vn_fb_state(bool create);

// Runs `f` with `owner` as the thread's current window, so the events a
// control's message raises go to the window that owns the control.
template <typename F>
int64_t vn_fb_as_current(vn_window_state* s, vn_window* owner, F f) {
  vn_window* previous = s->selected;
  s->selected = owner;
  const int64_t r = f();
  s->selected = previous;
  return r;
}
// The current window; never null.  Without a state it is a shared, never
// opened record that nothing may write: check vn_fb_writable first.
vn_window* vn_fb_current_window();
bool vn_fb_writable(const vn_window* w);
// The owner rule: the current window is open, not the overlay, and the
// calling thread's.
bool vn_fb_window_owned();
// Id 0: the default window; else the thread's created window of that id.
vn_window* vn_fb_window_find(int64_t id);
// Opens the current record (sizes in pixels, or 96-DPI units with dip).
int64_t vn_fb_window_open(const char* title, int64_t width, int64_t height, bool dip, bool overlay);
// A new UTF-16 copy of strictly valid UTF-8, or null; the caller frees it.
char16_t* vn_fb_wide_from_utf8(const char* text);
// Strictly valid UTF-8 into a caller's buffer with its NUL: the number of
// UTF-16 units, or -1 when the text is invalid or does not fit.
int32_t vn_fb_utf16_from_utf8(const char* text, size_t length, char16_t* out, size_t cap);
// The UTF-8 of UTF-16 text, written to out unless it is null: its size in
// bytes without a NUL.  A lone surrogate is -1 when strict, else U+FFFD.
int64_t vn_fb_utf8_from_utf16(const char16_t* u, int32_t n, char* out, bool strict);
// Into a caller's buffer with its NUL: the length in bytes, -2 when it does
// not fit (the buffer stays empty), -1 for text strict conversion refuses;
// a null buffer asks for the length.
int64_t vn_fb_utf16_to_buffer(const char16_t* u, int32_t n, char* buffer, int64_t size, bool strict);
// A buffer with its size: null with 0, else 1 to 2147483647 bytes, emptied.
bool vn_fb_buffer_valid(char* buffer, int64_t size);
// A 96-DPI length at the current window's DPI.
int32_t vn_fb_dpi_scale(int32_t length);

// ---- The window procedure ----

int64_t vn_fb_wndproc(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam);
int64_t vn_fb_handle_message(vn_window* w, vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam);
// Releases what the window holds once its native window is gone.
void vn_fb_window_teardown(vn_window* w);

// What the message table dispatches to.
typedef int64_t (*vn_message_handler)(vn_window* w, vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam);
int64_t vn_fb_on_close(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_minmax(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_size(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_display_change(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_dpi_changed(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_nc_destroy(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_key(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_char(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_unichar(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_ime(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_focus_lost(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_mouse_move(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_button(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_wheel(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_mouse_leave(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_capture_changed(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_touch(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);

// ---- Events and input state ----

void vn_fb_event_push(const vn_event& e);
// {kind, code, pointer x, pointer y, pointer buttons, mods, extra} while open.
void vn_fb_event_post(int32_t kind, int32_t code, int64_t mods, int64_t extra);
void vn_kbd_queue_push(int32_t code);
int32_t vn_kbd_queue_pop();
void vn_fb_text_input(uint32_t scalar);
int64_t vn_fb_modifier_mask();
void vn_fb_input_reset();
// Maps a client position to framebuffer pixels and moves the pointer there.
void vn_fb_pointer_update(vn_window* w, int32_t client_x, int32_t client_y);

// ---- Surface and drawing ----

// Replaces the window's surface by one of that size, keeping the overlap.
bool vn_fb_surface_resize(vn_window* w, int32_t width, int32_t height);
// Releases the surface (teardown).
void vn_fb_surface_free(vn_window* w);

// A rectangle cut to the framebuffer: columns x0 .. x1 - 1, rows y0 .. y1 - 1.
struct vn_span {
  int32_t x0, y0, x1, y1;
};
// False when nothing of (x, y, w, h) is inside; the edges are computed wide,
// so far-off arguments clip like near ones.
bool vn_fb_clip(const vn_window* win, int64_t x, int64_t y, int64_t w, int64_t h, vn_span* out);
// The bodies behind the exports.
int64_t vn_fb_rounded_fill(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t value, int64_t radius,
                           const int64_t* clip);
int64_t vn_fb_gradient(int64_t x, int64_t y, int64_t w, int64_t h, int64_t first, int64_t last, bool vertical);

// Blends the colour over `count` pixels with alpha 1 to 254: each channel
// becomes (old x (255 - alpha) + colour x alpha + 127) / 255, alpha 0xFF.
typedef void (*vn_blend_row_fn)(uint32_t* row, int64_t count, uint32_t color, uint32_t alpha);
void vn_blend_row_portable(uint32_t* row, int64_t count, uint32_t color, uint32_t alpha);
void vn_blend_row_avx2(uint32_t* row, int64_t count, uint32_t color, uint32_t alpha);
// The one of the processor level in force.
vn_blend_row_fn vn_blend_row_active();

// ---- Presentation ----

// The body of the present exports: -1, or 0 (also when nothing was to do).
int64_t vn_fb_present_region(int64_t x, int64_t y, int64_t w, int64_t h, int64_t* timing);
// Invalidates the client-area image of a framebuffer rectangle (layers).
bool vn_fb_invalidate_rect(int64_t x, int64_t y, int64_t w, int64_t h);
// Renders the overlay's glass and hands it over; false on failure.
bool vn_fb_overlay_present(int64_t* timing);
// Sets or clears the translucent style; true when it already was so or
// was changed.
bool vn_fb_set_layered(vnp_hwnd native, bool on);
// The overlay's glass follows the desktop: layered while a compositor runs
// (and the window can be), opaque otherwise.
void vn_fb_glass_follow(vn_window* w, bool compositor);
// Microseconds of the monotonic clock.
int64_t vn_fb_clock_us();
// (a x (255 - t) + b x t + 127) / 255 for each of the three low bytes.
uint32_t vn_fb_color_lerp(uint32_t a, uint32_t b, uint32_t t);
// Keeps an image of exactly that size (new memory when the size differs).
bool vn_image_ensure(vn_image* im, int32_t width, int32_t height);
void vn_image_free(vn_image* im);

// The glass of an overlay framebuffer of w x h pixels.
struct vn_glass {
  int32_t width, height;
  int32_t radius, rim;       // R = floor(min(w, h) / 2); m = floor(h / 5) within 2 .. 18
  int32_t opacity;           // g
  uint32_t tint;             // the framebuffer's pixel (0, 0), without alpha
  float shimmer;             // s
  const uint32_t* backdrop;  // (w + 2m) x (h + 2m), or null
};
void vn_glass_geometry(int32_t width, int32_t height, int32_t* radius, int32_t* rim);
// One premultiplied glass pixel from the framebuffer pixel under it.
uint32_t vn_fb_overlay_glass_pixel(const vn_glass& g, int32_t x, int32_t y, uint32_t source);

int64_t vn_fb_on_paint(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_size_move(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_timer(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);

// ---- Text ----

// The font slot for (face, size, weight), made when missing; none on failure.
vn_font_slot* vn_fb_font_cache_get(const char* face, int64_t size, int64_t weight);
// Releases every font of the window (teardown).
void vn_fb_font_cache_free(vn_window* w);
// Makes the text scratch surface at least width x height.
bool vn_fb_text_scratch_ensure(int32_t width, int32_t height);
// The inked bounds of a run whose measured size is cx x cy.
void vn_fb_glyph_run_render(vn_font_slot* slot, const char16_t* text, int32_t length, int32_t cx, int32_t cy,
                            int32_t bounds[4]);
// The core of the styled exports: draws, or measures (the width, and the
// inked bounds when asked); -1 on failure.
int64_t vn_fb_text_styled(int64_t x, int64_t y, const char* text, int64_t color, int64_t size, int64_t weight,
                          const char* face, bool measure, const vnp_text_rect* clip, int32_t* bounds);
// The same, its time added to the thread's text time while timing is on.
int64_t vn_fb_text_styled_timed(int64_t x, int64_t y, const char* text, int64_t color, int64_t size, int64_t weight,
                                const char* face, bool measure, const vnp_text_rect* clip, int32_t* bounds);

// ---- Accessibility ----

// The private message that carries a tool's request: wParam the action code,
// lParam the node id or, for a value, the request's slot.
constexpr uint32_t kVnAccessActionMessage = 0x802B;
constexpr int32_t kVnAccessValueSlots = 32;
enum : int32_t { VN_ACCESS_FOCUS = 1, VN_ACCESS_SELECT = 5, VN_ACCESS_SET_VALUE = 8 };

struct vn_access_value_request {
  int32_t node;  // 0: free
  int64_t value;
};

struct vn_access_root {
  vnp_hwnd window;  // none once the window is gone
  int32_t building, error;
  vnp_access_table* current;  // what tools see
  vnp_access_table* pending;  // the build; the tree before, during a commit
  vn_access_value_request requests[kVnAccessValueSlots];
};

// The bodies of the exports; a description is thirteen values.
int64_t vn_fb_access_begin_tree(vn_window* w);
int64_t vn_fb_access_insert(vn_access_root* r, const int64_t* desc, const char* name, const char* description,
                            const char* value_text);
int64_t vn_fb_access_commit_tree(vn_access_root* r, int64_t focused);
int64_t vn_fb_access_announce_text(vn_access_root* r, int64_t id, const char* text);
// Whether an action may run now; asked before posting and again before delivering.
bool vn_fb_access_action_allowed(const vn_access_root* r, int64_t code, int64_t id);
// Takes a value request out of its slot; true when it is to be delivered.
bool vn_fb_access_take_value_request(vn_access_root* r, int64_t slot, int32_t* id, int64_t* value);
// Tells tools which node has the focus (the window got the keyboard focus).
void vn_fb_access_notify_focus(const vn_access_root* r);
// Names a native child window for tools (null: no name); 0 or -1.
int64_t vn_fb_access_set_window_name(vnp_hwnd hwnd, const char* name);
// Attaches the tree to the desktop's accessibility service.
void vn_fb_access_serve(vn_access_root* r);
// Ends the window's tree (teardown).
void vn_fb_access_root_release(vn_window* w);
int64_t vn_fb_on_access_action(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_set_focus(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);

// ---- Layers ----

// The process-wide id counter (the last id handed out).
extern std::atomic<int64_t> vn_fb_layer_ids;
// The slot of a live layer of the current window, or null.
vn_layer* vn_fb_layer_find(int64_t id);
// A layer's screen area: its clip moved by its position.
vnp_rect vn_fb_layer_screen_clip(const vn_layer* l);
// Hands a damaged framebuffer rectangle to the window (nothing when empty).
void vn_fb_layer_damage(const vnp_rect& r);
// Premultiplies 0xAARRGGBB.
uint32_t vn_fb_premultiply(uint32_t c);
// Renders a shape layer's pixels from its style (they must exist).
void vn_fb_layer_shape_render(vn_layer* l);
// Composites the layers over the client image inside the paint area:
// `image` is cw x ch, the framebuffer fw x fh.
void vn_fb_layer_compose(vn_layer_table* t, uint32_t* image, int32_t cw, int32_t ch, const vnp_rect& area, int32_t fw,
                         int32_t fh);
// Releases the table and everything in it (teardown).
void vn_fb_layer_table_free(vn_window* w);
// Blends premultiplied pixels over a row with an opacity of 1 to 255:
// d = s x o / 255 + d x (255 - a x o / 255) / 255, each quotient rounded
// as (v + 127) / 255; the bits of `keep` stay as d had them.  Both give the
// same pixels.
typedef void (*vn_layer_row_fn)(const uint32_t* src, uint32_t* dst, int64_t count, uint32_t opacity, uint32_t keep);
void vn_layer_row_portable(const uint32_t* src, uint32_t* dst, int64_t count, uint32_t opacity, uint32_t keep);
void vn_layer_row_avx2(const uint32_t* src, uint32_t* dst, int64_t count, uint32_t opacity, uint32_t keep);
// The one of the processor level in force.
vn_layer_row_fn vn_layer_row_active();

// ---- The GPU presenter ----

constexpr int64_t kVnGpuRetryMs = 1000;  // after a failure, software paints this long
// Presents the paint area and the layers through the GPU; false on failure,
// with the presenter released.
bool vn_fb_gpu_present(vn_window* w, vnp_hwnd h, const vnp_rect& area, int64_t* timing);
// The next GPU present uploads the whole framebuffer.
void vn_fb_gpu_invalidate(vn_window* w);
void vn_fb_gpu_release(vn_window* w);
// The GPU presenter's record of a layer slot is dropped.
void vn_fb_gpu_drop_layer(vn_window* w, int32_t slot);

// ---- Colour text ----

// A window's colour faces, made by its first colour text; one without a
// face (none installed) turns every later colour text away at once.
struct vn_color_text_context {
  vnp_color_face* face;
};

// Whether a text needs colour glyphs: the emoji face, or an emoji code point.
bool vn_fb_color_text_needed(const char16_t* text, const char* face);
// Lays a text out with the window's colour faces: its advance width and
// inked box {left, top, right, bottom} from the cell's corner.  False when
// no colour face can be had or the length is outside 1 to 8192.
vnp_color_layout* vn_fb_color_text_layout(const char16_t* text, int32_t length, const char* face, int32_t size,
                                          int32_t weight, int32_t* width, int32_t ink[4]);
void vn_fb_color_text_layout_release(vnp_color_layout* layout);
// Renders the part of a text drawn at (x, y) that falls in `area` into the
// text scratch surface, the area's corner at its origin: premultiplied
// pixels, alpha 0 where nothing is.
bool vn_fb_color_text_render(const char16_t* text, int32_t length, const char* face, int32_t size, int32_t weight,
                             const vnp_text_rect& area, int64_t x, int64_t y, uint32_t color);
// Draws a laid-out text at (x, y) over the framebuffer within the clip:
// true also when nothing is visible.
bool vn_fb_text_composite(vnp_color_layout* layout, const int32_t ink[4], int64_t x, int64_t y, uint32_t color,
                          const vnp_text_rect* clip);
// Releases the window's colour faces (teardown).
void vn_fb_color_text_context_free(vn_window* w);

// ---- Menus, shortcuts, icons and the tray ----

int64_t vn_fb_on_menu_command(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_tray(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_nc_right_up(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
// The registered "TaskbarCreated" for the overlay: true when it was that.
bool vn_fb_taskbar_created(vn_window* w, vnp_hwnd hwnd, uint32_t message);
// The item's menu state, -1 when the window is not owned, has no bar, or
// no item has the id.
int32_t vn_fb_menu_command_state(int64_t id);
// Offers a keyboard message to the shortcuts of the window it belongs to:
// true when it was a shortcut (the command was sent).
bool vn_fb_accelerator_translate(const vnp_msg& msg);
// Text for the window layer's shell exports: null, too long or broken is
// invalid, empty only when allowed.
bool vn_fb_text_valid(const char* text, bool empty_allowed);
// A generated size x size icon: style 0 a window, 1 two arrows.
bool vn_fb_icon_build(vn_image* out, int32_t size, uint32_t color_a, uint32_t color_b, int32_t style);
// Adds the window's tray icon to the notification area: 1, or 0.
int32_t vn_fb_tray_add(vn_window* w);
void vn_fb_overlay_context_menu(vn_window* w, vnp_point at);
// The overlay's tray icon at opening: generated, and added when a host is
// there (else when one appears).
void vn_fb_overlay_tray_open(vn_window* w);
// Releases menus, shortcuts, icons and the tray icon (teardown).
void vn_fb_shell_teardown(vn_window* w);

// ---- Pumping ----

// Installs the pumping sleep's hooks (at the first open).
void vn_fb_sleep_hooks_install();

// ---- Edit controls ----

enum : int32_t { VN_EDIT_MULTILINE = 1, VN_EDIT_READONLY = 2, VN_EDIT_PASSWORD = 4, VN_EDIT_RICH = 8 };
enum : int64_t { VN_EDIT_FOCUS = 2, VN_EDIT_BLUR = 3, VN_EDIT_ENTER = 4, VN_EDIT_TAB = 5, VN_EDIT_LIMIT = 6 };
constexpr int32_t kVnEditMaxLength = 16777216;
// Posted to an edit to finish a deletion its key began.
constexpr uint32_t kVnEditCompleteMessage = 0x802C;

struct vn_edit {
  vn_edit* next;
  vn_window* owner;
  vnp_hwnd control;
  int64_t id;
  vnp_rect bounds, clip;  // framebuffer pixels
  int32_t clipped;
  int32_t flags;
  int32_t read_only;  // now, after vn_fb_edit_state
  int32_t max_length;
  int32_t changes_muted;
  int32_t composing;              // keys go to no accelerator meanwhile
  int32_t pair_refused;           // the low half of a refused pair is swallowed too
  uint32_t held_start, held_end;  // a selection a composition was about to delete
};

extern std::atomic<int64_t> vn_fb_edit_ids;
vn_edit* vn_fb_edit_find(int64_t id);
void vn_fb_edit_post_event(const vn_edit* e, int64_t code, int64_t mods);
void vn_fb_edit_command(vnp_hwnd control, uint32_t code);
int64_t vn_fb_edit_subclass_proc(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam, uintptr_t id,
                                 uintptr_t data);
// Scales framebuffer bounds (and a clip) to the client area and places the
// control there; false on failure.
bool vn_fb_child_place(vnp_hwnd control, const vnp_rect& bounds, const vnp_rect* clip, bool was_clipped,
                       int32_t client_width, int32_t client_height);
// Text length and a copy of the control's text (the caller frees it).
int32_t vn_fb_edit_length(const vn_edit* e);
char16_t* vn_fb_edit_text_copy(const vn_edit* e, int32_t* length);
// Grapheme clusters through ICU; 0 when ICU is missing or the range is bad.
int32_t vn_fb_edit_snap_clusters(const vn_edit* e, uint32_t* start, uint32_t* end, int32_t direction, bool deletion);
int32_t vn_fb_edit_delete_cluster(vn_edit* e, int32_t direction);
// An input method's result over a held selection: 1 handled, 0 not.
int32_t vn_fb_edit_ime_result(vn_edit* e);
// The control's word rule through ICU's word breaks.
int32_t vn_fb_edit_word_break(const char16_t* text, int32_t length, int32_t at, int32_t direction);
void vn_fb_edit_release(vn_edit* e);

// ---- Dropped files ----

constexpr int32_t kVnDropRing = 16;
// A drop from WM_DROPFILES: queued, or finished at once.
void vn_fb_drop_push(vnp_drop* drop);
// Finishes every pending drop (disabling, teardown).
void vn_fb_drop_clear(vn_window* w);
int64_t vn_fb_on_drop_files(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);

// ---- Collections ----

enum : int32_t {
  VN_COLL_LIST = 1,
  VN_COLL_TREE = 2,
  VN_COLL_LIST_EXTENDED = 3,
  VN_COLL_TREE_CHECKS = 4,
  VN_COLL_TREE_MULTI = 5,
  VN_COLL_TREE_MULTI_CHECKS = 6,
};
enum : int64_t {
  VN_COLL_SELECTED = 1,
  VN_COLL_ACTIVATED = 2,
  VN_COLL_EXPANDED = 3,
  VN_COLL_COLLAPSED = 4,
  VN_COLL_TAB = 5,
  VN_COLL_SELECTION = 6,
  VN_COLL_CHECKED = 7,
};
// What assistive tools are told (vn_fb_collection_access_event).
enum : int32_t {
  VN_COLL_AX_INVALIDATED = 0,
  VN_COLL_AX_SELECTED = 1,
  VN_COLL_AX_ADDED = 2,
  VN_COLL_AX_REMOVED = 3,
  VN_COLL_AX_FOCUS = 4,
  VN_COLL_AX_CHILDREN = 5,
  VN_COLL_AX_EXPANDED = 6,
  VN_COLL_AX_TOGGLED = 7,
};
constexpr int32_t kVnCollectionText = 1024;      // UTF-16 units of a label or an item
constexpr uint64_t kVnCollectionItems = 65536;   // a tree's table, dead entries included
constexpr int32_t kVnCollectionRows = 65536;     // a list's rows
constexpr uint32_t kVnColorUnset = 0xFF000000u;  // a style colour left to the system

struct vn_collection_item {
  int32_t id;
  vnp_tree_item handle;  // none: dead, its tree item was deleted
  uint8_t checked, selected, mark;
};

struct vn_collection_access;

struct vn_collection {
  vn_collection* next;
  vn_window* owner;
  vnp_hwnd control, label;
  int64_t id;
  vnp_rect geometry;  // framebuffer pixels, label and control together
  int32_t kind;
  int32_t is_tree, multi, checks;
  int32_t expand_guard, change_guard;
  vn_collection_access* provider;  // the accessibility root, from the first request
  // Style.
  int32_t style_set;
  uint32_t colors[8];  // 0x00BBGGRR or kVnColorUnset
  int32_t font_size, font_weight, item_height, label_height, padding;
  char16_t face[32];
  vnp_font* custom_font;
  // Items and selection.
  int32_t last_item_id;
  int32_t current_id;  // single selection: the id last reported; multi-selection trees: the caret
  int32_t anchor_id;
  int32_t* selection;  // extended lists: 2 x capacity ids, the reported half first
  int32_t selection_capacity;
  int32_t selected_count, checked_count;
  vn_collection_item* items;
  uint64_t item_count, item_capacity;
};

extern std::atomic<int64_t> vn_fb_collection_ids;
vn_collection* vn_fb_collection_find(int64_t id);
// The collection whose control this is (through its subclass), or null.
vn_collection* vn_fb_collection_of_control(vnp_hwnd control);
void vn_fb_collection_event(const vn_collection* c, int64_t code, int64_t x, int64_t y);
bool vn_fb_collection_layout(vn_collection* c, const vnp_rect& geometry, int32_t client_width, int32_t client_height);
void vn_fb_collection_set_font(vn_collection* c, vnp_font* font);
// The window's interface font, made at first use; null when none can be had.
vnp_font* vn_fb_ui_font(vn_window* w);
void vn_fb_high_contrast_refresh(vn_window* w);
// At the control's WM_NCDESTROY: unlinked, detached and its label gone,
// then (after default processing) freed.
void vn_fb_collection_release(vn_collection* c);
void vn_fb_collection_free(vn_collection* c);
int64_t vn_fb_collection_subclass_proc(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam, uintptr_t id,
                                       uintptr_t data);
// Items and readings.
vn_collection_item* vn_fb_collection_item_find(vn_collection* c, int64_t id);
vn_collection_item* vn_fb_collection_item_of_handle(vn_collection* c, vnp_tree_item handle);
int32_t vn_fb_collection_list_index(const vn_collection* c, int64_t id);
int32_t vn_fb_collection_current_id(const vn_collection* c);
int32_t vn_fb_collection_caret_id(const vn_collection* c);
void vn_fb_collection_selection_changed(vn_collection* c);
void vn_fb_collection_check_sync(vn_collection* c, vnp_tree_item handle);
int64_t vn_fb_collection_select_item(vn_collection* c, int64_t id);
int64_t vn_fb_collection_expand_item(vn_collection* c, vn_collection_item* e, bool expand);
// The window procedure's part: list box commands and tree notices.
void vn_fb_collection_command(vnp_hwnd control, uint32_t code);
int64_t vn_fb_collection_notify(const vnp_nm_header* hdr);
// After a client-area resize, and after a DPI change.
void vn_fb_collection_relayout(vn_window* w);
void vn_fb_collection_dpi_changed(vn_window* w);
// Multiple selection in trees.
int64_t vn_fb_collection_multi_proc(vn_collection* c, uint32_t message, uint64_t wparam, int64_t lparam);
void vn_fb_collection_multi_notify(vn_collection* c, int32_t type, int64_t id);
bool vn_fb_collection_item_visible(vn_collection* c, vnp_tree_item handle);
int64_t vn_fb_collection_lowest_selected(const vn_collection* c);
// The four operations the accessibility provider reads and acts through.
struct vn_collection_access_ops {
  vnp_tree_item (*item_handle)(vn_collection* c, int64_t id);
  int32_t (*is_selected)(vn_collection* c, int64_t id);
  int64_t (*selected_ids)(vn_collection* c, int64_t* ids, int64_t capacity);
  int32_t (*action)(vn_collection* c, int64_t id, int32_t action);
};
extern const vn_collection_access_ops vn_collection_access_ops_table;
// Tells assistive tools; nothing without a provider.
void vn_fb_collection_access_event(vn_collection* c, int32_t type, int64_t id, int64_t value);
void vn_fb_collection_access_detach(vn_collection* c);
// The control's WM_GETOBJECT in a tree with check boxes or several
// selected items: attaches the provider at the service's first request;
// nonzero once attached.
int64_t vn_fb_collection_access_root(vn_collection* c, int64_t lparam);
// Styling.
uint32_t vn_fb_collection_color(const vn_collection* c, int32_t index, int32_t system_index);
vnp_font* vn_fb_collection_font_create(const vn_collection* c);
void vn_fb_collection_apply_theme(vn_collection* c);
int64_t vn_fb_collection_custom_draw(vn_collection* c, vnp_nm_tv_custom_draw* cd);
int64_t vn_fb_on_collection_theme(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
// Colour answers (0: default processing) and owner-drawn list rows.
int64_t vn_fb_collection_ctlcolor(uint32_t message, vnp_draw_context* dc, vnp_hwnd control);
bool vn_fb_collection_draw_item(const vnp_draw_item* item);
int64_t vn_fb_on_collection_draw_item(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
int64_t vn_fb_on_collection_color(vn_window*, vnp_hwnd, uint32_t, uint64_t, int64_t);
