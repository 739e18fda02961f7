// What the menu files share: the menu record, the look of menus, the bar
// strip, and the modal loop that shows a menu from the bar.
#pragma once

#include <cstdint>

#include "desktop/desktop.h"
#include "platform/text.h"

struct vnp_win;
struct vnp_desk_thread;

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
// The thread's menu font at a DPI (null when no text engine), the height
// of its text, and the height of one item, which is also the bar strip's.
vnp_font* vnp_menu_font(int32_t dpi);
int32_t vnp_menu_text_height(int32_t dpi);
int32_t vnp_menu_item_height(int32_t dpi);
// The width of a label as shown.
int32_t vnp_menu_text_width(vnp_font* f, const char16_t* label);

// Colours by the desktop's appearance (light, dark, high contrast), chosen
// again once the thread hears that the settings changed.
struct vnp_menu_scheme {
  uint32_t background, text, grey, highlight, highlight_text, separator, border;
};
const vnp_menu_scheme& vnp_menu_colors();
// An opaque rectangle, cut to the image.
void vnp_menu_fill(const vnp_text_target& t, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color);
// A label with its line cell's corner at (x, y) and its mnemonic underlined
// below the baseline, unless that lies at or below `bottom`.
void vnp_menu_label_draw(vnp_font* f, const vnp_text_target& target, const char16_t* label, int32_t x, int32_t y,
                         int32_t bottom, uint32_t ink);

// The bar strip: reserved above the client area while the window has a bar
// and the desktop shows strips, given back when it goes.  A window shown
// normally grows by it; a maximised or minimised one keeps its size and
// its client area gives up the room (its restored size grows instead).
void vnp_menu_bar_fit(vnp_win* w);
// Keeps the strip as high as a menu item at the window's DPI now, inside
// the window's outer rectangle (the place of a new size or DPI).
void vnp_menu_bar_follow_dpi(vnp_win* w);
// The title of group `index` on the screen: in the strip, or a rectangle of
// no height at the client area's corner where there is no strip.
bool vnp_menu_bar_title(vnp_win* w, int32_t index, vnp_rect* r);
// The group whose title is under a screen point, -1 for none.
int32_t vnp_menu_bar_hit(vnp_win* w, vnp_point p);

// The strip is to be drawn again, when the thread next takes messages.
void vnp_menu_bar_invalidate(vnp_win* w);
// Draws every strip of the thread waiting for it.
void vnp_menu_bars_draw(vnp_desk_thread* t);
// Shows `index` as the open title (-1: none).
void vnp_menu_bar_show_open(vnp_win* w, int32_t index);

// Opens the bar's drop-down at `index` under its title,
// Left and Right moving along the bar, the pointer from title to title; the
// keyboard selects the first item.  A chosen command is posted to the window
// as WM_COMMAND code 0.
void vnp_menu_track_bar(vnp_hwnd hwnd, vnp_menu* bar, int32_t index, bool select_first);
