// Files dropped from other programs: the XDND protocol (version 5) as a
// drop target.  A window that takes drops says so with XdndAware; a drag
// that offers text/uri-list is accepted as a copy, its list fetched at the
// drop and handed to the window as one WM_DROPFILES, and the source is told
// the drop is finished in every case, so it never waits on us.
#include <cstdlib>
#include <cstring>

#include "desktop/x11.h"
#include "platform/process.h"

namespace {

constexpr long kVersion = 5;

enum dnd_atom : int {
  AWARE,
  ENTER,
  POSITION,
  STATUS,
  LEAVE,
  DROP,
  FINISHED,
  SELECTION,
  ACTION_COPY,
  TYPE_LIST,
  URI_LIST,
  PROPERTY,
  ATOM_COUNT
};
const char* const kAtomNames[ATOM_COUNT] = {"XdndAware",      "XdndEnter",    "XdndPosition",  "XdndStatus",
                                            "XdndLeave",      "XdndDrop",     "XdndFinished",  "XdndSelection",
                                            "XdndActionCopy", "XdndTypeList", "text/uri-list", "VN_DROP"};

bool usable(const vnp_x11_thread* xt) { return xt != nullptr && !xt->d.lost.load(); }

}  // namespace

// The drag over one of the thread's windows.
struct vnp_x11_dnd {
  Atom atoms[ATOM_COUNT];
  Window source, target;  // None: no drag
  long version;
  bool uri_list;  // the source offers a list of files
  bool fetching;  // dropped: the list is on its way
};

namespace {

vnp_x11_dnd* dnd_of(vnp_x11_thread* xt) {
  if (xt->dnd != nullptr) return xt->dnd;
  auto* d = static_cast<vnp_x11_dnd*>(calloc(1, sizeof(vnp_x11_dnd)));
  if (d == nullptr) return nullptr;
  if (!vnp_x.XInternAtoms(xt->d.dpy, const_cast<char**>(kAtomNames), ATOM_COUNT, False, d->atoms)) {
    free(d);
    return nullptr;
  }
  xt->dnd = d;
  return d;
}

bool takes_drops(vnp_x11_thread* xt, vnp_x11_dnd* d, Window w) {
  long version = 0;
  return vnp_x11_property_cardinals(&xt->d, w, d->atoms[AWARE], XA_ATOM, &version, 1) == 1;
}

void tell_source(vnp_x11_thread* xt, vnp_x11_dnd* d, Window source, int type, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = source;
  ev.xclient.message_type = d->atoms[type];
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(d->target);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  vnp_x.XSendEvent(xt->d.dpy, source, False, NoEventMask, &ev);
  vnp_x.XFlush(xt->d.dpy);
}

void finish(vnp_x11_thread* xt, vnp_x11_dnd* d, bool taken) {
  if (d->source != None)
    tell_source(xt, d, d->source, FINISHED, taken ? 1 : 0, taken ? static_cast<long>(d->atoms[ACTION_COPY]) : 0, 0, 0);
  d->source = d->target = None;
  d->uri_list = d->fetching = false;
}

bool offers_uri_list(vnp_x11_thread* xt, vnp_x11_dnd* d, const XClientMessageEvent& e) {
  const Atom want = d->atoms[URI_LIST];
  // More than three types are listed on the source's window.
  if (e.data.l[1] & 1) {
    long types[64];
    const int n =
        vnp_x11_property_cardinals(&xt->d, static_cast<Window>(e.data.l[0]), d->atoms[TYPE_LIST], XA_ATOM, types, 64);
    for (int i = 0; i < n; i++)
      if (static_cast<Atom>(types[i]) == want) return true;
    return false;
  }
  for (int i = 2; i < 5; i++)
    if (static_cast<Atom>(e.data.l[i]) == want) return true;
  return false;
}

void on_message(vnp_x11_thread* xt, vnp_x11_dnd* d, const XClientMessageEvent& e) {
  const auto source = static_cast<Window>(e.data.l[0]);
  const Atom type = e.message_type;
  if (type == d->atoms[ENTER]) {
    if (d->fetching) return;  // the last drop is still being read
    d->source = source;
    d->target = e.window;
    d->version = (e.data.l[1] >> 24) & 0xFF;
    d->uri_list = d->version >= 3 && offers_uri_list(xt, d, e) && takes_drops(xt, d, e.window);
    return;
  }
  if (source != d->source || e.window != d->target || d->fetching) return;
  if (type == d->atoms[POSITION]) {
    // Accepted anywhere in the window: no rectangle to stay quiet in.
    const bool take = d->uri_list && takes_drops(xt, d, e.window);
    tell_source(xt, d, source, STATUS, take ? 1 : 0, 0, 0, take ? static_cast<long>(d->atoms[ACTION_COPY]) : 0);
  } else if (type == d->atoms[LEAVE]) {
    d->source = d->target = None;
    d->uri_list = false;
  } else if (type == d->atoms[DROP]) {
    if (!d->uri_list || !takes_drops(xt, d, e.window)) return finish(xt, d, false);
    d->fetching = true;
    vnp_x.XConvertSelection(xt->d.dpy, d->atoms[SELECTION], d->atoms[URI_LIST], d->atoms[PROPERTY], d->target,
                            static_cast<Time>(e.data.l[2]));
    vnp_x.XFlush(xt->d.dpy);
  }
}

// The list arrived: one WM_DROPFILES with its files; a list without any is
// finished and forgotten.
void on_list(vnp_x11_thread* xt, vnp_x11_dnd* d, const XSelectionEvent& e) {
  vnp_drop* drop = nullptr;
  if (e.property != None) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (vnp_x.XGetWindowProperty(xt->d.dpy, d->target, e.property, 0, INT32_MAX / 4, True, AnyPropertyType, &type,
                                 &format, &n, &after, &data) == Success &&
        data != nullptr && format == 8 && after == 0) {
      char host[256];
      const bool named = vnp_host_name(host, sizeof host);
      drop = vnp_drop_from_uri_list(reinterpret_cast<const char*>(data), n, named ? host : nullptr);
    }
    if (data != nullptr) vnp_x.XFree(data);
  }
  vnp_x11_window* xw = vnp_x11_find(xt, d->target);
  const bool taken = drop != nullptr && xw != nullptr &&
                     vnp_post(xw->win->handle, VNP_WM_DROPFILES, reinterpret_cast<uint64_t>(drop), 0);
  if (!taken) vnp_drop_finish(drop);
  finish(xt, d, taken);
}

}  // namespace

void vnp_x11_drop_accept(vnp_win* w, bool on) {
  auto* xw = static_cast<vnp_x11_window*>(w->backend);
  if (xw == nullptr || !usable(xw->thread)) return;
  vnp_x11_thread* xt = xw->thread;
  // A thread that never took drops has nothing to take back.
  vnp_x11_dnd* d = on ? dnd_of(xt) : xt->dnd;
  if (d == nullptr) return;
  if (on) {
    vnp_x.XChangeProperty(xt->d.dpy, xw->xid, d->atoms[AWARE], XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&kVersion), 1);
  } else {
    vnp_x.XDeleteProperty(xt->d.dpy, xw->xid, d->atoms[AWARE]);
    // A drag over it ends here; its source hears so.
    if (d->target == xw->xid) finish(xt, d, false);
  }
  vnp_x.XFlush(xt->d.dpy);
}

bool vnp_x11_drop_event(vnp_x11_thread* xt, XEvent& ev) {
  vnp_x11_dnd* d = xt->dnd;
  if (d == nullptr) return false;
  if (ev.type == SelectionNotify && ev.xselection.selection == d->atoms[SELECTION]) {
    if (d->fetching && ev.xselection.requestor == d->target) on_list(xt, d, ev.xselection);
    return true;
  }
  if (ev.type != ClientMessage || ev.xclient.format != 32 || vnp_x11_find(xt, ev.xclient.window) == nullptr)
    return false;
  const Atom type = ev.xclient.message_type;
  for (int a : {ENTER, POSITION, LEAVE, DROP}) {
    if (type != d->atoms[a]) continue;
    on_message(xt, d, ev.xclient);
    return true;
  }
  return false;
}

void vnp_x11_drop_close(vnp_x11_thread* xt) {
  if (xt->dnd == nullptr) return;
  if (usable(xt)) finish(xt, xt->dnd, false);
  free(xt->dnd);
  xt->dnd = nullptr;
}
