// Retained layers: up to 32 rectangles of their own pixels per window,
// floating above the framebuffer in z order.  Every change hands the
// framebuffer area it damaged to the window, so that the next paint shows it.
#include <cstdlib>
#include <cstring>

#include "window/window.h"

// The last id handed out, shared by all windows. The first layer gets 1, which leaves 0 to mark a
// free slot.
std::atomic<int64_t> vn_fb_layer_ids{0};

namespace {

constexpr int32_t kMaxSide = 8192;

bool rect_empty(const vnp_rect& r) { return r.right <= r.left || r.bottom <= r.top; }

// An empty rectangle adds nothing; without the two tests its corner would stretch the result.
vnp_rect rect_union(const vnp_rect& a, const vnp_rect& b) {
  if (rect_empty(a)) return b;
  if (rect_empty(b)) return a;
  return {a.left < b.left ? a.left : b.left, a.top < b.top ? a.top : b.top, a.right > b.right ? a.right : b.right,
          a.bottom > b.bottom ? a.bottom : b.bottom};
}

// Empty at opacity 0, so callers can join or damage it without a case for hidden layers.
vnp_rect visible_area(const vn_layer* l) { return l->opacity != 0 ? vn_fb_layer_screen_clip(l) : vnp_rect{}; }

// Layers of equal z keep their creation order, the older one below. Ids are unique, so no two
// layers tie.
bool drawn_before(const vn_layer* a, const vn_layer* b) { return a->z < b->z || (a->z == b->z && a->id < b->id); }

// Insertion sort: at most 32 pointers, nearly sorted after one change.
void sort_order(vn_layer_table* t) {
  for (int32_t i = 1; i < t->count; i++) {
    vn_layer* l = t->order[i];
    int32_t j = i;
    for (; j > 0 && drawn_before(l, t->order[j - 1]); j--) t->order[j] = t->order[j - 1];
    t->order[j] = l;
  }
}

// Null when the window is closed or has not had a layer yet.
vn_layer_table* table() {
  const vn_window* w = vn_fb_current_window();
  return w->open ? w->layers : nullptr;
}

// Ids only grow; one that would wrap is refused.
int64_t next_id() {
  // A failed exchange reloads id, so the limit is tested again on each round. Relaxed order is
  // enough, as only uniqueness matters.
  int64_t id = vn_fb_layer_ids.load(std::memory_order_relaxed);
  do {
    if (id == INT64_MAX) return -1;
  } while (!vn_fb_layer_ids.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
  return id + 1;
}

// Returns the new id, -1 for a closed window or a bad size, or -2 when a limit or memory is
// exhausted. A table made here stays with the window even if a later step fails.
int64_t layer_new(int32_t kind, int64_t width, int64_t height) {
  vn_window* w = vn_fb_current_window();
  if (!w->open || width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return -1;
  const int64_t bytes = width * height * 4;
  if (bytes > kVnLayerBytes) return -2;
  vn_layer_table* t = w->layers;
  // Once this passes, fewer than kVnLayers slots are taken, so the search below must find a free
  // one.
  if (t != nullptr && (t->count == kVnLayers || bytes > kVnLayerBytes - t->total_bytes)) return -2;
  if (t == nullptr) {
    t = static_cast<vn_layer_table*>(calloc(1, sizeof(vn_layer_table)));
    if (t == nullptr) return -2;
    w->layers = t;
  }
  vn_layer* l = nullptr;
  for (vn_layer& s : t->slots)
    if (s.id == 0) {
      l = &s;
      break;
    }
  uint32_t* pixels = nullptr;
  // A shape's pixels are allocated by vn_fb_layer_compose when it is first drawn, but their bytes
  // are charged to the total now.
  if (kind != VN_LAYER_SHAPE) {
    pixels = static_cast<uint32_t*>(calloc(static_cast<size_t>(width) * static_cast<size_t>(height), 4));
    if (pixels == nullptr) return -2;
  }
  const int64_t id = next_id();
  if (id < 0) {
    free(pixels);
    return -2;
  }
  *l = {};
  l->id = id;
  l->width = static_cast<int32_t>(width);
  l->height = static_cast<int32_t>(height);
  l->opacity = 255;
  l->pixels = pixels;
  l->clip = {0, 0, l->width, l->height};
  l->kind = kind;
  l->shape_dirty = kind == VN_LAYER_SHAPE;
  t->total_bytes += bytes;
  t->order[t->count++] = l;
  sort_order(t);
  // Transparent, or not rendered yet: nothing to show.
  return id;
}

// The layer must be in the order list, since the search for it has no other end. The damage is
// taken first, because clearing the slot loses the position and clip.
void layer_destroy(vn_layer_table* t, vn_layer* l) {
  const vnp_rect damage = visible_area(l);
  int32_t at = 0;
  while (t->order[at] != l) at++;
  // With five layers and the second one leaving, 5 - 1 - 1 = 3 pointers move down.
  memmove(&t->order[at], &t->order[at + 1], sizeof(vn_layer*) * static_cast<size_t>(t->count - at - 1));
  t->count--;
  t->total_bytes -= int64_t{l->width} * l->height * 4;
  free(l->pixels);
  free(l->text);
  free(l->face);
  *l = {};
  // Comes last, when the layer is already out of the order.
  vn_fb_layer_damage(damage);
}

}  // namespace

vn_layer* vn_fb_layer_find(int64_t id) {
  vn_layer_table* t = table();
  // Free slots have id 0, so a lookup of 0 would otherwise return one of them.
  if (t == nullptr || id <= 0) return nullptr;
  for (vn_layer& l : t->slots)
    if (l.id == id) return &l;
  return nullptr;
}

// The sums fit 32 bits: vn_fb_layer_place keeps x + width and y + height within range, and the
// clip never leaves the layer.
vnp_rect vn_fb_layer_screen_clip(const vn_layer* l) {
  return {l->x + l->clip.left, l->y + l->clip.top, l->x + l->clip.right, l->y + l->clip.bottom};
}

void vn_fb_layer_damage(const vnp_rect& r) {
  // Widened before subtracting, because the union of a far move can be wider than 32 bits hold.
  if (!rect_empty(r)) vn_fb_invalidate_rect(r.left, r.top, int64_t{r.right} - r.left, int64_t{r.bottom} - r.top);
}

// Rounds to nearest: 0x80FF0000 becomes 0x80800000, from (255 x 128 + 127) / 255 = 128. Alpha 0
// gives plain 0 whatever the colour, the value the blends treat as transparent.
uint32_t vn_fb_premultiply(uint32_t c) {
  const uint32_t a = c >> 24;
  if (a == 0) return 0;
  if (a == 255) return c;
  const uint32_t r = (((c >> 16) & 0xFF) * a + 127) / 255, g = (((c >> 8) & 0xFF) * a + 127) / 255,
                 b = ((c & 0xFF) * a + 127) / 255;
  return a << 24 | r << 16 | g << 8 | b;
}

// Damages nothing. Free slots hold null pointers, which free accepts.
void vn_fb_layer_table_free(vn_window* w) {
  vn_layer_table* t = w->layers;
  if (t == nullptr) return;
  for (vn_layer& l : t->slots) {
    free(l.pixels);
    free(l.text);
    free(l.face);
  }
  free(t);
  w->layers = nullptr;
}

VN_API int64_t vn_fb_layer_create(int64_t width, int64_t height) { return layer_new(VN_LAYER_PICTURE, width, height); }

VN_API int64_t vn_fb_layer_shape(int64_t width, int64_t height) { return layer_new(VN_LAYER_SHAPE, width, height); }

VN_API int64_t vn_fb_layer_text(int64_t width, int64_t height) {
  // Tighter than the general limit; sizes below 1 are left to layer_new.
  if (width > 4096 || height > 1024) return -1;
  return layer_new(VN_LAYER_TEXT, width, height);
}

VN_API int64_t vn_fb_layer_place(int64_t id, int64_t x, int64_t y, int64_t z, int64_t opacity) {
  vn_layer* l = vn_fb_layer_find(id);
  // Compared in 64 bits before the casts, so the right and bottom edges still fit 32 bits. Any z
  // is accepted.
  if (l == nullptr || x < INT32_MIN || x > INT32_MAX - l->width || y < INT32_MIN || y > INT32_MAX - l->height ||
      opacity < 0 || opacity > 255)
    return -1;
  if (x == l->x && y == l->y && z == l->z && opacity == l->opacity) return 0;
  // Must be read before the fields change: the area the layer leaves needs repainting as much as
  // the one it enters.
  const vnp_rect before = visible_area(l);
  l->x = static_cast<int32_t>(x);
  l->y = static_cast<int32_t>(y);
  l->z = z;
  l->opacity = static_cast<int32_t>(opacity);
  sort_order(table());
  vn_fb_layer_damage(rect_union(before, visible_area(l)));
  return 0;
}

// The clip is in the layer's own coordinates. An empty one, such as left equal to right, is
// allowed and hides the layer.
VN_API int64_t vn_fb_layer_clip(int64_t id, int64_t left, int64_t top, int64_t right, int64_t bottom) {
  vn_layer* l = vn_fb_layer_find(id);
  if (l == nullptr || left < 0 || left > right || right > l->width || top < 0 || top > bottom || bottom > l->height)
    return -1;
  const vnp_rect c{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right),
                   static_cast<int32_t>(bottom)};
  if (memcmp(&c, &l->clip, sizeof c) == 0) return 0;
  const vnp_rect before = visible_area(l);
  l->clip = c;
  if (l->opacity != 0) vn_fb_layer_damage(rect_union(before, visible_area(l)));
  return 0;
}

VN_API int64_t vn_fb_layer_remove(int64_t id) {
  vn_layer* l = vn_fb_layer_find(id);
  if (l == nullptr) return -1;
  vn_window* w = vn_fb_current_window();
  // The index is the layer's slot, not its id. A later layer may take the same slot, so this goes
  // before the slot is freed.
  vn_fb_gpu_drop_layer(w, static_cast<int32_t>(l - w->layers->slots));
  layer_destroy(w->layers, l);
  return 0;
}

// Takes pixels with straight alpha and stores them premultiplied; stride and length count pixels,
// not bytes. The size test divides so that it cannot overflow: for w 10, h 3 and stride 100, a
// length of 210 gives 200 / 2 = 100 and passes, while 209 gives 99 and is refused.
VN_API int64_t vn_fb_layer_write(int64_t id, int64_t x, int64_t y, int64_t w, int64_t h, const uint32_t* pixels,
                                 int64_t stride, int64_t length) {
  vn_layer* l = vn_fb_layer_find(id);
  if (l == nullptr || l->kind != VN_LAYER_PICTURE || pixels == nullptr || x < 0 || y < 0 || w < 1 || h < 1 ||
      x >= l->width || y >= l->height || w > l->width - x || h > l->height - y || stride < w || length < w ||
      length > (int64_t{1} << 61) - 1)
    return -1;
  // The buffer must hold (h - 1) x stride + w pixels.
  if (h >= 2 && (length - w) / (h - 1) < stride) return -1;
  for (int64_t i = 0; i < h; i++) {
    const uint32_t* src = pixels + i * stride;
    uint32_t* dst = l->pixels + (y + i) * l->width + x;
    for (int64_t j = 0; j < w; j++) dst[j] = vn_fb_premultiply(src[j]);
  }
  const vnp_rect written{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + w),
                         static_cast<int32_t>(y + h)};
  // Recorded even for a hidden or clipped layer, whose pixels have changed all the same.
  l->dirty = rect_union(l->dirty, written);
  if (l->opacity != 0) {
    const vnp_rect& c = l->clip;
    const vnp_rect s{written.left > c.left ? written.left : c.left, written.top > c.top ? written.top : c.top,
                     written.right < c.right ? written.right : c.right,
                     written.bottom < c.bottom ? written.bottom : c.bottom};
    if (!rect_empty(s)) vn_fb_layer_damage({l->x + s.left, l->y + s.top, l->x + s.right, l->y + s.bottom});
  }
  return 0;
}

VN_API int64_t vn_fb_layer_shape_style(int64_t id, int64_t radius, int64_t first, int64_t last, int64_t vertical,
                                       int64_t border_width, int64_t border) {
  vn_layer* l = vn_fb_layer_find(id);
  if (l == nullptr || l->kind != VN_LAYER_SHAPE || radius < 0 || border_width < 0 || (vertical != 0 && vertical != 1))
    return -1;
  for (const int64_t c : {first, last, border})
    if (c < 0 || c > 0xFFFFFFFF) return -1;
  // Both numbers are capped by the shorter side: on a 100 x 40 layer a radius of 30 becomes 20 and
  // a border of 50 becomes 40.
  const int64_t m = l->width < l->height ? l->width : l->height;
  const int32_t bw = static_cast<int32_t>(border_width < m ? border_width : m);
  const int32_t r = static_cast<int32_t>(radius < m / 2 ? radius : m / 2);
  const uint32_t f = vn_fb_premultiply(static_cast<uint32_t>(first)),
                 la = vn_fb_premultiply(static_cast<uint32_t>(last)),
                 b = vn_fb_premultiply(static_cast<uint32_t>(border));
  // Compared after capping and premultiplying, so different arguments that come to the same style
  // change nothing.
  if (r == l->radius && vertical == l->vertical && bw == l->border_width && f == l->first && la == l->last &&
      b == l->border)
    return 0;
  l->radius = r;
  l->vertical = static_cast<int32_t>(vertical);
  l->border_width = bw;
  l->first = f;
  l->last = la;
  l->border = b;
  // The pixels are not rendered here; vn_fb_layer_compose does it when it next draws the layer, so
  // several style changes in between cost one rendering.
  l->shape_dirty = 1;
  vn_fb_layer_damage(visible_area(l));
  return 0;
}
