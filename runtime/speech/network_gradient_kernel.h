// The product kernel of the network's gradient, for vectors of W floats:
// c[m][n] += p[r][m] x q[r][n] for r = 0, 1, ... in order, each c element
// keeping its own single-precision sum, so every width gives the bits of the
// plain loop.  Included by the portable file and by the AVX2 file, which is
// built with -mavx2.
#pragma once

#include <cstdint>

#include "speech/float_lanes.h"

namespace vn_gradient {

using vn_lanes::Lanes;
using vn_lanes::load;

// p is read as p[r * pr + m * pm] (any layout: its values are broadcast), q
// as rows of n values r * qr apart, c as rows of n values cm apart.
struct Product {
  const float* p;
  int64_t pr, pm;
  const float* q;
  int64_t qr;
  float* c;
  int64_t cm;
  int64_t rows, ms, ns;  // r, m and n counts
};

// One tile of M rows of c by V vectors, its sums held in registers across r.
template <int W, int M, int V>
inline void tile(const Product& a, int64_t m0, int64_t n0) {
  using F = typename Lanes<W>::f;
  F acc[M][V];
  for (int m = 0; m < M; m++)
    for (int v = 0; v < V; v++) acc[m][v] = load<W>(a.c + (m0 + m) * a.cm + n0 + v * W);
  const float* p = a.p + m0 * a.pm;
  const float* q = a.q + n0;
  for (int64_t r = 0; r < a.rows; r++, p += a.pr, q += a.qr) {
    F qv[V];
    for (int v = 0; v < V; v++) qv[v] = load<W>(q + v * W);
    for (int m = 0; m < M; m++) {
      const float pv = p[m * a.pm];
      for (int v = 0; v < V; v++) acc[m][v] = acc[m][v] + qv[v] * pv;
    }
  }
  for (int m = 0; m < M; m++)
    for (int v = 0; v < V; v++) __builtin_memcpy(a.c + (m0 + m) * a.cm + n0 + v * W, &acc[m][v], sizeof(F));
}

// Columns n0.. that fill no vector, one element at a time.
inline void columns(const Product& a, int64_t n0) {
  for (int64_t m = 0; m < a.ms; m++)
    for (int64_t n = n0; n < a.ns; n++) {
      float s = a.c[m * a.cm + n];
      for (int64_t r = 0; r < a.rows; r++) s = s + a.q[r * a.qr + n] * a.p[r * a.pr + m * a.pm];
      a.c[m * a.cm + n] = s;
    }
}

template <int W>
void product(const Product& a) {
  constexpr int kRows = 4, kVectors = 2;
  int64_t n0 = 0;
  // Column strips outermost: a strip of q stays in cache across the rows.
  for (; n0 + kVectors * W <= a.ns; n0 += kVectors * W) {
    int64_t m0 = 0;
    for (; m0 + kRows <= a.ms; m0 += kRows) tile<W, kRows, kVectors>(a, m0, n0);
    for (; m0 < a.ms; m0++) tile<W, 1, kVectors>(a, m0, n0);
  }
  for (; n0 + W <= a.ns; n0 += W) {
    int64_t m0 = 0;
    for (; m0 + kRows <= a.ms; m0 += kRows) tile<W, kRows, 1>(a, m0, n0);
    for (; m0 < a.ms; m0++) tile<W, 1, 1>(a, m0, n0);
  }
  columns(a, n0);
}

}  // namespace vn_gradient

// The gradient's product at one processor level.
struct vn_gradient_kernels {
  void (*product)(const vn_gradient::Product& a);
};

extern const vn_gradient_kernels vn_gradient_kernels_portable;  // four columns per vector
extern const vn_gradient_kernels vn_gradient_kernels_avx2;      // eight, built with -mavx2

// The set of the processor level in force (AVX-512 uses the AVX2 set).
const vn_gradient_kernels& vn_gradient_kernels_active();
