// Quantised weights for the tests: q8 matrices from blocks, canonical int8
// matrices read back as blocks, and the references the layers must meet.
#pragma once

#include <random>
#include <vector>

#include "tensor/quant.h"
#include "tensor_fixtures.h"

namespace vn_tensor_test {

// A host q8 matrix holding these blocks.
inline vn_tensor* q8_tensor(const std::vector<vn_q8_block>& blocks) {
  const int64_t count = static_cast<int64_t>(blocks.size()) * 17;
  return vn_dyn_tensor_create(VN_F16, 1, &count, blocks.data());
}

// Random blocks with values in -127..127 and f16 scales of both signs
// between 2^-10 and 2^-2; with full_range every block holds a +-127 and a
// positive scale.
inline std::vector<vn_q8_block> random_q8(size_t n, uint32_t seed, bool full_range = false) {
  std::mt19937 rng(seed);
  std::vector<vn_q8_block> v(n);
  for (auto& b : v) {
    for (auto& q : b.q) q = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
    if (full_range) b.q[rng() % 32] = rng() % 2 ? 127 : -127;
    const float s = std::ldexp(1.0f + static_cast<float>(rng() % 1024) / 1024.0f, -static_cast<int>(rng() % 9) - 2);
    b.scale = vn_f32_to_f16(full_range || rng() % 2 ? s : -s);
  }
  return v;
}

inline vn_tensor* f32_tensor(dims shape, const std::vector<float>& v) {
  return vn_dyn_tensor_create(VN_F32, static_cast<int64_t>(shape.size()), shape.data(), v.data());
}

inline std::vector<float> random_f32(size_t n, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

inline const vn_int8_block* int8_blocks(const vn_tensor* t) {
  return static_cast<const vn_int8_block*>(vn_dyn_element_base(t));
}

inline uint32_t f32_bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// Frees a tensor at the end of the scope.
struct owned {
  vn_tensor* t;
  explicit owned(vn_tensor* p) : t(p) {}
  ~owned() { vn_dyn_tensor_free(t); }
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  vn_tensor* get() const { return t; }
};

}  // namespace vn_tensor_test
