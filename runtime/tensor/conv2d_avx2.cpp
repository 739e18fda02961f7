// AVX2 paths of the convolution kernels (this file alone is built with
// -mavx2).  Sixteen outputs per step in two eight-lane accumulators, each
// product a separate multiply and add in the scalar loops' order, so the
// bits are the scalar loops' bits.  Nothing here is inline in a header.
#include <immintrin.h>

#include <cstdint>

#include "tensor/tensor.h"

namespace {

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

inline __m256 madd(__m256 acc, __m256 w, const float* p) {
  return _mm256_add_ps(acc, _mm256_mul_ps(w, _mm256_loadu_ps(p)));
}

// M output channels at once: each input load serves all of them.
template <int M>
void rows_m(const float* in, const float* w, int64_t w_step, float* out, int64_t out_step, const float* bias, int64_t c,
            int64_t rows, int64_t width, int64_t kh, int64_t kw, int64_t row_start, int64_t count) {
  for (int64_t j = 0; j < count; j += 16) {
    __m256 lo[M], hi[M];
    for (int i = 0; i < M; i++) lo[i] = hi[i] = _mm256_set1_ps(bias[i]);
    for (int64_t ch = 0; ch < c; ch++)
      for (int64_t r = 0; r < kh; r++) {
        const int64_t tr = row_start + r;
        if (static_cast<uint64_t>(tr) >= static_cast<uint64_t>(rows)) continue;
        const float* p = in + (ch * rows + tr) * width + j;
        const float* wr = w + (ch * kh + r) * kw;
        for (int64_t q = 0; q < kw; q++) {
          for (int i = 0; i < M; i++) {
            const __m256 wv = _mm256_broadcast_ss(wr + i * w_step + q);
            lo[i] = madd(lo[i], wv, p + q);
            hi[i] = madd(hi[i], wv, p + q + 8);
          }
        }
      }
    for (int i = 0; i < M; i++) {
      _mm256_storeu_ps(out + i * out_step + j, lo[i]);
      _mm256_storeu_ps(out + i * out_step + j + 8, hi[i]);
    }
  }
}

template <int M>
void block_m(const float* in, const int32_t* valid, const float* w, int64_t w_step, float* out, int64_t out_step,
             const float* bias, int64_t c, int64_t rows, int64_t width, int64_t kh, int64_t kw, int64_t row_start) {
  __m256 lo[M], hi[M];
  for (int i = 0; i < M; i++) lo[i] = hi[i] = _mm256_set1_ps(bias[i]);
  for (int64_t ch = 0; ch < c; ch++)
    for (int64_t r = 0; r < kh; r++) {
      const int64_t tr = row_start + r;
      if (static_cast<uint64_t>(tr) >= static_cast<uint64_t>(rows)) continue;
      const float* p = in + (ch * rows + tr) * width;
      const float* wr = w + (ch * kh + r) * kw;
      for (int64_t q = 0; q < kw; q++) {
        const __m256 keep_lo =
            _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(valid + 16 * q)));
        const __m256 keep_hi =
            _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(valid + 16 * q + 8)));
        for (int i = 0; i < M; i++) {
          const __m256 wv = _mm256_broadcast_ss(wr + i * w_step + q);
          lo[i] = _mm256_blendv_ps(lo[i], madd(lo[i], wv, p + q), keep_lo);
          hi[i] = _mm256_blendv_ps(hi[i], madd(hi[i], wv, p + q + 8), keep_hi);
        }
      }
    }
  for (int i = 0; i < M; i++) {
    _mm256_storeu_ps(out + i * out_step, lo[i]);
    _mm256_storeu_ps(out + i * out_step + 8, hi[i]);
  }
}

}  // namespace

void vn_conv2d_forward_block_avx2_f32(const float* in, const int32_t* valid, const float* w, int64_t w_step, float* out,
                                      int64_t out_step, const float* bias, int64_t m, int64_t c, int64_t rows,
                                      int64_t width, int64_t kh, int64_t kw, int64_t row_start) {
  if (!valid) {
    vn_conv2d_forward_rows_avx2_f32(in, w, w_step, out, out_step, bias, m, c, rows, width, kh, kw, row_start, 16);
    return;
  }
  using block_fn = void (*)(const float*, const int32_t*, const float*, int64_t, float*, int64_t, const float*, int64_t,
                            int64_t, int64_t, int64_t, int64_t, int64_t);
  static constexpr block_fn kByCount[4] = {block_m<1>, block_m<2>, block_m<3>, block_m<4>};
  kByCount[m - 1](in, valid, w, w_step, out, out_step, bias, c, rows, width, kh, kw, row_start);
}

void vn_conv2d_forward_rows_avx2_f32(const float* in, const float* w, int64_t w_step, float* out, int64_t out_step,
                                     const float* bias, int64_t m, int64_t c, int64_t rows, int64_t width, int64_t kh,
                                     int64_t kw, int64_t row_start, int64_t count) {
  using rows_fn = void (*)(const float*, const float*, int64_t, float*, int64_t, const float*, int64_t, int64_t,
                           int64_t, int64_t, int64_t, int64_t, int64_t);
  static constexpr rows_fn kByCount[4] = {rows_m<1>, rows_m<2>, rows_m<3>, rows_m<4>};
  kByCount[m - 1](in, w, w_step, out, out_step, bias, c, rows, width, kh, kw, row_start, count);
}

void vn_conv2d_grad_input_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* w, float* gi, int64_t v0,
                                   int64_t v1, int64_t a) {
  const int64_t kk = g.kh * g.kw;
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t c = 0; c < g.c; c++)
      for (int64_t ih = 0; ih < g.h; ih++) {
        const int64_t k0 = ih + g.pad + a;
        const int64_t oh0 = max64(0, k0 - g.kh + 1), oh1 = min64(g.oh, k0 + 1);
        float* row = gi + ((n * g.c + c) * g.h + ih) * g.w;
        // One column at a time: ascending oc, oh, ow (ow = iw + pad - kw).
        auto scalar = [&](int64_t iw) {
          float s = row[iw];
          for (int64_t oc = 0; oc < g.oc; oc++)
            for (int64_t oh = oh0; oh < oh1; oh++) {
              const float* gr = go + ((n * g.oc + oc) * g.oh + oh) * g.ow;
              const float* wr = w + (oc * g.c + c) * kk + (k0 - oh) * g.kw;
              for (int64_t kw = g.kw - 1; kw >= 0; kw--) {
                const int64_t ow = iw + g.pad - kw;
                if (ow >= 0 && ow < g.ow) s += wr[kw] * gr[ow];
              }
            }
          row[iw] = s;
        };
        for (int64_t iw = 0; iw < v0; iw++) scalar(iw);
        for (int64_t iw = v0; iw < v1; iw += 16) {
          __m256 lo = _mm256_loadu_ps(row + iw), hi = _mm256_loadu_ps(row + iw + 8);
          for (int64_t oc = 0; oc < g.oc; oc++)
            for (int64_t oh = oh0; oh < oh1; oh++) {
              const float* gr = go + ((n * g.oc + oc) * g.oh + oh) * g.ow + iw + g.pad;
              const float* wr = w + (oc * g.c + c) * kk + (k0 - oh) * g.kw;
              for (int64_t kw = g.kw - 1; kw >= 0; kw--) {
                const __m256 wv = _mm256_broadcast_ss(wr + kw);
                lo = madd(lo, wv, gr - kw);
                hi = madd(hi, wv, gr - kw + 8);
              }
            }
          _mm256_storeu_ps(row + iw, lo);
          _mm256_storeu_ps(row + iw + 8, hi);
        }
        for (int64_t iw = v1; iw < g.w; iw++) scalar(iw);
      }
}
