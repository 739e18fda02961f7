// The velt_ai_ row kernels: argument checks, the element-by-element paths for
// overlapping arrays, and the portable fast paths.
#include "tensor/row_kernels.h"

#include <cmath>
#include <cstdint>

#include "vnrt/tensor.h"

namespace {

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kLimitF32 = (int64_t{1} << 62) - 1;
constexpr int64_t kLimitF64 = (int64_t{1} << 61) - 1;

// M, N and K whose pairwise products (and byte sizes) stay representable.
// The int8 product checks N itself in place of N * K.
bool matmul_extents_ok(int64_t m, int64_t n, int64_t k, int64_t limit, bool n_alone) {
  if (m < 1 || n < 1 || k < 1) return false;
  if (kMax / n < m || kMax / k < m || kMax / n < k) return false;
  return m * n <= limit && m * k <= limit && (n_alone ? n : n * k) <= limit;
}

bool row_extents_ok(int64_t rows, int64_t cols, int64_t limit) {
  if (rows < 1 || cols < 1) return false;
  return kMax / cols >= rows && rows * cols <= limit && cols <= limit;
}

// Byte ranges [p, p + bytes) meet.  Sizes come from checked extents or, for
// the elementwise kernels, are computed wide so that no count wraps.
bool overlaps(const void* p, unsigned __int128 pbytes, const void* q, unsigned __int128 qbytes) {
  auto a = static_cast<unsigned __int128>(reinterpret_cast<uintptr_t>(p));
  auto b = static_cast<unsigned __int128>(reinterpret_cast<uintptr_t>(q));
  return a < b + qbytes && b < a + pbytes;
}

unsigned __int128 bytes(int64_t count, int64_t size) {
  return static_cast<unsigned __int128>(count) * static_cast<unsigned __int128>(size);
}

// ---- Portable fast paths ----------------------------------------------------

void vec_add_portable(float* out, const float* a, const float* b, int64_t n) {
  for (int64_t i = 0; i < n; i++) out[i] = a[i] + b[i];
}

void vec_mul_portable(float* out, const float* a, const float* b, int64_t n) {
  for (int64_t i = 0; i < n; i++) out[i] = a[i] * b[i];
}

void vec_axpy_portable(float* out, const float* y, const float* x, float alpha, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    float p = alpha * x[i];
    out[i] = p + y[i];
  }
}

// The first factor of each term: B's element, or for the int8 product that
// element widened and times its column scale.
template <typename T>
struct PlainB {
  const T* b;
  int64_t n;
  T operator()(int64_t p, int64_t j) const { return b[p * n + j]; }
};

struct ScaledI8B {
  const int8_t* b;
  const double* scale;
  int64_t n;
  double operator()(int64_t p, int64_t j) const { return double(b[p * n + j]) * vn_i8_column_scale(scale, j); }
};

// Each output row in blocks of 32 columns: a block's accumulators take the
// products of k = 0, 1, ... in turn, then the block is copied out.
constexpr int64_t kBlock = 32;

template <typename T, typename BAt>
void matmul_blocked(T* out, const T* a, int64_t m, int64_t n, int64_t k, BAt b_at) {
  T acc[kBlock];
  for (int64_t i = 0; i < m; i++) {
    for (int64_t j0 = 0; j0 < n; j0 += kBlock) {
      int64_t w = n - j0 < kBlock ? n - j0 : kBlock;
      for (int64_t j = 0; j < w; j++) acc[j] = 0;
      for (int64_t p = 0; p < k; p++) {
        T av = a[i * k + p];
        for (int64_t j = 0; j < w; j++) {
          T t = b_at(p, j0 + j) * av;
          acc[j] = acc[j] + t;
        }
      }
      for (int64_t j = 0; j < w; j++) out[i * n + j0 + j] = acc[j];
    }
  }
}

void matmul_f32_portable(float* out, const float* a, const float* b, int64_t m, int64_t n, int64_t k) {
  matmul_blocked(out, a, m, n, k, PlainB<float>{b, n});
}

void matmul_f64_portable(double* out, const double* a, const double* b, int64_t m, int64_t n, int64_t k) {
  matmul_blocked(out, a, m, n, k, PlainB<double>{b, n});
}

void matmul_i8_f64_portable(double* out, const double* a, const int8_t* b, const double* scale, int64_t m, int64_t n,
                            int64_t k) {
  matmul_blocked(out, a, m, n, k, ScaledI8B{b, scale, n});
}

// ---- Element-by-element paths -----------------------------------------------
// Used when the output overlaps an input: each element is finished and stored
// before the next one reads the arrays, in row order.

template <typename T, typename BAt>
void matmul_elementwise(T* out, const T* a, int64_t m, int64_t n, int64_t k, BAt b_at) {
  for (int64_t i = 0; i < m; i++) {
    for (int64_t j = 0; j < n; j++) {
      T acc = 0;
      for (int64_t p = 0; p < k; p++) {
        T t = b_at(p, j) * a[i * k + p];
        acc = acc + t;
      }
      out[i * n + j] = acc;
    }
  }
}

// Overlapping arrays: each element is read after every earlier one is stored.
template <typename Op>
void elementwise_in_order(float* out, const float* a, const float* b, int64_t n, Op op) {
  for (int64_t i = 0; i < n; i++) out[i] = op(a[i], b[i]);
}

// Each row: s = sum of x[j]^2 in order, m = s / cols + eps, then x[j] times
// the inverse root (times weight[j]).  A row is read whole before it is
// written, so out may equal x.
template <typename T, typename InvRoot>
void rmsnorm_rows(T* out, const T* x, const T* weight, int64_t rows, int64_t cols, T eps, InvRoot inv_root) {
  for (int64_t r = 0; r < rows; r++) {
    const T* xr = x + r * cols;
    T* outr = out + r * cols;
    T s = 0;
    for (int64_t j = 0; j < cols; j++) {
      T t = xr[j] * xr[j];
      s = s + t;
    }
    T inv = inv_root(s / T(cols) + eps);
    for (int64_t j = 0; j < cols; j++) {
      T v = xr[j] * inv;
      outr[j] = weight ? v * weight[j] : v;
    }
  }
}

}  // namespace

const vn_row_kernels vn_row_kernels_portable = {
    vec_add_portable,    vec_mul_portable,    vec_axpy_portable,
    matmul_f32_portable, matmul_f64_portable, matmul_i8_f64_portable,
};

const vn_row_kernels& vn_row_kernels_active() {
  static constexpr const vn_row_kernels* kByLevel[VN_LEVEL_COUNT] = {&vn_row_kernels_portable, &vn_row_kernels_avx2,
                                                                     &vn_row_kernels_avx512};
  return *kByLevel[vn_cpu_level()];
}

// ---- Exports ----------------------------------------------------------------

VN_API int64_t velt_ai_dot_f32(const float* a, const float* b, int64_t n, float* out) {
  if (!a || !b || !out || n < 1) return -1;
  float acc = 0.0f;
  for (int64_t i = 0; i < n; i++) {
    float t = a[i] * b[i];
    acc = acc + t;
  }
  out[0] = acc;
  return 0;
}

VN_API int64_t velt_ai_matmul_f32(float* out, const float* a, const float* b, int64_t m, int64_t n, int64_t k) {
  if (!out || !a || !b || !matmul_extents_ok(m, n, k, kLimitF32, false)) return -1;
  auto ob = bytes(m * n, 4);
  if (overlaps(out, ob, a, bytes(m * k, 4)) || overlaps(out, ob, b, bytes(n * k, 4)))
    matmul_elementwise(out, a, m, n, k, PlainB<float>{b, n});
  else
    vn_row_kernels_active().matmul_f32(out, a, b, m, n, k);
  return 0;
}

VN_API int64_t velt_ai_matmul_f64(double* out, const double* a, const double* b, int64_t m, int64_t n, int64_t k) {
  if (!out || !a || !b || !matmul_extents_ok(m, n, k, kLimitF64, false)) return -1;
  auto ob = bytes(m * n, 8);
  if (n <= 3 || overlaps(out, ob, a, bytes(m * k, 8)) || overlaps(out, ob, b, bytes(n * k, 8)))
    matmul_elementwise(out, a, m, n, k, PlainB<double>{b, n});
  else
    vn_row_kernels_active().matmul_f64(out, a, b, m, n, k);
  return 0;
}

VN_API int64_t velt_ai_matmul_i8_f64(double* out, const double* a, const int8_t* b, const double* scale, int64_t m,
                                     int64_t n, int64_t k) {
  if (!out || !a || !b || !matmul_extents_ok(m, n, k, kLimitF64, true)) return -1;
  auto ob = bytes(m * n, 8);
  if (overlaps(out, ob, a, bytes(m * k, 8)) || overlaps(out, ob, b, bytes(n * k, 1)) ||
      (scale && overlaps(out, ob, scale, bytes(n, 8))))
    matmul_elementwise(out, a, m, n, k, ScaledI8B{b, scale, n});
  else
    vn_row_kernels_active().matmul_i8_f64(out, a, b, scale, m, n, k);
  return 0;
}

VN_API int64_t velt_ai_rmsnorm_rows_f32(float* out, const float* x, const float* weight, int64_t rows, int64_t cols,
                                        float eps) {
  if (!out || !x || !row_extents_ok(rows, cols, kLimitF32)) return -1;
  // The inverse root rounded once from double: correctly rounded for every
  // single-precision m (checked over all of [1, 4), which scaling by powers
  // of 4 maps onto every other m).
  rmsnorm_rows(out, x, weight, rows, cols, eps > 0.0f ? eps : 1e-5f,
               [](float m) { return m > 0.0f || m != m ? float(1.0 / std::sqrt(double(m))) : 0.0f; });
  return 0;
}

VN_API int64_t velt_ai_rmsnorm_rows_f64(double* out, const double* x, const double* weight, int64_t rows, int64_t cols,
                                        double eps) {
  if (!out || !x || !row_extents_ok(rows, cols, kLimitF64)) return -1;
  rmsnorm_rows(out, x, weight, rows, cols, eps > 0.0 ? eps : 1e-5, [](double m) { return 1.0 / std::sqrt(m); });
  return 0;
}

VN_API int64_t velt_ai_rope_f64(double* q, double* k, int64_t position, int64_t dim, double base) {
  if (!q || !k || dim < 1 || dim % 2 != 0) return -1;
  if (position == 0) return 0;
  if (!(base > 1.0)) base = 10000.0;
  double neg_log_base = -std::log(base);
  for (int64_t i = 0; i + 1 < dim; i += 2) {
    double angle = double(position) * std::exp((double(i) / double(dim)) * neg_log_base);
    double c = std::cos(angle), s = std::sin(angle);
    double q0 = q[i], q1 = q[i + 1];
    q[i] = q0 * c - q1 * s;
    q[i + 1] = q0 * s + q1 * c;
    double k0 = k[i], k1 = k[i + 1];
    k[i] = k0 * c - k1 * s;
    k[i + 1] = k0 * s + k1 * c;
  }
  return 0;
}

VN_API int64_t velt_ai_softmax_rows_f64(double* out, const double* x, int64_t rows, int64_t cols) {
  if (!out || !x || !row_extents_ok(rows, cols, kLimitF64)) return -1;
  for (int64_t r = 0; r < rows; r++) {
    const double* xr = x + r * cols;
    double* outr = out + r * cols;
    double max = xr[0];
    for (int64_t j = 1; j < cols; j++)
      if (xr[j] > max) max = xr[j];
    double sum = 0.0;
    for (int64_t j = 0; j < cols; j++) {
      double e = std::exp(xr[j] - max);
      outr[j] = e;
      sum = sum + e;
    }
    if (!(sum > 0.0)) {
      double u = 1.0 / double(cols);
      for (int64_t j = 0; j < cols; j++) outr[j] = u;
    } else {
      double inv = 1.0 / sum;
      for (int64_t j = 0; j < cols; j++) outr[j] = outr[j] * inv;
    }
  }
  return 0;
}

VN_API int64_t velt_ai_vec_add_f32(float* out, const float* a, const float* b, int64_t n) {
  if (!out || !a || !b || n < 1) return -1;
  if (overlaps(out, bytes(n, 4), a, bytes(n, 4)) || overlaps(out, bytes(n, 4), b, bytes(n, 4)))
    elementwise_in_order(out, a, b, n, [](float u, float v) { return u + v; });
  else
    vn_row_kernels_active().vec_add_f32(out, a, b, n);
  return 0;
}

VN_API int64_t velt_ai_vec_mul_f32(float* out, const float* a, const float* b, int64_t n) {
  if (!out || !a || !b || n < 1) return -1;
  if (overlaps(out, bytes(n, 4), a, bytes(n, 4)) || overlaps(out, bytes(n, 4), b, bytes(n, 4)))
    elementwise_in_order(out, a, b, n, [](float u, float v) { return u * v; });
  else
    vn_row_kernels_active().vec_mul_f32(out, a, b, n);
  return 0;
}

VN_API int64_t velt_ai_vec_axpy_f32(float* out, const float* y, const float* x, float alpha, int64_t n) {
  if (!out || !y || !x || n < 1) return -1;
  if (n < 16 || overlaps(out, bytes(n, 4), y, bytes(n, 4)) || overlaps(out, bytes(n, 4), x, bytes(n, 4)))
    elementwise_in_order(out, y, x, n, [alpha](float yi, float xi) {
      float p = alpha * xi;
      return p + yi;
    });
  else
    vn_row_kernels_active().vec_axpy_f32(out, y, x, alpha, n);
  return 0;
}
