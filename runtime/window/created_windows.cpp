// Further windows of a thread: created by id, selected, released, owned.
#include <cstdlib>

#include "window/window.h"

constinit std::atomic<uint64_t> vn_fb_window_ids{0};

VN_API int64_t vn_fb_window_create(const char* title, int64_t width, int64_t height, int64_t dip) {
  if (width < 1 || width > kVnMaxSide || height < 1 || height > kVnMaxSide || (dip != 0 && dip != 1)) return -1;
  vn_window_state* s = vn_fb_state(true);
  if (s == nullptr) return -1;
  auto* w = static_cast<vn_window*>(calloc(1, sizeof(vn_window)));
  if (w == nullptr) return -1;
  // Ids are consumed even by failed creations; past the largest signed value
  // there are none left.
  const uint64_t id = vn_fb_window_ids.fetch_add(1, std::memory_order_relaxed) + 1;
  vn_window* previous = s->selected;
  s->selected = w;
  int64_t r = id > static_cast<uint64_t>(INT64_MAX) ? -1 : vn_fb_window_open(title, width, height, dip != 0, false);
  s->selected = previous;
  if (r != 0) {
    free(w);
    return -1;
  }
  w->id = static_cast<int64_t>(id);
  w->next = s->created;
  s->created = w;
  return w->id;
}

VN_API int64_t vn_fb_window_select(int64_t id) {
  if (id < 0) return -1;
  if (vn_fb_current_window()->id == id) return 0;
  // Found, or the default window while a created one is current: either way
  // the thread has its state.
  vn_window* w = vn_fb_window_find(id);
  if (w == nullptr) return -1;
  vn_fb_state(false)->selected = id == 0 ? nullptr : w;
  return 0;
}

VN_API int64_t vn_fb_window_release(int64_t id) {
  vn_window_state* s = vn_fb_state(false);
  if (id < 1 || s == nullptr) return -1;
  vn_window** link = &s->created;
  while (*link != nullptr && (*link)->id != id) link = &(*link)->next;
  vn_window* w = *link;
  if (w == nullptr) return -1;
  if (vnp_window_valid(w->native) && !vnp_window_destroy(w->native)) return -1;
  *link = w->next;
  for (vn_window* o = s->created; o != nullptr; o = o->next)
    if (o->owner_id == id) o->owner_id = 0;
  if (s->selected == w) s->selected = nullptr;
  free(w);
  return 0;
}

VN_API int64_t vn_fb_window_owner(int64_t owner_id) {
  vn_window* w = vn_fb_current_window();
  if (w->id == 0 || !w->open || owner_id < 0 || owner_id == w->id) return -1;
  vn_window* owner = nullptr;
  if (owner_id != 0) {
    owner = vn_fb_window_find(owner_id);
    if (owner == nullptr || !owner->open) return -1;
    // Following the owners up from the new one must not lead back here.
    for (vn_window* o = owner; o != nullptr; o = o->owner_id != 0 ? vn_fb_window_find(o->owner_id) : nullptr)
      if (o == w) return -1;
  }
  if (w->owner_id == owner_id) return 0;
  if (w->overlay || (owner != nullptr && owner->overlay)) return -3;
  if (!vnp_window_set_owner(w->native, owner != nullptr ? owner->native : 0)) return -1;
  w->owner_id = owner_id;
  return 0;
}
