/* vnrt/window.h — vn_fb_, vn_kbd_, vn_mouse_ and vn_screen_: per-thread windows, the overlay, events, the software framebuffer, text, layers, controls. */
#ifndef VNRT_WINDOW_H
#define VNRT_WINDOW_H

#include "api.h"

VN_BEGIN_DECLS

/* Every operation acts on the calling thread's current window: the one
 * selected with vn_fb_window_select, else the thread's default window.  A
 * window belongs to the thread that opened it.  Results: 0 or a value on
 * success, -1 on failure (a closed or foreign window, invalid arguments, a
 * refusal of the desktop).  Texts are NUL-terminated UTF-8. */

/* ---- Windows -------------------------------------------------------------- */

/* Open the default window: sizes in pixels, in 96-DPI units fitted to the
 * work area, or the always-on-top overlay (96-DPI units).  A size below 1
 * means 1024 x 768; above 16384 is refused.  Opening an open window gives 0
 * when its kind matches, else -1. */
VN_API int64_t vn_fb_init_ex(const char *title, int64_t width, int64_t height);
VN_API int64_t vn_fb_init_dip(const char *title, int64_t width, int64_t height);
VN_API int64_t vn_fb_init_overlay(const char *title, int64_t width, int64_t height);
VN_API int64_t vn_fb_is_open(void);
VN_API int64_t vn_fb_close(void);
/* With the guard on, closing by the user queues an event of kind 6, code 5
 * instead; the program answers with vn_fb_close_reply (0 keeps the window). */
VN_API int64_t vn_fb_close_guard(int64_t on);
VN_API int64_t vn_fb_close_reply(int64_t allow);
/* Further windows by id (1, 2, ... across the process; 0 is the default). */
VN_API int64_t vn_fb_window_create(const char *title, int64_t width, int64_t height, int64_t dip);
VN_API int64_t vn_fb_window_select(int64_t id);
VN_API int64_t vn_fb_window_release(int64_t id);
/* Owner 0: none; -3 when either window is the overlay. */
VN_API int64_t vn_fb_window_owner(int64_t owner_id);
/* Client-area limits in 96-DPI units, 0 for none. */
VN_API int64_t vn_fb_window_limits(int64_t min_width, int64_t min_height, int64_t max_width, int64_t max_height);
/* States: 0 normal, 1 minimised, 2 maximised. */
VN_API int64_t vn_fb_window_show(int64_t state);
VN_API int64_t vn_fb_window_state(void);
VN_API int64_t vn_fb_window_title(const char *title);
VN_API int64_t vn_fb_dpi(void);

/* ---- Events and input ------------------------------------------------------ */

/* An event is seven words {kind, code, x, y, buttons, mods, extra}: 1 when
 * one was copied, 0 when none is queued, -1 for a buffer under 7 words. */
VN_API int64_t vn_fb_poll_event(int64_t *event, int64_t capacity);
/* Handles the thread's pending window messages; their number. */
VN_API int64_t vn_fb_pump_events(void);
/* Sleep until input arrives: 0 input, 1 the time passed (-1 to 4294967294
 * ms, -1 meaning no limit), -1 failure. */
VN_API int64_t vn_fb_wait_events(void);
VN_API int64_t vn_fb_wait_events_ms(int64_t milliseconds);
/* Typed characters and the keys 8, 9, 13, 27 and 127, oldest first. */
VN_API int64_t vn_kbd_has_event(void);
VN_API int64_t vn_kbd_read_char(void);
VN_API int64_t vn_kbd_read_scancode(void);
VN_API int64_t vn_kbd_read_scancode_raw(void);
VN_API int64_t vn_kbd_last_scancode(void);
VN_API int64_t vn_kbd_ime_active(void);
VN_API int64_t vn_kbd_ime_cursor(void);
VN_API int64_t vn_kbd_ime_length(void);
VN_API int64_t vn_fb_ime_preedit_mode(int64_t mode);
VN_API int64_t vn_fb_ime_preedit_text(char *buffer, int64_t capacity);
/* The pointer in framebuffer pixels and its motion between packets. */
VN_API int64_t vn_mouse_pos_x(void);
VN_API int64_t vn_mouse_pos_y(void);
VN_API int64_t vn_mouse_buttons(void);
VN_API int64_t vn_mouse_has_packet(void);
VN_API int64_t vn_mouse_read_packet(void);
VN_API int64_t vn_mouse_dx(void);
VN_API int64_t vn_mouse_dy(void);
VN_API int64_t vn_screen_width(void);
VN_API int64_t vn_screen_height(void);

/* ---- Framebuffer ---------------------------------------------------------- */

/* Pixels 0xAARRGGBB, top row first, pitch bytes per row; the address changes
 * when the surface is replaced (vn_fb_sync_resize) and ends with the window. */
VN_API void *vn_fb_addr(void);
VN_API int64_t vn_fb_width(void);
VN_API int64_t vn_fb_height(void);
VN_API int64_t vn_fb_pitch(void);
VN_API int64_t vn_fb_bpp(void);
VN_API int64_t vn_fb_sync_resize(void);
/* Colours are 0xRRGGBB; rectangles are clipped to the framebuffer. */
VN_API int64_t vn_fb_fill(int64_t color);
VN_API int64_t vn_fb_fill_rect(int64_t x, int64_t y, int64_t w, int64_t h, int64_t color);
VN_API int64_t vn_fb_draw_logo(int64_t x, int64_t y, int64_t w, int64_t h);
VN_API int64_t vn_fb_fill_rounded(int64_t x, int64_t y, int64_t w, int64_t h, int64_t color, int64_t radius);
/* clip: {x0, y0, x1, y1}, or null for none; stores an alpha byte of 0. */
VN_API int64_t vn_fb_fill_rounded_clip(int64_t x, int64_t y, int64_t w, int64_t h, int64_t color, int64_t radius,
                                       const int64_t *clip);
VN_API int64_t vn_fb_gradient_h(int64_t x, int64_t y, int64_t w, int64_t h, int64_t first, int64_t last);
VN_API int64_t vn_fb_gradient_v(int64_t x, int64_t y, int64_t w, int64_t h, int64_t first, int64_t last);
VN_API int64_t vn_fb_composite_rect(int64_t x, int64_t y, int64_t w, int64_t h, int64_t color, int64_t alpha);
VN_API int64_t vn_fb_get_pixel(int64_t x, int64_t y);
VN_API int64_t vn_fb_put_pixel(int64_t x, int64_t y, int64_t color);
VN_API int64_t vn_fb_blit(int64_t src_x, int64_t src_y, int64_t w, int64_t h, int64_t dst_x, int64_t dst_y);
VN_API int64_t vn_fb_soft_cursor(int64_t x, int64_t y, int64_t color);
/* A damped spring: the new position; *velocity is read and written. */
VN_API int64_t vn_fb_spring_step(int64_t position, int64_t target, int64_t *velocity, int64_t stiffness,
                                 int64_t damping, int64_t step_ms);

/* ---- Presentation and the frame clock ------------------------------------ */

/* Shows the framebuffer (a rectangle of it): 1:1, or stretched while the
 * client area has another size; a translucent overlay shows its glass.
 * vn_fb_present opens a 1024 x 768 window first when none was ever open, and
 * handles pending messages after presenting. */
VN_API int64_t vn_fb_present(void);
VN_API int64_t vn_fb_present_rect(int64_t x, int64_t y, int64_t w, int64_t h);
/* timing: at least two words, set to the microseconds spent preparing the
 * image and handing it to the screen. */
VN_API int64_t vn_fb_present_timed(int64_t x, int64_t y, int64_t w, int64_t h, int64_t *timing, int64_t length);
/* 0 the software path, 1 the GPU presenter where one exists. */
VN_API int64_t vn_fb_present_set_mode(int64_t mode);
VN_API int64_t vn_fb_present_mode(void);
/* Waits for the screen's next frame. */
VN_API int64_t vn_fb_vsync(void);
/* Sleeps until a frame period (fps, 0 or less meaning 60) has passed since
 * the previous call; the milliseconds since then. */
VN_API int64_t vn_fb_frame_sync(int64_t fps);
VN_API int64_t vn_fb_time_ms(void);
VN_API int64_t vn_fb_time_us(void);
/* The overlay's look on this desktop: bit 0 dark, bit 1 opaque, bit 2 high
 * contrast; from the first call on, the overlay is translucent where the
 * desktop allows it. */
VN_API int64_t vn_fb_overlay_appearance(void);
/* What this desktop offers; 0 without an open window. */
VN_API int64_t vn_fb_desktop_caps(void);

/* ---- Text ------------------------------------------------------------------ */

/* The built-in 8x8 font: printable ASCII bytes, each in a cell 8 (scale 1 to
 * 6) pixels wide; other bytes take their cell without drawing. */
VN_API int64_t vn_fb_text(int64_t x, int64_t y, const char *text, int64_t color);
VN_API int64_t vn_fb_text_ex(int64_t x, int64_t y, const char *text, int64_t color, int64_t scale, int64_t bold);
/* Text in a font face (null or empty: the interface face), a pixel size of
 * 1 to 512 and a weight of 100 to 900, its line cell's top-left corner at
 * (x, y). */
VN_API int64_t vn_fb_text_style(int64_t x, int64_t y, const char *text, int64_t color, int64_t size, int64_t weight,
                                const char *face);
/* clip: {left, top, right, bottom} inside the framebuffer. */
VN_API int64_t vn_fb_text_style_clip(int64_t x, int64_t y, const char *text, int64_t color, int64_t size,
                                     int64_t weight, const char *face, const int64_t *clip);
/* The advance width in pixels; with bounds, also the inked box {left, top,
 * right, bottom} relative to the cell's corner. */
VN_API int64_t vn_fb_text_measure(const char *text, int64_t size, int64_t weight, const char *face);
VN_API int64_t vn_fb_text_bounds(const char *text, int64_t size, int64_t weight, const char *face, int64_t *bounds);
/* op 1 begins timing styled text, -1 ends it, 0 reads: the microseconds
 * spent since the outermost begin. */
VN_API int64_t vn_fb_text_timing(int64_t op);

/* ---- Accessibility ------------------------------------------------------- */

/* The window's interface described for assistive tools, once per frame:
 * begin, one call per node, commit with the focused node (0 none).  A node
 * is thirteen values {id, parent, kind 1-17, flags, actions, x, y, width,
 * height, minimum, maximum, step, value}; the short forms take kinds 1 to 3
 * and flags 0 to 3 with a rectangle {x, y, width, height}.  A refused node
 * spoils the build: its commit fails and the previous tree stays.  What
 * tools ask for arrives as events of kind 14. */
VN_API int64_t vn_fb_access_begin(void);
VN_API int64_t vn_fb_access_add(int64_t id, int64_t kind, int64_t flags, const int64_t *rect, const char *name);
VN_API int64_t vn_fb_access_add_child(int64_t id, int64_t parent, int64_t kind, int64_t flags, const int64_t *rect,
                                      const char *name);
VN_API int64_t vn_fb_access_node(const int64_t *node, const char *name, const char *description,
                                 const char *value_text);
VN_API int64_t vn_fb_access_commit(int64_t focused);
/* Has tools say the text about a node of the committed tree. */
VN_API int64_t vn_fb_access_announce(int64_t id, const char *text);

/* ---- Layers ---------------------------------------------------------------- */

/* Up to 32 rectangles of their own pixels per window (64 MiB of pixels in
 * all), composited over the framebuffer at every paint by z, then id.  New
 * layers: picture (pixels written by the program), shape (a rounded
 * rectangle with a gradient and a border) and text (one line, at most 4096 x
 * 1024); sides 1 to 8192.  The id, or -1 bad size or no window, -2 no room. */
VN_API int64_t vn_fb_layer_create(int64_t width, int64_t height);
VN_API int64_t vn_fb_layer_shape(int64_t width, int64_t height);
VN_API int64_t vn_fb_layer_text(int64_t width, int64_t height);
/* Position of the top-left corner in framebuffer pixels, z and opacity 0
 * (hidden) to 255. */
VN_API int64_t vn_fb_layer_place(int64_t id, int64_t x, int64_t y, int64_t z, int64_t opacity);
/* The part shown, in layer pixels. */
VN_API int64_t vn_fb_layer_clip(int64_t id, int64_t left, int64_t top, int64_t right, int64_t bottom);
VN_API int64_t vn_fb_layer_remove(int64_t id);
/* Picture layers: w x h pixels 0xAARRGGBB (straight alpha) at (x, y); stride
 * and length in pixels. */
VN_API int64_t vn_fb_layer_write(int64_t id, int64_t x, int64_t y, int64_t w, int64_t h, const uint32_t *pixels,
                                 int64_t stride, int64_t length);
/* Shape layers: corner radius, gradient colours first to last (vertical 1:
 * top to bottom), border width and colour, all 0xAARRGGBB. */
VN_API int64_t vn_fb_layer_shape_style(int64_t id, int64_t radius, int64_t first, int64_t last, int64_t vertical,
                                       int64_t border_width, int64_t border);
/* Text layers: the text (no line breaks or tabs) in colour 0xAARRGGBB, size,
 * weight and face; -2 when it cannot be rendered. */
VN_API int64_t vn_fb_layer_text_set(int64_t id, const char *text, int64_t color, int64_t size, int64_t weight,
                                    const char *face);
/* ---- Menus, shortcuts, the tray icon and notifications ------------------- */

/* Menus need an owned window (not the overlay); the rest any open window.
 * A new drop-down group under the bar (parent 0) or a group: its index 1 to
 * 64; -1. */
VN_API int64_t vn_fb_menu_group(int64_t parent, const char *title);
/* A command (id 1 to 0xEFFF, unique in the window's menu) with its label;
 * id 0 with a null label appends a separator.  0; -1. */
VN_API int64_t vn_fb_menu_item(int64_t group, int64_t id, const char *label);
/* The command's shortcut: a virtual key (0 removes it) and modifiers (1
 * Shift, 2 Ctrl, 4 Alt).  0; -1 also when another command has that key. */
VN_API int64_t vn_fb_menu_shortcut(int64_t id, int64_t key, int64_t modifiers);
VN_API int64_t vn_fb_menu_state(int64_t id, int64_t enabled, int64_t checked);
/* Removes the menu bar with its groups and shortcuts. */
VN_API int64_t vn_fb_menu_clear(void);
/* The window's tray icon with its tip (on 1: shown or updated; 0:
 * removed).  0; -1; -2 a tip of 128 UTF-16 units or more; -3 nothing shows
 * tray icons. */
VN_API int64_t vn_fb_tray(const char *tip, int64_t on);
/* A notification from the tray icon; value between -1 and 2147483647, of no
 * other effect.  0; -1; -3 the window has no tray icon. */
VN_API int64_t vn_fb_notify(const char *title, const char *text, int64_t value);
/* Generated window icons in two colours; pixels must be null.  0; -1. */
VN_API int64_t vn_fb_set_app_icon(const void *pixels, int64_t color_a, int64_t color_b);

/* ---- Edit controls -------------------------------------------------------- */

/* Native text entry over the framebuffer, addressed by a positive id; text
 * is exchanged as UTF-8 and positions are UTF-16 offsets.  Flags: 1
 * multi-line, 2 read-only, 4 password, 8 rich.  -1 on any failure. */
VN_API int64_t vn_fb_edit_add(int64_t x, int64_t y, int64_t width, int64_t height, int64_t flags,
                              int64_t max_length);
VN_API int64_t vn_fb_edit_place(int64_t id, const int64_t *bounds, const int64_t *clip);
VN_API int64_t vn_fb_edit_bounds(int64_t id, int64_t x, int64_t y, int64_t width, int64_t height);
VN_API int64_t vn_fb_edit_remove(int64_t id);
VN_API int64_t vn_fb_edit_state(int64_t id, int64_t visible, int64_t enabled, int64_t read_only);
VN_API int64_t vn_fb_edit_focus(int64_t id);
VN_API int64_t vn_fb_edit_focused(void);
/* UTF-8 length without the NUL; -2 when the buffer is too small. */
VN_API int64_t vn_fb_edit_get_text(int64_t id, char *buffer, int64_t size);
/* -2 when longer than the maximum length. */
VN_API int64_t vn_fb_edit_set_text(int64_t id, const char *text);
VN_API int64_t vn_fb_edit_select(int64_t id, int64_t start, int64_t end);
VN_API int64_t vn_fb_edit_selection(int64_t id, int64_t *out, int64_t count);
VN_API int64_t vn_fb_edit_label(int64_t id, const char *text);

/* Rich edits (flag 8): the selection's character format, history and RTF.
 * Effects and mask: 1 bold, 2 italic, 4 underline, 8 strike-out; colour
 * 0xRRGGBB or -1 (unchanged; read back: mixed or automatic); size in points
 * (0 none, else 4 to 192).  Plain edits give -1. */
VN_API int64_t vn_fb_edit_format(int64_t id, int64_t effects, int64_t mask, int64_t colour, int64_t size);
/* out[0] effects on, out[1] uniform mask, out[2] colour or -1, out[3] size or 0. */
VN_API int64_t vn_fb_edit_format_get(int64_t id, int64_t *out, int64_t count);
/* op 0 can undo, 1 can redo, 2 undo, 3 redo: 1 yes or done, 0 no. */
VN_API int64_t vn_fb_edit_history(int64_t id, int64_t op);
/* RTF length without the NUL (null buffer, size 0: the length needed); -2
 * when it does not fit. */
VN_API int64_t vn_fb_edit_export_rtf(int64_t id, char *buffer, int64_t size);
/* 0; -2 too long for the edit or above 32 MiB; -1 refused or failed (the
 * edit unchanged). */
VN_API int64_t vn_fb_edit_import_rtf(int64_t id, const char *data, int64_t length);

/* Collections: list and tree controls under a label.  Geometry and style
   point to 4 and 13 signed 64-bit values. */
VN_API int64_t vn_fb_collection_create(int64_t kind, const int64_t *geometry, const char *label);
VN_API int64_t vn_fb_collection_add(int64_t id, int64_t parent, const char *text);
VN_API int64_t vn_fb_collection_remove(int64_t id, int64_t item);
VN_API int64_t vn_fb_collection_select(int64_t id, int64_t item);
VN_API int64_t vn_fb_collection_selected(int64_t id);
VN_API int64_t vn_fb_collection_selection(int64_t id, int64_t *ids, int64_t capacity);
VN_API int64_t vn_fb_collection_set_selected(int64_t id, int64_t item, int64_t flag);
VN_API int64_t vn_fb_collection_checked(int64_t id, int64_t *ids, int64_t capacity);
VN_API int64_t vn_fb_collection_set_checked(int64_t id, int64_t item, int64_t flag);
VN_API int64_t vn_fb_collection_expand(int64_t id, int64_t item, int64_t flag);
VN_API int64_t vn_fb_collection_focus(int64_t id);
VN_API int64_t vn_fb_collection_place(int64_t id, const int64_t *geometry);
VN_API int64_t vn_fb_collection_state(int64_t id, int64_t visible, int64_t enabled);
VN_API int64_t vn_fb_collection_style(int64_t id, const int64_t *style, const char *face);
VN_API int64_t vn_fb_collection_close(int64_t id);

/* ---- Dialogs ----------------------------------------------------------------- */

/* A modal message box owned by the current window.  Kinds: 0 information,
 * 1 error, 2 OK and Cancel, 3 Yes and No.  1 OK or Yes; 0 Cancel, No or
 * closed; -1 failure. */
VN_API int64_t vn_fb_dialog_message(const char *title, const char *text, int64_t kind);
/* The desktop's file chooser: mode 1 open, 2 save, 3 folder; the filter
 * pattern holds globs separated by ';'; the default extension (save only)
 * is added to a name without one.  The path's length without the NUL; 0
 * cancelled; -2 buffer too small; -1 failure. */
VN_API int64_t vn_fb_dialog_path(int64_t mode, const char *title, const char *label, const char *pattern,
                                 const char *extension, char *buffer, int64_t size);

/* ---- Clipboard -------------------------------------------------------------- */

/* Plain text as UTF-8: the length without the NUL; -2 buffer too small; -4
 * no text on the clipboard; -1 failure.  A null buffer with size 0 asks for
 * the length.  The text ends at its first NUL, as text on the clipboard
 * does: what another program put after a NUL is not returned (nor pasted
 * into an edit control). */
VN_API int64_t vn_fb_clipboard_get_text(char *buffer, int64_t size);
VN_API int64_t vn_fb_clipboard_set_text(const char *text);

/* ---- Dropped files -------------------------------------------------------- */

VN_API int64_t vn_fb_drop_enable(int64_t enable);
/* The next dropped path as UTF-8: its length without the NUL; 0 when none
 * is pending; -2 buffer too small (the path stays); -1 failure. */
VN_API int64_t vn_fb_drop_read(char *buffer, int64_t size);

/* ---- Constant stubs of features this window layer does not have ---------- */

/* Fixed answers whatever the arguments (a caller may pass any). */
/* 0 */
VN_API int64_t vn_fb_cursor(void);
VN_API int64_t vn_fb_cursor_kind(void);
VN_API int64_t vn_fb_cursor_mode(void);
VN_API int64_t vn_fb_cursor_soft_move(void);
VN_API int64_t vn_fb_cursor_soft_reset(void);
VN_API int64_t vn_fb_draw_app_icon(void);
VN_API int64_t vn_fb_draw_cursor(void);
VN_API int64_t vn_fb_draw_wallpaper(void);
VN_API int64_t vn_fb_set_color(void);
VN_API int64_t vn_fb_set_cursor(void);
VN_API int64_t vn_fb_text_mode(void);
VN_API int64_t vn_kbd_set_debug(void);
/* 1 */
VN_API int64_t vn_fb_font_aa_mode(void);
VN_API int64_t vn_fb_font_ttf_mode(void);
VN_API int64_t vn_fb_get_scale(void);
VN_API int64_t vn_fb_host_windowing(void);
VN_API int64_t vn_fb_set_scale(void);

VN_END_DECLS

#endif /* VNRT_WINDOW_H */
