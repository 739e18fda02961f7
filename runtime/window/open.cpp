// Opening a window: the default window in pixels or 96-DPI units, the
// overlay, and the native window under each, sized and fitted to its monitor.
#include <cstdlib>

#include "window/window.h"

namespace {

const char kClassName[] = "VeltGuiWnd";
const char kDefaultTitle[] = "VeltNative";

constexpr uint32_t kOverlayStyle = VNP_WS_POPUP;
constexpr uint32_t kOverlayExStyle = VNP_WS_EX_TOPMOST | VNP_WS_EX_TOOLWINDOW | VNP_WS_EX_NOACTIVATE;
constexpr uint32_t kWindowStyle = VNP_WS_OVERLAPPEDWINDOW | VNP_WS_CLIPCHILDREN;

struct native_request {
  const char16_t* title;
  int32_t width, height;  // client size in and out
  bool dip, overlay;
  vn_window* record;
};

int32_t at_least_one(int32_t v) { return v < 1 ? 1 : v; }

// The frame of an empty client area: how much wider and taller the window is.
bool frame_size(uint32_t style, uint32_t ex_style, int32_t dpi, int32_t* fw, int32_t* fh) {
  vnp_rect r{0, 0, 0, 0};
  if (!vnp_frame_adjust(&r, style, ex_style, dpi)) return false;
  *fw = r.right - r.left;
  *fh = r.bottom - r.top;
  return true;
}

// Scales a 96-DPI size to the window's DPI and fits it into the work area,
// keeping the aspect.  Each side stays at least 1: a long thin window would
// otherwise lose its short side to the rounding.
void fit(native_request* r, int32_t dpi, const vnp_monitor* m, uint32_t style, uint32_t ex_style) {
  r->width = at_least_one(vnp_mul_div(r->width, dpi, 96));
  r->height = at_least_one(vnp_mul_div(r->height, dpi, 96));
  int32_t fw, fh;
  if (m == nullptr || !frame_size(style, ex_style, dpi, &fw, &fh)) return;
  const int32_t avail_w = m->work.right - m->work.left - fw;
  const int32_t avail_h = m->work.bottom - m->work.top - fh;
  if (avail_w > 0 && r->width > avail_w) {
    r->height = at_least_one(vnp_mul_div(r->height, avail_w, r->width));
    r->width = avail_w;
  }
  if (avail_h > 0 && r->height > avail_h) {
    r->width = at_least_one(vnp_mul_div(r->width, avail_h, r->height));
    r->height = avail_h;
  }
}

// Where the window goes once fitted: the overlay into the work area's top
// right corner with a margin of a sixth of an inch, others where they are;
// then moved wholly into the work area where it fits.
vnp_point place(const vnp_rect& outer, const vnp_monitor& m, int32_t dpi, bool overlay) {
  const int32_t ow = outer.right - outer.left, oh = outer.bottom - outer.top;
  vnp_point p{outer.left, outer.top};
  if (overlay) {
    const int32_t margin = dpi / 6;
    p = {m.work.right - margin - ow, m.work.top + margin};
  }
  if (p.x + ow > m.work.right) p.x = m.work.right - ow;
  if (p.y + oh > m.work.bottom) p.y = m.work.bottom - oh;
  if (p.x < m.work.left) p.x = m.work.left;
  if (p.y < m.work.top) p.y = m.work.top;
  return p;
}

vnp_hwnd native_window_create(native_request* r) {
  const uint32_t style = r->overlay ? kOverlayStyle : kWindowStyle;
  const uint32_t ex_style = r->overlay ? kOverlayExStyle : 0;
  int32_t x = kVnpUseDefault, y = kVnpUseDefault;
  if (r->overlay) {
    vnp_point cursor{0, 0};
    vnp_cursor_pos(&cursor);
    vnp_monitor m{};
    x = y = 0;
    if (vnp_monitor_info(vnp_monitor_from_point(cursor, VNP_MONITOR_PRIMARY), &m)) {
      x = m.work.left;
      y = m.work.top;
    }
  }
  const int32_t system_dpi = vnp_system_dpi();
  vnp_rect outer{0, 0, r->width, r->height};
  if (!vnp_frame_adjust(&outer, style, ex_style, system_dpi)) return 0;
  vnp_create_params p{
      kClassName, r->title, style, ex_style, x, y, outer.right - outer.left, outer.bottom - outer.top, 0, 0, r->record};
  const vnp_hwnd h = vnp_window_create(&p);
  if (h == 0) return 0;
  int32_t dpi = vnp_window_dpi(h);
  if (dpi == 0) dpi = system_dpi;

  vnp_monitor m{};
  const bool have_monitor = r->dip && vnp_monitor_info(vnp_monitor_from_window(h, VNP_MONITOR_NEAREST), &m);
  if (r->dip) fit(r, dpi, have_monitor ? &m : nullptr, style, ex_style);
  if (r->dip || dpi != system_dpi) {
    vnp_rect o{0, 0, r->width, r->height};
    vnp_rect now{};
    if (vnp_frame_adjust(&o, style, ex_style, dpi)) {
      const int32_t ow = o.right - o.left, oh = o.bottom - o.top;
      if (have_monitor && vnp_window_rect(h, &now)) {
        vnp_point at = place({now.left, now.top, now.left + ow, now.top + oh}, m, dpi, r->overlay);
        vnp_window_place(h, at.x, at.y, ow, oh, VNP_SWP_NOZORDER | VNP_SWP_NOACTIVATE);
      } else {
        vnp_window_place(h, 0, 0, ow, oh, VNP_SWP_NOMOVE | VNP_SWP_NOZORDER | VNP_SWP_NOACTIVATE);
      }
    }
  }
  if (r->dip) {
    vnp_rect client{};
    if (vnp_window_client_rect(h, &client)) {
      r->width = client.right;
      r->height = client.bottom;
    }
  }
  r->record->dpi = dpi != 0 ? dpi : 96;
  return h;
}

// The overlay's tray tip is its title, cut to what the tip holds.
void copy_tray_tip(vn_window* w, const char16_t* title) {
  int32_t i = 0;
  for (; i < kVnTrayTip - 1 && title[i] != 0; i++) w->tray_tip[i] = title[i];
  w->tray_tip[i] = 0;
}

}  // namespace

int64_t vn_fb_window_open(const char* title, int64_t width, int64_t height, bool dip, bool overlay) {
  vn_window_state* s = vn_fb_state(true);
  vn_window* w = vn_fb_current_window();
  if (s == nullptr || !vn_fb_writable(w)) return -1;
  if (w->open) return (w->overlay != 0) == overlay ? 0 : -1;
  if (width < 1) width = kVnDefaultWidth;
  if (height < 1) height = kVnDefaultHeight;
  if (width > kVnMaxSide || height > kVnMaxSide) return -1;
  if (title == nullptr || title[0] == '\0') title = kDefaultTitle;
  char16_t* wide = vn_fb_wide_from_utf8(title);
  if (wide == nullptr) return -1;
  if (vnp_class_register(kClassName, VNP_CS_HREDRAW | VNP_CS_VREDRAW, vn_fb_wndproc) == VNP_CLASS_FAILED) {
    free(wide);
    return -1;
  }
  w->in_use = 1;
  native_request r{wide, static_cast<int32_t>(width), static_cast<int32_t>(height), dip, overlay, w};
  const vnp_hwnd h = native_window_create(&r);
  if (overlay) copy_tray_tip(w, wide);
  free(wide);
  if (h == 0) return -1;
  w->native = h;
  if (r.width < 1 || r.height < 1 || r.width > kVnMaxSide || r.height > kVnMaxSide ||
      !vn_fb_surface_resize(w, r.width, r.height)) {
    vnp_window_destroy(h);
    return -1;
  }
  w->keys.head = w->keys.tail = w->keys.count = w->keys.last = 0;
  w->events.head = w->events.count = w->events.overflow = 0;
  w->overlay = overlay;
  w->owner_thread = s;
  w->open = 1;
  s->open_count++;
  vn_fb_sleep_hooks_install();
  if (overlay) vn_fb_overlay_tray_open(w);
  vnp_window_show(h, overlay ? VNP_SW_SHOWNOACTIVATE : VNP_SW_SHOW);
  vnp_window_update(h);
  return 0;
}

namespace {

// Opens the default window; the selection comes back when that fails.
int64_t open_default(const char* title, int64_t width, int64_t height, bool dip, bool overlay) {
  vn_window_state* s = vn_fb_state(true);
  if (s == nullptr) return -1;
  vn_window* previous = s->selected;
  s->selected = nullptr;
  int64_t r = vn_fb_window_open(title, width, height, dip, overlay);
  if (r != 0) s->selected = previous;
  return r;
}

}  // namespace

VN_API int64_t vn_fb_init_ex(const char* title, int64_t width, int64_t height) {
  return open_default(title, width, height, false, false);
}

VN_API int64_t vn_fb_init_dip(const char* title, int64_t width, int64_t height) {
  return open_default(title, width, height, true, false);
}

VN_API int64_t vn_fb_init_overlay(const char* title, int64_t width, int64_t height) {
  return open_default(title, width, height, true, true);
}
