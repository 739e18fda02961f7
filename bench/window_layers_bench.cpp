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
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop/headless.h"
#include "window/window.h"
#include "window_anchors.h"
#include "window_layers_scene.h"

namespace {

constexpr int kWidth = vn_bench::kSceneWidth, kHeight = vn_bench::kSceneHeight;
constexpr int kOpacity = vn_bench::kSceneOpacity;

bool window() {
  static bool opened = [] {
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    return vnp_headless_select() && vn_fb_init_ex("Layers", kWidth, kHeight) == 0;
  }();
  return opened;
}

// The frame's layers, made once; shapes rendered before timing starts.
vn_layer_table* scene() {
  static vn_layer_table* table = [] {
    vn_bench::layers_scene();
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

void BM_layers_frame_anchor_pixman(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no window");
  vn_layer_table* t = scene();
  vn_bench::pixman px{};
  if (!vn_bench::pixman_load(&px)) return state.SkipWithError("libpixman-1.so.0 not found");
  using namespace vn_bench;
  const vn_window* w = vn_fb_current_window();
  std::vector<uint32_t> image(size_t{kWidth} * kHeight);
  void* frame = px.create_bits(kPixmanX8R8G8B8, kWidth, kHeight, w->pixels, kWidth * 4);
  void* dest = px.create_bits(kPixmanX8R8G8B8, kWidth, kHeight, image.data(), kWidth * 4);
  const pixman_color opacity = {0, 0, 0, kOpacity * 257};
  void* mask = px.create_solid_fill(&opacity);
  struct source {
    void* image;
    int32_t x, y, w, h;
  };
  std::vector<source> layers;
  for (int i = 0; i < t->count; i++) {
    const vn_layer* l = t->order[i];
    layers.push_back({px.create_bits(kPixmanA8R8G8B8, l->width, l->height, l->pixels, l->width * 4), l->x, l->y,
                      l->width, l->height});
  }
  for (auto _ : state) {
    px.composite32(kPixmanOpSrc, frame, nullptr, dest, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
    for (const source& s : layers) px.composite32(kPixmanOpOver, s.image, mask, dest, 0, 0, 0, 0, s.x, s.y, s.w, s.h);
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  for (const source& s : layers) px.unref(s.image);
  px.unref(mask);
  px.unref(dest);
  px.unref(frame);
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

void BM_emoji_line_anchor_cairo_show_text(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no fonts");
  vn_bench::cairo_line(state, "Noto Color Emoji", kEmojiSize, 40, kEmoji);
}
BENCHMARK(BM_emoji_line_anchor_cairo_show_text)->Unit(benchmark::kMicrosecond);

}  // namespace
