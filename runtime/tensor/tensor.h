// What the files of the tensor engine share: the records behind the public
// handles, the memory layer, the parallel loop and the element helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/context.h"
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

// ---- Parallel loops and the processor probe -----------------------------

using vn_range_fn = void (*)(void* context, int64_t begin, int64_t end);
constexpr int64_t kParallelMinWork = 2097152;
constexpr int32_t kPoolMaxWorkers = 31;

void vn_tensor_parallel_for(int64_t n, int64_t work, vn_range_fn callback, void* context);
// Stops and joins the calling thread's pool (inside vn_tensor_budget_end).
void vn_parallel_pool_stop();

int vn_simd_avx2();
// Forces the portable kernels (true) or restores the probe's verdict, so
// that tests can compare both paths on one machine.
void vn_simd_force_portable(bool on);

// ---- Evaluator helpers ----------------------------------------------------

bool vn_tensor_ranges_overlap(const void* a, const void* b, int64_t n, int64_t dtype_a, int64_t dtype_b);
bool vn_tensor_fast_path_ok(const void* out, const void* in0, const void* in1, int64_t n, int64_t row_len,
                            int64_t in0_dtype, int64_t in1_dtype, int64_t out_dtype);
int64_t vn_tensor_conv_out_len(int64_t len, int64_t kernel, int64_t pad, int64_t stride);

// AVX2 bodies of the elementwise loop (eval_avx2.cpp): each produces the
// leading elements of [begin, end) it can and returns where it stopped.
int64_t vn_eval_avx2_elementwise(void* out, const void* in0, const void* in1, int64_t begin, int64_t end,
                                 const vn_tensor_op* op);
int64_t vn_eval_avx2_mse_grad(void* out, const void* in0, const void* in1, int64_t begin, int64_t end,
                              const vn_tensor_op* op, double scale);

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
