// What the X desktop's shell shows of a window beyond its pixels: the grabs
// a popup menu holds while open, and the window's icons.
#include <cstdlib>

#include "desktop/x11.h"

namespace {

// A press that opened the menu may still hold the pointer for a moment
// (the server's own grab until the release): asked again a few times.
constexpr int kGrabTries = 20;

vnp_x11_window* window_of(vnp_win* w) { return static_cast<vnp_x11_window*>(w->backend); }

}  // namespace

bool vnp_x11_popup_grab(vnp_win* w, bool on) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_thread* xt = xw->thread;
  Display* dpy = xt->d.dpy;
  if (xt->d.lost.load()) return false;
  if (!on) {
    vnp_x.XUngrabPointer(dpy, CurrentTime);
    vnp_x.XUngrabKeyboard(dpy, CurrentTime);
    vnp_x.XFlush(dpy);
    return true;
  }
  const unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  int pointer = GrabNotViewable, keyboard = GrabNotViewable;
  for (int i = 0; i < kGrabTries && (pointer != GrabSuccess || keyboard != GrabSuccess); i++) {
    if (pointer != GrabSuccess)
      pointer = vnp_x.XGrabPointer(dpy, xw->xid, False, mask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (keyboard != GrabSuccess)
      keyboard = vnp_x.XGrabKeyboard(dpy, xw->xid, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    vnp_x.XSync(dpy, False);
  }
  if (pointer == GrabSuccess && keyboard == GrabSuccess) return true;
  if (pointer == GrabSuccess) vnp_x.XUngrabPointer(dpy, CurrentTime);
  if (keyboard == GrabSuccess) vnp_x.XUngrabKeyboard(dpy, CurrentTime);
  vnp_x.XFlush(dpy);
  return false;
}

// _NET_WM_ICON: for each image its width, height and ARGB pixels.
bool vnp_x11_set_icons(vnp_win* w, const vnp_icon_image* images, int n) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_thread* xt = xw->thread;
  if (xt->d.lost.load()) return false;
  const Atom property = xt->d.atoms[VNP_A__NET_WM_ICON];
  if (n == 0) {
    vnp_x.XDeleteProperty(xt->d.dpy, xw->xid, property);
    vnp_x.XFlush(xt->d.dpy);
    return true;
  }
  size_t items = 0;
  for (int i = 0; i < n; i++) items += 2 + static_cast<size_t>(images[i].size) * static_cast<size_t>(images[i].size);
  // Format 32 travels as longs on the client's side.
  auto* data = static_cast<long*>(malloc(items * sizeof(long)));
  if (data == nullptr) return false;
  size_t o = 0;
  for (int i = 0; i < n; i++) {
    const int32_t s = images[i].size;
    data[o++] = s;
    data[o++] = s;
    for (int32_t k = 0; k < s * s; k++) data[o++] = static_cast<long>(images[i].pixels[k]);
  }
  vnp_x11_errors_clear();
  vnp_x.XChangeProperty(xt->d.dpy, xw->xid, property, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data), static_cast<int>(items));
  free(data);
  vnp_x.XSync(xt->d.dpy, False);
  return vnp_x11_errors() == 0;
}
