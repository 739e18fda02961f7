// Presenting the framebuffer: a rectangle invalidated and painted at once,
// the paint handler that hands the framebuffer to the screen 1:1 or
// stretched, and the present mode.
#include <cstring>

#include "platform/clock.h"
#include "window/window.h"

namespace {

// The part of the client area that shows a framebuffer rectangle: scaled,
// with the far edges rounded outward.
bool invalidate_scaled(const vn_window* w, const vnp_rect& client, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  if (vnp_window_minimized(w->native) || client.right <= 0 || client.bottom <= 0) return true;
  const int64_t cw = client.right, ch = client.bottom, fw = w->width, fh = w->height;
  const vnp_rect r{static_cast<int32_t>(cw * x0 / fw), static_cast<int32_t>(ch * y0 / fh),
                   static_cast<int32_t>((cw * x1 + fw - 1) / fw), static_cast<int32_t>((ch * y1 + fh - 1) / fh)};
  return vnp_invalidate(w->native, &r);
}

}  // namespace

int64_t vn_fb_present_region(int64_t x, int64_t y, int64_t w, int64_t h, int64_t* timing) {
  vn_window* win = vn_fb_current_window();
  if (!win->open) return -1;
  if (w <= 0 || h <= 0 || x >= win->width || y >= win->height || x <= -w || y <= -h) return 0;
  // The far edges in 128 bits: x + w cannot wrap there.
  const int64_t x1 = static_cast<__int128>(x) + w >= win->width ? win->width : x + w;
  const int64_t y1 = static_cast<__int128>(y) + h >= win->height ? win->height : y + h;
  int64_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  vnp_rect client;
  if (!vnp_window_client_rect(win->native, &client)) return -1;
  if (vnp_window_minimized(win->native) || client.right <= 0 || client.bottom <= 0) return 0;
  int64_t fx1 = x1, fy1 = y1;
  // Once asked for, the overlay's glass comes and goes with the compositor
  // at the next frame; a glass that goes is replaced by the whole
  // framebuffer, opaque.
  bool whole = false;
  vnp_desktop_settings desktop{};
  if (win->layered != VN_LAYERED_UNDECIDED && vnp_desktop_settings_read(&desktop)) {
    whole = win->layered == VN_LAYERED_ON && !desktop.compositor;
    vn_fb_glass_follow(win, desktop.compositor);
  }
  if (win->layered == VN_LAYERED_ON) {
    if (client.right != win->width || client.bottom != win->height) return 0;
    if (vn_fb_overlay_present(timing)) return 0;
    // A failed hand-over (the compositor went before the desktop said so)
    // is opaque until the desktop says that a compositor runs.
    vn_fb_glass_follow(win, false);
    whole = true;
  }
  if (whole) {
    x0 = y0 = 0;
    fx1 = win->width;
    fy1 = win->height;
  }
  vn_window_state* s = vn_fb_state(false);
  const vnp_hwnd previous = s->presenting;
  int64_t* previous_timing = s->present_timing;
  s->presenting = win->native;
  s->present_timing = timing;
  const bool ok = invalidate_scaled(win, client, x0, y0, fx1, fy1) && vnp_window_update(win->native);
  s->presenting = previous;
  s->present_timing = previous_timing;
  return ok ? 0 : -1;
}

bool vn_fb_invalidate_rect(int64_t x, int64_t y, int64_t w, int64_t h) {
  const vn_window* win = vn_fb_current_window();
  vn_span s;
  vnp_rect client;
  if (!win->open || !vn_fb_clip(win, x, y, w, h, &s) || !vnp_window_client_rect(win->native, &client)) return false;
  return invalidate_scaled(win, client, s.x0, s.y0, s.x1, s.y1);
}

namespace {

// The software paint: the framebuffer 1:1 where the client area has its
// size, else all of it stretched over all of the client area; with layers
// or child controls, composed first into the window's client image.
void paint_software(vn_window* w, vnp_hwnd h, const vnp_rect& client, const vnp_rect& area, int64_t* handover) {
  const bool same = client.right == w->width && client.bottom == w->height;
  const vn_layer_table* t = w->layers;
  const bool layers = t != nullptr && t->count > 0, children = vnp_window_has_children(h);
  const int32_t cw = client.right, ch = client.bottom;
  if ((!layers && !children) || cw <= 0 || ch <= 0 || !vn_image_ensure(&w->composed, cw, ch)) {
    vnp_window_present(h, w->pixels, w->width, w->height, w->pitch, same ? &area : nullptr, false, handover);
    return;
  }
  const vnp_rect a = same ? area : client;
  const int32_t x0 = a.left > 0 ? a.left : 0, x1 = a.right < cw ? a.right : cw;
  const int32_t y0 = a.top > 0 ? a.top : 0, y1 = a.bottom < ch ? a.bottom : ch;
  if (x0 >= x1 || y0 >= y1) return;
  for (int32_t y = y0; y < y1; y++) {
    const int64_t sy = same ? y : int64_t{y} * w->height / ch;
    const auto* src = reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(w->pixels) + sy * w->pitch);
    uint32_t* dst = w->composed.pixels + int64_t{y} * cw;
    if (same)
      memcpy(dst + x0, src + x0, size_t{4} * static_cast<size_t>(x1 - x0));
    else
      for (int32_t x = x0; x < x1; x++) dst[x] = src[int64_t{x} * w->width / cw];
  }
  const vnp_rect painted{x0, y0, x1, y1};
  if (layers) vn_fb_layer_compose(w->layers, w->composed.pixels, cw, ch, painted, w->width, w->height);
  if (children) vnp_window_compose_children(h, w->composed.pixels, cw, ch, int64_t{cw} * 4, &painted);
  vnp_window_present(h, w->composed.pixels, cw, ch, int64_t{cw} * 4, &painted, false, handover);
}

}  // namespace

// WM_PAINT.  Present mode 1 hands the paint to the GPU presenter while the
// window has no child windows and the client area has the framebuffer's
// size; a failure paints in software and leaves the GPU alone for a second.
// A layered overlay shows its last glass image again where the screen lost
// it.
int64_t vn_fb_on_paint(vn_window* w, vnp_hwnd h, uint32_t, uint64_t, int64_t) {
  vnp_rect area{};
  vnp_paint_begin(h, &area);
  const vn_window_state* s = vn_fb_state(false);
  int64_t* timing = s != nullptr && s->presenting == h ? s->present_timing : nullptr;
  vnp_rect client;
  bool gpu = false;
  if (w->layered == VN_LAYERED_ON) {
    if (w->glass.pixels != nullptr && w->glass_shown)
      vnp_window_present(h, w->glass.pixels, w->glass.width, w->glass.height, int64_t{w->glass.width} * 4, &area, true);
  } else if (w->open && w->pixels != nullptr && vnp_window_client_rect(h, &client)) {
    const bool same = client.right == w->width && client.bottom == w->height;
    if (w->present_mode == 1 && !vnp_window_has_children(h)) {
      if (!same) {
        vn_fb_gpu_invalidate(w);
      } else if (vnp_tick_ms() >= w->gpu_retry_ms) {
        gpu = vn_fb_gpu_present(w, h, area, timing);
        if (!gpu) w->gpu_retry_ms = vnp_tick_ms() + kVnGpuRetryMs;
      }
    } else {
      vn_fb_gpu_release(w);
    }
    if (!gpu) {
      int64_t handover = 0;
      const int64_t start = timing != nullptr ? vn_fb_clock_us() : 0;
      paint_software(w, h, client, area, &handover);
      if (timing != nullptr) {
        timing[0] += vn_fb_clock_us() - start - handover;
        timing[1] += handover;
      }
    }
  }
  const bool was_gpu = w->gpu_last_paint;
  w->gpu_last_paint = gpu;
  vnp_paint_end(h);
  // What the GPU showed is not in the software image: all of it again.
  if (was_gpu && !gpu) vnp_invalidate(h, nullptr);
  return 0;
}

VN_API int64_t vn_fb_present_rect(int64_t x, int64_t y, int64_t w, int64_t h) {
  return vn_fb_present_region(x, y, w, h, nullptr);
}

VN_API int64_t vn_fb_present_timed(int64_t x, int64_t y, int64_t w, int64_t h, int64_t* timing, int64_t length) {
  if (timing == nullptr || length < 2) return -1;
  timing[0] = timing[1] = 0;
  return vn_fb_present_region(x, y, w, h, timing);
}

VN_API int64_t vn_fb_present(void) {
  if (!vn_fb_current_window()->in_use && vn_fb_init_ex(nullptr, kVnDefaultWidth, kVnDefaultHeight) != 0) return -1;
  const vn_window* w = vn_fb_current_window();
  const int64_t r = vn_fb_present_region(0, 0, w->width, w->height, nullptr);
  if (r == 0) vn_fb_pump_events();
  return r;
}

// Mode 1 asks for the GPU presenter; painting takes the software path
// whenever that presenter cannot paint.
VN_API int64_t vn_fb_present_set_mode(int64_t mode) {
  vn_window* w = vn_fb_current_window();
  if (!w->open || (mode != 0 && mode != 1)) return -1;
  w->present_mode = static_cast<int32_t>(mode);
  w->gpu_retry_ms = 0;
  if (mode == 0) {
    vn_fb_gpu_release(w);
    w->gpu_last_paint = 0;
  }
  vnp_invalidate(w->native, nullptr);
  return 0;
}

VN_API int64_t vn_fb_present_mode(void) {
  const vn_window* w = vn_fb_current_window();
  return w->open ? w->present_mode : -1;
}
