// X events into the thread's queue: input as raw entries the message system
// finishes, the window manager's moves, sizes and states, exposure, the
// close box and ping, and changes of the screen, DPI and settings.  Nothing
// here calls a window procedure: it only queues and invalidates.
#include <cstring>

#include "core/utf.h"
#include "desktop/menu.h"
#include "desktop/x11.h"

namespace {

// X buttons by number: 1 left, 2 middle, 3 right, 4 to 7 the wheels,
// 8 and 9 back and forward.
struct button_map {
  int32_t kind;   // VNP_PTR_*: the button itself, or a wheel
  int32_t value;  // the message system's button, or the wheel's delta
};
constexpr int32_t kNotch = 120;
const button_map kButtons[] = {
    {VNP_PTR_DOWN, 1},        {VNP_PTR_DOWN, 3},        {VNP_PTR_DOWN, 2},
    {VNP_PTR_WHEEL, kNotch},  {VNP_PTR_WHEEL, -kNotch}, {VNP_PTR_HWHEEL, -kNotch},
    {VNP_PTR_HWHEEL, kNotch}, {VNP_PTR_DOWN, 4},        {VNP_PTR_DOWN, 5},
};

vnp_queued raw(vnp_x11_window* xw, uint32_t kind, int32_t a = 0, int32_t b = 0, int32_t c = 0) {
  vnp_queued q{};
  q.msg.hwnd = xw->win->handle;
  q.msg.time = vnp_desk_now();
  q.raw = kind;
  q.a = a;
  q.b = b;
  q.c = c;
  return q;
}

void queue(vnp_x11_window* xw, const vnp_queued& q) { vnp_desk_enqueue(xw->thread->t, q); }

void queue_all(vnp_x11_thread* xt, uint32_t kind) {
  for (vnp_x11_window* xw = xt->windows; xw != nullptr; xw = xw->next) queue(xw, raw(xw, kind));
}

// Where the window is now, as the desktop's rectangles say it: the client
// area with the window manager's frame around it.
void queue_place(vnp_x11_window* xw) {
  vnp_queued q = raw(xw, VNP_RAW_PLACE, xw->show, 0, 1);
  q.rect = {xw->client.left - xw->frame.left, xw->client.top - xw->frame.top, xw->client.right + xw->frame.right,
            xw->client.bottom + xw->frame.bottom};
  q.insets = xw->frame;
  queue(xw, q);
}

void place(vnp_x11_window* xw, int x, int y, int width, int height) {
  const vnp_rect now{x, y, x + width, y + height};
  if (memcmp(&now, &xw->client, sizeof now) == 0) return;
  xw->client = now;
  queue_place(xw);
}

// Where the client area is on the root now, asked of the server.  The
// window manager moves its frame, not the window inside, and tells the
// client of the move (ICCCM 4.1.5) only when it chooses to: the server's
// answer is the one that holds.
void follow(vnp_x11_window* xw, int width, int height) {
  vnp_x11_display& d = xw->thread->d;
  int x, y;
  Window child;
  if (!vnp_x.XTranslateCoordinates(d.dpy, xw->xid, d.root, 0, 0, &x, &y, &child))
    x = xw->client.left, y = xw->client.top;
  place(xw, x, y, width, height);
}

// The same size, wherever the frame went.
void follow_frame(vnp_x11_window* xw) {
  follow(xw, xw->client.right - xw->client.left, xw->client.bottom - xw->client.top);
}

// The last of the window's notices already read: the server is asked where
// it is once for a run of them (a window manager's animation sends many).
XConfigureEvent latest(vnp_x11_display& d, const XConfigureEvent& e) {
  XEvent later;
  XConfigureEvent last = e;
  while (vnp_x.XCheckTypedWindowEvent(d.dpy, e.window, ConfigureNotify, &later)) last = later.xconfigure;
  return last;
}

void on_configure(vnp_x11_window* xw, const XConfigureEvent& e) {
  // A window straight on the root is told its root position, and so is one
  // in a frame by the window manager's own notice (ICCCM 4.1.5) when that
  // is its latest word; real notices inside a frame give the place in the
  // frame, so the server is asked.
  if (xw->parent == xw->thread->d.root) return place(xw, e.x, e.y, e.width, e.height);
  const XConfigureEvent last = latest(xw->thread->d, e);
  if (last.send_event) return place(xw, last.x, last.y, last.width, last.height);
  follow(xw, last.width, last.height);
}

// The frame's outermost window: the one whose moves move the window.
Window outermost(vnp_x11_window* xw) {
  vnp_x11_display& d = xw->thread->d;
  Window w = xw->parent;
  while (w != d.root && w != None) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!vnp_x.XQueryTree(d.dpy, w, &root, &parent, &children, &n)) return None;
    if (children != nullptr) vnp_x.XFree(children);
    if (parent == d.root) return w;
    w = parent;
  }
  return None;
}

// Taken into a frame (or given back to the root): the frame's moves are
// watched from now on, so that no move after this reading goes unheard.
void on_reparent(vnp_x11_window* xw, const XReparentEvent& e) {
  vnp_x11_display& d = xw->thread->d;
  xw->parent = e.parent;
  const Window outer = outermost(xw);
  if (outer != xw->outer) {
    if (xw->outer != None) vnp_x.XSelectInput(d.dpy, xw->outer, NoEventMask);  // gone already or not
    if (outer != None) vnp_x.XSelectInput(d.dpy, outer, StructureNotifyMask);
    xw->outer = outer;
  }
  follow_frame(xw);
}

// The window whose frame this is.
vnp_x11_window* framed(vnp_x11_thread* xt, Window frame) {
  for (vnp_x11_window* xw = xt->windows; xw != nullptr; xw = xw->next)
    if (xw->outer == frame) return xw;
  return nullptr;
}

void on_frame(vnp_x11_window* xw) {
  vnp_x11_display& d = xw->thread->d;
  long e[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (vnp_x11_property_cardinals(&d, xw->xid, d.atoms[VNP_A__NET_FRAME_EXTENTS], XA_CARDINAL, e, 4) != 4) return;
  const vnp_rect frame{static_cast<int32_t>(e[0]), static_cast<int32_t>(e[2]), static_cast<int32_t>(e[1]),
                       static_cast<int32_t>(e[3])};
  if (memcmp(&frame, &xw->frame, sizeof frame) == 0) return;
  xw->frame = frame;
  if (!(xw->win->style & VNP_WS_POPUP) && (frame.left | frame.top | frame.right | frame.bottom) != 0)
    vnp_x11_frame_learnt(frame);
  queue_place(xw);
}

void on_show(vnp_x11_window* xw) {
  const int32_t show = vnp_x11_read_show(xw);
  if (show == xw->show) return;
  xw->show = show;
  queue_place(xw);
}

// The DPI of every window of the thread follows Xft.dpi; the suggested
// rectangle keeps the corner and scales the size.
void on_dpi(vnp_x11_thread* xt) {
  vnp_x11_screen s{};
  if (!vnp_x11_screen_read(&s) || s.dpi == xt->dpi) return;
  const int32_t old = xt->dpi;
  xt->dpi = s.dpi;
  for (vnp_x11_window* xw = xt->windows; xw != nullptr; xw = xw->next) {
    const vnp_rect& r = xw->win->rect;
    vnp_queued q = raw(xw, VNP_RAW_DPI, s.dpi);
    q.rect = {r.left, r.top, r.left + vnp_mul_div(r.right - r.left, s.dpi, old),
              r.top + vnp_mul_div(r.bottom - r.top, s.dpi, old)};
    queue(xw, q);
  }
}

void on_root_property(vnp_x11_thread* xt, const XPropertyEvent& e) {
  if (!vnp_x11_screen_event(&xt->d, reinterpret_cast<const XEvent*>(&e))) return;
  vnp_x11_screen_changed();
  if (e.atom == xt->d.atoms[VNP_A_RESOURCE_MANAGER]) on_dpi(xt);
}

void on_property(vnp_x11_thread* xt, const XPropertyEvent& e) {
  const vnp_x11_display& d = xt->d;
  if (e.window == d.root) return on_root_property(xt, e);
  if (e.window == xt->xsettings_owner && e.atom == d.atoms[VNP_A__XSETTINGS_SETTINGS])
    return queue_all(xt, VNP_RAW_SETTING);
  vnp_x11_window* xw = vnp_x11_find(xt, e.window);
  if (xw == nullptr) return;
  if (e.atom == d.atoms[VNP_A_WM_STATE] || e.atom == d.atoms[VNP_A__NET_WM_STATE]) on_show(xw);
  if (e.atom == d.atoms[VNP_A__NET_FRAME_EXTENTS]) on_frame(xw);
}

void on_client_message(vnp_x11_window* xw, XClientMessageEvent& e) {
  vnp_x11_thread* xt = xw->thread;
  if (e.message_type != xt->d.atoms[VNP_A_WM_PROTOCOLS]) return;
  const Atom protocol = static_cast<Atom>(e.data.l[0]);
  if (protocol == xt->d.atoms[VNP_A_WM_DELETE_WINDOW]) {
    // The close box: the window's system command, as on the classic desktop.
    vnp_queued q = raw(xw, VNP_RAW_NONE);
    q.msg.message = VNP_WM_SYSCOMMAND;
    q.msg.wparam = VNP_SC_CLOSE;
    queue(xw, q);
  } else if (protocol == xt->d.atoms[VNP_A__NET_WM_PING]) {
    // Still alive: the ping goes back to the root.
    e.window = xt->d.root;
    vnp_x.XSendEvent(xt->d.dpy, xt->d.root, False, SubstructureNotifyMask | SubstructureRedirectMask,
                     reinterpret_cast<XEvent*>(&e));
  }
}

// UTF-32 into UTF-16 units, one character message each.
void queue_units(vnp_x11_window* xw, const uint32_t* text, int n) {
  for (int i = 0; i < n; i++) {
    char16_t units[2];
    for (int k = 0, m = vn_utf16_put(text[i], units); k < m; k++) queue(xw, raw(xw, VNP_RAW_CHAR, units[k]));
  }
}

void enqueue_entry(void* t, const vnp_queued& q) { vnp_desk_enqueue(static_cast<vnp_desk_thread*>(t), q); }

void queue_result(vnp_x11_window* xw, const uint32_t* text, int n) {
  char16_t units[64];
  const int32_t k = vnp_x11_utf16(text, n, units, 64);
  vnp_desk_ime_entries(xw->win->handle, VNP_IME_RESULT, 0, units, k, enqueue_entry, xw->thread->t);
}

void on_key(vnp_x11_window* xw, XKeyEvent& e) {
  vnp_x11_thread* xt = xw->thread;
  const bool down = e.type == KeyPress;
  const unsigned kc = e.keycode & 0xFF;
  const bool was_down = (xt->keys[kc >> 3] >> (kc & 7)) & 1;
  if (down)
    xt->keys[kc >> 3] = static_cast<uint8_t>(xt->keys[kc >> 3] | (1u << (kc & 7)));
  else
    xt->keys[kc >> 3] = static_cast<uint8_t>(xt->keys[kc >> 3] & ~(1u << (kc & 7)));
  uint32_t text[32];
  const int n = down ? vnp_x11_key_text(xw, &e, text, 32) : 0;
  // An input method's commit comes as a press without a key.
  const uint32_t vk = e.keycode != 0 ? vnp_x11_virtual_key(xt, &e) : 0;
  if (vk != 0) {
    vnp_queued q = raw(xw, VNP_RAW_KEY, static_cast<int32_t>(vk), down, down && was_down);
    q.msg.pt = {e.x_root, e.y_root};
    q.msg.text = n == 1 ? text[0] : 0;
    queue(xw, q);
  }
  // A commit that ends a composition is its result; longer commits are
  // typed unit by unit.
  if (vk == 0 && n >= 1 && xw->preedit.active)
    queue_result(xw, text, n);
  else if (n > 1 || (vk == 0 && n == 1))
    queue_units(xw, text, n);
}

// A move by the window manager ends when it lets go of the pointer.
void end_wm_move(vnp_x11_window* xw) {
  if (!xw->wm_moving) return;
  xw->wm_moving = false;
  vnp_queued q = raw(xw, VNP_RAW_NONE);
  q.msg.message = VNP_WM_EXITSIZEMOVE;
  queue(xw, q);
}

void on_pointer(vnp_x11_window* xw, int32_t kind, int32_t value, int x_root, int y_root) {
  vnp_queued q = raw(xw, VNP_RAW_POINTER, kind, value);
  q.msg.pt = {x_root, y_root};
  queue(xw, q);
}

void on_button(vnp_x11_window* xw, const XButtonEvent& e) {
  end_wm_move(xw);
  if (e.button < 1 || e.button > sizeof kButtons / sizeof kButtons[0]) return;
  const button_map& b = kButtons[e.button - 1];
  if (b.kind == VNP_PTR_DOWN)
    on_pointer(xw, e.type == ButtonPress ? VNP_PTR_DOWN : VNP_PTR_UP, b.value, e.x_root, e.y_root);
  else if (e.type == ButtonPress)  // a wheel's notch is its press
    on_pointer(xw, b.kind, b.value, e.x_root, e.y_root);
}

void on_crossing(vnp_x11_window* xw, const XCrossingEvent& e) {
  if (e.mode == NotifyUngrab) end_wm_move(xw);
  if (e.mode != NotifyNormal || e.detail == NotifyInferior) return;
  if (e.type == EnterNotify)
    on_pointer(xw, VNP_PTR_MOVE, 0, e.x_root, e.y_root);
  else
    queue(xw, raw(xw, VNP_RAW_LEAVE));
}

void on_focus(vnp_x11_window* xw, const XFocusChangeEvent& e) {
  if (e.detail == NotifyPointer || e.detail == NotifyInferior || e.mode == NotifyGrab || e.mode == NotifyUngrab) return;
  const bool in = e.type == FocusIn;
  if (xw->ic != nullptr) (in ? vnp_x.XSetICFocus : vnp_x.XUnsetICFocus)(xw->ic);
  queue(xw, raw(xw, VNP_RAW_ACTIVATE, in));
}

void on_touch(vnp_x11_thread* xt, XGenericEventCookie* c) {
  if (c->extension != xt->d.xi_opcode || !vnp_x.XGetEventData(xt->d.dpy, c)) return;
  const auto* e = static_cast<const XIDeviceEvent*>(c->data);
  vnp_x11_window* xw = vnp_x11_find(xt, e->event);
  if (xw != nullptr && (c->evtype == XI_TouchBegin || c->evtype == XI_TouchUpdate || c->evtype == XI_TouchEnd)) {
    vnp_queued q = raw(xw, VNP_RAW_TOUCH, 1);
    q.touch[0] = {static_cast<int32_t>(e->root_x * 100), static_cast<int32_t>(e->root_y * 100),
                  static_cast<uint32_t>(e->detail),
                  c->evtype == XI_TouchBegin ? VNP_TOUCH_DOWN
                  : c->evtype == XI_TouchEnd ? VNP_TOUCH_UP
                                             : VNP_TOUCH_MOVE};
    queue(xw, q);
  }
  vnp_x.XFreeEventData(xt->d.dpy, c);
}

// The compositor or the settings daemon came or went.
void on_selection(vnp_x11_thread* xt, const XFixesSelectionNotifyEvent& e) {
  vnp_x11_display& d = xt->d;
  if (e.selection == d.atoms[VNP_A_NET_WM_CM_S]) {
    xt->compositor = e.owner != None;
  } else if (e.selection == d.atoms[VNP_A_XSETTINGS_S]) {
    xt->xsettings_owner = e.owner;
    if (e.owner != None) vnp_x.XSelectInput(d.dpy, e.owner, PropertyChangeMask);
  } else {
    return;
  }
  queue_all(xt, VNP_RAW_SETTING);
}

void translate(vnp_x11_thread* xt, XEvent& ev) {
  vnp_x11_display& d = xt->d;
  if (ev.type == GenericEvent) return on_touch(xt, &ev.xcookie);
  if (vnp_x11_backdrop_event(xt, ev)) return;
  if (d.shm && ev.type == d.shm_event + ShmCompletion) return vnp_x11_image_done(xt, &ev);
  if (d.fixes && ev.type == d.fixes_event + XFixesSelectionNotify)
    return on_selection(xt, reinterpret_cast<XFixesSelectionNotifyEvent&>(ev));
  if (d.randr15 && ev.type == d.randr_event + RRScreenChangeNotify) {
    vnp_x.XRRUpdateConfiguration(&ev);
    vnp_x11_screen_changed();
    return queue_all(xt, VNP_RAW_DISPLAY);
  }
  // The selections' transfers come first: their property changes are
  // about windows that are not the thread's top-level ones.
  if (vnp_x11_clipboard_event(xt, ev) || vnp_x11_drop_event(xt, ev)) return;
  if (ev.type == PropertyNotify) return on_property(xt, ev.xproperty);
  if (ev.type == MappingNotify) {
    vnp_x.XRefreshKeyboardMapping(&ev.xmapping);
    return;
  }
  if (ev.type == ConfigureNotify && ev.xconfigure.window == d.root) return vnp_x11_screen_changed();
  if (vnp_x11_tray_event(xt, ev)) return;
  vnp_x11_window* xw = vnp_x11_find(xt, ev.xany.window);
  if (xw == nullptr) {
    // The window manager moved a frame of ours.
    if (ev.type == ConfigureNotify && (xw = framed(xt, ev.xconfigure.window)) != nullptr) {
      latest(d, ev.xconfigure);
      follow_frame(xw);
    }
    return;
  }
  switch (ev.type) {
    case Expose: {
      // The X window holds the menu bar strip above the client area.
      const int32_t bar = xw->win->bar;
      if (ev.xexpose.y < bar) vnp_menu_bar_invalidate(xw->win);
      const vnp_rect r{ev.xexpose.x, ev.xexpose.y - bar, ev.xexpose.x + ev.xexpose.width,
                       ev.xexpose.y - bar + ev.xexpose.height};
      vnp_invalidate(xw->win->handle, &r);
      break;
    }
    case ConfigureNotify: on_configure(xw, ev.xconfigure); break;
    case ReparentNotify: on_reparent(xw, ev.xreparent); break;
    case MapNotify:
      xw->mapped = true;
      on_show(xw);
      break;
    case UnmapNotify: xw->mapped = false; break;
    case VisibilityNotify: xw->obscured = ev.xvisibility.state == VisibilityFullyObscured; break;
    case ClientMessage: on_client_message(xw, ev.xclient); break;
    case KeyPress:
    case KeyRelease: on_key(xw, ev.xkey); break;
    case ButtonPress:
    case ButtonRelease: on_button(xw, ev.xbutton); break;
    case MotionNotify:
      if (!(ev.xmotion.state & Button1Mask)) end_wm_move(xw);
      on_pointer(xw, VNP_PTR_MOVE, 0, ev.xmotion.x_root, ev.xmotion.y_root);
      break;
    case EnterNotify:
    case LeaveNotify: on_crossing(xw, ev.xcrossing); break;
    case FocusIn:
    case FocusOut: on_focus(xw, ev.xfocus); break;
    default: break;
  }
}

}  // namespace

void vnp_x11_settings_changed(vnp_x11_thread* xt) { queue_all(xt, VNP_RAW_SETTING); }

void vnp_x11_read_events(vnp_x11_thread* xt) {
  if (xt == nullptr) return;
  vnp_x11_display& d = xt->d;
  while (!d.lost.load() && vnp_x.XPending(d.dpy) > 0) {
    XEvent ev;
    vnp_x.XNextEvent(d.dpy, &ev);
    // The input method sees everything first and may keep it.
    if (vnp_x.XFilterEvent(&ev, None)) continue;
    translate(xt, ev);
  }
  // A lost server ends the thread's windows the way a quit does.
  if (d.lost.load() && !xt->lost_seen) {
    xt->lost_seen = true;
    vnp_post_quit(0);
  }
}
