// What the attention files share: the operand views, the host kernels of
// scaled dot-product attention and the work records of the cached
// attention workers.
//
// Every host kernel gives the same bits: each score is a plain f64 sum over
// features from the first, each output and each correction term a
// compensated sum over keys in order, and the vector kernels only carry
// several independent outputs at once (keys for scores, columns for
// outputs and gradients).
#pragma once

#include "tensor/tensor.h"

// ---- Views ---------------------------------------------------------------------

// One operand of an attention problem: extents {batch, heads, sequence,
// feature}, strides in elements, and how far from data the view reaches.
struct vn_sdpa_view {
  const void* data;
  int64_t dtype;
  int64_t dims[4];
  int64_t strides[4];
  int64_t offset;
  int64_t count;
  int64_t span;  // offset + sum of stride x (extent - 1) + 1
};

static_assert(sizeof(vn_sdpa_view) == 13 * sizeof(int64_t), "a view is 13 words");
static_assert(sizeof(vn_sdpa_desc) == 23 * sizeof(int64_t), "an f64 attention record is 23 words");

enum : int { kSdpaQ, kSdpaK, kSdpaV, kSdpaFourth };

// 1 when the view builds (null strides: dense), else 0.
int vn_sdpa_view_init(vn_sdpa_view* view, const void* data, int64_t dtype, const int64_t dims[4],
                      const int64_t* strides, int64_t offset);

// Element [a, b, c, d] of a view as an element index from its data.
static inline int64_t vn_sdpa_index(const vn_sdpa_view* v, int64_t a, int64_t b, int64_t c, int64_t d) {
  return v->offset + a * v->strides[0] + b * v->strides[1] + c * v->strides[2] + d * v->strides[3];
}

static inline double vn_sdpa_load(const vn_sdpa_view* v, int64_t a, int64_t b, int64_t c, int64_t d) {
  return vn_tensor_load_f64(v->data, vn_sdpa_index(v, a, b, c, d), v->dtype);
}

// Keys query row i sees: all of them without a causal value, else
// min(Skv, i + c).
static inline int64_t vn_sdpa_visible(int64_t i, int64_t skv, int64_t c) {
  if (c == 0) return skv;
  return i + c < skv ? i + c : skv;
}

// The score row length a problem needs.
static inline int64_t vn_sdpa_row_len(int64_t sq, int64_t skv, int64_t c) {
  if (c == 0) return skv;
  return sq + c - 1 < skv ? sq + c - 1 : skv;
}

// ---- Kernels --------------------------------------------------------------------

// The f64 accumulators of a backward problem (null: not wanted).
struct vn_sdpa_grads {
  double* dq;
  double* dk;
  double* dv;
};

enum : int { kSdpaGeneric = 0, kSdpaF32 = 1, kSdpaMixed = 2 };

int vn_sdpa_views_disjoint(const vn_sdpa_view* views, int n, const void* p, int64_t bytes);
int vn_sdpa_choose_path(const vn_sdpa_view* views, const void* out, const vn_sdpa_grads* g);
// A forward call passes out and its dtype and no accumulators; a backward
// call a null out.  Rows: two of at least the row length when dQ or dK is
// wanted, else one.
void vn_sdpa_dispatch(void* out, int64_t out_dtype, const vn_sdpa_view* views, int64_t c, const vn_sdpa_grads* g,
                      double* row1, double* row2);
void vn_sdpa_kernel_generic(void* out, int64_t out_dtype, const vn_sdpa_view* views, int64_t c, const vn_sdpa_grads* g,
                            double* row1, double* row2);
// Plans the rows, dispatches, frees: 0 or -1.
int vn_sdpa_run(void* out, int64_t out_dtype, const vn_sdpa_view* views, int64_t c, const vn_sdpa_grads* g);
// Adds each accumulator into its f32 output; outputs given as one pointer
// get the sum of their contributions once.
void vn_sdpa_merge_partials(const vn_sdpa_view* views, float* const outputs[3], double* const accumulators[3]);

// The softmax of a score row in place (NaN row, +inf shares, all -inf
// uniform, else exp(s - max) over their plain sum).
void vn_sdpa_softmax(double* row, int64_t n);
// Values packed in tiles of `lanes` columns: element (j, e) of a head at
// v[(e / lanes) * tile_stride + j * lanes + e % lanes].
struct vn_sdpa_tiles {
  const double* v;
  int64_t lanes, tile_stride;
};

// The compensated sum of p[j] x v(j, e) over j < n with p[j] not 0, for
// columns [first, end): the scalar columns of the vector kernels.
void vn_sdpa_output_cols(double* out, const double* p, const vn_sdpa_tiles& v, int64_t n, int64_t first, int64_t end);

// The hot loops of the vector kernels at one processor level; the driver
// packs each key/value head widened to f64 and calls them for a few query
// rows at a time, so that each packed head is read once per block of rows.
constexpr int64_t kSdpaBlockRows = 4;

struct vn_sdpa_row_ops {
  int64_t lanes;
  // s[r * lds + j] = sum over f < dim of x[r * ldx + f] * packed[j, f] for
  // rows r < rows (1 to kSdpaBlockRows) and j < n, plain, from f = 0; the
  // keys packed in blocks of `lanes`, feature-major inside a block.  Each
  // row of s has room up to n rounded up to whole blocks.
  void (*dots)(double* s, int64_t lds, const double* x, int64_t ldx, int64_t rows, const double* packed, int64_t n,
               int64_t dim);
  // out[r * ldo + e] = compensated sum over j < n, p[r * ldp + j] not 0,
  // of p[r * ldp + j] x v(j, e), for rows r < rows and every column of
  // `tiles` whole tiles (out has room for them).  More than one row only
  // when every value is finite: a zero weight then adds nothing, so the
  // rows may share each pass over the values.
  void (*output)(double* out, int64_t ldo, const double* p, int64_t ldp, int64_t rows, const vn_sdpa_tiles& v,
                 int64_t tiles, int64_t n);
  // y[e] += x[e] * a for e < n.
  void (*axpy)(double* y, const double* x, double a, int64_t n);
};

extern const vn_sdpa_row_ops vn_sdpa_row_ops_avx2;
extern const vn_sdpa_row_ops vn_sdpa_row_ops_avx512;

// The whole problem through the packed heads and `ops`; false (nothing
// written) when the packing memory cannot be had.
bool vn_sdpa_kernel_packed(const vn_sdpa_row_ops& ops, void* out, int64_t out_dtype, const vn_sdpa_view* views,
                           int64_t c, const vn_sdpa_grads* g);

// ---- Attention front end ------------------------------------------------------

// The shape check of the op front end: fills the geometry words of op and
// the forward result's shape; the rank, or 0.
int64_t vn_dyn_attention_shape(vn_tensor_op* op, int64_t* out_shape, const vn_tensor* q, const vn_tensor* k,
                               const vn_tensor* v, int64_t causal);
// The host gradients of the backward pass: contiguous operands, f32
// grad_out, f32 gradients added into (each may be null).  0 or -1.
int vn_sdpa_backward(const void* q, const void* k, const void* v, const float* grad_out, float* dq, float* dk,
                     float* dv, const vn_tensor_op* op);
// The backend's attention for device pointers: its result.
int64_t vn_dyn_sdpa_device(const vn_tensor_op* op, const void* q, const void* k, const void* v, void* out,
                           const void* grad_out, void* dq, void* dk, void* dv, int32_t accumulate);

// ---- Cached attention -----------------------------------------------------------

// Four-byte words of an int8 cache row: the scale, then D bytes, padded.
static inline int64_t vn_kv8_words(int64_t d) { return d <= 0 ? 0 : (d + 3) / 4 + 1; }

// A block of cached rows as the caches and pages hold them: a tensor of
// `dtype` and shape [1, heads, rows, width], offset 0, contiguous, on
// `device` (-1 the host).
bool vn_attention_block_ok(const vn_tensor* t, int64_t dtype, int64_t heads, int64_t rows, int64_t width,
                           int64_t device);

// The work record of the int8 attention worker.
struct vn_kv8_attention_job {
  const float* q;       // [Hq, Tq, D]
  const float* kcache;  // null when paged
  const float* vcache;
  float* scores;  // one row of L per query row
  float* out;     // [Hq, Tq, D]
  int64_t tq, group, block_rows, d, w, past, score_stride;
  const vn_paged_page_pair* table;  // null for the contiguous cache
  int64_t table_stride;
};

// The work record of the f32 and f16 page worker.
struct vn_paged_attention_job {
  const float* q;
  const vn_paged_page_pair* table;
  float* out;
  int64_t stride, group, tq, past, d, page_rows, page_dtype;
};

void vn_kv8_attention_worker(void* job, int64_t first, int64_t end);
// The AVX2 bodies of the int8 worker: the dot products of nq (up to
// kKv8QueriesAtOnce) query rows with eight rows of bytes, each summed in
// feature order; out[r][c] = f32(v[c]) x weight[r] + out[r][c] in f32.
constexpr int64_t kKv8QueriesAtOnce = 4;
void vn_kv8_dots8_avx2(const int8_t* const rows[8], const float* const q[], int64_t nq, int64_t d, double dot[][8]);
void vn_kv8_accumulate_avx2(float* const out[], const float weight[], int64_t nq, const int8_t* v, int64_t d);
void vn_paged_attention_worker(void* job, int64_t first, int64_t end);
