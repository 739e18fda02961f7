// Keys, typed text and the input method: the key ring, the key and
// character messages, and the vn_kbd_ exports.
#include "window/window.h"

namespace {

// Keys that also leave a console-style code in the key ring when pressed.
struct key_code {
  uint32_t vk;
  int32_t code;
};
const key_code kKeyCodes[] = {
    {VNP_VK_BACK, 8}, {VNP_VK_TAB, 9}, {VNP_VK_RETURN, 13}, {VNP_VK_ESCAPE, 27}, {VNP_VK_DELETE, 127},
};

// The modifier mask's bits and the keys behind them.
struct modifier {
  uint32_t vk;
  int64_t bit;
};
const modifier kModifiers[] = {
    {VNP_VK_SHIFT, 1}, {VNP_VK_CONTROL, 2}, {VNP_VK_MENU, 4}, {VNP_VK_LWIN, 8}, {VNP_VK_RWIN, 8},
};

constexpr uint32_t kReplacement = 0xFFFD;

void ime_update(vn_window* w, vnp_hwnd h, bool composing) {
  int32_t caret = 0, length = 0;
  if (composing && vnp_ime_composition(h, &caret, &length)) {
    if (length < 0) length = 0;
    caret = caret < 0 ? 0 : caret > length ? length : caret;
  } else {
    caret = length = 0;
  }
  if (w->ime_composing == composing && w->ime_caret == caret && w->ime_length == length) return;
  w->ime_composing = composing;
  w->ime_caret = caret;
  w->ime_length = length;
  if (w->open) vn_fb_event_push({VN_EV_IME, composing, w->pointer.x, w->pointer.y, w->pointer.buttons, caret, length});
}

}  // namespace

void vn_kbd_queue_push(int32_t code) {
  vn_window* w = vn_fb_current_window();
  if (code <= 0 || !vn_fb_writable(w)) return;
  vn_key_ring& k = w->keys;
  // A full ring drops its oldest code.
  if (k.count == kVnRing) {
    k.head = (k.head + 1) % kVnRing;
    k.count--;
  }
  k.codes[k.tail] = code;
  k.tail = (k.tail + 1) % kVnRing;
  k.count++;
}

int32_t vn_kbd_queue_pop() {
  vn_window* w = vn_fb_current_window();
  vn_key_ring& k = w->keys;
  if (k.count == 0) return 0;
  int32_t code = k.codes[k.head];
  k.head = (k.head + 1) % kVnRing;
  k.count--;
  k.last = code;
  return code;
}

int64_t vn_fb_modifier_mask() {
  int64_t mask = 0;
  for (const modifier& m : kModifiers)
    if (vnp_key_state(m.vk) < 0) mask |= m.bit;
  return mask;
}

void vn_fb_text_input(uint32_t scalar) {
  const bool printable = (scalar >= 32 && scalar <= 126) || (scalar >= 128 && scalar <= 0xD7FF) ||
                         (scalar >= 0xE000 && scalar <= 0x10FFFF);
  if (!printable) return;
  vn_kbd_queue_push(static_cast<int32_t>(scalar));
  vn_fb_event_post(VN_EV_TEXT, static_cast<int32_t>(scalar), vn_fb_modifier_mask(), 0);
}

int64_t vn_fb_on_key(vn_window*, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  const bool down = message == VNP_WM_KEYDOWN || message == VNP_WM_SYSKEYDOWN;
  const int32_t vk = static_cast<int32_t>(wparam & 0xFFFF);
  const int64_t repeat = down && (static_cast<uint64_t>(lparam) & VNP_KF_REPEAT) ? 1 : 0;
  vn_fb_event_post(down ? VN_EV_KEY_DOWN : VN_EV_KEY_UP, vk, vn_fb_modifier_mask(), repeat);
  if (down) {
    for (const key_code& k : kKeyCodes)
      if (k.vk == static_cast<uint32_t>(vk)) vn_kbd_queue_push(k.code);
  }
  return vnp_default_proc(h, message, wparam, lparam);
}

// UTF-16 units arrive one message at a time; a surrogate pair becomes one
// scalar, and a unit that cannot pair becomes U+FFFD.
int64_t vn_fb_on_char(vn_window* w, vnp_hwnd, uint32_t, uint64_t wparam, int64_t) {
  const uint32_t unit = static_cast<uint32_t>(wparam & 0xFFFF);
  const uint32_t high = static_cast<uint32_t>(w->pending_high_surrogate);
  w->pending_high_surrogate = 0;
  if (vn_utf16_high(unit)) {
    if (high != 0) vn_fb_text_input(kReplacement);
    w->pending_high_surrogate = static_cast<int32_t>(unit);
  } else if (vn_utf16_low(unit)) {
    vn_fb_text_input(high != 0 ? vn_utf16_join(high, unit) : kReplacement);
  } else {
    if (high != 0) vn_fb_text_input(kReplacement);
    vn_fb_text_input(unit);
  }
  return 0;
}

int64_t vn_fb_on_unichar(vn_window*, vnp_hwnd, uint32_t, uint64_t wparam, int64_t) {
  if (wparam == VNP_UNICODE_NOCHAR) return 1;  // says that the window takes WM_UNICHAR
  vn_fb_text_input(static_cast<uint32_t>(wparam));
  return 0;
}

int64_t vn_fb_on_ime(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  ime_update(w, h, message != VNP_WM_IME_ENDCOMPOSITION);
  return vnp_default_proc(h, message, wparam, lparam);
}

// Focus lost or a mode cancelled: the composition ends, the input state
// starts over and the capture goes.
int64_t vn_fb_on_focus_lost(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  ime_update(w, h, false);
  vn_fb_input_reset();
  if (vnp_capture() == h) vnp_capture_release();
  return vnp_default_proc(h, message, wparam, lparam);
}

VN_API int64_t vn_kbd_has_event(void) { return vn_fb_current_window()->keys.count > 0; }
VN_API int64_t vn_kbd_read_char(void) { return vn_kbd_queue_pop(); }
VN_API int64_t vn_kbd_read_scancode(void) { return vn_kbd_queue_pop(); }
VN_API int64_t vn_kbd_read_scancode_raw(void) { return vn_kbd_queue_pop(); }
VN_API int64_t vn_kbd_last_scancode(void) { return vn_fb_current_window()->keys.last; }
VN_API int64_t vn_kbd_ime_active(void) { return vn_fb_current_window()->ime_composing != 0; }
VN_API int64_t vn_kbd_ime_cursor(void) { return vn_fb_current_window()->ime_caret; }
VN_API int64_t vn_kbd_ime_length(void) { return vn_fb_current_window()->ime_length; }

// The composition is the system's to show; there is no preedit of our own.
VN_API int64_t vn_fb_ime_preedit_mode(int64_t mode) { return mode == 0 || mode == 1 ? -3 : -1; }

VN_API int64_t vn_fb_ime_preedit_text(char* buffer, int64_t capacity) {
  if (capacity < 0 || capacity > 2147483647 || (buffer == nullptr) != (capacity == 0)) return -1;
  if (buffer != nullptr) buffer[0] = '\0';
  return -3;
}
