// Max pooling over contiguous f32 and f64 NCHW buffers, with the argmax the
// backward pass reads.  One rule picks each window's element everywhere: the
// origin first, replaced only by a strictly greater element in row order.
#include <cstdint>
#include <cstring>

#include "tensor/conv2d.h"

namespace {

constexpr int64_t kMaxPlane = INT32_MAX;  // argmax indices are 32-bit

// Returns an index within the plane, not within the window. With w = 4 and a 2x2 window at (0, 1)
// holding 3, 5 over 5, 1, the candidates are 1, 2, 5, 6 and the result is 2, the first 5. A
// comparison with NaN is false, so a NaN at the origin stays and one elsewhere is never picked.
template <typename T>
int64_t window_argmax(const T* plane, int64_t w, int64_t kh, int64_t kw, int64_t r0, int64_t c0) {
  int64_t best_i = r0 * w + c0;
  T best = plane[best_i];
  for (int64_t r = r0; r < r0 + kh; r++)
    for (int64_t c = c0; c < c0 + kw; c++)
      if (best < plane[r * w + c]) {
        best = plane[r * w + c];
        best_i = r * w + c;
      }
  return best_i;
}

// The 2x2 window as four comparisons in the same order.
template <typename T>
int64_t window_argmax_2x2(const T* plane, int64_t w, int64_t r0, int64_t c0) {
  const int64_t o = r0 * w + c0;
  const int64_t at[4] = {o, o + 1, o + w, o + w + 1};
  int64_t best = o;
  // Comparing through the index keeps the general loop's results for ties and NaN, which
  // backward_plane relies on when it swaps one for the other.
  for (int i = 1; i < 4; i++)
    if (plane[best] < plane[at[i]]) best = at[i];
  return best;
}

template <typename T>
int64_t forward(const T* x, T* out, int32_t* argmax, int64_t n, int64_t c, int64_t h, int64_t w, int64_t kh, int64_t kw,
                int64_t stride) {
  if (!x || !out || h <= 0 || kh <= 0 || stride <= 0 || kh > h || w <= 0 || kw <= 0 || kw > w) return -1;
  // Only windows that fit whole are counted: h = 5, kh = 2, stride 2 gives (5 - 2) / 2 + 1 = 2
  // rows, and the last input row is never read. The check above keeps kh <= h, so the division
  // never sees a negative number.
  const int64_t oh = (h - kh) / stride + 1, ow = (w - kw) / stride + 1;
  if (!vn_shape4_bytes_ok(n, c, h, w, sizeof(T)) || !vn_shape4_bytes_ok(n, c, oh, ow, sizeof(T))) return -1;
  // The limit matters only when indices are saved; without argmax a larger plane is accepted.
  if (argmax && h * w > kMaxPlane) return -1;
  // Runs on across planes, so out and argmax are packed in n, c, row, column order.
  int64_t i = 0;
  for (int64_t p = 0; p < n * c; p++) {
    const T* plane = x + p * h * w;
    for (int64_t r = 0; r < oh; r++)
      for (int64_t q = 0; q < ow; q++, i++) {
        const int64_t t = window_argmax<T>(plane, w, kh, kw, r * stride, q * stride);
        out[i] = plane[t];
        // The saved index is relative to its own plane; backward_indexed adds the plane's start
        // back.
        if (argmax) argmax[i] = static_cast<int32_t>(t);
      }
  }
  return 0;
}

// Routes each output gradient to the element its saved index names, without reading the input
// values again.
template <typename T>
int64_t backward_indexed(const T* go, const int32_t* argmax, T* gi, int64_t n, int64_t c, int64_t h, int64_t w,
                         int64_t oh, int64_t ow, int32_t accumulate) {
  if (!go || !argmax || !gi || !vn_shape4_bytes_ok(n, c, h, w, sizeof(T)) ||
      !vn_shape4_bytes_ok(n, c, oh, ow, sizeof(T)) || h * w > kMaxPlane)
    return -1;
  const int64_t hw = h * w, pooled = oh * ow;
  // Clears the whole input gradient once, up front. With accumulate nonzero, gi must already hold
  // valid values, which are added to.
  if (accumulate == 0) std::memset(gi, 0, static_cast<size_t>(n * c * hw) * sizeof(T));
  for (int64_t p = 0; p < n * c; p++)
    for (int64_t i = 0; i < pooled; i++) {
      // Negative indices compare as huge unsigned values and are skipped.
      const uint64_t t = static_cast<uint64_t>(static_cast<int64_t>(argmax[p * pooled + i]));
      // Overlapping windows can name the same element, so values add up. With hw = 16, indices 0
      // to 15 are used, while 16 or -1 leaves gi untouched.
      if (t < static_cast<uint64_t>(hw)) gi[p * hw + static_cast<int64_t>(t)] += go[p * pooled + i];
    }
  return 0;
}

// Finds the maxima again from x, so no saved argmax is needed. It only adds: the caller must clear
// gi or want accumulation, and x, go and gi point at the start of one plane.
template <typename T>
void backward_plane(const vn_conv2d_geometry& g, const T* x, const T* go, T* gi) {
  const bool two = g.kh == 2 && g.kw == 2;
  for (int64_t r = 0; r < g.oh; r++)
    for (int64_t q = 0; q < g.ow; q++) {
      const int64_t t = two ? window_argmax_2x2<T>(x, g.w, r * g.stride, q * g.stride)
                            : window_argmax<T>(x, g.w, g.kh, g.kw, r * g.stride, q * g.stride);
      gi[t] += go[r * g.ow + q];
    }
}

}  // namespace

// argmax may be null when no backward pass will need it.
int64_t vn_maxpool2d_forward_f32(const float* x, float* out, int32_t* argmax, int64_t n, int64_t c, int64_t h,
                                 int64_t w, int64_t kh, int64_t kw, int64_t stride) {
  return forward<float>(x, out, argmax, n, c, h, w, kh, kw, stride);
}

int64_t vn_maxpool2d_forward_f64(const double* x, double* out, int32_t* argmax, int64_t n, int64_t c, int64_t h,
                                 int64_t w, int64_t kh, int64_t kw, int64_t stride) {
  return forward<double>(x, out, argmax, n, c, h, w, kh, kw, stride);
}

int64_t vn_maxpool2d_backward_indexed_f32(const float* go, const int32_t* argmax, float* gi, int64_t n, int64_t c,
                                          int64_t h, int64_t w, int64_t oh, int64_t ow, int32_t accumulate) {
  return backward_indexed<float>(go, argmax, gi, n, c, h, w, oh, ow, accumulate);
}

int64_t vn_maxpool2d_backward_indexed_f64(const double* go, const int32_t* argmax, double* gi, int64_t n, int64_t c,
                                          int64_t h, int64_t w, int64_t oh, int64_t ow, int32_t accumulate) {
  return backward_indexed<double>(go, argmax, gi, n, c, h, w, oh, ow, accumulate);
}

void vn_maxpool2d_backward_plane_f32(const vn_conv2d_geometry& g, const float* x, const float* go, float* gi) {
  backward_plane<float>(g, x, go, gi);
}

void vn_maxpool2d_backward_plane_f64(const vn_conv2d_geometry& g, const double* x, const double* go, double* gi) {
  backward_plane<double>(g, x, go, gi);
}
