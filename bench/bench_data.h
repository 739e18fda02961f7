// Inputs of the tensor benchmarks: host tensors of reproducible random values.
#pragma once

#include <random>
#include <vector>

#include "tensor/tensor.h"

// A host f32 tensor of values drawn uniformly from [lo, hi).
inline vn_tensor* vn_bench_random_f32(std::vector<int64_t> shape, uint32_t seed, float lo, float hi) {
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  std::vector<float> v(static_cast<size_t>(n));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  for (float& x : v) x = u(rng);
  return vn_dyn_tensor_create(3, static_cast<int64_t>(shape.size()), shape.data(), v.data());
}
