// The list box's state, shared by its messages and its paint.
#pragma once

#include "desktop/controls_shared.h"
#include "platform/text.h"

struct vnp_list_row {
  char16_t* text;
  int32_t length;
  uint64_t data;
  uint8_t selected;  // extended lists only
};

struct vnp_list_state {
  vnp_list_row* rows;
  int32_t count, cap;
  int32_t current;  // single lists: the selected row, -1 none
  int32_t caret;    // the focus row
  int32_t anchor;   // extended lists: where a Shift range starts, -1 none
  int32_t row_height;
  uint32_t style;
  vnp_font* font;  // the parent's (WM_SETFONT); none: the control's own
  vnp_font* own_font;
  vnp_controls::scroll_rows scroll;
  vnp_controls::type_ahead typed;
  vnp_controls::double_click clicks;
};

// A row's rectangle in client coordinates (beside the scroll bar).
vnp_rect vnp_list_row_rect(vnp_hwnd h, const vnp_list_state* l, int32_t row);
// WM_PRINTCLIENT: draws itself into its part of the parent's image.
void vnp_list_paint(vnp_hwnd h, vnp_list_state* l, const vnp_canvas& cv);
