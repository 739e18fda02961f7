// Small tensors for the engine's tests.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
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

// Random values of every kind a kernel must keep apart: signs, zeros,
// subnormals, huge values, infinities and, unless left out, NaNs (two NaN
// operands may give either one, so some callers want them in one operand only).
inline std::vector<double> awkward_values(size_t n, uint32_t seed, bool nans = true) {
  std::mt19937_64 rng(seed);
  const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, 1e-40, -6e-8, 65504, 70000, 3.4e38, 1e300, 0.5, NAN, -NAN};
  const size_t kinds = sizeof specials / sizeof specials[0] - (nans ? 0 : 2);
  std::vector<double> v(n);
  for (size_t i = 0; i < n; i++) {
    uint64_t r = rng();
    if (r % 8 == 0)
      v[i] = specials[(r >> 8) % kinds];
    else
      v[i] =
          std::ldexp(static_cast<double>(static_cast<int64_t>(r >> 11)) / 9007199254740992.0, int((r >> 3) % 40) - 20);
  }
  return v;
}

// A buffer of `dtype` holding the values as the store rule narrows them.
inline std::vector<unsigned char> buffer_of(const std::vector<double>& v, int64_t dtype) {
  std::vector<unsigned char> b(v.size() * static_cast<size_t>(vn_tensor_dtype_size(dtype)));
  for (size_t i = 0; i < v.size(); i++) vn_tensor_store_f64(b.data(), static_cast<int64_t>(i), dtype, v[i]);
  return b;
}

// Values over many magnitudes and both signs, so that any change in the order
// of additions shows in the low bits.
template <typename T>
std::vector<T> wild(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-12, 12);
  std::vector<T> v(n);
  for (auto& x : v) x = T(std::ldexp(mant(rng), expo(rng)));
  return v;
}

inline std::vector<int8_t> wild_i8(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = int8_t(rng());
  return v;
}

// The bits of an f64, to compare NaNs and signed zeros exactly.
inline uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return b;
}

// A descriptor with the words every op reads; tests fill in the rest.
inline vn_tensor_op op_of(vn_op code, int64_t out, int64_t in0, int64_t in1, int64_t count) {
  vn_tensor_op d{};
  d.op = code;
  d.out_dtype = out;
  d.in0_dtype = in0;
  d.in1_dtype = in1;
  d.count = count;
  return d;
}

// The processor levels this machine can run, narrowest first.
inline std::vector<vn_level> levels() {
  std::vector<vn_level> v;
  for (int32_t l = VN_LEVEL_PORTABLE; l < VN_LEVEL_COUNT; l++)
    if (vn_cpu_force_level(static_cast<vn_level>(l)) == l) v.push_back(static_cast<vn_level>(l));
  vn_cpu_force_level(VN_LEVEL_AVX512);
  return v;
}

// Runs the enclosing scope at one processor level.
struct at_level {
  explicit at_level(vn_level l) { vn_cpu_force_level(l); }
  ~at_level() { vn_cpu_force_level(VN_LEVEL_AVX512); }
  at_level(const at_level&) = delete;
  at_level& operator=(const at_level&) = delete;
};

// Runs fn with a budget that allows `threads` threads (1: the calling thread only).
template <typename Fn>
void with_threads(int64_t threads, Fn fn) {
  if (threads == 1) {
    fn();
    return;
  }
  if (vn_tensor_budget_begin_profile(-1, -1, threads) != 0) std::abort();
  fn();
  int64_t peaks[2];
  vn_tensor_budget_end(peaks);
}

// The first element where two buffers of `dtype` differ in any bit, or -1.
// Where two NaNs meet in a sum, which one comes out is not fixed: with
// any_nan, two NaNs count as equal.
inline int64_t first_difference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int64_t dtype,
                                bool any_nan = false) {
  const size_t size = static_cast<size_t>(vn_tensor_dtype_size(dtype));
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i * size < a.size(); i++) {
    if (std::memcmp(a.data() + i * size, b.data() + i * size, size) == 0) continue;
    const int64_t k = static_cast<int64_t>(i);
    if (any_nan && std::isnan(vn_tensor_load_f64(a.data(), k, dtype)) &&
        std::isnan(vn_tensor_load_f64(b.data(), k, dtype)))
      continue;
    return k;
  }
  return -1;
}

}  // namespace vn_tensor_test
