// vn_tensor_eval's matrix product (op 6, 1024 x 1024 x 1024) beside
// OpenBLAS's cblas_sgemm (bench/sgemm_openblas.py: Debian's
// libopenblas0-pthread in a process of its own, its own kernel choice, the
// row's thread count), alternating in the same run as
// bench/tensor_numpy_anchor.h says, at 1 and 8 threads.  Each row's label
// is the settings OpenBLAS ran under.
//
// Why ours is slower: every output is one f64 sum in ascending k with the
// products taken exactly, whatever the processor level and thread count, so
// a vector carries 8 outputs where sgemm's carries 16: the ceiling that
// leaves is the f64 peak, half the f32 one (bench/matmul_ceiling_bench.cpp
// measures both, 106-112 and 219-221 GFLOP/s on one core of this Zen 5).
// Goals: f32 on one thread at least 0.9 of that f64 peak; at allowance 8 at
// least 0.2x sgemm on 8; f16 x bf16 into f32 at least 0.15x sgemm on 1.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <vector>

#include "tensor/tensor.h"
#include "tensor_numpy_anchor.h"

namespace {

constexpr int64_t kSize = 1024;
constexpr double kFlops = 2.0 * kSize * kSize * kSize;
constexpr int kRounds = 5, kCalls = 5;

struct operands {
  std::vector<float> a, b, out;
  std::vector<uint16_t> a16, b16;
  operands() : a(kSize * kSize), b(kSize * kSize), out(kSize * kSize), a16(kSize * kSize), b16(kSize * kSize) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int64_t i = 0; i < kSize * kSize; i++) {
      a[i] = u(rng);
      b[i] = u(rng);
      vn_tensor_store_f64(a16.data(), i, VN_F16, a[i]);
      vn_tensor_store_f64(b16.data(), i, VN_BF16, b[i]);
    }
  }
};

operands& data() {
  static operands d;
  return d;
}

// Ours at an allowance of `threads` beside sgemm on as many.
void product(benchmark::State& state, int64_t a_dtype, int64_t b_dtype) {
  operands& d = data();
  const int threads = static_cast<int>(state.range(0));
  if (threads > 1 && vn_tensor_budget_begin_profile(-1, -1, threads) != 0) {
    state.SkipWithError("budget");
    return;
  }
  vn_tensor_op op{};
  op.op = VN_OP_MATMUL;
  op.out_dtype = VN_F32;
  op.in0_dtype = a_dtype;
  op.in1_dtype = b_dtype;
  op.count = kSize * kSize;
  op.rows = op.cols = op.inner = kSize;
  op.batch = op.shared_rhs = 1;
  const void* a = a_dtype == VN_F32 ? static_cast<const void*>(d.a.data()) : d.a16.data();
  const void* b = b_dtype == VN_F32 ? static_cast<const void*>(d.b.data()) : d.b16.data();
  vn_bench::anchor_process sgemm("sgemm_openblas.py", threads);
  bool failed = false;
  const vn_bench::alternated r = vn_bench::alternate(sgemm, "sgemm", kRounds, kCalls, [&] {
    failed |= vn_tensor_eval(d.out.data(), a, b, nullptr, &op) != 0;
    benchmark::ClobberMemory();
  });
  if (threads > 1) {
    state.counters["threads_used"] = static_cast<double>(vn_tensor_budget_cpu_peak());
    int64_t peaks[2];
    vn_tensor_budget_end(peaks);
  }
  if (failed) {
    state.SkipWithError("eval");
    return;
  }
  vn_bench::report_alternated(state, sgemm, r, "sgemm");
  if (r.ok) {
    state.counters["ours_GFLOP/s"] = kFlops / r.ours / 1e9;
    state.counters["sgemm_GFLOP/s"] = kFlops / r.anchor / 1e9;
  }
}

void BM_MatmulF32BesideSgemm(benchmark::State& s) { product(s, VN_F32, VN_F32); }
void BM_MatmulF16xBF16BesideSgemm(benchmark::State& s) { product(s, VN_F16, VN_BF16); }

}  // namespace

BENCHMARK(BM_MatmulF32BesideSgemm)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MatmulF16xBF16BesideSgemm)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
