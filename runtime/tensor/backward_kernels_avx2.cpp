// The matrix-product backward's range bodies on AVX2, in the forward
// product's f64 register tiles: gY rows packed once per block and reused
// across every gradient column, the other operand widened into panels that
// stay in L1 while the block passes.  Each gradient element is still one f64
// sum in increasing index order, rounded once and added into the gradient,
// so the results are the portable loop's bits.
#include <cstdlib>

#include "tensor/autodiff.h"
#include "tensor/lanes_avx2.h"

namespace {

#include "tensor/f64_tiles.inc"

using X = shape<F64x4>;
constexpr int kRows = F64x4::kRows;
constexpr int kCols = X::kCols;

// One of the two products as the tiles see it: gradient rows [first, end)
// of `cols` columns, each summed over `depth` of lhs(row, q) x rhs(q, col).
// gA = gY B^T: lhs gY, rhs B read across its rows.  gB = A^T gY: lhs A
// read down its columns, rhs gY.
struct backward_product {
  const vn_linear_backward_job* j;
  bool ga;
  int64_t cols() const { return ga ? j->k : j->n; }
  int64_t depth() const { return ga ? j->n : j->m; }
};

// Rows i0 .. i0 + mc of lhs over q0 .. q0 + qc as tiles of kRows rows, each
// laid out q by q; rows past the last are zero.
void pack_lhs(double* dst, const backward_product& p, int64_t i0, int64_t mc, int64_t q0, int64_t qc) {
  const vn_linear_backward_job* j = p.j;
  for (int64_t t = 0; t < mc; t += kRows) {
    double* tile = dst + t * qc;
    const int64_t rows = smaller(kRows, mc - t);
    if (!p.ga) {
      // A's rows hold the tile's rows side by side.
      for (int64_t q = 0; q < qc; q++) {
        const int64_t at = (q0 + q) * j->k + i0 + t;
        for (int r = 0; r < kRows; r++)
          tile[q * kRows + r] = r < rows ? vn_tensor_load_f64(j->src, at + r, j->src_dtype) : 0.0;
      }
      continue;
    }
    for (int r = 0; r < kRows; r++) {
      const float* gy = r < rows ? j->gy + (i0 + t + r) * j->n + q0 : nullptr;
      for (int64_t q = 0; q < qc; q++) tile[q * kRows + r] = gy ? gy[q] : 0.0;
    }
  }
}

// Columns c0 .. c0 + nc of rhs over q0 .. q0 + qc as panels of kCols
// columns, zero past the last column.
void pack_rhs(double* dst, const backward_product& p, int64_t q0, int64_t qc, int64_t c0, int64_t nc) {
  const vn_linear_backward_job* j = p.j;
  float scratch[X::kDepth];
  for (int64_t p0 = 0; p0 < nc; p0 += kCols) {
    const int64_t w = smaller(kCols, nc - p0);
    double* panel = dst + p0 * qc;
    if (!p.ga) {
      for (int64_t q = 0; q < qc; q++) {
        const float* gy = j->gy + (q0 + q) * j->n + c0 + p0;
        double* row = panel + q * kCols;
        if (w == kCols) {
          _mm256_storeu_pd(row, _mm256_cvtps_pd(_mm_loadu_ps(gy)));
          _mm256_storeu_pd(row + 4, _mm256_cvtps_pd(_mm_loadu_ps(gy + 4)));
        } else {
          for (int c = 0; c < kCols; c++) row[c] = c < w ? gy[c] : 0.0;
        }
      }
      continue;
    }
    // B's rows are the panel's columns: each widened once, then spread.
    for (int c = 0; c < kCols; c++) {
      if (c >= w) {
        for (int64_t q = 0; q < qc; q++) panel[q * kCols + c] = 0;
        continue;
      }
      const float* b = vn_dyn_widen_row_f32(scratch, j->src, (c0 + p0 + c) * j->n + q0, qc, j->src_dtype);
      for (int64_t q = 0; q < qc; q++) panel[q * kCols + c] = b[q];
    }
  }
}

// The finished block, rounded once to f32 and added into the gradient.
void add_block(const backward_product& p, const double* c, int64_t ldc, int64_t i0, int64_t mc, int64_t c0,
               int64_t nc) {
  const int64_t cols = p.cols();
  for (int64_t r = 0; r < mc; r++) {
    float* g = p.j->grad + (i0 + r) * cols + c0;
    const double* acc = c + r * ldc;
    int64_t x = 0;
    for (; x + 4 <= nc; x += 4)
      _mm_storeu_ps(g + x, _mm_add_ps(_mm_loadu_ps(g + x), _mm256_cvtpd_ps(_mm256_loadu_pd(acc + x))));
    for (; x < nc; x++) g[x] += static_cast<float>(acc[x]);
  }
}

// Rows [first, end) in blocks of rows, then of columns, each summed over the
// depth block by block in an f64 block of outputs.  False when the scratch
// memory cannot be had or there is nothing to sum.
bool backward_tiles(const backward_product& p, int64_t first, int64_t end) {
  const int64_t cols = p.cols(), depth = p.depth();
  if (depth == 0 || cols == 0 || first >= end) return false;
  const int64_t mc_max = round_up(smaller(X::kBlockRows, end - first), kRows);
  const int64_t nc_max = round_up(smaller(X::kBlockCols, cols), kCols);
  const int64_t qc_max = smaller(X::kDepth, depth);
  const size_t doubles = static_cast<size_t>(mc_max * qc_max + qc_max * nc_max + mc_max * nc_max);
  auto* scratch = static_cast<double*>(std::malloc(doubles * sizeof(double)));
  if (!scratch) return false;
  double* lhs = scratch;
  double* rhs = lhs + mc_max * qc_max;
  double* c = rhs + qc_max * nc_max;
  for (int64_t i0 = first; i0 < end; i0 += X::kBlockRows) {
    const int64_t mc = smaller(X::kBlockRows, end - i0);
    for (int64_t c0 = 0; c0 < cols; c0 += X::kBlockCols) {
      const int64_t nc = smaller(X::kBlockCols, cols - c0);
      for (int64_t q0 = 0; q0 < depth; q0 += X::kDepth) {
        const int64_t qc = smaller(X::kDepth, depth - q0);
        pack_rhs(rhs, p, q0, qc, c0, nc);
        pack_lhs(lhs, p, i0, mc, q0, qc);
        for (int64_t p0 = 0; p0 < nc; p0 += kCols)
          for (int64_t t = 0; t < mc; t += kRows)
            tile<F64x4>(qc, lhs + t * qc, rhs + p0 * qc, c + t * nc_max + p0, nc_max, q0 == 0);
      }
      add_block(p, c, nc_max, i0, mc, c0, nc);
    }
  }
  std::free(scratch);
  return true;
}

}  // namespace

void vn_dyn_linear_backward_range_f32_avx2(const vn_linear_backward_job* j, int64_t first, int64_t end) {
  if (!backward_tiles({j, true}, first, end)) vn_dyn_linear_backward_columns(j, 0, j->k, first, end);
}

void vn_dyn_linear_backward_range_half_avx2(const vn_linear_backward_job* j, int64_t first, int64_t end) {
  if (!backward_tiles({j, false}, first, end)) vn_dyn_linear_backward_half_columns(j, 0, first, end);
}
