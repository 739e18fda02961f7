// Element types: sizes, count limits, the widening and narrowing rules, and
// the small buffer tests every kernel of the engine makes.
#include "tensor/tensor.h"

namespace {

struct dtype_info {
  int64_t size;
  int64_t max_count;  // every type stays within 1 GiB of element data
};

// Indexed by vn_dtype; entry 0 is no type.
constexpr dtype_info kDtypes[] = {
    {0, 0},
    {2, int64_t{1} << 29},  // f16
    {2, int64_t{1} << 29},  // bf16
    {4, int64_t{1} << 28},  // f32
    {8, int64_t{1} << 27},  // f64
    {4, int64_t{1} << 28},  // int32
    {8, int64_t{1} << 27},  // int64
    {1, int64_t{1} << 30},  // unsigned byte
};

bool known(int64_t dtype) { return dtype >= 1 && dtype <= 7; }

}  // namespace

int64_t vn_tensor_dtype_size(int64_t dtype) { return known(dtype) ? kDtypes[dtype].size : 0; }

bool vn_tensor_count_ok(int64_t dtype, int64_t n) {
  if (dtype < VN_F16 || dtype > VN_F64) return false;
  return n > 0 && n <= kDtypes[dtype].max_count;
}

int64_t vn_dyn_shape_count(int64_t dtype, int64_t ndim, const int64_t* shape) {
  if (!known(dtype)) return -1;
  if ((ndim > 0 && !shape) || static_cast<uint64_t>(ndim) > kMaxDims) return -1;
  const int64_t limit = kDtypes[dtype].max_count;
  int64_t p = 1;
  bool zero = false;
  // An extent of 0 empties the shape, but later extents must still be valid.
  for (int64_t i = 0; i < ndim; i++) {
    int64_t e = shape[i];
    if (e < 0 || e > limit / p) return -1;
    if (e == 0)
      zero = true;
    else
      p *= e;
  }
  return zero ? 0 : p;
}

void vn_tensor_store_f64(void* buf, int64_t i, int64_t dtype, double x) {
  switch (dtype) {
    case VN_F64: return vn_tensor_store_as<VN_F64>(buf, i, x);
    case VN_F32: return vn_tensor_store_as<VN_F32>(buf, i, x);
    case VN_F16: return vn_tensor_store_as<VN_F16>(buf, i, x);
    default: return vn_tensor_store_as<VN_BF16>(buf, i, x);
  }
}

const float* vn_dyn_widen_row_f32(float* scratch, const void* src, int64_t first, int64_t n, int64_t dtype) {
  if (dtype == VN_F32) return static_cast<const float*>(src) + first;
  const uint16_t* h = static_cast<const uint16_t*>(src) + first;
  if (dtype == VN_F16)
    for (int64_t i = 0; i < n; i++) scratch[i] = vn_f16_to_f32(h[i]);
  else
    for (int64_t i = 0; i < n; i++) scratch[i] = vn_bf16_to_f32(h[i]);
  return scratch;
}

bool vn_tensor_ranges_overlap(const void* a, const void* b, int64_t n, int64_t dtype_a, int64_t dtype_b) {
  // The same start and type is an in-place operation, which every op allows.
  if (a == b && dtype_a == dtype_b) return false;
  uint64_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  uint64_t bytes_a = static_cast<uint64_t>(n) * static_cast<uint64_t>(vn_tensor_dtype_size(dtype_a));
  uint64_t bytes_b = static_cast<uint64_t>(n) * static_cast<uint64_t>(vn_tensor_dtype_size(dtype_b));
  return pa <= pb ? pb - pa < bytes_a : pa - pb < bytes_b;
}

bool vn_tensor_regions_overlap(const void* a, int64_t bytes_a, const void* b, int64_t bytes_b) {
  uint64_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa <= pb ? pb - pa < static_cast<uint64_t>(bytes_a) : pa - pb < static_cast<uint64_t>(bytes_b);
}

bool vn_tensor_fast_path_ok(const void* out, const void* in0, const void* in1, int64_t n, int64_t row_len,
                            int64_t in0_dtype, int64_t in1_dtype, int64_t out_dtype) {
  return row_len >= 16 && n >= 128 && vn_simd_avx2() && !vn_tensor_ranges_overlap(out, in0, n, out_dtype, in0_dtype) &&
         !vn_tensor_ranges_overlap(out, in1, n, out_dtype, in1_dtype);
}

int64_t vn_tensor_conv_out_len(int64_t len, int64_t kernel, int64_t pad, int64_t stride) {
  constexpr int64_t kMax = 2147483647;
  if (len < 1 || len > kMax || kernel < 1 || kernel > kMax || pad < 0 || pad > (kMax - len) / 2 || stride < 1 ||
      stride > kMax)
    return 0;
  int64_t t = len + 2 * pad - kernel;
  return t < 0 ? 0 : t / stride + 1;
}
