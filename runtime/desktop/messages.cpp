// The thread's queue, sending and posting, taking, dispatching, subclass
// chains and the default processing of messages.
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "core/utf.h"
#include "desktop/backend.h"
#include "desktop/menu.h"
#include "platform/poll.h"

namespace {

// A queue that nobody empties stops taking messages rather than growing
// without bound.
constexpr uint32_t kMaxQueued = 10000;
// A thread's descriptors: its display, its buses, tools connected to it.
constexpr int kMaxWaited = 12;

// Makes room for one more entry. The ring doubles from 64, and the limit is tested against the
// capacity before doubling, so 8192 still grows to 16384 and a full ring of that size refuses. On
// failure the old queue is untouched.
bool queue_grow(vnp_desk_thread* t) {
  if (t->q_count < t->q_cap) return true;
  if (t->q_cap >= kMaxQueued) return false;
  uint32_t cap = t->q_cap == 0 ? 64 : t->q_cap * 2;
  auto* q = static_cast<vnp_queued*>(malloc(sizeof(vnp_queued) * cap));
  if (q == nullptr) return false;
  // Unrolls the ring so that the oldest entry lands at 0: with the head at 60 of 64, entry 4 comes
  // from slot (60 + 4) % 64 = 0. This is why the head is reset below.
  for (uint32_t i = 0; i < t->q_count; i++) q[i] = t->queue[(t->q_head + i) % t->q_cap];
  free(t->queue);
  t->queue = q;
  t->q_cap = cap;
  t->q_head = 0;
  return true;
}

// An invalid window gets a paint message only if it and all its parents are visible and its
// top-level window is not minimized. Until then it stays invalid and is painted later.
bool paintable(const vnp_win* w) {
  if (!w->invalid) return false;
  for (const vnp_win* p = w; p != nullptr; p = p->parent) {
    if (!p->visible) return false;
    if (p->parent == nullptr && p->show == VNP_SHOW_MINIMIZED) return false;
  }
  return true;
}

// Goes by slot number, not by stacking order, and gives the same window again for as long as it
// stays invalid.
vnp_win* window_to_paint(vnp_desk_thread* t) {
  for (uint32_t i = 1; i < t->slot_cap; i++)
    if (t->slots[i] != nullptr && paintable(t->slots[i])) return t->slots[i];
  return nullptr;
}

// The window menu's commands: close, or the show command that carries them out.
struct system_command {
  uint32_t command;
  int32_t show;
};
const system_command kSystemCommands[] = {
    {VNP_SC_CLOSE, -1},
    {VNP_SC_MINIMIZE, VNP_SW_MINIMIZE},
    {VNP_SC_MAXIMIZE, VNP_SW_MAXIMIZE},
    {VNP_SC_RESTORE, VNP_SW_RESTORE},
};

}  // namespace

int64_t vnp_desk_now() { return vnp_tick_ms(); }

// Adds at the tail. The slot is worked out after queue_grow, which may have changed both head and
// capacity. False means the message was not queued.
bool vnp_desk_enqueue(vnp_desk_thread* t, const vnp_queued& q) {
  if (!queue_grow(t)) return false;
  t->queue[(t->q_head + t->q_count) % t->q_cap] = q;
  t->q_count++;
  return true;
}

static bool push_front(vnp_desk_thread* t, const vnp_queued& q) {
  if (!queue_grow(t)) return false;
  // Adding the capacity first keeps the unsigned head from wrapping below zero: 0 in a ring of 64
  // becomes 63.
  t->q_head = (t->q_head + t->q_cap - 1) % t->q_cap;
  t->queue[t->q_head] = q;
  t->q_count++;
  return true;
}

bool vnp_desk_push_front(vnp_desk_thread* t, const vnp_msg& m) {
  vnp_queued q{};
  q.msg = m;
  return push_front(t, q);
}

// Puts back a whole entry, its raw part included, so that vnp_peek will cook it again;
// vnp_desk_push_front takes a finished message.
bool vnp_desk_requeue(vnp_desk_thread* t, const vnp_queued& q) { return push_front(t, q); }

// Runs a message through a window's subclasses and then its class procedure. The frame on this
// stack remembers how far the chain has got; nested sends link their own frame in front of it and
// take it off when they return.
int64_t vnp_desk_call(vnp_win* w, uint32_t message, uint64_t wparam, int64_t lparam) {
  vnp_desk_thread* t = w->thread;
  vnp_call_frame f{w, w->subclasses, t->frame};
  t->frame = &f;
  vnp_desk_scope scope(t);
  int64_t r = vnp_subclass_next(w->handle, message, wparam, lparam);
  // Uses the frame and the thread and not w, which the call may have destroyed.
  t->frame = f.outer;
  return r;
}

// Passes the message one step down the chain, called by vnp_desk_call to start it and by a
// subclass to go on. Outside a call for this window, the innermost frame does not match and the
// default processing answers.
int64_t vnp_subclass_next(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
  vnp_desk_thread* t = vnp_desk_self(false);
  vnp_call_frame* f = t != nullptr ? t->frame : nullptr;
  if (f == nullptr || f->win->handle != hwnd) return vnp_default_proc(hwnd, message, wparam, lparam);
  if (f->next != nullptr) {
    vnp_subclass* s = f->next;
    // Advanced before the call, so that the procedure's own vnp_subclass_next reaches the one
    // after it. Nothing of s is read once the call is made, so a procedure may remove itself.
    f->next = s->next;
    return s->proc(hwnd, message, wparam, lparam, s->id, s->data);
  }
  return f->win->cls->proc(hwnd, message, wparam, lparam);
}

bool vnp_subclass_set(vnp_hwnd hwnd, vnp_subclass_proc proc, uintptr_t id, uintptr_t data) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || proc == nullptr) return false;
  // The procedure and the id together name a subclass; setting it again changes its data and keeps
  // its place in the chain.
  for (vnp_subclass* s = w->subclasses; s != nullptr; s = s->next) {
    if (s->proc == proc && s->id == id) {
      s->data = data;
      return true;
    }
  }
  auto* s = static_cast<vnp_subclass*>(malloc(sizeof(vnp_subclass)));
  if (s == nullptr) return false;
  *s = {proc, id, data, w->subclasses};
  // The newest goes first: after setting A and then B, a message reaches B, then A, then the class
  // procedure. Calls already in progress do not see it.
  w->subclasses = s;
  return true;
}

bool vnp_subclass_remove(vnp_hwnd hwnd, vnp_subclass_proc proc, uintptr_t id) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return false;
  // Walking by the address of the link lets the first entry be taken out like the others.
  for (vnp_subclass** p = &w->subclasses; *p != nullptr; p = &(*p)->next) {
    vnp_subclass* s = *p;
    if (s->proc != proc || s->id != id) continue;
    *p = s->next;
    // A call in progress that would run it next skips it.
    for (vnp_call_frame* f = w->thread->frame; f != nullptr; f = f->outer)
      if (f->next == s) f->next = s->next;
    free(s);
    return true;
  }
  return false;
}

// Calls the window at once and returns its answer, past the queue; a window that is gone answers
// 0.
int64_t vnp_send(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr ? vnp_desk_call(w, message, wparam, lparam) : 0;
}

// Queues for the calling thread, stamped with the time and pointer position of the posting. A
// handle of 0 posts a message for no window. It returns false for an unknown window or a full
// queue.
bool vnp_post(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
  vnp_desk_thread* t = vnp_desk_self(hwnd == 0);
  if (t == nullptr || (hwnd != 0 && vnp_desk_find(hwnd) == nullptr)) return false;
  vnp_queued q{};
  q.msg = {hwnd, message, wparam, lparam, vnp_desk_now(), {}, 0, 0};
  vnp_cursor_pos(&q.msg.pt);
  return vnp_desk_enqueue(t, q);
}

void vnp_post_quit(int64_t code) {
  vnp_desk_thread* t = vnp_desk_self(true);
  if (t == nullptr) return;
  // A flag and not a queued message, so vnp_peek delivers the quit after everything queued has
  // been taken. A second call before that replaces the code.
  t->quit = true;
  t->quit_code = code;
}

// The time of the last message taken from the queue; the quit, paint and timer messages vnp_peek
// makes up leave it unchanged, and vnp_message_extra likewise.
int64_t vnp_message_time() {
  vnp_desk_thread* t = vnp_desk_self(false);
  return t != nullptr ? t->last_time : 0;
}

uint64_t vnp_message_extra() {
  vnp_desk_thread* t = vnp_desk_self(false);
  return t != nullptr ? t->last_extra : 0;
}

// Takes the next message without waiting, in a fixed order: the queue, then quit, then a window to
// paint, then the earliest due timer. The later ones are made up on the spot, so paints and timers
// wait while the queue has messages.
bool vnp_peek(vnp_msg* msg) {
  vnp_desk_thread* t = vnp_desk_self(false);
  if (t == nullptr || msg == nullptr) return false;
  vnp_desk_scope scope(t);
  vnp_desk_backend()->fetch(t);
  while (t->q_count != 0) {
    // Copied and taken off before it is cooked, so the ring may be changed or reallocated
    // meanwhile without harm to this entry.
    vnp_queued q = t->queue[t->q_head];
    t->q_head = (t->q_head + 1) % t->q_cap;
    t->q_count--;
    if (q.raw == VNP_RAW_NONE) {
      // Messages for windows that are gone are dropped.
      if (q.msg.hwnd != 0 && vnp_desk_find(q.msg.hwnd) == nullptr) continue;
      *msg = q.msg;
      t->last_extra = q.msg.extra;
      t->last_time = q.msg.time;
      return true;
    }
    // Raw input becomes a message here. When there is nothing to give the program, the loop goes
    // on to the next entry.
    if (vnp_desk_cook(t, &q, msg)) {
      t->last_extra = msg->extra;
      t->last_time = msg->time;
      return true;
    }
  }
  vnp_menu_bars_draw(t);
  const int64_t now = vnp_desk_now();
  if (t->quit) {
    t->quit = false;
    *msg = {0, VNP_WM_QUIT, static_cast<uint64_t>(t->quit_code), 0, now, {}, 0, 0};
    return true;
  }
  if (vnp_win* w = window_to_paint(t)) {
    *msg = {w->handle, VNP_WM_PAINT, 0, 0, now, {}, 0, 0};
    return true;
  }
  // Of the timers due, the one longest overdue goes first: at 105, one due at 90 comes before one
  // due at 100. On a tie the lower index wins.
  vnp_timer* due = nullptr;
  for (uint32_t i = 0; i < t->timer_count; i++)
    if (t->timers[i].due <= now && (due == nullptr || t->timers[i].due < due->due)) due = &t->timers[i];
  if (due != nullptr) {
    *msg = {due->hwnd, VNP_WM_TIMER, due->id, 0, now, {}, 0, 0};
    // Counted from now and not from the old due time, so missed ticks are not made up: an interval
    // of 50 due at 100 but taken at 130 is next due at 180.
    due->due = now + due->interval;
    return true;
  }
  return false;
}

// Turns a key press that carries text into character messages, put at the front so that they come
// before any key already waiting. It returns false when the message is no key press or has no
// text.
bool vnp_translate(const vnp_msg* msg) {
  vnp_desk_thread* t = vnp_desk_self(false);
  if (t == nullptr || msg == nullptr || msg->text == 0) return false;
  if (msg->message != VNP_WM_KEYDOWN && msg->message != VNP_WM_SYSKEYDOWN) return false;
  const uint32_t kind = msg->message == VNP_WM_KEYDOWN ? VNP_WM_CHAR : VNP_WM_SYSCHAR;
  vnp_msg m = *msg;
  m.message = kind;
  m.lparam = msg->lparam;
  m.text = 0;
  // A character beyond the basic plane types as a surrogate pair.
  // Pushed to the front last unit first, so the high surrogate comes first.
  char16_t units[2];
  // U+1F600 encodes as D83D DE00: DE00 is pushed first, then D83D before it, and the program
  // receives them in the right order.
  for (int k = vn_utf16_put(msg->text, units); k > 0; k--) {
    m.wparam = units[k - 1];
    if (!vnp_desk_push_front(t, m)) return false;
  }
  return true;
}

int64_t vnp_dispatch(const vnp_msg* msg) {
  if (msg == nullptr) return 0;
  return vnp_send(msg->hwnd, msg->message, msg->wparam, msg->lparam);
}

int vnp_desk_sleep(vnp_desk_thread* t, int64_t wait_ms, int extra_fd) {
  const vnp_desktop_backend* b = vnp_desk_backend();
  int64_t fds[kMaxWaited];
  uint32_t interest[kMaxWaited], revents[kMaxWaited];
  // One place is held back for extra_fd, so adding it below cannot run past the arrays.
  int n = b->thread_fds(t, fds, interest, kMaxWaited - 1);
  if (extra_fd >= 0) {
    fds[n] = extra_fd;
    interest[n++] = VNP_POLL_READ;
  }
  // Asked last: whatever a library reads off a descriptor after this makes
  // that descriptor readable again for the poll.
  if (b->input_held != nullptr && b->input_held(t)) return 1;
  return vnp_poll_once(fds, interest, revents, n, wait_ms);
}

// Sleeps until vnp_peek would have something to do. Returns 0 for that, 1 when the time is up and
// -1 on failure; a negative timeout waits without end.
int vnp_wait(int64_t timeout_ms) {
  vnp_desk_thread* t = vnp_desk_self(false);
  if (t == nullptr || vnp_desk_fails(VNP_CALL_WAIT)) return -1;
  const vnp_desktop_backend* b = vnp_desk_backend();
  // A fixed point in time, so waking for input that yields no message does not lengthen the wait.
  const int64_t deadline = timeout_ms < 0 ? -1 : vnp_desk_now() + timeout_ms;
  bool fetch = true;
  for (;;) {
    if (fetch) b->fetch(t);
    // Has to cover whatever vnp_peek acts on besides timers, or the thread would sleep on work it
    // already has. Invalid bars count because vnp_peek is what draws them.
    if (t->q_count != 0 || t->quit || t->bars_invalid || window_to_paint(t) != nullptr) return 0;
    const int64_t now = vnp_desk_now();
    int64_t wait = deadline < 0 ? -1 : deadline - now;
    for (uint32_t i = 0; i < t->timer_count; i++) {
      int64_t left = t->timers[i].due - now;
      if (left <= 0) return 0;
      // The sleep ends at the nearest of deadline and timers: with 100 left and a timer due in 30
      // it is 30, and an endless wait takes the first timer's time.
      if (wait < 0 || left < wait) wait = left;
    }
    // Tested after the work and the timers, so a timeout of 0 still reports what is ready, and a
    // timer due at the deadline wins over it.
    if (deadline >= 0 && now >= deadline) return 1;
    const int ready = vnp_desk_sleep(t, wait);
    if (ready < 0) return -1;
    // Nothing became readable while the thread slept, and nothing of the
    // thread's ran meanwhile to queue anything: there is nothing to fetch.
    fetch = ready > 0;
  }
}

// What a message does when the window's own procedure passes it on. Several cases run program code
// or a modal loop that can destroy the window, so they do not touch w afterwards.
int64_t vnp_default_proc(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return 0;
  switch (message) {
    case VNP_WM_NCCREATE: return 1;
    case VNP_WM_CLOSE: vnp_window_destroy(hwnd); return 0;
    case VNP_WM_SYSCOMMAND:
      for (const system_command& c : kSystemCommands) {
        // The low four bits are not part of the command: a wparam of 0xF123 is compared as 0xF120.
        if ((wparam & 0xFFF0) != c.command) continue;
        // Closing goes through VNP_WM_CLOSE, so a window that handles that message can ask first
        // or refuse.
        if (c.show < 0)
          vnp_send(hwnd, VNP_WM_CLOSE, 0, 0);
        else
          vnp_window_show(hwnd, c.show);
      }
      return 0;
    case VNP_WM_PAINT: {
      vnp_rect area;
      // Needed even with nothing to draw: a window left invalid would be handed out by vnp_peek
      // again and again, ahead of the timers.
      vnp_paint_begin(hwnd, &area);
      vnp_paint_end(hwnd);
      return 0;
    }
    case VNP_WM_ERASEBKGND: return 1;
    case VNP_WM_IME_COMPOSITION:
      // A result nobody took is typed.
      if (static_cast<uint64_t>(lparam) & VNP_GCS_RESULTSTR) {
        char16_t text[kVnpImeTextMax];
        const int32_t n = vnp_ime_string(hwnd, VNP_GCS_RESULTSTR, text, kVnpImeTextMax);
        // One message for each UTF-16 unit. The window is checked each time round, as handling a
        // character may destroy it.
        for (int32_t i = 0; i < n && vnp_window_valid(hwnd); i++) vnp_send(hwnd, VNP_WM_CHAR, text[i], 1);
      }
      return 0;
    case VNP_WM_ACTIVATE:
      // The low word holds the activation state. The popup menus answer this message themselves so
      // that they do not get the focus here.
      if ((wparam & 0xFFFF) != VNP_WA_INACTIVE) vnp_focus_set(hwnd);
      return 0;
    case VNP_WM_NCHITTEST: {
      vnp_point p{vnp_lparam_x(lparam), vnp_lparam_y(lparam)};
      vnp_rect outer, client;
      vnp_window_rect(hwnd, &outer);
      vnp_desk_client_screen(w, &client);
      if (vnp_rect_contains(client, p)) return VNP_HTCLIENT;
      if (!vnp_rect_contains(outer, p)) return VNP_HTNOWHERE;
      // The bar's strip lies directly above the client area, w->bar pixels high and as wide as the
      // client. It has to be tested before the caption, which would otherwise claim it.
      if (p.y < client.top && p.y >= client.top - w->bar && p.x >= client.left && p.x < client.right) return VNP_HTMENU;
      const int32_t border = w->insets.left;  // the caption lies between the top border and the client area
      // With the outer top at 100, a border of 4 and the client top at 130, a y of 110 is the
      // caption and 102 the border. Points beside or below the client area are border.
      return p.y < client.top && p.y >= outer.top + border ? VNP_HTCAPTION : VNP_HTBORDER;
    }
    case VNP_WM_SETCURSOR:
      if ((lparam & 0xFFFF) == VNP_HTCLIENT) {
        vnp_cursor_set(VNP_CURSOR_ARROW);
        return 1;
      }
      return 0;
    case VNP_WM_NCLBUTTONDOWN:
      if (wparam == VNP_HTMENU) {
        const int32_t index = vnp_menu_bar_hit(w, {vnp_lparam_x(lparam), vnp_lparam_y(lparam)});
        // Does not return until the menu is closed. The choice arrives later as a posted
        // VNP_WM_COMMAND.
        if (index >= 0) vnp_menu_track_bar(hwnd, w->menu, index, false);
        return 0;
      }
      // Dragging by the caption moves the window until the button is let go;
      // the pointer is the window's meanwhile, wherever it goes.
      if (wparam == VNP_HTCAPTION && w->parent == nullptr) {
        vnp_desk_thread* t = w->thread;
        const vnp_desktop_backend* b = vnp_desk_backend();
        if (b->begin_move != nullptr && b->begin_move(w, {vnp_lparam_x(lparam), vnp_lparam_y(lparam)})) {
          // The desktop moves it and ends with WM_EXITSIZEMOVE.
          vnp_send(hwnd, VNP_WM_ENTERSIZEMOVE, 0, 0);
          return 0;
        }
        // Without a move by the desktop, the thread keeps where the drag began and the window's
        // rectangle then. This and the capture are in place before the program hears of the move.
        t->moving = hwnd;
        t->move_from = {vnp_lparam_x(lparam), vnp_lparam_y(lparam)};
        t->move_rect = w->rect;
        vnp_capture_set(hwnd);
        vnp_send(hwnd, VNP_WM_ENTERSIZEMOVE, 0, 0);
      }
      return 0;
    case VNP_WM_SYSKEYDOWN:
      // F10 or Alt with a mnemonic opens the menu bar of the window it is in.
      if (vnp_menu* bar = vnp_desk_top(w)->menu) {
        // F10 takes the first group and skips the search below; with -1 the search looks for the
        // first title whose mnemonic is the key, and needs Alt held.
        int32_t index = wparam == VNP_VK_F10 ? 0 : -1;
        for (int32_t i = 0; index < 0 && i < bar->count; i++)
          if ((lparam & VNP_KF_ALTDOWN) && vnp_menu_mnemonic(bar->items[i].label) == static_cast<int32_t>(wparam))
            index = i;
        // Opened from the keyboard, so the first item that is not a separator starts out selected,
        // unlike with a click on the bar.
        if (index >= 0) vnp_menu_track_bar(vnp_desk_top(w)->handle, bar, index, true);
      }
      return 0;
    case VNP_WM_MOUSEWHEEL:
    case VNP_WM_MOUSEHWHEEL:
      // Wheels a child does not use go to its parent.
      return w->parent != nullptr ? vnp_send(w->parent->handle, message, wparam, lparam) : 0;
    default: return 0;
  }
}
