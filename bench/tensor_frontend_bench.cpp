// The op front ends on the host: vn_dyn_tensor_apply adding two [64] f32
// tensors, the result freed, per call; and vn_dyn_tensor_norm op 28 (layer
// normalisation) on [4096, 1024] f32 on one thread.
//
// Reference on the same machine, in the same run (the Numpy* entries run
// bench/tensor_frontend_numpy.py): np.add on 64-element arrays, and layer
// normalisation in numpy's primitives, (x - mean) / sqrt(var + eps) * w + b.
// Goal: the add at most 0.5x numpy's time per call; the normalisation at
// least 1.5x numpy's speed.
#include <benchmark/benchmark.h>
#include <vector>

#include "bench_data.h"
#include "tensor/tensor.h"
#include "tensor_numpy_anchor.h"

namespace {

void BM_ApplyAdd64(benchmark::State& state) {
  vn_tensor* a = vn_bench_random_f32({64}, 1, -4, 4);
  vn_tensor* b = vn_bench_random_f32({64}, 2, -4, 4);
  for (auto _ : state) {
    vn_tensor* r = vn_dyn_tensor_apply(2, 3, a, b, nullptr);
    benchmark::DoNotOptimize(r);
    vn_dyn_tensor_free(r);
  }
  vn_dyn_tensor_free(a);
  vn_dyn_tensor_free(b);
}

void BM_LayerNorm(benchmark::State& state) {
  vn_tensor* x = vn_bench_random_f32({4096, 1024}, 3, -4, 4);
  vn_tensor* w = vn_bench_random_f32({1024}, 4, -4, 4);
  vn_tensor* b = vn_bench_random_f32({1024}, 5, -4, 4);
  const double eps = 1e-5;
  for (auto _ : state) {
    vn_tensor* y = vn_dyn_tensor_norm(28, 3, x, w, b, &eps);
    if (!y) state.SkipWithError("norm");
    vn_dyn_tensor_free(y);
  }
  state.SetItemsProcessed(state.iterations() * x->count);
  for (vn_tensor* t : {x, w, b}) vn_dyn_tensor_free(t);
}

void BM_NumpyAdd64(benchmark::State& s) { vn_numpy_anchor(s, "tensor_frontend_numpy.py", "add64"); }
void BM_NumpyLayerNorm(benchmark::State& s) {
  vn_numpy_anchor(s, "tensor_frontend_numpy.py", "layer_norm");
  s.SetItemsProcessed(s.iterations() * 4096 * 1024);
}

}  // namespace

BENCHMARK(BM_ApplyAdd64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_NumpyAdd64)->Unit(benchmark::kNanosecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LayerNorm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NumpyLayerNorm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
