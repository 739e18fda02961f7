// The naive convolution of the tests: seven plain loops per result in the
// one order every kernel keeps (forward: bias, then c, kh, kw; grad-input:
// ascending oc, oh, ow; grad-weight and grad-bias: ascending n, oh, ow),
// accumulated in T.  Operands are already widened to T.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tensor/conv2d.h"

namespace vn_tensor_test {

struct conv_case {
  int64_t n, c, h, w, oc, kh, kw, pad, stride;
};

inline vn_conv2d_geometry geometry(const conv_case& k) {
  vn_conv2d_geometry g{k.n, k.c, k.h, k.w, k.oc, k.kh, k.kw, k.pad, k.stride, 0, 0};
  g.oh = (k.h + 2 * k.pad - k.kh) / k.stride + 1;
  g.ow = (k.w + 2 * k.pad - k.kw) / k.stride + 1;
  return g;
}

inline int64_t x_count(const vn_conv2d_geometry& g) { return g.n * g.c * g.h * g.w; }
inline int64_t w_count(const vn_conv2d_geometry& g) { return g.oc * g.c * g.kh * g.kw; }
inline int64_t y_count(const vn_conv2d_geometry& g) { return g.n * g.oc * g.oh * g.ow; }

template <typename T>
std::vector<T> ref_forward(const vn_conv2d_geometry& g, const std::vector<T>& x, const std::vector<T>& w,
                           const T* bias) {
  std::vector<T> y(y_count(g));
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t oc = 0; oc < g.oc; oc++)
      for (int64_t oh = 0; oh < g.oh; oh++)
        for (int64_t ow = 0; ow < g.ow; ow++) {
          T s = bias ? bias[oc] : T(0);
          for (int64_t c = 0; c < g.c; c++)
            for (int64_t kh = 0; kh < g.kh; kh++)
              for (int64_t kw = 0; kw < g.kw; kw++) {
                const int64_t ih = oh * g.stride + kh - g.pad, iw = ow * g.stride + kw - g.pad;
                if (ih < 0 || ih >= g.h || iw < 0 || iw >= g.w) continue;
                s += x[((n * g.c + c) * g.h + ih) * g.w + iw] * w[((oc * g.c + c) * g.kh + kh) * g.kw + kw];
              }
          y[((n * g.oc + oc) * g.oh + oh) * g.ow + ow] = s;
        }
  return y;
}

// Starting from `start` (zeros when empty).
template <typename T>
std::vector<T> ref_grad_input(const vn_conv2d_geometry& g, const std::vector<T>& gy, const std::vector<T>& w,
                              std::vector<T> start = {}) {
  if (start.empty()) start.assign(x_count(g), T(0));
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t c = 0; c < g.c; c++)
      for (int64_t ih = 0; ih < g.h; ih++)
        for (int64_t iw = 0; iw < g.w; iw++) {
          T& s = start[((n * g.c + c) * g.h + ih) * g.w + iw];
          for (int64_t oc = 0; oc < g.oc; oc++)
            for (int64_t oh = 0; oh < g.oh; oh++)
              for (int64_t ow = 0; ow < g.ow; ow++) {
                const int64_t kh = ih + g.pad - oh * g.stride, kw = iw + g.pad - ow * g.stride;
                if (kh < 0 || kh >= g.kh || kw < 0 || kw >= g.kw) continue;
                s += gy[((n * g.oc + oc) * g.oh + oh) * g.ow + ow] * w[((oc * g.c + c) * g.kh + kh) * g.kw + kw];
              }
        }
  return start;
}

template <typename T>
std::vector<T> ref_grad_weight(const vn_conv2d_geometry& g, const std::vector<T>& gy, const std::vector<T>& x,
                               std::vector<T> start = {}) {
  if (start.empty()) start.assign(w_count(g), T(0));
  for (int64_t oc = 0; oc < g.oc; oc++)
    for (int64_t c = 0; c < g.c; c++)
      for (int64_t kh = 0; kh < g.kh; kh++)
        for (int64_t kw = 0; kw < g.kw; kw++) {
          T& s = start[((oc * g.c + c) * g.kh + kh) * g.kw + kw];
          for (int64_t n = 0; n < g.n; n++)
            for (int64_t oh = 0; oh < g.oh; oh++)
              for (int64_t ow = 0; ow < g.ow; ow++) {
                const int64_t ih = oh * g.stride + kh - g.pad, iw = ow * g.stride + kw - g.pad;
                if (ih < 0 || ih >= g.h || iw < 0 || iw >= g.w) continue;
                s += gy[((n * g.oc + oc) * g.oh + oh) * g.ow + ow] * x[((n * g.c + c) * g.h + ih) * g.w + iw];
              }
        }
  return start;
}

template <typename T>
std::vector<T> ref_grad_bias(const vn_conv2d_geometry& g, const std::vector<T>& gy, std::vector<T> start = {}) {
  if (start.empty()) start.assign(g.oc, T(0));
  for (int64_t oc = 0; oc < g.oc; oc++)
    for (int64_t n = 0; n < g.n; n++)
      for (int64_t i = 0; i < g.oh * g.ow; i++) start[oc] += gy[(n * g.oc + oc) * g.oh * g.ow + i];
  return start;
}

// Values of many magnitudes, exact in every dtype up to `dtype`'s precision:
// each is an f16 value when dtype is 1 and a bf16 value when 2, so the same
// numbers can be fed as any type.
inline std::vector<float> values_for(int64_t n, uint32_t seed, int64_t dtype) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-6, 6);
  std::vector<float> v(n);
  for (auto& x : v) {
    const float f = static_cast<float>(std::ldexp(mant(rng), expo(rng)));
    x = dtype == VN_F16 ? vn_f16_to_f32(vn_f32_to_f16(f)) : dtype == VN_BF16 ? vn_bf16_to_f32(vn_f32_to_bf16(f)) : f;
  }
  return v;
}

// A buffer of dtype holding f32 values (exact for values made by values_for).
inline std::vector<unsigned char> stored_as(const std::vector<float>& v, int64_t dtype) {
  std::vector<unsigned char> b(v.size() * vn_tensor_dtype_size(dtype));
  for (size_t i = 0; i < v.size(); i++) vn_tensor_store_f64(b.data(), static_cast<int64_t>(i), dtype, v[i]);
  return b;
}

// f32 results narrowed once to dtype, as bytes.
inline std::vector<unsigned char> narrowed(const std::vector<float>& v, int64_t dtype) { return stored_as(v, dtype); }

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// How a test tensor lays out its logical values.
enum class layout { dense, transposed, sliced };

// The tensors of one test, freed with it.
struct tensors {
  std::vector<vn_tensor*> made;
  tensors() = default;
  tensors(const tensors&) = delete;
  tensors& operator=(const tensors&) = delete;
  ~tensors() {
    for (vn_tensor* t : made) vn_dyn_tensor_free(t);
  }
  vn_tensor* keep(vn_tensor* t) {
    made.push_back(t);
    return t;
  }
  // A 4-D tensor of dtype whose logical [s0][s1][s2][s3] elements are v:
  // stored densely, with its last two axes swapped, or at every other
  // column with NaN between (a kernel that ignores the strides reads them).
  vn_tensor* make(const std::vector<float>& v, const std::vector<int64_t>& s, int64_t dtype, layout l) {
    if (l == layout::dense) return keep(vn_dyn_tensor_create(dtype, 4, s.data(), stored_as(v, dtype).data()));
    if (l == layout::transposed) {
      std::vector<float> t(v.size());
      for (int64_t a = 0; a < s[0] * s[1]; a++)
        for (int64_t c = 0; c < s[2]; c++)
          for (int64_t d = 0; d < s[3]; d++) t[(a * s[3] + d) * s[2] + c] = v[(a * s[2] + c) * s[3] + d];
      const int64_t shape[4] = {s[0], s[1], s[3], s[2]};
      return keep(
          vn_dyn_tensor_swap_axes(keep(vn_dyn_tensor_create(dtype, 4, shape, stored_as(t, dtype).data())), 2, 3));
    }
    std::vector<float> t(v.size() * 2, NAN);
    for (size_t i = 0; i < v.size(); i++) t[2 * i] = v[i];
    const int64_t shape[4] = {s[0], s[1], s[2], 2 * s[3]};
    return keep(vn_dyn_tensor_slice(keep(vn_dyn_tensor_create(dtype, 4, shape, stored_as(t, dtype).data())), 3, 0,
                                    2 * s[3], 2));
  }
};

// The bytes of a result tensor.
inline std::vector<unsigned char> bytes_of(const vn_tensor* t) {
  const auto* p = static_cast<const unsigned char*>(vn_dyn_element_base(t));
  return std::vector<unsigned char>(p, p + t->count * vn_tensor_dtype_size(t->dtype));
}

}  // namespace vn_tensor_test
