// What the X screen is like: monitors with their work areas, the DPI, the
// window manager and its frames, and the settings the server carries.
#include <cstring>

#include "desktop/settings_parse.h"
#include "desktop/x11.h"

namespace {

constexpr int32_t kDefaultDpi = 96;
constexpr int kMaxMonitors = 16;

struct screen_cache {
  vnp_mutex lock;
  bool valid;
  vnp_x11_screen s;
  vnp_rect frame;
  bool frame_known;
};
constinit screen_cache g_cache{};
constinit std::atomic<uint64_t> g_changes{0};
constinit uint64_t g_read_at = 0;  // under the cache's lock

vnp_rect intersect(const vnp_rect& a, const vnp_rect& b) {
  return {a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top, a.right < b.right ? a.right : b.right,
          a.bottom < b.bottom ? a.bottom : b.bottom};
}

bool empty(const vnp_rect& r) { return r.right <= r.left || r.bottom <= r.top; }

int32_t read_dpi(vnp_x11_display* d) {
  unsigned long n = 0;
  unsigned char* text = vnp_x11_property_bytes(d, d->root, d->atoms[VNP_A_RESOURCE_MANAGER], XA_STRING, &n);
  int32_t dpi = text != nullptr ? vnp_xft_dpi_parse(reinterpret_cast<const char*>(text), n) : 0;
  if (text != nullptr) vnp_x.XFree(text);
  return dpi > 0 ? dpi : kDefaultDpi;
}

// The window manager follows the conventions when its check window names
// itself; then it says what it supports.
void read_wm(vnp_x11_display* d, vnp_x11_screen* s) {
  long check = 0, self = 0;
  s->wm = vnp_x11_property_cardinals(d, d->root, d->atoms[VNP_A__NET_SUPPORTING_WM_CHECK], XA_WINDOW, &check, 1) == 1 &&
          vnp_x11_property_cardinals(d, static_cast<Window>(check), d->atoms[VNP_A__NET_SUPPORTING_WM_CHECK], XA_WINDOW,
                                     &self, 1) == 1 &&
          self == check;
  s->move_resize = false;
  if (!s->wm) return;
  long supported[512];
  int n = vnp_x11_property_cardinals(d, d->root, d->atoms[VNP_A__NET_SUPPORTED], XA_ATOM, supported, 512);
  for (int i = 0; i < n; i++)
    if (static_cast<Atom>(supported[i]) == d->atoms[VNP_A__NET_WM_MOVERESIZE]) s->move_resize = true;
}

void read_monitors(vnp_x11_display* d, vnp_x11_screen* s) {
  s->count = 0;
  int n = 0;
  XRRMonitorInfo* m = d->randr15 ? vnp_x.XRRGetMonitors(d->dpy, d->root, True, &n) : nullptr;
  if (m != nullptr) {
    // The primary first.
    for (int pass = 0; pass < 2; pass++)
      for (int i = 0; i < n && s->count < kMaxMonitors; i++) {
        if ((pass == 0) != (m[i].primary != 0)) continue;
        vnp_monitor& out = s->monitors[s->count++];
        out.rect = {m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height};
      }
    vnp_x.XRRFreeMonitors(m);
  }
  if (s->count == 0) {
    s->monitors[0].rect = {0, 0, DisplayWidth(d->dpy, d->screen), DisplayHeight(d->dpy, d->screen)};
    s->count = 1;
  }
  // The work area of the current desktop, within each monitor.
  long current = 0, area[4 * 32];
  vnp_x11_property_cardinals(d, d->root, d->atoms[VNP_A__NET_CURRENT_DESKTOP], XA_CARDINAL, &current, 1);
  int areas = vnp_x11_property_cardinals(d, d->root, d->atoms[VNP_A__NET_WORKAREA], XA_CARDINAL, area, 4 * 32) / 4;
  if (current < 0 || current >= areas) current = 0;
  for (int i = 0; i < s->count; i++) {
    vnp_monitor& m2 = s->monitors[i];
    m2.work = m2.rect;
    m2.dpi = s->dpi;  // one DPI for every monitor
    if (areas == 0) continue;
    const long* a = area + 4 * current;
    vnp_rect work = intersect(m2.rect, {static_cast<int32_t>(a[0]), static_cast<int32_t>(a[1]),
                                        static_cast<int32_t>(a[0] + a[2]), static_cast<int32_t>(a[1] + a[3])});
    if (!empty(work)) m2.work = work;
  }
}

// Reads the screen again when something changed since the last reading;
// the process's display has just drained its events, which counts changes.
void refresh(vnp_x11_display* d, void*) {
  const uint64_t changes = g_changes.load(std::memory_order_acquire);
  if (g_cache.valid && changes == g_read_at) return;
  vnp_x11_screen& s = g_cache.s;
  s = {};
  s.dpi = read_dpi(d);
  read_wm(d, &s);
  read_monitors(d, &s);
  g_read_at = changes;
  g_cache.valid = true;
}

}  // namespace

void vnp_x11_screen_changed() { g_changes.fetch_add(1, std::memory_order_acq_rel); }

bool vnp_x11_screen_event(const vnp_x11_display* d, const XEvent* ev) {
  // Root properties that say how the screen is laid out or scaled.
  static const vnp_x11_atom kScreenProperties[] = {VNP_A_RESOURCE_MANAGER, VNP_A__NET_WORKAREA,
                                                   VNP_A__NET_CURRENT_DESKTOP, VNP_A__NET_SUPPORTING_WM_CHECK,
                                                   VNP_A__NET_SUPPORTED};
  if (ev->type == PropertyNotify && ev->xproperty.window == d->root) {
    for (vnp_x11_atom a : kScreenProperties)
      if (ev->xproperty.atom == d->atoms[a]) return true;
    return false;
  }
  if (ev->type == ConfigureNotify && ev->xconfigure.window == d->root) return true;
  return d->randr15 && ev->type == d->randr_event + RRScreenChangeNotify;
}

bool vnp_x11_screen_read(vnp_x11_screen* out) {
  vnp_lock_guard g(&g_cache.lock);
  if (!vnp_x11_shared(refresh, nullptr)) return false;
  *out = g_cache.s;
  out->frame = g_cache.frame_known && out->wm ? g_cache.frame : vnp_rect{};
  return true;
}

void vnp_x11_frame_learnt(const vnp_rect& frame) {
  vnp_lock_guard g(&g_cache.lock);
  g_cache.frame = frame;
  g_cache.frame_known = true;
}

namespace {

bool contains_word(const char* text, const char* word) {
  const size_t n = strlen(word);
  for (const char* p = text; *p != '\0'; p++) {
    size_t i = 0;
    while (i < n && p[i] != '\0' && (p[i] | 0x20) == (word[i] | 0x20)) i++;
    if (i == n) return true;
  }
  return false;
}

}  // namespace

namespace {

// The settings change rarely: they are read again only after the server
// said that one of the selections changed hands or the settings daemon's
// block changed (the process's display hears both).  Under the shared
// display's lock.
struct settings_cache {
  bool valid;
  uint64_t read_at;
  vnp_desktop_settings s;
  Window xsettings_owner;  // whose block's changes the display hears
};
constinit settings_cache g_settings{};
constinit std::atomic<uint64_t> g_setting_changes{0};

void read_settings(vnp_x11_display* d, vnp_desktop_settings* out) {
  *out = {};
  out->compositor = vnp_x.XGetSelectionOwner(d->dpy, d->atoms[VNP_A_NET_WM_CM_S]) != None;
  out->transparency = out->compositor;
  out->tray_host = vnp_x.XGetSelectionOwner(d->dpy, d->atoms[VNP_A_NET_SYSTEM_TRAY_S]) != None;
  // The theme's name says dark or high contrast where nothing better does.
  const Window owner = vnp_x.XGetSelectionOwner(d->dpy, d->atoms[VNP_A_XSETTINGS_S]);
  vnp_x11_errors_clear();
  // Heard before it is read, so that no change after the reading is missed.
  if (owner != g_settings.xsettings_owner && owner != None) vnp_x.XSelectInput(d->dpy, owner, PropertyChangeMask);
  g_settings.xsettings_owner = owner;
  if (owner == None) return;
  unsigned long n = 0;
  unsigned char* block =
      vnp_x11_property_bytes(d, owner, d->atoms[VNP_A__XSETTINGS_SETTINGS], d->atoms[VNP_A__XSETTINGS_SETTINGS], &n);
  char theme[256];
  if (block != nullptr && vnp_xsettings_string(block, n, "Net/ThemeName", theme, sizeof theme)) {
    out->dark = contains_word(theme, "dark");
    out->high_contrast = contains_word(theme, "highcontrast");
  }
  if (block != nullptr) vnp_x.XFree(block);
}

}  // namespace

void vnp_x11_settings_listen(vnp_x11_display* d) {
  if (!d->fixes) return;
  const unsigned long mask = XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                             XFixesSelectionClientCloseNotifyMask;
  for (vnp_x11_atom a : {VNP_A_NET_WM_CM_S, VNP_A_XSETTINGS_S, VNP_A_NET_SYSTEM_TRAY_S})
    vnp_x.XFixesSelectSelectionInput(d->dpy, d->root, d->atoms[a], mask);
}

bool vnp_x11_settings_event(const vnp_x11_display* d, const XEvent* ev) {
  const bool changed = (d->fixes && ev->type == d->fixes_event + XFixesSelectionNotify) ||
                       (ev->type == PropertyNotify && ev->xproperty.atom == d->atoms[VNP_A__XSETTINGS_SETTINGS]);
  if (changed) g_setting_changes.fetch_add(1, std::memory_order_acq_rel);
  return changed;
}

bool vnp_x11_settings_read(vnp_x11_display* d, vnp_desktop_settings* out) {
  const uint64_t changes = g_setting_changes.load(std::memory_order_acquire);
  // Without the selections' notices nothing says when to read again.
  if (!g_settings.valid || changes != g_settings.read_at || !d->fixes) {
    read_settings(d, &g_settings.s);
    g_settings.read_at = changes;
    g_settings.valid = true;
  }
  *out = g_settings.s;
  return true;
}
