// The exact GELU on 16M f32 values in [-4, 4) at one thread, beside
// PyTorch's CPU gelu (bench/gelu_torch.py, Debian's python3-torch) in the
// same run: rounds alternate between the two, each the best of three calls,
// and the medians of the rounds are reported with their ratio (torch's
// time over ours: above 1 is faster than torch).  Each round also times the
// memory floor on the same buffers: a plain copy of the input to the output,
// and a pass that reads the input and writes the output with one multiply
// per value, what the memory alone costs a loop that stores as ours does.
// Beside it the in-cache rows (both sides over the first 64K values 256
// times; our 256 calls cost about 14 us of the figure) show what the
// arithmetic alone costs, so that the rows together tell whether a side is
// held back by memory or by arithmetic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tensor/tensor.h"

namespace {

constexpr int64_t kCount = int64_t{1} << 24;
constexpr int kRounds = 7;
constexpr int64_t kCached = int64_t{1} << 16;  // in and out fit in L2 (1 MB a core)

template <typename F>
double best_of_three(F run) {
  double best = 1e9;
  for (int i = 0; i < 3; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Out of line, so that the compiler cannot fold the pass into its caller's
// copy of the same buffers.
[[gnu::noinline]] void halve(float* out, const float* in, int64_t n) {
  for (int64_t i = 0; i < n; i++) out[i] = in[i] * 0.5f;
}

// The whole of `in` at once, or its first kCached values kCount / kCached
// times over.
double ours_best_of_three(const std::vector<float>& in, std::vector<float>& out, int64_t count) {
  vn_tensor_op d{};
  d.op = VN_OP_GELU;
  d.in0_dtype = d.out_dtype = VN_F32;
  d.count = count;
  bool failed = false;
  const double best = best_of_three([&] {
    for (int64_t i = 0; i < kCount; i += count)
      failed |= vn_tensor_eval(out.data(), in.data(), nullptr, nullptr, &d) != 0;
  });
  return failed ? -1 : best;
}

// Torch's times over all of the input and from cache, 0 where it did not run.
void torch_best_of_three(double& whole, double& cached) {
  const std::string command = std::string("/usr/bin/python3 ") + VN_BENCH_DIR + "/gelu_torch.py 2>/dev/null";
  whole = cached = 0;
  if (FILE* p = popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%lf %lf", &whole, &cached) != 2) whole = cached = 0;
    pclose(p);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_GeluBesideTorch(benchmark::State& state) {
  std::vector<float> in(kCount), out(kCount);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-4, 4);
  for (auto& v : in) v = u(rng);
  if (vn_tensor_budget_begin_profile(-1, -1, 1) != 0) {
    state.SkipWithError("budget");
    return;
  }
  std::vector<double> ours, torch, ours_cached, torch_cached, copy, pass;
  for (int r = 0; r < kRounds; r++) {
    ours.push_back(ours_best_of_three(in, out, kCount));
    ours_cached.push_back(ours_best_of_three(in, out, kCached));
    torch.push_back(0);
    torch_cached.push_back(0);
    torch_best_of_three(torch.back(), torch_cached.back());
    copy.push_back(best_of_three([&] { std::memcpy(out.data(), in.data(), kCount * sizeof(float)); }));
    pass.push_back(best_of_three([&] { halve(out.data(), in.data(), kCount); }));
  }
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
  if (median(torch) <= 0) {
    state.SkipWithError("/usr/bin/python3 with torch (python3-torch) not found");
    return;
  }
  for (auto _ : state) state.SetIterationTime(median(ours));
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["torch_ms"] = median(torch) * 1e3;
  state.counters["torch_over_ours"] = median(torch) / median(ours);
  // The memory floor: anchors beside the two, not goals.
  state.counters["floor_copy_ms"] = median(copy) * 1e3;
  state.counters["floor_pass_ms"] = median(pass) * 1e3;
  state.counters["ours_in_cache_ms"] = median(ours_cached) * 1e3;
  state.counters["torch_in_cache_ms"] = median(torch_cached) * 1e3;
  state.SetItemsProcessed(kCount);
}

}  // namespace

BENCHMARK(BM_GeluBesideTorch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
