// Four-lane vectors of doubles and 64-bit integers in the caller's memory,
// with no alignment required.  Integer lanes wrap.
#include <cstring>

#include "core/core.h"

namespace {

struct add_op {
  double operator()(double x, double y) const { return x + y; }
  uint64_t operator()(uint64_t x, uint64_t y) const { return x + y; }
};
struct sub_op {
  double operator()(double x, double y) const { return x - y; }
};
struct mul_op {
  double operator()(double x, double y) const { return x * y; }
  uint64_t operator()(uint64_t x, uint64_t y) const { return x * y; }
};

// Lane i of each operand lies at base + i * stride * 8 bytes.
template <typename T, typename Op>
int64_t lanes(void* out, const void* a, const void* b, int64_t stride, Op op) {
  if (!out || !a || !b) return -1;
  uintptr_t step = static_cast<uintptr_t>(stride) * 8;
  T x[4], y[4], r[4];
  for (uintptr_t i = 0; i < 4; i++) {
    std::memcpy(&x[i], reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(a) + i * step), 8);
    std::memcpy(&y[i], reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(b) + i * step), 8);
  }
  for (int i = 0; i < 4; i++) r[i] = op(x[i], y[i]);
  for (uintptr_t i = 0; i < 4; i++) std::memcpy(reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(out) + i * step), &r[i], 8);
  return 0;
}

}  // namespace

VN_API int64_t vn_simd_v4f_add(double* out, const double* a, const double* b) { return lanes<double>(out, a, b, 1, add_op{}); }
VN_API int64_t vn_simd_v4f_sub(double* out, const double* a, const double* b) { return lanes<double>(out, a, b, 1, sub_op{}); }
VN_API int64_t vn_simd_v4f_mul(double* out, const double* a, const double* b) { return lanes<double>(out, a, b, 1, mul_op{}); }
VN_API int64_t vn_simd_v4i_add(int64_t* out, const int64_t* a, const int64_t* b) { return lanes<uint64_t>(out, a, b, 1, add_op{}); }
VN_API int64_t vn_simd_v4i_mul(int64_t* out, const int64_t* a, const int64_t* b) { return lanes<uint64_t>(out, a, b, 1, mul_op{}); }

VN_API int64_t vn_simd_v4f_add_strided(double* out, const double* a, const double* b, int64_t stride) {
  return lanes<double>(out, a, b, stride, add_op{});
}
VN_API int64_t vn_simd_v4f_sub_strided(double* out, const double* a, const double* b, int64_t stride) {
  return lanes<double>(out, a, b, stride, sub_op{});
}
VN_API int64_t vn_simd_v4f_mul_strided(double* out, const double* a, const double* b, int64_t stride) {
  return lanes<double>(out, a, b, stride, mul_op{});
}
VN_API int64_t vn_simd_v4i_add_strided(int64_t* out, const int64_t* a, const int64_t* b, int64_t stride) {
  return lanes<uint64_t>(out, a, b, stride, add_op{});
}
VN_API int64_t vn_simd_v4i_mul_strided(int64_t* out, const int64_t* a, const int64_t* b, int64_t stride) {
  return lanes<uint64_t>(out, a, b, stride, mul_op{});
}

// Loads and stores are one copy of 32 bytes.
VN_API int64_t vn_simd_v4f_load(void* destination, const void* source) {
  if (!destination || !source) return -1;
  std::memmove(destination, source, 32);
  return 0;
}
VN_API int64_t vn_simd_v4f_store(void* destination, const void* source) __attribute__((alias("vn_simd_v4f_load")));
VN_API int64_t vn_simd_v4i_load(void* destination, const void* source) __attribute__((alias("vn_simd_v4f_load")));
VN_API int64_t vn_simd_v4i_store(void* destination, const void* source) __attribute__((alias("vn_simd_v4f_load")));

// The sum has a fixed order so that every build gives the same bits; the
// result is the double's bit pattern (all ones, a NaN, for a null operand).
VN_API int64_t vn_simd_v4f_dot(const double* a, const double* b) {
  if (!a || !b) return -1;
  double x[4], y[4];
  std::memcpy(x, a, 32);
  std::memcpy(y, b, 32);
  double sum = ((x[1] * y[1] + x[0] * y[0]) + x[2] * y[2]) + x[3] * y[3];
  int64_t bits;
  std::memcpy(&bits, &sum, 8);
  return bits;
}
