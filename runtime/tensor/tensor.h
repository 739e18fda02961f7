// What the files of the tensor engine share: the records behind the public
// handles, the memory layer, the parallel loop, the op codes (ops.h), the
// element helpers and the staging of operands.  Each family of kernels has
// a header of its own, included by the files that use it: attention.h,
// autodiff.h (gradients and backward plans), conv2d.h, matmul.h, norm.h
// (normalisation and rotary embedding), optimizer.h, quant.h, reduce.h
// (reductions, softmax, cross-entropy), row_kernels.h and vision.h.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/core.h"
#include "core/half.h"
#include "tensor/ops.h"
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

// ---- Evaluator helpers ----------------------------------------------------

bool vn_tensor_ranges_overlap(const void* a, const void* b, int64_t n, int64_t dtype_a, int64_t dtype_b);
// Whether two byte regions share a byte, with no exception for the same start.
bool vn_tensor_regions_overlap(const void* a, int64_t bytes_a, const void* b, int64_t bytes_b);
bool vn_tensor_fast_path_ok(const void* out, const void* in0, const void* in1, int64_t n, int64_t row_len,
                            int64_t in0_dtype, int64_t in1_dtype, int64_t out_dtype);
// Bytes of n elements of dtype.
static inline int64_t vn_tensor_bytes(int64_t n, int64_t dtype) { return n * vn_tensor_dtype_size(dtype); }

// The two-operand formulas of add, sub, mul and div (a broadcast's sub_op), in f64.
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

extern const vn_eval_bodies vn_eval_bodies_portable;  // f32 GELU only
extern const vn_eval_bodies vn_eval_bodies_avx2;
extern const vn_eval_bodies vn_eval_bodies_avx512;  // f32 GELU; the rest is AVX2's

// The set of the processor level in force.
const vn_eval_bodies& vn_eval_bodies_active();

// The evaluator's GELU rule, x/2 * erfc(-x/sqrt 2) in f64 (the f32 bodies
// of tensor/gelu_lanes.inc give its f32 rounding).
double vn_gelu_f64(double x);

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

// VN_OP_BROADCAST.
int64_t vn_tensor_eval_broadcast(void* out, const void* in0, const void* in1, const vn_tensor_op* op);
// The broadcast's inner blocks: out[at + j] = in0[k0 + u0 j] sub_op in1[k1 + u1 j]
// for the leading j of [0, len) it can; returns how many it wrote.
int64_t vn_tensor_broadcast_avx2(void* out, int64_t at, const void* in0, int64_t k0, int64_t u0, const void* in1,
                                 int64_t k1, int64_t u1, int64_t len, const vn_tensor_op* op);

// VN_OP_BROADCAST_REDUCE once its axes are split: the kept axes walk the outputs (stride0
// into operand 0, stride1 into the dense output), the summed ones each
// output's terms: every one of the outer_count positions of `outer`, a run
// of `run` elements `step` apart.
struct vn_reduce_walk {
  vn_broadcast_plan kept, outer;
  int64_t outer_count, run, step;
};

// VN_OP_BROADCAST_REDUCE.
int64_t vn_tensor_eval_broadcast_reduce(void* out, const void* in0, const vn_tensor_op* op);
// The leading outputs of a broadcast reduce in groups of four lanes; returns how many.
int64_t vn_tensor_reduce_avx2(void* out, const void* in0, const vn_reduce_walk* w, const vn_tensor_op* op);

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
// for an op the dispatcher does not serve.  `c` is the bias of the matrix
// products and the host pointer to the f64 step of VN_OP_SCALED_STEP.
int64_t vn_dyn_apply_device_f32(void* out, const void* a, const void* b, const void* c, const vn_tensor_op* op);
int64_t vn_dyn_apply_device_f64(void* out, const void* a, const void* b, const void* c, const vn_tensor_op* op);
int64_t vn_dyn_apply_device_matmul(void* out, const void* a, const void* b, const void* bias, const vn_tensor_op* op,
                                   const vn_layout_triple* layout);
