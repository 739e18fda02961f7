// OpenBLAS's cblas_sgemm (Debian's libopenblas0-pthread, loaded with dlopen
// into the benchmark's own process), the in-process anchor of the product
// benchmarks that call it between their own rows.  It loads without the
// machine's OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, which hold 0.3.21 to
// its Haswell kernels, so that it runs the kernels it picks for this
// processor; the row's label says which, and at how many threads.
#pragma once

#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>

namespace vn_bench {

enum { kRowMajor = 101, kNoTrans = 111, kTrans = 112 };
using sgemm_fn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                          int);

// cblas_sgemm with OpenBLAS set to `threads` and the row labelled with its
// settings, or null after marking the benchmark skipped when the library
// is missing.
inline sgemm_fn openblas_sgemm(benchmark::State& state, int threads) {
  static void* lib = [] {
    unsetenv("OPENBLAS_CORETYPE");
    unsetenv("OPENBLAS_L2_SIZE");
    setenv("OPENBLAS_NUM_THREADS", "8", 0);
    return dlopen("libopenblas.so.0", RTLD_NOW);
  }();
  auto gemm = lib ? reinterpret_cast<sgemm_fn>(dlsym(lib, "cblas_sgemm")) : nullptr;
  auto set = lib ? reinterpret_cast<void (*)(int)>(dlsym(lib, "openblas_set_num_threads")) : nullptr;
  auto core = lib ? reinterpret_cast<const char* (*)()>(dlsym(lib, "openblas_get_corename")) : nullptr;
  auto count = lib ? reinterpret_cast<int (*)()>(dlsym(lib, "openblas_get_num_threads")) : nullptr;
  if (!gemm || !set || !core || !count) {
    state.SkipWithError("libopenblas.so.0 not found");
    return nullptr;
  }
  set(threads);
  state.SetLabel(std::string("openblas core=") + core() + " threads=" + std::to_string(count()));
  return gemm;
}

}  // namespace vn_bench
