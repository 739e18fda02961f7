// The desktop behind a window, as the overlay's glass shows it, read again
// only when it may have changed.  The rectangle read last is watched on the
// window's own display: a damage record on each window of the root that
// crosses it (reported once, until the next read takes it back), the
// comings, goings, moves and restacking of the root's windows (which also
// make the watch anew), and the wallpaper.  The window's own frame is not
// watched: its redraws are not the desktop's.
//
// A read takes the damage back and then reads, on the same connection, so
// the server does the two in that order: damage from before the take-back
// is in the pixels read, and any reported after it (an event's serial is
// the last request of ours the server had done) makes the next call read.
// A compositor shows a window's change on the screen a frame or more after
// the change itself, so a read that a change caused is followed by one more
// at the next call.
#include <cstdlib>
#include <cstring>

#include "desktop/x11.h"

namespace {

// More windows than this across the rectangle are not watched one by one:
// every call reads.  A small window's surroundings seldom hold more.
constexpr int kMaxWatched = 32;

}  // namespace

struct vnp_x11_backdrop {
  vnp_rect area;         // read last; empty until the first read and after a failed one
  bool changed;          // the desktop in it may have changed since
  bool settling;         // the last read followed a change: the next call reads once more
  bool windows_moved;    // the root's windows came, went or moved: watched anew at the next read
  unsigned long since;   // the serial of the last take-back
  int count;             // windows watched; -1 when too many
  Window windows[kMaxWatched];
  Damage damages[kMaxWatched];
};

namespace {

vnp_x11_window* window_of(vnp_win* w) { return static_cast<vnp_x11_window*>(w->backend); }

bool same_rect(const vnp_rect& a, const vnp_rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool crosses(const XWindowAttributes& a, const vnp_rect& r) {
  const int right = a.x + a.width + 2 * a.border_width, bottom = a.y + a.height + 2 * a.border_width;
  return a.x < r.right && right > r.left && a.y < r.bottom && bottom > r.top;
}

void unwatch(vnp_x11_display& d, vnp_x11_backdrop* b) {
  // A watched window destroyed since took its record with it; the error
  // that destroying it again gives is the caller's to clear.
  for (int i = 0; i < b->count; i++) vnp_x.XDamageDestroy(d.dpy, b->damages[i]);
  b->count = 0;
}

// Every shown window of the root across `r`, the window's own frame aside.
void watch(vnp_x11_window* xw, vnp_x11_backdrop* b, const vnp_rect& r) {
  vnp_x11_display& d = xw->thread->d;
  unwatch(d, b);
  Window root = None, parent = None, *children = nullptr;
  unsigned int n = 0;
  if (!vnp_x.XQueryTree(d.dpy, d.root, &root, &parent, &children, &n)) {
    b->count = -1;
    return;
  }
  for (unsigned int i = 0; i < n; i++) {
    const Window c = children[i];
    XWindowAttributes a{};
    if (c == xw->xid || c == xw->outer || !vnp_x.XGetWindowAttributes(d.dpy, c, &a) || a.map_state != IsViewable ||
        a.c_class != InputOutput || !crosses(a, r))
      continue;
    if (b->count == kMaxWatched) {
      unwatch(d, b);
      b->count = -1;
      break;
    }
    b->windows[b->count] = c;
    b->damages[b->count++] = vnp_x.XDamageCreate(d.dpy, c, XDamageReportNonEmpty);
  }
  if (children != nullptr) vnp_x.XFree(children);
}

bool substructure(const vnp_x11_display& d, const XEvent& ev) {
  if (ev.xany.window != d.root) return false;
  switch (ev.type) {
    case ConfigureNotify: return ev.xconfigure.window != d.root;  // the root's own size is the screen's
    case CreateNotify:
    case DestroyNotify:
    case MapNotify:
    case UnmapNotify:
    case ReparentNotify:
    case GravityNotify:
    case CirculateNotify: return true;
    default: return false;
  }
}

}  // namespace

int vnp_x11_backdrop_read(vnp_win* w, const vnp_rect& r, uint32_t* out) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_thread* xt = xw->thread;
  vnp_x11_display& d = xt->d;
  if (d.lost.load()) return -1;
  if (!d.damage) return vnp_x11_root_read(&d, r, out) ? 1 : -1;
  vnp_x11_backdrop* b = xw->backdrop;
  if (b == nullptr) {
    b = static_cast<vnp_x11_backdrop*>(calloc(1, sizeof(vnp_x11_backdrop)));
    if (b == nullptr) return vnp_x11_root_read(&d, r, out) ? 1 : -1;
    xw->backdrop = b;
    // Heard before the first read, so that no move after it goes unheard.
    if (xt->backdrops++ == 0) vnp_x11_root_events(xt);
  }
  const bool same = b->count >= 0 && !b->windows_moved && same_rect(r, b->area);
  if (same && !b->changed && !b->settling) return 0;
  if (!same) watch(xw, b, r);
  b->since = NextRequest(d.dpy);
  for (int i = 0; i < b->count; i++) vnp_x.XDamageSubtract(d.dpy, b->damages[i], None, None);
  b->settling = !same || b->changed;
  b->changed = b->windows_moved = false;
  const bool ok = vnp_x11_root_read(&d, r, out);
  // A watched window gone meanwhile is no failure of the read: its errors
  // arrived before the image and end here.
  vnp_x11_errors_clear();
  b->area = ok ? r : vnp_rect{};
  return ok ? 1 : -1;
}

bool vnp_x11_backdrop_event(vnp_x11_thread* xt, const XEvent& ev) {
  const vnp_x11_display& d = xt->d;
  if (d.damage && ev.type == d.damage_event + XDamageNotify) {
    const auto& e = reinterpret_cast<const XDamageNotifyEvent&>(ev);
    for (vnp_x11_window* xw = xt->windows; xw != nullptr; xw = xw->next) {
      vnp_x11_backdrop* b = xw->backdrop;
      if (b == nullptr || e.serial < b->since) continue;
      for (int i = 0; i < b->count; i++)
        if (b->damages[i] == e.damage) b->changed = true;
    }
    return true;
  }
  const bool moved = xt->backdrops > 0 && substructure(d, ev);
  const bool wallpaper =
      ev.type == PropertyNotify && ev.xproperty.window == d.root && ev.xproperty.atom == d.atoms[VNP_A__XROOTPMAP_ID];
  if (!moved && !wallpaper) return false;
  for (vnp_x11_window* xw = xt->windows; xw != nullptr; xw = xw->next)
    if (vnp_x11_backdrop* b = xw->backdrop) {
      b->changed = true;
      b->windows_moved = b->windows_moved || moved;
    }
  // The root hears of its windows only for the watch; its properties are
  // everyone's.
  return moved;
}

void vnp_x11_backdrop_end(vnp_x11_window* xw) {
  vnp_x11_backdrop* b = xw->backdrop;
  if (b == nullptr) return;
  vnp_x11_thread* xt = xw->thread;
  vnp_x11_display& d = xt->d;
  xw->backdrop = nullptr;
  if (!d.lost.load()) {
    unwatch(d, b);
    if (--xt->backdrops == 0) vnp_x11_root_events(xt);
    // Errors of records gone with their windows end here, not in a later
    // request's check.
    vnp_x.XSync(d.dpy, False);
    vnp_x11_errors_clear();
  } else {
    xt->backdrops--;
  }
  free(b);
}
