// Collections: a list box or tree view under a one-line label, placed in
// framebuffer pixels inside a window.  Their records, creation, placement,
// state, focus and closing; what the user does comes back as events of
// kind 15.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "window/window.h"

// Creates and manages list boxes and tree views that each sit under a label as child windows of
// the program's window. Each record is linked into its owner's list and found again by id or by
// control; the calls that change one look it up by id first. Creation links a record only after
// both child windows are made, placed and subclassed, so a failure before that can simply free it.
// Closing destroys the control, while release and free take down the label, the links and the
// memory. Size and DPI changes walk the same list to place the controls again and renew their
// fonts.
std::atomic<int64_t> vn_fb_collection_ids{0};

namespace {

constexpr int32_t kDefaultLabelHeight = 24;
constexpr int32_t kUiFontSize = 12;  // the interface font's em at 96 DPI

struct kind_info {
  int32_t is_tree, multi, checks;
};
// By kind - 1.
constexpr kind_info kKinds[] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};

// Geometry is x, y, width and height. A height of at least 2 leaves one row each for label and
// control, and the limits keep the sums small: at most 32767 + 32768 = 65535.
bool geometry_valid(const int64_t* g) {
  return g != nullptr && g[0] >= -32768 && g[0] <= 32767 && g[1] >= -32768 && g[1] <= 32767 && g[2] >= 1 &&
         g[2] <= 32768 && g[3] >= 2 && g[3] <= 32768;
}

vnp_rect rect_of(const int64_t* g) {
  return {static_cast<int32_t>(g[0]), static_cast<int32_t>(g[1]), static_cast<int32_t>(g[0] + g[2]),
          static_cast<int32_t>(g[1] + g[3])};
}

// A client rectangle starts at 0, 0, so its right and bottom are the size.
bool client_size(const vn_window* w, int32_t* width, int32_t* height) {
  vnp_rect c;
  if (!vnp_window_client_rect(w->native, &c)) return false;
  *width = c.right;
  *height = c.bottom;
  return true;
}

vnp_hwnd make_child(vn_window* w, const char* cls, const char16_t* title, uint32_t style, uint32_t ex_style) {
  vnp_create_params p{};
  p.class_name = cls;
  p.title = title;
  p.style = style;
  p.ex_style = ex_style;
  // A placeholder size; the layout sets the real one before the window is shown.
  p.width = p.height = 1;
  p.parent = w->native;
  return vnp_window_create(&p);
}

void unlink(vn_collection* c) {
  // Walking the links rather than the records lets the first record be removed like the others,
  // with no special case for the list head.
  for (vn_collection** p = &c->owner->collections; *p != nullptr; p = &(*p)->next)
    if (*p == c) {
      *p = c->next;
      return;
    }
}

// For a creation that failed: either window may not exist, and the record is not in the list yet.
void destroy_controls(vn_collection* c) {
  if (c->control != 0) vnp_window_destroy(c->control);
  if (c->label != 0) vnp_window_destroy(c->label);
}

}  // namespace

vn_collection* vn_fb_collection_find(int64_t id) {
  // Ids start at 1, so 0 and negative numbers match nothing.
  if (id <= 0 || !vn_fb_window_owned()) return nullptr;
  for (vn_collection* c = vn_fb_current_window()->collections; c != nullptr; c = c->next)
    if (c->id == id) return c;
  return nullptr;
}

vn_collection* vn_fb_collection_of_control(vnp_hwnd control) {
  for (vn_collection* c = vn_fb_current_window()->collections; c != nullptr; c = c->next)
    if (c->control == control) return c;
  return nullptr;
}

void vn_fb_collection_event(const vn_collection* c, int64_t code, int64_t x, int64_t y) {
  if (!c->owner->open) return;
  vn_fb_event_push({VN_EV_COLLECTION, code, x, y, 0, vn_fb_modifier_mask(), c->id});
}

bool vn_fb_collection_layout(vn_collection* c, const vnp_rect& g, int32_t cw, int32_t ch) {
  int32_t label = vn_fb_dpi_scale(c->label_height != 0 ? c->label_height : kDefaultLabelHeight);
  if (label <= 0) label = kDefaultLabelHeight;
  // The label gives way so that the control keeps at least one row: in a block 20 high, a label of
  // 24 is cut to 19.
  if (label >= g.bottom - g.top) label = g.bottom - g.top - 1;
  const vnp_rect top{g.left, g.top, g.right, g.top + label}, rest{g.left, g.top + label, g.right, g.bottom};
  // Both are placed before the results are joined, so a failure of the label does not keep the
  // control from being moved.
  const bool a = vn_fb_child_place(c->label, top, nullptr, false, cw, ch);
  const bool b = vn_fb_child_place(c->control, rest, nullptr, false, cw, ch);
  return a && b;
}

// The font is opened on first need and then shared through the window. A failure leaves it null,
// so the next call tries again.
vnp_font* vn_fb_ui_font(vn_window* w) {
  if (w->ui_font == nullptr && vnp_text_libraries_load())
    w->ui_font = vnp_font_open("sans-serif", vn_fb_dpi_scale(kUiFontSize), 400);
  return w->ui_font;
}

// The controls only borrow the font; whoever opened it must keep it open until they are given
// another.
void vn_fb_collection_set_font(vn_collection* c, vnp_font* font) {
  vnp_send(c->control, VNP_WM_SETFONT, reinterpret_cast<uint64_t>(font), 1);
  vnp_send(c->label, VNP_WM_SETFONT, reinterpret_cast<uint64_t>(font), 1);
  const int32_t wanted = vn_fb_dpi_scale(c->item_height);
  if (c->is_tree) {
    // -1 restores the tree's own height for the font. Without it, the height set earlier would be
    // read back below and rows could never shrink again.
    vnp_send(c->control, VNP_TVM_SETITEMHEIGHT, static_cast<uint64_t>(-1), 0);
    if (vnp_send(c->control, VNP_TVM_GETITEMHEIGHT, 0, 0) < wanted)
      vnp_send(c->control, VNP_TVM_SETITEMHEIGHT, wanted, 0);
    return;
  }
  int32_t text = vn_fb_dpi_scale(16);
  if (font != nullptr) text = vnp_font_height(font);
  // A row is at least as high as the text and at most 255, the most a list box takes: wanted 20
  // with text 18 gives 20, wanted 300 gives 255.
  const int32_t row = std::min(std::max(wanted, text), 255);
  vnp_send(c->control, VNP_LB_SETITEMHEIGHT, 0, row);
  vnp_invalidate(c->control, nullptr);
}

void vn_fb_high_contrast_refresh(vn_window* w) {
  vnp_desktop_settings s{};
  // If the settings cannot be read, high contrast counts as off.
  w->high_contrast = vnp_desktop_settings_read(&s) && s.high_contrast;
}

// The stored rectangles stay as they are; only the client size they are placed against is new.
void vn_fb_collection_relayout(vn_window* w) {
  int32_t cw = 0, ch = 0;
  if (w->collections == nullptr || !client_size(w, &cw, &ch)) return;
  for (vn_collection* c = w->collections; c != nullptr; c = c->next) vn_fb_collection_layout(c, c->geometry, cw, ch);
}

void vn_fb_collection_dpi_changed(vn_window* w) {
  if (w->collections == nullptr) return;
  // The old interface font goes once no control holds it; a failed new one
  // keeps it.
  vnp_font* old = w->ui_font;
  // With the field empty, vn_fb_ui_font opens a font for the new DPI instead of returning the old
  // one.
  w->ui_font = nullptr;
  if (vn_fb_ui_font(w) == nullptr) w->ui_font = old;
  for (vn_collection* c = w->collections; c != nullptr; c = c->next) {
    if (!c->style_set) {
      vn_fb_collection_set_font(c, w->ui_font);
      continue;
    }
    vnp_font* styled = vn_fb_collection_font_create(c);
    // Without a new font the collection keeps the one it has.
    if (styled == nullptr) continue;
    // The control gets the new font before the old one is closed, so it never draws with a closed
    // font.
    vn_fb_collection_set_font(c, styled);
    if (c->custom_font != nullptr) vnp_font_close(c->custom_font);
    c->custom_font = styled;
  }
  if (old != nullptr && old != w->ui_font) vnp_font_close(old);
}

VN_API int64_t vn_fb_collection_create(int64_t kind, const int64_t* geometry, const char* label) {
  char16_t text[kVnCollectionText + 1];
  // The kind is checked here before it indexes kKinds, and the label must be non-empty, valid
  // UTF-8 that fits the buffer.
  if (!vn_fb_window_owned() || kind < 1 || kind > 6 || !geometry_valid(geometry) || label == nullptr || label[0] == 0 ||
      vn_fb_utf16_from_utf8(label, strlen(label), text, kVnCollectionText + 1) < 0)
    return -1;
  const bool tree = kKinds[kind - 1].is_tree != 0;
  if (!vnp_static_register() || !(tree ? vnp_tree_register() : vnp_listbox_register())) return -1;
  vn_window* w = vn_fb_current_window();
  auto* c = static_cast<vn_collection*>(calloc(1, sizeof(vn_collection)));
  if (c == nullptr) return -1;
  c->owner = w;
  c->kind = static_cast<int32_t>(kind);
  c->is_tree = kKinds[kind - 1].is_tree;
  c->multi = kKinds[kind - 1].multi;
  c->checks = kKinds[kind - 1].checks;
  c->geometry = rect_of(geometry);
  // fetch_add returns the old count, so the first id is 1. A creation that fails later still uses
  // up its number. Relaxed order is enough, since only uniqueness matters.
  c->id = vn_fb_collection_ids.fetch_add(1, std::memory_order_relaxed) + 1;
  c->label = make_child(w, "STATIC", text,
                        uint32_t{VNP_WS_CHILD} | VNP_SS_LEFTNOWORDWRAP | VNP_SS_NOPREFIX | VNP_SS_ENDELLIPSIS, 0);
  uint32_t style = uint32_t{VNP_WS_CHILD} | VNP_WS_VSCROLL | VNP_WS_TABSTOP;
  style |= tree ? VNP_TVS_HASBUTTONS | VNP_TVS_HASLINES | VNP_TVS_LINESATROOT | VNP_TVS_SHOWSELALWAYS
                : VNP_LBS_NOTIFY | VNP_LBS_OWNERDRAWFIXED | VNP_LBS_HASSTRINGS | VNP_LBS_NOINTEGRALHEIGHT;
  if (kind == VN_COLL_LIST_EXTENDED) style |= VNP_LBS_EXTENDEDSEL;
  c->control = make_child(w, tree ? "SysTreeView32" : "LISTBOX", u"", style, VNP_WS_EX_CLIENTEDGE);
  int32_t cw = 0, ch = 0;
  // The subclass comes last in this chain, so on failure the windows are destroyed without it and
  // the record is freed once, here.
  if (c->label == 0 || c->control == 0 || !client_size(w, &cw, &ch) ||
      !vn_fb_collection_layout(c, c->geometry, cw, ch) ||
      !vnp_subclass_set(c->control, vn_fb_collection_subclass_proc, 1, reinterpret_cast<uintptr_t>(c))) {
    destroy_controls(c);
    free(c);
    return -1;
  }
  // Read when the list is empty, before the first collection joins it; later ones use the stored
  // answer.
  if (w->collections == nullptr) vn_fb_high_contrast_refresh(w);
  c->next = w->collections;
  w->collections = c;
  if (tree) {
    vnp_send(c->control, VNP_CCM_SETUNICODEFORMAT, 1, 0);
    // The check box style is added once the tree exists and before it holds items, as tree views
    // require.
    if (c->checks) vnp_window_set_style(c->control, vnp_window_style(c->control) | VNP_TVS_CHECKBOXES);
  }
  vn_fb_collection_set_font(c, vn_fb_ui_font(w));
  // Shown without activation, so a new collection does not take the focus from the program.
  vnp_window_show(c->label, VNP_SW_SHOWNOACTIVATE);
  vnp_window_show(c->control, VNP_SW_SHOWNOACTIVATE);
  return c->id;
}

VN_API int64_t vn_fb_collection_place(int64_t id, const int64_t* geometry) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr || !geometry_valid(geometry)) return -1;
  int32_t cw = 0, ch = 0;
  const vnp_rect g = rect_of(geometry);
  if (!client_size(c->owner, &cw, &ch) || !vn_fb_collection_layout(c, g, cw, ch)) return -1;
  // Recorded only after the layout succeeded, so later relayouts never use a refused rectangle.
  c->geometry = g;
  return 0;
}

VN_API int64_t vn_fb_collection_state(int64_t id, int64_t visible, int64_t enabled) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr || (visible != 0 && visible != 1) || (enabled != 0 && enabled != 1)) return -1;
  // The focus goes back to the window first; otherwise keys would stay with a control that is
  // hidden or disabled.
  if ((visible == 0 || enabled == 0) && vnp_focus() == c->control) vnp_focus_set(c->owner->native);
  vnp_window_enable(c->control, enabled != 0);
  vnp_window_enable(c->label, enabled != 0);
  const int32_t show = visible != 0 ? VNP_SW_SHOWNOACTIVATE : VNP_SW_HIDE;
  vnp_window_show(c->label, show);
  vnp_window_show(c->control, show);
  return 0;
}

VN_API int64_t vn_fb_collection_focus(int64_t id) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr || !vnp_window_visible(c->control) || !vnp_window_enabled(c->control) ||
      vnp_window_minimized(c->owner->native))
    return -1;
  vnp_focus_set(c->control);
  // Setting the focus can be refused, so the result is read back rather than assumed.
  return vnp_focus() == c->control ? 0 : -1;
}

VN_API int64_t vn_fb_collection_close(int64_t id) {
  vn_collection* c = vn_fb_collection_find(id);
  if (c == nullptr) return -1;
  if (vnp_focus() == c->control) vnp_focus_set(c->owner->native);
  // Only the control is destroyed here. The label goes in vn_fb_collection_release and the memory
  // in vn_fb_collection_free.
  return vnp_window_destroy(c->control) ? 0 : -1;
}

// The control is going: the label and the record go with it.
void vn_fb_collection_release(vn_collection* c) {
  // Unlinked first, so lookups by id or control no longer find a record that is being taken down.
  unlink(c);
  vnp_subclass_remove(c->control, vn_fb_collection_subclass_proc, 1);
  vn_fb_collection_access_detach(c);
  // The label may be gone already, since destroying the parent window destroys its children too.
  if (vnp_window_valid(c->label)) vnp_window_destroy(c->label);
}

// Frees the record with all it owns, so nothing may use c afterwards. The record must be unlinked
// by then, or the owner's list would keep a dangling pointer.
void vn_fb_collection_free(vn_collection* c) {
  if (c->custom_font != nullptr) vnp_font_close(c->custom_font);
  free(c->selection);
  free(c->items);
  free(c);
}
