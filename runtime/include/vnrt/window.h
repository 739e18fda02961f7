/* vnrt/window.h — vn_fb_, vn_kbd_, vn_mouse_ and vn_screen_: per-thread windows, the overlay, events, the software framebuffer, text, layers, controls. */
#ifndef VNRT_WINDOW_H
#define VNRT_WINDOW_H

#include "api.h"

VN_BEGIN_DECLS

VN_END_DECLS

#endif /* VNRT_WINDOW_H */
