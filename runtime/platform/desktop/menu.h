// What the menu files share: the menu record, and the modal loop that shows
// a menu from the bar.
#pragma once

#include <cstdint>

#include "platform/desktop.h"

struct vnp_menu_item {
  uint32_t id;
  uint32_t state;  // VNP_MF_*
  char16_t* label;
  vnp_menu* sub;  // an entry that opens a submenu
};

struct vnp_menu {
  vnp_menu_item* items;
  int32_t count, cap;
};

// The label's mnemonic in upper case, 0 when it has none.
int32_t vnp_menu_mnemonic(const char16_t* label);
// Opens the bar's drop-down at `index` under the window's client corner,
// Left and Right moving along the bar; a chosen command is posted to the
// window as WM_COMMAND code 0.
void vnp_menu_track_bar(vnp_hwnd hwnd, vnp_menu* bar, int32_t index);
