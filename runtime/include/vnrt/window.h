/* vnrt/window.h — vn_fb_, vn_kbd_, vn_mouse_ and vn_screen_: per-thread windows, the overlay, events, the software framebuffer, text, layers, controls. */
#ifndef VNRT_WINDOW_H
#define VNRT_WINDOW_H

#include "api.h"

VN_BEGIN_DECLS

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
