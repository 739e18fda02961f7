// Matrix products on the host: VN_OP_MATMUL (batched, optionally one
// shared right matrix), VN_OP_LINEAR (plus a bias row) and
// VN_OP_BATCHED_MATMUL (batch axes walked by the broadcast plan).  Whatever the path, each output is the sum over
// ascending k of the f64 products of the widened operands, in one f64 from
// +0, plus the bias, rounded once on store; so neither the processor, the
// tiles nor the thread count change a bit.  All-f32 products split their
// rows over the thread's pool; all-f64 ones go to velt_ai_matmul_f64.
#include "tensor/matmul.h"

namespace {

constexpr int64_t kLimit = int64_t{1} << 30;
// Columns a portable block carries in f64 accumulators.
constexpr int64_t kBlock = 32;
// Below these extents the tiles' packing costs more than it saves.
constexpr int64_t kTileMinRows = 4, kTileMinCols = 8, kTileMinDepth = 8;

const void* at(const void* base, int64_t element, int64_t dtype) {
  return static_cast<const char*>(base) + vn_tensor_bytes(element, dtype);
}

void store_output(const vn_matmul_product* p, int64_t i, double y) {
  if (p->out_dtype == VN_F32) {
    float f = static_cast<float>(y);
    if (p->relu && f < 0) f = 0;  // after rounding: -0 and NaN stay
    static_cast<float*>(p->out)[i] = f;
    return;
  }
  vn_tensor_store_f64(p->out, i, p->out_dtype, y);
}

// acc[c] += b[row, j0 + c] * a for c < w, B read as dtype D.
template <int64_t D>
void accumulate(double* acc, const void* b, int64_t row_start, int64_t w, double a) {
  for (int64_t c = 0; c < w; c++) acc[c] = acc[c] + vn_tensor_load_f64(b, row_start + c, D) * a;
}

using accumulate_fn = void (*)(double* acc, const void* b, int64_t row_start, int64_t w, double a);
constexpr accumulate_fn kAccumulate[] = {nullptr, accumulate<VN_F16>, accumulate<VN_BF16>, accumulate<VN_F32>,
                                         accumulate<VN_F64>};

// Rows [first, end) and columns [first_col, N) in blocks of 32 columns,
// each block finished and stored before the next reads the operands: the
// order an output that overlaps its operands is defined by.
void block_rows(const vn_matmul_product* p, int64_t first, int64_t end, int64_t first_col) {
  const int64_t n = p->n, k = p->k;
  const accumulate_fn add_row = kAccumulate[p->b_dtype];
  double acc[kBlock];
  for (int64_t r = first; r < end; r++)
    for (int64_t j0 = first_col; j0 < n; j0 += kBlock) {
      const int64_t w = n - j0 < kBlock ? n - j0 : kBlock;
      for (int64_t c = 0; c < w; c++) acc[c] = 0;
      for (int64_t q = 0; q < k; q++)
        add_row(acc, p->b, q * n + j0, w, vn_tensor_load_f64(p->a, r * k + q, p->a_dtype));
      for (int64_t c = 0; c < w; c++) {
        const double y = p->bias_dtype ? vn_tensor_load_f64(p->bias, j0 + c, p->bias_dtype) + acc[c] : acc[c];
        store_output(p, r * n + j0 + c, y);
      }
    }
}

bool no_tiles(const vn_matmul_product*, int64_t, int64_t) { return false; }

using tiles_fn = bool (*)(const vn_matmul_product* p, int64_t first, int64_t end);
constexpr tiles_fn kTiles[VN_LEVEL_COUNT] = {no_tiles, vn_tensor_matmul_tiles_avx2, vn_tensor_matmul_tiles_avx512};

// Rows of a product whose output is apart from its operands: register
// tiles at the processor's level, the portable blocks when there are none
// or their scratch memory is not to be had.
void product_rows(const vn_matmul_product* p, int64_t first, int64_t end) {
  if (end - first >= kTileMinRows && p->n >= kTileMinCols && p->k >= kTileMinDepth &&
      kTiles[vn_cpu_level()](p, first, end))
    return;
  block_rows(p, first, end, 0);
}

// The checks of the descriptor, in order; the plan of a broadcast batch's walk.
bool product_ok(const void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op,
                vn_broadcast_plan* plan, bool* separate) {
  const int64_t m = op->rows, n = op->cols, k = op->inner, batch = op->batch, count = op->count;
  if ((op->op == VN_OP_LINEAR) != (op->in2_dtype != 0)) return false;
  if (m <= 0 || n <= 0 || k <= 0 || batch <= 0) return false;
  if (count / n < m || count / batch < m * n || count != m * n * batch) return false;
  if (k > kLimit / m || k > kLimit / n) return false;
  const int64_t b_stride = op->shared_rhs ? 0 : k * n;
  int64_t size0, size1;
  if (op->op == VN_OP_BATCHED_MATMUL) {
    if (!vn_tensor_broadcast_plan(plan, op, batch, m * k, k * n, op->in1_dtype)) return false;
    size0 = op->param_b.i;
    size1 = op->param_c;
  } else {
    if (batch > kLimit / (m * k) || !vn_tensor_count_ok(op->in0_dtype, m * k * batch)) return false;
    if (b_stride != 0 && batch > kLimit / (k * n)) return false;
    size0 = m * k * batch;
    size1 = b_stride != 0 ? k * n * batch : k * n;
    if (!vn_tensor_count_ok(op->in1_dtype, size1)) return false;
  }
  if (op->in2_dtype != 0 && (!in2 || !vn_tensor_count_ok(op->in2_dtype, n))) return false;
  // Separate: the output shares no byte with any operand (the same address
  // counts as sharing).
  const int64_t out_bytes = vn_tensor_bytes(count, op->out_dtype);
  *separate =
      !vn_tensor_regions_overlap(out, out_bytes, in0, vn_tensor_bytes(size0, op->in0_dtype)) &&
      !vn_tensor_regions_overlap(out, out_bytes, in1, vn_tensor_bytes(size1, op->in1_dtype)) &&
      (op->in2_dtype == 0 || !vn_tensor_regions_overlap(out, out_bytes, in2, vn_tensor_bytes(n, op->in2_dtype)));
  return true;
}

// One all-f64 product by the row kernel, then the bias.
bool product_f64(double* out, const double* a, const double* b, const void* bias, int64_t bias_dtype, int64_t m,
                 int64_t n, int64_t k) {
  if (velt_ai_matmul_f64(out, a, b, m, n, k) != 0) return false;
  if (bias_dtype != 0)
    for (int64_t i = 0; i < m; i++)
      for (int64_t j = 0; j < n; j++) out[i * n + j] = out[i * n + j] + static_cast<const double*>(bias)[j];
  return true;
}

}  // namespace

void vn_tensor_matmul_rows_f32(void* job, int64_t first, int64_t end) {
  const auto* j = static_cast<const vn_matmul_rows_job*>(job);
  const vn_matmul_product p{j->out, j->a, j->b,   j->bias, VN_F32, VN_F32, VN_F32, j->bias ? VN_F32 : 0,
                            j->n,   j->k, j->relu};
  product_rows(&p, first, end);
}

int64_t vn_tensor_matmul(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op) {
  vn_broadcast_plan plan;
  bool separate;
  if (!product_ok(out, in0, in1, in2, op, &plan, &separate)) return -1;
  const int64_t m = op->rows, n = op->cols, k = op->inner, bias_dtype = op->in2_dtype;
  const int64_t od = op->out_dtype, ad = op->in0_dtype, bd = op->in1_dtype;
  const int64_t b_stride = op->shared_rhs ? 0 : k * n;
  const bool all_f32 = ad == VN_F32 && bd == VN_F32 && od == VN_F32 && (bias_dtype == 0 || bias_dtype == VN_F32);
  const bool all_f64 = ad == VN_F64 && bd == VN_F64 && od == VN_F64 && (bias_dtype == 0 || bias_dtype == VN_F64);
  vn_broadcast_walk walk;
  vn_broadcast_walk_start(&walk);
  for (int64_t b = 0; b < op->batch; b++) {
    const bool walked = op->op == VN_OP_BATCHED_MATMUL;
    const int64_t off0 = walked ? walk.o0 : b * m * k, off1 = walked ? walk.o1 : b * b_stride;
    void* o = static_cast<char*>(out) + vn_tensor_bytes(b * m * n, od);
    const void *a = at(in0, off0, ad), *w = at(in1, off1, bd);
    if (walked) vn_broadcast_walk_next(&walk, &plan);
    if (all_f32 && separate) {
      vn_matmul_rows_job job{static_cast<float*>(o),
                             static_cast<const float*>(a),
                             static_cast<const float*>(w),
                             bias_dtype ? static_cast<const float*>(in2) : nullptr,
                             n,
                             k,
                             0};
      vn_tensor_parallel_for(m, m * n * k, vn_tensor_matmul_rows_f32, &job);
      continue;
    }
    if (all_f64) {
      if (!product_f64(static_cast<double*>(o), static_cast<const double*>(a), static_cast<const double*>(w), in2,
                       bias_dtype, m, n, k))
        return -1;
      continue;
    }
    const vn_matmul_product p{o, a, w, in2, od, ad, bd, bias_dtype, n, k, 0};
    if (separate)
      product_rows(&p, 0, m);
    else
      block_rows(&p, 0, m, 0);
  }
  return 0;
}
