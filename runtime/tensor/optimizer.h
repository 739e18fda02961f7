// The optimizers' update step: hyper-parameters prepared once per step and
// the f32 update loops.
#pragma once

#include "tensor/tensor.h"

// ---- Optimizers ------------------------------------------------------------------

struct vn_optimizer_prepared {
  double lr, wd, beta1, beta2, eps, bc1, bc2;
};

bool vn_tensor_optimizer_params(int64_t kind, bool is_f64, const vn_optimizer_hyper* hyper,
                                vn_optimizer_prepared* prepared);

// The f32 constants of one step, each rounded from the prepared ones.
struct vn_optimizer_f32 {
  float lr, wd, beta1, beta2, eps, bc1, bc2, one_minus_beta1, one_minus_beta2;
};
vn_optimizer_f32 vn_optimizer_constants_f32(const vn_optimizer_prepared& p);

// Updates elements [first, end) of dense f32 operands (v null for SGD);
// the AVX2 form does the leading multiples of eight and returns where it
// stopped.
void vn_optimizer_update_f32(int64_t kind, float* p, const float* g, float* m, float* v, int64_t first, int64_t end,
                             const vn_optimizer_f32& c);
int64_t vn_optimizer_update_f32_avx2(int64_t kind, float* p, const float* g, float* m, float* v, int64_t first,
                                     int64_t end, const vn_optimizer_f32& c);
