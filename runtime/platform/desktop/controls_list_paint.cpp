// The list box's paint.
#include "platform/desktop/controls_list.h"

void vnp_list_paint(vnp_hwnd h, vnp_list_state*) {
  vnp_rect area{};
  vnp_paint_begin(h, &area);
  vnp_paint_end(h);
}
