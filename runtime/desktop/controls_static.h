// The static label's state, shared by its messages and its paint.
#pragma once

#include "desktop/controls_shared.h"
#include "platform/text.h"

struct vnp_static_state {
  char16_t* text;
  int32_t length;
  uint32_t style;
  vnp_font* font;  // the parent's; none: the control's own
  vnp_font* own_font;
};

// WM_PRINTCLIENT: draws itself into its part of the parent's image.
void vnp_static_paint(vnp_hwnd h, vnp_static_state* s, const vnp_canvas& cv);
