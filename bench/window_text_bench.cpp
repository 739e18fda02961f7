// Styled text on a window of the headless desktop, with the fonts of the
// tests' configuration, against its outside anchor in the same run:
//   a warm 40-character line drawn against cairo's show_text of the same
//   line in the same face and size on an image surface (goal: 1.0x the
//   anchor's time or less); measuring a short text that the font's cache
//   holds (goal: 100 ns or less).
// libcairo (Debian's libcairo2) is loaded by name, so the benchmark builds
// and runs without it.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include "desktop/headless.h"
#include "window/window.h"
#include "window_anchors.h"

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

void BM_text_line_anchor_cairo_show_text(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no fonts");
  vn_bench::cairo_line(state, kFace, kSize, 20, kLine);
}
BENCHMARK(BM_text_line_anchor_cairo_show_text)->Unit(benchmark::kMicrosecond);

void BM_measure_cache_hit(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no window");
  vn_fb_text_measure("Sent 12.5 MB/s", kSize, 400, kFace);
  for (auto _ : state) benchmark::DoNotOptimize(vn_fb_text_measure("Sent 12.5 MB/s", kSize, 400, kFace));
}
BENCHMARK(BM_measure_cache_hit);

}  // namespace
