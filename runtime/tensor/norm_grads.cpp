// The gradient driver of row normalisation: dx row by row, and for every
// column the compensated sums over the rows, in row order, that make dw
// (v times dy) and db (dy).  Two forms give the same bits: row by row with
// every column's sums live at once, or, when that would take more memory
// than the rows' statistics, a first pass over the rows and then the
// columns in tiles whose sums fit on the stack.
#include <cstdlib>

#include "tensor/norm.h"

namespace {

// Compensated sums (16 bytes each) kept on the stack.
constexpr int64_t kStackPairs = 128;
// Rows whose statistics (32 bytes each) the tiled form keeps on the stack.
constexpr int64_t kStackRows = 32;

int64_t sum_outputs(const vn_norm_job* j) { return (j->dw ? 1 : 0) + (j->db ? 1 : 0); }

// Adds columns [col0, col0 + n) of one row to their sums: dw's first.
void vn_tensor_norm_accumulate_row(vn_neumaier* pairs, const vn_norm_job* j, int64_t first, const vn_norm_row_stats* st,
                                   int64_t col0, int64_t n) {
  const int64_t outputs = sum_outputs(j);
  for (int64_t c = 0; c < n; c++) {
    vn_neumaier* p = pairs + c * outputs;
    const double dy = vn_tensor_load_f64(j->dy, first + col0 + c, j->dy_dtype);
    if (j->dw) vn_neumaier_add(p++, vn_norm_value(st, vn_tensor_load_f64(j->x, first + col0 + c, j->x_dtype)) * dy);
    if (j->db) vn_neumaier_add(p, dy);
  }
}

void store(void* out, int64_t i, const vn_norm_job* j, double v) {
  if (j->add) v = vn_tensor_load_f64(out, i, j->out_dtype) + v;
  vn_tensor_store_f64(out, i, j->out_dtype, v);
}

// Columns [col0, col0 + n) of dw and db from their sums.  One buffer for
// both receives their total.
void vn_tensor_norm_store_sums(const vn_norm_job* j, const vn_neumaier* pairs, int64_t col0, int64_t n) {
  const int64_t outputs = sum_outputs(j);
  for (int64_t c = 0; c < n; c++) {
    const vn_neumaier* p = pairs + c * outputs;
    const double dw = j->dw ? vn_neumaier_sum(p++) : 0.0;
    const double db = j->db ? vn_neumaier_sum(p) : 0.0;
    if (j->dw && j->dw == j->db) {
      store(j->db, col0 + c, j, db + dw);
      continue;
    }
    if (j->dw) store(j->dw, col0 + c, j, dw);
    if (j->db) store(j->db, col0 + c, j, db);
  }
}

// No output shares a byte with an input or another output (dw and db may
// be one buffer).
bool vn_tensor_norm_disjoint(const vn_norm_job* j) {
  const int64_t count = j->count, len = j->cols;
  struct region {
    const void* p;
    int64_t bytes;
  };
  const region outs[] = {{j->dx, j->dx ? vn_tensor_bytes(count, j->out_dtype) : 0},
                         {j->dw, j->dw ? vn_tensor_bytes(len, j->out_dtype) : 0},
                         {j->db, j->db ? vn_tensor_bytes(len, j->out_dtype) : 0}};
  const region ins[] = {{j->x, j->x ? vn_tensor_bytes(count, j->x_dtype) : 0},
                        {j->w, j->w ? vn_tensor_bytes(len, j->w_dtype) : 0},
                        {j->dy, vn_tensor_bytes(count, j->dy_dtype)}};
  for (int a = 0; a < 3; a++) {
    for (const region& in : ins)
      if (vn_tensor_regions_overlap(outs[a].p, outs[a].bytes, in.p, in.bytes)) return false;
    for (int b = a + 1; b < 3; b++) {
      if (a == 1 && b == 2 && j->dw == j->db) continue;
      if (vn_tensor_regions_overlap(outs[a].p, outs[a].bytes, outs[b].p, outs[b].bytes)) return false;
    }
  }
  return true;
}

// Row by row: statistics, the row's column sums, then its dx row, so that
// a dx written over x or dy is read before it is overwritten.
int64_t by_rows(const vn_norm_job* j, vn_neumaier* pairs) {
  const int64_t len = j->cols;
  for (int64_t i = 0; i < len * sum_outputs(j); i++) pairs[i] = vn_neumaier{};
  for (int64_t first = 0; first < j->count; first += len) {
    vn_norm_row_stats st{};
    if ((j->dx || j->dw) && vn_tensor_norm_row_stats(&st, j->x, first, len, j->x_dtype, j->centred, j->r) != 0)
      return -1;
    vn_tensor_norm_accumulate_row(pairs, j, first, &st, 0, len);
    if (j->dx) vn_tensor_norm_row_input_grad(j, first, st);
  }
  vn_tensor_norm_store_sums(j, pairs, 0, len);
  return 0;
}

// Every row's statistics and dx row first; then the columns in tiles.
int64_t vn_tensor_norm_grads_tiled(const vn_norm_job* j) {
  const int64_t len = j->cols, rows = j->count / len, outputs = sum_outputs(j);
  vn_norm_row_stats on_stack[kStackRows];
  vn_norm_row_stats* kept = nullptr;
  if (j->dw) {
    kept =
        rows <= kStackRows ? on_stack : static_cast<vn_norm_row_stats*>(std::malloc(sizeof(vn_norm_row_stats) * rows));
    if (!kept) return -1;
  }
  int64_t result = 0;
  for (int64_t row = 0; row < rows && result == 0; row++) {
    vn_norm_row_stats st{};
    if ((j->dx || j->dw) && vn_tensor_norm_row_stats(&st, j->x, row * len, len, j->x_dtype, j->centred, j->r) != 0)
      result = -1;
    else if (j->dx)
      vn_tensor_norm_row_input_grad(j, row * len, st);
    if (kept) kept[row] = st;
  }
  const int64_t width = kStackPairs / outputs;
  vn_neumaier pairs[kStackPairs];
  for (int64_t col0 = 0; col0 < len && result == 0; col0 += width) {
    const int64_t n = len - col0 < width ? len - col0 : width;
    for (int64_t i = 0; i < n * outputs; i++) pairs[i] = vn_neumaier{};
    for (int64_t row = 0; row < rows; row++)
      vn_tensor_norm_accumulate_row(pairs, j, row * len, kept ? &kept[row] : nullptr, col0, n);
    vn_tensor_norm_store_sums(j, pairs, col0, n);
  }
  if (kept != on_stack) std::free(kept);
  return result;
}

}  // namespace

int64_t vn_tensor_norm_grads(const vn_norm_job* j) {
  const int64_t rows = j->count / j->cols, pairs = j->cols * sum_outputs(j);
  if (pairs <= kStackPairs) {
    vn_neumaier on_stack[kStackPairs];
    return by_rows(j, on_stack);
  }
  // The tiled form keeps 32 bytes a row where this keeps 16 a column, and
  // it reads every input again after writing dx.
  if ((j->dw && rows > (pairs * 16 - 1) / 32) || !vn_tensor_norm_disjoint(j)) {
    auto* heap = static_cast<vn_neumaier*>(std::calloc(static_cast<size_t>(pairs), sizeof(vn_neumaier)));
    if (!heap) return -1;
    const int64_t r = by_rows(j, heap);
    std::free(heap);
    return r;
  }
  return vn_tensor_norm_grads_tiled(j);
}

int64_t vn_tensor_norm_backward(void* dx, void* dw, void* db, const void* x, const void* w, const void* dy,
                                const vn_tensor_op* op, double epsilon, int centred) {
  if (!op || !x || !dy || (dx && !w)) return -1;
  const int64_t count = op->count, len = op->cols;
  if (!vn_tensor_count_ok(op->in0_dtype, count) || !vn_tensor_count_ok(op->in2_dtype, count) || len <= 0 ||
      count % len != 0)
    return -1;
  if ((w && !vn_tensor_count_ok(op->in1_dtype, len)) || !vn_tensor_count_ok(op->out_dtype, dx ? count : len)) return -1;
  if (!std::isfinite(epsilon) || !(epsilon > 0)) return -1;
  // Checked whole first, so a failure never leaves half-added gradients.
  for (int64_t i = 0; i < count; i++)
    if (!std::isfinite(vn_tensor_load_f64(x, i, op->in0_dtype))) return -1;
  const vn_norm_job j{x,
                      w,
                      dy,
                      op->in0_dtype,
                      op->in1_dtype,
                      op->in2_dtype,
                      dx,
                      dw,
                      db,
                      op->out_dtype,
                      count,
                      len,
                      std::sqrt(epsilon),
                      centred != 0,
                      true};
  return vn_tensor_norm_grads(&j);
}
