// Invalid areas and painting, handing images to the screen, and timers.
#include <cstdlib>

#include "desktop/backend.h"

namespace {

// The smallest timer period, so that a timer cannot keep a queue busy.
constexpr uint32_t kMinTimerMs = 10;

bool rect_empty(const vnp_rect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Rectangles that don't meet give an inverted result, with right below left or bottom below top,
// so the result needs a rect_empty test before use.
vnp_rect rect_intersect(const vnp_rect& a, const vnp_rect& b) {
  vnp_rect r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top, a.right < b.right ? a.right : b.right,
             a.bottom < b.bottom ? a.bottom : b.bottom};
  return r;
}

}  // namespace

// The invalid area is kept as its bounding rectangle: painting a little more
// than needed is correct, and the bookkeeping stays constant in size.
bool vnp_invalidate(vnp_hwnd hwnd, const vnp_rect* r) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || vnp_desk_fails(VNP_CALL_INVALIDATE)) return false;
  vnp_rect client;
  vnp_window_client_rect(hwnd, &client);
  vnp_rect add = r != nullptr ? rect_intersect(*r, client) : client;
  // Nothing to add is a success, not a failure.
  if (rect_empty(add)) return true;
  if (w->parent != nullptr) {
    // A child shows in its parent's image: that is what is drawn again.
    if (w->clipped) add = rect_intersect(add, w->clip);
    if (rect_empty(add) || !w->visible) return true;
    // A child's rectangle is relative to its parent's client area, and its insets lead on to its
    // own client area. For a child at (20, 30) without insets, {0, 0, 5, 5} becomes {20, 30, 25,
    // 35}. The call then repeats for the parent, up to the top-level window, which records the
    // area.
    const int32_t x = w->rect.left + w->insets.left, y = w->rect.top + w->insets.top;
    const vnp_rect in_parent{add.left + x, add.top + y, add.right + x, add.bottom + y};
    return vnp_invalidate(w->parent->handle, &in_parent);
  }
  // After a paint the old rectangle is still stored, so the first new area must replace it rather
  // than join it.
  if (!w->invalid) {
    w->invalid_rect = add;
  } else {
    vnp_rect& u = w->invalid_rect;
    // The new rectangle is built in full before it is assigned, so reading u on the right is fine.
    // {0, 0, 10, 10} and {50, 50, 60, 60} give {0, 0, 60, 60}.
    u = {u.left < add.left ? u.left : add.left, u.top < add.top ? u.top : add.top,
         u.right > add.right ? u.right : add.right, u.bottom > add.bottom ? u.bottom : add.bottom};
  }
  w->invalid = true;
  return true;
}

bool vnp_validate(vnp_hwnd hwnd, const vnp_rect* r) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return false;
  const vnp_rect& u = w->invalid_rect;
  // Only a rectangle that covers the whole invalid area clears it; a partial one changes nothing.
  // Null clears everything.
  if (r == nullptr || (r->left <= u.left && r->top <= u.top && r->right >= u.right && r->bottom >= u.bottom))
    w->invalid = false;
  return true;
}

// Reports the invalid area without clearing it, unlike vnp_paint_begin.
bool vnp_update_rect(vnp_hwnd hwnd, vnp_rect* r) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || !w->invalid) return false;
  if (r != nullptr) *r = w->invalid_rect;
  return true;
}

bool vnp_window_update(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || vnp_desk_fails(VNP_CALL_UPDATE)) return false;
  // A hidden or minimized window gets no message and keeps its invalid area for later; the call
  // still returns true.
  if (w->invalid && vnp_window_visible(hwnd) && !vnp_window_minimized(vnp_window_root(hwnd)))
    vnp_send(hwnd, VNP_WM_PAINT, 0, 0);
  return true;
}

bool vnp_paint_begin(vnp_hwnd hwnd, vnp_rect* area) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return false;
  if (area != nullptr) *area = w->invalid ? w->invalid_rect : vnp_rect{};
  // Cleared before the drawing starts, so an area invalidated while painting stays marked for the
  // next paint. That leaves vnp_paint_end nothing to do.
  w->invalid = false;
  return true;
}

void vnp_paint_end(vnp_hwnd) {}

bool vnp_window_present(vnp_hwnd hwnd, const uint32_t* pixels, int32_t width, int32_t height, int64_t pitch,
                        const vnp_rect* area, bool alpha, int64_t* handover_us) {
  vnp_win* w = vnp_desk_find(hwnd);
  // The pitch is in bytes at four per pixel: a width of 100 needs at least 400.
  if (w == nullptr || w->backend == nullptr || pixels == nullptr || width < 1 || height < 1 ||
      pitch < int64_t{width} * 4 || vnp_desk_fails(VNP_CALL_PRESENT))
    return false;
  vnp_rect client{};
  vnp_window_client_rect(hwnd, &client);
  vnp_rect a = area != nullptr ? rect_intersect(*area, client) : client;
  // With nothing to show the backend isn't called, and handover_us stays as it was.
  if (rect_empty(a)) return true;
  return vnp_desk_backend()->present(w, pixels, width, height, pitch, &a, alpha, handover_us);
}

bool vnp_window_native(vnp_hwnd hwnd, vnp_native_window* out) {
  vnp_win* w = vnp_desk_find(hwnd);
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (w == nullptr || b->native == nullptr) return false;
  w = vnp_desk_top(w);
  // A GPU API would draw over the whole native window, the menu bar strip
  // included: a window with a strip presents in software.
  return w->backend != nullptr && w->bar == 0 && b->native(w, out);
}

int vnp_window_vsync(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (w == nullptr || b->vsync == nullptr) return -1;
  return b->vsync(vnp_desk_top(w));
}

namespace {

// A rectangle the screen can be read in: not empty, and not so large that
// its pixels' size overflows what a caller may hold.
bool readable(const vnp_rect* r, const uint32_t* out) {
  return r != nullptr && out != nullptr && !rect_empty(*r) &&
         int64_t{r->right - r->left} * (r->bottom - r->top) <= (int64_t{1} << 26);
}

}  // namespace

bool vnp_screen_read(const vnp_rect* r, uint32_t* out) {
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (b == nullptr || b->screen_read == nullptr || !readable(r, out)) return false;
  return b->screen_read(*r, out);
}

int vnp_screen_read_changed(vnp_hwnd hwnd, const vnp_rect* r, uint32_t* out) {
  const vnp_desktop_backend* b = vnp_desk_backend();
  vnp_win* w = vnp_desk_find(hwnd);
  if (b == nullptr || w == nullptr || !readable(r, out)) return -1;
  w = vnp_desk_top(w);
  // Without a way to compare, a full read that succeeds is reported as 1, and -1 means failure.
  if (b->screen_read_changed == nullptr || w->backend == nullptr) return vnp_screen_read(r, out) ? 1 : -1;
  return b->screen_read_changed(w, *r, out);
}

bool vnp_timer_set(vnp_hwnd hwnd, uintptr_t id, uint32_t ms) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return false;
  // The timer goes on the list of the window's thread, whichever thread sets it.
  vnp_desk_thread* t = w->thread;
  const int64_t interval = ms < kMinTimerMs ? kMinTimerMs : ms;
  for (uint32_t i = 0; i < t->timer_count; i++) {
    // A window and id already in the list restart that timer with the new period instead of adding
    // a second one.
    if (t->timers[i].hwnd == hwnd && t->timers[i].id == id) {
      t->timers[i].interval = interval;
      t->timers[i].due = vnp_desk_now() + interval;
      return true;
    }
  }
  if (t->timer_count == t->timer_cap) {
    uint32_t cap = t->timer_cap == 0 ? 8 : t->timer_cap * 2;
    auto* a = static_cast<vnp_timer*>(realloc(t->timers, sizeof(vnp_timer) * cap));
    // The old array is still valid when growing fails, so the pointer and capacity change only
    // after this test.
    if (a == nullptr) return false;
    t->timers = a;
    t->timer_cap = cap;
  }
  t->timers[t->timer_count++] = {hwnd, id, interval, vnp_desk_now() + interval};
  return true;
}

bool vnp_timer_kill(vnp_hwnd hwnd, uintptr_t id) {
  vnp_desk_thread* t = vnp_desk_self(false);
  if (t == nullptr) return false;
  for (uint32_t i = 0; i < t->timer_count; i++) {
    if (t->timers[i].hwnd == hwnd && t->timers[i].id == id) {
      // The last timer fills the gap, so the list keeps no order and indexes change after a
      // removal.
      t->timers[i] = t->timers[--t->timer_count];
      return true;
    }
  }
  return false;
}
