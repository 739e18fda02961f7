// The Adam update of the speech network, for vectors of W parameters: each
// lane takes the plain loop's operations in its order and precision (the
// moments in single precision, the step in double), so every width gives the
// same bits.  Included by the portable file and by the AVX2 file, which is
// built with -mavx2 and brings its own square root.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "speech/float_lanes.h"

namespace vn_adam {

using vn_lanes::Lanes;

// Each lane's square root in place, correctly rounded (defined by each
// width's file with sqrt_chunks).
template <int W>
void sqrt_lanes(typename Lanes<W>::d& x);

// Applies root, an instruction on a register of C, to every chunk of x.
template <typename C, int W, typename Root>
inline void sqrt_chunks(typename Lanes<W>::d& x, Root root) {
  C chunk[sizeof x / sizeof(C)];
  std::memcpy(chunk, &x, sizeof x);
  for (C& c : chunk) c = root(c);
  std::memcpy(&x, chunk, sizeof x);
}

struct Step {
  float clip;     // global-norm factor
  double rate;    // learning rate
  double c1, c2;  // bias corrections of this step
};

inline void one(float* p, float* m, float* v, float grad, const Step& s) {
  const float g = s.clip * grad;
  *m = 0.9f * *m + 0.1f * g;
  *v = 0.999f * *v + (0.001f * g) * g;
  const double d = ((static_cast<double>(*m) / s.c1) * s.rate) / (std::sqrt(static_cast<double>(*v) / s.c2) + 1e-8);
  *p = *p - static_cast<float>(d);
}

template <int W>
void update(float* p, float* m, float* v, const float* grad, uint64_t count, const Step& s) {
  using F = typename Lanes<W>::f;
  using D = typename Lanes<W>::d;
  uint64_t i = 0;
  for (; i + W <= count; i += W) {
    F g, mv, vv, pv;
    std::memcpy(&g, grad + i, sizeof g);
    std::memcpy(&mv, m + i, sizeof mv);
    std::memcpy(&vv, v + i, sizeof vv);
    std::memcpy(&pv, p + i, sizeof pv);
    g = s.clip * g;
    mv = 0.9f * mv + 0.1f * g;
    vv = 0.999f * vv + (0.001f * g) * g;
    const D md = __builtin_convertvector(mv, D), vd = __builtin_convertvector(vv, D);
    D root = vd / s.c2;
    sqrt_lanes<W>(root);
    const D d = ((md / s.c1) * s.rate) / (root + 1e-8);
    pv = pv - __builtin_convertvector(d, F);
    std::memcpy(m + i, &mv, sizeof mv);
    std::memcpy(v + i, &vv, sizeof vv);
    std::memcpy(p + i, &pv, sizeof pv);
  }
  for (; i < count; i++) one(p + i, m + i, v + i, grad[i], s);
}

}  // namespace vn_adam

// The Adam update at one processor level.
struct vn_adam_kernels {
  void (*update)(float* p, float* m, float* v, const float* grad, uint64_t count, const vn_adam::Step& s);
};

extern const vn_adam_kernels vn_adam_kernels_portable;  // four parameters per pass
extern const vn_adam_kernels vn_adam_kernels_avx2;      // eight, built with -mavx2

// The set of the processor level in force (AVX-512 uses the AVX2 set).
const vn_adam_kernels& vn_adam_kernels_active();
