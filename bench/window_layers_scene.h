// The frame the layer benchmarks present: a 1920 x 1080 framebuffer of
// mixed colours under 8 layers at opacity 200 (4 pictures of 256 x 256, 2
// rounded shapes with a gradient and a border, 2 lines of text), made on
// the current window.
#pragma once

#include <vector>

#include "window/window.h"

namespace vn_bench {

constexpr int kSceneWidth = 1920, kSceneHeight = 1080;
constexpr int kSceneOpacity = 200;

inline void layers_scene() {
  auto* px = static_cast<uint32_t*>(vn_fb_addr());
  for (int i = 0; i < kSceneWidth * kSceneHeight; i++)
    px[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
  std::vector<uint32_t> picture(256 * 256);
  for (int i = 0; i < 4; i++) {
    for (int p = 0; p < 256 * 256; p++)
      picture[p] = static_cast<uint32_t>((p & 255) << 24 | (p >> 8) << 16 | i * 60 << 8 | 0x40);
    const int64_t id = vn_fb_layer_create(256, 256);
    vn_fb_layer_write(id, 0, 0, 256, 256, picture.data(), 256, 256 * 256);
    vn_fb_layer_place(id, 100 + i * 400, 100 + i * 150, i, kSceneOpacity);
  }
  for (int i = 0; i < 2; i++) {
    const int64_t id = vn_fb_layer_shape(400, 160);
    vn_fb_layer_shape_style(id, 40, 0xE02060C0, 0x80C06020, i, 4, 0xFFFFFFFF);
    vn_fb_layer_place(id, 300 + i * 700, 600, 10, kSceneOpacity);
    const int64_t t = vn_fb_layer_text(600, 60);
    vn_fb_layer_text_set(t, "Retained layers over the framebuffer", 0xFFFFFFFF, 40, 400, nullptr);
    vn_fb_layer_place(t, 200 + i * 800, 900, 20, kSceneOpacity);
  }
}

}  // namespace vn_bench
