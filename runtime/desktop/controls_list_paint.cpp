// The list box drawn into its parent's image: the background its parent
// answers to WM_CTLCOLORLISTBOX (else the window colour), each shown row
// drawn by the parent (owner-drawn lists) or here, the scroll bar and the
// edge.
#include "desktop/controls_list.h"

using namespace vnp_controls;

namespace {

// Painting walks down from the scroll top, works out each row's state bits, offers the row to the
// parent if the list is owner-drawn, and otherwise draws it from those same bits. The background
// comes first because it settles the client rectangle and the colours that the rows start from.
uint32_t row_state(vnp_hwnd h, const vnp_list_state* l, int32_t i, bool enabled) {
  const bool selected = (l->style & VNP_LBS_EXTENDEDSEL) != 0 ? l->rows[i].selected != 0 : l->current == i;
  uint32_t state = selected ? VNP_ODS_SELECTED : 0u;
  if (i == l->caret && vnp_focus() == h) state |= VNP_ODS_FOCUS;
  if (!enabled) state |= VNP_ODS_DISABLED;
  return state;
}

void draw_row(vnp_draw_context* dc, const vnp_list_row& r, const vnp_rect& rect, uint32_t state) {
  const bool selected = (state & VNP_ODS_SELECTED) != 0;
  vnp_dc_fill(dc, rect, selected ? vnp_sys_color(VNP_COLOR_HIGHLIGHT) : dc->brush_color);
  // Disabled wins over selected, so a selected row in a disabled list has grey text on the
  // highlight.
  dc->text_color = (state & VNP_ODS_DISABLED) != 0 ? vnp_sys_color(VNP_COLOR_GRAYTEXT)
                   : selected                      ? vnp_sys_color(VNP_COLOR_HIGHLIGHTTEXT)
                                                   : dc->text_color;
  vnp_dc_draw_text(dc, r.text, r.length, {rect.left + 2, rect.top, rect.right - 2, rect.bottom},
                   VNP_DT_SINGLELINE | VNP_DT_VCENTER | VNP_DT_END_ELLIPSIS | VNP_DT_NOPREFIX);
  if ((state & VNP_ODS_FOCUS) != 0) vnp_dc_focus_rect(dc, rect);
}

}  // namespace

void vnp_list_paint(vnp_hwnd h, vnp_list_state* l, const vnp_canvas& cv) {
  vnp_draw_context dc = vnp_dc_from_canvas(&cv);
  dc.font = control_font(l->font, &l->own_font);
  const vnp_hwnd parent = vnp_window_parent(h);
  const bool enabled = vnp_window_enabled(h);
  const vnp_rect c = paint_background(h, VNP_WM_CTLCOLORLISTBOX, &dc);
  const bool owner_drawn = (l->style & VNP_LBS_OWNERDRAWFIXED) != 0 && parent != 0;
  for (int32_t i = l->scroll.top; i < l->count && l->row_height > 0; i++) {
    const vnp_rect rect = vnp_list_row_rect(h, l, i);
    // Tests the row's top, so a row cut off by the lower edge is still drawn.
    if (rect.top >= c.bottom) break;
    // A fresh copy per row keeps one row's colours from reaching the next.
    vnp_draw_context row_dc = dc;
    const uint32_t state = row_state(h, l, i, enabled);
    if (owner_drawn) {
      vnp_draw_item item{VNP_ODT_LISTBOX, 0,    static_cast<uint32_t>(i), VNP_ODA_DRAWENTIRE, state, h,
                         &row_dc,         rect, l->rows[i].data};
      if (vnp_send(parent, VNP_WM_DRAWITEM, h, reinterpret_cast<int64_t>(&item)) != 0) continue;
      // The parent declined, but may have altered the context before answering.
      row_dc = dc;
    }
    draw_row(&row_dc, l->rows[i], rect, state);
  }
  // Drawn after the rows, so they end up on top.
  if (l->scroll.visible()) draw_scroll_bar(&dc, c, l->scroll);
  draw_edge(&dc, c);
}
