// Recorded ops for the backward-pass tests: an op run forward through its
// front end, its plan, dense sources and gradient buffers, and the loss
// L = sum(g x out) whose central differences check the gradients.
#pragma once

#include <gtest/gtest.h>
#include <vector>

#include "tensor/tensor.h"
#include "tensor_fixtures.h"

namespace vn_tensor_test {

// The forward of one op over up to three inputs (null when absent),
// giving a result of out_dtype where the front end takes one.
using forward_fn = vn_tensor* (*)(int64_t out_dtype, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c);

struct operand {
  dims shape;
  std::vector<double> values;
};

inline int64_t count_of(const dims& shape) {
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  return n;
}

inline vn_tensor* tensor_of(const operand& o, int64_t dtype) {
  const std::vector<unsigned char> b = buffer_of(o.values, dtype);
  return vn_dyn_tensor_create(dtype, static_cast<int64_t>(o.shape.size()), o.shape.data(), b.data());
}

// The dense elements of a host tensor widened to f64.
inline std::vector<double> values_f64(const vn_tensor* t) {
  std::vector<unsigned char> raw(static_cast<size_t>(t->count * vn_tensor_dtype_size(t->dtype)) + 1);
  vn_dyn_gather_host(raw.data(), t);
  std::vector<double> v(static_cast<size_t>(t->count));
  for (int64_t i = 0; i < t->count; i++) v[i] = vn_tensor_load_f64(raw.data(), i, t->dtype);
  return v;
}

// Uniform values in [lo, hi), away from the kinks of ReLU and friends.
inline std::vector<double> uniform(size_t n, uint32_t seed, double lo = -1, double hi = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> v(n);
  for (auto& x : v) {
    x = d(rng);
    if (std::fabs(x) < 0.02) x += 0.05;
  }
  return v;
}

// Host buffers of a backward call: sources in their dtypes, the out values
// and gradient, and zeroed gradients (f32, or f64 for an f64 operand).
struct vjp_buffers {
  std::vector<unsigned char> src[3], y;
  std::vector<unsigned char> g;
  std::vector<unsigned char> grad[3];

  const void* source(int i) const { return src[i].empty() ? nullptr : src[i].data(); }
  void* gradient(int i) { return grad[i].empty() ? nullptr : grad[i].data(); }
  double grad_at(int i, int64_t j, int64_t dtype) const {
    return vn_tensor_load_f64(grad[i].data(), j, dtype == VN_F64 ? VN_F64 : VN_F32);
  }
};

// Dense sources of the inputs, the output's values and gradient (f32, or f64
// for an f64 out) taken from `g`, and zeroed gradients for those `wanted`.
inline vjp_buffers buffers_for(const vn_tensor* out, const vn_tensor* const in[3], const std::vector<double>& g,
                               const bool wanted[3]) {
  vjp_buffers b;
  for (int i = 0; i < 3; i++) {
    if (!in[i]) continue;
    b.src[i] = buffer_of(values_f64(in[i]), in[i]->dtype);
    if (wanted[i]) b.grad[i].assign(static_cast<size_t>(in[i]->count * (in[i]->dtype == VN_F64 ? 8 : 4)) + 1, 0);
  }
  b.y = buffer_of(values_f64(out), out->dtype);
  b.g = buffer_of(g, out->dtype == VN_F64 ? VN_F64 : VN_F32);
  return b;
}

inline int64_t run_vjp(const vn_vjp_plan* p, vjp_buffers& b) {
  return vn_dyn_tensor_vjp_with_third(p, b.source(0), b.source(1), b.source(2), b.y.data(), b.g.data(), b.gradient(0),
                                      b.gradient(1), b.gradient(2));
}

}  // namespace vn_tensor_test
