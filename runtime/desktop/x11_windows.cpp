// The X backend's threads and windows: a display per window-owning thread,
// top-level windows with the properties window managers read, show states
// asked of the window manager, translucency under a compositor, and moving
// by the window manager.
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/poll.h"
#include "platform/process.h"
#include "desktop/atspi.h"
#include "desktop/x11.h"
#include "platform/dl.h"
#include "platform/session_bus.h"

namespace {

// How long a window manager may take to do what it was asked.  A wait ends
// at its answer, which a live manager gives in milliseconds on a calm
// desktop, but one busy with a login's worth of programs starting (or a
// machine loaded several times over) answers after a second or more; a
// shorter bound would return the state from before the manager's answer.
// The bound is met only by a manager that ignores the request.
constexpr int64_t kWmWaitMs = 5000;
constexpr char kClassName[] = "VeltGuiWnd";
constexpr long kWindowEvents = ExposureMask | StructureNotifyMask | PropertyChangeMask | KeyPressMask | KeyReleaseMask |
                               ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask |
                               LeaveWindowMask | FocusChangeMask | VisibilityChangeMask;
// _NET_WM_STATE's actions and _NET_WM_MOVERESIZE's move.
constexpr long kStateRemove = 0, kStateAdd = 1;
constexpr long kMoveResizeMove = 8;
constexpr long kSourceApplication = 1;
// _MOTIF_WM_HINTS: flags (decorations given), functions, decorations (none).
constexpr long kMotifDecorations = 2;
constexpr int32_t kNoMaximum = INT32_MAX / 4;

vnp_x11_thread* thread_of(vnp_desk_thread* t) { return static_cast<vnp_x11_thread*>(t->backend); }
vnp_x11_window* window_of(vnp_win* w) { return static_cast<vnp_x11_window*>(w->backend); }
bool usable(const vnp_x11_thread* xt) { return xt != nullptr && !xt->d.lost.load(); }

void set_atoms(vnp_x11_thread* xt, Window w, vnp_x11_atom property, const Atom* values, int n) {
  vnp_x.XChangeProperty(xt->d.dpy, w, xt->d.atoms[property], XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values), n);
}

void set_cardinals(vnp_x11_thread* xt, Window w, Atom property, Atom type, const long* values, int n) {
  vnp_x.XChangeProperty(xt->d.dpy, w, property, type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values), n);
}

void publish_title(vnp_x11_window* xw, const char16_t* title) {
  char* t = vnp_utf8_from_utf16(title);
  if (t == nullptr) return;
  if (xw->title != nullptr && strcmp(xw->title, t) == 0) {
    free(t);
    return;
  }
  free(xw->title);
  xw->title = t;
  vnp_x11_thread* xt = xw->thread;
  const Atom utf8 = xt->d.atoms[VNP_A_UTF8_STRING];
  const auto* bytes = reinterpret_cast<const unsigned char*>(t);
  const int n = static_cast<int>(strlen(t));
  vnp_x.XChangeProperty(xt->d.dpy, xw->xid, xt->d.atoms[VNP_A__NET_WM_NAME], utf8, 8, PropModeReplace, bytes, n);
  vnp_x.XChangeProperty(xt->d.dpy, xw->xid, XA_WM_NAME, utf8, 8, PropModeReplace, bytes, n);
}

// The client area's size limits from the window's outer ones (the frame
// they were made with is the one the window manager gave it); 0 for none.
void client_limits(const vnp_x11_window* xw, vnp_point* min, vnp_point* max) {
  const vnp_win* w = xw->win;
  const int32_t fw = xw->frame.left + xw->frame.right, fh = xw->frame.top + xw->frame.bottom;
  *min = {w->min_track.x - fw > 1 ? w->min_track.x - fw : 0, w->min_track.y - fh > 1 ? w->min_track.y - fh : 0};
  *max = {w->max_track.x >= kNoMaximum ? 0 : w->max_track.x - fw,
          w->max_track.y >= kNoMaximum ? 0 : w->max_track.y - fh};
}

// The limits, and where the window goes: the position names the client
// area itself (static gravity), as the message system's rectangles do.
void publish_size_hints(vnp_x11_window* xw) {
  vnp_point min, max;
  client_limits(xw, &min, &max);
  XSizeHints h{};
  h.flags = USPosition | PWinGravity;
  h.win_gravity = StaticGravity;
  h.x = xw->client.left;
  h.y = xw->client.top;
  if (min.x > 0 || min.y > 0) {
    h.flags |= PMinSize;
    h.min_width = min.x > 0 ? min.x : 1;
    h.min_height = min.y > 0 ? min.y : 1;
  }
  if (max.x > 0 || max.y > 0) {
    h.flags |= PMaxSize;
    h.max_width = max.x > 0 ? max.x : kNoMaximum;
    h.max_height = max.y > 0 ? max.y : kNoMaximum;
  }
  vnp_x.XSetWMNormalHints(xw->thread->d.dpy, xw->xid, &h);
  xw->min_size = min;
  xw->max_size = max;
}

// The conventions' states of a window not yet mapped go in its property.
void publish_initial_state(vnp_x11_window* xw, uint32_t ex_style) {
  Atom states[4];
  int n = 0;
  if (ex_style & VNP_WS_EX_TOPMOST) states[n++] = xw->thread->d.atoms[VNP_A__NET_WM_STATE_ABOVE];
  if (ex_style & VNP_WS_EX_DLGMODALFRAME) states[n++] = xw->thread->d.atoms[VNP_A__NET_WM_STATE_MODAL];
  if (ex_style & VNP_WS_EX_TOOLWINDOW) {
    states[n++] = xw->thread->d.atoms[VNP_A__NET_WM_STATE_SKIP_TASKBAR];
    states[n++] = xw->thread->d.atoms[VNP_A__NET_WM_STATE_SKIP_PAGER];
  }
  set_atoms(xw->thread, xw->xid, VNP_A__NET_WM_STATE, states, n);
}

void publish_owner(vnp_x11_window* xw, vnp_hwnd owner) {
  vnp_x11_thread* xt = xw->thread;
  vnp_win* o = owner != 0 ? vnp_desk_find(owner) : nullptr;
  if (o != nullptr && o->backend != nullptr)
    vnp_x.XSetTransientForHint(xt->d.dpy, xw->xid, window_of(o)->xid);
  else
    vnp_x.XDeleteProperty(xt->d.dpy, xw->xid, XA_WM_TRANSIENT_FOR);
  xw->owner = owner;
}

bool is_mapped(vnp_x11_window* xw, void*) { return xw->mapped; }

// The X window a window asks for: its client area with the menu bar strip
// above it, inside the window manager's frame.
vnp_rect x_window_rect(const vnp_win* w) {
  return {w->rect.left + w->insets.left, w->rect.top + w->insets.top - w->bar, w->rect.right - w->insets.right,
          w->rect.bottom - w->insets.bottom};
}

vnp_x11_screen screen() {
  vnp_x11_screen s{};
  vnp_x11_screen_read(&s);
  return s;
}

// ---- The backend ----

bool x_thread_open(vnp_desk_thread* t) {
  auto* xt = static_cast<vnp_x11_thread*>(calloc(1, sizeof(vnp_x11_thread)));
  if (xt == nullptr) return false;
  if (!vnp_x11_display_open(&xt->d)) {
    free(xt);
    return false;
  }
  xt->t = t;
  vnp_x11_display& d = xt->d;
  // The root tells of the screen, DPI and work area; the two selections of
  // the compositor and the settings daemon tell when they come and go.
  vnp_x11_root_events(xt);
  if (d.randr15) vnp_x.XRRSelectInput(d.dpy, d.root, RRScreenChangeNotifyMask);
  if (d.fixes) {
    const unsigned long mask = XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                               XFixesSelectionClientCloseNotifyMask;
    vnp_x.XFixesSelectSelectionInput(d.dpy, d.root, d.atoms[VNP_A_NET_WM_CM_S], mask);
    vnp_x.XFixesSelectSelectionInput(d.dpy, d.root, d.atoms[VNP_A_XSETTINGS_S], mask);
  }
  xt->xsettings_owner = vnp_x.XGetSelectionOwner(d.dpy, d.atoms[VNP_A_XSETTINGS_S]);
  if (xt->xsettings_owner != None) vnp_x.XSelectInput(d.dpy, xt->xsettings_owner, PropertyChangeMask);
  xt->compositor = vnp_x.XGetSelectionOwner(d.dpy, d.atoms[VNP_A_NET_WM_CM_S]) != None;
  // A held key repeats as presses alone, so a release is a release.
  Bool detectable = False;
  vnp_x.XkbSetDetectableAutoRepeat(d.dpy, True, &detectable);
  vnp_x.XSetLocaleModifiers("");
  xt->im = vnp_x.XOpenIM(d.dpy, nullptr, nullptr, nullptr);
  int major = 2, minor = 2;
  if (d.xi_opcode >= 0 && vnp_x.XIQueryVersion(d.dpy, &major, &minor) == Success && (major > 2 || minor >= 2)) {
    int n = 0;
    XIDeviceInfo* devices = vnp_x.XIQueryDevice(d.dpy, XIAllDevices, &n);
    for (int i = 0; i < n && !xt->touch_device; i++)
      for (int c = 0; c < devices[i].num_classes; c++)
        if (devices[i].classes[c]->type == XITouchClass) xt->touch_device = true;
    if (devices != nullptr) vnp_x.XIFreeDeviceInfo(devices);
  }
  xt->dpi = screen().dpi;
  t->backend = xt;
  vnp_bus_on_settings_changed([](void* arg) { vnp_x11_settings_changed(static_cast<vnp_x11_thread*>(arg)); }, xt);
  return true;
}

}  // namespace

void vnp_x11_root_events(vnp_x11_thread* xt) {
  const long watched = xt->backdrops > 0 ? SubstructureNotifyMask : NoEventMask;
  vnp_x.XSelectInput(xt->d.dpy, xt->d.root, PropertyChangeMask | StructureNotifyMask | watched);
}

namespace {

int x_thread_fds(vnp_desk_thread* t, int64_t* fds, uint32_t* interest, int max) {
  vnp_x11_thread* xt = thread_of(t);
  int n = 0;
  if (usable(xt) && n < max) {
    fds[n] = ConnectionNumber(xt->d.dpy);
    interest[n++] = 1;  // readable
  }
  n += vnp_bus_fds(fds + n, interest + n, max - n);
  return n + vnp_atspi_fds(fds + n, interest + n, max - n);
}

// Xlib takes the events it meets while it waits for a reply into its own
// queue, and a later poll of the socket does not see them.
bool x_input_held(vnp_desk_thread* t) {
  vnp_x11_thread* xt = thread_of(t);
  return usable(xt) && vnp_x.XPending(xt->d.dpy) > 0;
}

void x_fetch(vnp_desk_thread* t) {
  vnp_x11_read_events(thread_of(t));
  vnp_bus_dispatch();
  vnp_atspi_dispatch();
}

bool x_window_create(vnp_win* w) {
  vnp_x11_thread* xt = thread_of(w->thread);
  if (!usable(xt)) return false;
  auto* xw = static_cast<vnp_x11_window*>(calloc(1, sizeof(vnp_x11_window)));
  if (xw == nullptr) return false;
  Display* dpy = xt->d.dpy;
  xw->win = w;
  xw->thread = xt;
  xw->client = x_window_rect(w);
  const int cw = xw->client.right - xw->client.left, ch = xw->client.bottom - xw->client.top;
  // Popup windows (the overlay) may become translucent: they get the
  // 32-bit visual when the server offers one.
  const bool popup = (w->style & VNP_WS_POPUP) != 0 && (w->ex_style & VNP_WS_EX_POPUP_MENU) == 0;
  xw->argb = popup && xt->d.argb_visual != nullptr;
  XSetWindowAttributes a{};
  unsigned long mask = CWEventMask | CWBackPixmap | CWBorderPixel | CWBitGravity;
  a.event_mask = kWindowEvents;
  a.background_pixmap = None;  // no clearing before our paint: no flicker
  a.border_pixel = 0;
  a.bit_gravity = NorthWestGravity;
  // A popup menu is placed and stacked by us alone, as menus are.
  if (w->ex_style & VNP_WS_EX_POPUP_MENU) {
    a.override_redirect = True;
    mask |= CWOverrideRedirect;
  }
  Visual* visual = CopyFromParent;
  int depth = CopyFromParent;
  if (xw->argb) {
    visual = xt->d.argb_visual;
    depth = 32;
    xw->colormap = vnp_x.XCreateColormap(dpy, xt->d.root, visual, AllocNone);
    a.colormap = xw->colormap;
    mask |= CWColormap;
  }
  vnp_x11_errors_clear();
  xw->xid =
      vnp_x.XCreateWindow(dpy, xt->d.root, xw->client.left, xw->client.top, static_cast<unsigned>(cw > 0 ? cw : 1),
                          static_cast<unsigned>(ch > 0 ? ch : 1), 0, depth, InputOutput, visual, mask, &a);
  xw->parent = xt->d.root;
  xw->show = VNP_SHOW_NORMAL;
  w->backend = xw;

  char buf[4096];
  XClassHint cls{const_cast<char*>(vnp_shell_program_name(buf, sizeof buf)), const_cast<char*>(kClassName)};
  vnp_x.XSetClassHint(dpy, xw->xid, &cls);
  Atom protocols[] = {xt->d.atoms[VNP_A_WM_DELETE_WINDOW], xt->d.atoms[VNP_A__NET_WM_PING]};
  vnp_x.XSetWMProtocols(dpy, xw->xid, protocols, 2);
  const long pid = static_cast<long>(vnp_process_id());
  set_cardinals(xt, xw->xid, xt->d.atoms[VNP_A__NET_WM_PID], XA_CARDINAL, &pid, 1);
  const bool no_activate = (w->ex_style & VNP_WS_EX_NOACTIVATE) != 0;
  XWMHints hints{};
  hints.flags = InputHint | StateHint;
  hints.input = no_activate ? False : True;
  hints.initial_state = NormalState;
  vnp_x.XSetWMHints(dpy, xw->xid, &hints);
  const Atom type = xt->d.atoms[(w->ex_style & VNP_WS_EX_DLGMODALFRAME) ? VNP_A__NET_WM_WINDOW_TYPE_DIALOG
                                : (w->ex_style & VNP_WS_EX_TOOLWINDOW) ? VNP_A__NET_WM_WINDOW_TYPE_UTILITY
                                                                       : VNP_A__NET_WM_WINDOW_TYPE_NORMAL];
  set_atoms(xt, xw->xid, VNP_A__NET_WM_WINDOW_TYPE, &type, 1);
  if (popup) {
    const long motif[5] = {kMotifDecorations, 0, 0, 0, 0};
    set_cardinals(xt, xw->xid, xt->d.atoms[VNP_A__MOTIF_WM_HINTS], xt->d.atoms[VNP_A__MOTIF_WM_HINTS], motif, 5);
  }
  if (no_activate) {
    const long never = 0;  // showing it must not take the focus
    set_cardinals(xt, xw->xid, xt->d.atoms[VNP_A__NET_WM_USER_TIME], XA_CARDINAL, &never, 1);
  }
  publish_initial_state(xw, w->ex_style);
  xw->ex_style = w->ex_style;
  publish_size_hints(xw);
  publish_title(xw, w->title);
  if (w->owner != 0) publish_owner(xw, w->owner);
  vnp_x11_ic_create(xw);
  vnp_x.XSync(dpy, False);
  if (vnp_x11_errors() != 0 || xw->xid == None) {
    w->backend = nullptr;
    if (xw->xid != None) vnp_x.XDestroyWindow(dpy, xw->xid);
    if (xw->colormap != 0) vnp_x.XFreeColormap(dpy, xw->colormap);
    free(xw->title);
    free(xw);
    return false;
  }
  xw->next = xt->windows;
  xt->windows = xw;
  vnp_atspi_window_created(w->handle);
  return true;
}

void x_window_sync(vnp_win* w) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_thread* xt = xw->thread;
  if (!usable(xt)) return;
  Display* dpy = xt->d.dpy;
  publish_title(xw, w->title);
  if (w->owner != xw->owner) publish_owner(xw, w->owner);
  const uint32_t topmost = w->ex_style & VNP_WS_EX_TOPMOST;
  if (topmost != (xw->ex_style & VNP_WS_EX_TOPMOST))
    vnp_x11_root_message(xt, xw->xid, xt->d.atoms[VNP_A__NET_WM_STATE], topmost ? kStateAdd : kStateRemove,
                         static_cast<long>(xt->d.atoms[VNP_A__NET_WM_STATE_ABOVE]), 0, kSourceApplication, 0);
  xw->ex_style = w->ex_style;
  vnp_point min, max;
  client_limits(xw, &min, &max);
  if (min.x != xw->min_size.x || min.y != xw->min_size.y || max.x != xw->max_size.x || max.y != xw->max_size.y)
    publish_size_hints(xw);
  if (w->touch && !xw->touch && xt->touch_device) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_TouchBegin);
    XISetMask(bits, XI_TouchUpdate);
    XISetMask(bits, XI_TouchEnd);
    XIEventMask m{XIAllMasterDevices, sizeof bits, bits};
    vnp_x.XISelectEvents(dpy, xw->xid, &m, 1);
    xw->touch = true;
  }
  // Geometry is the window manager's while it minimises or maximises.
  const vnp_rect want = x_window_rect(w);
  if (w->show == VNP_SHOW_NORMAL && xw->show == VNP_SHOW_NORMAL && want.right > want.left && want.bottom > want.top &&
      (want.left != xw->client.left || want.top != xw->client.top || want.right != xw->client.right ||
       want.bottom != xw->client.bottom)) {
    vnp_x.XMoveResizeWindow(dpy, xw->xid, want.left, want.top, static_cast<unsigned>(want.right - want.left),
                            static_cast<unsigned>(want.bottom - want.top));
    // A window manager yet to take the window places it by its hints.
    if (!xw->shown) {
      xw->client = want;
      publish_size_hints(xw);
    }
  }
  if (w->visible && !xw->shown) {
    xw->shown = true;
    vnp_x.XMapWindow(dpy, xw->xid);
    // Shown means on the screen, as a show is on the classic desktop: the
    // window manager maps it in its own time.
    vnp_x11_wait_until(xt, is_mapped, xw, nullptr, kWmWaitMs);
  } else if (!w->visible && xw->shown) {
    xw->shown = false;
    vnp_x.XUnmapWindow(dpy, xw->xid);
    // Withdrawn, as the conventions ask: the window manager hears it too.
    XEvent ev{};
    ev.xunmap.type = UnmapNotify;
    ev.xunmap.event = xt->d.root;
    ev.xunmap.window = xw->xid;
    vnp_x.XSendEvent(dpy, xt->d.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }
  vnp_x.XFlush(dpy);
}

void x_window_destroy(vnp_win* w) {
  vnp_atspi_window_destroyed(w->handle);
  vnp_x11_window* xw = window_of(w);
  vnp_x11_thread* xt = xw->thread;
  for (vnp_x11_window** p = &xt->windows; *p != nullptr; p = &(*p)->next) {
    if (*p == xw) {
      *p = xw->next;
      break;
    }
  }
  vnp_x11_drop_accept(w, false);
  vnp_x11_backdrop_end(xw);
  // The selection's window and the drag go with the thread's last window.
  if (xt->windows == nullptr) {
    vnp_x11_clipboard_close(xt);
    vnp_x11_drop_close(xt);
  }
  // Our side's memory goes in any case; a lost server hears nothing more.
  vnp_x11_images_free(xw);
  for (vnp_x11_image& im : xw->surfaces) vnp_x11_image_release(xt, &im);
  if (xw->gc != nullptr) vnp_x.XFreeGC(xt->d.dpy, xw->gc);
  if (xw->ic != nullptr) vnp_x.XDestroyIC(xw->ic);
  if (usable(xt)) {
    if (xw->present_events != nullptr)
      vnp_x.xcb_unregister_for_special_event(vnp_x.XGetXCBConnection(xt->d.dpy), xw->present_events);
    vnp_x.XDestroyWindow(xt->d.dpy, xw->xid);
    if (xw->colormap != 0) vnp_x.XFreeColormap(xt->d.dpy, xw->colormap);
    vnp_x.XFlush(xt->d.dpy);
  }
  free(xw->title);
  free(xw);
  w->backend = nullptr;
}

// The message system made the window the active one: the window manager is
// asked for the focus, or, without one, it is taken.
void x_activate(vnp_win* w) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_thread* xt = xw->thread;
  if (!usable(xt) || !xw->mapped) return;
  if (screen().wm)
    vnp_x11_root_message(xt, xw->xid, xt->d.atoms[VNP_A__NET_ACTIVE_WINDOW], kSourceApplication, CurrentTime, 0, 0, 0);
  else
    vnp_x.XSetInputFocus(xt->d.dpy, xw->xid, RevertToParent, CurrentTime);
  vnp_x.XFlush(xt->d.dpy);
}

// Pointer input stays with a window while a button is down (the server's
// own grab), which is all the capture asks.
void x_capture(vnp_win*) {}

void read_pointer(vnp_x11_display* d, void* arg) {
  auto* p = static_cast<vnp_point*>(arg);
  Window root, child;
  int x, y, wx, wy;
  unsigned int mask;
  if (vnp_x.XQueryPointer(d->dpy, d->root, &root, &child, &x, &y, &wx, &wy, &mask)) *p = {x, y};
}

bool x_cursor_pos(vnp_point* p) {
  vnp_point at{INT32_MIN, INT32_MIN};
  if (!vnp_x11_shared(read_pointer, &at) || at.x == INT32_MIN) return false;
  *p = at;
  return true;
}

int x_monitors(vnp_monitor* out, int max) {
  vnp_x11_screen s{};
  if (!vnp_x11_screen_read(&s)) return 0;
  int n = s.count < max ? s.count : max;
  for (int i = 0; i < n; i++) out[i] = s.monitors[i];
  return n;
}

int32_t x_system_dpi() {
  vnp_x11_screen s{};
  return vnp_x11_screen_read(&s) ? s.dpi : 96;
}

void read_settings(vnp_x11_display* d, void* arg) { vnp_x11_settings_read(d, static_cast<vnp_desktop_settings*>(arg)); }

// The desktop portal knows dark and high contrast best; the server's
// settings daemon (the theme's name) answers where there is no portal.
bool x_settings(vnp_desktop_settings* out) {
  if (!vnp_x11_shared(read_settings, out)) return false;
  uint32_t scheme = 0;
  if (vnp_bus_portal_setting_u32("org.freedesktop.appearance", "color-scheme", &scheme)) out->dark = scheme == 1;
  bool contrast = false;
  if (vnp_bus_portal_setting_bool("org.gnome.desktop.a11y.interface", "high-contrast", &contrast))
    out->high_contrast = contrast;
  return true;
}

// Decorated windows get the frame the window manager last put around one;
// before it framed any, and without one, none.
bool x_frame(uint32_t, uint32_t, int32_t, vnp_rect* insets) {
  *insets = screen().frame;
  return true;
}

int32_t x_show_state(vnp_win* w, int32_t show) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_thread* xt = xw->thread;
  // Nothing minimises or maximises a window without a window manager.
  if (!usable(xt) || !screen().wm) return xw->show;
  const vnp_x11_display& d = xt->d;
  const int32_t from = xw->show;
  if (show == VNP_SHOW_MINIMIZED) {
    vnp_x.XIconifyWindow(d.dpy, xw->xid, d.screen);
  } else if (from == VNP_SHOW_MINIMIZED && show == VNP_SHOW_NORMAL) {
    // Restoring a minimised window brings back what it was before, as on
    // the classic desktop: activating it is how the conventions ask.
    vnp_x11_root_message(xt, xw->xid, d.atoms[VNP_A__NET_ACTIVE_WINDOW], kSourceApplication, CurrentTime, 0, 0, 0);
  } else {
    if (from == VNP_SHOW_MINIMIZED)
      vnp_x11_root_message(xt, xw->xid, d.atoms[VNP_A__NET_ACTIVE_WINDOW], kSourceApplication, CurrentTime, 0, 0, 0);
    vnp_x11_root_message(xt, xw->xid, d.atoms[VNP_A__NET_WM_STATE],
                         show == VNP_SHOW_MAXIMIZED ? kStateAdd : kStateRemove,
                         static_cast<long>(d.atoms[VNP_A__NET_WM_STATE_MAXIMIZED_VERT]),
                         static_cast<long>(d.atoms[VNP_A__NET_WM_STATE_MAXIMIZED_HORZ]), kSourceApplication, 0);
  }
  vnp_x.XFlush(d.dpy);
  struct want {
    int32_t from, to;
  } wanted{from, show};
  vnp_x11_wait_until(
      xt,
      [](vnp_x11_window* x, void* arg) {
        const auto* w2 = static_cast<const want*>(arg);
        // Leaving the minimised state is the answer to a restore.
        return x->show == w2->to ||
               (w2->from == VNP_SHOW_MINIMIZED && w2->to == VNP_SHOW_NORMAL && x->show != VNP_SHOW_MINIMIZED);
      },
      xw, &wanted, kWmWaitMs);
  return xw->show;
}

// Translucency needs the 32-bit visual and a compositing manager to blend it.
bool x_set_layered(vnp_win* w, bool on) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_thread* xt = xw->thread;
  if (on) {
    if (!usable(xt) || !xw->argb) return false;
    xt->compositor = vnp_x.XGetSelectionOwner(xt->d.dpy, xt->d.atoms[VNP_A_NET_WM_CM_S]) != None;
    if (!xt->compositor) return false;
  }
  // Only translucent windows show what lies behind them.
  if (!on) vnp_x11_backdrop_end(xw);
  xw->layered = on;
  return true;
}

// A window manager that moves windows for their clients takes the drag
// from the press on; the pointer's own grab must end first.
bool x_begin_move(vnp_win* w, vnp_point at) {
  vnp_x11_window* xw = window_of(w);
  vnp_x11_thread* xt = xw->thread;
  if (!usable(xt) || !screen().move_resize) return false;
  vnp_x.XUngrabPointer(xt->d.dpy, CurrentTime);
  vnp_x11_root_message(xt, xw->xid, xt->d.atoms[VNP_A__NET_WM_MOVERESIZE], at.x, at.y, kMoveResizeMove, Button1,
                       kSourceApplication);
  vnp_x.XFlush(xt->d.dpy);
  xw->wm_moving = true;
  return true;
}

bool x_screen_read(const vnp_rect& r, uint32_t* out) { return vnp_x11_screen_capture(r, out); }

}  // namespace


const vnp_desktop_backend vnp_x11_backend = {
    .name = "x11",
    .thread_open = x_thread_open,
    .thread_fds = x_thread_fds,
    .input_held = x_input_held,
    .fetch = x_fetch,
    .window_create = x_window_create,
    .window_sync = x_window_sync,
    .window_destroy = x_window_destroy,
    .activate = x_activate,
    .capture = x_capture,
    .present = vnp_x11_present,
    .cursor_pos = x_cursor_pos,
    .monitors = x_monitors,
    .system_dpi = x_system_dpi,
    .settings = x_settings,
    .fails = nullptr,
    .frame = x_frame,
    .show_state = x_show_state,
    .set_layered = x_set_layered,
    .begin_move = x_begin_move,
    .vsync = vnp_x11_vsync,
    .screen_read = x_screen_read,
    .screen_read_changed = vnp_x11_backdrop_read,
    .surface_alloc = vnp_x11_surface_alloc,
    .surface_free = vnp_x11_surface_free,
    .native = vnp_x11_native,
    .popup_grab = vnp_x11_popup_grab,
    .set_icons = vnp_x11_set_icons,
    .tray_host = vnp_x11_tray_host,
    .tray_set = vnp_x11_tray_set,
    .tray_remove = vnp_x11_tray_remove,
    .notify = vnp_x11_notify,
    .menu_strip = true,
    .bar_present = vnp_x11_bar_present,
    .clipboard_read = vnp_x11_clipboard_read,
    .clipboard_write = vnp_x11_clipboard_write,
    .clipboard_write_rtf = vnp_x11_clipboard_write_rtf,
    .clipboard_read_rtf = vnp_x11_clipboard_read_rtf,
    .drop_accept = vnp_x11_drop_accept,
};

vnp_x11_thread* vnp_x11_self() {
  vnp_desk_thread* t = vnp_desk_self(false);
  return t != nullptr && vnp_desk_backend() == &vnp_x11_backend ? thread_of(t) : nullptr;
}

vnp_x11_window* vnp_x11_find(vnp_x11_thread* xt, Window xid) {
  for (vnp_x11_window* xw = xt->windows; xw != nullptr; xw = xw->next)
    if (xw->xid == xid) return xw;
  return nullptr;
}

void vnp_x11_root_message(vnp_x11_thread* xt, Window about, Atom type, long a, long b, long c, long d, long e) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = about;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = a;
  ev.xclient.data.l[1] = b;
  ev.xclient.data.l[2] = c;
  ev.xclient.data.l[3] = d;
  ev.xclient.data.l[4] = e;
  vnp_x.XSendEvent(xt->d.dpy, xt->d.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

bool vnp_x11_wait_until(vnp_x11_thread* xt, bool (*done)(vnp_x11_window*, void*), vnp_x11_window* xw, void* arg,
                        int64_t ms) {
  const int64_t deadline = vnp_tick_ms() + ms;
  for (;;) {
    vnp_x11_read_events(xt);
    if (done(xw, arg)) return true;
    const int64_t left = deadline - vnp_tick_ms();
    if (!usable(xt) || left <= 0) return false;
    vnp_poll_readable(ConnectionNumber(xt->d.dpy), left);
  }
}

int32_t vnp_x11_read_show(vnp_x11_window* xw) {
  vnp_x11_display* d = &xw->thread->d;
  long state[2] = {0, 0};
  const Atom wm_state = d->atoms[VNP_A_WM_STATE];
  if (vnp_x11_property_cardinals(d, xw->xid, wm_state, wm_state, state, 2) >= 1 && state[0] == IconicState)
    return VNP_SHOW_MINIMIZED;
  long atoms[32];
  int n = vnp_x11_property_cardinals(d, xw->xid, d->atoms[VNP_A__NET_WM_STATE], XA_ATOM, atoms, 32);
  bool vert = false, horz = false;
  for (int i = 0; i < n; i++) {
    const Atom a = static_cast<Atom>(atoms[i]);
    if (a == d->atoms[VNP_A__NET_WM_STATE_HIDDEN]) return VNP_SHOW_MINIMIZED;
    vert = vert || a == d->atoms[VNP_A__NET_WM_STATE_MAXIMIZED_VERT];
    horz = horz || a == d->atoms[VNP_A__NET_WM_STATE_MAXIMIZED_HORZ];
  }
  return vert && horz ? VNP_SHOW_MAXIMIZED : VNP_SHOW_NORMAL;
}
