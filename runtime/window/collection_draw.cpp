// How a collection's colours reach its controls: the answers to the colour
// messages of its list box and label, and its list rows, which the window
// draws itself (owner-drawn rows) so that style colours, padding and font
// apply to them.
#include "window/window.h"

namespace {

// Used when no style is set, and scaled for the display like a style's own padding.
constexpr int32_t kDefaultPadding = 2;

vn_collection* of_label(vnp_hwnd label) {
  for (vn_collection* c = vn_fb_current_window()->collections; c != nullptr; c = c->next)
    if (c->label == label) return c;
  return nullptr;
}

}  // namespace

// Returns 1 once the context holds the colours and 0 to leave the control to the default
// procedure, as for a collection without a style or in high contrast. A label takes colour slots 5
// and 6, a list 0 and 1, and disabled text of either kind slot 4.
int64_t vn_fb_collection_ctlcolor(uint32_t message, vnp_draw_context* dc, vnp_hwnd control) {
  const bool label = message == VNP_WM_CTLCOLORSTATIC;
  const vn_collection* c = label ? of_label(control) : vn_fb_collection_of_control(control);
  if (c == nullptr || dc == nullptr || !c->style_set || c->owner->high_contrast) return 0;
  const uint32_t back =
      label ? vn_fb_collection_color(c, 5, VNP_COLOR_BTNFACE) : vn_fb_collection_color(c, 0, VNP_COLOR_WINDOW);
  uint32_t text;
  if (vnp_window_enabled(control))
    text = label ? vn_fb_collection_color(c, 6, VNP_COLOR_BTNTEXT) : vn_fb_collection_color(c, 1, VNP_COLOR_WINDOWTEXT);
  else
    text = vn_fb_collection_color(c, 4, VNP_COLOR_GRAYTEXT);
  dc->text_color = text;
  // Text background and brush get the same colour, so that no differently coloured boxes show
  // behind the letters.
  dc->bk_color = back;
  dc->brush_color = back;
  return 1;
}

bool vn_fb_collection_draw_item(const vnp_draw_item* item) {
  if (item == nullptr || item->ctl_type != VNP_ODT_LISTBOX || item->dc == nullptr) return false;
  vn_collection* c = vn_fb_collection_of_control(item->item_window);
  if (c == nullptr || c->is_tree) return false;
  const bool selected = (item->state & VNP_ODS_SELECTED) != 0;
  const uint32_t back =
      selected ? vn_fb_collection_color(c, 2, VNP_COLOR_HIGHLIGHT) : vn_fb_collection_color(c, 0, VNP_COLOR_WINDOW);
  uint32_t text = vn_fb_collection_color(c, 1, VNP_COLOR_WINDOWTEXT);
  // Disabled is tested before selected: a row that is both keeps the highlight background from
  // above but gets the grey text.
  if ((item->state & (VNP_ODS_GRAYED | VNP_ODS_DISABLED)) != 0)
    text = vn_fb_collection_color(c, 4, VNP_COLOR_GRAYTEXT);
  else if (selected)
    text = vn_fb_collection_color(c, 3, VNP_COLOR_HIGHLIGHTTEXT);
  // The whole context is copied here and put back at the end, so the font and colours set for one
  // row do not leak into later drawing.
  const vnp_draw_context saved = *item->dc;
  vnp_draw_context* dc = item->dc;
  vnp_dc_fill(dc, item->rect, back);
  // An item id of 0xFFFFFFFF means the list has no row to draw; length -1 then skips the text,
  // while the background and focus rectangle are still drawn.
  const int64_t length = item->item_id == 0xFFFFFFFFu ? -1 : vnp_send(c->control, VNP_LB_GETTEXTLEN, item->item_id, 0);
  char16_t units[kVnCollectionText + 1];
  // The length is checked before the text is fetched, since the buffer holds kVnCollectionText
  // units and the terminator. Longer text is not drawn.
  if (length >= 1 && length <= kVnCollectionText &&
      vnp_send(c->control, VNP_LB_GETTEXT, item->item_id, reinterpret_cast<int64_t>(units)) == length) {
    vnp_font* font = c->custom_font != nullptr ? c->custom_font : c->owner->ui_font;
    if (font != nullptr) dc->font = font;
    dc->text_color = text;
    dc->bk_color = back;
    const int32_t inset = vn_fb_dpi_scale(c->style_set ? c->padding : kDefaultPadding);
    const vnp_rect r{item->rect.left + inset, item->rect.top, item->rect.right - inset, item->rect.bottom};
    // A narrow row can lose all its width to the padding: from 0 to 16 with an inset of 10, left
    // is 10 and right is 6, so no text is drawn.
    if (r.right > r.left)
      vnp_dc_draw_text(dc, units, static_cast<int32_t>(length), r,
                       VNP_DT_SINGLELINE | VNP_DT_VCENTER | VNP_DT_END_ELLIPSIS | VNP_DT_NOPREFIX);
  }
  if ((item->state & VNP_ODS_FOCUS) != 0 && (item->state & VNP_ODS_NOFOCUSRECT) == 0) {
    dc->text_color = text;
    dc->bk_color = back;
    vnp_dc_focus_rect(dc, item->rect);
  }
  *dc = saved;
  return true;
}

// Messages for a window that is not open, or for items draw_item refuses, go on to the default
// procedure.
int64_t vn_fb_on_collection_draw_item(vn_window* w, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (w->open && vn_fb_collection_draw_item(reinterpret_cast<const vnp_draw_item*>(lparam))) return 1;
  return vnp_default_proc(h, message, wparam, lparam);
}

int64_t vn_fb_on_collection_color(vn_window*, vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  const int64_t r =
      vn_fb_collection_ctlcolor(message, reinterpret_cast<vnp_draw_context*>(wparam), static_cast<vnp_hwnd>(lparam));
  return r != 0 ? r : vnp_default_proc(h, message, wparam, lparam);
}
