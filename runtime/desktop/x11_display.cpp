// X displays: opening the libraries by name, connecting, the atoms and
// extensions of a connection, errors that never end the process, and the
// process's own display for questions asked from any thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/x11.h"
#include "platform/dl.h"
#include "platform/session_bus.h"
#include "platform/text.h"

constinit vnp_x11_api vnp_x{};

namespace {

constinit vnp_library_once g_libraries{};
// The handles stay open for the life of the process.
constinit void* g_handles[8]{};
constinit void* g_optional_handles[1]{};

// A request's error lands on the thread that made the request.
constinit thread_local int t_errors = 0;

int on_error(Display*, XErrorEvent*) {
  t_errors++;
  return 0;
}

// The connection is gone: nothing is printed and nothing exits; the
// display's owner finds it lost (vnp_x11_display::lost) and ends its windows.
int on_io_error(Display*) { return 0; }

void on_io_exit(Display*, void* arg) { static_cast<vnp_x11_display*>(arg)->lost.store(true); }

void* load_all(void*) {
#define VNP_SLOT(name) VNP_SYMBOL_SLOT(vnp_x, name)
#define VNP_LIBRARY_SLOTS(entries, soname) {soname, nullptr}, entries(VNP_SLOT)
  const vnp_symbol_slot slots[] = {VNP_X11_LIBRARIES(VNP_LIBRARY_SLOTS)};
  if (!vnp_library_bind(slots, g_handles))
    return nullptr;
  const vnp_symbol_slot optional[] = {VNP_X11_OPTIONAL_LIBRARIES(VNP_LIBRARY_SLOTS)};
  vnp_library_bind(optional, g_optional_handles);  // a missing one leaves its slots null
#undef VNP_LIBRARY_SLOTS
#undef VNP_SLOT
  if (!vnp_text_libraries_load() || !vnp_bus_library_load()) return nullptr;
  // Before any other call: displays live on several threads.
  vnp_x.XInitThreads();
  vnp_x.XSetErrorHandler(on_error);
  vnp_x.XSetIOErrorHandler(on_io_error);
  return g_handles[0];
}

}  // namespace

bool vnp_x11_libraries_load() { return vnp_library_load_once(&g_libraries, load_all, nullptr) != nullptr; }

void vnp_x11_errors_clear() { t_errors = 0; }
int vnp_x11_errors() { return t_errors; }

bool vnp_x11_display_open(vnp_x11_display* d) {
  Display* dpy = vnp_x.XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  d->dpy = dpy;
  d->lost.store(false);
  vnp_x.XSetIOErrorExitHandler(dpy, on_io_exit, d);
  d->screen = DefaultScreen(dpy);
  d->root = RootWindow(dpy, d->screen);
  // Framebuffer words go to the server as they are: 32 bits per pixel,
  // 0x00RRGGBB, least significant byte first.
  Visual* v = DefaultVisual(dpy, d->screen);
  XVisualInfo argb;
  if (DefaultDepth(dpy, d->screen) != 24 || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 ||
      v->blue_mask != 0xFF || ImageByteOrder(dpy) != LSBFirst) {
    vnp_x.XCloseDisplay(dpy);
    d->dpy = nullptr;
    return false;
  }
  d->argb_visual = vnp_x.XMatchVisualInfo(dpy, d->screen, 32, TrueColor, &argb) && argb.red_mask == 0xFF0000 &&
                           argb.green_mask == 0xFF00 && argb.blue_mask == 0xFF
                       ? argb.visual
                       : nullptr;

  static const char* const kNames[] = {
#define VNP_ATOM_NAME(name) #name,
      VNP_X11_ATOMS(VNP_ATOM_NAME)
#undef VNP_ATOM_NAME
  };
  char selections[3][32];
  snprintf(selections[0], sizeof selections[0], "_XSETTINGS_S%d", d->screen);
  snprintf(selections[1], sizeof selections[1], "_NET_WM_CM_S%d", d->screen);
  snprintf(selections[2], sizeof selections[2], "_NET_SYSTEM_TRAY_S%d", d->screen);
  char* names[VNP_A_COUNT];
  for (int i = 0; i < VNP_A_XSETTINGS_S; i++) names[i] = const_cast<char*>(kNames[i]);
  for (int i = 0; i < 3; i++) names[VNP_A_XSETTINGS_S + i] = selections[i];
  vnp_x.XInternAtoms(dpy, names, VNP_A_COUNT, False, d->atoms);

  int event, error, major = 1, minor = 5;
  d->randr15 = vnp_x.XRRQueryExtension(dpy, &d->randr_event, &error) && vnp_x.XRRQueryVersion(dpy, &major, &minor) &&
               (major > 1 || minor >= 5);
  d->fixes = vnp_x.XFixesQueryExtension(dpy, &d->fixes_event, &error);
  d->shm = vnp_x.XShmQueryExtension(dpy);
  d->shm_event = d->shm ? vnp_x.XShmGetEventBase(dpy) : -1;
  int opcode;
  if (!vnp_x.XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) opcode = -1;
  d->xi_opcode = opcode;
  d->present = vnp_x.XQueryExtension(dpy, "Present", &opcode, &event, &error);
  d->damage = vnp_x.XDamageQueryExtension != nullptr && vnp_x.XDamageQueryExtension(dpy, &d->damage_event, &error);
  return true;
}

void vnp_x11_display_close(vnp_x11_display* d) {
  if (d->dpy != nullptr && !d->lost.load()) vnp_x.XCloseDisplay(d->dpy);
  d->dpy = nullptr;
}

int vnp_x11_property_cardinals(vnp_x11_display* d, Window w, Atom property, Atom type, long* out, int max) {
  Atom actual;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  if (vnp_x.XGetWindowProperty(d->dpy, w, property, 0, max, False, type, &actual, &format, &count, &after, &data) !=
          Success ||
      data == nullptr)
    return 0;
  int n = 0;
  if (actual == type && format == 32) {
    // Format 32 arrives as longs, whatever their width.
    const long* items = reinterpret_cast<const long*>(data);
    for (; n < max && static_cast<unsigned long>(n) < count; n++) out[n] = items[n];
  }
  vnp_x.XFree(data);
  return n;
}

unsigned char* vnp_x11_property_bytes(vnp_x11_display* d, Window w, Atom property, Atom type, unsigned long* length) {
  Atom actual;
  int format;
  unsigned long after;
  unsigned char* data = nullptr;
  *length = 0;
  // Properties this large are not ones we read; a hostile one stays unread.
  constexpr long kMaxLongs = 1 << 20;
  if (vnp_x.XGetWindowProperty(d->dpy, w, property, 0, kMaxLongs, False, type, &actual, &format, length, &after,
                               &data) != Success)
    return nullptr;
  if (data != nullptr && (format != 8 || (type != AnyPropertyType && actual != type))) {
    vnp_x.XFree(data);
    return nullptr;
  }
  return data;  // Xlib always adds a NUL after the data
}

// ---- The process's display --------------------------------------------------

namespace {

struct shared_display {
  vnp_mutex lock;
  vnp_x11_display d;
  bool open;
};
constinit shared_display g_shared{};

}  // namespace

// Asked once, when the backend is chosen: the libraries, a display that can
// be opened, and pixels it can show.
bool vnp_x11_probe() {
  // Without a display named there is nothing to open: the libraries stay
  // unloaded.
  const char* name = getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0' || !vnp_x11_libraries_load()) return false;
  vnp_lock_guard g(&g_shared.lock);
  if (!g_shared.open) g_shared.open = vnp_x11_display_open(&g_shared.d);
  if (!g_shared.open) return false;
  vnp_x11_display* d = &g_shared.d;
  // It hears of changes to the screen, its DPI, work area and settings.
  vnp_x.XSelectInput(d->dpy, d->root, PropertyChangeMask | StructureNotifyMask);
  if (d->randr15) vnp_x.XRRSelectInput(d->dpy, d->root, RRScreenChangeNotifyMask);
  vnp_x11_settings_listen(d);
  return true;
}

bool vnp_x11_shared(void (*fn)(vnp_x11_display* d, void* arg), void* arg) {
  vnp_lock_guard g(&g_shared.lock);
  if (!g_shared.open || g_shared.d.lost.load()) return false;
  vnp_x11_display* d = &g_shared.d;
  // Events on it only say that the screen or the settings may have changed.
  while (!d->lost.load() && vnp_x.XPending(d->dpy) > 0) {
    XEvent ev;
    vnp_x.XNextEvent(d->dpy, &ev);
    if (d->randr15 && ev.type == d->randr_event + RRScreenChangeNotify) vnp_x.XRRUpdateConfiguration(&ev);
    if (vnp_x11_screen_event(d, &ev)) vnp_x11_screen_changed();
    vnp_x11_settings_event(d, &ev);
  }
  if (d->lost.load()) return false;
  fn(d, arg);
  return !d->lost.load();
}
