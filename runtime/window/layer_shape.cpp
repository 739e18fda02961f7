// A shape layer's pixels, rendered from its style numbers for the software
// path: a rounded rectangle with a two-colour gradient and a border, in
// single precision so that the GPU's shader draws the same thing.
#include <cmath>

#include "window/window.h"

namespace {

// Coverage of a W x H rounded rectangle of radius R at (px, py): whole
// inside the straight edges, the distance to the corner's centre within it.
float coverage(float px, float py, float w, float h, float r) {
  if (px < 0 || py < 0 || px >= w || py >= h) return 0;
  const float dx = std::fmax(r - std::fmin(px, w - px), 0.0f), dy = std::fmax(r - std::fmin(py, h - py), 0.0f);
  if (dx == 0 || dy == 0) return 1;
  return std::fmin(std::fmax(r + 0.5f - std::sqrt(dx * dx + dy * dy), 0.0f), 1.0f);
}

}  // namespace

void vn_fb_layer_shape_render(vn_layer* l) {
  const int32_t w = l->width, h = l->height, b = l->border_width;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h), r = static_cast<float>(l->radius);
  const float fb = static_cast<float>(b);
  const float inner_r = static_cast<float>(l->radius - b > 0 ? l->radius - b : 0);
  const int32_t n = l->vertical ? h : w;
  for (int32_t j = 0; j < h; j++) {
    uint32_t* row = l->pixels + int64_t{j} * w;
    for (int32_t i = 0; i < w; i++) {
      const float px = static_cast<float>(i) + 0.5f, py = static_cast<float>(j) + 0.5f;
      const float outer = coverage(px, py, fw, fh, r);
      const float inner = b > 0 ? coverage(px - fb, py - fb, fw - 2 * fb, fh - 2 * fb, inner_r) : outer;
      const float ring = std::fmax(outer - inner, 0.0f);
      const float t = n == 1 ? 0.0f : static_cast<float>(l->vertical ? j : i) / static_cast<float>(n - 1);
      uint32_t pixel = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        const float first = static_cast<float>((l->first >> shift) & 0xFF);
        const float last = static_cast<float>((l->last >> shift) & 0xFF);
        const float border = static_cast<float>((l->border >> shift) & 0xFF);
        const float v = std::fmin((first + (last - first) * t) * inner + border * ring, 255.0f) + 0.5f;
        pixel |= static_cast<uint32_t>(v) << shift;
      }
      row[i] = pixel;
    }
  }
  l->shape_dirty = 0;
}
