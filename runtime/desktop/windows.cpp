// Windows of a thread: handles, creation and destruction in the classic
// message order, and the properties their procedures read.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "desktop/backend.h"

namespace {

// A handle is a process-wide serial number above the thread's slot number:
// found in one step, and never the same twice, so a stale or foreign handle
// finds nothing.
constexpr int kSlotBits = 20;
// With serial 3 and slot 5 the handle is 3 << 20 | 5 = 3145733, and masking it gives back 5.
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
// Shared by all threads, hence atomic; relaxed order is enough because only uniqueness counts.
// Users add one to the value fetched, so serials start at 1.
std::atomic<uint64_t> g_serial{0};

// The frame of a default-placed window from the work area's corner.
constexpr int32_t kDefaultOffset = 32;

// Puts the window in the first free slot, doubling the table when it is full. Slot 0 stays unused.
// On failure neither the table nor the window has changed.
bool slot_take(vnp_desk_thread* t, vnp_win* w) {
  for (uint32_t i = 1; i < t->slot_cap; i++) {
    if (t->slots[i] == nullptr) {
      t->slots[i] = w;
      w->handle = (g_serial.fetch_add(1, std::memory_order_relaxed) + 1) << kSlotBits | i;
      return true;
    }
  }
  uint32_t cap = t->slot_cap == 0 ? 16 : t->slot_cap * 2;
  // A slot number must fit the handle's low 20 bits, so the table may reach 1048576 entries but
  // not double again.
  if (cap > kSlotMask + 1) return false;
  // The result goes to a local first: when realloc fails, the old table is still valid and still
  // the thread's.
  auto* s = static_cast<vnp_win**>(realloc(t->slots, sizeof(vnp_win*) * cap));
  if (s == nullptr) return false;
  // Null marks a free slot, so the added part must be cleared before anyone scans it.
  memset(s + t->slot_cap, 0, sizeof(vnp_win*) * (cap - t->slot_cap));
  uint32_t first = t->slot_cap == 0 ? 1 : t->slot_cap;
  t->slots = s;
  t->slot_cap = cap;
  t->slots[first] = w;
  w->handle = (g_serial.fetch_add(1, std::memory_order_relaxed) + 1) << kSlotBits | first;
  return true;
}

// Walks the links rather than the windows, so the first child needs no case of its own. A window
// without a parent is left as it is.
void unlink_child(vnp_win* w) {
  if (w->parent == nullptr) return;
  for (vnp_win** p = &w->parent->children; *p != nullptr; p = &(*p)->sibling) {
    if (*p == w) {
      *p = w->sibling;
      break;
    }
  }
  w->parent = nullptr;
}

// Forgets the window: its handle finds nothing from now on; the memory goes
// once no procedure of the thread runs.
void bury(vnp_desk_thread* t, vnp_win* w) {
  unlink_child(w);
  t->slots[w->handle & kSlotMask] = nullptr;
  w->dead = true;
  if (w->backend != nullptr) vnp_desk_backend()->window_destroy(w);
  w->backend = nullptr;
  // The last timer fills the gap, so the index stays put after a removal: the timer moved in has
  // not been looked at yet.
  for (uint32_t i = 0; i < t->timer_count;) {
    if (t->timers[i].hwnd == w->handle)
      t->timers[i] = t->timers[--t->timer_count];
    else
      i++;
  }
  if (t->focus == w->handle) t->focus = 0;
  if (t->active == w->handle) t->active = 0;
  if (t->capture == w->handle) t->capture = 0;
  if (t->tracking == w->handle) t->tracking = 0;
  if (t->moving == w->handle) t->moving = 0;
  // Callers further up the stack may still hold the pointer, so the record is only queued here for
  // vnp_desk_sweep.
  w->next_dead = t->dead;
  t->dead = w;
}

// Parents hear WM_DESTROY before their children, while every handle in the tree still finds its
// window.
void send_destroy(vnp_win* w) {
  vnp_desk_call(w, VNP_WM_DESTROY, 0, 0);
  for (vnp_win* c = w->children; c != nullptr; c = c->sibling) {
    // Set before the child's procedure runs, so a vnp_window_destroy from there returns at once
    // instead of starting a second destruction.
    c->destroying = true;
    send_destroy(c);
  }
}

// The reverse order of send_destroy: children go first. The loop takes the list's head each time
// and ends because bury unlinks it.
void send_nc_destroy(vnp_desk_thread* t, vnp_win* w) {
  while (w->children != nullptr) send_nc_destroy(t, w->children);
  vnp_desk_call(w, VNP_WM_NCDESTROY, 0, 0);
  bury(t, w);
}

// Climbs from the handle towards the root; 0 or a handle that finds nothing is in no tree.
bool in_tree(vnp_win* root, vnp_hwnd h) {
  for (vnp_win* w = vnp_desk_find(h); w != nullptr; w = w->parent)
    if (w == root) return true;
  return false;
}

// Capture, activation and focus are given up before the messages, while the window can still be
// found by handle. The record outlives this call until the sweep.
void destroy(vnp_desk_thread* t, vnp_win* w) {
  w->destroying = true;
  // Owned windows go first, each completely.
  if (w->parent == nullptr) {
    for (uint32_t i = 1; i < t->slot_cap; i++) {
      vnp_win* o = t->slots[i];
      // Skipping windows already being destroyed keeps the restarted scan finite, also when two
      // windows own each other.
      if (o != nullptr && o->parent == nullptr && o->owner == w->handle && !o->destroying) {
        destroy(t, o);
        i = 0;  // the table may have changed under the procedures
      }
    }
  }
  if (w->visible) {
    vnp_desk_invalidate_in_parent(w);
    w->visible = false;
    if (w->backend != nullptr) vnp_desk_backend()->window_sync(w);
  }
  if (in_tree(w, t->capture)) vnp_capture_release();
  if (t->active == w->handle) vnp_desk_deactivate(t, w->handle);
  // Focus anywhere in the tree moves to the parent of the window destroyed, or to none for a
  // top-level window.
  if (in_tree(w, t->focus)) vnp_focus_set(w->parent != nullptr ? w->parent->handle : 0);
  send_destroy(w);
  send_nc_destroy(t, w);
}

}  // namespace

// Null text gives an empty string, so a null result means only that memory ran out. The caller
// frees the copy.
char16_t* vnp_u16_copy(const char16_t* text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) n++;
  auto* c = static_cast<char16_t*>(malloc((n + 1) * sizeof(char16_t)));
  if (c == nullptr) return nullptr;
  if (n != 0) memcpy(c, text, n * sizeof(char16_t));
  c[n] = 0;
  return c;
}

// Searches the calling thread's table only, so another thread's window is not found.
vnp_win* vnp_desk_find(vnp_hwnd hwnd) {
  vnp_desk_thread* t = vnp_desk_self(false);
  if (t == nullptr || hwnd == 0) return nullptr;
  uint64_t slot = hwnd & kSlotMask;
  if (slot >= t->slot_cap) return nullptr;
  vnp_win* w = t->slots[slot];
  // The whole handle must match: after slot 5 is reused, the old 3 << 20 | 5 meets a window with a
  // later serial and yields null.
  return w != nullptr && w->handle == hwnd ? w : nullptr;
}

vnp_win* vnp_desk_top(vnp_win* w) {
  while (w->parent != nullptr) w = w->parent;
  return w;
}

void vnp_desk_sweep(vnp_desk_thread* t) {
  while (t->dead != nullptr) {
    vnp_win* w = t->dead;
    // The next link is read before the record holding it is freed.
    t->dead = w->next_dead;
    while (w->subclasses != nullptr) {
      vnp_subclass* s = w->subclasses;
      w->subclasses = s->next;
      free(s);
    }
    free(w->title);
    free(w);
  }
}

namespace {

// The sizes and messages of creation; the record is in the table already.
// False when the window did not come to be.
bool create_window(vnp_desk_thread* t, vnp_win* w, vnp_win* parent, const vnp_create_params* p) {
  const bool child = parent != nullptr;
  int32_t x = p->x, y = p->y;
  // One default coordinate replaces both: x = 100 with a default y still lands at the work area's
  // corner plus 32. A child goes to 0, 0 of its parent.
  if (x == kVnpUseDefault || y == kVnpUseDefault) {
    vnp_monitor m{};
    if (!child) vnp_monitor_info(vnp_monitor_from_point({0, 0}, VNP_MONITOR_PRIMARY), &m);
    x = child ? 0 : m.work.left + kDefaultOffset;
    y = child ? 0 : m.work.top + kDefaultOffset;
  }
  // Negative sizes count as 0, so the rectangle is never inverted: x = 10 and width = -5 give a
  // right edge of 10.
  w->rect = {x, y, x + (p->width > 0 ? p->width : 0), y + (p->height > 0 ? p->height : 0)};
  if (!child) vnp_desk_frame(w->style, w->ex_style, vnp_desk_dpi(w), &w->insets);

  // The size limits come before anything else; the procedure cannot know
  // the window yet and answers with the defaults.
  vnp_desk_track_limits(w, &w->rect);
  w->restore = w->rect;

  if (!child && !vnp_desk_backend()->window_create(w)) {
    bury(t, w);
    return false;
  }
  // Linked before the first creation message, so the procedure can already ask for its parent. The
  // newest child heads the list.
  if (child) {
    w->parent = parent;
    w->sibling = parent->children;
    parent->children = w;
  }
  // The procedure gets a copy; what it changes there does not reach the caller's parameters or the
  // visibility test below.
  vnp_create_params cp = *p;
  // Any message from here on may destroy the window, so the later steps go by handle, which then
  // finds nothing.
  const vnp_hwnd h = w->handle;
  if (vnp_desk_call(w, VNP_WM_NCCREATE, 0, reinterpret_cast<int64_t>(&cp)) == 0) {
    send_nc_destroy(t, w);  // refused before it existed: only WM_NCDESTROY follows
    return false;
  }
  // Also a copy: what the procedure writes into it is not taken over.
  vnp_rect calc = w->rect;
  vnp_desk_call(w, VNP_WM_NCCALCSIZE, 0, reinterpret_cast<int64_t>(&calc));
  if (vnp_desk_call(w, VNP_WM_CREATE, 0, reinterpret_cast<int64_t>(&cp)) == -1) {
    vnp_window_destroy(h);
    return false;
  }
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  vnp_send(h, VNP_WM_SIZE, VNP_SIZE_RESTORED, vnp_make_lparam(c.right, c.bottom));
  vnp_point origin{0, 0};
  vnp_client_to_screen(h, &origin);
  vnp_send(h, VNP_WM_MOVE, 0, vnp_make_lparam(origin.x, origin.y));
  if (p->style & VNP_WS_VISIBLE) vnp_window_show(h, VNP_SW_SHOW);
  return true;
}

}  // namespace

vnp_hwnd vnp_window_create(const vnp_create_params* p) {
  vnp_desk_thread* t = vnp_desk_self(true);
  if (t == nullptr || p == nullptr || vnp_desk_fails(VNP_CALL_WINDOW_CREATE)) return 0;
  const vnp_class* cls = vnp_desk_class(p->class_name);
  if (cls == nullptr) return 0;
  const bool child = (p->style & VNP_WS_CHILD) != 0;
  vnp_win* parent = child ? vnp_desk_find(p->parent) : nullptr;
  // A parent on its way out takes no new children, as they could miss its WM_DESTROY round.
  if (child && (parent == nullptr || parent->destroying)) return 0;

  auto* w = static_cast<vnp_win*>(calloc(1, sizeof(vnp_win)));
  if (w == nullptr) return 0;
  w->title = vnp_u16_copy(p->title);
  // No slot is held and no message was sent yet, so plain frees undo everything.
  if (w->title == nullptr || !slot_take(t, w)) {
    free(w->title);
    free(w);
    return 0;
  }
  w->thread = t;
  w->cls = cls;
  // Visibility lives in w->visible alone; vnp_window_style adds the bit back when asked.
  w->style = p->style & ~VNP_WS_VISIBLE;
  w->ex_style = p->ex_style;
  w->owner = child ? 0 : p->owner;
  const vnp_hwnd h = w->handle;
  vnp_desk_scope scope(t);
  // Creation may succeed and the procedure still destroy the window, say in WM_SIZE; the caller
  // then gets 0, not a stale handle.
  return create_window(t, w, parent, p) && vnp_desk_find(h) != nullptr ? h : 0;
}

bool vnp_window_destroy(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || vnp_desk_fails(VNP_CALL_WINDOW_DESTROY)) return false;
  // A repeated call during destruction, as from a WM_DESTROY handler, counts as success and sends
  // nothing again.
  if (w->destroying) return true;
  vnp_desk_scope scope(w->thread);
  destroy(w->thread, w);
  return true;
}

bool vnp_window_valid(vnp_hwnd hwnd) { return vnp_desk_find(hwnd) != nullptr; }

bool vnp_window_set_data(vnp_hwnd hwnd, uintptr_t data) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || vnp_desk_fails(VNP_CALL_SET_DATA)) return false;
  w->data = data;
  return true;
}

// 0 stands both for an unknown handle and for data that was never set.
uintptr_t vnp_window_data(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr ? w->data : 0;
}

vnp_hwnd vnp_window_parent(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr && w->parent != nullptr ? w->parent->handle : 0;
}

vnp_hwnd vnp_window_root(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr ? vnp_desk_top(w)->handle : 0;
}

vnp_hwnd vnp_window_owner(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr ? w->owner : 0;
}

// Only top-level windows have owners, and an owner must be another top-level window of this
// thread. Owner 0 clears the tie.
bool vnp_window_set_owner(vnp_hwnd hwnd, vnp_hwnd owner) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || w->parent != nullptr || vnp_desk_fails(VNP_CALL_SET_OWNER)) return false;
  if (owner != 0) {
    vnp_win* o = vnp_desk_find(owner);
    if (o == nullptr || o == w || o->parent != nullptr) return false;
  }
  w->owner = owner;
  if (w->backend != nullptr) vnp_desk_backend()->window_sync(w);
  return true;
}

uint32_t vnp_window_style(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr ? w->style | (w->visible ? uint32_t{VNP_WS_VISIBLE} : 0u) : 0u;
}

uint32_t vnp_window_ex_style(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr ? w->ex_style : 0;
}

bool vnp_window_set_ex_style(vnp_hwnd hwnd, uint32_t ex_style) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return false;
  // A translucent window needs the desktop's consent (a compositor).
  const bool layered = (ex_style & VNP_WS_EX_LAYERED) != 0;
  const vnp_desktop_backend* b = vnp_desk_backend();
  // The backend is asked only when the layered bit flips on a top-level window. If it refuses,
  // none of the new style bits are stored.
  if (layered != ((w->ex_style & VNP_WS_EX_LAYERED) != 0) && w->parent == nullptr && b->set_layered != nullptr &&
      !b->set_layered(w, layered))
    return false;
  w->ex_style = ex_style;
  if (w->backend != nullptr) vnp_desk_backend()->window_sync(w);
  return true;
}

bool vnp_window_set_title(vnp_hwnd hwnd, const char16_t* title) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || title == nullptr || vnp_desk_fails(VNP_CALL_SET_TITLE)) return false;
  // Copied before the old title is freed, so a failed allocation keeps the old one and the title
  // is never null.
  char16_t* c = vnp_u16_copy(title);
  if (c == nullptr) return false;
  free(w->title);
  w->title = c;
  if (w->backend != nullptr) vnp_desk_backend()->window_sync(w);
  return true;
}

// Returns the full length whatever fits: "Hello" with cap 4 stores "Hel" and a NUL and returns 5.
// A null buffer just asks for the length; -1 means no such window.
int32_t vnp_window_title(vnp_hwnd hwnd, char16_t* buf, int32_t cap) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return -1;
  int32_t n = 0;
  while (w->title[n] != 0) n++;
  if (buf != nullptr && cap > 0) {
    int32_t k = n < cap - 1 ? n : cap - 1;
    memcpy(buf, w->title, static_cast<size_t>(k) * sizeof(char16_t));
    buf[k] = 0;
  }
  return n;
}

// Returns whether the window was disabled before, not success; an unknown handle also gives false.
// WM_ENABLE is sent only on a real change, after the style holds it.
bool vnp_window_enable(vnp_hwnd hwnd, bool enable) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return false;
  const bool was_disabled = (w->style & VNP_WS_DISABLED) != 0;
  if (was_disabled == !enable) return was_disabled;
  w->style = enable ? w->style & ~VNP_WS_DISABLED : w->style | VNP_WS_DISABLED;
  vnp_send(hwnd, VNP_WM_ENABLE, enable ? 1 : 0, 0);
  return was_disabled;
}

// Looks at the window's own bit only; a disabled parent does not count.
bool vnp_window_enabled(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr && (w->style & VNP_WS_DISABLED) == 0;
}

bool vnp_window_set_style(vnp_hwnd hwnd, uint32_t style) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return false;
  // Kinship is fixed at creation: a child stays a child.
  const uint32_t fixed = VNP_WS_CHILD | VNP_WS_POPUP;
  // The child and popup bits come from the old style, the rest from the new one, and the visible
  // bit is dropped: this call neither shows nor hides.
  w->style = (w->style & fixed) | (style & ~(fixed | VNP_WS_VISIBLE));
  vnp_send(hwnd, VNP_WM_STYLECHANGED, 0, 0);
  return true;
}
