// Retained layers and colour text on a 1920 x 1080 window of the headless
// desktop, one thread, with the outside anchors of the same run:
//   a frame of 8 layers (4 pictures of 256 x 256, 2 shapes, 2 text lines,
//   all at opacity 200) composed over the framebuffer, against libpixman
//   copying the same framebuffer and compositing the same layers with OVER
//   and a solid mask (goal 1.0x pixman's frames per second or better);
//   a warm line of 10 emoji at 32 pixels against cairo's show_text of the
//   same line in the same colour face (goal 1.0x cairo's time or less).
// libpixman and libcairo are loaded by name, so the benchmark builds and
// runs without them.
#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/desktop/headless.h"
#include "window/window.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kOpacity = 200;

bool window() {
  static bool opened = [] {
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    return vnp_headless_select() && vn_fb_init_ex("Layers", kWidth, kHeight) == 0;
  }();
  return opened;
}

// The frame's 8 layers, made once; shapes rendered before timing starts.
vn_layer_table* scene() {
  static vn_layer_table* table = [] {
    auto* px = static_cast<uint32_t*>(vn_fb_addr());
    for (int i = 0; i < kWidth * kHeight; i++) px[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
    std::vector<uint32_t> picture(256 * 256);
    for (int i = 0; i < 4; i++) {
      for (int p = 0; p < 256 * 256; p++)
        picture[p] = static_cast<uint32_t>((p & 255) << 24 | (p >> 8) << 16 | i * 60 << 8 | 0x40);
      const int64_t id = vn_fb_layer_create(256, 256);
      vn_fb_layer_write(id, 0, 0, 256, 256, picture.data(), 256, 256 * 256);
      vn_fb_layer_place(id, 100 + i * 400, 100 + i * 150, i, kOpacity);
    }
    for (int i = 0; i < 2; i++) {
      const int64_t id = vn_fb_layer_shape(400, 160);
      vn_fb_layer_shape_style(id, 40, 0xE02060C0, 0x80C06020, i, 4, 0xFFFFFFFF);
      vn_fb_layer_place(id, 300 + i * 700, 600, 10, kOpacity);
      const int64_t t = vn_fb_layer_text(600, 60);
      vn_fb_layer_text_set(t, "Retained layers over the framebuffer", 0xFFFFFFFF, 40, 400, nullptr);
      vn_fb_layer_place(t, 200 + i * 800, 900, 20, kOpacity);
    }
    vn_window* w = vn_fb_current_window();
    for (int i = 0; i < w->layers->count; i++)
      if (w->layers->order[i]->kind == VN_LAYER_SHAPE) {
        vn_layer* l = w->layers->order[i];
        l->pixels = static_cast<uint32_t*>(calloc(size_t{4} * l->width * l->height, 1));
        vn_fb_layer_shape_render(l);
      }
    return w->layers;
  }();
  return table;
}

void BM_layers_frame_software(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no window");
  vn_layer_table* t = scene();
  const vn_window* w = vn_fb_current_window();
  std::vector<uint32_t> image(size_t{kWidth} * kHeight);
  const vnp_rect all{0, 0, kWidth, kHeight};
  for (auto _ : state) {
    memcpy(image.data(), w->pixels, image.size() * 4);
    vn_fb_layer_compose(t, image.data(), kWidth, kHeight, all, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_layers_frame_software)->Unit(benchmark::kMicrosecond);

// pixman's interface, as far as the anchor needs it.
struct pixman_color {
  uint16_t red, green, blue, alpha;
};
typedef void* (*create_bits_fn)(uint32_t format, int width, int height, uint32_t* bits, int stride);
typedef void* (*create_solid_fn)(const pixman_color* color);
typedef void (*composite32_fn)(int op, void* src, void* mask, void* dest, int32_t sx, int32_t sy, int32_t mx,
                               int32_t my, int32_t dx, int32_t dy, int32_t w, int32_t h);
typedef int (*unref_fn)(void* image);
constexpr uint32_t kPixmanX8R8G8B8 = 0x20020888, kPixmanA8R8G8B8 = 0x20028888;
constexpr int kPixmanOpSrc = 1, kPixmanOpOver = 3;

void BM_layers_frame_anchor_pixman(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no window");
  vn_layer_table* t = scene();
  void* lib = dlopen("libpixman-1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return state.SkipWithError("libpixman-1.so.0 not found");
  auto create_bits = reinterpret_cast<create_bits_fn>(dlsym(lib, "pixman_image_create_bits"));
  auto create_solid = reinterpret_cast<create_solid_fn>(dlsym(lib, "pixman_image_create_solid_fill"));
  auto composite = reinterpret_cast<composite32_fn>(dlsym(lib, "pixman_image_composite32"));
  auto unref = reinterpret_cast<unref_fn>(dlsym(lib, "pixman_image_unref"));
  if (!create_bits || !create_solid || !composite || !unref) return state.SkipWithError("pixman symbols missing");
  const vn_window* w = vn_fb_current_window();
  std::vector<uint32_t> image(size_t{kWidth} * kHeight);
  void* frame = create_bits(kPixmanX8R8G8B8, kWidth, kHeight, w->pixels, kWidth * 4);
  void* dest = create_bits(kPixmanX8R8G8B8, kWidth, kHeight, image.data(), kWidth * 4);
  const pixman_color opacity = {0, 0, 0, kOpacity * 257};
  void* mask = create_solid(&opacity);
  struct source {
    void* image;
    int32_t x, y, w, h;
  };
  std::vector<source> layers;
  for (int i = 0; i < t->count; i++) {
    const vn_layer* l = t->order[i];
    layers.push_back(
        {create_bits(kPixmanA8R8G8B8, l->width, l->height, l->pixels, l->width * 4), l->x, l->y, l->width, l->height});
  }
  for (auto _ : state) {
    composite(kPixmanOpSrc, frame, nullptr, dest, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
    for (const source& s : layers) composite(kPixmanOpOver, s.image, mask, dest, 0, 0, 0, 0, s.x, s.y, s.w, s.h);
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  for (const source& s : layers) unref(s.image);
  unref(mask);
  unref(dest);
  unref(frame);
}
BENCHMARK(BM_layers_frame_anchor_pixman)->Unit(benchmark::kMicrosecond);

// Ten emoji of different kinds.
constexpr char kEmoji[] =
    "\xF0\x9F\x98\x80\xF0\x9F\x98\x82\xF0\x9F\x91\x8D\xF0\x9F\x8E\x89\xF0\x9F\x8C\x9F"
    "\xF0\x9F\x9A\x80\xF0\x9F\x8D\x95\xF0\x9F\x90\xB1\xF0\x9F\x8C\x88\xF0\x9F\x92\xA1";
constexpr int kEmojiSize = 32;

void BM_emoji_line_warm(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no window");
  if (vn_fb_text_style(8, 8, kEmoji, 0xFFFFFF, kEmojiSize, 400, nullptr) != 0) return state.SkipWithError("failed");
  for (auto _ : state) {
    vn_fb_text_style(8, 8, kEmoji, 0xFFFFFF, kEmojiSize, 400, nullptr);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_emoji_line_warm)->Unit(benchmark::kMicrosecond);

typedef void* (*surface_create_fn)(int format, int width, int height);
typedef void* (*create_fn)(void* surface);
typedef void (*select_face_fn)(void* cr, const char* family, int slant, int weight);
typedef void (*set_size_fn)(void* cr, double size);
typedef void (*set_rgb_fn)(void* cr, double r, double g, double b);
typedef void (*move_to_fn)(void* cr, double x, double y);
typedef void (*show_text_fn)(void* cr, const char* utf8);
typedef void (*flush_fn)(void* surface);
constexpr int kCairoArgb32 = 0;

void BM_emoji_line_anchor_cairo_show_text(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no fonts");
  void* lib = dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return state.SkipWithError("libcairo.so.2 not found");
  auto surface_create = reinterpret_cast<surface_create_fn>(dlsym(lib, "cairo_image_surface_create"));
  auto create = reinterpret_cast<create_fn>(dlsym(lib, "cairo_create"));
  auto select_face = reinterpret_cast<select_face_fn>(dlsym(lib, "cairo_select_font_face"));
  auto set_size = reinterpret_cast<set_size_fn>(dlsym(lib, "cairo_set_font_size"));
  auto set_rgb = reinterpret_cast<set_rgb_fn>(dlsym(lib, "cairo_set_source_rgb"));
  auto move_to = reinterpret_cast<move_to_fn>(dlsym(lib, "cairo_move_to"));
  auto show_text = reinterpret_cast<show_text_fn>(dlsym(lib, "cairo_show_text"));
  auto flush = reinterpret_cast<flush_fn>(dlsym(lib, "cairo_surface_flush"));
  void* surface = surface_create(kCairoArgb32, 640, 64);
  void* cr = create(surface);
  select_face(cr, "Noto Color Emoji", 0, 0);
  set_size(cr, kEmojiSize);
  set_rgb(cr, 1, 1, 1);
  move_to(cr, 8, 40);
  show_text(cr, kEmoji);
  for (auto _ : state) {
    move_to(cr, 8, 40);
    show_text(cr, kEmoji);
    flush(surface);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_emoji_line_anchor_cairo_show_text)->Unit(benchmark::kMicrosecond);

}  // namespace
