// vn_tensor_eval on 16M f32 elements: add, multiply, ReLU and GELU, with a
// thread allowance of 1 and of 8; the whole-buffer sum (op 13) and softmax
// over 16384 rows of 1024 (op 12) on one thread.  Figures are elements per
// second.
//
// Reference on the same machine (numpy, one thread), for the same operations:
//   /usr/bin/python3 bench/tensor_eval_numpy.py
// Goal: allowance 1 at least 0.8x numpy's rate, allowance 8 at least 3x;
// sum and softmax at least 1x.  The sum and the softmax alternate with that
// script in the same run (bench/tensor_numpy_anchor.h); the elementwise
// rows are Google Benchmark's mean of back-to-back calls with no anchor
// beside them (the GELU row with its torch anchor is bench/gelu_bench.cpp).
#include <benchmark/benchmark.h>
#include <random>
#include <vector>

#include "tensor/tensor.h"
#include "tensor_numpy_anchor.h"

namespace {

constexpr int64_t kCount = int64_t{1} << 24;

struct inputs {
  std::vector<float> a, b, out;
  inputs() : a(kCount), b(kCount), out(kCount) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-4, 4);
    for (int64_t i = 0; i < kCount; i++) {
      a[i] = u(rng);
      b[i] = u(rng);
    }
  }
};

inputs& data() {
  static inputs d;
  return d;
}

void eval_f32(benchmark::State& state, vn_op op) {
  inputs& d = data();
  const int64_t allowance = state.range(0);
  if (vn_tensor_budget_begin_profile(-1, -1, allowance) != 0) {
    state.SkipWithError("budget");
    return;
  }
  vn_tensor_op desc{};
  desc.op = op;
  desc.out_dtype = desc.in0_dtype = 3;
  desc.in1_dtype = (op == VN_OP_ADD || op == VN_OP_MUL) ? 3 : 0;
  desc.count = kCount;
  for (auto _ : state) {
    if (vn_tensor_eval(d.out.data(), d.a.data(), d.b.data(), nullptr, &desc) != 0) state.SkipWithError("eval");
    benchmark::DoNotOptimize(d.out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.counters["threads_used"] = static_cast<double>(vn_tensor_budget_cpu_peak());
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
}

// Ops 12 and 13 run on the calling thread whatever the budget: each beside
// numpy's form (bench/tensor_eval_numpy.py, one thread), alternating.
void beside_numpy(benchmark::State& state, vn_op op, const char* numpy_op) {
  inputs& d = data();
  static double sum;
  vn_tensor_op desc{};
  desc.op = op;
  desc.in0_dtype = 3;
  desc.out_dtype = op == VN_OP_SUM ? 4 : 3;
  desc.count = kCount;
  desc.cols = 1024;
  void* out = op == VN_OP_SUM ? static_cast<void*>(&sum) : d.out.data();
  vn_bench::anchor_process numpy("tensor_eval_numpy.py", 1);
  bool failed = false;
  const vn_bench::alternated r = vn_bench::alternate(numpy, numpy_op, 7, 3, [&] {
    failed |= vn_tensor_eval(out, d.a.data(), nullptr, nullptr, &desc) != 0;
    benchmark::ClobberMemory();
  });
  if (failed) {
    state.SkipWithError("eval");
    return;
  }
  vn_bench::report_alternated(state, numpy, r, "numpy");
  state.SetItemsProcessed(kCount);
}

void BM_SumBesideNumpy(benchmark::State& s) { beside_numpy(s, VN_OP_SUM, "sum"); }
void BM_SoftmaxBesideNumpy(benchmark::State& s) { beside_numpy(s, VN_OP_SOFTMAX, "softmax"); }

void BM_Add(benchmark::State& s) { eval_f32(s, VN_OP_ADD); }
void BM_Multiply(benchmark::State& s) { eval_f32(s, VN_OP_MUL); }
void BM_Relu(benchmark::State& s) { eval_f32(s, VN_OP_RELU); }
void BM_Gelu(benchmark::State& s) { eval_f32(s, VN_OP_GELU); }

}  // namespace

BENCHMARK(BM_Add)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Multiply)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Relu)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gelu)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SumBesideNumpy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SoftmaxBesideNumpy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
