// The host kernels of scaled dot-product attention: one numeric definition
// and two ways to run it.  The generic kernel reads every element through
// its view's strides; the packed kernel widens each key/value head to f64
// once and runs the hot loops of the processor level on the packed rows.
// Both add the same terms in the same order, so the path never shows in a
// result.
#include <cstdlib>
#include <limits>

#include "tensor/attention.h"

namespace {

// Score rows up to this many words live on the stack.
constexpr int64_t kLocalWords = 256;

// The NaN of a row holding one: the quiet NaN with the sign bit set.
constexpr double kNan = -std::numeric_limits<double>::quiet_NaN();

// Extents shared by the kernels: h counts query heads, hkv key/value heads, d is the width of
// queries and keys, dv that of values.
struct geometry {
  int64_t b, h, hkv, sq, skv, d, dv, group;
  double scale;
};

// The extents are taken as they come, so hkv must be nonzero and divide h, and d must be positive.
// With h = 8 and hkv = 2, group is 4, so query head 5 reads key/value head 1. With d = 64, scale
// is 0.125.
geometry geometry_of(const vn_sdpa_view* views) {
  const vn_sdpa_view &q = views[kSdpaQ], &k = views[kSdpaK], &v = views[kSdpaV];
  geometry g{q.dims[0], q.dims[1], k.dims[1], q.dims[2], k.dims[2], q.dims[3], v.dims[3], 0, 0};
  g.group = g.h / g.hkv;
  g.scale = 1.0 / std::sqrt(static_cast<double>(g.d));
  return g;
}

// Dense row-major offsets of the output and the three accumulators.
int64_t at_q(const geometry& m, int64_t b, int64_t h, int64_t i) { return ((b * m.h + h) * m.sq + i); }
// Takes the key/value head, so the query heads of one group add into the same rows. Both helpers
// count rows: callers multiply by the row width and add the feature index.
int64_t at_kv(const geometry& m, int64_t b, int64_t g, int64_t j) { return ((b * m.hkv + g) * m.skv + j); }

}  // namespace

// Returns 1 when none of the first n views shares a byte with [p, p + bytes), and 0 at the first
// that does.
int vn_sdpa_views_disjoint(const vn_sdpa_view* views, int n, const void* p, int64_t bytes) {
  const uintptr_t pp = reinterpret_cast<uintptr_t>(p);
  for (int i = 0; i < n; i++) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(views[i].data);
    const uintptr_t len = static_cast<uintptr_t>(vn_tensor_dtype_size(views[i].dtype) * views[i].span);
    // Subtracting the lower address from the higher keeps the unsigned gap from wrapping. Regions
    // that only touch are disjoint: a = 100 with len = 16 against p = 116 leaves a gap of 16,
    // which is not below 16.
    if (a < pp ? pp - a < len : a - pp < static_cast<uintptr_t>(bytes)) return 0;
  }
  return 1;
}

// Packed execution needs rows wide enough to fill vectors, contiguous features, and results that
// overlap no input. The kernel copies keys and values before it writes, while the generic one
// rereads them, so overlapping memory could give the two different results.
int vn_sdpa_choose_path(const vn_sdpa_view* views, const void* out, const vn_sdpa_grads* g) {
  if (views[kSdpaQ].dims[3] < 16 || views[kSdpaV].dims[3] < 16 || views[kSdpaK].dims[2] < 2) return kSdpaGeneric;
  bool all_f32 = true;
  for (int i = 0; i < 4; i++) {
    if (views[i].dtype < VN_F16 || views[i].dtype > VN_F32 || views[i].strides[3] != 1) return kSdpaGeneric;
    all_f32 = all_f32 && views[i].dtype == VN_F32;
  }
  // In a forward run the fourth view supplies only the type and element count that size the
  // output, so just the first three are tested against it.
  const vn_sdpa_view& fourth = views[kSdpaFourth];
  if (out && !vn_sdpa_views_disjoint(views, 3, out, vn_tensor_dtype_size(fourth.dtype) * fourth.count))
    return kSdpaGeneric;
  // Entry i is sized from views[i].count below, so this order has to match the view indices.
  double* const acc[3] = {g ? g->dq : nullptr, g ? g->dk : nullptr, g ? g->dv : nullptr};
  for (int i = 0; i < 3; i++) {
    if (!acc[i]) continue;
    const int64_t bytes = 8 * views[i].count;
    if (!vn_sdpa_views_disjoint(views, 4, acc[i], bytes)) return kSdpaGeneric;
    // Looking only at earlier accumulators tests each pair once.
    for (int j = 0; j < i; j++)
      if (acc[j] && vn_tensor_regions_overlap(acc[i], bytes, acc[j], 8 * views[j].count)) return kSdpaGeneric;
  }
  if (!vn_simd_avx2()) return kSdpaGeneric;
  return all_f32 ? kSdpaF32 : kSdpaMixed;
}

// ---- The numeric definition ---------------------------------------------------

void vn_sdpa_softmax(double* row, int64_t n) {
  // Works in place on n scores. The special cases come first, because subtracting an infinite
  // maximum from itself would give NaN.
  double max = -INFINITY;
  int64_t infinities = 0;
  for (int64_t j = 0; j < n; j++) {
    // One NaN spoils the whole row, including the entries already passed, and all get the same NaN
    // bits whatever the input NaN was.
    if (std::isnan(row[j])) {
      for (int64_t k = 0; k < n; k++) row[k] = kNan;
      return;
    }
    if (row[j] == INFINITY) infinities++;
    max = row[j] > max ? row[j] : max;
  }
  // Positive infinities split the weight evenly and everything else gets zero: [inf, 1, inf]
  // becomes [0.5, 0, 0.5].
  if (infinities > 0) {
    const double share = 1.0 / static_cast<double>(infinities);
    for (int64_t j = 0; j < n; j++) row[j] = row[j] == INFINITY ? share : 0.0;
    return;
  }
  // A row of nothing but negative infinities becomes uniform, 0.25 each for n = 4. An empty row
  // also ends here, with no write and no division.
  if (max == -INFINITY) {
    for (int64_t j = 0; j < n; j++) row[j] = 1.0 / static_cast<double>(n);
    return;
  }
  // Taking the maximum off first makes the largest exponent 0, so exp cannot overflow and z is at
  // least 1. Scores [1000, 1000] give 0.5 each instead of inf / inf.
  double z = 0;
  for (int64_t j = 0; j < n; j++) {
    row[j] = std::exp(row[j] - max);
    z = z + row[j];
  }
  for (int64_t j = 0; j < n; j++) row[j] = row[j] / z;
}

void vn_sdpa_output_cols(double* out, const double* p, const vn_sdpa_tiles& v, int64_t n, int64_t first, int64_t end) {
  for (int64_t e = first; e < end; e++) {
    // The tile is e / lanes and the lane within it e % lanes. With 4 lanes and 5 rows, tile_stride
    // is 20, so column 6 starts at 22, and row 2 of it is at 22 + 2 * 4 = 30.
    const double* column = v.v + (e / v.lanes) * v.tile_stride + e % v.lanes;
    // Compensated summation carries the rounding error beside the sum. Terms with zero weight are
    // left out, so an infinite value under a zero weight does not bring in 0 * inf = NaN.
    vn_neumaier sum{0, 0};
    for (int64_t j = 0; j < n; j++)
      if (p[j] != 0) vn_neumaier_add(&sum, p[j] * column[j * v.lanes]);
    out[e] = vn_neumaier_sum(&sum);
  }
}

// A non-null out selects the forward result and g is then not used; otherwise the gradients are
// added to whichever accumulators are non-null. They are never cleared here. row1 needs room for
// every visible key, and row2 as well when dq or dk is wanted.
void vn_sdpa_kernel_generic(void* out, int64_t out_dtype, const vn_sdpa_view* views, int64_t c, const vn_sdpa_grads* g,
                            double* row1, double* row2) {
  const vn_sdpa_view &q = views[kSdpaQ], &k = views[kSdpaK], &v = views[kSdpaV], &f = views[kSdpaFourth];
  const geometry m = geometry_of(views);
  double* dq = g ? g->dq : nullptr;
  double* dk = g ? g->dk : nullptr;
  double* dv = g ? g->dv : nullptr;
  for (int64_t b = 0; b < m.b; b++)
    for (int64_t h = 0; h < m.h; h++)
      for (int64_t i = 0; i < m.sq; i++) {
        const int64_t kv = h / m.group, n = vn_sdpa_visible(i, m.skv, c);
        for (int64_t j = 0; j < n; j++) {
          // The scale multiplies the query element before the key does. The packed kernel scales
          // its queries the same way, and moving the factor could change the rounding.
          double s = 0;
          for (int64_t d = 0; d < m.d; d++)
            s += (vn_sdpa_load(&q, b, h, i, d) * m.scale) * vn_sdpa_load(&k, b, kv, j, d);
          row1[j] = s;
        }
        vn_sdpa_softmax(row1, n);
        if (out) {
          for (int64_t e = 0; e < m.dv; e++) {
            vn_neumaier sum{0, 0};
            for (int64_t j = 0; j < n; j++)
              if (row1[j] != 0) vn_neumaier_add(&sum, row1[j] * vn_sdpa_load(&v, b, kv, j, e));
            vn_tensor_store_f64(out, at_q(m, b, h, i) * m.dv + e, out_dtype, vn_neumaier_sum(&sum));
          }
          continue;
        }
        vn_neumaier delta{0, 0};
        for (int64_t j = 0; j < n; j++) {
          const double p = row1[j];
          // A skipped key leaves row2[j] unwritten, so the second loop over the keys must skip
          // exactly the same ones.
          if (p == 0) continue;
          if (dv)
            for (int64_t e = 0; e < m.dv; e++) dv[at_kv(m, b, kv, j) * m.dv + e] += vn_sdpa_load(&f, b, h, i, e) * p;
          if (dq || dk) {
            double dp = 0;
            for (int64_t e = 0; e < m.dv; e++)
              dp += (vn_sdpa_load(&f, b, h, i, e) * 1.0) * vn_sdpa_load(&v, b, kv, j, e);
            // The product of the incoming gradient row with value row j is the gradient with
            // respect to weight j. delta gathers its weighted mean, which is complete only after
            // this loop, hence the second pass.
            row2[j] = dp;
            vn_neumaier_add(&delta, p * dp);
          }
        }
        if (!dq && !dk) continue;
        const double dlt = vn_neumaier_sum(&delta);
        for (int64_t j = 0; j < n; j++) {
          const double p = row1[j];
          if (p == 0) continue;
          // This is the softmax derivative: each weight times the distance of its gradient from
          // the weighted mean. For p = [0.25, 0.75] and row2 = [4, 0], dlt is 1 and the terms
          // before scaling are 0.75 and -0.75.
          const double ds = ((row2[j] - dlt) * p) * m.scale;
          for (int64_t d = 0; d < m.d; d++) {
            // ds already holds the scale, so both updates use the unscaled key and query elements.
            if (dq) dq[at_q(m, b, h, i) * m.d + d] += vn_sdpa_load(&k, b, kv, j, d) * ds;
            if (dk) dk[at_kv(m, b, kv, j) * m.d + d] += vn_sdpa_load(&q, b, h, i, d) * ds;
          }
        }
      }
}

// ---- The packed kernel ------------------------------------------------------------

namespace {

// Rows [0, rows) of one head, widened: dense (row-major, `width` per row)
// or in blocks of `lanes` rows, feature-major inside a block, the last
// block padded with zeros.
void pack_dense(double* dst, const vn_sdpa_view* v, int64_t b, int64_t h, int64_t rows, int64_t width) {
  for (int64_t j = 0; j < rows; j++)
    for (int64_t f = 0; f < width; f++) dst[j * width + f] = vn_sdpa_load(v, b, h, j, f);
}

void pack_blocked(double* dst, const vn_sdpa_view* v, int64_t b, int64_t h, int64_t rows, int64_t width,
                  int64_t lanes) {
  // Rounds up to whole blocks: 10 rows in lanes of 4 take 12. Row 6, feature 2 at width 3 then
  // lands at ((1 * 3 + 2) * 4 + 2) = 22.
  const int64_t padded = (rows + lanes - 1) / lanes * lanes;
  for (int64_t j = 0; j < padded; j++)
    for (int64_t f = 0; f < width; f++)
      dst[((j / lanes) * width + f) * lanes + j % lanes] = j < rows ? vn_sdpa_load(v, b, h, j, f) : 0.0;
}

// Columns in tiles of `lanes`, each tile all rows of its columns, the last
// tile padded with zeros: each pass of the output loop reads one stream.
void pack_tiles(double* dst, const vn_sdpa_view* v, int64_t b, int64_t h, int64_t rows, int64_t width, int64_t lanes) {
  const int64_t tiles = (width + lanes - 1) / lanes;
  for (int64_t t = 0; t < tiles; t++)
    for (int64_t j = 0; j < rows; j++)
      for (int64_t l = 0; l < lanes; l++) {
        const int64_t e = t * lanes + l;
        // This layout is the one vn_sdpa_output_cols indexes with a tile_stride of rows * lanes,
        // so the two must change together.
        dst[(t * rows + j) * lanes + l] = e < width ? vn_sdpa_load(v, b, h, j, e) : 0.0;
      }
}

// Where the packed kernel keeps a head and a block of query rows.
struct packed {
  double *kt, *kn, *vn, *vt;  // keys blocked and dense, values in column tiles and blocked
  // qs holds scaled query rows and qrow one unscaled row; go is the incoming gradient row, orow
  // the widened output, row1 scores and then weights, row2 the gradient products.
  double *qs, *qrow, *go, *orow, *row1, *row2;
  int64_t ld;     // of the score rows: Skv rounded up to whole blocks of lanes
  int64_t tiles;  // of the values' columns
  int64_t ldo;    // of the output rows: whole tiles
  // The single allocation that all ten pointers are cut from, and the only one to free.
  void* memory;
};

// Sizes in words, summed without overflow: false when they do not fit.
bool plan(packed* p, const geometry& m, int64_t lanes, bool forward, bool want_dq, bool want_qk) {
  constexpr int64_t kLimit = int64_t{1} << 40;  // words: far beyond any memory, far below overflow
  // Dividing the limit keeps this test itself from overflowing, and it must precede the products
  // below. The widths must be nonzero, which the path choice ensures by asking for at least 16.
  if (m.skv > kLimit / (m.d > m.dv ? m.d : m.dv) / 2) return false;
  const int64_t padded = (m.skv + lanes - 1) / lanes * lanes, r = kSdpaBlockRows;
  const int64_t tiles = (m.dv + lanes - 1) / lanes;
  // The order must match slots below. A buffer that is not wanted has size 0, so its pointer
  // coincides with the next one and must not be used.
  const int64_t sizes[10] = {padded * m.d,
                             want_dq ? m.skv * m.d : 0,
                             forward ? tiles * lanes * m.skv : 0,
                             want_qk ? padded * m.dv : 0,
                             r * m.d,
                             m.d,
                             m.dv,
                             r * tiles * lanes,
                             r * padded,
                             padded};
  int64_t total = 0;
  for (int64_t s : sizes) total += s;
  if (total > kLimit) return false;
  auto* base = static_cast<double*>(std::malloc(static_cast<size_t>(total) * sizeof(double)));
  if (!base) return false;
  double** slots[10] = {&p->kt, &p->kn, &p->vn, &p->vt, &p->qs, &p->qrow, &p->go, &p->orow, &p->row1, &p->row2};
  double* at = base;
  for (int i = 0; i < 10; i++) {
    *slots[i] = at;
    at += sizes[i];
  }
  p->ld = padded;
  p->tiles = tiles;
  p->ldo = tiles * lanes;
  p->memory = base;
  return true;
}

// Run on the packed values, so the padding zeros are covered too and do not affect the answer.
bool all_finite(const double* x, int64_t n) {
  for (int64_t i = 0; i < n; i++)
    if (!std::isfinite(x[i])) return false;
  return true;
}

// The forward rows of query head h: blocks of rows share each pass over the
// packed keys, and over the values too when these are all finite.
void forward_head(const vn_sdpa_row_ops& ops, const packed& p, void* out, int64_t out_dtype, const vn_sdpa_view& q,
                  const geometry& m, int64_t b, int64_t h, int64_t c, bool finite_v) {
  const vn_sdpa_tiles v{p.vn, ops.lanes, m.skv * ops.lanes};
  for (int64_t i0 = 0; i0 < m.sq; i0 += kSdpaBlockRows) {
    const int64_t rows = m.sq - i0 < kSdpaBlockRows ? m.sq - i0 : kSdpaBlockRows;
    // The block is scored as far as its last row sees, which relies on the visible count not
    // shrinking from one row to the next.
    const int64_t last = vn_sdpa_visible(i0 + rows - 1, m.skv, c);
    for (int64_t r = 0; r < rows; r++)
      for (int64_t d = 0; d < m.d; d++) p.qs[r * m.d + d] = vn_sdpa_load(&q, b, h, i0 + r, d) * m.scale;
    ops.dots(p.row1, p.ld, p.qs, m.d, rows, p.kt, last, m.d);
    for (int64_t r = 0; r < rows; r++) {
      double* row = p.row1 + r * p.ld;
      const int64_t n = vn_sdpa_visible(i0 + r, m.skv, c);
      // Only the row's own n scores may enter the softmax, since the shared pass also scored later
      // keys. With n = 3 and last = 5, entries 3 and 4 are then cleared.
      vn_sdpa_softmax(row, n);
      for (int64_t j = n; j < last; j++) row[j] = 0;  // keys this row does not see
      // A cleared weight times an infinite or NaN value would still be NaN, so with such values
      // each row runs alone and stops at its own n.
      if (!finite_v) ops.output(p.orow + r * p.ldo, p.ldo, row, p.ld, 1, v, p.tiles, n);
    }
    if (finite_v) ops.output(p.orow, p.ldo, p.row1, p.ld, rows, v, p.tiles, last);
    // Copies dv columns of each row and leaves the padding of the last tile behind.
    for (int64_t r = 0; r < rows; r++)
      for (int64_t e = 0; e < m.dv; e++)
        vn_tensor_store_f64(out, at_q(m, b, h, i0 + r) * m.dv + e, out_dtype, p.orow[r * p.ldo + e]);
  }
}

}  // namespace

// Returns false only when the work memory cannot be planned or allocated, which is before any
// result is written, so the caller can still run the generic kernel.
bool vn_sdpa_kernel_packed(const vn_sdpa_row_ops& ops, void* out, int64_t out_dtype, const vn_sdpa_view* views,
                           int64_t c, const vn_sdpa_grads* g) {
  const vn_sdpa_view &q = views[kSdpaQ], &k = views[kSdpaK], &v = views[kSdpaV], &f = views[kSdpaFourth];
  const geometry m = geometry_of(views);
  double* dq = g ? g->dq : nullptr;
  double* dk = g ? g->dk : nullptr;
  double* dv = g ? g->dv : nullptr;
  const bool want_qk = dq || dk;
  packed p;
  if (!plan(&p, m, ops.lanes, out != nullptr, dq != nullptr, want_qk)) return false;
  for (int64_t b = 0; b < m.b; b++)
    for (int64_t kv = 0; kv < m.hkv; kv++) {
      // Packed once per key/value head and reused by every query head of its group. Which other
      // copies are made follows from what is wanted: dense keys for dq, tiles for the output,
      // blocked values for the gradient products.
      pack_blocked(p.kt, &k, b, kv, m.skv, m.d, ops.lanes);
      if (dq) pack_dense(p.kn, &k, b, kv, m.skv, m.d);
      if (out) pack_tiles(p.vn, &v, b, kv, m.skv, m.dv, ops.lanes);
      if (want_qk) pack_blocked(p.vt, &v, b, kv, m.skv, m.dv, ops.lanes);
      const bool finite_v = out && all_finite(p.vn, p.tiles * ops.lanes * m.skv);
      // With group = 4, key/value head 1 serves query heads 4 to 7.
      for (int64_t h = kv * m.group; h < (kv + 1) * m.group; h++) {
        if (out) {
          forward_head(ops, p, out, out_dtype, q, m, b, h, c, finite_v);
          continue;
        }
        for (int64_t i = 0; i < m.sq; i++) {
          const int64_t n = vn_sdpa_visible(i, m.skv, c);
          for (int64_t d = 0; d < m.d; d++) {
            // The scaled copy feeds the scores; the plain one is kept for dk, where ds brings the
            // scale.
            p.qrow[d] = vn_sdpa_load(&q, b, h, i, d);
            p.qs[d] = p.qrow[d] * m.scale;
          }
          ops.dots(p.row1, p.ld, p.qs, m.d, 1, p.kt, n, m.d);
          vn_sdpa_softmax(p.row1, n);
          for (int64_t e = 0; e < m.dv; e++) p.go[e] = vn_sdpa_load(&f, b, h, i, e);
          // Fills row2 for every visible key, including those of zero weight, which the loops
          // below pass over as the generic kernel does.
          if (want_qk) ops.dots(p.row2, p.ld, p.go, m.dv, 1, p.vt, n, m.dv);
          vn_neumaier delta{0, 0};
          for (int64_t j = 0; j < n; j++) {
            const double pj = p.row1[j];
            if (pj == 0) continue;
            if (dv) ops.axpy(dv + at_kv(m, b, kv, j) * m.dv, p.go, pj, m.dv);
            if (want_qk) vn_neumaier_add(&delta, pj * p.row2[j]);
          }
          if (!want_qk) continue;
          const double dlt = vn_neumaier_sum(&delta);
          for (int64_t j = 0; j < n; j++) {
            const double pj = p.row1[j];
            if (pj == 0) continue;
            // The grouping matches the generic kernel factor for factor; regrouping could round
            // differently.
            const double ds = ((p.row2[j] - dlt) * pj) * m.scale;
            if (dq) ops.axpy(dq + at_q(m, b, h, i) * m.d, p.kn + j * m.d, ds, m.d);
            if (dk) ops.axpy(dk + at_kv(m, b, kv, j) * m.d, p.qrow, ds, m.d);
          }
        }
      }
    }
  std::free(p.memory);
  return true;
}

// ---- Entry points -----------------------------------------------------------------

void vn_sdpa_dispatch(void* out, int64_t out_dtype, const vn_sdpa_view* views, int64_t c, const vn_sdpa_grads* g,
                      double* row1, double* row2) {
  // Both packed path kinds lead to the same kernel here; only the generic one is told apart.
  if (vn_sdpa_choose_path(views, out, g) != kSdpaGeneric) {
    const vn_sdpa_row_ops& ops = vn_cpu_level() >= VN_LEVEL_AVX512 ? vn_sdpa_row_ops_avx512 : vn_sdpa_row_ops_avx2;
    // A false return has left the results untouched, so control falls through to the generic
    // kernel instead of failing.
    if (vn_sdpa_kernel_packed(ops, out, out_dtype, views, c, g)) return;
  }
  vn_sdpa_kernel_generic(out, out_dtype, views, c, g, row1, row2);
}

int vn_sdpa_run(void* out, int64_t out_dtype, const vn_sdpa_view* views, int64_t c, const vn_sdpa_grads* g) {
  const int64_t len = vn_sdpa_row_len(views[kSdpaQ].dims[2], views[kSdpaK].dims[2], c);
  const bool two = g && (g->dq || g->dk);
  // Keeps the byte count below 2^63: one row of len words takes 8 * len bytes, two rows take 16 *
  // len, hence the limit half as large.
  if (len > (two ? (int64_t{1} << 59) - 1 : (int64_t{1} << 60) - 1)) return -1;
  const int64_t words = two ? 2 * len : len;
  double local[kLocalWords];
  // Two rows of 128 words just fit the 256 local ones; two of 129 go to the heap. A failed
  // allocation returns -1 with no output written.
  double* rows = words <= kLocalWords ? local : static_cast<double*>(std::malloc(static_cast<size_t>(words) * 8));
  if (!rows) return -1;
  vn_sdpa_dispatch(out, out_dtype, views, c, g, rows, two ? rows + len : nullptr);
  if (rows != local) std::free(rows);
  return 0;
}

// Adds the f64 accumulators into the f32 outputs. Outputs may be the same array, and then they
// must have equal counts; each non-null output needs its accumulator.
void vn_sdpa_merge_partials(const vn_sdpa_view* views, float* const outputs[3], double* const accumulators[3]) {
  for (int i = 0; i < 3; i++) {
    if (!outputs[i]) continue;
    bool earlier = false;
    // A shared array is handled at its first index only. If outputs 0 and 1 are equal, index 0
    // adds both accumulators and index 1 is skipped, so nothing is counted twice.
    for (int j = 0; j < i; j++) earlier = earlier || outputs[j] == outputs[i];
    if (earlier) continue;
    for (int64_t x = 0; x < views[i].count; x++) {
      // The sum starts from the value already in the output and is rounded to f32 once, after
      // every matching accumulator has been added.
      vn_neumaier sum{static_cast<double>(outputs[i][x]), 0};
      for (int j = i; j < 3; j++)
        if (outputs[j] == outputs[i]) vn_neumaier_add(&sum, accumulators[j][x]);
      outputs[i][x] = static_cast<float>(vn_neumaier_sum(&sum));
    }
  }
}
