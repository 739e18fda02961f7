// The tree view's paint.
#include "platform/desktop/controls_tree.h"

void vnp_tree_paint(vnp_hwnd h, vnp_tree_state* t) {
  vnp_tree_rows_refresh(h, t);
  vnp_rect area{};
  vnp_paint_begin(h, &area);
  vnp_paint_end(h);
}
