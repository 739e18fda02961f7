// One interface sample per iteration, beside glibc's getifaddrs(), which
// also dumps the links with their counters over netlink (and the addresses
// besides).  The sample is made for one call a second; the figure guards
// against a cost per call that does not belong there.
#include <ifaddrs.h>

#include <benchmark/benchmark.h>

#include "vnrt.h"

namespace {

void BM_InterfaceSample(benchmark::State& state) {
  vn_net_interface_stats stats;
  char name[800];
  for (auto _ : state) {
    int64_t r = vn_net_interface_sample(&stats, name, sizeof name);
    if (r < 0) state.SkipWithError("sample failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_InterfaceSample)->Unit(benchmark::kMicrosecond);

void BM_GlibcGetifaddrs(benchmark::State& state) {
  for (auto _ : state) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) state.SkipWithError("getifaddrs failed");
    benchmark::DoNotOptimize(list);
    freeifaddrs(list);
  }
}
BENCHMARK(BM_GlibcGetifaddrs)->Unit(benchmark::kMicrosecond);

}  // namespace
