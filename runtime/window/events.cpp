// The event ring of a window: pushing with coalescing, taking events out
// with the notices that go before and after them, and the input reset.
#include "window/window.h"

namespace {

// Bursts of the same sort collapse into the newest event of the ring: a
// program polling once per frame sees one pointer move, one resize, one
// touch move per contact and one edit change per control.
bool coalesces(const vn_event& last, const vn_event& e) {
  if (last.kind != e.kind) return false;
  switch (e.kind) {
    case VN_EV_POINTER: return last.buttons == e.buttons && last.mods == e.mods;
    case VN_EV_WINDOW: return last.code == VN_WIN_RESIZED && e.code == VN_WIN_RESIZED;
    case VN_EV_TOUCH: return last.buttons == VN_TOUCH_MOVE && e.buttons == VN_TOUCH_MOVE && last.code == e.code;
    case VN_EV_EDIT: return last.code == VN_EDIT_CHANGED && e.code == VN_EDIT_CHANGED && last.extra == e.extra;
    default: return false;
  }
}

}  // namespace

void vn_fb_event_push(const vn_event& e) {
  vn_window* w = vn_fb_current_window();
  if (!vn_fb_writable(w)) return;
  vn_event_ring& r = w->events;
  if (r.count > 0) {
    vn_event& last = r.slots[(r.head + r.count - 1) % kVnRing];
    if (coalesces(last, e)) {
      last = e;
      return;
    }
  }
  // A full ring loses everything: the program hears of it first thing.
  if (r.count == kVnRing) {
    r.head = (r.head + r.count) % kVnRing;
    r.count = 0;
    r.overflow = 1;
  }
  r.slots[(r.head + r.count) % kVnRing] = e;
  r.count++;
}

void vn_fb_event_post(int32_t kind, int32_t code, int64_t mods, int64_t extra) {
  const vn_window* w = vn_fb_current_window();
  if (!w->open) return;
  vn_fb_event_push({kind, code, w->pointer.x, w->pointer.y, w->pointer.buttons, mods, extra});
}

void vn_fb_input_reset() {
  vn_window* w = vn_fb_current_window();
  if (!vn_fb_writable(w)) return;
  w->pending_high_surrogate = 0;
  w->pointer.buttons = 0;
  w->pointer.moved = 1;
  if (w->open) vn_fb_event_push({VN_EV_WINDOW, VN_WIN_INPUT_RESET, w->pointer.x, w->pointer.y, 0, 0, 0});
}

VN_API int64_t vn_fb_poll_event(int64_t* event, int64_t capacity) {
  if (event == nullptr || capacity < kVnEventWords) return -1;
  vn_window* w = vn_fb_current_window();
  if (!vn_fb_writable(w)) return 0;
  if (w->open && !w->touch_tried) {
    w->touch_tried = 1;
    w->touch_registered = vnp_touch_register(w->native);
  }
  vn_event e;
  vn_event_ring& r = w->events;
  if (r.overflow) {
    r.overflow = 0;
    e = {VN_EV_WINDOW, VN_WIN_INPUT_RESET, 0, 0, 0, 0, 1};
  } else if (r.count > 0) {
    e = r.slots[r.head];
    r.head = (r.head + 1) % kVnRing;
    r.count--;
  } else if (w->drop_notice) {
    e = {VN_EV_FILES, 0, 0, 0, 0, 0, w->lost_drops};
    w->drop_notice = 0;
    w->lost_drops = 0;
  } else if (w->close_state == VN_CLOSE_REQUESTED) {
    w->close_state = VN_CLOSE_DELIVERED;
    e = {VN_EV_WINDOW, VN_WIN_CLOSE, 0, 0, 0, 0, 0};
  } else {
    return 0;
  }
  const int64_t words[kVnEventWords] = {e.kind, e.code, e.x, e.y, e.buttons, e.mods, e.extra};
  for (int64_t i = 0; i < kVnEventWords; i++) event[i] = words[i];
  return 1;
}
