// AVX2 forms of the softmax backward: products and outputs four at a time,
// every dot still taking its terms one by one in index order, so the
// results are the scalar loops' bits (built with -mavx2 only).
#include "tensor/lanes_avx2.h"
#include "tensor/reduce.h"

namespace {

// dot + p[0] + p[1] + p[2] + p[3], in that order.
inline double add_in_order(double dot, __m256d p) {
  alignas(32) double t[4];
  _mm256_store_pd(t, p);
  dot = dot + t[0];
  dot = dot + t[1];
  dot = dot + t[2];
  return dot + t[3];
}

// The dot over the entries whose y is not 0.  A skipped entry adds +0,
// which leaves the sum as it is: a sum started at +0 is never -0.
double live_dot(const void* y, const void* g, int64_t first, int64_t end, int64_t y_dtype, int64_t g_dtype) {
  double dot = 0;
  int64_t i = first;
  for (; i + 4 <= end; i += 4) {
    const __m256d yv = vn_load4(y, i, y_dtype);
    dot = add_in_order(dot, _mm256_and_pd(vn_nonzero4(yv), _mm256_mul_pd(yv, vn_load4(g, i, g_dtype))));
  }
  for (; i < end; i++) {
    const double yi = vn_tensor_load_f64(y, i, y_dtype);
    if (yi != 0) dot = dot + yi * vn_tensor_load_f64(g, i, g_dtype);
  }
  return dot;
}

// The plain dot of a contiguous f64 vector, no entry skipped.
double plain_dot(const double* y, const double* g, int64_t valid) {
  double dot = 0;
  int64_t k = 0;
  for (; k + 4 <= valid; k += 4) dot = add_in_order(dot, _mm256_mul_pd(_mm256_loadu_pd(y + k), _mm256_loadu_pd(g + k)));
  for (; k < valid; k++) dot = dot + y[k] * g[k];
  return dot;
}

// Four neighbouring vectors at once, each lane with its own dot in k order.
void four_vectors(double* out, const double* y, const double* g, int64_t valid, int64_t stride) {
  __m256d dot = _mm256_setzero_pd();
  for (int64_t k = 0; k < valid; k++)
    dot = _mm256_add_pd(dot, _mm256_mul_pd(_mm256_loadu_pd(y + k * stride), _mm256_loadu_pd(g + k * stride)));
  for (int64_t k = 0; k < valid; k++) {
    const __m256d r =
        _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(g + k * stride), dot), _mm256_loadu_pd(y + k * stride));
    _mm256_storeu_pd(out + k * stride, _mm256_add_pd(_mm256_loadu_pd(out + k * stride), r));
  }
}

// Rows of the softmax gradient's rule: each row's live dot, then r = (g - dot) * y four
// entries at a time, handed to put(i, y, r); the entries after the last
// four go to tail(i, end, dot).
template <class Put, class Tail>
void each_row(const void* y, const void* g, int64_t count, int64_t row_len, int64_t y_dtype, int64_t g_dtype, Put put,
              Tail tail) {
  for (int64_t first = 0; first < count; first += row_len) {
    const int64_t end = first + row_len;
    const double dot = live_dot(y, g, first, end, y_dtype, g_dtype);
    const __m256d d = _mm256_set1_pd(dot);
    int64_t i = first;
    for (; i + 4 <= end; i += 4) {
      const __m256d yv = vn_load4(y, i, y_dtype);
      put(i, yv, _mm256_mul_pd(_mm256_sub_pd(vn_load4(g, i, g_dtype), d), yv));
    }
    tail(i, end, dot);
  }
}

}  // namespace

void vn_tensor_softmax_grad_avx2(void* out, const void* y, const void* g, int64_t count, int64_t row_len,
                                 int64_t y_dtype, int64_t g_dtype, int64_t out_dtype) {
  each_row(
      y, g, count, row_len, y_dtype, g_dtype,
      [&](int64_t i, __m256d yv, __m256d r) {
        vn_store4(out, i, out_dtype, _mm256_and_pd(vn_nonzero4(yv), r));  // exactly +0 where y is 0
      },
      [&](int64_t i, int64_t end, double dot) {
        vn_tensor_softmax_grad_rows(out, y, g, i, end, y_dtype, g_dtype, out_dtype, dot);
      });
}

void vn_tensor_dot_f16_f32(float* out, const void* y, const float* g, int64_t count, int64_t row_len, int64_t y_dtype) {
  each_row(
      y, g, count, row_len, y_dtype, VN_F32,
      [&](int64_t i, __m256d yv, __m256d r) {
        // The f64 product rounded once to f32, then added in f32; entries
        // beside a zero y keep their value.
        const __m128 old = _mm_loadu_ps(out + i);
        const __m128 live = _mm256_cvtpd_ps(vn_nonzero4(yv));  // all-ones lanes stay all ones (NaN)
        _mm_storeu_ps(out + i, _mm_blendv_ps(old, _mm_add_ps(_mm256_cvtpd_ps(r), old), live));
      },
      [&](int64_t i, int64_t end, double dot) {
        for (; i < end; i++) {
          const double yi = vn_tensor_load_f64(y, i, y_dtype);
          if (yi != 0) out[i] = static_cast<float>((g[i] - dot) * yi) + out[i];
        }
      });
}

void vn_tensor_softmax_backward_row_avx2_f64(double* out, const double* y, const double* g, int64_t valid) {
  const __m256d d = _mm256_set1_pd(plain_dot(y, g, valid));
  int64_t k = 0;
  for (; k + 4 <= valid; k += 4) {
    const __m256d r = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(g + k), d), _mm256_loadu_pd(y + k));
    _mm256_storeu_pd(out + k, _mm256_add_pd(_mm256_loadu_pd(out + k), r));
  }
  const double dot = _mm256_cvtsd_f64(d);
  for (; k < valid; k++) out[k] = out[k] + (g[k] - dot) * y[k];
}

void vn_tensor_softmax_backward_avx2_f64(double* out, const double* y, const double* g, int64_t groups, int64_t len,
                                         int64_t inner, int64_t causal) {
  for (int64_t i = 0; i < groups; i++) {
    const int64_t valid = vn_softmax_valid(i, len, causal), base = i * len * inner;
    if (inner == 1) {
      vn_tensor_softmax_backward_row_avx2_f64(out + base, y + base, g + base, valid);
      continue;
    }
    int64_t j = 0;
    for (; j + 4 <= inner; j += 4) four_vectors(out + base + j, y + base + j, g + base + j, valid, inner);
    for (; j < inner; j++) vn_tensor_softmax_backward_vec_f64(out + base + j, y + base + j, g + base + j, valid, inner);
  }
}
