// Input as the thread takes it: raw input finished into messages (hit test,
// child windows, focus, leave tracking, key states), activation, focus,
// capture, touch batches and the input method's composition.
#include <cstring>

#include "desktop/backend.h"
#include "desktop/menu.h"

namespace {

// The left and right keys of a modifier and the key that is down while
// either is.
struct sided_key {
  uint32_t left, right, either;
};
// The shared key is never a left or right key here, so the nested call in key_set stops after one
// step.
const sided_key kSided[] = {
    {VNP_VK_LSHIFT, VNP_VK_RSHIFT, VNP_VK_SHIFT},
    {VNP_VK_LCONTROL, VNP_VK_RCONTROL, VNP_VK_CONTROL},
    {VNP_VK_LMENU, VNP_VK_RMENU, VNP_VK_MENU},
};

// Pointer buttons 1 to 5: their key, their client and non-client messages.
struct button_messages {
  // The nc_ pair serves hits outside the client area. xbutton tells the two X buttons apart, since
  // they share their messages, and is 0 for the other three.
  uint32_t vk, down, up, nc_down, nc_up, xbutton;
};
// Rows stand in button order, as cook_pointer takes row q->b - 1.
const button_messages kButtons[] = {
    {VNP_VK_LBUTTON, VNP_WM_LBUTTONDOWN, VNP_WM_LBUTTONUP, VNP_WM_NCLBUTTONDOWN, VNP_WM_NCLBUTTONUP, 0},
    {VNP_VK_RBUTTON, VNP_WM_RBUTTONDOWN, VNP_WM_RBUTTONUP, VNP_WM_NCRBUTTONDOWN, VNP_WM_NCRBUTTONUP, 0},
    {VNP_VK_MBUTTON, VNP_WM_MBUTTONDOWN, VNP_WM_MBUTTONUP, VNP_WM_NCMBUTTONDOWN, VNP_WM_NCMBUTTONUP, 0},
    {VNP_VK_XBUTTON1, VNP_WM_XBUTTONDOWN, VNP_WM_XBUTTONUP, VNP_WM_NCXBUTTONDOWN, VNP_WM_NCXBUTTONUP, VNP_XBUTTON1},
    {VNP_VK_XBUTTON2, VNP_WM_XBUTTONDOWN, VNP_WM_XBUTTONUP, VNP_WM_NCXBUTTONDOWN, VNP_WM_NCXBUTTONUP, VNP_XBUTTON2},
};

// The key-state flags of pointer messages' wParam.
struct key_flag {
  uint32_t vk, flag;
};
const key_flag kKeyFlags[] = {
    {VNP_VK_LBUTTON, VNP_MK_LBUTTON},   {VNP_VK_RBUTTON, VNP_MK_RBUTTON}, {VNP_VK_SHIFT, VNP_MK_SHIFT},
    {VNP_VK_CONTROL, VNP_MK_CONTROL},   {VNP_VK_MBUTTON, VNP_MK_MBUTTON}, {VNP_VK_XBUTTON1, VNP_MK_XBUTTON1},
    {VNP_VK_XBUTTON2, VNP_MK_XBUTTON2},
};

constexpr int64_t kImeCompositionFlags = 0x0008 | 0x0080;  // composition text and caret changed

// In a key's byte, 0x80 means held and 0x01 is the toggle.
bool down(const vnp_desk_thread* t, uint32_t vk) { return (t->keys[vk & 0xFF] & 0x80) != 0; }

void key_set(vnp_desk_thread* t, uint32_t vk, bool is_down) {
  uint8_t& k = t->keys[vk & 0xFF];
  // A repeated press finds 0x80 already set and leaves the toggle alone, so a held key flips it
  // once.
  if (is_down && !(k & 0x80)) k ^= 0x01;  // the toggle flips as the key goes down
  k = static_cast<uint8_t>(is_down ? k | 0x80 : k & ~0x80);
  for (const sided_key& s : kSided) {
    if (vk != s.left && vk != s.right) continue;
    // Letting go of left Shift while right Shift is held keeps the shared Shift key down.
    key_set(t, s.either, down(t, s.left) || down(t, s.right));
  }
}

// Built from the thread's key states, which cook_pointer updates first: a button's press message
// includes its own flag and its release message does not.
uint32_t key_flags(const vnp_desk_thread* t) {
  uint32_t f = 0;
  for (const key_flag& k : kKeyFlags)
    if (down(t, k.vk)) f |= k.flag;
  return f;
}

// Keys and text go to the focus when it lies in the window the desktop
// routed them to, else to that window itself.
vnp_win* key_target(vnp_desk_thread* t, vnp_hwnd routed) {
  // The focus handle may be 0 or outlive its window; both end in the routed window. That one may
  // be gone too, so callers check for null.
  vnp_win* f = vnp_desk_find(t->focus);
  if (f != nullptr && vnp_desk_top(f)->handle == routed) return f;
  return vnp_desk_find(routed);
}

// Time, position and extra come from the raw entry, whichever message is made of it. cook_key sets
// the text after this call, as the whole record is overwritten here.
void set_msg(vnp_msg* out, const vnp_queued* q, vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
  *out = {hwnd, message, wparam, lparam, q->msg.time, q->msg.pt, q->msg.extra, 0};
}

// True means `out` holds a message to deliver; false means the entry is used up without one.
// Messages sent on the way run window procedures, which may destroy windows, so handles are looked
// up again after them.
bool cook_pointer(vnp_desk_thread* t, vnp_queued* q, vnp_msg* out) {
  vnp_win* top = vnp_desk_find(q->msg.hwnd);
  const vnp_point pt = q->msg.pt;
  const bool button = q->a == VNP_PTR_DOWN || q->a == VNP_PTR_UP;
  // Keeps the index into kButtons within its five rows.
  if (button && (q->b < 1 || q->b > 5)) return false;
  const button_messages* b = button ? &kButtons[q->b - 1] : nullptr;
  // Done before the window is checked, so the button state stays right when the window is gone or
  // is being moved.
  if (b != nullptr) key_set(t, b->vk, q->a == VNP_PTR_DOWN);
  if (top == nullptr) return false;

  // While a window is being moved, the pointer serves only that. The place is counted from the
  // start of the move, not from the last step: with move_from.x 100 and move_rect.left 40, a
  // pointer at x 130 puts the left edge at 70.
  if (t->moving != 0) {
    vnp_win* m = vnp_desk_find(t->moving);
    if (m != nullptr && q->a == VNP_PTR_MOVE) {
      vnp_window_place(t->moving, t->move_rect.left + pt.x - t->move_from.x, t->move_rect.top + pt.y - t->move_from.y,
                       0, 0, VNP_SWP_NOSIZE | VNP_SWP_NOZORDER);
    } else if (m == nullptr || (q->a == VNP_PTR_UP && b->vk == VNP_VK_LBUTTON)) {
      vnp_hwnd was = t->moving;
      // Cleared before anything is sent, so a handler that runs now finds the move already over.
      t->moving = 0;
      // The capture may have gone to another window meanwhile; then it is left there.
      if (t->capture == was) vnp_capture_release();
      vnp_send(was, VNP_WM_EXITSIZEMOVE, 0, 0);
    }
    // No pointer message goes out for the entry that ends the move, either.
    return false;
  }

  vnp_hwnd target;
  int64_t hit = VNP_HTCLIENT;
  // A capturing window gets the pointer wherever it is, without a hit test, and always as client
  // input.
  if (vnp_desk_find(t->capture) != nullptr) {
    target = t->capture;
  } else {
    target = vnp_desk_child_at(top, pt)->handle;
    hit = vnp_send(target, VNP_WM_NCHITTEST, 0, vnp_make_lparam(pt.x, pt.y));
  }
  // Leaving means another target, a hit outside the client area or a point beyond the client
  // rectangle. The last matters under capture, where target and hit alone would not show it.
  if (t->tracking != 0) {
    vnp_win* tr = vnp_desk_find(t->tracking);
    vnp_rect client{};
    if (tr != nullptr) vnp_desk_client_screen(tr, &client);
    if (tr == nullptr || t->tracking != target || hit != VNP_HTCLIENT || !vnp_rect_contains(client, pt)) {
      vnp_hwnd was = t->tracking;
      // Cleared first, so the requeued entry does not give a second leave notice when it comes
      // round again. Its key_set is harmless then, as the button is already in that state.
      t->tracking = 0;
      // The pointer's own message follows the leave notice.
      if (tr != nullptr && vnp_desk_requeue(t, *q)) {
        set_msg(out, q, was, VNP_WM_MOUSELEAVE, 0, 0);
        return true;
      }
    }
  }
  // The hit test or the end of tracking may leave no window to deliver to.
  if (hit == VNP_HTNOWHERE || vnp_desk_find(target) == nullptr) return false;
  const bool client = hit == VNP_HTCLIENT;
  const uint32_t flags = key_flags(t);
  const int64_t screen = vnp_make_lparam(pt.x, pt.y);
  vnp_point local = pt;
  vnp_screen_to_client(target, &local);
  // Client messages carry client coordinates, non-client ones screen coordinates. The wheel uses
  // `screen` in both cases.
  const int64_t at = client ? vnp_make_lparam(local.x, local.y) : screen;
  switch (q->a) {
    case VNP_PTR_WHEEL:
    case VNP_PTR_HWHEEL: {
      // The distance goes into the high word as 16 bits with its sign: -120 becomes 0xFF88 there,
      // above the key flags.
      uint64_t wp = (static_cast<uint64_t>(static_cast<uint16_t>(q->b)) << 16) | flags;
      set_msg(out, q, target, q->a == VNP_PTR_WHEEL ? VNP_WM_MOUSEWHEEL : VNP_WM_MOUSEHWHEEL, wp, screen);
      return true;
    }
    case VNP_PTR_MOVE:
      // Sent, not queued, so the cursor is settled before the move message is delivered. The
      // handler may destroy the target, hence the lookup that follows.
      vnp_send(target, VNP_WM_SETCURSOR, target, vnp_make_lparam(static_cast<int32_t>(hit), VNP_WM_MOUSEMOVE));
      if (vnp_desk_find(target) == nullptr) return false;
      set_msg(out, q, target, client ? VNP_WM_MOUSEMOVE : VNP_WM_NCMOUSEMOVE,
              client ? flags : static_cast<uint64_t>(hit), at);
      return true;
    default: {
      const bool is_down = q->a == VNP_PTR_DOWN;
      uint32_t message = client ? (is_down ? b->down : b->up) : (is_down ? b->nc_down : b->nc_up);
      // Non-client messages carry the hit code where client ones carry the key flags; the X button
      // number sits in the high word of both.
      uint64_t wp = (client ? flags : static_cast<uint64_t>(hit)) | (static_cast<uint64_t>(b->xbutton) << 16);
      set_msg(out, q, target, message, wp, at);
      return true;
    }
  }
}

// Key messages name the shared key; which side was pressed can still be read from the thread's key
// states.
uint32_t either_key(uint32_t vk) {
  for (const sided_key& s : kSided)
    if (vk == s.left || vk == s.right) return s.either;
  return vk;
}

bool cook_key(vnp_desk_thread* t, vnp_queued* q, vnp_msg* out) {
  uint32_t vk = static_cast<uint32_t>(q->a) & 0xFF;
  for (const sided_key& s : kSided)
    if (vk == s.either) vk = s.left;  // a key given without its side counts as the left one
  const bool is_down = q->b != 0;
  // Recorded before a target is sought, so the key states hold even when no window takes the key.
  key_set(t, vk, is_down);
  vnp_win* w = key_target(t, q->msg.hwnd);
  if (w == nullptr) return false;
  // Alt with Control held counts as ordinary typing, because AltGr arrives as that pair on many
  // keyboard layouts.
  const bool alt = down(t, VNP_VK_MENU) && !down(t, VNP_VK_CONTROL);
  // On release of Alt itself `alt` is already false, as key_set has run; the last test still makes
  // it a system key.
  const bool sys = alt || vk == VNP_VK_F10 || either_key(vk) == VNP_VK_MENU;
  // The low bits hold the repeat count, here one per entry.
  uint32_t lp = 1;
  if (vk == VNP_VK_RCONTROL || vk == VNP_VK_RMENU || vk == VNP_VK_DELETE) lp |= VNP_KF_EXTENDED;
  if (alt) lp |= VNP_KF_ALTDOWN;
  // This bit says the key was down before: true of every release, and of a press when q->c marks
  // it as a repeat.
  if (!is_down || q->c != 0) lp |= VNP_KF_REPEAT;
  if (!is_down) lp |= VNP_KF_UP;
  uint32_t message = is_down ? (sys ? VNP_WM_SYSKEYDOWN : VNP_WM_KEYDOWN) : (sys ? VNP_WM_SYSKEYUP : VNP_WM_KEYUP);
  set_msg(out, q, w->handle, message, either_key(vk), static_cast<int64_t>(lp));
  out->text = is_down ? q->msg.text : 0;
  return true;
}

// Carries one UTF-16 unit, so a character outside the basic plane takes two entries.
bool cook_char(vnp_desk_thread* t, vnp_queued* q, vnp_msg* out) {
  vnp_win* w = key_target(t, q->msg.hwnd);
  if (w == nullptr) return false;
  set_msg(out, q, w->handle, VNP_WM_CHAR, static_cast<uint16_t>(q->a), 1);
  return true;
}

bool cook_touch(vnp_desk_thread* t, vnp_queued* q, vnp_msg* out) {
  vnp_win* w = vnp_desk_find(q->msg.hwnd);
  // The window must have registered for touch, and the count must fit the points of a batch.
  if (w == nullptr || !w->touch || q->a < 1 || q->a > kVnpTouchMax) return false;
  // A batch nobody closed makes room for the new one after eight others.
  vnp_touch_batch* slot = &t->touch[0];
  // Takes the first free slot, else the one with the smallest handle, which is the oldest since
  // handles count up. With 5 to 12 in use, batch 5 is replaced by 13, and a late read of 5 fails.
  for (vnp_touch_batch& b : t->touch) {
    if (b.handle == 0) {
      slot = &b;
      break;
    }
    if (b.handle < slot->handle) slot = &b;
  }
  slot->handle = ++t->touch_serial;
  slot->count = static_cast<uint32_t>(q->a);
  for (int i = 0; i < q->a; i++) slot->points[i] = q->touch[i];
  // The window passes this lParam to vnp_touch_read and then to vnp_touch_close.
  set_msg(out, q, w->handle, VNP_WM_TOUCH, slot->count, slot->handle);
  return true;
}

// A chunk of text joins what came before it; the last one makes the
// message.
bool ime_chunk(const vnp_queued* q, char16_t* into, int32_t* length) {
  // vnp_desk_ime_entries packs the chunk's offset into left, its length into right, and 1 into top
  // while more chunks follow.
  const int32_t at = q->rect.left, n = q->rect.right;
  if (at == 0) *length = 0;
  // A chunk that does not start where the last one ended is refused, so text with a missing piece
  // never makes a message.
  if (at != *length || n < 0 || n > kVnpImeChunk || at + n > kVnpImeTextMax) return false;
  for (int32_t i = 0; i < n; i++) into[at + i] = q->ime[i];
  *length = at + n;
  // False here only means that more is to come; the caller makes no message either way.
  return q->rect.top == 0;
}

bool cook_ime(vnp_desk_thread* t, vnp_queued* q, vnp_msg* out) {
  vnp_win* w = key_target(t, q->msg.hwnd);
  if (w == nullptr || q->a < VNP_IME_START || q->a > VNP_IME_RESULT) return false;
  // A result has its own buffer and leaves the composition's text and caret as they are.
  if (q->a == VNP_IME_RESULT) {
    if (!ime_chunk(q, t->ime_result, &t->ime_result_length)) return false;
    set_msg(out, q, w->handle, VNP_WM_IME_COMPOSITION, 0, VNP_GCS_RESULTSTR);
    return true;
  }
  // Returning on an unfinished text keeps the old caret and length until the last chunk is in.
  if (q->a == VNP_IME_UPDATE && !ime_chunk(q, t->ime_text, &t->ime_text_length)) return false;
  const bool ending = q->a == VNP_IME_END;
  t->ime_caret = ending ? 0 : q->b;
  t->ime_length = ending ? 0 : q->c;
  // Start and end drop the text, so vnp_ime_string does not hand out that of an earlier
  // composition.
  if (q->a != VNP_IME_UPDATE) t->ime_text_length = 0;
  static const uint32_t kMessages[] = {VNP_WM_IME_STARTCOMPOSITION, VNP_WM_IME_COMPOSITION, VNP_WM_IME_ENDCOMPOSITION};
  set_msg(out, q, w->handle, kMessages[q->a], 0, q->a == VNP_IME_UPDATE ? kImeCompositionFlags : 0);
  return true;
}

bool cook_leave(vnp_desk_thread* t, vnp_queued* q, vnp_msg* out) {
  vnp_win* tr = vnp_desk_find(t->tracking);
  // A report about another top-level window does not end the tracking here.
  if (tr == nullptr || vnp_desk_top(tr)->handle != q->msg.hwnd) return false;
  set_msg(out, q, t->tracking, VNP_WM_MOUSELEAVE, 0, 0);
  // Tracking serves for one notice; the window calls vnp_track_leave again for the next.
  t->tracking = 0;
  return true;
}

// Makes w the thread's active window and tells the old one and w.  `ask`
// asks the desktop for it as well, which its own report of a new focus must
// not do: with two reports in flight (the program and the user, or two
// programs, moving the focus at once), asking again on each report moves the
// focus back and forth between the two windows for good.
void set_active(vnp_desk_thread* t, vnp_win* w, int32_t how, bool ask) {
  // Only top-level windows can be active, and not those being destroyed or barred from activation.
  if (w == nullptr || w->parent != nullptr || w->destroying || (w->ex_style & VNP_WS_EX_NOACTIVATE)) return;
  const vnp_hwnd h = w->handle, old = t->active;
  if (old == h) return;
  vnp_desk_scope scope(t);
  // Set before the messages go out: handlers see the new active window, and one that activates it
  // again returns at the check above.
  t->active = h;
  if (ask) vnp_desk_backend()->activate(w);
  if (old != 0) vnp_send(old, VNP_WM_ACTIVATE, VNP_WA_INACTIVE, static_cast<int64_t>(h));
  vnp_send(h, VNP_WM_ACTIVATE, static_cast<uint64_t>(how), static_cast<int64_t>(old));
}

// The desktop's report: the focus is already where it says.
bool cook_activate(vnp_desk_thread* t, vnp_queued* q, vnp_msg*) {
  // The activation messages are sent directly, so nothing is left to deliver from the queue.
  if (q->a != 0)
    set_active(t, vnp_desk_find(q->msg.hwnd), VNP_WA_CLICKACTIVE, false);
  else
    vnp_desk_deactivate(t, q->msg.hwnd);
  return false;
}

// A size the user gives stays inside the window's tracking limits.
bool cook_place(vnp_desk_thread*, vnp_queued* q, vnp_msg*) {
  vnp_win* w = vnp_desk_find(q->msg.hwnd);
  if (w == nullptr) return false;
  vnp_rect r = q->rect;
  // The limits apply to normal windows only; a maximised or minimised one keeps the size the
  // desktop gave.
  if (q->a == VNP_SHOW_NORMAL && !vnp_desk_track_limits(w, &r)) return false;
  // The desktop put the window there: it is told again only when the limits
  // changed the place.  By now it may have moved the window on, and an old
  // place sent back would move it there.
  const bool limited = memcmp(&r, &q->rect, sizeof r) != 0;
  vnp_desk_apply_place(w, r, q->a, limited, q->c != 0 ? &q->insets : nullptr);
  return false;
}

bool cook_display(vnp_desk_thread*, vnp_queued* q, vnp_msg* out) {
  int32_t w = 0, h = 0;
  vnp_screen_size(&w, &h);
  set_msg(out, q, q->msg.hwnd, VNP_WM_DISPLAYCHANGE, 32, vnp_make_lparam(w, h));
  return vnp_desk_find(q->msg.hwnd) != nullptr;
}

bool cook_dpi(vnp_desk_thread* t, vnp_queued* q, vnp_msg* out) {
  // The message's lParam points at this copy in the thread record, as the queue entry need not
  // last until it is handled. The next DPI change overwrites it.
  t->dpi_suggested = q->rect;
  // Both words carry the same DPI: 144 gives 0x00900090.
  uint64_t dpi = static_cast<uint16_t>(q->a);
  set_msg(out, q, q->msg.hwnd, VNP_WM_DPICHANGED, dpi << 16 | dpi, reinterpret_cast<int64_t>(&t->dpi_suggested));
  return vnp_desk_find(q->msg.hwnd) != nullptr;
}

bool cook_setting(vnp_desk_thread* t, vnp_queued* q, vnp_msg* out) {
  // Counted even when the window is gone, since the settings concern the whole thread.
  t->settings_serial++;
  vnp_menu_bar_invalidate(vnp_desk_find(q->msg.hwnd));  // its colours may have changed
  set_msg(out, q, q->msg.hwnd, VNP_WM_SETTINGCHANGE, 0, 0);
  return vnp_desk_find(q->msg.hwnd) != nullptr;
}

typedef bool (*cook_fn)(vnp_desk_thread*, vnp_queued*, vnp_msg*);
// By raw kind, in the order of vnp_raw.
const cook_fn kCook[] = {nullptr,    cook_pointer,  cook_key,   cook_char,    cook_touch, cook_ime,
                         cook_leave, cook_activate, cook_place, cook_display, cook_dpi,   cook_setting};
// Checks the number of entries, not their order: a new raw kind needs its cook at the matching
// place.
static_assert(sizeof(kCook) / sizeof(kCook[0]) == VNP_RAW_SETTING + 1, "one cook per raw kind");

}  // namespace

bool vnp_desk_cook(vnp_desk_thread* t, vnp_queued* q, vnp_msg* out) {
  // Keeps out the table's null first entry and anything past its end.
  if (q->raw == VNP_RAW_NONE || q->raw > VNP_RAW_SETTING) return false;
  return kCook[q->raw](t, q, out);
}

void vnp_desk_activate(vnp_desk_thread* t, vnp_win* w, int32_t how) { set_active(t, w, how, true); }

void vnp_desk_deactivate(vnp_desk_thread* t, vnp_hwnd was) {
  // A late report about a window that is no longer active changes nothing.
  if (was == 0 || t->active != was) return;
  vnp_desk_scope scope(t);
  t->active = 0;
  vnp_send(was, VNP_WM_ACTIVATE, VNP_WA_INACTIVE, 0);
  // The handler may have activated another window; the focus is then left alone.
  if (t->active == 0 && t->focus != 0) vnp_focus_set(0);
}

// Returns the previous focus. 0 can mean that there was none or that the call failed.
vnp_hwnd vnp_focus_set(vnp_hwnd hwnd) {
  vnp_desk_thread* t = vnp_desk_self(false);
  if (t == nullptr) return 0;
  vnp_desk_scope scope(t);
  if (hwnd != 0) {
    vnp_win* w = vnp_desk_find(hwnd);
    if (w == nullptr) return 0;
    // Windows that never take activation never take the focus either.
    vnp_win* top = vnp_desk_top(w);
    if (top->ex_style & VNP_WS_EX_NOACTIVATE) return 0;
    // Activation comes first and sends messages, whose handlers may destroy the window or move the
    // focus. That is why hwnd is looked up again and `old` is read only afterwards.
    if (t->active != top->handle) vnp_desk_activate(t, top, VNP_WA_ACTIVE);
    if (vnp_desk_find(hwnd) == nullptr) return 0;
  }
  const vnp_hwnd old = t->focus;
  if (old == hwnd) return old;
  t->focus = hwnd;
  if (old != 0) vnp_send(old, VNP_WM_KILLFOCUS, hwnd, 0);
  // A handler of the kill notice may have moved the focus on; the window that lost it again is
  // then not told it has it.
  if (hwnd != 0 && t->focus == hwnd) vnp_send(hwnd, VNP_WM_SETFOCUS, old, 0);
  return old;
}

vnp_hwnd vnp_focus() {
  vnp_desk_thread* t = vnp_desk_self(false);
  return t != nullptr ? t->focus : 0;
}

vnp_hwnd vnp_active() {
  vnp_desk_thread* t = vnp_desk_self(false);
  return t != nullptr ? t->active : 0;
}

vnp_hwnd vnp_capture_set(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return 0;
  vnp_desk_thread* t = w->thread;
  vnp_desk_scope scope(t);
  const vnp_hwnd old = t->capture;
  t->capture = hwnd;
  // The desktop captures for the top-level window; which child gets the input is decided by
  // t->capture in cook_pointer.
  vnp_desk_backend()->capture(vnp_desk_top(w));
  if (old != 0 && old != hwnd) vnp_send(old, VNP_WM_CAPTURECHANGED, 0, static_cast<int64_t>(hwnd));
  return old;
}

bool vnp_capture_release() {
  vnp_desk_thread* t = vnp_desk_self(false);
  if (t == nullptr) return false;
  const vnp_hwnd old = t->capture;
  // Releasing when nothing is captured counts as success.
  if (old == 0) return true;
  vnp_desk_scope scope(t);
  t->capture = 0;
  vnp_desk_backend()->capture(nullptr);
  vnp_send(old, VNP_WM_CAPTURECHANGED, 0, 0);
  return true;
}

vnp_hwnd vnp_capture() {
  vnp_desk_thread* t = vnp_desk_self(false);
  return t != nullptr ? t->capture : 0;
}

bool vnp_track_leave(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || vnp_desk_fails(VNP_CALL_TRACK_LEAVE)) return false;
  vnp_point p{};
  vnp_rect client;
  vnp_desk_client_screen(w, &client);
  // A pointer already outside, or one whose place is unknown, gets its notice posted at once, as
  // no later move might reveal the leave.
  if (!vnp_cursor_pos(&p) || !vnp_rect_contains(client, p)) return vnp_post(hwnd, VNP_WM_MOUSELEAVE, 0, 0);
  // Each thread tracks one window; a new request replaces the last.
  w->thread->tracking = hwnd;
  return true;
}

int16_t vnp_key_state(uint32_t vk) {
  vnp_desk_thread* t = vnp_desk_self(false);
  if (t == nullptr) return 0;
  uint8_t k = t->keys[vk & 0xFF];
  // A held key makes the result negative; held and toggled together give the bits 0x8001.
  return static_cast<int16_t>(((k & 0x80) ? 0x8000 : 0) | (k & 0x01));
}

bool vnp_cursor_pos(vnp_point* p) {
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (b == nullptr || p == nullptr || vnp_desk_fails(VNP_CALL_CURSOR_POS)) return false;
  return b->cursor_pos(p);
}

// Sets nothing: it answers whether the shape is available, which is so for the arrow alone.
bool vnp_cursor_set(int32_t shape) { return shape == VNP_CURSOR_ARROW && vnp_desk_backend() != nullptr; }

bool vnp_touch_register(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || vnp_desk_fails(VNP_CALL_TOUCH_REGISTER)) return false;
  w->touch = true;
  if (w->backend != nullptr) vnp_desk_backend()->window_sync(w);
  return true;
}

bool vnp_touch_read(int64_t batch, uint32_t count, vnp_touch_point* out) {
  vnp_desk_thread* t = vnp_desk_self(false);
  // 0 marks a free slot, so it can never name a batch.
  if (t == nullptr || batch == 0 || out == nullptr || vnp_desk_fails(VNP_CALL_TOUCH_READ)) return false;
  for (const vnp_touch_batch& b : t->touch) {
    if (b.handle != batch) continue;
    // Fewer points than the batch holds may be read, more may not. Reading leaves the batch open.
    if (count == 0 || count > b.count) return false;
    for (uint32_t i = 0; i < count; i++) out[i] = b.points[i];
    return true;
  }
  return false;
}

void vnp_touch_close(int64_t batch) {
  vnp_desk_thread* t = vnp_desk_self(false);
  if (t == nullptr || batch == 0) return;
  for (vnp_touch_batch& b : t->touch)
    if (b.handle == batch) b.handle = 0;
}

void vnp_desk_ime_entries(vnp_hwnd top, int32_t phase, int32_t caret, const char16_t* text, int32_t n,
                          void (*put)(void* ctx, const vnp_queued& q), void* ctx) {
  // With no text the length is 0, and one entry still goes out below.
  if (text == nullptr || n < 0) n = 0;
  // A long result is several results; a composition keeps what fits.
  for (; phase == VNP_IME_RESULT && n > kVnpImeTextMax; text += kVnpImeTextMax, n -= kVnpImeTextMax)
    vnp_desk_ime_entries(top, phase, caret, text, kVnpImeTextMax, put, ctx);
  if (n > kVnpImeTextMax) n = kVnpImeTextMax;
  const bool texts = phase == VNP_IME_UPDATE || phase == VNP_IME_RESULT;
  int32_t at = 0;
  // Runs at least once, so a start, an end or an empty text also makes an entry. A text five units
  // longer than a chunk makes two: offset 0 with the "more" mark, then offset kVnpImeChunk with
  // length 5 and no mark.
  do {
    vnp_queued q{};
    q.msg.hwnd = top;
    q.msg.time = vnp_desk_now();
    q.raw = VNP_RAW_IME;
    q.a = phase;
    q.b = caret;
    // The whole length, not the chunk's; cook_ime keeps it as the composition's length.
    q.c = n;
    const int32_t k = texts ? (n - at < kVnpImeChunk ? n - at : kVnpImeChunk) : 0;
    for (int32_t i = 0; i < k; i++) q.ime[i] = text[at + i];
    q.rect = {at, at + k < n ? 1 : 0, k, 0};
    put(ctx, q);
    at += k;
  } while (texts && at < n);
}

// Returns the full length even when `cap` cuts the copy, so a call with a null `buf` measures the
// text. No terminator is written; -1 means failure.
int32_t vnp_ime_string(vnp_hwnd hwnd, uint32_t which, char16_t* buf, int32_t cap) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || vnp_desk_fails(VNP_CALL_IME)) return -1;
  const vnp_desk_thread* t = w->thread;
  const bool result = which == VNP_GCS_RESULTSTR;
  const char16_t* s = result ? t->ime_result : t->ime_text;
  const int32_t n = result ? t->ime_result_length : which == VNP_GCS_COMPSTR ? t->ime_text_length : 0;
  for (int32_t i = 0; buf != nullptr && i < n && i < cap; i++) buf[i] = s[i];
  return n;
}

bool vnp_ime_composition(vnp_hwnd hwnd, int32_t* caret, int32_t* length) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || vnp_desk_fails(VNP_CALL_IME)) return false;
  *caret = w->thread->ime_caret;
  *length = w->thread->ime_length;
  return true;
}
