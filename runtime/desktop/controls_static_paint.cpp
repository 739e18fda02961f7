// The static label drawn into its parent's image: the colours its parent
// answers to WM_CTLCOLORSTATIC (else the face colour), one line from the
// top left, cut with an ellipsis.
#include "desktop/controls_static.h"

using namespace vnp_controls;

void vnp_static_paint(vnp_hwnd h, vnp_static_state* s, const vnp_canvas& cv) {
  vnp_draw_context dc = vnp_dc_from_canvas(&cv);
  dc.font = control_font(s->font, &s->own_font);
  dc.brush_color = dc.bk_color = vnp_sys_color(VNP_COLOR_BTNFACE);
  dc.text_color = vnp_sys_color(vnp_window_enabled(h) ? VNP_COLOR_BTNTEXT : VNP_COLOR_GRAYTEXT);
  const vnp_rect c = paint_background(h, VNP_WM_CTLCOLORSTATIC, &dc);
  vnp_dc_draw_text(&dc, s->text, s->length, c, VNP_DT_SINGLELINE | VNP_DT_END_ELLIPSIS | VNP_DT_NOPREFIX);
}
