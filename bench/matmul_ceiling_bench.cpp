// What the product's results contract leaves of this processor's peak: the
// clock, the f64 multiply-and-add rate with the multiply and the add kept
// apart (each output of vn_tensor_eval's products is one f64 sum in
// ascending k of exactly taken products), the f64 and f32 fused rates
// beside it, and the runtime's own AVX-512 register tile on packed panels
// that stay in cache.  Rates are in floating-point operations per cycle and
// GFLOP/s at the measured clock; tensor_matmul_bench's rows are read
// against these.
//
// An f32 x f32 (or f16 x bf16) product is exact in f64, so a fused f64
// multiply-add rounds exactly as the separate multiply and add do: the
// contract costs the f32 lanes (8 f64 against 16 f32 a vector), not the
// fusing.  On a core that issues two multiplies and two adds a cycle, the
// separate pair runs at the fused rate.
#include <immintrin.h>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <vector>

#include "tensor/lanes_avx2.h"
#include "tensor/lanes_avx512.h"
#include "tensor/matmul.h"

namespace {

#include "tensor/f64_tiles.inc"

template <class F>
double best_seconds(int samples, F fn) {
  double best = 1e9;
  for (int i = 0; i < samples; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Cycles a second: a chain of dependent one-cycle integer adds, the best of
// many short samples (a loaded machine only ever lengthens a sample).
double clock_hz() {
  constexpr int64_t kLoops = 2'000'000;
  const double s = best_seconds(200, [] {
    uint64_t x = 0;
    for (int64_t i = 0; i < kLoops; i++)
      asm volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          : "+r"(x));
  });
  return kLoops * 10.0 / s;
}

constexpr int kChains = 24;
constexpr int64_t kSteps = 200'000;

// kChains f64 vectors of acc = acc + b * a, the multiply and the add apart.
[[gnu::noinline]] __m512d separate_f64(__m512d a, __m512d b) {
  __m512d acc[kChains];
  for (int c = 0; c < kChains; c++) acc[c] = _mm512_set1_pd(c);
  for (int64_t i = 0; i < kSteps; i++) {
#pragma GCC unroll 24
    for (int c = 0; c < kChains; c++) acc[c] = _mm512_add_pd(acc[c], _mm512_mul_pd(b, a));
    asm volatile("" : "+v"(a));
  }
  __m512d s = acc[0];
  for (int c = 1; c < kChains; c++) s = _mm512_add_pd(s, acc[c]);
  return s;
}

[[gnu::noinline]] __m512d fused_f64(__m512d a, __m512d b) {
  __m512d acc[kChains];
  for (int c = 0; c < kChains; c++) acc[c] = _mm512_set1_pd(c);
  for (int64_t i = 0; i < kSteps; i++) {
#pragma GCC unroll 24
    for (int c = 0; c < kChains; c++) acc[c] = _mm512_fmadd_pd(b, a, acc[c]);
    asm volatile("" : "+v"(a));
  }
  __m512d s = acc[0];
  for (int c = 1; c < kChains; c++) s = _mm512_add_pd(s, acc[c]);
  return s;
}

[[gnu::noinline]] __m512 fused_f32(__m512 a, __m512 b) {
  __m512 acc[kChains];
  for (int c = 0; c < kChains; c++) acc[c] = _mm512_set1_ps(c);
  for (int64_t i = 0; i < kSteps; i++) {
#pragma GCC unroll 24
    for (int c = 0; c < kChains; c++) acc[c] = _mm512_fmadd_ps(b, a, acc[c]);
    asm volatile("" : "+v"(a));
  }
  __m512 s = acc[0];
  for (int c = 1; c < kChains; c++) s = _mm512_add_ps(s, acc[c]);
  return s;
}

bool avx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma"); }

// The clock is taken before and after the row's samples, the higher kept:
// a loaded machine lowers it between them as often as not.
void report(benchmark::State& state, double hz_before, double seconds, double flops) {
  const double hz = std::max(hz_before, clock_hz());
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["GHz"] = hz / 1e9;
  state.counters["flops_per_cycle"] = flops / seconds / hz;
  state.counters["GFLOP/s"] = flops / seconds / 1e9;
}

// The peaks: a vector step is 8 (f64) or 16 (f32) multiply-adds, 2 flops each.
void BM_PeakF64SeparateMulAdd(benchmark::State& state) {
  if (!avx512()) return state.SkipWithError("no AVX-512");
  const double hz = clock_hz();
  const double s =
      best_seconds(20, [] { benchmark::DoNotOptimize(separate_f64(_mm512_set1_pd(1), _mm512_set1_pd(0))); });
  report(state, hz, s, 2.0 * 8 * kChains * kSteps);
}

void BM_PeakF64Fused(benchmark::State& state) {
  if (!avx512()) return state.SkipWithError("no AVX-512");
  const double hz = clock_hz();
  const double s = best_seconds(20, [] { benchmark::DoNotOptimize(fused_f64(_mm512_set1_pd(1), _mm512_set1_pd(0))); });
  report(state, hz, s, 2.0 * 8 * kChains * kSteps);
}

void BM_PeakF32Fused(benchmark::State& state) {
  if (!avx512()) return state.SkipWithError("no AVX-512");
  const double hz = clock_hz();
  const double s = best_seconds(20, [] { benchmark::DoNotOptimize(fused_f32(_mm512_set1_ps(1), _mm512_set1_ps(0))); });
  report(state, hz, s, 2.0 * 16 * kChains * kSteps);
}

// The runtime's AVX-512 tile (12 rows by 16 f64 columns, separate multiply
// and add) over packed panels of depth 256 held in L1 and L2, as the
// product's inner loop runs it.
void BM_RuntimeTileInCache(benchmark::State& state) {
  if (!avx512()) return state.SkipWithError("no AVX-512");
  using X = shape<F64x8>;
  constexpr int64_t kc = X::kDepth, tiles = 16;
  std::vector<double> a(tiles * F64x8::kRows * kc, 0.5), b(kc * X::kCols, 0.25), c(tiles * F64x8::kRows * X::kCols);
  const double hz = clock_hz();
  const double s = best_seconds(50, [&] {
    for (int rep = 0; rep < 20; rep++)
      for (int64_t t = 0; t < tiles; t++)
        tile<F64x8>(kc, a.data() + t * F64x8::kRows * kc, b.data(), c.data() + t * F64x8::kRows * X::kCols, X::kCols,
                    false);
    benchmark::ClobberMemory();
  });
  report(state, hz, s, 2.0 * 20 * tiles * F64x8::kRows * X::kCols * kc);
}

}  // namespace

BENCHMARK(BM_PeakF64SeparateMulAdd)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakF64Fused)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakF32Fused)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeTileInCache)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
