// vn_tensor_eval's matrix product (op 6, 1024 x 1024 x 1024) beside
// OpenBLAS's cblas_sgemm (Debian's libopenblas0-pthread, loaded with
// dlopen) in the same run, at 1 and 8 threads.
//
// Goals: f32 at allowance 1 at least 25% of sgemm on 1 thread, at
// allowance 8 at least 20% of sgemm on 8; f16 x bf16 into f32 at least 15%
// of sgemm on 1 thread.  Why not more: every output is one f64 sum in
// ascending k with a separate multiply and add, so a tile of f64
// accumulators does half an FMA f32 tile's work per instruction at best.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <vector>

#include "openblas_anchor.h"
#include "tensor/tensor.h"

namespace {

constexpr int64_t kSize = 1024;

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

void flops(benchmark::State& state) {
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kSize * kSize * kSize * double(state.iterations()),
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void product(benchmark::State& state, int64_t a_dtype, int64_t b_dtype) {
  operands& d = data();
  const int64_t allowance = state.range(0);
  if (allowance > 1 && vn_tensor_budget_begin_profile(-1, -1, allowance) != 0) {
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
  for (auto _ : state) {
    if (vn_tensor_eval(d.out.data(), a, b, nullptr, &op) != 0) state.SkipWithError("eval");
    benchmark::ClobberMemory();
  }
  flops(state);
  if (allowance > 1) {
    state.counters["threads_used"] = static_cast<double>(vn_tensor_budget_cpu_peak());
    int64_t peaks[2];
    vn_tensor_budget_end(peaks);
  }
}

void BM_EvalMatmulF32(benchmark::State& s) { product(s, VN_F32, VN_F32); }
void BM_EvalMatmulF16xBF16(benchmark::State& s) { product(s, VN_F16, VN_BF16); }

// ---- OpenBLAS ----------------------------------------------------------------

void BM_OpenblasSgemm(benchmark::State& state) {
  const vn_bench::sgemm_fn gemm = vn_bench::openblas_sgemm(state, static_cast<int>(state.range(0)));
  if (!gemm) return;
  operands& d = data();
  const int s = static_cast<int>(kSize);
  for (auto _ : state) {
    gemm(vn_bench::kRowMajor, vn_bench::kNoTrans, vn_bench::kNoTrans, s, s, s, 1.0f, d.a.data(), s, d.b.data(), s, 0.0f,
         d.out.data(), s);
    benchmark::ClobberMemory();
  }
  flops(state);
}

}  // namespace

BENCHMARK(BM_EvalMatmulF32)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenblasSgemm)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvalMatmulF16xBF16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
