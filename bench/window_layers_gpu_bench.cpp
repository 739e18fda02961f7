// The GPU presenter on the X display named by DISPLAY (Xvfb gives llvmpipe):
// a 1920 x 1080 frame with the 8 layers of window_layers_bench presented
// whole through EGL and OpenGL ES, against the software path presenting the
// same frame to the same server in the same run (figures to report; no
// goal).  Skipped without a display.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include "window/window.h"
#include "window_layers_scene.h"

namespace {

constexpr int kWidth = vn_bench::kSceneWidth, kHeight = vn_bench::kSceneHeight;

bool window() {
  static bool opened = [] {
    if (getenv("DISPLAY") == nullptr || vn_fb_init_ex("Layers", kWidth, kHeight) != 0) return false;
    vn_bench::layers_scene();
    return true;
  }();
  return opened;
}

// Arg: the present mode (0 software, 1 GPU).
void BM_layers_frame_present(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no display");
  vn_fb_present_set_mode(state.range(0));
  vn_fb_present_rect(0, 0, kWidth, kHeight);
  if (state.range(0) == 1 && vn_fb_current_window()->gpu == nullptr) return state.SkipWithError("no GPU presenter");
  for (auto _ : state) vn_fb_present_rect(0, 0, kWidth, kHeight);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_layers_frame_present)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
