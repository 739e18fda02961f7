// What the menu files share: the menu record, and the modal loop that shows
// a menu from the bar.
#pragma once

#include <cstdint>

#include "platform/desktop.h"

struct vnp_font;
struct vnp_win;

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
// The label as shown, '&' dropped and "&&" one '&', into `out` of
// kVnpMenuLabelMax units; its length, and where the mnemonic is (-1: none).
constexpr int32_t kVnpMenuLabelMax = 256;
int32_t vnp_menu_label(const char16_t* label, char16_t* out, int32_t* mnemonic_at);
// The thread's menu font at a DPI (null when no text engine), and the
// height of one item, which is also the bar strip's.
vnp_font* vnp_menu_font(int32_t dpi);
int32_t vnp_menu_item_height(int32_t dpi);

// The bar strip: reserved above the client area while the window has a bar
// and the desktop shows strips, given back when it goes.
void vnp_menu_bar_fit(vnp_win* w);
// The title of group `index` on the screen: in the strip, or a rectangle of
// no height at the client area's corner where there is no strip.
bool vnp_menu_bar_title(vnp_win* w, int32_t index, vnp_rect* r);
// The group whose title is under a screen point, -1 for none.
int32_t vnp_menu_bar_hit(vnp_win* w, vnp_point p);

// Opens the bar's drop-down at `index` under its title,
// Left and Right moving along the bar, the pointer from title to title; the
// keyboard selects the first item.  A chosen command is posted to the window
// as WM_COMMAND code 0.
void vnp_menu_track_bar(vnp_hwnd hwnd, vnp_menu* bar, int32_t index, bool select_first);
