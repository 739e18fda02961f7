// The tray on an X desktop: a StatusNotifierItem when a watcher takes it,
// else an icon window docked in the XEmbed tray of the screen, painted with
// the icon and reporting its button releases with their root positions.
// A new tray manager (its MANAGER message) counts as a new taskbar.
#include <cstdlib>
#include <cstring>

#include "desktop/shell_bus.h"
#include "desktop/x11.h"

namespace {

// Puts a window's icon in the tray by one of two routes. A set request goes to the session bus
// first, and only when that refuses is a small X window created and docked with the owner of the
// tray selection. Docked icons sit in a per-thread list, which later sets, removal and event
// handling search by host handle or X window. Image copies made at set time let Expose events
// repaint without the caller.
constexpr long kRequestDock = 0;
constexpr long kXembedVersion = 0, kXembedMapped = 1;
constexpr unsigned kIconSide = 22;  // asked for; the tray sizes it
constexpr long kIconEvents = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;

struct xembed_icon {
  vnp_hwnd hwnd;
  Window xid;
  uint32_t callback;
  // Owned copies, either of which may be null when the caller gave no such image; freed with the
  // icon.
  uint32_t* pixels[2];
  int32_t sizes[2];
  int32_t width, height;  // as the tray made it
  xembed_icon* next;
};
// Per thread, like the display connection the windows were made on, so an icon is found only from
// the thread that docked it.
constinit thread_local xembed_icon* t_icons = nullptr;

// A button's release and what the host would call it.
struct release {
  unsigned button;
  uint32_t note;
};
// Buttons absent here, such as the wheel's 4 and 5, post nothing.
constexpr release kReleases[] = {{1, VNP_NIN_SELECT}, {2, VNP_WM_MBUTTONUP}, {3, VNP_WM_CONTEXTMENU}};

vnp_x11_thread* thread_of(vnp_win* w) { return static_cast<vnp_x11_window*>(w->backend)->thread; }

xembed_icon* icon_of(vnp_hwnd hwnd) {
  for (xembed_icon* i = t_icons; i != nullptr; i = i->next)
    if (i->hwnd == hwnd) return i;
  return nullptr;
}

Window manager(vnp_x11_thread* xt) { return vnp_x.XGetSelectionOwner(xt->d.dpy, xt->d.atoms[VNP_A_NET_SYSTEM_TRAY_S]); }

// Both copies are made before the old ones are freed, so a failed allocation leaves the icon's
// pixels, sizes and callback as they were.
bool copy_images(xembed_icon* i, const vnp_tray_icon* icon) {
  uint32_t* pixels[2] = {};
  for (int k = 0; k < 2; k++) {
    const vnp_icon_image& im = icon->images[k];
    if (im.pixels == nullptr) continue;
    const size_t bytes = static_cast<size_t>(im.size) * static_cast<size_t>(im.size) * 4;
    pixels[k] = static_cast<uint32_t*>(malloc(bytes));
    if (pixels[k] == nullptr) {
      free(pixels[0]);
      return false;
    }
    memcpy(pixels[k], im.pixels, bytes);
  }
  for (int k = 0; k < 2; k++) {
    free(i->pixels[k]);
    i->pixels[k] = pixels[k];
    i->sizes[k] = icon->images[k].size;
  }
  i->callback = icon->callback;
  return true;
}

// The image nearest the window's size, drawn in runs of one colour over the
// tray's own background; transparent pixels show the tray.
void paint(vnp_x11_thread* xt, const xembed_icon& i) {
  // The second image is taken when the first is missing or both sides exceed 24: a 22 by 22 window
  // uses the first, a 32 by 32 one the second. With neither, the null check below returns.
  const int k = i.pixels[1] != nullptr && (i.pixels[0] == nullptr || (i.width > 24 && i.height > 24)) ? 1 : 0;
  const uint32_t* px = i.pixels[k];
  if (px == nullptr || i.width < 1 || i.height < 1) return;
  Display* dpy = xt->d.dpy;
  vnp_x.XClearWindow(dpy, i.xid);
  GC gc = vnp_x.XCreateGC(dpy, i.xid, 0, nullptr);
  const int32_t side = i.width < i.height ? i.width : i.height, s = i.sizes[k];
  // The icon is a centred square: in a 30 by 22 window side is 22, x0 is 4 and y0 is 0.
  const int32_t x0 = (i.width - side) / 2, y0 = (i.height - side) / 2;
  for (int32_t y = 0; y < side; y++) {
    const uint32_t* row = px + static_cast<size_t>(y * s / side) * static_cast<size_t>(s);
    for (int32_t x = 0; x < side;) {
      // Nearest-pixel scaling by integer division: with s 16 and side 22, columns 0 and 1 both
      // read source column 0 and column 2 reads column 1, so the first run is at least two pixels
      // wide.
      const uint32_t c = row[x * s / side];
      int32_t end = x + 1;
      while (end < side && row[end * s / side] == c) end++;
      // Only alpha 0 is skipped; a partly transparent pixel is drawn in its full colour, without
      // blending.
      if (c >> 24 != 0) {
        vnp_x.XSetForeground(dpy, gc, c & 0xFFFFFF);
        vnp_x.XFillRectangle(dpy, i.xid, gc, x0 + x, y0 + y, static_cast<unsigned>(end - x), 1);
      }
      x = end;
    }
  }
  vnp_x.XFreeGC(dpy, gc);
  vnp_x.XFlush(dpy);
}

// True means the request raised no X error, not that the tray has embedded the window.
bool dock(vnp_x11_thread* xt, const xembed_icon& i) {
  const Window m = manager(xt);
  if (m == None) return false;
  Display* dpy = xt->d.dpy;
  vnp_x11_errors_clear();
  vnp_x.XSelectInput(dpy, m, StructureNotifyMask);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = m;
  ev.xclient.message_type = xt->d.atoms[VNP_A__NET_SYSTEM_TRAY_OPCODE];
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = kRequestDock;
  ev.xclient.data.l[2] = static_cast<long>(i.xid);
  vnp_x.XSendEvent(dpy, m, False, NoEventMask, &ev);
  // Errors arrive asynchronously; the round trip brings in those of the requests above, such as a
  // manager window that has just vanished, before they are counted.
  vnp_x.XSync(dpy, False);
  return vnp_x11_errors() == 0;
}

bool xembed_set(vnp_win* w, const vnp_tray_icon* icon) {
  vnp_x11_thread* xt = thread_of(w);
  if (xt->d.lost.load()) return false;
  xembed_icon* i = icon_of(w->handle);
  if (i != nullptr) {
    // A new tray knows nothing of the icon: it is docked again.
    if (!copy_images(i, icon) || !dock(xt, *i)) return false;
    paint(xt, *i);
    return true;
  }
  if (manager(xt) == None) return false;
  // Zeroed memory matters: copy_images frees the old pixel pointers, which must be null on a new
  // icon.
  i = static_cast<xembed_icon*>(calloc(1, sizeof(xembed_icon)));
  if (i == nullptr || !copy_images(i, icon)) {
    free(i);
    return false;
  }
  Display* dpy = xt->d.dpy;
  XSetWindowAttributes a{};
  a.event_mask = kIconEvents;
  a.background_pixmap = ParentRelative;
  vnp_x11_errors_clear();
  i->xid = vnp_x.XCreateWindow(dpy, xt->d.root, 0, 0, kIconSide, kIconSide, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWEventMask | CWBackPixmap, &a);
  // Provisional until the first ConfigureNotify reports the real size. Nothing is painted here;
  // the first Expose does that.
  i->width = i->height = kIconSide;
  // The tray sizes an icon by what it asks for as its least size.
  XSizeHints hints{};
  hints.flags = PMinSize | PBaseSize;
  hints.min_width = hints.min_height = hints.base_width = hints.base_height = kIconSide;
  vnp_x.XSetWMNormalHints(dpy, i->xid, &hints);
  const long info[2] = {kXembedVersion, kXembedMapped};
  vnp_x.XChangeProperty(dpy, i->xid, xt->d.atoms[VNP_A__XEMBED_INFO], xt->d.atoms[VNP_A__XEMBED_INFO], 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(info), 2);
  i->hwnd = w->handle;
  if (vnp_x11_errors() != 0 || i->xid == None || !dock(xt, *i)) {
    if (i->xid != None) vnp_x.XDestroyWindow(dpy, i->xid);
    free(i->pixels[0]);
    free(i->pixels[1]);
    free(i);
    return false;
  }
  // Linked only once docked, so the failure path above can free the icon without unlinking it.
  i->next = t_icons;
  t_icons = i;
  return true;
}

}  // namespace

bool vnp_x11_tray_host(vnp_desk_thread* t) {
  vnp_x11_thread* xt = static_cast<vnp_x11_thread*>(t->backend);
  if (xt != nullptr && !xt->d.lost.load() && manager(xt) != None) return true;
  return vnp_sni_host();
}

bool vnp_x11_tray_set(vnp_win* w, const vnp_tray_icon* icon) {
  // An icon already docked stays with XEmbed even if a watcher has since appeared; otherwise the
  // window could have two icons.
  if (icon_of(w->handle) != nullptr) return xembed_set(w, icon);
  return vnp_sni_set(w, icon) || xembed_set(w, icon);
}

void vnp_x11_tray_remove(vnp_win* w) {
  if (vnp_sni_remove(w)) return;
  vnp_x11_thread* xt = thread_of(w);
  // Walking the links rather than the nodes lets the head be unlinked like any other entry.
  for (xembed_icon** p = &t_icons; *p != nullptr; p = &(*p)->next) {
    xembed_icon* i = *p;
    if (i->hwnd != w->handle) continue;
    *p = i->next;
    // With the connection lost there is no window to destroy, but the memory is still freed.
    if (!xt->d.lost.load()) {
      vnp_x.XDestroyWindow(xt->d.dpy, i->xid);
      vnp_x.XFlush(xt->d.dpy);
    }
    free(i->pixels[0]);
    free(i->pixels[1]);
    free(i);
    return;
  }
}

// None also for an icon shown through the bus, which has no X window here.
Window vnp_x11_tray_window(vnp_hwnd hwnd) {
  const xembed_icon* i = icon_of(hwnd);
  return i != nullptr ? i->xid : None;
}

// Goes over the bus whichever route holds the icon, so the window is not needed.
int64_t vnp_x11_notify(vnp_win*, const char16_t* title, const char16_t* body, uint32_t replaces) {
  return vnp_bus_notify(title, body, replaces);
}

// True tells the caller the event was consumed, including events of an icon window that need no
// action.
bool vnp_x11_tray_event(vnp_x11_thread* xt, const XEvent& ev) {
  const vnp_x11_display& d = xt->d;
  // The MANAGER message carries the acquired selection in its second long; those for other
  // selections fall through.
  if (ev.type == ClientMessage && ev.xclient.window == d.root && ev.xclient.message_type == d.atoms[VNP_A_MANAGER] &&
      static_cast<Atom>(ev.xclient.data.l[1]) == d.atoms[VNP_A_NET_SYSTEM_TRAY_S]) {
    vnp_shell_host_restarted();
    return true;
  }
  xembed_icon* i = t_icons;
  while (i != nullptr && i->xid != ev.xany.window) i = i->next;
  if (i == nullptr) return false;
  switch (ev.type) {
    case ConfigureNotify:
      i->width = ev.xconfigure.width;
      i->height = ev.xconfigure.height;
      break;
    case Expose:
      // Expose events come in batches counting down to 0; painting on the last redraws the whole
      // icon once.
      if (ev.xexpose.count == 0) paint(xt, *i);
      break;
    case ButtonRelease:
      for (const release& r : kReleases)
        if (r.button == ev.xbutton.button)
          vnp_post(i->hwnd, i->callback, static_cast<uint64_t>(vnp_make_lparam(ev.xbutton.x_root, ev.xbutton.y_root)),
                   int64_t{1} << 16 | r.note);
      break;
    default: break;
  }
  return true;
}
