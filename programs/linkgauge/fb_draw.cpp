// The drawing routines over the runtime's framebuffer: reading its record,
// filled rectangles, styled text and its measure, presenting an area.
#include "linkgauge/gauge.h"

namespace {

// The record names the current window's own surface, which the runtime
// draws into itself.
bool is_window_surface(const gen_fb_info* info) {
  // The address is asked for again at each call, so a record read before the surface moved stops
  // matching and its drawing takes the other path.
  return info->addr == reinterpret_cast<int64_t>(vn_fb_addr()) && vn_fb_host_windowing() != 0;
}

}  // namespace

GEN_FN int64_t gen_fb_info_read(gen_fb_info* info) {
  if (info == nullptr) return -1;
  // The fields are a snapshot and don't follow the surface, which is why gauge_main reads the
  // record again after a resize.
  info->addr = reinterpret_cast<int64_t>(vn_fb_addr());
  info->width = vn_fb_width();
  info->height = vn_fb_height();
  info->pitch = vn_fb_pitch();
  info->bpp = vn_fb_bpp();
  return 0;
}

GEN_FN int64_t gen_fb_fill_rect(const gen_fb_info* info, int64_t x, int64_t y, int64_t width, int64_t height,
                                int64_t colour) {
  // Nothing to draw counts as success. Below 24 bits a pixel would have no room for the three
  // colour bytes written further down.
  if (info == nullptr || info->addr == 0 || width <= 0 || height <= 0 || info->bpp < 24 || info->pitch <= 0) return 0;
  int64_t x0 = x > 0 ? x : 0, y0 = y > 0 ? y : 0;
  // The right and bottom edges are exclusive and come from the unclipped x and y, so a part cut
  // off on the left isn't added on the right: x = -5 with width 20 fills columns 0 to 14.
  int64_t x1 = x + width < info->width ? x + width : info->width;
  int64_t y1 = y + height < info->height ? y + height : info->height;
  if (gen_fb_clip.enabled != 0) {
    if (x0 < gen_fb_clip.x) x0 = gen_fb_clip.x;
    if (y0 < gen_fb_clip.y) y0 = gen_fb_clip.y;
    if (x1 > gen_fb_clip.x + gen_fb_clip.width) x1 = gen_fb_clip.x + gen_fb_clip.width;
    if (y1 > gen_fb_clip.y + gen_fb_clip.height) y1 = gen_fb_clip.y + gen_fb_clip.height;
  }
  if (x1 <= x0 || y1 <= y0) return 0;
  // The runtime is given no pitch or depth, so a record that differs from the window in either
  // must be filled by the loop below.
  if (info->bpp == 32 && info->pitch == vn_fb_pitch() && is_window_surface(info))
    return vn_fb_fill_rounded_clip(x0, y0, x1 - x0, y1 - y0, colour, 0, nullptr);
  // Any other surface is filled here: blue, green, red, then a zero byte.
  const int64_t bytes = info->bpp / 8;
  for (int64_t row = y0; row < y1; row++) {
    unsigned char* p = reinterpret_cast<unsigned char*>(info->addr) + row * info->pitch + x0 * bytes;
    for (int64_t col = x0; col < x1; col++, p += bytes) {
      p[0] = static_cast<unsigned char>(colour);
      p[1] = static_cast<unsigned char>(colour >> 8);
      p[2] = static_cast<unsigned char>(colour >> 16);
      // At 24 bits the fourth byte belongs to the next pixel, so it must be left alone.
      if (bytes >= 4) p[3] = 0;
    }
  }
  return 0;
}

GEN_FN int64_t gen_fb_text(const gen_fb_info* info, int64_t x, int64_t y, const char* text, int64_t colour,
                           int64_t size, int64_t weight, const char* font) {
  if (text == nullptr) return 0;
  // The record only decides whether the clip applies; it isn't passed on. With a null record or
  // another surface the text is drawn without the clip.
  if (gen_fb_clip.enabled != 0 && info != nullptr && is_window_surface(info)) {
    // The runtime gets edges here, not a size: x = 10 with width 100 becomes 10 and 110.
    const int64_t clip[4] = {gen_fb_clip.x, gen_fb_clip.y, gen_fb_clip.x + gen_fb_clip.width,
                             gen_fb_clip.y + gen_fb_clip.height};
    return vn_fb_text_style_clip(x, y, text, colour, size, weight, font, clip);
  }
  return vn_fb_text_style(x, y, text, colour, size, weight, font);
}

GEN_FN int64_t gen_fb_text_bounds(const char* text, int64_t size, int64_t weight, const char* font, int64_t* bounds) {
  return vn_fb_text_bounds(text, size, weight, font, bounds);
}

GEN_FN int64_t gen_fb_present_area(int64_t x, int64_t y, int64_t width, int64_t height) {
  // Without host windowing the area is ignored and everything is presented.
  return vn_fb_host_windowing() != 0 ? vn_fb_present_rect(x, y, width, height) : vn_fb_present();
}
