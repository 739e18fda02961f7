// The matrix product's backward (gA = gY B^T and gB = A^T gY, M = N = K =
// 1024, f32) through vn_tensor_parallel_for, beside two OpenBLAS
// cblas_sgemm calls doing the same products in the same run, at 1 and 8
// threads.
//
// Goals: at least 25% of the two sgemm calls on 1 thread and 20% on 8.
// Why not more: every gradient element is one f64 sum in index order with a
// separate multiply and add, as in the forward product.
//
// One training step of an MLP (784-1024-1024-10, batch 256, f32, ReLU,
// softmax cross-entropy, Adam) through the exports a program calls
// (vn_dyn_tensor_apply, the backward plans and vn_dyn_tensor_vjp,
// vn_dyn_tensor_optimizer_step) at an allowance of 8 threads, beside the
// same step in numpy float32 on OpenBLAS with 8 threads
// (bench/autodiff_numpy.py).  Goal: at least 0.3x numpy's speed.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <vector>

#include "openblas_anchor.h"
#include "tensor/autodiff.h"
#include "tensor_numpy_anchor.h"

namespace {

constexpr int64_t kSize = 1024;

struct operands {
  std::vector<float> a, b, gy, ga, gb;
  operands() : a(kSize * kSize), b(kSize * kSize), gy(kSize * kSize), ga(kSize * kSize), gb(kSize * kSize) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int64_t i = 0; i < kSize * kSize; i++) a[i] = u(rng), b[i] = u(rng), gy[i] = u(rng);
  }
};

operands& data() {
  static operands d;
  return d;
}

void flops(benchmark::State& state) {
  state.counters["GFLOP/s"] = benchmark::Counter(4.0 * kSize * kSize * kSize * double(state.iterations()),
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void BM_LinearBackwardF32(benchmark::State& state) {
  operands& d = data();
  const int64_t allowance = state.range(0);
  if (allowance > 1 && vn_tensor_budget_begin_profile(-1, -1, allowance) != 0) {
    state.SkipWithError("budget");
    return;
  }
  vn_linear_backward_job ja{d.b.data(), VN_F32, d.gy.data(), d.ga.data(), kSize, kSize, kSize};
  vn_linear_backward_job jb{d.a.data(), VN_F32, d.gy.data(), d.gb.data(), kSize, kSize, kSize};
  for (auto _ : state) {
    vn_tensor_parallel_for(kSize, kSize * kSize * kSize, vn_dyn_linear_backward_range_f32, &ja);
    vn_tensor_parallel_for(kSize, kSize * kSize * kSize, vn_dyn_linear_backward_range_half, &jb);
    benchmark::ClobberMemory();
  }
  flops(state);
  if (allowance > 1) {
    state.counters["threads_used"] = static_cast<double>(vn_tensor_budget_cpu_peak());
    int64_t peaks[2];
    vn_tensor_budget_end(peaks);
  }
}

// ---- OpenBLAS ----------------------------------------------------------------

void BM_OpenblasTwoSgemm(benchmark::State& state) {
  const vn_bench::sgemm_fn gemm = vn_bench::openblas_sgemm(state, static_cast<int>(state.range(0)));
  if (!gemm) return;
  operands& d = data();
  const int s = static_cast<int>(kSize);
  for (auto _ : state) {
    gemm(vn_bench::kRowMajor, vn_bench::kNoTrans, vn_bench::kTrans, s, s, s, 1.0f, d.gy.data(), s, d.b.data(), s, 1.0f,
         d.ga.data(), s);
    gemm(vn_bench::kRowMajor, vn_bench::kTrans, vn_bench::kNoTrans, s, s, s, 1.0f, d.a.data(), s, d.gy.data(), s, 1.0f,
         d.gb.data(), s);
    benchmark::ClobberMemory();
  }
  flops(state);
}

// ---- One MLP training step ---------------------------------------------------

constexpr int64_t kBatch = 256;
constexpr int64_t kWidths[4] = {784, 1024, 1024, 10};

vn_tensor* uniform_tensor(std::mt19937& rng, std::initializer_list<int64_t> shape, float scale) {
  std::vector<int64_t> dims(shape);
  int64_t n = 1;
  for (int64_t e : dims) n *= e;
  std::vector<float> v(static_cast<size_t>(n));
  std::uniform_real_distribution<float> u(-scale, scale);
  for (float& x : v) x = u(rng);
  return vn_dyn_tensor_create(VN_F32, static_cast<int64_t>(dims.size()), dims.data(), v.data());
}

void* values_of(const vn_tensor* t) { return vn_dyn_tensor_tape_storage(t, 0)->data; }
void* gradient_of(const vn_tensor* t) { return vn_dyn_tensor_tape_storage(t, 1)->data; }

// The parameters (w1, b1, w2, b2, w3, b3) with their gradients and Adam's
// moments, and a batch with one-hot labels.
struct mlp {
  vn_tensor *x, *labels;
  vn_tensor* params[6];
  vn_tensor* grads[6];
  vn_tensor* updated[6];  // untracked views of the parameters: tracked tensors take no optimizer step
  vn_tensor *m[6], *v[6];
  int64_t step = 0;

  mlp() {
    std::mt19937 rng(1);
    x = uniform_tensor(rng, {kBatch, kWidths[0]}, 1);
    std::vector<float> one_hot(static_cast<size_t>(kBatch * kWidths[3]), 0);
    for (int64_t r = 0; r < kBatch; r++) one_hot[r * kWidths[3] + rng() % kWidths[3]] = 1;
    const int64_t label_shape[] = {kBatch, kWidths[3]};
    labels = vn_dyn_tensor_create(VN_F32, 2, label_shape, one_hot.data());
    for (int i = 0; i < 3; i++) {
      params[2 * i] = uniform_tensor(rng, {kWidths[i], kWidths[i + 1]}, 0.05f);
      params[2 * i + 1] = uniform_tensor(rng, {kWidths[i + 1]}, 0);
    }
    for (int i = 0; i < 6; i++) {
      vn_dyn_tensor_track_buffer(params[i]);
      grads[i] = vn_dyn_tensor_adjoint_buffer(params[i]);
      updated[i] =
          vn_dyn_tensor_share_f32(params[i]->ndim, params[i]->shape, vn_dyn_tensor_tape_storage(params[i], 0), nullptr);
      m[i] = vn_dyn_tensor_create(VN_F32, params[i]->ndim, params[i]->shape, nullptr);
      v[i] = vn_dyn_tensor_create(VN_F32, params[i]->ndim, params[i]->shape, nullptr);
    }
  }
  ~mlp() {
    for (int i = 0; i < 6; i++)
      for (vn_tensor* t : {params[i], grads[i], updated[i], m[i], v[i]}) vn_dyn_tensor_free(t);
    vn_dyn_tensor_free(x);
    vn_dyn_tensor_free(labels);
  }

  // One recorded op of the step: its output, inputs and plan.
  struct record {
    vn_tensor *out, *a, *b, *c;
    vn_vjp_plan* plan;
  };

  record run(int64_t op, vn_tensor* a, vn_tensor* b = nullptr, vn_tensor* c = nullptr) {
    vn_tensor* out = vn_dyn_tensor_apply(op, VN_F32, a, b, c);
    vn_dyn_tensor_track_buffer(out);
    return {out, a, b, c, vn_dyn_tensor_vjp_plan(op, out, a, b, c)};
  }

  static int64_t backward(const record& r, const void* g, bool a_wanted = true) {
    return vn_dyn_tensor_vjp(r.plan, values_of(r.a), r.b ? values_of(r.b) : nullptr, values_of(r.out), g,
                             a_wanted ? gradient_of(r.a) : nullptr, r.b ? gradient_of(r.b) : nullptr,
                             r.c ? gradient_of(r.c) : nullptr);
  }

  bool train_step() {
    record tape[7];
    tape[0] = run(7, x, params[0], params[1]);
    tape[1] = run(9, tape[0].out);
    tape[2] = run(7, tape[1].out, params[2], params[3]);
    tape[3] = run(9, tape[2].out);
    tape[4] = run(7, tape[3].out, params[4], params[5]);
    tape[5] = run(151, tape[4].out, labels);
    const float one = 1;
    // Backwards; the labels and the batch want no gradient.
    bool ok = vn_dyn_tensor_vjp(tape[5].plan, values_of(tape[4].out), values_of(labels), nullptr, &one,
                                gradient_of(tape[4].out), nullptr, nullptr) == 0;
    for (int i = 4; i >= 0 && ok; i--) ok = backward(tape[i], gradient_of(tape[i].out), i != 0) == 0;
    const vn_optimizer_hyper hyper{1e-3, 0, 0.9, 0.999, 1e-8, ++step};
    for (int i = 0; i < 6 && ok; i++)
      ok = vn_dyn_tensor_optimizer_step(2, updated[i], grads[i], m[i], v[i], &hyper) == 0;
    // The program clears its gradients for the next step.
    for (vn_tensor* g : grads) std::memset(values_of(g), 0, static_cast<size_t>(g->count) * 4);
    for (int i = 0; i < 6; i++) {
      vn_dyn_tensor_vjp_free(tape[i].plan);
      vn_dyn_tensor_free(tape[i].out);
    }
    return ok;
  }
};

void BM_MlpTrainingStep(benchmark::State& state) {
  if (vn_tensor_budget_begin_profile(-1, -1, 8) != 0) {
    state.SkipWithError("budget");
    return;
  }
  {
    mlp net;
    for (auto _ : state)
      if (!net.train_step()) {
        state.SkipWithError("a step failed");
        break;
      }
    state.counters["threads_used"] = static_cast<double>(vn_tensor_budget_cpu_peak());
  }
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
}

void BM_NumpyMlpTrainingStep(benchmark::State& state) { vn_numpy_anchor(state, "autodiff_numpy.py", "mlp_step"); }

}  // namespace

BENCHMARK(BM_MlpTrainingStep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NumpyMlpTrainingStep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LinearBackwardF32)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenblasTwoSgemm)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
