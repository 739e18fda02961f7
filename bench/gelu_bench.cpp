// The exact GELU on 16M f32 values in [-4, 4) at one thread, beside
// PyTorch's CPU gelu (bench/gelu_torch.py, Debian's python3-torch, one
// thread, a process of its own kept warm, at its default AVX2 kernels and
// at its AVX-512 ones, the faster the anchor): rounds alternate between them
// as bench/tensor_numpy_anchor.h says, each round three calls, and the
// medians of the per-call times are reported with the median of the
// per-round ratios (torch_over_ours: torch's time over ours, above 1 is
// faster than torch).  This is the GELU row; tensor_eval_bench's BM_Gelu is
// the evaluator's rate at allowances 1 and 8 with no anchor beside it.
//
// BM_GeluInCache: both sides over the first 64K values 256 times (16M
// values from L2, each call's cost included on both sides), what the
// arithmetic alone costs.  BM_GeluMemoryFloor: a plain copy of the input
// to the output, and a pass that reads the input and writes the output with
// one multiply per value, what the memory alone costs a loop that stores as
// ours does; anchors beside the two, not goals.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "tensor/tensor.h"
#include "tensor_numpy_anchor.h"

namespace {

constexpr int64_t kCount = int64_t{1} << 24;
constexpr int64_t kCached = int64_t{1} << 16;  // in and out fit in L2 (1 MB a core)
constexpr int kRounds = 7, kCalls = 3;

struct buffers {
  std::vector<float> in, out;
  buffers() : in(kCount), out(kCount) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-4, 4);
    for (auto& v : in) v = u(rng);
  }
};

buffers& data() {
  static buffers b;
  return b;
}

// The whole input at once, or its first `count` values kCount / count times.
bool gelu(int64_t count) {
  buffers& b = data();
  vn_tensor_op d{};
  d.op = VN_OP_GELU;
  d.in0_dtype = d.out_dtype = VN_F32;
  d.count = count;
  bool ok = true;
  for (int64_t i = 0; i < kCount; i += count)
    ok &= vn_tensor_eval(b.out.data(), b.in.data(), nullptr, nullptr, &d) == 0;
  return ok;
}

void beside_torch(benchmark::State& state, const char* op, int64_t count) {
  if (vn_tensor_budget_begin_profile(-1, -1, 1) != 0) {
    state.SkipWithError("budget");
    return;
  }
  // Torch 1.13 picks its AVX2 kernels on this processor though it has
  // AVX-512 ones: both run, and the faster is the row's anchor.
  vn_bench::anchor_process avx2("gelu_torch.py", 1), avx512("gelu_torch.py", 1, {"ATEN_CPU_CAPABILITY=avx512"});
  bool ok = true;
  const std::vector<vn_bench::alternated> r =
      vn_bench::alternate({&avx2, &avx512}, op, kRounds, kCalls, [&] { ok &= gelu(count); });
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
  if (!ok) {
    state.SkipWithError("eval");
    return;
  }
  const bool wide = r[1].ok && r[1].anchor < r[0].anchor;
  vn_bench::report_alternated(state, wide ? avx512 : avx2, wide ? r[1] : r[0], "torch");
  state.counters["torch_avx2_ms"] = r[0].anchor * 1e3;
  state.counters["torch_avx512_ms"] = r[1].anchor * 1e3;
  state.SetItemsProcessed(kCount);
}

void BM_GeluF32_16M_BesideTorch(benchmark::State& s) { beside_torch(s, "gelu", kCount); }
void BM_GeluInCache(benchmark::State& s) { beside_torch(s, "gelu_cached", kCached); }

// Out of line, so that the compiler cannot fold the pass into its caller's
// copy of the same buffers.
[[gnu::noinline]] void halve(float* out, const float* in, int64_t n) {
  for (int64_t i = 0; i < n; i++) out[i] = in[i] * 0.5f;
}

void BM_GeluMemoryFloor(benchmark::State& state) {
  buffers& b = data();
  std::vector<double> copy, pass;
  auto time = [](auto fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int r = 0; r < kRounds; r++) {
    copy.push_back(time([&] { std::memcpy(b.out.data(), b.in.data(), kCount * sizeof(float)); }));
    pass.push_back(time([&] { halve(b.out.data(), b.in.data(), kCount); }));
  }
  for (auto _ : state) state.SetIterationTime(vn_bench::median(pass));
  state.counters["floor_copy_ms"] = vn_bench::median(copy) * 1e3;
  state.counters["floor_pass_ms"] = vn_bench::median(pass) * 1e3;
}

}  // namespace

BENCHMARK(BM_GeluF32_16M_BesideTorch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_GeluInCache)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_GeluMemoryFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
