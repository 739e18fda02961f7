// What the overlay looks like on this desktop: dark or light, translucent
// or opaque, high contrast; the translucent style itself; and the desktop's
// capability word.
#include "window/window.h"

namespace {

// Glass opacity by what the desktop asks for.
constexpr int32_t kOpaque = 255, kGlassDark = 145, kGlassLight = 160;
// The capability word: the two-bit field 1 and flags 2 to 10, 12 and 15;
// a tray host adds the tray (bit 11) and its notifications (bit 14).
constexpr int64_t kCaps = 0x97FD, kTrayCaps = 0x4800;

}  // namespace

bool vn_fb_set_layered(vnp_hwnd native, bool on) {
  const uint32_t ex = vnp_window_ex_style(native);
  if (((ex & VNP_WS_EX_LAYERED) != 0) == on) return true;
  return vnp_window_set_ex_style(native, on ? ex | VNP_WS_EX_LAYERED : ex & ~VNP_WS_EX_LAYERED);
}

void vn_fb_glass_follow(vn_window* w, bool compositor) {
  const int32_t want = compositor ? VN_LAYERED_ON : VN_LAYERED_OFF;
  if (w->layered == want) return;
  if (compositor)
    w->layered = vn_fb_set_layered(w->native, true) ? VN_LAYERED_ON : VN_LAYERED_OFF;
  else
    w->layered = (vn_fb_set_layered(w->native, false), VN_LAYERED_OFF);
  w->glass_shown = 0;  // the next glass is handed over whole
}

VN_API int64_t vn_fb_overlay_appearance(void) {
  vn_window* w = vn_fb_current_window();
  if (!w->open || !w->overlay) return -1;
  vnp_desktop_settings s{};
  vnp_desktop_settings_read(&s);
  const int64_t dark = s.dark ? 1 : 0;
  vn_fb_glass_follow(w, s.compositor);
  w->glass_opacity = s.high_contrast || !s.transparency ? kOpaque : dark ? kGlassDark : kGlassLight;
  if (s.high_contrast) return 4 + dark;
  return w->glass_opacity == kOpaque || w->layered == VN_LAYERED_OFF ? 2 + dark : dark;
}

VN_API int64_t vn_fb_desktop_caps(void) {
  if (!vn_fb_current_window()->open) return 0;
  return vnp_tray_host() ? kCaps | kTrayCaps : kCaps;
}
