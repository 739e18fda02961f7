// Convolution through the vision front end, one thread: op 152 forward and
// ops 153 / 154 gradients, f32, N 8, C = OC = 64, 56 x 56, 3 x 3, pad 1,
// stride 1.  The anchor in the same run is im2col with OpenBLAS's sgemm
// (Debian's libopenblas0-pthread, OPENBLAS_NUM_THREADS=1, its own kernel
// choice, named in the row's label), col2im included
// for the input gradient.  The kernels may not fuse multiply and add nor
// reorder sums; goals: forward 0.5x the anchor, gradients 0.4x.
#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vnrt/tensor.h"

namespace {

constexpr int kN = 8, kC = 64, kOC = 64, kH = 56, kW = 56, kK = 3, kPad = 1;
// A 3 x 3 kernel with pad 1 and stride 1 keeps the 56 x 56 size, so kP is 3136. Other values of kK
// or kPad would break this equality.
constexpr int kP = kH * kW;  // output positions per item (stride 1, pad 1)
// Weights per output channel, 64 * 9 = 576, which is also the row count of the im2col matrix.
constexpr int kRows = kC * kK * kK;

std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

void flops(benchmark::State& state) {
  // Each of the kOC * kP outputs of an item takes kRows multiply-add pairs, padded positions
  // included, so one iteration counts 2 * 8 * 64 * 3136 * 576, about 1.85e9 operations. The two
  // gradients pair the same elements, so one formula serves all rows; the im2col and col2im work
  // is not counted.
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kN * kOC * kP * kRows * double(state.iterations()),
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// Owns the three tensors for one benchmark run. The gradient operand, up, has the shape of the
// forward output.
struct operands {
  vn_tensor *x, *w, *up;
  operands() {
    const int64_t xs[4] = {kN, kC, kH, kW}, ws[4] = {kOC, kC, kK, kK}, ys[4] = {kN, kOC, kH, kW};
    x = vn_dyn_tensor_create(3, 4, xs, random_values(size_t(kN) * kC * kP, 1).data());
    w = vn_dyn_tensor_create(3, 4, ws, random_values(size_t(kOC) * kRows, 2).data());
    up = vn_dyn_tensor_create(3, 4, ys, random_values(size_t(kN) * kOC * kP, 3).data());
  }
  ~operands() {
    vn_dyn_tensor_free(x);
    vn_dyn_tensor_free(w);
    vn_dyn_tensor_free(up);
  }
};

// Operands are built before the timed loop, while creating and freeing each result falls inside
// it. Only the gradient ops receive the upstream tensor.
void vision(benchmark::State& state, int64_t op) {
  operands o;
  for (auto _ : state) {
    vn_tensor* r = vn_dyn_tensor_vision(op, o.x, o.w, op == 152 ? nullptr : o.up, kPad, 1, 0);
    if (!r) {
      state.SkipWithError("vision op failed");
      return;
    }
    benchmark::DoNotOptimize(r);
    vn_dyn_tensor_free(r);
  }
  flops(state);
}

void BM_vision_forward(benchmark::State& state) { vision(state, 152); }
void BM_vision_grad_input(benchmark::State& state) { vision(state, 153); }
void BM_vision_grad_weight(benchmark::State& state) { vision(state, 154); }
BENCHMARK(BM_vision_forward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vision_grad_input)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vision_grad_weight)->Unit(benchmark::kMillisecond);

// ---- The anchor: im2col and cblas_sgemm ------------------------------------

enum { kRowMajor = 101, kNoTrans = 111, kTrans = 112 };
using sgemm_fn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                          int);

// Loaded after our rows have run, without the machine's OPENBLAS_CORETYPE
// and OPENBLAS_L2_SIZE, which hold 0.3.21 to its Haswell kernels.
sgemm_fn sgemm() {
  // The static initializer runs once, so a failed load is remembered as null too. The environment
  // is set before dlopen because OpenBLAS reads it while loading, and the handle stays open to
  // keep the returned pointer valid.
  static sgemm_fn fn = [] {
    unsetenv("OPENBLAS_CORETYPE");
    unsetenv("OPENBLAS_L2_SIZE");
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    void* h = dlopen("libopenblas.so.0", RTLD_NOW);
    if (!h) return sgemm_fn{};
    if (auto set = reinterpret_cast<void (*)(int)>(dlsym(h, "openblas_set_num_threads"))) set(1);
    return reinterpret_cast<sgemm_fn>(dlsym(h, "cblas_sgemm"));
  }();
  return fn;
}

// col[(c, kh, kw)][(oh, ow)] of one item.
void im2col(const float* x, float* col) {
  for (int c = 0; c < kC; c++)
    for (int kh = 0; kh < kK; kh++)
      for (int kw = 0; kw < kK; kw++) {
        // Row for c = 1, kh = 2, kw = 0 is (1 * 3 + 2) * 3 + 0 = 15, starting at 15 * kP.
        float* row = col + ((c * kK + kh) * kK + kw) * kP;
        for (int oh = 0; oh < kH; oh++) {
          const int ih = oh + kh - kPad;
          for (int ow = 0; ow < kW; ow++) {
            const int iw = ow + kw - kPad;
            // Positions in the padding become zero: oh = 0 with kh = 0 gives ih = -1. Every
            // element is written, so col can be reused without clearing.
            row[oh * kW + ow] = ih >= 0 && ih < kH && iw >= 0 && iw < kW ? x[(c * kH + ih) * kW + iw] : 0.0f;
          }
        }
      }
}

// The transpose of im2col: overlapping windows add into the same pixel, nine times for an interior
// one and four for a corner. The caller must zero gx first.
void col2im(const float* col, float* gx) {
  for (int c = 0; c < kC; c++)
    for (int kh = 0; kh < kK; kh++)
      for (int kw = 0; kw < kK; kw++) {
        const float* row = col + ((c * kK + kh) * kK + kw) * kP;
        for (int oh = 0; oh < kH; oh++) {
          const int ih = oh + kh - kPad;
          if (ih < 0 || ih >= kH) continue;
          for (int ow = 0; ow < kW; ow++) {
            const int iw = ow + kw - kPad;
            if (iw >= 0 && iw < kW) gx[(c * kH + ih) * kW + iw] += row[oh * kW + ow];
          }
        }
      }
}

enum class anchor { forward, grad_input, grad_weight };

void openblas(benchmark::State& state, anchor what) {
  sgemm_fn gemm = sgemm();
  if (!gemm) {
    state.SkipWithError("libopenblas.so.0 not found");
    return;
  }
  // RTLD_NOLOAD only finds the copy sgemm() already loaded; dlclose drops just this extra
  // reference.
  if (void* h = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD)) {
    if (auto core = reinterpret_cast<const char* (*)()>(dlsym(h, "openblas_get_corename")))
      state.SetLabel(std::string("openblas core=") + core() + " threads=1");
    dlclose(h);
  }
  // Same seeds and sizes as in operands, so both sides compute on equal values.
  const auto x = random_values(size_t(kN) * kC * kP, 1), w = random_values(size_t(kOC) * kRows, 2);
  const auto up = random_values(size_t(kN) * kOC * kP, 3);
  // col holds one item and is reused. out serves as forward output (kOC channels) and as input
  // gradient (kC channels), which relies on the two being equal.
  std::vector<float> col(size_t(kRows) * kP), out(size_t(kN) * kC * kP), gw(size_t(kOC) * kRows);
  for (auto _ : state) {
    for (int n = 0; n < kN; n++) {
      const float* gy = up.data() + size_t(n) * kOC * kP;
      switch (what) {
        case anchor::forward:
          im2col(x.data() + size_t(n) * kC * kP, col.data());
          // Weights (64 x 576) times col (576 x 3136) give the item's 64 x 3136 output; beta 0
          // overwrites the last iteration's.
          gemm(kRowMajor, kNoTrans, kNoTrans, kOC, kP, kRows, 1, w.data(), kRows, col.data(), kP, 0,
               out.data() + size_t(n) * kOC * kP, kP);
          break;
        case anchor::grad_input: {
          // Transposed weights (576 x 64) times the upstream gradient (64 x 3136) give the columns
          // that col2im folds back into the image.
          gemm(kRowMajor, kTrans, kNoTrans, kRows, kP, kOC, 1, w.data(), kRows, gy, kP, 0, col.data(), kP);
          float* gx = out.data() + size_t(n) * kC * kP;
          std::fill(gx, gx + size_t(kC) * kP, 0.0f);
          col2im(col.data(), gx);
          break;
        }
        case anchor::grad_weight:
          im2col(x.data() + size_t(n) * kC * kP, col.data());
          // The weight gradient sums over the batch: beta 0 on the first item discards the
          // previous iteration's total, beta 1 then accumulates.
          gemm(kRowMajor, kNoTrans, kTrans, kOC, kRows, kP, 1, gy, kP, col.data(), kP, n == 0 ? 0 : 1, gw.data(),
               kRows);
          break;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(gw.data());
  }
  flops(state);
}

void BM_openblas_im2col_forward(benchmark::State& state) { openblas(state, anchor::forward); }
void BM_openblas_grad_input_col2im(benchmark::State& state) { openblas(state, anchor::grad_input); }
void BM_openblas_im2col_grad_weight(benchmark::State& state) { openblas(state, anchor::grad_weight); }
// Registered after the vision rows, which by default run first, so OpenBLAS is loaded only once
// they are done.
BENCHMARK(BM_openblas_im2col_forward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openblas_grad_input_col2im)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openblas_im2col_grad_weight)->Unit(benchmark::kMillisecond);

}  // namespace
