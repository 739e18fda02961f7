// Styled text on a window of the headless desktop, with the fonts of the
// tests' configuration, against its outside anchor in the same run:
//   a warm 40-character line drawn against cairo's show_text of the same
//   line in the same face and size on an image surface (goal: 1.0x the
//   anchor's time or less); measuring a short text that the font's cache
//   holds (goal: 100 ns or less).
// libcairo (Debian's libcairo2) is loaded by name, so the benchmark builds
// and runs without it.
#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <cstdlib>

#include "platform/desktop/headless.h"
#include "window/window.h"

namespace {

constexpr char kLine[] = "Pack my box with five dozen liquor jugs!";
constexpr char kFace[] = "DejaVu Sans";
constexpr int kSize = 16;
static_assert(sizeof kLine - 1 == 40, "a line of 40 characters");

bool window() {
  static bool opened = [] {
    setenv("FONTCONFIG_FILE", VN_SOURCE_DIR "/tests/window/fonts.conf", 1);
    return vnp_headless_select() && vn_fb_init_ex("Text", 640, 64) == 0;
  }();
  return opened;
}

void BM_text_line_warm(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no window");
  vn_fb_text_style(4, 8, kLine, 0xFFFFFF, kSize, 400, kFace);
  for (auto _ : state) {
    if (vn_fb_text_style(4, 8, kLine, 0xFFFFFF, kSize, 400, kFace) != 0) return state.SkipWithError("draw failed");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_text_line_warm)->Unit(benchmark::kMicrosecond);

// cairo's interface, as far as the anchor needs it.
typedef void* (*surface_create_fn)(int format, int width, int height);
typedef void* (*create_fn)(void* surface);
typedef void (*select_face_fn)(void* cr, const char* family, int slant, int weight);
typedef void (*set_size_fn)(void* cr, double size);
typedef void (*set_rgb_fn)(void* cr, double r, double g, double b);
typedef void (*move_to_fn)(void* cr, double x, double y);
typedef void (*show_text_fn)(void* cr, const char* utf8);
typedef void (*flush_fn)(void* surface);
constexpr int kCairoArgb32 = 0;

void BM_text_line_anchor_cairo_show_text(benchmark::State& state) {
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
  select_face(cr, kFace, 0, 0);
  set_size(cr, kSize);
  set_rgb(cr, 1, 1, 1);
  move_to(cr, 4, 20);
  show_text(cr, kLine);
  for (auto _ : state) {
    move_to(cr, 4, 20);
    show_text(cr, kLine);
    flush(surface);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_text_line_anchor_cairo_show_text)->Unit(benchmark::kMicrosecond);

void BM_measure_cache_hit(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no window");
  vn_fb_text_measure("Sent 12.5 MB/s", kSize, 400, kFace);
  for (auto _ : state) benchmark::DoNotOptimize(vn_fb_text_measure("Sent 12.5 MB/s", kSize, 400, kFace));
}
BENCHMARK(BM_measure_cache_hit);

}  // namespace
