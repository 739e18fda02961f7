// The headless desktop: an in-process virtual desktop with the stacking
// order, routing and screen of a display server, and the control interface
// that tests drive it with.
//
// It is the one part of the desktop that threads share, so it has a lock of
// its own; nothing else is ever locked while it is held.  Input for a thread
// waits in that thread's inbox until the thread fetches it, and a wake-up
// descriptor wakes the thread's waits.
#include "desktop/headless.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/utf.h"
#include "desktop/backend.h"
#include "platform/clock.h"
#include "platform/poll.h"
#include "platform/sync.h"

namespace {

constexpr int kMaxMonitors = 16;
// The limit is tested when the inbox is full, and capacity doubles from 64, so an inbox at 8192
// still grows to 16384 and dropping starts there.
constexpr uint32_t kMaxInbox = 10000;  // input for a thread that never looks is dropped beyond this
// Bounds the recursion in raise, which windows that own each other in a ring would otherwise keep
// going without end.
constexpr int kMaxOwnerDepth = 16;
// Carried in msg.extra by pointer input made from a touch contact; input injected as a plain
// pointer carries 0 there.
constexpr uint64_t kTouchExtra = kVnpTouchSignature << 7;

struct hl_thread {
  int fd;
  vnp_queued* inbox;
  uint32_t count, cap;
  hl_thread* next;
};

// The desktop's own record of a window, linked into the stacking order from creation to
// destruction. hl_window_sync copies the window's state into it under the lock, so routing and
// screen reads on other threads never have to look at the vnp_win itself.
struct hl_window {
  vnp_hwnd handle;
  hl_thread* thread;
  vnp_rect outer, client;  // on the screen
  vnp_rect insets;
  bool visible, minimized, topmost, no_activate, touch;
  // The DPI the window was last synced with or told of; vnp_headless_set_monitors compares against
  // it to decide whether the window must hear of a change.
  int32_t dpi;
  // A handle and not a pointer, so an owner that is destroyed first leaves nothing dangling here.
  vnp_hwnd owner;
  // Owned by this record. It keeps the size of the last present, so after a resize it can differ
  // from the client rectangle until the thread presents again.
  uint32_t* image;  // the client image as last presented, client-sized
  int32_t image_w, image_h;
  bool translucent;  // the image is premultiplied and shows what lies below
  // The menu bar strip above the client area: its height, and its image
  // as last shown.
  int32_t bar;
  uint32_t* bar_image;
  int32_t bar_w, bar_h;
  hl_window* next;  // the window below it
  // Its icon in the notification area.
  bool tray;
  uint32_t tray_callback;
  char16_t tray_tip[kVnpHeadlessTip];
  uint32_t tray_pixels[16 * 16];
};

struct hl_desktop {
  vnp_mutex lock;
  bool ready;
  vnp_monitor monitors[kMaxMonitors];
  int monitor_count;
  int32_t system_dpi;
  vnp_point pointer;
  vnp_desktop_settings settings;
  hl_window* top;  // stacking order, topmost first
  hl_window* active;
  hl_window* capture;
  // May be null. A change of this window in pointer_to is what produces a leave message.
  hl_window* under;  // where the pointer was last
  hl_thread* threads;
  uint8_t keys[256];  // down, for auto-repeat
  bool has_primary;   // a touch contact drives the pointer
  // The contact id, meaningful only while has_primary is set.
  uint32_t primary;
  hl_window* grab;  // a popup menu holds the keyboard
  vnp_headless_notification notification;
  // Incremented before use, so the first id is 1 and 0 stays free to mean that a notification
  // replaces none.
  uint32_t notifications;  // ids given so far
};

// Constant-initialised, so it can be used before any dynamic initialiser has run; what must not
// start as zero is filled in by the first hl_lock.
constinit hl_desktop H{};
// Failures left per call: 0 lets the call through, a positive number counts down, a negative one
// fails until it is changed. Atomic because hl_fails reads it without taking the desktop's lock.
constinit std::atomic<int32_t> g_fail[VNP_CALL_COUNT]{};

// The names tests fail calls by.
struct call_name {
  vnp_call call;
  const char* name;
};
const call_name kCallNames[] = {
    {VNP_CALL_CLASS_REGISTER, "class_register"},
    {VNP_CALL_MESSAGE_REGISTER, "message_register"},
    {VNP_CALL_WINDOW_CREATE, "window_create"},
    {VNP_CALL_WINDOW_DESTROY, "window_destroy"},
    {VNP_CALL_SET_DATA, "set_data"},
    {VNP_CALL_SET_OWNER, "set_owner"},
    {VNP_CALL_SET_TITLE, "set_title"},
    {VNP_CALL_PLACE, "place"},
    {VNP_CALL_SHOW, "show"},
    {VNP_CALL_WINDOW_RECT, "window_rect"},
    {VNP_CALL_CLIENT_RECT, "client_rect"},
    {VNP_CALL_SCREEN_TO_CLIENT, "screen_to_client"},
    {VNP_CALL_FRAME_ADJUST, "frame_adjust"},
    {VNP_CALL_MONITOR_INFO, "monitor_info"},
    {VNP_CALL_CURSOR_POS, "cursor_pos"},
    {VNP_CALL_SURFACE, "surface"},
    {VNP_CALL_INVALIDATE, "invalidate"},
    {VNP_CALL_UPDATE, "update"},
    {VNP_CALL_PRESENT, "present"},
    {VNP_CALL_TRACK_LEAVE, "track_leave"},
    {VNP_CALL_TOUCH_REGISTER, "touch_register"},
    {VNP_CALL_TOUCH_READ, "touch_read"},
    {VNP_CALL_IME, "ime"},
    {VNP_CALL_SETTINGS, "settings"},
    {VNP_CALL_WAIT, "wait"},
};
static_assert(sizeof(kCallNames) / sizeof(kCallNames[0]) == VNP_CALL_COUNT, "every call has a name");

// Held while the desktop is read or changed; the first holder sets it up.
class hl_lock {
 public:
  hl_lock() {
    vnp_mutex_lock(&H.lock);
    // Tested with the lock already held, so two threads arriving first together cannot both set it
    // up, or overwrite monitors a test has put in place.
    if (!H.ready) {
      H.monitors[0] = {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96};
      H.monitor_count = 1;
      H.system_dpi = 96;
      H.settings = {false, true, false, true, true};
      H.ready = true;
    }
  }
  ~hl_lock() { vnp_mutex_unlock(&H.lock); }
  hl_lock(const hl_lock&) = delete;
  hl_lock& operator=(const hl_lock&) = delete;
};

// The caller holds the lock. Input is dropped when the inbox may not grow or memory runs out; what
// already waits stays untouched and in order.
void post(hl_thread* t, const vnp_queued& q) {
  if (t->count == t->cap) {
    if (t->cap >= kMaxInbox) return;
    uint32_t cap = t->cap == 0 ? 64 : t->cap * 2;
    // Kept in a separate pointer because a failed realloc leaves the old block valid, and the
    // inbox must go on using it.
    auto* in = static_cast<vnp_queued*>(realloc(t->inbox, sizeof(vnp_queued) * cap));
    if (in == nullptr) return;
    t->inbox = in;
    t->cap = cap;
  }
  t->inbox[t->count++] = q;
  vnp_wake_signal(t->fd);
}

// Stamps the entry with the pointer position of this moment, so a caller that moves the pointer
// must set H.pointer first. What a, b and c hold depends on the kind: a key, for example, puts the
// virtual key, down and repeat there.
vnp_queued raw(vnp_hwnd hwnd, uint32_t kind, int32_t a = 0, int32_t b = 0, int32_t c = 0) {
  vnp_queued q{};
  q.msg.hwnd = hwnd;
  q.msg.time = vnp_tick_ms();
  q.msg.pt = H.pointer;
  q.raw = kind;
  q.a = a;
  q.b = b;
  q.c = c;
  return q;
}

void post_to(hl_window* w, const vnp_queued& q) {
  if (w != nullptr) post(w->thread, q);
}

hl_window* find(vnp_hwnd h) {
  for (hl_window* w = H.top; w != nullptr; w = w->next)
    if (w->handle == h) return w;
  return nullptr;
}

// The list runs from the top down, so the first hit is the window the user sees. The test uses the
// outer rectangle, which makes the frame count as part of the window.
hl_window* window_at(vnp_point p) {
  for (hl_window* w = H.top; w != nullptr; w = w->next)
    if (w->visible && !w->minimized && vnp_rect_contains(w->outer, p)) return w;
  return nullptr;
}

// Does nothing for a window that is not in the list, which lets raise also insert a newly created
// one.
void unlink(hl_window* w) {
  for (hl_window** p = &H.top; *p != nullptr; p = &(*p)->next) {
    if (*p == w) {
      *p = w->next;
      return;
    }
  }
}

// Brings a window to the top of its band (topmost windows above the rest),
// then the windows it owns above it.
void raise(hl_window* w, int depth = 0) {
  unlink(w);
  hl_window** p = &H.top;
  // A topmost window goes to the very head; any other goes below the run of topmost windows there.
  if (!w->topmost)
    while (*p != nullptr && (*p)->topmost) p = &(*p)->next;
  w->next = *p;
  *p = w;
  if (depth == kMaxOwnerDepth) return;
  // The owned windows are collected before any is moved, because the recursive raise relinks the
  // list being walked. With A above B, both owned by w, the array is A, B; raising B and then A
  // gives A, B, w from the top. At most 64 are moved along.
  hl_window* owned[64];
  int n = 0;
  for (hl_window* o = H.top; o != nullptr && n < 64; o = o->next)
    if (o->owner == w->handle && o != w) owned[n++] = o;
  // Raised from the lowest up, they keep their order among themselves.
  while (n-- > 0) raise(owned[n], depth + 1);
}

// The click-to-activate of a server: the new active window's thread and the
// old one's (when it is another thread) hear of it.
void activate_by_user(hl_window* w) {
  // A window that refuses activation leaves the active one as it is; button still delivers the
  // click to it.
  if (w == nullptr || w->no_activate || w == H.active) return;
  hl_window* old = H.active;
  H.active = w;
  raise(w);
  post_to(w, raw(w->handle, VNP_RAW_ACTIVATE, 1));
  if (old != nullptr && old->thread != w->thread) post_to(old, raw(old->handle, VNP_RAW_ACTIVATE, 0));
}

// Order matters: the pointer is stored first so that raw stamps the new position, and the leave is
// posted before the move. Leaving is judged by what lies under the pointer even during a capture,
// so a capturing window the pointer moves off gets both a leave and the move.
void pointer_to(vnp_point p, uint64_t extra) {
  H.pointer = p;
  hl_window* at = window_at(p);
  if (at != H.under) {
    if (H.under != nullptr) post_to(H.under, raw(H.under->handle, VNP_RAW_LEAVE));
    H.under = at;
  }
  hl_window* target = H.capture != nullptr ? H.capture : at;
  if (target == nullptr) return;
  vnp_queued q = raw(target->handle, VNP_RAW_POINTER, VNP_PTR_MOVE);
  q.msg.extra = extra;
  post_to(target, q);
}

void button(int32_t b, bool down, uint64_t extra) {
  hl_window* target = H.capture != nullptr ? H.capture : window_at(H.pointer);
  if (target == nullptr) return;
  // Activation comes before the press is posted, so the window's thread finds the two in that
  // order in its inbox. A release activates nothing.
  if (down) activate_by_user(target);
  vnp_queued q = raw(target->handle, VNP_RAW_POINTER, down ? VNP_PTR_DOWN : VNP_PTR_UP, b);
  q.msg.extra = extra;
  post_to(target, q);
}

// A premultiplied pixel over an opaque one, as a compositor blends them.
uint32_t over(uint32_t top, uint32_t below) {
  const uint32_t keep = 255 - (top >> 24);
  uint32_t out = 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    // Adding 127 before dividing by 255 rounds to nearest. Top 0x80800000 over white has keep 127:
    // red is 128 + 127 = 255, green and blue are 0 + 127, giving 0xFFFF7F7F.
    const uint32_t c = ((top >> shift) & 0xFF) + (((below >> shift) & 0xFF) * keep + 127) / 255;
    // Clamped because a colour larger than its alpha would pass 255 and carry into the next
    // channel.
    out |= (c < 255 ? c : 255) << shift;
  }
  return out;
}

// An image in its place on the screen, black where it has no pixels.
struct hl_image {
  vnp_rect at;
  // Borrowed from the window's record, so valid only under the lock; null when nothing was
  // presented.
  const uint32_t* pixels;
  int32_t width, height;
  bool translucent;
};

// Puts the part of an image inside a screen area over what is there.
void compose(const hl_image& im, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t* out) {
  for (int32_t row = 0; row < height; row++) {
    // Widened to 64 bits so that an area near the end of the int32_t range does not overflow.
    int64_t sy = int64_t{y} + row;
    if (sy < im.at.top || sy >= im.at.bottom) continue;
    for (int32_t col = 0; col < width; col++) {
      int64_t sx = int64_t{x} + col;
      if (sx < im.at.left || sx >= im.at.right) continue;
      int64_t ix = sx - im.at.left, iy = sy - im.at.top;
      // Zero is what a place without pixels gets. In an opaque image it covers the windows below
      // with black; in a translucent one it has no alpha and lets their colours through.
      uint32_t v = 0;
      if (im.pixels != nullptr && ix < im.width && iy < im.height) v = im.pixels[iy * im.width + ix];
      uint32_t& o = out[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col)];
      o = im.translucent ? over(v, o) : v;
    }
  }
}

// Keys go to the window holding the keyboard, else to the active one.
hl_window* keys_to() { return H.grab != nullptr ? H.grab : H.active; }

// Up to cap - 1 units of a NUL-terminated text, and the NUL.
void copy_units(char16_t* out, int32_t cap, const char16_t* text) {
  // Needs a cap of at least 1, since the NUL is written in any case. A null text gives an empty
  // one, and a cap of 128 leaves room for 127 units.
  int32_t n = 0;
  while (text != nullptr && n < cap - 1 && text[n] != 0) {
    out[n] = text[n];
    n++;
  }
  out[n] = 0;
}

// Picks the monitor that shares the largest area with the rectangle; a tie keeps the earlier one,
// and no overlap at all gives the primary's DPI. With monitors meeting at x = 1920, a window from
// 1320 to 2320 has 600 columns on the left and 400 on the right, so the left one counts.
int32_t dpi_at(const vnp_rect& r) {
  int32_t dpi = H.monitors[0].dpi;
  int64_t most = 0;
  for (int i = 0; i < H.monitor_count; i++) {
    const vnp_rect& m = H.monitors[i].rect;
    int64_t w = int64_t{r.right < m.right ? r.right : m.right} - (r.left > m.left ? r.left : m.left);
    int64_t h = int64_t{r.bottom < m.bottom ? r.bottom : m.bottom} - (r.top > m.top ? r.top : m.top);
    // Both sides are tested by themselves because two negative extents would multiply to a
    // positive area.
    if (w > 0 && h > 0 && w * h > most) most = w * h, dpi = H.monitors[i].dpi;
  }
  return dpi;
}

// ---- The backend ----

bool hl_thread_open(vnp_desk_thread* t) {
  auto* ht = static_cast<hl_thread*>(calloc(1, sizeof(hl_thread)));
  if (ht == nullptr) return false;
  ht->fd = vnp_wake_open();
  if (ht->fd < 0) {
    free(ht);
    return false;
  }
  hl_lock g;
  // The record is complete, descriptor included, before it is linked in under the lock.
  ht->next = H.threads;
  H.threads = ht;
  t->backend = ht;
  return true;
}

int hl_thread_fds(vnp_desk_thread* t, int64_t* fds, uint32_t* interest, int max) {
  if (max < 1) return 0;
  fds[0] = static_cast<hl_thread*>(t->backend)->fd;
  interest[0] = 1;  // readable
  return 1;
}

void hl_fetch(vnp_desk_thread* t) {
  auto* ht = static_cast<hl_thread*>(t->backend);
  // Drained before the inbox is read: input posted from here on signals again, so at worst the
  // thread wakes once for nothing. Draining afterwards could swallow the signal of input not yet
  // taken.
  vnp_wake_drain(ht->fd);
  hl_lock g;
  uint32_t taken = 0;
  while (taken < ht->count && vnp_desk_enqueue(t, ht->inbox[taken])) taken++;
  // Also keeps memmove away from an inbox that was never allocated.
  if (taken == 0) return;
  // Entries the queue refused move to the front in their order: with 5 waiting and 3 taken, the
  // last 2 stay for the next fetch.
  memmove(ht->inbox, ht->inbox + taken, sizeof(vnp_queued) * (ht->count - taken));
  ht->count -= taken;
}

// Brings the record in line with the window. The old visible and owner values are compared before
// they are overwritten, since those changes decide whether the window is raised; a mere move or
// resize keeps its place in the stack.
void hl_window_sync(vnp_win* w) {
  vnp_rect client;
  vnp_desk_client_screen(w, &client);
  hl_lock g;
  auto* hw = static_cast<hl_window*>(w->backend);
  const bool shown = w->visible && !hw->visible;
  hw->outer = w->rect;
  hw->client = client;
  hw->insets = w->insets;
  hw->bar = w->bar;
  hw->visible = w->visible;
  hw->minimized = w->show == VNP_SHOW_MINIMIZED;
  hw->topmost = (w->ex_style & VNP_WS_EX_TOPMOST) != 0;
  hw->no_activate = (w->ex_style & VNP_WS_EX_NOACTIVATE) != 0;
  hw->touch = w->touch;
  hw->dpi = dpi_at(w->rect);
  const bool owner_changed = hw->owner != w->owner;
  hw->owner = w->owner;
  // Must follow the assignment of topmost, which raise reads to choose the band.
  if (shown || owner_changed) raise(hw);
  // A hidden or minimised window gives up the capture, or pointer input would go on being routed
  // to it.
  if (!hw->visible || hw->minimized) {
    if (H.capture == hw) H.capture = nullptr;
  }
}

bool hl_window_create(vnp_win* w) {
  auto* hw = static_cast<hl_window*>(calloc(1, sizeof(hl_window)));
  if (hw == nullptr) return false;
  hw->handle = w->handle;
  // The thread must have been opened before, as its inbox is where this window's input will go.
  hw->thread = static_cast<hl_thread*>(w->thread->backend);
  {
    hl_lock g;
    // Set ahead of the first raise so that the window enters the right band. The block ends before
    // hl_window_sync, which takes the lock itself and needs w->backend to be set.
    hw->topmost = (w->ex_style & VNP_WS_EX_TOPMOST) != 0;
    raise(hw);
  }
  w->backend = hw;
  hl_window_sync(w);
  return true;
}

void hl_window_destroy(vnp_win* w) {
  auto* hw = static_cast<hl_window*>(w->backend);
  hl_lock g;
  unlink(hw);
  // Every pointer the desktop keeps to the record is cleared before it is freed; a new field of
  // that kind in hl_desktop needs its line here too.
  if (H.active == hw) H.active = nullptr;
  if (H.capture == hw) H.capture = nullptr;
  if (H.under == hw) H.under = nullptr;
  if (H.grab == hw) H.grab = nullptr;
  free(hw->image);
  free(hw->bar_image);
  free(hw);
}

void hl_activate(vnp_win* w) {
  auto* hw = static_cast<hl_window*>(w->backend);
  hl_lock g;
  hl_window* old = H.active;
  // A window that is already active is not raised again.
  if (old == hw) return;
  H.active = hw;
  raise(hw);
  // The calling thread hears of its own windows directly.
  if (old != nullptr && old->thread != hw->thread) post_to(old, raw(old->handle, VNP_RAW_ACTIVATE, 0));
}

void hl_capture(vnp_win* w) {
  hl_lock g;
  H.capture = w != nullptr ? static_cast<hl_window*>(w->backend) : nullptr;
}

// Copies the given area into the window's image, scaling from the size of the source to that of
// the client area by taking the nearest earlier pixel. The area is in client coordinates and must
// lie inside the client area, since it is not clamped here.
bool hl_present(vnp_win* w, const uint32_t* pixels, int32_t width, int32_t height, int64_t pitch, const vnp_rect* area,
                bool alpha, int64_t*) {
  auto* hw = static_cast<hl_window*>(w->backend);
  vnp_rect c;
  vnp_desk_client_screen(w, &c);
  const int32_t cw = c.right - c.left, ch = c.bottom - c.top;
  // An empty client area counts as presented; it would otherwise mean a division by zero below.
  if (cw < 1 || ch < 1) return true;
  hl_lock g;
  if (alpha && !H.settings.compositor) return false;  // nothing blends it any more
  if (hw->image_w != cw || hw->image_h != ch) {
    // Zeroed because a present may cover just a part of the new image. The old image is freed only
    // once the new one exists, so a failure leaves it on the screen.
    auto* image = static_cast<uint32_t*>(calloc(static_cast<size_t>(cw) * static_cast<size_t>(ch), 4));
    if (image == nullptr) return false;
    free(hw->image);
    hw->image = image;
    hw->image_w = cw;
    hw->image_h = ch;
  }
  // An opaque present forces alpha to 255, whatever the source holds there; a translucent one
  // keeps it.
  const uint32_t opaque = alpha ? 0 : 0xFF000000u;
  for (int32_t y = area->top; y < area->bottom; y++) {
    // The row is worked out in whole numbers before the pitch, in bytes, is applied: with 100
    // source rows for 200 client rows, row 51 reads source row 25.
    const auto* src = reinterpret_cast<const uint32_t*>(reinterpret_cast<const unsigned char*>(pixels) +
                                                        int64_t{y} * height / ch * pitch);
    uint32_t* dst = hw->image + static_cast<size_t>(y) * static_cast<size_t>(cw);
    for (int32_t x = area->left; x < area->right; x++) dst[x] = src[int64_t{x} * width / cw] | opaque;
  }
  hw->translucent = alpha;
  return true;
}

bool hl_bar_present(vnp_win* w, const uint32_t* pixels, int32_t width, int32_t height) {
  auto* hw = static_cast<hl_window*>(w->backend);
  uint32_t* image = nullptr;
  // Null pixels remove the strip's image. The copy is made before the lock is taken, so other
  // threads do not wait for it; rows are expected without padding.
  if (pixels != nullptr) {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    image = static_cast<uint32_t*>(malloc(bytes));
    if (image == nullptr) return false;
    memcpy(image, pixels, bytes);
  }
  hl_lock g;
  free(hw->bar_image);
  hw->bar_image = image;
  hw->bar_w = image != nullptr ? width : 0;
  hw->bar_h = image != nullptr ? height : 0;
  return true;
}

bool hl_set_layered(vnp_win*, bool on) {
  hl_lock g;
  // Turning it off succeeds in any case; turning it on needs the compositor setting.
  return !on || H.settings.compositor;
}

int hl_vsync(vnp_win*) { return 0; }

bool hl_screen_read(const vnp_rect& r, uint32_t* out) {
  // Takes no lock here because the function called takes it.
  return vnp_headless_read(r.left, r.top, r.right - r.left, r.bottom - r.top, out);
}

bool hl_cursor_pos(vnp_point* p) {
  hl_lock g;
  *p = H.pointer;
  return true;
}

int hl_monitors(vnp_monitor* out, int max) {
  hl_lock g;
  int n = H.monitor_count < max ? H.monitor_count : max;
  for (int i = 0; i < n; i++) out[i] = H.monitors[i];
  return n;
}

int32_t hl_system_dpi() {
  hl_lock g;
  return H.system_dpi;
}

bool hl_settings(vnp_desktop_settings* out) {
  hl_lock g;
  *out = H.settings;
  return true;
}

bool hl_fails(vnp_call call) {
  std::atomic<int32_t>& f = g_fail[call];
  int32_t v = f.load(std::memory_order_relaxed);
  while (v != 0) {
    if (v < 0) return true;
    // A failed exchange reloads v and the loop tests it again, so two threads cannot both use up
    // the last failure. Set to 2, it goes 2, 1, 0: two calls fail and the third passes.
    if (f.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool hl_popup_grab(vnp_win* w, bool on) {
  hl_lock g;
  auto* hw = static_cast<hl_window*>(w->backend);
  // A release counts only from the window that holds the grab, so a popup closing late cannot take
  // the keyboard from a newer one.
  if (on)
    H.grab = hw;
  else if (H.grab == hw)
    H.grab = nullptr;
  return true;
}

bool hl_tray_host(vnp_desk_thread*) {
  hl_lock g;
  return H.settings.tray_host;
}

bool hl_tray_set(vnp_win* w, const vnp_tray_icon* icon) {
  auto* hw = static_cast<hl_window*>(w->backend);
  hl_lock g;
  if (!H.settings.tray_host) return false;
  hw->tray = true;
  hw->tray_callback = icon->callback;
  copy_units(hw->tray_tip, kVnpHeadlessTip, icon->tip);
  // Cleared first, so that an icon without a 16-pixel image does not keep showing the previous
  // one.
  memset(hw->tray_pixels, 0, sizeof hw->tray_pixels);
  for (const vnp_icon_image& im : icon->images)
    if (im.size == 16 && im.pixels != nullptr) memcpy(hw->tray_pixels, im.pixels, sizeof hw->tray_pixels);
  return true;
}

void hl_tray_remove(vnp_win* w) {
  hl_lock g;
  // The tip and pixels stay behind, but vnp_headless_tray_icon checks this flag before reading
  // them.
  static_cast<hl_window*>(w->backend)->tray = false;
}

int64_t hl_notify(vnp_win* w, const char16_t* title, const char16_t* body, uint32_t replaces) {
  hl_lock g;
  if (!H.settings.tray_host || !static_cast<hl_window*>(w->backend)->tray) return -1;
  vnp_headless_notification& n = H.notification;
  copy_units(n.title, kVnpHeadlessNote, title);
  copy_units(n.body, kVnpHeadlessNote, body);
  n.replaces = replaces;
  // A replacement keeps the id it replaces, while the count rises either way: a new one, its
  // replacement and another new one get ids 1, 1, 2 and leave the count at 3.
  n.id = replaces != 0 ? replaces : ++H.notifications;
  n.count++;
  return n.id;
}

}  // namespace

const vnp_desktop_backend vnp_headless_backend = {
    .name = "headless",
    .thread_open = hl_thread_open,
    .thread_fds = hl_thread_fds,
    .input_held = nullptr,
    .fetch = hl_fetch,
    .window_create = hl_window_create,
    .window_sync = hl_window_sync,
    .window_destroy = hl_window_destroy,
    .activate = hl_activate,
    .capture = hl_capture,
    .present = hl_present,
    .cursor_pos = hl_cursor_pos,
    .monitors = hl_monitors,
    .system_dpi = hl_system_dpi,
    .settings = hl_settings,
    .fails = hl_fails,
    .frame = nullptr,
    .show_state = nullptr,
    .set_layered = hl_set_layered,
    .begin_move = nullptr,
    .vsync = hl_vsync,
    .screen_read = hl_screen_read,
    .screen_read_changed = nullptr,  // every read reads
    .surface_alloc = nullptr,
    .surface_free = nullptr,
    .native = nullptr,
    .popup_grab = hl_popup_grab,
    .set_icons = nullptr,
    .tray_host = hl_tray_host,
    .tray_set = hl_tray_set,
    .tray_remove = hl_tray_remove,
    .notify = hl_notify,
    .menu_strip = true,
    .bar_present = hl_bar_present,
    .clipboard_read = nullptr,
    .clipboard_write = nullptr,
    .clipboard_write_rtf = nullptr,
    .clipboard_read_rtf = nullptr,
    .drop_accept = nullptr,
};

// ---- The control interface ----

bool vnp_headless_set_monitors(const vnp_monitor* monitors, int count) {
  // Checked before anything changes, so a refused list leaves the old monitors in place.
  if (monitors == nullptr || count < 1 || count > kMaxMonitors) return false;
  hl_lock g;
  for (int i = 0; i < count; i++) H.monitors[i] = monitors[i];
  H.monitor_count = count;
  for (hl_window* w = H.top; w != nullptr; w = w->next) {
    post_to(w, raw(w->handle, VNP_RAW_DISPLAY));
    int32_t dpi = dpi_at(w->outer);
    if (dpi == w->dpi || w->dpi <= 0) continue;
    // The suggested rectangle keeps the corner and scales the size.
    vnp_queued q = raw(w->handle, VNP_RAW_DPI, dpi);
    // A window of 800 x 600 at (100, 100) going from 96 to 144 DPI is offered 1200 x 900 at the
    // same corner. The record's own rectangle stays until the window's thread syncs it.
    q.rect = {w->outer.left, w->outer.top, w->outer.left + vnp_mul_div(w->outer.right - w->outer.left, dpi, w->dpi),
              w->outer.top + vnp_mul_div(w->outer.bottom - w->outer.top, dpi, w->dpi)};
    // Updated after the rectangle has used the old value, and at once, so that a second change
    // before the thread reacts is measured from this one.
    w->dpi = dpi;
    post_to(w, q);
  }
  return true;
}

void vnp_headless_set_system_dpi(int32_t dpi) {
  hl_lock g;
  H.system_dpi = dpi;
}

void vnp_headless_set_settings(const vnp_desktop_settings& settings) {
  hl_lock g;
  H.settings = settings;
  for (hl_window* w = H.top; w != nullptr; w = w->next) post_to(w, raw(w->handle, VNP_RAW_SETTING));
}

bool vnp_headless_fail(const char* call, int32_t times) {
  if (call == nullptr) return false;
  for (const call_name& c : kCallNames) {
    if (strcmp(c.name, call) == 0) {
      // Replaces what was left of an earlier setting and does not add to it.
      g_fail[c.call].store(times, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void vnp_headless_pointer_move(int32_t x, int32_t y) {
  hl_lock g;
  pointer_to({x, y}, 0);
}

void vnp_headless_pointer_button(int32_t b, bool down) {
  hl_lock g;
  button(b, down, 0);
}

void vnp_headless_wheel(int32_t delta, bool horizontal) {
  hl_lock g;
  // Routed like a button, but turning the wheel activates nothing.
  hl_window* target = H.capture != nullptr ? H.capture : window_at(H.pointer);
  if (target != nullptr)
    post_to(target, raw(target->handle, VNP_RAW_POINTER, horizontal ? VNP_PTR_HWHEEL : VNP_PTR_WHEEL, delta));
}

void vnp_headless_key(uint32_t vk, bool down, uint32_t text) {
  hl_lock g;
  // Read before the state is overwritten: down, down, up gives repeat false, true, false. The
  // state is kept even when no window takes the key.
  const bool repeat = down && H.keys[vk & 0xFF] != 0;
  H.keys[vk & 0xFF] = down;
  if (keys_to() == nullptr) return;
  vnp_queued q = raw(keys_to()->handle, VNP_RAW_KEY, static_cast<int32_t>(vk), down, repeat);
  q.msg.text = text;
  post_to(keys_to(), q);
}

void vnp_headless_char(uint16_t unit) {
  hl_lock g;
  if (keys_to() != nullptr) post_to(keys_to(), raw(keys_to()->handle, VNP_RAW_CHAR, unit));
}

void vnp_headless_text(const char* utf8) {
  if (utf8 == nullptr) return;
  const auto* s = reinterpret_cast<const uint8_t*>(utf8);
  // The lock is taken per unit inside vnp_headless_char and not around the text, so input from
  // another thread may fall between two units.
  for (size_t n = strlen(utf8), i = 0; i < n;) {
    uint32_t cp;
    i += static_cast<size_t>(vn_utf8_next_lenient(s + i, n - i, &cp));
    char16_t units[2];
    // A code point beyond U+FFFF goes out as two units: U+1F600 becomes D83D and then DE00.
    for (int k = 0, m = vn_utf16_put(cp, units); k < m; k++) vnp_headless_char(units[k]);
  }
}

void vnp_headless_touch(const vnp_touch_point* points, int count) {
  if (points == nullptr || count < 1 || count > kVnpTouchMax) return;
  hl_lock g;
  // Touch positions are in hundredths of a pixel, so 12345 means pixel 123. The first point
  // decides the window for the whole batch.
  hl_window* target = window_at({points[0].x / 100, points[0].y / 100});
  // A window not registered for touch gets no batch, but still sees the pointer input made below.
  if (target != nullptr && target->touch) {
    vnp_queued q = raw(target->handle, VNP_RAW_TOUCH, count);
    for (int i = 0; i < count; i++) q.touch[i] = points[i];
    post_to(target, q);
  }
  // The first contact also works the pointer, marked as made from touch.
  for (int i = 0; i < count; i++) {
    const vnp_touch_point& p = points[i];
    // The contact that goes down while none is primary drives the pointer until it lifts; the
    // others are passed over meanwhile.
    if (!H.has_primary && (p.flags & VNP_TOUCH_DOWN)) {
      H.has_primary = true;
      H.primary = p.id;
    }
    if (!H.has_primary || p.id != H.primary) continue;
    // The move comes before the button, because button finds its window by the stored pointer
    // position.
    pointer_to({p.x / 100, p.y / 100}, kTouchExtra);
    if (p.flags & VNP_TOUCH_DOWN) button(1, true, kTouchExtra);
    if (p.flags & VNP_TOUCH_UP) {
      button(1, false, kTouchExtra);
      H.has_primary = false;
    }
  }
}

void vnp_headless_ime(int32_t phase, int32_t caret, int32_t length) {
  hl_lock g;
  if (keys_to() != nullptr) post_to(keys_to(), raw(keys_to()->handle, VNP_RAW_IME, phase, caret, length));
}

void vnp_headless_ime_text(int32_t phase, const char16_t* text, int32_t caret) {
  hl_lock g;
  hl_window* w = keys_to();
  if (w == nullptr) return;
  int32_t n = 0;
  while (text != nullptr && text[n] != 0) n++;
  // The callback captures nothing and gets the window as its context argument; it posts directly,
  // as the lock is already held.
  vnp_desk_ime_entries(
      w->handle, phase, caret, text, n, [](void* to, const vnp_queued& q) { post_to(static_cast<hl_window*>(to), q); },
      w);
}

namespace {

// Queues a system command as an ordinary message and leaves the desktop's record alone: the window
// changes only if its thread acts on the command. An unknown handle is ignored.
void post_command(vnp_hwnd hwnd, uint32_t command) {
  hl_lock g;
  hl_window* w = find(hwnd);
  if (w == nullptr) return;
  vnp_queued q = raw(hwnd, VNP_RAW_NONE);
  q.msg.message = VNP_WM_SYSCOMMAND;
  q.msg.wparam = command;
  post_to(w, q);
}

}  // namespace

void vnp_headless_close_box(vnp_hwnd hwnd) { post_command(hwnd, VNP_SC_CLOSE); }

void vnp_headless_set_state(vnp_hwnd hwnd, int32_t command) {
  // Any command other than minimise or maximise is sent as a restore.
  post_command(hwnd, command == VNP_SW_MINIMIZE   ? VNP_SC_MINIMIZE
                     : command == VNP_SW_MAXIMIZE ? VNP_SC_MAXIMIZE
                                                  : VNP_SC_RESTORE);
}

void vnp_headless_resize(vnp_hwnd hwnd, int32_t client_width, int32_t client_height) {
  hl_lock g;
  hl_window* w = find(hwnd);
  if (w == nullptr) return;
  vnp_queued q = raw(hwnd, VNP_RAW_PLACE, VNP_SHOW_NORMAL);
  // The corner stays and the insets are added around the client size: with insets of 8 left, right
  // and bottom and 31 on top, a client of 640 x 480 gives an outer size of 656 x 519.
  q.rect = {w->outer.left, w->outer.top, w->outer.left + w->insets.left + client_width + w->insets.right,
            w->outer.top + w->insets.top + client_height + w->insets.bottom};
  // The desktop's own record changes now, as a real one's does.
  w->outer = q.rect;
  // Routing and screen reads use the new rectangles before the thread has handled the message;
  // client area beyond the old image reads as black, unless the image is translucent, until the
  // next present.
  w->client = {q.rect.left + w->insets.left, q.rect.top + w->insets.top, q.rect.right - w->insets.right,
               q.rect.bottom - w->insets.bottom};
  post_to(w, q);
}

vnp_hwnd vnp_headless_active() {
  hl_lock g;
  return H.active != nullptr ? H.active->handle : 0;
}

vnp_point vnp_headless_pointer() {
  hl_lock g;
  return H.pointer;
}

bool vnp_headless_read(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t* out) {
  // The product is taken in 64 bits; the limit of 2^28 pixels is 1 GiB of output.
  if (out == nullptr || width < 1 || height < 1 || int64_t{width} * height > (int64_t{1} << 28)) return false;
  memset(out, 0, static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  hl_lock g;
  // The list links downwards only, so the windows are gathered first and then walked backwards. Of
  // more than 256, the lowest are left out.
  hl_window* order[256];
  int n = 0;
  for (hl_window* w = H.top; w != nullptr && n < 256; w = w->next) order[n++] = w;
  // Bottom to top, so that each window covers those below it.
  while (n-- > 0) {
    const hl_window* w = order[n];
    if (!w->visible || w->minimized) continue;
    // The strip and the client area below it, each from its image.
    const vnp_rect strip{w->client.left, w->client.top - w->bar, w->client.right, w->client.top};
    const hl_image parts[] = {{strip, w->bar_image, w->bar_w, w->bar_h, false},
                              {w->client, w->image, w->image_w, w->image_h, w->translucent}};
    for (const hl_image& part : parts) compose(part, x, y, width, height, out);
  }
  return true;
}

bool vnp_headless_tray_icon(vnp_hwnd hwnd, char16_t* tip, int32_t cap, uint32_t* pixels) {
  hl_lock g;
  hl_window* w = find(hwnd);
  if (w == nullptr || !w->tray) return false;
  // Either output may be left out; pixels, when given, needs room for 256 values.
  if (tip != nullptr && cap > 0) copy_units(tip, cap, w->tray_tip);
  if (pixels != nullptr) memcpy(pixels, w->tray_pixels, sizeof w->tray_pixels);
  return true;
}

void vnp_headless_tray_click(vnp_hwnd hwnd, uint32_t notification, int32_t x, int32_t y) {
  hl_lock g;
  hl_window* w = find(hwnd);
  if (w == nullptr || !w->tray) return;
  // Set before raw so that the message carries the click's position. No move or leave is posted
  // for this jump.
  H.pointer = {x, y};
  vnp_queued q = raw(hwnd, VNP_RAW_NONE);
  q.msg.message = w->tray_callback;
  q.msg.wparam = static_cast<uint64_t>(vnp_make_lparam(x, y));
  // The shift binds before the or, so a notification of 0x200 gives 0x10200.
  q.msg.lparam = int64_t{1} << 16 | notification;
  post_to(w, q);
}

void vnp_headless_tray_restart() {
  // Registered before the lock is taken, since no other lock may be acquired under it. When
  // registration fails the icons are kept as well.
  const uint32_t message = vnp_message_register("TaskbarCreated");
  hl_lock g;
  if (message == 0) return;
  for (hl_window* w = H.top; w != nullptr; w = w->next) {
    w->tray = false;  // the new host knows no icon yet
    vnp_queued q = raw(w->handle, VNP_RAW_NONE);
    q.msg.message = message;
    post_to(w, q);
  }
}

bool vnp_headless_notification_last(vnp_headless_notification* out) {
  // The output is written even when nothing was shown yet, and is then all zero; it must not be
  // null.
  hl_lock g;
  *out = H.notification;
  return H.notification.count != 0;
}
