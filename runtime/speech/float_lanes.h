// Vectors of W floats (and W doubles) for the speech kernels (GCC vector
// extensions).  The
// kernels give each lane an output of its own, summed in the plain loop's
// order, so every width gives the same bits.
#pragma once

#include <cstdint>
#include <cstring>

namespace vn_lanes {

template <int W>
struct Lanes {
  typedef float f __attribute__((vector_size(W * sizeof(float))));
  typedef int32_t i __attribute__((vector_size(W * sizeof(int32_t))));
  typedef double d __attribute__((vector_size(W * sizeof(double))));
};

template <int W>
inline typename Lanes<W>::f splat(float v) {
  typename Lanes<W>::f r;
  for (int i = 0; i < W; i++) r[i] = v;
  return r;
}

template <int W>
inline typename Lanes<W>::f load(const float* p) {
  typename Lanes<W>::f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace vn_lanes
