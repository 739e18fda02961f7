// Framebuffer drawing on a 1920 x 1080 window of the headless desktop, one
// thread, with the outside anchors of the same run:
//   fill against glibc's memset and blit against memmove (goal 0.9x or
//   better); composite at alpha 128 against libpixman's OVER of a
//   translucent solid (goal 1.5x or better, with exact division where
//   pixman approximates); one event pushed and polled (goal 20 ns or less).
// libpixman (Debian's libpixman-1-0) is loaded by name, so the benchmark
// builds and runs without it.
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

#include "desktop/headless.h"
#include "window/window.h"
#include "window_anchors.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kBytes = size_t{kWidth} * kHeight * 4;

// The window every benchmark draws into, opened once.
uint32_t* frame() {
  static bool opened = vnp_headless_select() && vn_fb_init_ex("Bench", kWidth, kHeight) == 0;
  return opened ? static_cast<uint32_t*>(vn_fb_addr()) : nullptr;
}

void bytes(benchmark::State& state, size_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(per_iteration) * state.iterations());
}

void BM_fill(benchmark::State& state) {
  if (frame() == nullptr) return state.SkipWithError("no window");
  for (auto _ : state) {
    vn_fb_fill(0x204060);
    benchmark::ClobberMemory();
  }
  bytes(state, kBytes);
}
BENCHMARK(BM_fill)->Unit(benchmark::kMicrosecond);

void BM_fill_anchor_memset(benchmark::State& state) {
  std::vector<uint8_t> buf(kBytes);
  for (auto _ : state) {
    memset(buf.data(), 0x40, kBytes);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  bytes(state, kBytes);
}
BENCHMARK(BM_fill_anchor_memset)->Unit(benchmark::kMicrosecond);

// The whole frame one row down, onto itself: copied bottom up.
void BM_blit(benchmark::State& state) {
  if (frame() == nullptr) return state.SkipWithError("no window");
  for (auto _ : state) {
    vn_fb_blit(0, 0, kWidth, kHeight - 1, 0, 1);
    benchmark::ClobberMemory();
  }
  bytes(state, kBytes - size_t{kWidth} * 4);
}
BENCHMARK(BM_blit)->Unit(benchmark::kMicrosecond);

void BM_blit_anchor_memmove(benchmark::State& state) {
  std::vector<uint8_t> buf(kBytes);
  const size_t row = size_t{kWidth} * 4;
  for (auto _ : state) {
    memmove(buf.data() + row, buf.data(), kBytes - row);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  bytes(state, kBytes - row);
}
BENCHMARK(BM_blit_anchor_memmove)->Unit(benchmark::kMicrosecond);

// Arg: the processor level of the blend.
void BM_composite_a128(benchmark::State& state) {
  if (frame() == nullptr) return state.SkipWithError("no window");
  const auto level = static_cast<vn_level>(state.range(0));
  if (vn_cpu_force_level(level) != level) return state.SkipWithError("level not available");
  vn_fb_fill(0x204060);
  for (auto _ : state) {
    vn_fb_composite_rect(0, 0, kWidth, kHeight, 0xF0E0D0, 128);
    benchmark::ClobberMemory();
  }
  vn_cpu_force_level(VN_LEVEL_AVX512);
  bytes(state, kBytes);
}
BENCHMARK(BM_composite_a128)->Arg(VN_LEVEL_PORTABLE)->Arg(VN_LEVEL_AVX2)->Unit(benchmark::kMicrosecond);

// The same blend as pixman sees it: a solid of premultiplied 0xF0E0D0 at
// alpha 128 over an opaque frame.
void BM_composite_anchor_pixman_over(benchmark::State& state) {
  vn_bench::pixman px{};
  if (!vn_bench::pixman_load(&px)) return state.SkipWithError("libpixman-1.so.0 not found");
  std::vector<uint32_t> pixels(size_t{kWidth} * kHeight, 0xFF204060u);
  void* dest = px.create_bits(vn_bench::kPixmanX8R8G8B8, kWidth, kHeight, pixels.data(), kWidth * 4);
  const vn_bench::pixman_color solid = {0xF0 * 128 / 255 * 257, 0xE0 * 128 / 255 * 257, 0xD0 * 128 / 255 * 257,
                                        128 * 257};
  void* src = px.create_solid_fill(&solid);
  for (auto _ : state) {
    px.composite32(vn_bench::kPixmanOpOver, src, nullptr, dest, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  px.unref(src);
  px.unref(dest);
  bytes(state, kBytes);
}
BENCHMARK(BM_composite_anchor_pixman_over)->Unit(benchmark::kMicrosecond);

void BM_event_push_poll(benchmark::State& state) {
  if (frame() == nullptr) return state.SkipWithError("no window");
  int64_t e[7];
  int64_t n = 0;
  for (auto _ : state) {
    vn_fb_event_push({VN_EV_TEXT, n++, 0, 0, 0, 0, 0});
    benchmark::DoNotOptimize(vn_fb_poll_event(e, 7));
  }
}
BENCHMARK(BM_event_push_poll);

}  // namespace
