// Redescribing a window's accessibility tree every frame, on the headless
// desktop: the commit of an unchanged 1,024-node tree (goal: 50 us or
// less) and of the same tree with one name changed, and the whole frame
// (begin, 1,024 nodes, commit) for scale.  No tool listens: the events of a
// changed commit go to a sink that drops them, so the figure is the tree's
// own work.
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <vector>

#include "desktop/headless.h"
#include "window/window.h"

namespace {

constexpr int kNodes = 1024, kGroups = 32;

constexpr vnp_access_sink kDrop = {[](vnp_hwnd, uint32_t, int32_t) {}, [](vnp_hwnd, int32_t, const char16_t*) {}};

bool window() {
  static const bool open = [] {
    vnp_access_sink_set(&kDrop);
    return vnp_headless_select() && vn_fb_init_ex("Bench", 1024, 768) == 0;
  }();
  return open;
}

const std::vector<std::string>& names() {
  static const std::vector<std::string> n = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kNodes; i++) v.push_back("Item " + std::to_string(i));
    return v;
  }();
  return n;
}

// 32 groupings of 31 buttons each: ids 1 .. 1024.  `renamed` gives node
// 500 another name.
void describe(bool renamed) {
  vn_fb_access_begin();
  for (int i = 0; i < kNodes; i++) {
    const bool group = i % kGroups == 0;
    const int64_t parent = group ? 0 : i - i % kGroups + 1;
    const int64_t x = (i % kGroups) * 30, y = (i / kGroups) * 20;
    const int64_t d[13] = {i + 1, parent, group ? 1 : 3, 2, group ? 0 : 2, x, y, 28, 18, 0, 0, 0, 0};
    vn_fb_access_node(d, renamed && i == 500 ? "Renamed" : names()[static_cast<size_t>(i)].c_str(), nullptr, nullptr);
  }
}

// The commit alone is timed; describing the tree before it is not.
void commit_timed(benchmark::State& state, bool alternate) {
  if (!window()) return state.SkipWithError("no desktop");
  describe(false);
  vn_fb_access_commit(0);
  bool renamed = false;
  for (auto _ : state) {
    if (alternate) renamed = !renamed;
    describe(renamed);
    const auto start = std::chrono::steady_clock::now();
    if (vn_fb_access_commit(0) != 0) return state.SkipWithError("commit refused");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_commit_unchanged_1024(benchmark::State& state) { commit_timed(state, false); }
BENCHMARK(BM_commit_unchanged_1024)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_commit_one_name_changed_1024(benchmark::State& state) { commit_timed(state, true); }
BENCHMARK(BM_commit_one_name_changed_1024)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_frame_unchanged_1024(benchmark::State& state) {
  if (!window()) return state.SkipWithError("no desktop");
  for (auto _ : state) {
    describe(false);
    vn_fb_access_commit(0);
  }
}
BENCHMARK(BM_frame_unchanged_1024)->Unit(benchmark::kMicrosecond);

}  // namespace
