// What the layer adds to its edits' behaviour, in the subclass every edit
// control carries: events for Enter and Tab, whole clusters for the caret
// and deletion, a surrogate pair refused whole at the limit, no copy, cut
// or undo of a password, and a selection kept while an input method
// composes over it.
#include <cstdlib>

#include "window/window.h"

namespace {

bool held(const vn_edit* e) { return e->held_start < e->held_end; }
void forget(vn_edit* e) { e->held_start = e->held_end = 0; }

void reselect_held(vn_edit* e) {
  vnp_send(e->control, VNP_EM_SETSEL, e->held_start, e->held_end);
  forget(e);
}

bool key_down(uint32_t vk) { return (vnp_key_state(vk) & 0x8000) != 0; }

void selection(const vn_edit* e, uint32_t* s, uint32_t* t) {
  vnp_send(e->control, VNP_EM_GETSEL, reinterpret_cast<uint64_t>(s), reinterpret_cast<int64_t>(t));
}

// A deletion a key began while nothing composes waits, collapsed, for the
// key's next step: an input method starting a composition over it keeps it.
int64_t on_replace(vnp_hwnd h, vn_edit* e, uint64_t wparam, int64_t lparam) {
  const auto* text = reinterpret_cast<const char16_t*>(lparam);
  const vn_window_state* s = vn_fb_state(false);
  const bool plain = (e->flags & (VN_EDIT_PASSWORD | VN_EDIT_RICH)) == 0 && !e->read_only;
  if (text != nullptr && text[0] == 0 && wparam != 0 && s != nullptr && s->key_translation == h && !e->composing &&
      !held(e) && plain) {
    uint32_t a = 0, b = 0;
    selection(e, &a, &b);
    if (a < b) {
      vnp_send(h, VNP_EM_SETSEL, a, a);
      e->held_start = a;
      e->held_end = b;
      return 0;
    }
  }
  forget(e);
  return vnp_subclass_next(h, VNP_EM_REPLACESEL, wparam, lparam);
}

int64_t on_key(vnp_hwnd h, vn_edit* e, uint64_t wparam, int64_t lparam) {
  if (e->composing) return vnp_subclass_next(h, VNP_WM_KEYDOWN, wparam, lparam);
  if (held(e)) vnp_post(h, kVnEditCompleteMessage, 0, 0);
  const bool ctrl = key_down(VNP_VK_CONTROL), alt = key_down(VNP_VK_MENU), shift = key_down(VNP_VK_SHIFT);
  if (wparam == VNP_VK_DELETE && !shift && !ctrl && !alt) {
    if (vn_fb_edit_delete_cluster(e, 1)) return 0;
    return vnp_subclass_next(h, VNP_WM_KEYDOWN, wparam, lparam);
  }
  if ((wparam == VNP_VK_LEFT || wparam == VNP_VK_RIGHT) && !ctrl && !alt) {
    uint32_t s0 = 0, t0 = 0, s1 = 0, t1 = 0;
    selection(e, &s0, &t0);
    const int64_t r = vnp_subclass_next(h, VNP_WM_KEYDOWN, wparam, lparam);
    selection(e, &s1, &t1);
    if (s1 == s0 && t1 == t0) return r;
    const bool start_moved = s1 != s0;
    const uint32_t moved = start_moved ? s1 : t1, anchor = start_moved ? t1 : s1;
    uint32_t a = moved, b = moved;
    if (vn_fb_edit_snap_clusters(e, &a, &b, wparam == VNP_VK_LEFT ? -1 : 1, false) && a != moved)
      vnp_send(h, VNP_EM_SETSEL, shift ? anchor : a, a);
    return r;
  }
  return vnp_subclass_next(h, VNP_WM_KEYDOWN, wparam, lparam);
}

int64_t on_char(vnp_hwnd h, vn_edit* e, uint64_t wparam, int64_t lparam) {
  if (e->composing) return vnp_subclass_next(h, VNP_WM_CHAR, wparam, lparam);
  const bool ctrl = key_down(VNP_VK_CONTROL), alt = key_down(VNP_VK_MENU);
  const uint32_t c = static_cast<uint32_t>(wparam);
  if (c == 8 && !ctrl && !alt && vn_fb_edit_delete_cluster(e, -1)) return 0;
  if (c >= 0xDC00 && c <= 0xDFFF && e->pair_refused) {
    e->pair_refused = 0;
    return 0;
  }
  e->pair_refused = 0;
  if (c >= 0xD800 && c <= 0xDBFF && !e->read_only) {
    uint32_t s = 0, t = 0;
    selection(e, &s, &t);
    if (int64_t{vn_fb_edit_length(e)} - (t - s) > int64_t{e->max_length} - 2) {
      e->pair_refused = 1;
      vn_fb_edit_post_event(e, VN_EDIT_LIMIT, 0);
      return 0;
    }
  }
  if (c == 9 && !ctrl && !alt) {
    vn_fb_edit_post_event(e, VN_EDIT_TAB, vn_fb_modifier_mask());
    return 0;
  }
  if (c == 13 && (e->flags & VN_EDIT_MULTILINE) == 0) {
    vn_fb_edit_post_event(e, VN_EDIT_ENTER, vn_fb_modifier_mask());
    return 0;
  }
  if (c == 1 && ctrl && !alt) {
    vnp_send(h, VNP_EM_SETSEL, 0, -1);
    return 0;
  }
  return vnp_subclass_next(h, VNP_WM_CHAR, wparam, lparam);
}

constexpr uint64_t kResultFlags =
    VNP_GCS_RESULTREADSTR | VNP_GCS_RESULTREADCLAUSE | VNP_GCS_RESULTSTR | VNP_GCS_RESULTCLAUSE;

// A result over a held selection: handled, the result flags leave the
// message; the rest of it goes on.
int64_t on_composition(vnp_hwnd h, vn_edit* e, uint64_t wparam, int64_t lparam) {
  if ((static_cast<uint64_t>(lparam) & VNP_GCS_RESULTSTR) && held(e) && vn_fb_edit_ime_result(e)) {
    lparam = static_cast<int64_t>(static_cast<uint64_t>(lparam) & ~kResultFlags);
    if (lparam == 0) return 0;
  }
  return vnp_subclass_next(h, VNP_WM_IME_COMPOSITION, wparam, lparam);
}

int64_t handle(vnp_hwnd h, vn_edit* e, uint32_t message, uint64_t wparam, int64_t lparam) {
  switch (message) {
    case VNP_WM_KILLFOCUS:
      if (!held(e)) e->composing = 0;
      e->pair_refused = 0;
      break;
    case VNP_WM_SETTEXT: forget(e); break;
    case VNP_EM_REPLACESEL: return on_replace(h, e, wparam, lparam);
    case VNP_EM_CANUNDO:
    case VNP_EM_UNDO:
    case VNP_WM_CUT:
    case VNP_WM_COPY:
    case VNP_WM_UNDO:
      if ((e->flags & VN_EDIT_PASSWORD) != 0) return 0;
      break;
    case VNP_WM_KEYDOWN: return on_key(h, e, wparam, lparam);
    case VNP_WM_CHAR: return on_char(h, e, wparam, lparam);
    case VNP_WM_IME_STARTCOMPOSITION: e->composing = 1; break;
    case VNP_WM_IME_COMPOSITION: return on_composition(h, e, wparam, lparam);
    case VNP_WM_IME_ENDCOMPOSITION: {
      // A composition that ends with the selection still held leaves it
      // selected: the committed text, typed next, replaces it.
      const int64_t r = vnp_subclass_next(h, message, wparam, lparam);
      if (held(e)) reselect_held(e);
      e->composing = 0;
      e->pair_refused = 0;
      return r;
    }
    case VNP_WM_DROPFILES: vn_fb_drop_push(reinterpret_cast<vnp_drop*>(wparam)); return 0;
    case kVnEditCompleteMessage:
      if (!e->composing && held(e)) {
        reselect_held(e);
        vnp_send(h, VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(u""));
      }
      return 0;
    case VNP_WM_NCDESTROY: {
      vn_fb_edit_release(e);
      return vnp_subclass_next(h, message, wparam, lparam);
    }
    default: break;
  }
  return vnp_subclass_next(h, message, wparam, lparam);
}

}  // namespace

// The committed text replaces the selection held since the composition
// began, unless the limit would cut it: then nothing is typed (code 6) and
// the selection comes back, as with an empty or unreadable result.
int32_t vn_fb_edit_ime_result(vn_edit* e) {
  const int32_t n = vnp_ime_string(e->control, VNP_GCS_RESULTSTR, nullptr, 0);
  const int64_t length = vn_fb_edit_length(e);
  if (n < 1) {
    reselect_held(e);
    return n == 0 ? 1 : 0;
  }
  if (length - (int64_t{e->held_end} - e->held_start) + n > e->max_length) {
    reselect_held(e);
    vn_fb_edit_post_event(e, VN_EDIT_LIMIT, 0);
    return 1;
  }
  auto* text = static_cast<char16_t*>(malloc(sizeof(char16_t) * (static_cast<size_t>(n) + 1)));
  const bool whole = text != nullptr && vnp_ime_string(e->control, VNP_GCS_RESULTSTR, text, n) == n;
  reselect_held(e);
  if (whole) {
    text[n] = 0;
    vnp_send(e->control, VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(text));
  }
  free(text);
  return whole ? 1 : 0;
}

int64_t vn_fb_edit_subclass_proc(vnp_hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam, uintptr_t,
                                 uintptr_t data) {
  auto* e = reinterpret_cast<vn_edit*>(data);
  vn_window_state* s = vn_fb_state(false);
  if (e == nullptr || s == nullptr) return vnp_subclass_next(hwnd, message, wparam, lparam);
  return vn_fb_as_current(s, e->owner, [&] { return handle(hwnd, e, message, wparam, lparam); });
}
