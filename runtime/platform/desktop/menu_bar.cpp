// The menu bar strip: the groups' titles in a row between a top-level
// window's frame and its client area.  The strip is frame, not client, so
// the client area and what is drawn into it keep their size and place.
#include "platform/desktop/backend.h"
#include "platform/desktop/menu.h"
#include "platform/text.h"

namespace {

constexpr int32_t kTitlePad = 7;  // each side of a title, at 96 DPI

int32_t title_width(vnp_font* f, const char16_t* label, int32_t dpi) {
  char16_t text[kVnpMenuLabelMax];
  int32_t mnemonic = -1, width = 0;
  const int32_t n = vnp_menu_label(label, text, &mnemonic);
  if (f != nullptr && n > 0 && !vnp_text_measure(f, text, n, &width)) width = 0;
  return width + 2 * vnp_mul_div(kTitlePad, dpi, 96);
}

}  // namespace

void vnp_menu_bar_fit(vnp_win* w) {
  const vnp_desktop_backend* b = vnp_desk_backend();
  const bool strip = w->menu != nullptr && w->parent == nullptr && b != nullptr && b->menu_strip;
  const int32_t height = strip ? vnp_menu_item_height(vnp_desk_dpi(w)) : 0;
  const int32_t grow = height - w->bar;
  if (grow == 0) return;
  vnp_rect frame = w->insets;
  frame.top -= w->bar;
  w->bar = height;
  vnp_rect outer = w->rect;
  outer.bottom += grow;
  vnp_desk_apply_place(w, outer, w->show, true, &frame);
}

bool vnp_menu_bar_title(vnp_win* w, int32_t index, vnp_rect* r) {
  if (w == nullptr || w->menu == nullptr || index < 0 || index >= w->menu->count) return false;
  vnp_rect client;
  vnp_desk_client_screen(w, &client);
  if (w->bar == 0) {
    *r = {client.left, client.top, client.left, client.top};
    return true;
  }
  const int32_t dpi = vnp_desk_dpi(w);
  vnp_font* f = vnp_menu_font(dpi);
  int32_t x = client.left;
  for (int32_t i = 0; i < index; i++) x += title_width(f, w->menu->items[i].label, dpi);
  *r = {x, client.top - w->bar, x + title_width(f, w->menu->items[index].label, dpi), client.top};
  return true;
}

int32_t vnp_menu_bar_hit(vnp_win* w, vnp_point p) {
  if (w == nullptr || w->bar == 0) return -1;
  for (int32_t i = 0; i < w->menu->count; i++) {
    vnp_rect r;
    if (vnp_menu_bar_title(w, i, &r) && vnp_rect_contains(r, p)) return i;
  }
  return -1;
}
