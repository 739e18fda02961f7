// The desktop's shell services for a window: its icons, its icon in the
// notification area and the notifications shown from it, each handed to
// the backend that has them.
#include "desktop/backend.h"

namespace {

// A top-level window of the calling thread, and the backend's function.
template <typename F>
vnp_win* top_level(vnp_hwnd hwnd, F vnp_desktop_backend::*fn) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || w->parent != nullptr || w->backend == nullptr || vnp_desk_backend()->*fn == nullptr)
    return nullptr;
  return w;
}

}  // namespace

bool vnp_window_set_icons(vnp_hwnd hwnd, const vnp_icon_image* images, int n) {
  vnp_win* w = top_level(hwnd, &vnp_desktop_backend::set_icons);
  // A desktop without window icons has nothing to show them with.
  if (w == nullptr) return vnp_desk_find(hwnd) != nullptr;
  return vnp_desk_backend()->set_icons(w, images, n);
}

bool vnp_tray_host() {
  const vnp_desktop_backend* b = vnp_desk_backend();
  vnp_desk_thread* t = vnp_desk_self(true);
  return b != nullptr && t != nullptr && b->tray_host != nullptr && b->tray_host(t);
}

bool vnp_tray_set(vnp_hwnd hwnd, const vnp_tray_icon* icon) {
  vnp_win* w = top_level(hwnd, &vnp_desktop_backend::tray_set);
  return w != nullptr && icon != nullptr && vnp_desk_backend()->tray_set(w, icon);
}

void vnp_tray_remove(vnp_hwnd hwnd) {
  if (vnp_win* w = top_level(hwnd, &vnp_desktop_backend::tray_remove)) vnp_desk_backend()->tray_remove(w);
}

int64_t vnp_notify(vnp_hwnd hwnd, const char16_t* title, const char16_t* body, uint32_t replaces) {
  vnp_win* w = top_level(hwnd, &vnp_desktop_backend::notify);
  if (w == nullptr || title == nullptr || body == nullptr) return -1;
  return vnp_desk_backend()->notify(w, title, body, replaces);
}
