// The outside libraries the window benchmarks measure against, loaded by
// name so that the benchmarks build and run without them: pixman's
// compositing and cairo's text on an image surface, as far as the anchors
// need them.
#pragma once

#include <dlfcn.h>

#include <cstdint>

namespace vn_bench {

struct pixman_color {
  uint16_t red, green, blue, alpha;
};
constexpr uint32_t kPixmanX8R8G8B8 = 0x20020888, kPixmanA8R8G8B8 = 0x20028888;
constexpr int kPixmanOpSrc = 1, kPixmanOpOver = 3;

struct pixman {
  void* (*create_bits)(uint32_t format, int width, int height, uint32_t* bits, int stride);
  void* (*create_solid_fill)(const pixman_color* color);
  void (*composite32)(int op, void* src, void* mask, void* dest, int32_t sx, int32_t sy, int32_t mx, int32_t my,
                      int32_t dx, int32_t dy, int32_t w, int32_t h);
  int (*unref)(void* image);
};

template <typename F>
bool bind(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// False when libpixman-1.so.0 or one of its functions is missing.
inline bool pixman_load(pixman* p) {
  void* lib = dlopen("libpixman-1.so.0", RTLD_NOW | RTLD_LOCAL);
  return lib != nullptr && bind(lib, "pixman_image_create_bits", &p->create_bits) &&
         bind(lib, "pixman_image_create_solid_fill", &p->create_solid_fill) &&
         bind(lib, "pixman_image_composite32", &p->composite32) && bind(lib, "pixman_image_unref", &p->unref);
}

constexpr int kCairoArgb32 = 0;

struct cairo {
  void* (*image_surface_create)(int format, int width, int height);
  void* (*create)(void* surface);
  void (*select_font_face)(void* cr, const char* family, int slant, int weight);
  void (*set_font_size)(void* cr, double size);
  void (*set_source_rgb)(void* cr, double r, double g, double b);
  void (*move_to)(void* cr, double x, double y);
  void (*show_text)(void* cr, const char* utf8);
  void (*surface_flush)(void* surface);
};

// False when libcairo.so.2 or one of its functions is missing.
inline bool cairo_load(cairo* c) {
  void* lib = dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL);
  return lib != nullptr && bind(lib, "cairo_image_surface_create", &c->image_surface_create) &&
         bind(lib, "cairo_create", &c->create) && bind(lib, "cairo_select_font_face", &c->select_font_face) &&
         bind(lib, "cairo_set_font_size", &c->set_font_size) && bind(lib, "cairo_set_source_rgb", &c->set_source_rgb) &&
         bind(lib, "cairo_move_to", &c->move_to) && bind(lib, "cairo_show_text", &c->show_text) &&
         bind(lib, "cairo_surface_flush", &c->surface_flush);
}

// cairo's show_text of a line in white, warm, once per iteration.
template <typename State>
void cairo_line(State& state, const char* face, double size, double baseline, const char* line) {
  cairo c{};
  if (!cairo_load(&c)) return state.SkipWithError("libcairo.so.2 not found");
  void* surface = c.image_surface_create(kCairoArgb32, 640, 64);
  void* cr = c.create(surface);
  c.select_font_face(cr, face, 0, 0);
  c.set_font_size(cr, size);
  c.set_source_rgb(cr, 1, 1, 1);
  c.move_to(cr, 4, baseline);
  c.show_text(cr, line);
  for (auto _ : state) {
    c.move_to(cr, 4, baseline);
    c.show_text(cr, line);
    c.surface_flush(surface);
    benchmark::ClobberMemory();
  }
}

}  // namespace vn_bench
