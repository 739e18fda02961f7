// OpenBLAS's cblas_sgemm (Debian's libopenblas0-pthread, loaded with dlopen),
// the outside anchor of the product benchmarks.
#pragma once

#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <cstdlib>

namespace vn_bench {

enum { kRowMajor = 101, kNoTrans = 111, kTrans = 112 };
using sgemm_fn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                          int);

// cblas_sgemm with OpenBLAS set to `threads`, or null after marking the
// benchmark skipped when the library is missing.
inline sgemm_fn openblas_sgemm(benchmark::State& state, int threads) {
  static void* lib = [] {
    setenv("OPENBLAS_NUM_THREADS", "8", 0);
    return dlopen("libopenblas.so.0", RTLD_NOW);
  }();
  auto gemm = lib ? reinterpret_cast<sgemm_fn>(dlsym(lib, "cblas_sgemm")) : nullptr;
  auto set = lib ? reinterpret_cast<void (*)(int)>(dlsym(lib, "openblas_set_num_threads")) : nullptr;
  if (!gemm || !set) {
    state.SkipWithError("libopenblas.so.0 not found");
    return nullptr;
  }
  set(threads);
  return gemm;
}

}  // namespace vn_bench
