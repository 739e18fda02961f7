// Child windows drawn into their parent's image: a child has no surface of
// its own, so painting the parent asks every visible child, bottom first,
// to draw itself into its rectangle of the parent's client image, clipped to
// what of it shows.
#include <cstdlib>

#include "desktop/backend.h"

namespace {

vnp_rect intersect(const vnp_rect& a, const vnp_rect& b) {
  return {a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top, a.right < b.right ? a.right : b.right,
          a.bottom < b.bottom ? a.bottom : b.bottom};
}

bool empty(const vnp_rect& r) { return r.right <= r.left || r.bottom <= r.top; }

// The part of a child's client area that shows, in its parent's client
// coordinates.
vnp_rect shown_in_parent(const vnp_win* c) {
  const int32_t x = c->rect.left + c->insets.left, y = c->rect.top + c->insets.top;
  vnp_rect r{x, y, c->rect.right - c->insets.right, c->rect.bottom - c->insets.bottom};
  if (c->clipped) r = intersect(r, {x + c->clip.left, y + c->clip.top, x + c->clip.right, y + c->clip.bottom});
  return r;
}

void compose(vnp_win* parent, const vnp_canvas& in);

// One child and then its own children, inside what the parent allows.
void compose_child(vnp_win* c, const vnp_canvas& in) {
  if (c->dead || !c->visible) return;
  const vnp_rect shown = shown_in_parent(c);
  vnp_canvas cv = in;
  cv.origin = {in.origin.x + c->rect.left + c->insets.left, in.origin.y + c->rect.top + c->insets.top};
  cv.clip = intersect(in.clip, {in.origin.x + shown.left, in.origin.y + shown.top, in.origin.x + shown.right,
                                in.origin.y + shown.bottom});
  if (empty(cv.clip)) return;
  vnp_send(c->handle, VNP_WM_PRINTCLIENT, reinterpret_cast<uint64_t>(&cv), 0);
  if (!c->dead) compose(c, cv);
}

// The first child is on top: the children are drawn from the last.
void compose(vnp_win* parent, const vnp_canvas& in) {
  int32_t n = 0;
  for (vnp_win* c = parent->children; c != nullptr; c = c->sibling) n++;
  if (n == 0) return;
  vnp_win* few[32];
  vnp_win** order = n <= 32 ? few : static_cast<vnp_win**>(malloc(sizeof(vnp_win*) * static_cast<size_t>(n)));
  if (order == nullptr) return;
  int32_t i = 0;
  for (vnp_win* c = parent->children; c != nullptr; c = c->sibling) order[i++] = c;
  // The records outlive the sends (the scope), even when a child goes.
  while (i-- > 0) compose_child(order[i], in);
  if (order != few) free(order);
}

}  // namespace

void vnp_window_compose_children(vnp_hwnd hwnd, uint32_t* pixels, int32_t width, int32_t height, int64_t pitch,
                                 const vnp_rect* area) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || w->children == nullptr || pixels == nullptr || width < 1 || height < 1 ||
      pitch < int64_t{width} * 4)
    return;
  vnp_rect clip{0, 0, width, height};
  if (area != nullptr) clip = intersect(clip, *area);
  if (empty(clip)) return;
  vnp_desk_scope scope(w->thread);
  compose(w, {pixels, width, height, pitch, {0, 0}, clip});
}

bool vnp_window_set_clip(vnp_hwnd hwnd, const vnp_rect* clip) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || w->parent == nullptr) return false;
  vnp_desk_invalidate_in_parent(w);
  w->clipped = clip != nullptr;
  w->clip = clip != nullptr ? *clip : vnp_rect{};
  vnp_desk_invalidate_in_parent(w);
  return true;
}

void vnp_desk_invalidate_in_parent(vnp_win* w) {
  if (w->parent == nullptr || !w->visible) return;
  const vnp_rect r = shown_in_parent(w);
  if (!empty(r)) vnp_invalidate(w->parent->handle, &r);
}
