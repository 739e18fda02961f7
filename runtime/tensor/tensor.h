// What the files of the tensor engine share: the records behind the public
// handles, the memory layer, the parallel loop and the element helpers.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/core.h"
#include "core/half.h"
#include "vnrt/tensor.h"

// ---- Element types -------------------------------------------------------

enum vn_dtype : int32_t {
  VN_F16 = 1,
  VN_BF16 = 2,
  VN_F32 = 3,
  VN_F64 = 4,
  VN_I32 = 5,
  VN_I64 = 6,
  VN_U8 = 7,
};

constexpr int kMaxDims = 8;

int64_t vn_tensor_dtype_size(int64_t dtype);
// True for a float dtype (1-4) and 1 <= n with the data within 1 GiB.
bool vn_tensor_count_ok(int64_t dtype, int64_t n);
// Element count of a shape: 0 when an extent is 0, -1 when invalid.
int64_t vn_dyn_shape_count(int64_t dtype, int64_t ndim, const int64_t* shape);

// Element i of a float buffer widened to f64 (codes other than 1, 3, 4 read as bf16).
// Header helpers have internal linkage: a vector file's copy, built for its
// instruction set, must never be the one the linker keeps for other callers.
static inline double vn_tensor_load_f64(const void* buf, int64_t i, int64_t dtype) {
  switch (dtype) {
    case VN_F16: return vn_f16_to_f32(static_cast<const uint16_t*>(buf)[i]);
    case VN_F32: return static_cast<const float*>(buf)[i];
    case VN_F64: return static_cast<const double*>(buf)[i];
    default: return vn_bf16_to_f32(static_cast<const uint16_t*>(buf)[i]);
  }
}
// Stores x as element i: rounded once to f32 first unless the buffer is f64.
void vn_tensor_store_f64(void* buf, int64_t i, int64_t dtype, double x);
// The same for a dtype known when compiling (codes other than 1, 3, 4 are bf16).
template <int64_t D>
static inline void vn_tensor_store_as(void* buf, int64_t i, double x) {
  if constexpr (D == VN_F64) {
    static_cast<double*>(buf)[i] = x;
  } else {
    const float f = static_cast<float>(x);
    if constexpr (D == VN_F32)
      static_cast<float*>(buf)[i] = f;
    else if constexpr (D == VN_F16)
      static_cast<uint16_t*>(buf)[i] = vn_f32_to_f16(f);
    else
      static_cast<uint16_t*>(buf)[i] = vn_f32_to_bf16(f);
  }
}
// n f32 values starting at element `first` of src: src itself for f32,
// else widened from f16 or bf16 into scratch.
const float* vn_dyn_widen_row_f32(float* scratch, const void* src, int64_t first, int64_t n, int64_t dtype);

// ---- Records -------------------------------------------------------------

struct vn_budget {
  std::atomic<int64_t> refcount;
  std::atomic<uint64_t> current[2];  // bytes in use: host, device
  uint64_t limit[2];                 // -1 (all ones) is unlimited
  std::atomic<uint64_t> peak[2];
  std::atomic<int32_t> exceeded;        // bit 1 host refused, bit 2 device refused
  std::atomic<int32_t> threads_in_use;  // extra threads reserved by running loops
  std::atomic<int32_t> peak_threads;
  int32_t thread_allowance;
};

enum : uint32_t { VN_STORAGE_PLAIN = 0, VN_STORAGE_FILE_VIEW = 1 };

struct vn_storage {
  std::atomic<int64_t> refcount;  // -1 refuses every new reference
  void* data;
  int32_t device;  // -1 host
  uint32_t kind;
  int64_t size;  // bytes
  int64_t tag;   // generation of the workspace it may return to, 0 none
  vn_budget* budget;
};

constexpr int kWorkspaceSlots = 64;

struct vn_workspace {
  std::atomic<int32_t> active;
  std::atomic<int64_t> hits;
  int64_t generation;
  int32_t device;
  int64_t capacity;
  int64_t cached_bytes;
  int64_t cached_count;
  vn_workspace* outer;
  vn_storage* cached[kWorkspaceSlots];
};

// The header sits right before the payload that callers hold.
struct vn_gradient_block {
  vn_storage* storage;
  std::atomic<int64_t> refcount;
};

struct vn_tensor {
  vn_storage* values;
  void* gradient;  // a vn_storage* or a gradient block payload: vn_gradient_is_storage
  vn_storage* aux[2];
  int64_t shape[kMaxDims];
  int64_t strides[kMaxDims];
  int64_t offset;
  int64_t count;
  double param_f64;
  int64_t param_i64;
  int64_t vision[3];
  int64_t slice_axis;
  int64_t slice_start;
  int64_t slice_step;
  int32_t dtype;
  int32_t ndim;
  int32_t index_width;
};

static_assert(sizeof(vn_tensor_op) == 39 * sizeof(int64_t), "the op record is 39 words");
static_assert(sizeof(vn_strided_layout) == 18 * sizeof(int64_t), "a strided layout is 18 words");
static_assert(sizeof(vn_layout_pair) == 34 * sizeof(int64_t), "a layout pair is 34 words");
static_assert(sizeof(vn_layout_triple) == 54 * sizeof(int64_t), "a layout triple is 54 words");
static_assert(sizeof(vn_gemm_desc) == 13 * sizeof(int64_t), "a product descriptor is 13 words");
static_assert(sizeof(vn_rope_layout) == 10 * sizeof(int64_t), "a rotary layout is 10 words");
static_assert(sizeof(vn_rope_transform_desc) == 20 * sizeof(int64_t), "a rotary transform is 20 words");

// ---- Tensor records ------------------------------------------------------

vn_tensor* vn_dyn_new_tensor(int64_t dtype, int64_t ndim, const int64_t* shape, int64_t count, vn_storage* storage,
                             int64_t device);
void* vn_dyn_element_base(const vn_tensor* t);
inline int32_t vn_tensor_device_of(const vn_tensor* t) { return t->values ? t->values->device : -1; }
// The gradient rule: f16, bf16, f32 and device f64 tensors keep a storage,
// every other tensor the payload of a gradient block.
inline bool vn_gradient_is_storage(const vn_tensor* t) {
  return (t->dtype >= VN_F16 && t->dtype <= VN_F32) || (t->dtype == VN_F64 && vn_tensor_device_of(t) >= 0);
}
// Row-major strides for the first ndim extents.
void vn_dyn_row_major(vn_tensor* t);

// ---- Storage, budgets, workspaces ---------------------------------------

// Takes one reference unless the count reads -1; false when refused.
bool vn_storage_try_retain(vn_storage* s);
vn_storage* vn_tensor_storage_new(int64_t n, int64_t elem_size, bool zeroed);
vn_storage* vn_tensor_storage_wrap(void* pointer, int64_t device, int64_t bytes);
vn_storage* vn_dyn_device_alloc(int64_t bytes, int64_t device);
// Releases one reference and frees returned device memory on its device;
// the free's result (0 when nothing was freed).
int64_t vn_storage_drop(vn_storage* s);
// Destroys a storage whose last reference is gone: uncharges, unmaps, frees.
// Returns the device pointer the caller must free, or null.
void* vn_storage_destroy(vn_storage* s);

int vn_tensor_budget_charge(int64_t bytes, int64_t device);
void vn_budget_uncharge(vn_budget* b, int64_t bytes, int64_t device);
void vn_budget_retain(vn_budget* b);
void vn_budget_release(vn_budget* b);

vn_storage* vn_workspace_take(vn_workspace* w, int64_t bytes);
void vn_workspace_flush(vn_workspace* w);
int vn_workspace_trim_device(int64_t device);
// Parks a storage whose last reference was dropped in the thread's current
// workspace when it belongs there; true when it did.
bool vn_workspace_park(vn_storage* s);

// ---- Parallel loops and the AVX2 flag ------------------------------------

using vn_range_fn = void (*)(void* context, int64_t begin, int64_t end);
constexpr int64_t kParallelMinWork = 2097152;
constexpr int32_t kPoolMaxWorkers = 31;

void vn_tensor_parallel_for(int64_t n, int64_t work, vn_range_fn callback, void* context);
// Stops and joins the calling thread's pool (inside vn_tensor_budget_end).
void vn_parallel_pool_stop();

// The AVX2 flag of the kernels whose only vector path is AVX2: the processor
// level is AVX2 or wider.
inline int vn_simd_avx2() { return vn_cpu_level() >= VN_LEVEL_AVX2 ? 1 : 0; }

// ---- Evaluator ops ---------------------------------------------------------

// The op codes of a vn_tensor_op.  The numbers are shared with the GPU
// backend's typed kernels, so each is written out and none may move.
enum vn_op : int64_t {
  VN_OP_NONE = 0,
  VN_OP_COPY = 1,  // or cast
  VN_OP_ADD = 2,
  VN_OP_SUB = 3,
  VN_OP_MUL = 4,
  VN_OP_DIV = 5,
  VN_OP_MATMUL = 6,
  VN_OP_LINEAR = 7,  // matrix product plus a bias row
  VN_OP_TRANSPOSE = 8,
  VN_OP_RELU = 9,
  VN_OP_GELU = 10,
  VN_OP_SIGMOID = 11,
  VN_OP_SOFTMAX = 12,
  VN_OP_SUM = 13,
  VN_OP_MEAN = 14,
  VN_OP_MSE = 15,
  VN_OP_MSE_GRAD = 16,
  VN_OP_RELU_GRAD = 17,
  VN_OP_SCALED_STEP = 18,
  VN_OP_BYTE_COPY = 19,
  VN_OP_BYTE_COPY2 = 20,
  VN_OP_SOFTMAX_GRAD = 21,
  VN_OP_XENT = 22,  // softmax cross-entropy
  VN_OP_XENT_GRAD = 23,
  VN_OP_BROADCAST = 24,
  VN_OP_BATCHED_MATMUL = 25,
  VN_OP_BROADCAST_REDUCE = 26,
  VN_OP_RMS_NORM = 27,
  VN_OP_LAYER_NORM = 28,
  VN_OP_RMS_NORM_GRAD_X = 29,
  VN_OP_LAYER_NORM_GRAD_X = 30,
  VN_OP_RMS_NORM_GRAD_W = 31,
  VN_OP_LAYER_NORM_GRAD_W = 32,
  VN_OP_NORM_BIAS_GRAD = 33,
  VN_OP_ROPE = 34,
  VN_OP_ROPE_INVERSE = 35,
  VN_OP_ATTENTION = 36,
  VN_OP_ATTENTION_DQ = 37,
  VN_OP_ATTENTION_DK = 38,
  VN_OP_ATTENTION_DV = 39,
  VN_OP_COUNT
};

// ---- Evaluator helpers ----------------------------------------------------

bool vn_tensor_ranges_overlap(const void* a, const void* b, int64_t n, int64_t dtype_a, int64_t dtype_b);
// Whether two byte regions share a byte, with no exception for the same start.
bool vn_tensor_regions_overlap(const void* a, int64_t bytes_a, const void* b, int64_t bytes_b);
bool vn_tensor_fast_path_ok(const void* out, const void* in0, const void* in1, int64_t n, int64_t row_len,
                            int64_t in0_dtype, int64_t in1_dtype, int64_t out_dtype);
// Bytes of n elements of dtype.
static inline int64_t vn_tensor_bytes(int64_t n, int64_t dtype) { return n * vn_tensor_dtype_size(dtype); }

// The two-operand formulas of ops 2-5 (op 24's sub_op), in f64.
static inline double vn_tensor_arith(int64_t op, double a, double b) {
  switch (op) {
    case VN_OP_ADD: return a + b;
    case VN_OP_SUB: return a - b;
    case VN_OP_MUL: return a * b;
    default: return a / b;
  }
}
int64_t vn_tensor_conv_out_len(int64_t len, int64_t kernel, int64_t pad, int64_t stride);

// The vector bodies of the evaluator at one processor level.  A body
// produces the leading elements of [begin, end) it can, with the values of
// the portable loop, and returns where it stopped; the loop does the rest.
// `s` is the op's scale (the MSE gradient's 2 / count).
struct vn_eval_bodies {
  int64_t (*elementwise)(void* out, const void* in0, const void* in1, int64_t begin, int64_t end,
                         const vn_tensor_op* op, double s);
};

extern const vn_eval_bodies vn_eval_bodies_portable;  // produce nothing
extern const vn_eval_bodies vn_eval_bodies_avx2;

// The set of the processor level in force (AVX-512 uses the AVX2 bodies).
const vn_eval_bodies& vn_eval_bodies_active();

// ---- Compensated sums -------------------------------------------------------

// A running sum with its Neumaier compensation, both starting at +0.  Once
// the sum stops being finite the compensation is dropped, so that an
// infinite sum stays infinite instead of turning into NaN.
struct vn_neumaier {
  double s, c;
};

static inline void vn_neumaier_add(vn_neumaier* a, double x) {
  const double t = a->s + x;
  if (std::isfinite(t))
    a->c += std::fabs(a->s) >= std::fabs(x) ? (a->s - t) + x : (x - t) + a->s;
  else
    a->c = 0;
  a->s = t;
}

static inline double vn_neumaier_sum(const vn_neumaier* a) { return a->s + a->c; }

// ---- Broadcast walks ----------------------------------------------------------

// The checked axes of a broadcasting descriptor, outermost first.
struct vn_broadcast_plan {
  int32_t count;
  vn_broadcast_axis axes[kMaxDims];
};

// 1 when the descriptor's param_a axes enumerate exactly `total` positions,
// each covering span0 elements of operand 0 (param_b elements of in0_dtype)
// and span1 of operand 1 (param_c elements of in1_dtype), with the last
// position ending on each operand's last element; the plan then holds them.
int vn_tensor_broadcast_plan(vn_broadcast_plan* plan, const vn_tensor_op* op, int64_t total, int64_t span0,
                             int64_t span1, int64_t in1_dtype);

// An odometer over a plan's positions (last axis fastest) with each
// position's element offsets into the two operands; past the last position
// it is back at the first.
struct vn_broadcast_walk {
  int64_t o0, o1;
  int64_t index[kMaxDims];
};

static inline void vn_broadcast_walk_start(vn_broadcast_walk* w) { *w = vn_broadcast_walk{}; }

static inline void vn_broadcast_walk_next(vn_broadcast_walk* w, const vn_broadcast_plan* p) {
  for (int32_t i = p->count - 1; i >= 0; i--) {
    const vn_broadcast_axis& a = p->axes[i];
    if (++w->index[i] < a.extent) {
      w->o0 += a.stride0;
      w->o1 += a.stride1;
      return;
    }
    w->index[i] = 0;
    w->o0 -= a.stride0 * (a.extent - 1);
    w->o1 -= a.stride1 * (a.extent - 1);
  }
}

// Op 24.
int64_t vn_tensor_eval_broadcast(void* out, const void* in0, const void* in1, const vn_tensor_op* op);
// Op 24's inner blocks: out[at + j] = in0[k0 + u0 j] sub_op in1[k1 + u1 j]
// for the leading j of [0, len) it can; returns how many it wrote.
int64_t vn_tensor_broadcast_avx2(void* out, int64_t at, const void* in0, int64_t k0, int64_t u0, const void* in1,
                                 int64_t k1, int64_t u1, int64_t len, const vn_tensor_op* op);

// Op 26 once its axes are split: the kept axes walk the outputs (stride0
// into operand 0, stride1 into the dense output), the summed ones each
// output's terms: every one of the outer_count positions of `outer`, a run
// of `run` elements `step` apart.
struct vn_reduce_walk {
  vn_broadcast_plan kept, outer;
  int64_t outer_count, run, step;
};

// Op 26.
int64_t vn_tensor_eval_broadcast_reduce(void* out, const void* in0, const vn_tensor_op* op);
// The leading outputs of op 26 in groups of four lanes; returns how many.
int64_t vn_tensor_reduce_avx2(void* out, const void* in0, const vn_reduce_walk* w, const vn_tensor_op* op);

// ---- Reductions and softmax ---------------------------------------------------

// Ops 13, 14, 15 over n elements (y is read by op 15 only).
double vn_tensor_reduce_all(const void* x, const void* y, int64_t x_dtype, int64_t y_dtype, int64_t n, int64_t op);
// The eight-lane sum or mean of f16, bf16 or f32 values: true with the
// result stored, false (nothing stored) when it gives up and the caller must
// take the compensated sum in index order.
bool vn_tensor_sum_lanes(const void* x, int64_t dtype, int64_t n, bool mean, double* result);
int vn_tensor_sum_avx2_f32(const float* x, int64_t n, bool mean, double* result);
int vn_tensor_sum_avx2_half(const uint16_t* x, int64_t dtype, int64_t n, bool mean, double* result);
// The end of every lane sum, given the eight lanes' sums, compensations
// and largest |term| after the whole blocks: the fold, the last n mod 8
// elements from `tail`, and the cancellation test.
bool vn_tensor_sum_lanes_finish(const double* sums, const double* comps, double largest, const void* x, int64_t dtype,
                                int64_t tail, int64_t n, bool mean, double* result);

// Op 12: 0, or -1 for a row length that is not positive or does not divide count.
int64_t vn_tensor_softmax_rows(void* out, const void* x, int64_t count, int64_t row_len, int64_t dtype);

// Op 21, one row [first, end): the dot over entries whose y is not 0, then
// out = (g - dot) * y there and exactly 0 where y is 0.
double vn_tensor_softmax_grad_dot(const void* y, const void* g, int64_t first, int64_t end, int64_t y_dtype,
                                  int64_t g_dtype);
void vn_tensor_softmax_grad_rows(void* out, const void* y, const void* g, int64_t first, int64_t end, int64_t y_dtype,
                                 int64_t g_dtype, int64_t out_dtype, double dot);
void vn_tensor_softmax_grad_avx2(void* out, const void* y, const void* g, int64_t count, int64_t row_len,
                                 int64_t y_dtype, int64_t g_dtype, int64_t out_dtype);
// out[k] += float((g[k] - dot) * y[k]) where y[k] is not 0, per row; y is
// f16, bf16 or f32, out and g f32.  AVX2: callers check vn_tensor_fast_path_ok.
void vn_tensor_dot_f16_f32(float* out, const void* y, const float* g, int64_t count, int64_t row_len, int64_t y_dtype);

// ---- Softmax backward of f64 arrays -------------------------------------------

// Adds into out one vector of `valid` entries `stride` apart:
// out += (g - dot) * y, dot the plain sum of every y * g in order.
void vn_tensor_softmax_backward_vec_f64(double* out, const double* y, const double* g, int64_t valid, int64_t stride);
// The same for a contiguous vector, four entries at a time.
void vn_tensor_softmax_backward_row_avx2_f64(double* out, const double* y, const double* g, int64_t valid);
// Every vector of `groups` groups of len x inner elements (see the export).
void vn_tensor_softmax_backward_avx2_f64(double* out, const double* y, const double* g, int64_t groups, int64_t len,
                                         int64_t inner, int64_t causal);
// The valid length of group i's vectors: all of len without causal groups.
static inline int64_t vn_softmax_valid(int64_t i, int64_t len, int64_t causal) {
  if (causal == 0) return len;
  const int64_t v = i % causal + 1;
  return v < len ? v : len;
}

// ---- Cross-entropy --------------------------------------------------------------

// A row's statistics: the largest logit and target, the sum of exp(x - max)
// and of target / max target.
struct vn_xent_row_stats {
  double max_logit, max_target, exp_sum, target_sum;
};

// Ops 22 and 23.
int64_t vn_tensor_eval_xent(void* out, const void* logits, const void* targets, const vn_tensor_op* op);
// The maxima of the row of C elements at `first`; false for an infinite or
// NaN logit or target, a negative target, or no positive target.
bool vn_tensor_xent_row_max(vn_xent_row_stats* stats, const void* logits, const void* targets, int64_t first, int64_t c,
                            int64_t logits_dtype, int64_t targets_dtype);
// The two sums, keeping each exp(x - max) in buffer[i] ...
void vn_tensor_xent_row_exp(vn_xent_row_stats* stats, const void* logits, const void* targets, int64_t first, int64_t c,
                            int64_t logits_dtype, int64_t targets_dtype, double* buffer);
// ... or without keeping them.
void vn_tensor_xent_row_sums(vn_xent_row_stats* stats, const void* logits, const void* targets, int64_t first,
                             int64_t c, int64_t logits_dtype, int64_t targets_dtype);
// A row buffer pays: 16 to 512 classes, and an output that shares no byte
// with either input (the same address counts as sharing).
bool vn_tensor_xent_buffer_ok(const void* out, const void* logits, const void* targets, int64_t n, int64_t c,
                              int64_t logits_dtype, int64_t targets_dtype, int64_t out_dtype);

// ---- Matrix products ---------------------------------------------------------

// Ops 6, 7, 25.
int64_t vn_tensor_matmul(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op);

// The work record of vn_tensor_matmul_rows_f32: one all-f32 product.
struct vn_matmul_rows_job {
  float* out;
  const float* a;
  const float* b;
  const float* bias;  // null: none
  int64_t n, k;
  int32_t relu;  // nonzero: negative outputs become +0 (NaN stays)
};

// Output rows [first, end) of the job's product: the body of the
// parallel loop, each row computed whole by whichever thread runs it.
void vn_tensor_matmul_rows_f32(void* job, int64_t first, int64_t end);

// One product of any float dtypes, each pointer at the product's first
// element; every output is the sum over ascending k of the widened
// products in one f64 from +0, plus the bias, rounded once on store.
struct vn_matmul_product {
  void* out;
  const void* a;
  const void* b;
  const void* bias;
  int64_t out_dtype, a_dtype, b_dtype, bias_dtype;  // bias_dtype 0: none
  int64_t n, k;
  int32_t relu;
};

// Rows [first, end) of a product whose output shares no byte with its
// operands, in register tiles; false (nothing written) when its scratch
// memory cannot be had.
bool vn_tensor_matmul_tiles_avx2(const vn_matmul_product* p, int64_t first, int64_t end);
bool vn_tensor_matmul_tiles_avx512(const vn_matmul_product* p, int64_t first, int64_t end);

// ---- Views, gathers and devices ------------------------------------------

int64_t vn_dyn_index_offset(const vn_tensor* t, int64_t i);
int64_t vn_dyn_view_span(const vn_tensor* t, int check);
int vn_dyn_is_contiguous(const vn_tensor* t);
// The same number of dimensions and the same extents.
bool vn_dyn_same_shape(const vn_tensor* a, const vn_tensor* b);
void vn_dyn_gather_host(void* dst, const vn_tensor* t);
int64_t vn_dyn_gather(void* dst, const vn_tensor* t, int64_t device);
vn_storage* vn_dyn_contiguous_copy(const vn_tensor* t, int64_t device);
void vn_dyn_copy_element(void* dst, int64_t i, const vn_tensor* t, int64_t j);
int64_t vn_dyn_copy_between_devices(void* dst, int64_t dst_device, const void* src, int64_t src_device, int64_t bytes);
int64_t vn_dyn_grad_accumulate_from_device(float* dst, int64_t dst_device, const float* src, int64_t src_device,
                                           int64_t count);
int64_t vn_dyn_infer_shape(int64_t op, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c, int64_t* shape,
                           vn_tensor_op* descriptor);
int vn_dyn_broadcast_shapes(const vn_tensor* a, const vn_tensor* b, int64_t k, int64_t* shape,
                            vn_tensor_op* descriptor);

// The device bracket: makes `device` the backend's current device and
// remembers the previous one; restore switches back.  Both false on failure.
struct vn_device_bracket {
  int64_t previous = -1;
  bool switched = false;
};
bool vn_device_enter(vn_device_bracket* b, int64_t device);
bool vn_device_leave(vn_device_bracket* b);
// body() inside a bracket for `device`: -1 when the switch fails; a
// successful body turns into -1 when the switch back fails.
template <typename Body>
int64_t vn_in_device(int64_t device, Body body) {
  vn_device_bracket bracket;
  if (!vn_device_enter(&bracket, device)) return -1;
  const int64_t r = body();
  return (vn_device_leave(&bracket) || r != 0) ? r : -1;
}

// The 16-word layout handed to the backend's gathers and fills.
void vn_dyn_layout_words(const vn_tensor* t, int64_t words[16]);

// The loader of the GPU backend (null when unavailable).
void* vn_vlgpu_load();

// ---- Front ends: staging and device dispatch ------------------------------

// Operands made usable by kernels: data[i] for operand i (null when absent),
// temp[i] a temporary storage to release afterwards (null when none).
struct vn_staged {
  const void* data[4];
  vn_storage* temp[4];
};

// The words every front end fills in a zeroed record: the op, the dtypes
// (0 for an absent operand), a's count and last extent (1 without axes).
vn_tensor_op vn_dyn_op_record(int64_t op, int64_t out_dtype, const vn_tensor* a, const vn_tensor* b,
                              const vn_tensor* c);
// Dense data of up to four operands (null ones absent), strided ones
// copied on their own device; false after releasing what it made.
bool vn_dyn_stage_operands(vn_staged* staged, const vn_tensor* t0, const vn_tensor* t1, const vn_tensor* t2,
                           const vn_tensor* t3);
// Releases the temporaries, device memory freed on its device: 0 or -1.
int64_t vn_dyn_release_staged(vn_staged* staged);
// f32 data for the operands whose data `in` holds (tensors give dtype and
// count): f32 passes through, f16 and bf16 are widened into temporaries.
bool vn_dyn_stage_f32(vn_staged* out, const vn_staged* in, const vn_tensor* t0, const vn_tensor* t1,
                      const vn_tensor* t2, const vn_tensor* t3, int64_t device);
bool vn_dyn_convert_to_f32(float* dst, const void* src, int64_t dtype, int64_t n, int64_t device);
// Where an f32 result for t may be written: its own data when f32, else a
// scratch storage left in *scratch; null when none can be had.
void* vn_dyn_f32_output(vn_tensor* t, int64_t device, vn_storage** scratch);
// Runs `body` on f32 data of the operands (f16 and bf16 widened) into an
// f32 result for t, then casts that result into t when t is not f32; all
// temporaries released, device memory freed on its device.
using vn_f32_body = int64_t (*)(void* out, const vn_staged& f32, const void* context);
int64_t vn_dyn_run_in_f32(vn_tensor* t, const vn_staged& staged, const vn_tensor* t0, const vn_tensor* t1,
                          const vn_tensor* t2, int64_t device, vn_f32_body body, const void* context);
// A product with K = 0: every row the bias, or zeros.
int64_t vn_dyn_matmul_empty_inner(vn_tensor* t, const vn_tensor* bias, int64_t device);
inline void* vn_dyn_data(const vn_tensor* t) { return t->values->data; }

// The strided-layout records of the backend.
int vn_dyn_layout_triple_fill(vn_layout_triple* triple, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c);
void vn_dyn_layout_pair_fill(vn_layout_pair* pair, const vn_tensor* a, const vn_tensor* b);
int64_t vn_dyn_offset_through_layout(const vn_strided_layout* layout, int64_t i);

// The device dispatch of a filled descriptor: the backend's result, or -1
// for an op the dispatcher does not serve.  `c` is the bias of ops 6, 7 and
// 25 and the host pointer to the f64 step of op 18.
int64_t vn_dyn_apply_device_f32(void* out, const void* a, const void* b, const void* c, const vn_tensor_op* op);
int64_t vn_dyn_apply_device_f64(void* out, const void* a, const void* b, const void* c, const vn_tensor_op* op);
int64_t vn_dyn_apply_device_matmul(void* out, const void* a, const void* b, const void* bias, const vn_tensor_op* op,
                                   const vn_layout_triple* layout);

// ---- Normalisation ------------------------------------------------------------

// One row's statistics: scale s, shift c, mean m of the scaled shifted
// values and denominator o.
struct vn_norm_row_stats {
  double s, c, m, o;
};

// (x - c) / s, as x / s - c / s where x - c overflows.
static inline double vn_norm_scaled(const vn_norm_row_stats* st, double x) {
  const double d = x - st->c;
  return std::isfinite(d) ? d / st->s : x / st->s - st->c / st->s;
}

// The normalised value of an element of the row.
static inline double vn_norm_value(const vn_norm_row_stats* st, double x) {
  return (vn_norm_scaled(st, x) - st->m) / st->o;
}

// One gradient computation: the inputs (w only for dx), the outputs
// wanted (null: not wanted), all stored in out_dtype, written or added.
struct vn_norm_job {
  const void* x;
  const void* w;
  const void* dy;
  int64_t x_dtype, w_dtype, dy_dtype;
  void* dx;
  void* dw;
  void* db;
  int64_t out_dtype, count, cols;
  double r;  // sqrt(epsilon)
  bool centred, add;
};

// -1 for a non-finite element of the row.
int vn_tensor_norm_row_stats(vn_norm_row_stats* st, const void* x, int64_t first, int64_t len, int64_t dtype,
                             bool centred, double r);
// Ops 27-30 row by row.
int64_t vn_tensor_norm_rows(void* out, const void* x, const void* w, const void* third, const vn_tensor_op* op,
                            double r);
// The statistics of four consecutive f32 rows; false when one holds a
// non-finite element (the portable loop then finds which).
bool vn_tensor_norm_stats4_f32_avx2(vn_norm_row_stats st[4], const float* x, int64_t len, bool centred, double r);
// One all-f32 output row of ops 27 and 28 (b null for 27).
void vn_tensor_norm_forward_row_f32_avx2(float* out, const float* x, const float* w, const float* b, int64_t len,
                                         const vn_norm_row_stats& st);
// The dx row at `first`.
void vn_tensor_norm_row_input_grad(const vn_norm_job* j, int64_t first, const vn_norm_row_stats& st);
// The gradient driver: dx rows and the per-column sums of dw and db.
int64_t vn_tensor_norm_grads(const vn_norm_job* j);
// Ops 27-33 for the evaluator.
int64_t vn_tensor_norm_eval(void* out, const void* in0, const void* in1, const void* in2, const vn_tensor_op* op);
// The host gradient of the backward pass: adds into dx, dw, db (each may be
// null; w needed with dx); -1 before touching anything for a non-finite x.
int64_t vn_tensor_norm_backward(void* dx, void* dw, void* db, const void* x, const void* w, const void* dy,
                                const vn_tensor_op* op, double epsilon, int centred);
// The device form of ops 27-33 (dtype 3 or 4): 0 on success.
int64_t vn_dyn_norm_device(int64_t op, int64_t dtype, void* out, const void* in0, const void* in1, const void* in2,
                           int64_t rows, int64_t cols, double epsilon);

// ---- Rotary position embedding ---------------------------------------------------

// The shared parameter check (S positions, even width D, finite angles);
// gives -ln(base).
bool vn_tensor_rope_check(int64_t offset, int64_t positions, int64_t width, double base, double* neg_ln_base);
// Ops 34 and 35 (and the backward pass's adding inverse): 0 or -1.
int64_t vn_tensor_rope_apply(void* out, const void* x, const vn_tensor_op* op, bool inverse, bool add);
// The device form of ops 34 and 35: 0 on success.
int64_t vn_dyn_rope_device(const vn_tensor_op* op, const void* x, void* out, bool inverse);

// ---- Convolution and max pooling --------------------------------------------------

// One 2-D convolution or pooling over NCHW data (pooling: oc = c, pad 0).
struct vn_conv2d_geometry {
  int64_t n, c, h, w, oc, kh, kw, pad, stride, oh, ow;
};

// An operand read through strides: the first element, the four strides in
// elements (N, C, H, W, or OC, C, KH, KW for a weight) and its dtype.
struct vn_conv2d_view {
  const void* data;
  int64_t s[4];
  int64_t dtype;
};

// Scratch of the staged kernels, in elements: small enough for a task
// fiber's stack, large enough for the inner kernels to run from the cache.
constexpr int64_t kConvWeightScratch = 1024;
constexpr int64_t kConvTileScratch = 4096;
constexpr int64_t kConvPlaneScratch = 8192;

// a, b, c, d positive with a*b*c*d*elem_size within int64.
bool vn_shape4_bytes_ok(int64_t a, int64_t b, int64_t c, int64_t d, int64_t elem_size);
// 1 with oh and ow set when the extents make a convolution, else 0 (either
// may be written by then).
int vn_conv2d_output_size(int64_t n, int64_t c, int64_t h, int64_t w, int64_t oc, int64_t kh, int64_t kw, int64_t pad,
                          int64_t stride, int64_t* oh, int64_t* ow, int64_t elem_size);

// Contiguous f32 and f64 kernels: 0, or -1 before writing anything.
int64_t vn_conv2d_forward_f32(const float* x, const float* w, const float* bias, float* out, int64_t n, int64_t c,
                              int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride);
int64_t vn_conv2d_forward_f64(const double* x, const double* w, const double* bias, double* out, int64_t n, int64_t c,
                              int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride);
int64_t vn_conv2d_backward_f32(const float* go, const float* x, const float* w, float* gi, float* gw, float* gb,
                               int64_t n, int64_t c, int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw,
                               int64_t pad, int64_t stride, int32_t accumulate);
int64_t vn_conv2d_backward_f64(const double* go, const double* x, const double* w, double* gi, double* gw, double* gb,
                               int64_t n, int64_t c, int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw,
                               int64_t pad, int64_t stride, int32_t accumulate);
// Adds the input and weight gradients (each may be null); no checks.
void vn_conv2d_backward_contig_f32(const vn_conv2d_geometry& g, const float* go, const float* x, const float* w,
                                   float* gi, float* gw);
bool vn_conv2d_buffers_disjoint(const vn_conv2d_geometry& g, const float* go, const float* x, const float* w,
                                const float* gi, const float* gw, const float* gb);
// The stride-1 backward with vector columns; false, touching nothing, when it
// does not apply.
bool vn_conv2d_backward_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* x, const float* w,
                                 float* gi, float* gw, float* gb);
// Adds the input gradient, 16 columns at a time in [v0, v1).  Row offset a:
// global row of the band's first input row minus that of the first
// grad-output row passed.
void vn_conv2d_grad_input_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* w, float* gi, int64_t v0,
                                   int64_t v1, int64_t a);
// The same for whole tensors in blocks of 16 columns to both edges (blocks
// reaching past the grad-output rows read zero-filled copies and skip the
// outside terms lane by lane); false, touching nothing, when its scratch
// cannot hold the edge copies.
bool vn_conv2d_grad_input_blocks_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* w, float* gi);
// The stride-1 weight gradient of whole tensors with eight output channels
// per vector, each lane its own running sum in the scalar order; false,
// touching nothing, when its scratch cannot hold a block's sums.
bool vn_conv2d_grad_weight_lanes_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* x, float* gw);
// Adds the stride-1 weight gradient of a band of input rows starting at global row a.
void vn_conv2d_grad_weight_f32(const vn_conv2d_geometry& g, const float* go, const float* x, float* gw, int64_t a);
// One output row's columns [first, end) over a [c][rows][width] tile: output
// t reads tile column stride*t - col_off + kw, tile row row_start + kh.
void vn_conv2d_forward_row_f32(const float* tile, const float* w, float* out, float bias, int64_t c, int64_t rows,
                               int64_t width, int64_t kh, int64_t kw, int64_t row_start, int64_t col_off,
                               int64_t stride, int64_t first, int64_t end);
// `count` (a multiple of 16) outputs of m (1 to 4) output channels at stride
// 1; output j reads columns j to j + kw - 1 from `in`.  Channel i's weights
// are at w + i*w_step, its outputs at out + i*out_step.
void vn_conv2d_forward_rows_avx2_f32(const float* in, const float* w, int64_t w_step, float* out, int64_t out_step,
                                     const float* bias, int64_t m, int64_t c, int64_t rows, int64_t width, int64_t kh,
                                     int64_t kw, int64_t row_start, int64_t count);
// One block of 16 outputs of m (1 to 4) output channels at stride 1, output
// j reading columns j to j + kw - 1 from `in` (row r of channel ch at
// in + (ch*rows + r)*width).  valid[q] (null: all) marks, per kernel column
// q, the lanes whose tap lies inside the input row; a tap outside it is
// skipped lane by lane, so the bits are those of the scalar rule.
void vn_conv2d_forward_block_avx2_f32(const float* in, const int32_t* valid, const float* w, int64_t w_step, float* out,
                                      int64_t out_step, const float* bias, int64_t m, int64_t c, int64_t rows,
                                      int64_t width, int64_t kh, int64_t kw, int64_t row_start);
inline void vn_conv2d_forward_row_avx2_f32(const float* in, const float* w, float* out, float bias, int64_t c,
                                           int64_t rows, int64_t width, int64_t kh, int64_t kw, int64_t row_start,
                                           int64_t count) {
  vn_conv2d_forward_rows_avx2_f32(in, w, 0, out, 0, &bias, 1, c, rows, width, kh, kw, row_start, count);
}

// Forward of any operand dtypes and layouts (all f64 with an f64 output, or
// f16, bf16 and f32 with an f32 output or their common 16-bit type).
void vn_conv2d_forward_typed(const vn_conv2d_geometry& g, const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias,
                             void* out, int64_t out_dtype);
void vn_conv2d_forward_strided_f64(const vn_conv2d_geometry& g, const vn_tensor* x, const vn_tensor* w,
                                   const vn_tensor* bias, double* out);
void vn_conv2d_forward_strided_f32acc(const vn_conv2d_geometry& g, const vn_tensor* x, const vn_tensor* w,
                                      const vn_tensor* bias, void* out, int64_t out_dtype);
// The compensated plane sums of the g.c channels of a grad-output view: 0.
int64_t vn_conv2d_bias_grad_typed(const vn_conv2d_geometry& g, const vn_conv2d_view& gy, void* out, int64_t out_dtype);
// Narrows n f32 values to f16 (dtype 1) or bf16 (any other).
void vn_f32_row_to_half(uint16_t* dst, const float* src, int64_t n, int64_t dtype);
// n values of dtype 1-3 at src[first + i*stride], as f32.
void vn_dyn_read_strided_f32(float* dst, const void* src, int64_t first, int64_t n, int64_t stride, int64_t dtype);
// The [C][rows][cols] f32 tile of batch item n of a 4-D tensor whose first
// element is `base`, from (row0, col0).
void vn_conv2d_gather_tile_f32(float* dst, const vn_tensor* t, const void* base, int64_t n, int64_t row0, int64_t col0,
                               int64_t rows, int64_t cols);

// Gradients with an f32 grad-output and f32 gradient buffers from x and w of
// dtype 1-3, added to what the buffers hold (grad-bias first): 0.
int64_t vn_conv2d_backward_staged(const vn_conv2d_geometry& g, const void* x, const void* w, const float* go, float* gi,
                                  float* gw, float* gb, int64_t x_dtype, int64_t w_dtype);
void vn_conv2d_grad_input_widen_each(const vn_conv2d_geometry& g, const void* w, const float* go, float* gi,
                                     int64_t w_dtype);
// The weight gradient over input rows widened `chunk` elements at a time:
// in bands of whole rows (stride 1), or in pieces of rows (any stride).
void vn_conv2d_grad_weight_row_chunks(const vn_conv2d_geometry& g, const void* x, const float* go, float* gw,
                                      int64_t x_dtype, float* scratch, int64_t chunk);
void vn_conv2d_grad_weight_strided_chunks(const vn_conv2d_geometry& g, const void* x, const float* go, float* gw,
                                          int64_t x_dtype, float* scratch, int64_t chunk);

// Convolution gradients by element type: A is the weight for the input
// gradient and the input for the weight gradient.  1 when the strided loops
// beat staging contiguous copies.
int vn_conv2d_prefer_direct(const vn_conv2d_geometry& g, const vn_tensor* a, const vn_tensor* go, bool input_grad);
// Writes (or, with `add`, adds to) the dense gradient through the views'
// strides, accumulating in f32 (output dtype 1-3) or f64.
void vn_conv2d_backward_strided_f32acc(const vn_conv2d_geometry& g, const vn_conv2d_view& a, const vn_conv2d_view& go,
                                       void* out, int64_t out_dtype, bool input_grad, bool add);
void vn_conv2d_backward_strided_f64acc(const vn_conv2d_geometry& g, const vn_conv2d_view& a, const vn_conv2d_view& go,
                                       double* out, bool input_grad, bool add);
// Contiguous A and grad-output of any of dtypes 1-3; writes the whole output: 0.
int64_t vn_conv2d_backward_mixed(const vn_conv2d_geometry& g, const void* a, const void* go, void* out, int64_t a_dtype,
                                 int64_t go_dtype, int64_t out_dtype, bool input_grad);
// Adds one (A plane, grad-output plane) pair into an f32 plane of the
// input gradient ([H][W]) or of the weight gradient ([KH][KW]).
void vn_conv2d_plane_grad_f32acc(const vn_conv2d_geometry& g, const void* a, const void* go, float* acc,
                                 int64_t a_dtype, int64_t go_dtype, bool input_grad);
// Whole 16-bit gradients (weight, grad-output and result of one dtype).
void vn_conv2d_grad_input_half(const vn_conv2d_geometry& g, const void* w, const void* go, uint16_t* gi, int64_t dtype);
// Adds a kernel plane's contributions to the input rows [r0, r0 + rows) and
// columns [x0, x0 + cols) held in an f32 tile.
void vn_conv2d_grad_input_tile_f32acc(const vn_conv2d_geometry& g, const void* kernel, const void* go, float* tile,
                                      int64_t r0, int64_t x0, int64_t rows, int64_t cols, int64_t dtype);
void vn_conv2d_grad_weight_half(const vn_conv2d_geometry& g, const void* x, const void* go, uint16_t* gw,
                                int64_t dtype);
void vn_conv2d_grad_weight_wide_kernel(const vn_conv2d_geometry& g, const void* x, const void* go, uint16_t* gw,
                                       int64_t dtype);

// Max pooling over contiguous f32 and f64 planes: 0, or -1 before writing
// anything.  Each window's first strictly greatest element wins, so ties keep
// the earlier one and a NaN is chosen only at the window's origin; argmax
// holds its in-plane index row*W + column.
int64_t vn_maxpool2d_forward_f32(const float* x, float* out, int32_t* argmax, int64_t n, int64_t c, int64_t h,
                                 int64_t w, int64_t kh, int64_t kw, int64_t stride);
int64_t vn_maxpool2d_forward_f64(const double* x, double* out, int32_t* argmax, int64_t n, int64_t c, int64_t h,
                                 int64_t w, int64_t kh, int64_t kw, int64_t stride);
int64_t vn_maxpool2d_backward_indexed_f32(const float* go, const int32_t* argmax, float* gi, int64_t n, int64_t c,
                                          int64_t h, int64_t w, int64_t oh, int64_t ow, int32_t accumulate);
int64_t vn_maxpool2d_backward_indexed_f64(const double* go, const int32_t* argmax, double* gi, int64_t n, int64_t c,
                                          int64_t h, int64_t w, int64_t oh, int64_t ow, int32_t accumulate);
// Adds each grad-output value of one plane at its window's maximum, found again.
void vn_maxpool2d_backward_plane_f32(const vn_conv2d_geometry& g, const float* x, const float* go, float* gi);
void vn_maxpool2d_backward_plane_f64(const vn_conv2d_geometry& g, const double* x, const double* go, double* gi);

// Max pooling of strided and 16-bit tensors and the host input gradient.
int64_t vn_maxpool_window_argmax(const vn_conv2d_geometry& g, const vn_conv2d_view& v, int64_t plane_offset,
                                 int64_t row0, int64_t col0);
int64_t vn_maxpool_forward_strided(const vn_conv2d_geometry& g, const vn_tensor* x, vn_tensor* result);
int64_t vn_maxpool_forward_half(const vn_conv2d_geometry& g, const void* x, vn_tensor* result, bool x_has_gradient);
// staged: contiguous data of x (data[0]) and the upstream gradient (data[1]),
// or null to read both through their strides.
int64_t vn_maxpool_backward_host(const vn_conv2d_geometry& g, const vn_staged* staged, vn_tensor* result,
                                 const vn_tensor* x, const vn_tensor* upstream);
void vn_maxpool_backward_plane_mixed(const vn_conv2d_geometry& g, const void* x, const void* up, void* dest,
                                     int64_t x_dtype, int64_t up_dtype, int64_t dest_dtype);
void vn_maxpool_backward_strided_plane(const vn_conv2d_geometry& g, const vn_conv2d_view& x, const vn_conv2d_view& up,
                                       void* dest, int64_t dest_dtype, int64_t plane);

// ---- Vision front end ----------------------------------------------------------

enum vn_vision_op : int64_t {
  VN_OP_CONV2D = 152,
  VN_OP_CONV2D_GRAD_INPUT = 153,
  VN_OP_CONV2D_GRAD_WEIGHT = 154,
  VN_OP_CONV2D_GRAD_BIAS = 155,
  VN_OP_MAXPOOL = 156,
  VN_OP_MAXPOOL_GRAD = 157,
};

// N * OC * OH * OW positive and at most 2^28 (2^27 for f64).
bool vn_vision_output_fits(const vn_conv2d_geometry& g, bool f64);
// The geometry of a vision op from x (the upstream gradient for op 155) and
// w: 1, or 0 when the operands or parameters make none.
int vn_dyn_vision_geometry(vn_conv2d_geometry* g, int64_t op, const vn_tensor* x, const vn_tensor* w, int64_t p1,
                           int64_t p2, int64_t p3);
// Runs an op on dense operands (x, w, third) or, with a layout, on strided
// device operands, into out (f32, or f64 for an f64 result): 0 or -1.
int64_t vn_dyn_vision_run(int64_t op, const vn_conv2d_geometry& g, vn_tensor* result, const void* const operands[3],
                          void* out, bool x_has_gradient, int64_t count, int64_t device,
                          const vn_layout_triple* layout);
// Drivers that add into existing gradients (dtype 4: f64, else f32).
int64_t vn_dyn_conv2d_grad_accumulate(const vn_conv2d_geometry& g, bool on_device, int64_t dtype, const void* go,
                                      const void* x, const void* w, void* gi, void* gw, void* gb);
int64_t vn_dyn_maxpool_forward(const vn_conv2d_geometry& g, bool on_device, int64_t dtype, const void* x, void* out,
                               int32_t* argmax);
int64_t vn_dyn_maxpool_grad_accumulate(const vn_conv2d_geometry& g, bool on_device, int64_t dtype, const void* go,
                                       const int32_t* argmax, void* gi);

// ---- Quantised weights ----------------------------------------------------------

// One 32-value block of int8 weights or activations: value i = scale x q[i].
struct __attribute__((packed)) vn_int8_block {
  float scale;
  int8_t q[32];
};
static_assert(sizeof(vn_int8_block) == 36, "an int8 block is 36 bytes");

// Eight outputs' blocks side by side: the f16 scale of row r at scale[r],
// then per quad t the four values of row r at q[32t + 4r].
struct __attribute__((packed)) vn_int8_interleaved_group {
  uint16_t scale[8];
  int8_t q[256];
};
static_assert(sizeof(vn_int8_interleaved_group) == 272, "an interleaved group is 272 bytes");

struct __attribute__((packed)) vn_q8_block {
  uint16_t scale;  // f16
  int8_t q[32];
};
static_assert(sizeof(vn_q8_block) == 34, "a q8 block is 34 bytes");

constexpr int64_t kQuantMaxInputs = int64_t{1} << 28;
constexpr int64_t kQuantMaxBytes = int64_t{1} << 30;
constexpr int64_t kQuantMaxValues = int64_t{1} << 28;

// The processor conditions of the int8 and q8 kernels, read with CPUID on
// every call and only at the AVX2 level or above, so that forcing a lower
// level reaches the portable workers.
int vn_simd_avx_vnni_bit();
int vn_simd_avx_vnni();  // AVX2, AVX-VNNI, FMA and F16C
int vn_simd_fma_f16c();  // AVX2, FMA and F16C

// Quantises n <= 32 values read `stride` apart into one block; false for a
// non-finite value.  The AVX2 form takes 32 values of stride 1 itself and
// hands every other block to the scalar one.
bool vn_int8_quantize_block(vn_int8_block* out, const float* x, int64_t n, int64_t stride);
bool vn_int8_quantize_block_avx2(vn_int8_block* out, const float* x, int64_t n, int64_t stride);
int32_t vn_int8_dot32(const int8_t* a, const int8_t* b);
int64_t vn_int8_rows_bytes(int64_t rows, int64_t k);
bool vn_int8_canonical_ok(const vn_tensor* t, int64_t k, int64_t n, int64_t device);
bool vn_int8_interleaved_ok(const vn_tensor* t, int64_t k, int64_t n);
bool vn_q8_block_to_int8(vn_int8_block* out, const vn_q8_block* in);
// The interleaved matrix of a valid host q8 matrix, whatever the processor;
// null where a scale does not survive f16.
vn_tensor* vn_int8_interleave_q8(const vn_tensor* q, int64_t k, int64_t n);

// The work of one int8 layer.
struct vn_int8_linear_job {
  const vn_int8_block* x;  // M x B quantised rows
  const void* w;           // canonical rows or interleaved groups
  const float* bias;
  float* out;
  int64_t n, b, m;
  int32_t (*dot32)(const int8_t* a, const int8_t* b);
  int32_t relu;
};

// acc = acc + (w_scale x x_scale) x dot, each step rounded in f64.
static inline double vn_int8_block_term(double acc, float w_scale, float x_scale, int32_t dot) {
  return acc + (static_cast<double>(w_scale) * static_cast<double>(x_scale)) * static_cast<double>(dot);
}
// The stored output: the sum rounded to f32, below zero cleared under ReLU.
static inline float vn_int8_output(double acc, int32_t relu) {
  const float y = static_cast<float>(acc);
  return relu && y < 0.0f ? 0.0f : y;
}

void vn_int8_linear_worker_generic(void* job, int64_t first, int64_t end);
void vn_int8_linear_worker_avx2(void* job, int64_t first, int64_t end);
void vn_int8_linear_worker_vnni(void* job, int64_t first, int64_t end);
void vn_int8_linear_worker_interleaved_row(void* job, int64_t first, int64_t end);
void vn_int8_linear_worker_interleaved(void* job, int64_t first, int64_t end);

// The shape of a layer's output: x's with the last extent replaced by n,
// every partial product at most 2^28 and the count positive.
bool vn_quant_output_shape(const vn_tensor* x, int64_t n, int64_t* shape, int64_t* count);
// A layer over the rows of x on x's device: the output [.., n] is created,
// x and bias staged dense, and body run on them (0 on success) inside the
// device bracket; null on any failure, with everything made freed.
using vn_quant_layer_body = int64_t (*)(const void* context, const float* x, const float* bias, float* out,
                                        int64_t device);
vn_tensor* vn_quant_layer_run(const vn_tensor* x, const vn_tensor* bias, int64_t n, vn_quant_layer_body body,
                              const void* context);

// acc[r][j] = acc[r][j] + w[j] x[r] for rows r and j < n, the rows of acc
// `stride` apart: one dequantised weight row meeting up to eight input
// rows.  The AVX2 form gives the same sums four outputs at a time.
void vn_quant_accumulate(double* acc, int64_t stride, const float* w, int64_t n, const double* x, int64_t rows);
void vn_quant_accumulate_avx2(double* acc, int64_t stride, const float* w, int64_t n, const double* x, int64_t rows);
using vn_quant_accumulate_fn = void (*)(double*, int64_t, const float*, int64_t, const double*, int64_t);
inline vn_quant_accumulate_fn vn_quant_accumulator() {
  return vn_simd_avx2() ? vn_quant_accumulate_avx2 : vn_quant_accumulate;
}

// A layer y = x . W + bias over W[K, N] held in a dequantisable form.
struct vn_quant_rows {
  const void* weights;
  void (*dequantize)(const void* weights, int64_t first, int64_t n, float* out);  // elements k N + j onward
  const float* x;
  const float* bias;  // null: none
  float* out;
  int64_t m, k, n;
};
// Items [first, end) of groups of 8 input rows by tiles of `tile` outputs
// (item i: group i / T, tile i mod T).  For each input k in order the
// weights of the outputs are dequantised once and meet every row of the
// group; y = f32(bias + sum).  Neighbouring tiles of one group are done
// together, so a weight row is read once for up to 512 outputs.
void vn_quant_forward_items(const vn_quant_rows& job, int64_t tile, int64_t first, int64_t end);

bool vn_q8_matrix_ok(const vn_tensor* t, int64_t rows, int64_t cols, int64_t device);
// n dequantised values from element `first` on.
void vn_q8_dequantize_range(const vn_q8_block* m, int64_t first, int64_t n, float* out);
void vn_q8_dequantize_range_avx2(const vn_q8_block* m, int64_t first, int64_t n, float* out);
// One output of the output-major layer summed value by value in input order.
double vn_q8_dot_row(const vn_q8_block* row, const float* x, int64_t k);

struct vn_q8_linear_job {
  const vn_q8_block* w;
  const float* x;
  const float* bias;
  float* out;
  int64_t m, k, n, tiles;
};

// One output of the output-major layer in the fused arithmetic: with
// std::fma, and with four-lane FMA instructions.
double vn_q8_fused_dot(const vn_q8_block* row, const float* x, int64_t k);
double vn_q8_fused_dot_fma(const vn_q8_block* row, const float* x, int64_t k);

// ---- NF4 weights -----------------------------------------------------------------

extern const uint32_t vn_nf4_code_bits[16];  // f32 bit patterns by code

struct vn_nf4_linear_job {
  const uint8_t* codes;
  const uint8_t* absmax;
  const float* scales;
  const float* x;
  const float* bias;  // null: none
  float* out;
  int64_t m, k, n;
  int32_t mode;  // 0 forward, 1 transposed and added
};

// Dequantised weights [first, first + n) in element order:
// f32(f64(T[code]) x (f64(scale) x (f64(absmax) / 255))).  The AVX2 form
// takes eight codes at a time.
void vn_nf4_dequantize_range(const vn_nf4_linear_job& job, int64_t first, int64_t n, float* out);
void vn_nf4_dequantize_range_avx2(const vn_nf4_linear_job& job, int64_t first, int64_t n, float* out);

// Bytes of the weight buffer for `elements` weights: codes, absmax bytes
// and scales, each part in whole words.
int64_t vn_nf4_weight_bytes(int64_t elements);

// The layer's kernel on the host (device < 0) or the backend: 0 on success.
int64_t vn_dyn_nf4_linear_run(vn_storage* weights, const void* x, const void* bias, void* out, int64_t m, int64_t k,
                              int64_t n, int64_t device, int64_t mode);

// ---- Optimizers ------------------------------------------------------------------

struct vn_optimizer_prepared {
  double lr, wd, beta1, beta2, eps, bc1, bc2;
};

bool vn_tensor_optimizer_params(int64_t kind, bool is_f64, const vn_optimizer_hyper* hyper,
                                vn_optimizer_prepared* prepared);

// The f32 constants of one step, each rounded from the prepared ones.
struct vn_optimizer_f32 {
  float lr, wd, beta1, beta2, eps, bc1, bc2, one_minus_beta1, one_minus_beta2;
};
vn_optimizer_f32 vn_optimizer_constants_f32(const vn_optimizer_prepared& p);

// Updates elements [first, end) of dense f32 operands (v null for SGD);
// the AVX2 form does the leading multiples of eight and returns where it
// stopped.
void vn_optimizer_update_f32(int64_t kind, float* p, const float* g, float* m, float* v, int64_t first, int64_t end,
                             const vn_optimizer_f32& c);
int64_t vn_optimizer_update_f32_avx2(int64_t kind, float* p, const float* g, float* m, float* v, int64_t first,
                                     int64_t end, const vn_optimizer_f32& c);

// ---- Gradients and the tape -------------------------------------------------

// The header in front of a gradient block's payload.
vn_gradient_block* vn_gradient_header(void* payload);
// True when neither gradient buffer (n f32 each, null never overlaps) shares
// a byte with the n source elements of src_dtype.
bool vn_dyn_grads_clear_of(const void* src, int64_t src_dtype, int64_t n, const void* g1, const void* g2);
// One batch of vn_dyn_tensor_merge_grads: pairs [0, n), `total` elements,
// sources on device a, destinations on b (-1 the host); 0 or -1.
int64_t vn_dyn_merge_grads_batch(const vn_grad_merge_pair* pairs, int64_t n, int64_t total, int64_t a, int64_t b);

// ---- Backward plans and host backward kernels ------------------------------

// The seven words the index ops' backward reads (ops 163-165).
struct vn_vjp_index_block {
  int64_t op, outer, a_extent, inner, selected, index_width, element_width;
};

// One recorded op's backward plan.  The GPU backend reads it as it is, so
// every offset is fixed (asserted below).
struct vn_vjp_plan {
  vn_tensor_op op;
  int64_t device;  // -1 host
  vn_storage* aux;
  int64_t a_count, b_count, c_count;
  vn_layout_pair pair;
  vn_layout_triple triple;
  void* a_copy;
  void* b_copy;
  vn_vjp_index_block index;
};

static_assert(offsetof(vn_vjp_plan, device) == 312 && offsetof(vn_vjp_plan, aux) == 320);
static_assert(offsetof(vn_vjp_plan, a_count) == 328 && offsetof(vn_vjp_plan, c_count) == 344);
static_assert(offsetof(vn_vjp_plan, pair) == 352 && offsetof(vn_vjp_plan, triple) == 624);
static_assert(offsetof(vn_vjp_plan, a_copy) == 1056 && offsetof(vn_vjp_plan, b_copy) == 1064);
static_assert(offsetof(vn_vjp_plan, index) == 1072 && sizeof(vn_vjp_plan) == 1128);

// Convolution and pooling plans keep their geometry in the op fields from
// param_a on (88-175), where the backend reads it.
static_assert(offsetof(vn_tensor_op, param_a) == 88 && sizeof(vn_conv2d_geometry) == 88);
inline vn_conv2d_geometry vn_vjp_geometry(const vn_vjp_plan& plan) {
  vn_conv2d_geometry g;
  std::memcpy(&g, reinterpret_cast<const char*>(&plan.op) + offsetof(vn_tensor_op, param_a), sizeof g);
  return g;
}

// The work of one matrix-product backward range body: src is B for the gA
// rows, A for the gB rows, in dtype 1-3; gy and grad f32.
struct vn_linear_backward_job {
  const void* src;
  int64_t src_dtype;
  const float* gy;
  float* grad;
  int64_t m, n, k;
};

int64_t vn_dyn_vjp_binary_f32(const vn_tensor_op* op, const float* x0, const float* x1, const float* g, float* ga,
                              float* gb);
int64_t vn_dyn_vjp_binary_mixed(const vn_vjp_plan* plan, const void* x0, const void* x1, const float* g, float* ga,
                                float* gb, int64_t x0_dtype, int64_t x1_dtype);
int64_t vn_dyn_vjp_binary_typed(const void* pred, const void* target, float* gp, float* gt, int64_t count,
                                int64_t pred_dtype, int64_t target_dtype, double scale);
int64_t vn_dyn_vjp_unary_f32(const vn_vjp_plan* plan, const float* x, const float* y, const float* g, float* gx);
// x and y are bf16.
int64_t vn_dyn_vjp_unary_f16(const vn_vjp_plan* plan, const uint16_t* x, const uint16_t* y, const float* g, float* gx);
int64_t vn_dyn_vjp_unary_mixed(const vn_vjp_plan* plan, const void* x, const void* y, const float* g, float* gx);
// 1 when the mixed kernels may run over these buffers.
int64_t vn_dyn_vjp_unary_f64(const vn_vjp_plan* plan, const void* x0, const void* x1, const void* y, const float* g0,
                             const float* g1);
void vn_dyn_classification_grad_f64(const void* logits, const void* targets, void* gl, void* gt, int64_t count,
                                    int64_t row_len, int64_t dtype, double scale);
int64_t vn_dyn_vjp_xent_mixed(const void* logits, const void* targets, const float* upstream, float* gl, float* gt,
                              int64_t count, int64_t row_len, int64_t logits_dtype, int64_t targets_dtype);
void vn_dyn_linear_backward_f32(const float* a, const float* b, const float* gy, float* ga, float* gb, int64_t m,
                                int64_t n, int64_t k);
void vn_dyn_linear_backward_f64(const double* a, const double* b, const double* gy, double* ga, double* gb, int64_t m,
                                int64_t n, int64_t k);
void vn_dyn_linear_backward_range_f32(void* job, int64_t first, int64_t end);
void vn_dyn_linear_backward_range_half(void* job, int64_t first, int64_t end);
// The AVX2 forms of the two range bodies: the same sums, several gradient
// elements at a time.
void vn_dyn_linear_backward_range_f32_avx2(const vn_linear_backward_job* job, int64_t first, int64_t end);
void vn_dyn_linear_backward_range_half_avx2(const vn_linear_backward_job* job, int64_t first, int64_t end);
// The portable sums of gA columns [c_first, c_end) and of gB columns from
// n_first, over the job's rows [first, end).
void vn_dyn_linear_backward_columns(const vn_linear_backward_job* job, int64_t c_first, int64_t c_end, int64_t first,
                                    int64_t end);
void vn_dyn_linear_backward_half_columns(const vn_linear_backward_job* job, int64_t n_first, int64_t first,
                                         int64_t end);
int64_t vn_dyn_vjp_buffers_ok(const vn_vjp_plan* plan, const void* a, const void* b, const float* gy, const float* ga,
                              const float* gb, const float* gbias);

// ---- Backward execution ------------------------------------------------------

// One backward call: the plan, the sources (a, b, c) and the output's
// values and gradient, and the gradients to add into (null: not wanted).
struct vn_vjp_call {
  const vn_vjp_plan* plan;
  const void *a, *b, *c, *y, *g;
  void *ga, *gb, *gc;
};

// The per-op kernels once the operands share the kernels' dtype (f32, or
// f64 when out is f64).
int64_t vn_dyn_vjp_dispatch(const vn_vjp_call& call);
// f32 data of up to four operands: staged->data[i] is src[i] itself when
// it is null or f32, else a widened copy on `device` in staged->temp;
// false after releasing what it made.
bool vn_dyn_stage_backward_f32(vn_staged* staged, const void* const src[4], const int64_t dtypes[4],
                               const int64_t counts[4], int n, int64_t device);
// Ops 163-165 on the host: 0, or -1 when the inverse map cannot be had.
int64_t vn_dyn_index_backward_host(const vn_vjp_index_block& ix, const void* index, const void* g, void* ga, void* gb);

// Matrix products: ops 6, 7, 25 (mixed 1: the caller checked the buffers
// for the parallel mixed-dtype path), op 171 and op 168.
int64_t vn_dyn_matmul_backward(const vn_vjp_call& call, int64_t mixed);
int64_t vn_dyn_csr_backward(const vn_vjp_call& call);
int64_t vn_dyn_nf4_backward(const vn_vjp_call& call);

// Losses (ops 150, 151): f32 pairs on the host, and mixed dtypes on the
// host, which answer false when the operands must be staged to f32 first.
int64_t vn_dyn_mse_backward_f32(const vn_vjp_call& call);
int64_t vn_dyn_xent_backward_f32(const vn_vjp_call& call);
bool vn_dyn_mse_backward_mixed(const vn_vjp_call& call, int64_t* result);
bool vn_dyn_xent_backward_mixed(const vn_vjp_call& call, int64_t* result);
bool vn_dyn_mse_fused_ok(const void* a, const void* b, const float* ga, const float* gb, int64_t count, int64_t a_dtype,
                         int64_t b_dtype);
