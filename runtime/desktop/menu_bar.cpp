// The menu bar strip: the groups' titles in a row between a top-level
// window's frame and its client area.  The strip is frame, not client, so
// the client area and what is drawn into it keep their size and place.
//
// The strip is drawn by the desktop, in the menus' colours, when the thread
// next takes messages: a run of changes (groups added one by one, a resize
// and the DPI change that caused it) draws it once.
#include <cstdlib>

#include "desktop/backend.h"
#include "desktop/menu.h"

namespace {

constexpr int32_t kTitlePad = 7;  // each side of a title, at 96 DPI

int32_t title_pad(int32_t dpi) { return vnp_mul_div(kTitlePad, dpi, 96); }

// The height the strip should have now: an item's at the window's DPI
// while it has a bar and the desktop shows strips.
int32_t strip_height(const vnp_win* w) {
  const vnp_desktop_backend* b = vnp_desk_backend();
  const bool strip = w->menu != nullptr && w->parent == nullptr && b != nullptr && b->menu_strip;
  return strip ? vnp_menu_item_height(vnp_desk_dpi(w)) : 0;
}

// Walks the titles from the left, each one's edges measured from the
// client area's left edge, until `visit` says it is done; false when it
// never was.
template <typename Visit>
bool walk_titles(vnp_win* w, Visit visit) {
  const int32_t dpi = vnp_desk_dpi(w);
  vnp_font* f = vnp_menu_font(dpi);
  int32_t x = 0;
  for (int32_t i = 0; i < w->menu->count; i++) {
    const int32_t right = x + vnp_menu_text_width(f, w->menu->items[i].label) + 2 * title_pad(dpi);
    if (visit(i, x, right)) return true;
    x = right;
  }
  return false;
}

void draw(vnp_win* w) {
  const vnp_desktop_backend* b = vnp_desk_backend();
  vnp_rect client;
  vnp_desk_client_screen(w, &client);
  const int32_t width = client.right - client.left, height = w->bar;
  if (w->menu == nullptr || w->backend == nullptr || b->bar_present == nullptr || width < 1 || height < 1) return;
  auto* pixels = static_cast<uint32_t*>(malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4));
  if (pixels == nullptr) return;
  const vnp_text_target target{pixels, width, height, int64_t{width} * 4};
  const vnp_menu_scheme& c = vnp_menu_colors();
  const int32_t dpi = vnp_desk_dpi(w);
  vnp_font* f = vnp_menu_font(dpi);
  const int32_t ty = (height - vnp_menu_text_height(dpi)) / 2;
  vnp_menu_fill(target, 0, 0, width, height, c.background);
  walk_titles(w, [&](int32_t i, int32_t left, int32_t right) {
    if (left >= width) return true;
    const bool open = w->bar_hot == i + 1;
    if (open) vnp_menu_fill(target, left, 0, right, height, c.highlight);
    vnp_menu_label_draw(f, target, w->menu->items[i].label, left + title_pad(dpi), ty, height,
                        open ? c.highlight_text : c.text);
    return false;
  });
  b->bar_present(w, pixels, width, height);
  free(pixels);
}

}  // namespace

void vnp_menu_bar_fit(vnp_win* w) {
  const int32_t height = strip_height(w);
  const int32_t grow = height - w->bar;
  if (grow == 0) {
    vnp_menu_bar_invalidate(w);  // the titles may have changed
    return;
  }
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (height == 0 && w->backend != nullptr && b->bar_present != nullptr) b->bar_present(w, nullptr, 0, 0);
  vnp_rect frame = w->insets;
  frame.top -= w->bar;
  w->bar = height;
  vnp_menu_bar_invalidate(w);
  // Only a window shown normally has a size of its own to grow; the others
  // keep the one the desktop gave them and grow when restored.
  vnp_rect outer = w->rect;
  if (w->show == VNP_SHOW_NORMAL)
    outer.bottom += grow;
  else
    w->restore.bottom += grow;
  // The client area moved inside the window: a desktop that keeps the
  // window's pixels in one piece shows it again in its new place.
  const vnp_hwnd h = w->handle;
  vnp_desk_apply_place(w, outer, w->show, true, &frame);
  vnp_invalidate(h, nullptr);
}

void vnp_menu_bar_follow_dpi(vnp_win* w) {
  if (w->bar == 0) return;
  const int32_t height = strip_height(w);
  if (height == w->bar) return;
  w->insets.top += height - w->bar;
  w->bar = height;
  vnp_menu_bar_invalidate(w);
  vnp_invalidate(w->handle, nullptr);
}

bool vnp_menu_bar_title(vnp_win* w, int32_t index, vnp_rect* r) {
  if (w == nullptr || w->menu == nullptr || index < 0 || index >= w->menu->count) return false;
  vnp_rect client;
  vnp_desk_client_screen(w, &client);
  if (w->bar == 0) {
    *r = {client.left, client.top, client.left, client.top};
    return true;
  }
  return walk_titles(w, [&](int32_t i, int32_t left, int32_t right) {
    *r = {client.left + left, client.top - w->bar, client.left + right, client.top};
    return i == index;
  });
}

int32_t vnp_menu_bar_hit(vnp_win* w, vnp_point p) {
  if (w == nullptr || w->bar == 0 || w->menu == nullptr) return -1;
  vnp_rect client;
  vnp_desk_client_screen(w, &client);
  if (p.y < client.top - w->bar || p.y >= client.top || p.x < client.left || p.x >= client.right) return -1;
  int32_t hit = -1;
  walk_titles(w, [&](int32_t i, int32_t left, int32_t right) {
    if (p.x >= client.left + left && p.x < client.left + right) hit = i;
    return hit >= 0;
  });
  return hit;
}

void vnp_menu_bar_invalidate(vnp_win* w) {
  if (w == nullptr || w->bar == 0) return;
  w->bar_invalid = true;
  w->thread->bars_invalid = true;
}

void vnp_menu_bar_show_open(vnp_win* w, int32_t index) {
  if (w == nullptr || w->bar_hot == index + 1) return;
  w->bar_hot = index + 1;
  vnp_menu_bar_invalidate(w);
}

void vnp_menu_bars_draw(vnp_desk_thread* t) {
  if (!t->bars_invalid) return;
  t->bars_invalid = false;
  for (uint32_t i = 1; i < t->slot_cap; i++) {
    vnp_win* w = t->slots[i];
    if (w == nullptr || !w->bar_invalid) continue;
    w->bar_invalid = false;
    draw(w);
  }
}

bool vnp_window_menu_redraw(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr) return false;
  vnp_menu_bar_invalidate(w);
  return true;
}

int32_t vnp_window_menu_height(vnp_hwnd hwnd) {
  const vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr ? w->bar : 0;
}
