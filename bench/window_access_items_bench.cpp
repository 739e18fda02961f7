// A tree of 65,536 top-level items read as assistive tools read it: every
// item by its index, then its index back, against the floor of the same
// run, one step along the siblings per item (goal: a few steps' time per
// item, whatever the tree's size).
#include <benchmark/benchmark.h>
#include <string>

#include "desktop/atspi.h"
#include "window/window.h"
#include "xvfb.h"

namespace {

constexpr int kItems = 65536;

// The tree control of a collection of kItems top-level items, made once.
vnp_hwnd tree() {
  static vnp_hwnd h = [] {
    if (!vn_bench::xvfb() || vn_fb_init_ex("Items", 640, 480) != 0) return vnp_hwnd{0};
    const int64_t g[4] = {0, 0, 640, 480};
    const int64_t id = vn_fb_collection_create(VN_COLL_TREE, g, "Items");
    if (id <= 0) return vnp_hwnd{0};
    for (int i = 0; i < kItems; i++)
      if (vn_fb_collection_add(id, 0, ("Item " + std::to_string(i)).c_str()) <= 0) return vnp_hwnd{0};
    return vn_fb_collection_find(id)->control;
  }();
  return h;
}

void BM_items_by_index_65536(benchmark::State& state) {
  const vnp_hwnd h = tree();
  if (h == 0) return state.SkipWithError("no window");
  const vnp_atspi_items& items = vnp_atspi_tree_items;
  int64_t wrong = 0;
  for (auto _ : state) {
    const int32_t n = items.count(h, 0);
    for (int32_t i = 0; i < n; i++) wrong += items.index(h, items.child(h, 0, i)) != i;
  }
  if (wrong != 0) return state.SkipWithError("an index did not read back");
  state.counters["per_item"] = benchmark::Counter(static_cast<double>(state.iterations()) * kItems,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_items_by_index_65536)->Unit(benchmark::kMillisecond);

// The floor: one sibling step per item through the tree view's messages.
void BM_sibling_steps_65536(benchmark::State& state) {
  const vnp_hwnd h = tree();
  if (h == 0) return state.SkipWithError("no window");
  for (auto _ : state) {
    int32_t n = 0;
    for (int64_t k = vnp_send(h, VNP_TVM_GETNEXTITEM, VNP_TVGN_ROOT, 0); k != 0;
         k = vnp_send(h, VNP_TVM_GETNEXTITEM, VNP_TVGN_NEXT, k))
      n++;
    benchmark::DoNotOptimize(n);
  }
  state.counters["per_item"] = benchmark::Counter(static_cast<double>(state.iterations()) * kItems,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_sibling_steps_65536)->Unit(benchmark::kMillisecond);

}  // namespace
