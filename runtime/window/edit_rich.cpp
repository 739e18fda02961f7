// Rich edits' character formats, history and RTF exchange.  An import loads
// into a fresh hidden control that takes the visible one's place, record
// and subclass only once the whole document loaded and fits the edit's
// limit, so a failed import leaves the edit as it was.
#include <cstring>

#include "window/rtf.h"
#include "window/window.h"

namespace {

constexpr int64_t kImportLimit = kVnRtfMaxImport + 1;  // the hidden control takes any import

vn_edit* rich_edit(int64_t id) {
  vn_edit* e = vn_fb_edit_find(id);
  return e != nullptr && (e->flags & VN_EDIT_RICH) != 0 ? e : nullptr;
}

int64_t muted_send(vn_edit* e, uint32_t message, uint64_t wparam, int64_t lparam) {
  e->changes_muted = 1;
  const int64_t r = vnp_send(e->control, message, wparam, lparam);
  e->changes_muted = 0;
  return r;
}

uint32_t rgb_swap(uint32_t c) { return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF); }

// The hidden control an import loads into, with the document streamed in:
// 0 and the control; -2 longer than the edit takes; -1 failed.
int64_t load_hidden(const vn_edit* e, const char* data, size_t n, vnp_hwnd* out) {
  vnp_create_params p{};
  p.class_name = "RICHEDIT50W";
  p.title = u"";
  p.style = vnp_window_style(e->control) & ~(uint32_t{VNP_WS_VISIBLE} | VNP_WS_DISABLED | VNP_ES_READONLY);
  p.ex_style = vnp_window_ex_style(e->control);
  p.width = p.height = 1;
  p.parent = e->owner->native;
  const vnp_hwnd c = vnp_window_create(&p);
  if (c == 0) return -1;
  vnp_send(c, VNP_EM_EXLIMITTEXT, 0, kImportLimit);
  vn_fb_memory_stream m{reinterpret_cast<const uint8_t*>(data), static_cast<int64_t>(n)};
  vnp_editstream s{reinterpret_cast<uintptr_t>(&m), 0, vn_fb_stream_read_memory};
  vnp_send(c, VNP_EM_STREAMIN, VNP_SF_RTF, reinterpret_cast<int64_t>(&s));
  vnp_gettextlengthex g{VNP_GTL_PRECISE | VNP_GTL_NUMCHARS, VNP_CP_UTF16};
  const int64_t length = vnp_send(c, VNP_EM_GETTEXTLENGTHEX, reinterpret_cast<uint64_t>(&g), 0);
  const int64_t r = length > e->max_length ? -2 : s.error != 0 || m.left != 0 || length < 0 ? -1 : 0;
  if (r != 0) {
    vnp_window_destroy(c);
    return r;
  }
  *out = c;
  return 0;
}

// The new control takes the old one's limit, state, place (in the sibling
// order too), record and subclass; false (and nothing moved) when any step
// fails.
bool swap_in(vn_edit* e, vnp_hwnd c) {
  const vnp_hwnd old = e->control;
  vnp_send(c, VNP_EM_EXLIMITTEXT, 0, e->max_length);
  if (e->read_only) vnp_send(c, VNP_EM_SETREADONLY, 1, 0);
  if (!vnp_window_enabled(old)) vnp_window_enable(c, false);
  vnp_send(c, VNP_EM_EMPTYUNDOBUFFER, 0, 0);
  vnp_send(c, VNP_EM_SETMODIFY, 0, 0);
  vnp_rect client{};
  if (!vnp_window_client_rect(e->owner->native, &client) ||
      !vn_fb_child_place(c, e->bounds, e->clipped ? &e->clip : nullptr, false, client.right, client.bottom) ||
      !vnp_window_place_behind(c, old) ||
      !vnp_subclass_set(c, vn_fb_edit_subclass_proc, 1, reinterpret_cast<uintptr_t>(e)))
    return false;
  // The old control goes without its subclass, so its end frees no record,
  // and after the record names the new one, so its last notices are no
  // longer the edit's.
  const bool visible = vnp_window_visible(old), focused = vnp_focus() == old;
  vnp_subclass_remove(old, vn_fb_edit_subclass_proc, 1);
  e->control = c;
  if (!vnp_window_destroy(old)) {
    e->control = old;
    vnp_subclass_remove(c, vn_fb_edit_subclass_proc, 1);
    vnp_subclass_set(old, vn_fb_edit_subclass_proc, 1, reinterpret_cast<uintptr_t>(e));
    return false;
  }
  e->composing = 0;
  e->pair_refused = 0;
  e->held_start = e->held_end = 0;
  vnp_send(c, VNP_EM_SETEVENTMASK, 0, VNP_ENM_CHANGE);
  vn_fb_rich_paste_check(c);
  if (visible) vnp_window_show(c, VNP_SW_SHOWNOACTIVATE);
  if (focused) vnp_focus_set(c);
  return true;
}

}  // namespace

void vn_fb_rich_paste_check(vnp_hwnd control) {
  vnp_send(control, VNP_EM_SETPASTECHECK, 0, reinterpret_cast<int64_t>(vn_rtf_import_check));
}

VN_API int64_t vn_fb_edit_format(int64_t id, int64_t effects, int64_t mask, int64_t colour, int64_t size) {
  vn_edit* e = rich_edit(id);
  if (e == nullptr || e->read_only || effects < 0 || effects > 15 || mask < 0 || mask > 15 || colour < -1 ||
      colour > 0xFFFFFF || (size != 0 && (size < 4 || size > 192)))
    return -1;
  vnp_charformat f{};
  f.mask = static_cast<uint32_t>(mask);
  f.effects = static_cast<uint32_t>(effects & mask);
  if (colour >= 0) {
    f.mask |= VNP_CFM_COLOR;
    f.color = rgb_swap(static_cast<uint32_t>(colour));
  }
  if (size != 0) {
    f.mask |= VNP_CFM_SIZE;
    f.height = static_cast<int32_t>(size * 20);
  }
  if (f.mask == 0) return 0;
  if (muted_send(e, VNP_EM_SETCHARFORMAT, VNP_SCF_SELECTION, reinterpret_cast<int64_t>(&f)) == 0) return -1;
  vn_fb_edit_post_event(e, VN_EDIT_CHANGED, 0);
  return 0;
}

VN_API int64_t vn_fb_edit_format_get(int64_t id, int64_t* out, int64_t count) {
  const vn_edit* e = rich_edit(id);
  if (e == nullptr || out == nullptr || count < 4) return -1;
  vnp_charformat f{};
  vnp_send(e->control, VNP_EM_GETCHARFORMAT, VNP_SCF_SELECTION, reinterpret_cast<int64_t>(&f));
  out[1] = f.mask & 15;
  out[0] = out[1] & f.effects;
  const bool colour = (f.mask & VNP_CFM_COLOR) && !(f.effects & VNP_CFE_AUTOCOLOR);
  out[2] = colour ? int64_t{rgb_swap(f.color & 0xFFFFFF)} : -1;
  out[3] = (f.mask & VNP_CFM_SIZE) ? f.height / 20 : 0;
  return 0;
}

VN_API int64_t vn_fb_edit_history(int64_t id, int64_t op) {
  struct history_op {
    uint32_t message;
    bool changes;
  };
  // Asking, then doing.
  static constexpr history_op kOps[] = {
      {VNP_EM_CANUNDO, false}, {VNP_EM_CANREDO, false}, {VNP_EM_UNDO, true}, {VNP_EM_REDO, true}};
  vn_edit* e = rich_edit(id);
  if (e == nullptr || op < 0 || op > 3) return -1;
  const history_op& o = kOps[op];
  if (!o.changes) return vnp_send(e->control, o.message, 0, 0) != 0 ? 1 : 0;
  if (e->read_only) return -1;
  if (muted_send(e, o.message, 0, 0) == 0) return 0;
  vn_fb_edit_post_event(e, VN_EDIT_CHANGED, 0);
  return 1;
}

VN_API int64_t vn_fb_edit_export_rtf(int64_t id, char* buffer, int64_t size) {
  if (!vn_fb_buffer_valid(buffer, size)) return -1;
  const vn_edit* e = rich_edit(id);
  if (e == nullptr) return -1;
  vn_fb_bounded_out o{buffer, 0, buffer != nullptr ? size - 1 : 2147483646, false};
  vnp_editstream s{reinterpret_cast<uintptr_t>(&o), 0, vn_fb_stream_write_bounded};
  vnp_send(e->control, VNP_EM_STREAMOUT, VNP_SF_RTFNOOBJS, reinterpret_cast<int64_t>(&s));
  if (o.overflow || s.error != 0) {
    if (buffer != nullptr) buffer[0] = 0;
    return o.overflow ? -2 : -1;
  }
  if (buffer != nullptr) buffer[o.written] = 0;
  return o.written;
}

VN_API int64_t vn_fb_edit_import_rtf(int64_t id, const char* data, int64_t length) {
  vn_edit* e = rich_edit(id);
  if (e == nullptr) return -1;
  size_t n = 0;
  const int32_t checked = vn_rtf_import_check(data, length, &n);
  if (checked != 0) return checked;
  vnp_hwnd c = 0;
  const int64_t loaded = load_hidden(e, data, n, &c);
  if (loaded != 0) return loaded;
  if (!swap_in(e, c)) {
    vnp_window_destroy(c);
    return -1;
  }
  return 0;
}
