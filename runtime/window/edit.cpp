// Edit controls over the framebuffer: their records, placement, state and
// focus.  The control itself is the desktop's edit; the layer adds ids,
// framebuffer coordinates and the events of kind 11.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "window/rtf.h"
#include "window/window.h"

// Keeps a window's edits as a linked list of records, each tied to a native child control and
// known to the program by an id drawn from this counter. Adding an edit creates the control,
// places and subclasses it, and only then links the record; later calls by id start with a lookup
// in the current window's list. Bounds and clips are held in framebuffer coordinates and scaled to
// the client area when applied. Notices from a control are matched by its handle and leave as
// events carrying the id. Destroying the control is what frees the record, through the subclass.
std::atomic<int64_t> vn_fb_edit_ids{0};

namespace {

// Must pass before rect_of: within these ranges the largest edge is 32767 + 32768 = 65535, so its
// casts to 32 bits lose nothing.
bool valid_rect(int64_t x, int64_t y, int64_t width, int64_t height) {
  return x >= -32768 && x <= 32767 && y >= -32768 && y <= 32767 && width >= 1 && width <= 32768 && height >= 1 &&
         height <= 32768;
}

// Turns position and size into edges: x 10 with width 30 gives left 10 and right 40.
vnp_rect rect_of(int64_t x, int64_t y, int64_t width, int64_t height) {
  return {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + width),
          static_cast<int32_t>(y + height)};
}

struct style_bits {
  int32_t flag;
  uint32_t style;
};
// What each flag adds to the control's style.
constexpr style_bits kFlagStyles[] = {
    {VN_EDIT_MULTILINE, uint32_t{VNP_WS_VSCROLL} | VNP_ES_MULTILINE | VNP_ES_AUTOVSCROLL | VNP_ES_WANTRETURN},
    {VN_EDIT_READONLY, VNP_ES_READONLY},
    {VN_EDIT_PASSWORD, VNP_ES_PASSWORD},
};

// A single-line edit scrolls sideways; the multi-line one wraps words.
uint32_t style_of(int32_t flags) {
  uint32_t style = uint32_t{VNP_WS_CHILD} | VNP_WS_TABSTOP;
  if ((flags & VN_EDIT_MULTILINE) == 0) style |= VNP_ES_AUTOHSCROLL;
  // VN_EDIT_RICH has no row in the table because it selects the control's class, not a style.
  for (const style_bits& b : kFlagStyles)
    if ((flags & b.flag) != 0) style |= b.style;
  return style;
}

bool client_size(const vn_window* w, int32_t* width, int32_t* height) {
  vnp_rect c;
  if (!vnp_window_client_rect(w->native, &c)) return false;
  *width = c.right;
  *height = c.bottom;
  return true;
}

// Applies bounds and clip together, and changes the record only once the control has accepted
// both. The clip is first cut to the bounds: an edit from 0 to 100 with a clip from 20 to 60 keeps
// 20 to 60.
bool edit_set_place(vn_edit* e, const vnp_rect& bounds, const vnp_rect* clip) {
  vnp_rect effective{}, *use = nullptr;
  if (clip != nullptr) {
    effective = {std::max(clip->left, bounds.left), std::max(clip->top, bounds.top),
                 std::min(clip->right, bounds.right), std::min(clip->bottom, bounds.bottom)};
    // A clip that misses the edit would come out inverted: bounds 0 to 100 and clip 200 to 300
    // give left 200, right 100. Pulling right up to 200 makes it empty instead.
    if (effective.right < effective.left) effective.right = effective.left;
    if (effective.bottom < effective.top) effective.bottom = effective.top;
    const bool whole = effective.left == bounds.left && effective.top == bounds.top &&
                       effective.right == bounds.right && effective.bottom == bounds.bottom;
    // A clip that covers the whole edit is dropped, and the record then counts as unclipped.
    if (!whole) use = &effective;
  }
  int32_t cw = 0, ch = 0;
  if (!client_size(e->owner, &cw, &ch) || !vn_fb_child_place(e->control, bounds, use, e->clipped != 0, cw, ch)) {
    // The control may have moved before the clip failed, so the recorded place is applied again.
    vn_fb_child_place(e->control, e->bounds, e->clipped ? &e->clip : nullptr, e->clipped != 0, cw, ch);
    return false;
  }
  e->bounds = bounds;
  e->clipped = use != nullptr;
  if (use != nullptr) e->clip = effective;
  return true;
}

// Walks the links rather than the records, so removing the first edit updates the owner's list
// head with no special case.
void unlink(vn_edit* e) {
  for (vn_edit** p = &e->owner->edits; *p != nullptr; p = &(*p)->next)
    if (*p == e) {
      *p = e->next;
      return;
    }
}

}  // namespace

bool vn_fb_child_place(vnp_hwnd control, const vnp_rect& b, const vnp_rect* clip, bool, int32_t cw, int32_t ch) {
  const vn_window* w = vn_fb_current_window();
  if (w->width <= 0 || w->height <= 0) return false;
  // The edges are scaled, not the size, so two edits that share an edge still share it on screen.
  // With a framebuffer 800 wide in a client area 1600 wide, edges 10 and 40 become 20 and 80, a
  // width of 60.
  const int32_t left = vnp_mul_div(b.left, cw, w->width), right = vnp_mul_div(b.right, cw, w->width);
  const int32_t top = vnp_mul_div(b.top, ch, w->height), bottom = vnp_mul_div(b.bottom, ch, w->height);
  if (!vnp_window_place(control, left, top, std::max(1, right - left), std::max(1, bottom - top),
                        VNP_SWP_NOACTIVATE | VNP_SWP_NOZORDER))
    return false;
  if (clip == nullptr) return vnp_window_set_clip(control, nullptr);
  // The clip, scaled the same way, from the control's own corner.
  const vnp_rect c{vnp_mul_div(clip->left, cw, w->width) - left, vnp_mul_div(clip->top, ch, w->height) - top,
                   vnp_mul_div(clip->right, cw, w->width) - left, vnp_mul_div(clip->bottom, ch, w->height) - top};
  return vnp_window_set_clip(control, &c);
}

// Sees only the current window's edits; null covers an unknown id, one that is not positive, and a
// window that is not owned.
vn_edit* vn_fb_edit_find(int64_t id) {
  if (id <= 0 || !vn_fb_window_owned()) return nullptr;
  for (vn_edit* e = vn_fb_current_window()->edits; e != nullptr; e = e->next)
    if (e->id == id) return e;
  return nullptr;
}

void vn_fb_edit_post_event(const vn_edit* e, int64_t code, int64_t mods) {
  if (!e->owner->open) return;
  vn_fb_event_push({VN_EV_EDIT, code, 0, 0, 0, mods, e->id});
}

void vn_fb_edit_command(vnp_hwnd control, uint32_t code) {
  // Only our own edits carry the subclass; its data is the record.
  vn_edit* e = nullptr;
  // A control has no match while vn_fb_edit_add is still building it, or once its record names
  // another control, so notices sent then are dropped.
  for (vn_edit* f = vn_fb_current_window()->edits; f != nullptr; f = f->next)
    if (f->control == control) e = f;
  if (e == nullptr || e->owner != vn_fb_current_window() || !e->owner->open) return;
  switch (code) {
    case VNP_EN_SETFOCUS: vn_fb_edit_post_event(e, VN_EDIT_FOCUS, 0); break;
    case VNP_EN_KILLFOCUS: vn_fb_edit_post_event(e, VN_EDIT_BLUR, 0); break;
    case VNP_EN_CHANGE:
      // Format and history calls mute this notice and post a single change event themselves.
      if (!e->changes_muted) vn_fb_edit_post_event(e, VN_EDIT_CHANGED, 0);
      break;
    case VNP_EN_MAXTEXT: vn_fb_edit_post_event(e, VN_EDIT_LIMIT, 0); break;
    default: break;
  }
}

// Returns the new id, or -1 with nothing left behind. A password edit cannot be multi-line and a
// rich one must be, so rich and password never combine.
VN_API int64_t vn_fb_edit_add(int64_t x, int64_t y, int64_t width, int64_t height, int64_t flags, int64_t max_length) {
  const bool multi = (flags & VN_EDIT_MULTILINE) != 0, pass = (flags & VN_EDIT_PASSWORD) != 0;
  const bool rich = (flags & VN_EDIT_RICH) != 0;
  if (!vn_fb_window_owned() || !valid_rect(x, y, width, height) || flags < 0 || flags > 15 || (multi && pass) ||
      (rich && !multi) || max_length < 1 || max_length > kVnEditMaxLength)
    return -1;
  vn_window* w = vn_fb_current_window();
  if (!(rich ? vnp_rich_register() : vnp_edit_register())) return -1;
  auto* e = static_cast<vn_edit*>(calloc(1, sizeof(vn_edit)));
  if (e == nullptr) return -1;
  e->owner = w;
  e->id = vn_fb_edit_ids.fetch_add(1, std::memory_order_relaxed) + 1;
  // Ids have to be positive: vn_fb_edit_find rejects the rest, and 0 means the window itself in
  // vn_fb_edit_focus.
  if (e->id <= 0) {
    free(e);
    return -1;
  }
  vnp_create_params p{};
  p.class_name = rich ? "RICHEDIT50W" : "EDIT";
  p.title = u"";
  p.style = style_of(static_cast<int32_t>(flags));
  p.ex_style = VNP_WS_EX_CLIENTEDGE;
  p.width = p.height = 1;
  p.parent = w->native;
  e->control = vnp_window_create(&p);
  if (e->control == 0) {
    free(e);
    return -1;
  }
  int32_t cw = 0, ch = 0;
  const vnp_rect bounds = rect_of(x, y, width, height);
  if (!client_size(w, &cw, &ch) || !vn_fb_child_place(e->control, bounds, nullptr, false, cw, ch) ||
      !vnp_subclass_set(e->control, vn_fb_edit_subclass_proc, 1, reinterpret_cast<uintptr_t>(e))) {
    // The subclass is set last, so on this path it is not there to free the record when the
    // control is destroyed; the record is freed by hand.
    vnp_window_destroy(e->control);
    free(e);
    return -1;
  }
  e->flags = static_cast<int32_t>(flags);
  e->read_only = (flags & VN_EDIT_READONLY) != 0;
  e->bounds = bounds;
  e->max_length = static_cast<int32_t>(max_length);
  e->next = w->edits;
  w->edits = e;
  if (rich) {
    // The rich control takes its limit in the last argument, the plain one in the argument before
    // it.
    vnp_send(e->control, VNP_EM_EXLIMITTEXT, 0, max_length);
    // A rich edit sends no change notices until its event mask asks for them.
    vnp_send(e->control, VNP_EM_SETEVENTMASK, 0, VNP_ENM_CHANGE);
    vn_fb_rich_paste_check(e->control);
    vnp_charformat f{};
    f.mask = VNP_CFM_FACE | VNP_CFM_SIZE;
    f.height = 240;  // twips: 12 points
    memcpy(f.face, u"Segoe UI", sizeof u"Segoe UI");
    vnp_send(e->control, VNP_EM_SETCHARFORMAT, VNP_SCF_DEFAULT, reinterpret_cast<int64_t>(&f));
  } else {
    vnp_send(e->control, VNP_EM_LIMITTEXT, static_cast<uint64_t>(max_length), 0);
    vnp_send(e->control, VNP_EM_SETWORDBREAKPROC, 0, reinterpret_cast<int64_t>(vn_fb_edit_word_break));
  }
  // Created without the visible style, the control appears only now, fully placed and configured.
  vnp_window_show(e->control, VNP_SW_SHOWNOACTIVATE);
  return e->id;
}

VN_API int64_t vn_fb_edit_place(int64_t id, const int64_t* bounds, const int64_t* clip) {
  vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr || bounds == nullptr || !valid_rect(bounds[0], bounds[1], bounds[2], bounds[3])) return -1;
  if (clip != nullptr && !valid_rect(clip[0], clip[1], clip[2], clip[3])) return -1;
  vnp_rect c{};
  if (clip != nullptr) c = rect_of(clip[0], clip[1], clip[2], clip[3]);
  return edit_set_place(e, rect_of(bounds[0], bounds[1], bounds[2], bounds[3]), clip != nullptr ? &c : nullptr) ? 0
                                                                                                                : -1;
}

VN_API int64_t vn_fb_edit_bounds(int64_t id, int64_t x, int64_t y, int64_t width, int64_t height) {
  vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr || !valid_rect(x, y, width, height)) return -1;
  // The recorded clip is in framebuffer coordinates, so it stays where it is while the edit moves
  // under it.
  const vnp_rect clip = e->clip;
  return edit_set_place(e, rect_of(x, y, width, height), e->clipped ? &clip : nullptr) ? 0 : -1;
}

VN_API int64_t vn_fb_edit_remove(int64_t id) {
  vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr) return -1;
  // Focus goes back to the window while the record is still linked, so the resulting blur notice
  // can find its edit.
  if (vnp_focus() == e->control) vnp_focus_set(e->owner->native);
  // The subclass frees the record during this call, so e must not be touched afterwards.
  return vnp_window_destroy(e->control) ? 0 : -1;
}

VN_API int64_t vn_fb_edit_state(int64_t id, int64_t visible, int64_t enabled, int64_t read_only) {
  vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr) return -1;
  vnp_send(e->control, VNP_EM_SETREADONLY, read_only != 0, 0);
  // The record mirrors the control's state because cluster deletion, typing and an RTF import
  // consult it there.
  e->read_only = read_only != 0;
  if ((visible == 0 || enabled == 0) && vnp_focus() == e->control) vnp_focus_set(e->owner->native);
  vnp_window_show(e->control, visible != 0 ? VNP_SW_SHOWNOACTIVATE : VNP_SW_HIDE);
  return 0;
}

VN_API int64_t vn_fb_edit_focus(int64_t id) {
  if (!vn_fb_window_owned()) return -1;
  vnp_hwnd target = vn_fb_current_window()->native;
  if (id != 0) {
    const vn_edit* e = vn_fb_edit_find(id);
    if (e == nullptr || !vnp_window_visible(e->control)) return -1;
    target = e->control;
  }
  vnp_focus_set(target);
  // Reads the focus back, so a request that did not take effect answers -1.
  return vnp_focus() == target ? 0 : -1;
}

VN_API int64_t vn_fb_edit_focused(void) {
  if (!vn_fb_window_owned()) return -1;
  const vnp_hwnd f = vnp_focus();
  for (const vn_edit* e = vn_fb_current_window()->edits; e != nullptr; e = e->next)
    if (e->control == f) return e->id;
  return 0;
}

VN_API int64_t vn_fb_edit_label(int64_t id, const char* text) {
  const vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr) return -1;
  return vn_fb_access_set_window_name(e->control, text);
}

// The control is going: its record goes with it.
void vn_fb_edit_release(vn_edit* e) {
  // The list and the subclass both point at the record, so both let go before it is freed.
  unlink(e);
  vnp_subclass_remove(e->control, vn_fb_edit_subclass_proc, 1);
  free(e);
}
