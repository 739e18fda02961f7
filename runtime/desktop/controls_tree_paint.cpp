// The tree view drawn into its parent's image: the background, for each
// shown item its connecting lines, its expand button, its check box and its
// label, with the parent asked through custom draw for the colours of each
// item; then the scroll bar and the edge.
#include "desktop/controls_tree.h"

using namespace vnp_controls;

namespace {

constexpr int32_t kButton = 9;     // the expand button's box
constexpr int32_t kCheckBox = 13;  // the check box

struct palette {
  uint32_t bk, text, line;
};

// Lines are dotted, as the classic tree draws them.
void dotted(vnp_draw_context* dc, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color) {
  // Both ends are inclusive, and a start past its end draws nothing. Choosing pixels by the parity
  // of x + y, not by distance from the start, keeps the dots in step where two lines meet.
  for (int32_t y = y0; y <= y1; y++)
    for (int32_t x = x0; x <= x1; x++)
      if (((x + y) & 1) == 0) vnp_dc_fill(dc, {x, y, x + 1, y + 1}, color);
}

void box(vnp_draw_context* dc, int32_t x, int32_t y, int32_t size, uint32_t border, uint32_t inside) {
  vnp_dc_fill(dc, {x, y, x + size, y + size}, border);
  vnp_dc_fill(dc, {x + 1, y + 1, x + size - 1, y + size - 1}, inside);
}

// Draws the dotted connectors of one row: its own elbow first, then the vertical lines of its
// ancestors. Top-level items get none without VNP_TVS_LINESATROOT.
void lines(vnp_tree_state* t, vnp_draw_context* dc, int32_t s, const vnp_tree_geometry& g, int32_t top, int32_t rh,
           const palette& p) {
  const vnp_tree_node& n = t->nodes[s];
  const bool at_root = (t->style & VNP_TVS_LINESATROOT) != 0;
  if (n.level == 0 && !at_root) return;
  const int32_t cx = g.button_left + kVnpTreeIndent / 2, cy = top + rh / 2;
  // The very first top-level item has nothing to connect to above, so its vertical line starts at
  // the row's middle. Likewise a last sibling's line ends there.
  const bool above = n.prev >= 0 || n.parent >= 0;
  dotted(dc, cx, above ? top : cy, cx, n.next >= 0 ? top + rh - 1 : cy, p.line);
  dotted(dc, cx, cy, g.state_left - 2, cy, p.line);
  // The lines of ancestors that have siblings below pass through this row.
  int32_t x = cx;
  // The step left happens for each ancestor, drawn or not, so columns stay matched to levels: with
  // cx at 47 the parent's column is 28 and the grandparent's 9.
  for (int32_t a = n.parent; a >= 0; a = t->nodes[a].parent) {
    x -= kVnpTreeIndent;
    if (t->nodes[a].next >= 0 && (t->nodes[a].level > 0 || at_root)) dotted(dc, x, top, x, top + rh - 1, p.line);
  }
}

void button(vnp_tree_state* t, vnp_draw_context* dc, int32_t s, const vnp_tree_geometry& g, int32_t top, int32_t rh,
            const palette& p) {
  const vnp_tree_node& n = t->nodes[s];
  if ((t->style & VNP_TVS_HASBUTTONS) == 0 || n.first < 0 || (n.level == 0 && (t->style & VNP_TVS_LINESATROOT) == 0))
    return;
  // (19 - 9) / 2 = 5 puts the box's middle column at 5 + 4 = 9, the same column the connecting
  // lines use. It is painted after them and covers their crossing.
  const int32_t x = g.button_left + (kVnpTreeIndent - kButton) / 2, y = top + (rh - kButton) / 2;
  box(dc, x, y, kButton, p.line, p.bk);
  vnp_dc_fill(dc, {x + 2, y + kButton / 2, x + kButton - 2, y + kButton / 2 + 1}, p.text);
  // The horizontal bar alone is a minus; a collapsed item gets the vertical bar too, making a
  // plus.
  if ((n.state & VNP_TVIS_EXPANDED) == 0)
    vnp_dc_fill(dc, {x + kButton / 2, y + 2, x + kButton / 2 + 1, y + kButton - 2}, p.text);
}

void check_box(vnp_tree_state* t, vnp_draw_context* dc, int32_t s, const vnp_tree_geometry& g, int32_t top, int32_t rh,
               const palette& p) {
  if ((t->style & VNP_TVS_CHECKBOXES) == 0) return;
  const int32_t x = g.state_left + (kVnpTreeStateIcon - kCheckBox) / 2, y = top + (rh - kCheckBox) / 2;
  box(dc, x, y, kCheckBox, p.text, p.bk);
  // The state image index starts at bit 12: 0x2000 gives 2 and fills the box, 0x1000 gives 1 and
  // leaves it empty.
  if ((t->nodes[s].state & VNP_TVIS_STATEIMAGEMASK) >> 12 == 2)
    vnp_dc_fill(dc, {x + 3, y + 3, x + kCheckBox - 3, y + kCheckBox - 3}, p.text);
}

}  // namespace

void vnp_tree_paint(vnp_hwnd h, vnp_tree_state* t, const vnp_canvas& cv) {
  // Must come before anything reads rows or row_count, which may be out of date after items or
  // expansion changed.
  vnp_tree_rows_refresh(h, t);
  vnp_draw_context dc = vnp_dc_from_canvas(&cv);
  dc.font = vnp_tree_font(t);
  const bool enabled = vnp_window_enabled(h), focused = vnp_focus() == h;
  const palette p{t->bk_color == kVnpClrNone ? vnp_sys_color(VNP_COLOR_WINDOW) : t->bk_color,
                  t->text_color == kVnpClrNone ? vnp_sys_color(VNP_COLOR_WINDOWTEXT) : t->text_color,
                  t->line_color == kVnpClrDefault ? vnp_sys_color(VNP_COLOR_BTNSHADOW) : t->line_color};
  vnp_rect c{};
  vnp_window_client_rect(h, &c);
  vnp_dc_fill(&dc, c, p.bk);
  vnp_nm_tv_custom_draw cd{};
  cd.draw_stage = VNP_CDDS_PREPAINT;
  cd.rect = c;
  // The parent's answer to this first notification decides whether it is asked again for each
  // item.
  const bool per_item = (notify_parent(h, &cd.hdr, VNP_NM_CUSTOMDRAW) & VNP_CDRF_NOTIFYITEMDRAW) != 0;
  const int32_t rh = vnp_tree_row_height(t), right = t->scroll.visible() ? c.right - kScrollBarWidth : c.right;
  for (int32_t row = t->scroll.top; row < t->row_count; row++) {
    const int32_t top = (row - t->scroll.top) * rh;
    // A row cut by the bottom edge is still drawn: with 16-pixel rows and a bottom of 40, the row
    // at 32 is painted and the one at 48 ends the loop.
    if (top >= c.bottom) break;
    const int32_t s = t->rows[row];
    const vnp_tree_node& n = t->nodes[s];
    const vnp_tree_geometry g = vnp_tree_item_geometry(t, s);
    lines(t, &dc, s, g, top, rh, p);
    button(t, &dc, s, g, top, rh, p);
    check_box(t, &dc, s, g, top, rh, p);
    const bool caret = s == t->caret;
    uint32_t state = caret && (focused || (t->style & VNP_TVS_SHOWSELALWAYS) != 0) ? VNP_CDIS_SELECTED : 0u;
    if (caret && focused) state |= VNP_CDIS_FOCUS;
    if (!enabled) state |= VNP_CDIS_DISABLED;
    uint32_t text = enabled ? p.text : vnp_sys_color(VNP_COLOR_GRAYTEXT), back = p.bk;
    if (per_item) {
      // Cleared for each item so that nothing the parent wrote for the previous row carries over.
      cd = {};
      cd.draw_stage = VNP_CDDS_ITEMPREPAINT;
      cd.rect = {0, top, right, top + rh};
      cd.item_spec = vnp_tree_handle(t, s);
      cd.item_state = state;
      cd.item_param = n.param;
      cd.text_color = text;
      cd.text_bk_color = back;
      cd.level = n.level;
      notify_parent(h, &cd.hdr, VNP_NM_CUSTOMDRAW);
      // The parent may have changed the state as well as the colours; clearing VNP_CDIS_SELECTED
      // here makes its own colours hold on the selected row.
      state = cd.item_state;
      text = cd.text_color;
      back = cd.text_bk_color;
    }
    // Runs after the parent's answer, so selection colours replace the ones it gave.
    if ((state & VNP_CDIS_SELECTED) != 0) {
      back = vnp_sys_color(focused ? VNP_COLOR_HIGHLIGHT : VNP_COLOR_BTNFACE);
      text = vnp_sys_color(focused ? VNP_COLOR_HIGHLIGHTTEXT : VNP_COLOR_WINDOWTEXT);
    }
    const vnp_rect label{g.label_left, top, g.label_right < right ? g.label_right : right, top + rh};
    // The whole client area already has p.bk, so only a different colour needs filling, and only
    // behind the label.
    if (back != p.bk) vnp_dc_fill(&dc, label, back);
    dc.text_color = text;
    dc.bk_color = back;
    vnp_dc_draw_text(&dc, n.text, n.length, {label.left + kVnpTreeLabelPad, top, label.right, top + rh},
                     VNP_DT_SINGLELINE | VNP_DT_VCENTER | VNP_DT_NOPREFIX);
    if (caret && focused) vnp_dc_focus_rect(&dc, label);
  }
  // Comes after the rows because only labels are cut at the bar's left side; lines, buttons and
  // check boxes can reach under it.
  if (t->scroll.visible()) draw_scroll_bar(&dc, c, t->scroll);
  draw_edge(&dc, c);
}
