// What the files of the tensor engine share: the records behind the public
// handles, the memory layer, the parallel loop and the element helpers.
#pragma once

#include <atomic>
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
inline double vn_tensor_load_f64(const void* buf, int64_t i, int64_t dtype) {
  switch (dtype) {
    case VN_F16:
      return vn_f16_to_f32(static_cast<const uint16_t*>(buf)[i]);
    case VN_F32:
      return static_cast<const float*>(buf)[i];
    case VN_F64:
      return static_cast<const double*>(buf)[i];
    default:
      return vn_bf16_to_f32(static_cast<const uint16_t*>(buf)[i]);
  }
}
// Stores x as element i: rounded once to f32 first unless the buffer is f64.
void vn_tensor_store_f64(void* buf, int64_t i, int64_t dtype, double x);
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
bool vn_tensor_fast_path_ok(const void* out, const void* in0, const void* in1, int64_t n, int64_t row_len,
                            int64_t in0_dtype, int64_t in1_dtype, int64_t out_dtype);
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

// ---- Views, gathers and devices ------------------------------------------

int64_t vn_dyn_index_offset(const vn_tensor* t, int64_t i);
int64_t vn_dyn_view_span(const vn_tensor* t, int check);
int vn_dyn_is_contiguous(const vn_tensor* t);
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

// The 16-word layout handed to the backend's gathers and fills.
void vn_dyn_layout_words(const vn_tensor* t, int64_t words[16]);

// The loader of the GPU backend (null when unavailable).
void* vn_vlgpu_load();
