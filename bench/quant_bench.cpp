// The quantised layers and the Adam step beside their outside anchors in the
// same run: K = N = 4096 layers against OpenBLAS (Debian's
// libopenblas0-pthread, loaded with dlopen) on the dequantised f32 weights,
// and Adam over 16M f32 values against numpy's float32 formulation on one
// thread (bench/quant_numpy.py).
//
// Goals:
// - int8 linear, M = 64, one thread: at least 1x cblas_sgemm on one thread
//   (the 4-way byte dot product does twice the multiply-adds per instruction).
// - int8 linear, M = 1, allowance 8: at least 2x cblas_sgemv on 8 threads
//   (it reads a quarter of the bytes).
// - q8 and NF4 linear, M = 1, allowance 8: at least 1x cblas_sgemv on 8.
// - Adam over 16M f32 at allowance 8: at least 3x numpy on one thread.
#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <vector>

#include "tensor/quant.h"
#include "tensor_numpy_anchor.h"

namespace {

constexpr int64_t kK = 4096, kN = 4096, kRowsMax = 64;

struct layers {
  vn_tensor *x1, *x64, *bias, *int8, *q8, *nf4;
  std::vector<float> dense;  // the int8 weights expanded, [K, N]
  layers() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> w(kK * kN), x(kRowsMax * kK), b(kN);
    for (auto& v : w) v = u(rng);
    for (auto& v : x) v = u(rng);
    for (auto& v : b) v = u(rng);
    const int64_t wshape[2] = {kK, kN}, x1[2] = {1, kK}, x64[2] = {kRowsMax, kK};
    vn_tensor* wt = vn_dyn_tensor_create(VN_F32, 2, wshape, w.data());
    int8 = vn_dyn_tensor_int8_pack(wt);
    vn_dyn_tensor_free(wt);
    vn_tensor* expanded = vn_dyn_tensor_int8_expand(int8, kK, kN);
    dense.assign(static_cast<float*>(vn_dyn_element_base(expanded)),
                 static_cast<float*>(vn_dyn_element_base(expanded)) + kK * kN);
    vn_dyn_tensor_free(expanded);
    this->x1 = vn_dyn_tensor_create(VN_F32, 2, x1, x.data());
    this->x64 = vn_dyn_tensor_create(VN_F32, 2, x64, x.data());
    bias = vn_dyn_tensor_create(VN_F32, 1, &kN, b.data());
    // q8: the same sizes with random codes and f16 scales.
    std::vector<vn_q8_block> q(kK * kN / 32);
    for (auto& blk : q) {
      blk.scale = vn_f32_to_f16(0.01f);
      for (auto& v : blk.q) v = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
    }
    const int64_t q8_count = static_cast<int64_t>(q.size()) * 17;
    q8 = vn_dyn_tensor_create(VN_F16, 1, &q8_count, q.data());
    // NF4: codes, absmax bytes and scales of random bits, scales positive.
    const int64_t e = kK * kN, c = e / 8, a = e / 64 / 4, s = e / 64 / 256, words = c + a + s;
    std::vector<uint32_t> nf(words);
    for (auto& v : nf) v = static_cast<uint32_t>(rng());
    for (int64_t i = 0; i < s; i++) {
      const float one = 1.0f;
      std::memcpy(&nf[c + a + i], &one, 4);
    }
    nf4 = vn_dyn_tensor_create(VN_F32, 1, &words, nf.data());
  }
};

layers& data() {
  static layers d;
  return d;
}

// Runs body under a budget of `allowance` threads.
template <typename Body>
void with_allowance(benchmark::State& state, int64_t allowance, Body body) {
  if (allowance > 1 && vn_tensor_budget_begin_profile(-1, -1, allowance) != 0) {
    state.SkipWithError("budget");
    return;
  }
  body();
  if (allowance > 1) {
    state.counters["threads_used"] = static_cast<double>(vn_tensor_budget_cpu_peak());
    int64_t peaks[2];
    vn_tensor_budget_end(peaks);
  }
}

void rate(benchmark::State& state, int64_t m) {
  state.counters["GMAC/s"] = benchmark::Counter(double(m) * kK * kN * double(state.iterations()),
                                                benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// A layer call: M from range(0), allowance from range(1).
template <typename Layer>
void layer(benchmark::State& state, Layer call) {
  layers& d = data();
  const int64_t m = state.range(0);
  vn_tensor* x = m == 1 ? d.x1 : d.x64;
  with_allowance(state, state.range(1), [&] {
    for (auto _ : state) {
      vn_tensor* y = call(d, x);
      if (!y) state.SkipWithError("layer refused");
      vn_dyn_tensor_free(y);
    }
  });
  rate(state, m);
}

void BM_Int8Linear(benchmark::State& s) {
  layer(s, [](layers& d, vn_tensor* x) { return vn_dyn_tensor_int8_linear(x, d.int8, d.bias, kK, 0); });
}
void BM_Q8Linear(benchmark::State& s) {
  layer(s, [](layers& d, vn_tensor* x) { return vn_dyn_tensor_q8_linear(x, d.q8, d.bias, kK); });
}
void BM_Q8OutputRows(benchmark::State& s) {
  layer(s, [](layers& d, vn_tensor* x) { return vn_dyn_tensor_q8_output_rows(x, d.q8, d.bias, kK); });
}
void BM_Nf4Linear(benchmark::State& s) {
  layer(s, [](layers& d, vn_tensor* x) { return vn_dyn_tensor_nf4_linear(x, d.nf4, d.bias); });
}

void BM_AdamF32(benchmark::State& state) {
  const int64_t n = int64_t{1} << 24;
  vn_tensor* t[4];
  for (auto*& p : t) p = vn_dyn_tensor_create(VN_F32, 1, &n, nullptr);
  const vn_optimizer_hyper h{1e-3, 0.01, 0.9, 0.999, 1e-8, 1};
  with_allowance(state, state.range(0), [&] {
    for (auto _ : state)
      if (vn_dyn_tensor_optimizer_step(2, t[0], t[1], t[2], t[3], &h) != 0) state.SkipWithError("step refused");
  });
  for (auto* p : t) vn_dyn_tensor_free(p);
}

void BM_NumpyAdamF32(benchmark::State& state) { vn_numpy_anchor(state, "quant_numpy.py", "adam"); }

// ---- OpenBLAS ----------------------------------------------------------------

enum { kRowMajor = 101, kNoTrans = 111 };
using sgemm_fn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                          int);
using sgemv_fn = void (*)(int, int, int, int, float, const float*, int, const float*, int, float, float*, int);

void* openblas() {
  static void* lib = [] {
    setenv("OPENBLAS_NUM_THREADS", "8", 0);
    return dlopen("libopenblas.so.0", RTLD_NOW);
  }();
  return lib;
}

template <typename Fn>
Fn blas(const char* name) {
  return openblas() ? reinterpret_cast<Fn>(dlsym(openblas(), name)) : nullptr;
}

// y = x . W for M = range(0) rows (sgemv for one row) on range(1) threads.
void BM_OpenblasDense(benchmark::State& state) {
  auto gemm = blas<sgemm_fn>("cblas_sgemm");
  auto gemv = blas<sgemv_fn>("cblas_sgemv");
  auto threads = blas<void (*)(int)>("openblas_set_num_threads");
  if (!gemm || !gemv || !threads) {
    state.SkipWithError("libopenblas.so.0 not found");
    return;
  }
  threads(static_cast<int>(state.range(1)));
  layers& d = data();
  const int m = static_cast<int>(state.range(0)), k = static_cast<int>(kK), n = static_cast<int>(kN);
  const float* x = static_cast<const float*>(vn_dyn_element_base(d.x64));
  std::vector<float> out(static_cast<size_t>(m) * kN);
  for (auto _ : state) {
    if (m == 1)  // y = W^T x with W row-major [K, N]
      gemv(kRowMajor, 112, k, n, 1.0f, d.dense.data(), n, x, 1, 0.0f, out.data(), 1);
    else
      gemm(kRowMajor, kNoTrans, kNoTrans, m, n, k, 1.0f, x, k, d.dense.data(), n, 0.0f, out.data(), n);
    benchmark::ClobberMemory();
  }
  rate(state, m);
}

}  // namespace

BENCHMARK(BM_Int8Linear)->Args({64, 1})->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenblasDense)->Args({64, 1})->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Q8Linear)->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Q8OutputRows)->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Nf4Linear)->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdamF32)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NumpyAdamF32)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
