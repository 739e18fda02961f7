// Attention on the host, each row alternating with numpy's form of the same
// operation (bench/attention_numpy.py, a process of its own) as
// bench/tensor_numpy_anchor.h says, so that the two rows cannot be read
// for each other:
//
//   BM_AttentionSdpaF32_1x8x1024x64   scaled dot-product attention,
//       vn_dyn_tensor_sdpa op 36 on f32 [1, 8, 1024, 64] queries, keys and
//       values, on the calling thread; numpy: q @ k^T x scale, softmax,
//       @ v in float32, OpenBLAS on one thread.  Goal: at least 0.8x
//       numpy's speed (numpy_over_ours >= 0.8).
//   BM_AttentionKv8DecodeStep/threads:N   one decode step of
//       vn_dyn_tensor_kv8_attention: one new query row after 4095 cached
//       int8 rows, 32 query heads over 8 kv heads, D 128, under a budget of
//       N threads; numpy: the grouped float32 step over the same number of
//       cached f32 rows, OpenBLAS on 1 thread and on N, the faster the
//       anchor.  Goal: at least 4x.
//
// numpy_over_ours is numpy's time over ours: above 1 is faster than numpy.
#include <benchmark/benchmark.h>
#include <vector>

#include "bench_data.h"
#include "tensor/tensor.h"
#include "tensor_numpy_anchor.h"

namespace {

void BM_AttentionSdpaF32_1x8x1024x64(benchmark::State& state) {
  vn_tensor* q = vn_bench_random_f32({1, 8, 1024, 64}, 1, -1, 1);
  vn_tensor* k = vn_bench_random_f32({1, 8, 1024, 64}, 2, -1, 1);
  vn_tensor* v = vn_bench_random_f32({1, 8, 1024, 64}, 3, -1, 1);
  vn_bench::anchor_process numpy("attention_numpy.py", 1);
  bool failed = false;
  const vn_bench::alternated r = vn_bench::alternate(numpy, "sdpa", 5, 3, [&] {
    vn_tensor* out = vn_dyn_tensor_sdpa(36, 3, q, k, v, nullptr, 0);
    failed |= out == nullptr;
    vn_dyn_tensor_free(out);
  });
  for (vn_tensor* t : {q, k, v}) vn_dyn_tensor_free(t);
  if (failed) {
    state.SkipWithError("sdpa");
    return;
  }
  vn_bench::report_alternated(state, numpy, r, "numpy");
}

void BM_AttentionKv8DecodeStep(benchmark::State& state) {
  constexpr int64_t kCached = 4095, kCapacity = 4096, kHq = 32, kHkv = 8, kD = 128;
  const int threads = static_cast<int>(state.range(0));
  const int64_t w = (kD + 3) / 4 + 1;
  std::vector<int64_t> cache_shape = {1, kHkv, kCapacity, w};
  vn_tensor* kc = vn_dyn_tensor_create(3, 4, cache_shape.data(), nullptr);
  vn_tensor* vc = vn_dyn_tensor_create(3, 4, cache_shape.data(), nullptr);
  vn_tensor* rows = vn_bench_random_f32({1, kHkv, kCapacity, kD}, 4, -1, 1);
  vn_tensor* q = vn_bench_random_f32({1, kHq, 1, kD}, 5, -1, 1);
  bool failed = vn_dyn_tensor_kv8_append(kc, rows, 0) != 0 || vn_dyn_tensor_kv8_append(vc, rows, 0) != 0;
  vn_tensor_budget_begin_profile(-1, -1, threads);
  // OpenBLAS on one thread and on N: the faster is the anchor (on a loaded
  // machine its threads can cost more than the small products gain).
  vn_bench::anchor_process one("attention_numpy.py", 1), many("attention_numpy.py", threads);
  std::vector<vn_bench::anchor_process*> peers{&one};
  if (threads > 1) peers.push_back(&many);
  const std::vector<vn_bench::alternated> all = vn_bench::alternate(peers, "decode", 5, 50, [&] {
    vn_tensor* out = vn_dyn_tensor_kv8_attention(q, kc, vc, kCached);
    failed |= out == nullptr;
    vn_dyn_tensor_free(out);
  });
  const size_t best = all.size() > 1 && all[1].ok && all[1].anchor < all[0].anchor ? 1 : 0;
  const vn_bench::alternated& r = all[best];
  vn_bench::anchor_process& numpy = *peers[best];
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
  for (vn_tensor* t : {kc, vc, rows, q}) vn_dyn_tensor_free(t);
  if (failed) {
    state.SkipWithError("attention");
    return;
  }
  vn_bench::report_alternated(state, numpy, r, "numpy");
  state.counters["ours_us"] = r.ours * 1e6;
  state.counters["numpy_us"] = r.anchor * 1e6;
}

}  // namespace

BENCHMARK(BM_AttentionSdpaF32_1x8x1024x64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_AttentionKv8DecodeStep)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(1);
