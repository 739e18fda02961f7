// Attention on the host: vn_dyn_tensor_sdpa op 36 on f32 [1, 8, 1024, 64]
// queries, keys and values on the calling thread; and one decode step of
// vn_dyn_tensor_kv8_attention (one new query row after 4095 cached ones,
// 32 query heads over 8 kv heads, D 128) under a budget allowing 8 threads.
//
// Reference on the same machine, in the same run (the Numpy* entries run
// bench/attention_numpy.py on one thread): q @ k^T x scale, softmax, @ v in
// float32, and the grouped float32 decode step over the same cached rows.
// Goal: the attention at least 0.7x numpy's speed, the decode step at least
// 4x.
#include <benchmark/benchmark.h>
#include <vector>

#include "bench_data.h"
#include "tensor/tensor.h"
#include "tensor_numpy_anchor.h"

namespace {

void BM_Sdpa(benchmark::State& state) {
  vn_tensor* q = vn_bench_random_f32({1, 8, 1024, 64}, 1, -1, 1);
  vn_tensor* k = vn_bench_random_f32({1, 8, 1024, 64}, 2, -1, 1);
  vn_tensor* v = vn_bench_random_f32({1, 8, 1024, 64}, 3, -1, 1);
  for (auto _ : state) {
    vn_tensor* out = vn_dyn_tensor_sdpa(36, 3, q, k, v, nullptr, 0);
    if (!out) state.SkipWithError("sdpa");
    vn_dyn_tensor_free(out);
  }
  for (vn_tensor* t : {q, k, v}) vn_dyn_tensor_free(t);
}

void BM_Kv8Decode(benchmark::State& state) {
  constexpr int64_t kCached = 4095, kCapacity = 4096, kHq = 32, kHkv = 8, kD = 128;
  const int64_t w = (kD + 3) / 4 + 1;
  std::vector<int64_t> cache_shape = {1, kHkv, kCapacity, w};
  vn_tensor* kc = vn_dyn_tensor_create(3, 4, cache_shape.data(), nullptr);
  vn_tensor* vc = vn_dyn_tensor_create(3, 4, cache_shape.data(), nullptr);
  vn_tensor* rows = vn_bench_random_f32({1, kHkv, kCapacity, kD}, 4, -1, 1);
  vn_tensor* q = vn_bench_random_f32({1, kHq, 1, kD}, 5, -1, 1);
  if (vn_dyn_tensor_kv8_append(kc, rows, 0) != 0 || vn_dyn_tensor_kv8_append(vc, rows, 0) != 0)
    state.SkipWithError("append");
  vn_tensor_budget_begin_profile(-1, -1, 8);
  for (auto _ : state) {
    vn_tensor* out = vn_dyn_tensor_kv8_attention(q, kc, vc, kCached);
    if (!out) state.SkipWithError("attention");
    vn_dyn_tensor_free(out);
  }
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
  for (vn_tensor* t : {kc, vc, rows, q}) vn_dyn_tensor_free(t);
}

void BM_NumpySdpa(benchmark::State& s) { vn_numpy_anchor(s, "attention_numpy.py", "sdpa"); }
void BM_NumpyDecode(benchmark::State& s) { vn_numpy_anchor(s, "attention_numpy.py", "decode"); }

}  // namespace

BENCHMARK(BM_Sdpa)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NumpySdpa)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Kv8Decode)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NumpyDecode)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
