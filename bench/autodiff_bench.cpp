// The matrix product's backward (gA = gY B^T and gB = A^T gY, M = N = K =
// 1024, f32) through vn_tensor_parallel_for, beside two OpenBLAS
// cblas_sgemm calls doing the same products in the same run, at 1 and 8
// threads.
//
// Goals: at least 25% of the two sgemm calls on 1 thread and 20% on 8.
// Why not more: every gradient element is one f64 sum in index order with a
// separate multiply and add, as in the forward product.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <vector>

#include "openblas_anchor.h"
#include "tensor/tensor.h"

namespace {

constexpr int64_t kSize = 1024;

struct operands {
  std::vector<float> a, b, gy, ga, gb;
  operands() : a(kSize * kSize), b(kSize * kSize), gy(kSize * kSize), ga(kSize * kSize), gb(kSize * kSize) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int64_t i = 0; i < kSize * kSize; i++) a[i] = u(rng), b[i] = u(rng), gy[i] = u(rng);
  }
};

operands& data() {
  static operands d;
  return d;
}

void flops(benchmark::State& state) {
  state.counters["GFLOP/s"] = benchmark::Counter(4.0 * kSize * kSize * kSize * double(state.iterations()),
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void BM_LinearBackwardF32(benchmark::State& state) {
  operands& d = data();
  const int64_t allowance = state.range(0);
  if (allowance > 1 && vn_tensor_budget_begin_profile(-1, -1, allowance) != 0) {
    state.SkipWithError("budget");
    return;
  }
  vn_linear_backward_job ja{d.b.data(), VN_F32, d.gy.data(), d.ga.data(), kSize, kSize, kSize};
  vn_linear_backward_job jb{d.a.data(), VN_F32, d.gy.data(), d.gb.data(), kSize, kSize, kSize};
  for (auto _ : state) {
    vn_tensor_parallel_for(kSize, kSize * kSize * kSize, vn_dyn_linear_backward_range_f32, &ja);
    vn_tensor_parallel_for(kSize, kSize * kSize * kSize, vn_dyn_linear_backward_range_half, &jb);
    benchmark::ClobberMemory();
  }
  flops(state);
  if (allowance > 1) {
    state.counters["threads_used"] = static_cast<double>(vn_tensor_budget_cpu_peak());
    int64_t peaks[2];
    vn_tensor_budget_end(peaks);
  }
}

// ---- OpenBLAS ----------------------------------------------------------------

void BM_OpenblasTwoSgemm(benchmark::State& state) {
  const vn_bench::sgemm_fn gemm = vn_bench::openblas_sgemm(state, static_cast<int>(state.range(0)));
  if (!gemm) return;
  operands& d = data();
  const int s = static_cast<int>(kSize);
  for (auto _ : state) {
    gemm(vn_bench::kRowMajor, vn_bench::kNoTrans, vn_bench::kTrans, s, s, s, 1.0f, d.gy.data(), s, d.b.data(), s, 1.0f,
         d.ga.data(), s);
    gemm(vn_bench::kRowMajor, vn_bench::kTrans, vn_bench::kNoTrans, s, s, s, 1.0f, d.a.data(), s, d.gy.data(), s, 1.0f,
         d.gb.data(), s);
    benchmark::ClobberMemory();
  }
  flops(state);
}

}  // namespace

BENCHMARK(BM_LinearBackwardF32)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenblasTwoSgemm)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
