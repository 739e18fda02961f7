// Small tensors for the engine's tests.
#pragma once

#include <vector>

#include "tensor/tensor.h"

namespace vn_tensor_test {

using dims = std::vector<int64_t>;

// A host f32 tensor holding 0, 1, 2 ... in row-major order.
inline vn_tensor* iota_f32(dims shape) {
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) v[i] = static_cast<float>(i);
  return vn_dyn_tensor_create(3, static_cast<int64_t>(shape.size()), shape.data(), v.data());
}

// The elements of a host f32 view in row-major order.
inline std::vector<float> host_values(const vn_tensor* t) {
  std::vector<float> out(static_cast<size_t>(t->count));
  vn_dyn_gather_host(out.data(), t);
  return out;
}

}  // namespace vn_tensor_test
