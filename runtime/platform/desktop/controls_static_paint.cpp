// The static label's paint.
#include "platform/desktop/controls_static.h"

void vnp_static_paint(vnp_hwnd h, vnp_static_state*) {
  vnp_rect area{};
  vnp_paint_begin(h, &area);
  vnp_paint_end(h);
}
