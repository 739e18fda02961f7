// A sparse matrix in CSR form (row pointers and column indices as host
// int32 arrays, the non-zero values as a tensor) times a dense matrix.
// The index arrays are checked whole before anything is made, and kept
// with the result when a backward pass may need them.
#include "tensor/tensor.h"

namespace {

constexpr int64_t kMaxRows = int64_t{1} << 28;
constexpr int64_t kHostToDevice = 1;
// Output columns summed together, each in its own f64.
constexpr int64_t kColumnBlock = 256;

bool indices_ok(const int32_t* row_ptr, const int32_t* col_idx, int64_t rows, int64_t nnz, int64_t k) {
  if (row_ptr[0] != 0 || row_ptr[rows] != nnz) return false;
  for (int64_t r = 1; r <= rows; r++)
    if (row_ptr[r] < row_ptr[r - 1] || row_ptr[r] > nnz) return false;
  for (int64_t i = 0; i < nnz; i++)
    if (col_idx[i] < 0 || col_idx[i] >= k) return false;
  return true;
}

// Every output element is the sum over the row's entries, in index order,
// of the widened value times the widened dense element.
void csr_matmul_kernel(void* out, int64_t out_dtype, const void* values, const void* dense, int64_t dtype,
                       const int32_t* row_ptr, const int32_t* col_idx, int64_t rows, int64_t n) {
  double acc[kColumnBlock];
  for (int64_t r = 0; r < rows; r++)
    for (int64_t j0 = 0; j0 < n; j0 += kColumnBlock) {
      const int64_t w = n - j0 < kColumnBlock ? n - j0 : kColumnBlock;
      for (int64_t j = 0; j < w; j++) acc[j] = 0;
      for (int64_t e = row_ptr[r]; e < row_ptr[r + 1]; e++) {
        const double v = vn_tensor_load_f64(values, e, dtype);
        const int64_t base = col_idx[e] * n + j0;
        for (int64_t j = 0; j < w; j++) acc[j] = acc[j] + v * vn_tensor_load_f64(dense, base + j, dtype);
      }
      for (int64_t j = 0; j < w; j++) vn_tensor_store_f64(out, r * n + j0 + j, out_dtype, acc[j]);
    }
}

// The row pointers then the column indices, in one int32 storage.
vn_storage* keep_indices(const int32_t* row_ptr, const int32_t* col_idx, int64_t rows, int64_t nnz, int64_t device) {
  const int64_t words = rows + 1 + nnz;
  if (device < 0) {
    vn_storage* s = vn_tensor_storage_new(words, 4, false);
    if (!s) return nullptr;
    std::memcpy(s->data, row_ptr, static_cast<size_t>(rows + 1) * 4);
    if (nnz > 0) std::memcpy(static_cast<int32_t*>(s->data) + rows + 1, col_idx, static_cast<size_t>(nnz) * 4);
    return s;
  }
  vn_storage* s = vn_dyn_device_alloc(words * 4, device);
  if (!s) return nullptr;
  if (vn_native_vl_cuda_memcpy(s->data, row_ptr, (rows + 1) * 4, kHostToDevice) != 0 ||
      (nnz > 0 &&
       vn_native_vl_cuda_memcpy(static_cast<int32_t*>(s->data) + rows + 1, col_idx, nnz * 4, kHostToDevice) != 0)) {
    vn_storage_drop(s);
    return nullptr;
  }
  return s;
}

int64_t multiply(vn_tensor* out, const vn_tensor* values, const vn_tensor* dense, const int32_t* row_ptr,
                 const int32_t* col_idx, int64_t rows, int64_t nnz, int64_t device) {
  const bool keep = dense->gradient || values->gradient;
  vn_staged s;
  if (!vn_dyn_stage_operands(&s, values, dense, nullptr, nullptr)) return -1;
  int64_t r = 0;
  if (device >= 0 || keep) {
    out->aux[1] = keep_indices(row_ptr, col_idx, rows, nnz, device);
    if (!out->aux[1]) r = -1;
  }
  if (r == 0 && device < 0) {
    csr_matmul_kernel(vn_dyn_data(out), out->dtype, s.data[0], s.data[1], dense->dtype, row_ptr, col_idx, rows,
                      out->shape[1]);
  } else if (r == 0) {
    r = vn_native_vl_gpu_csr_floating(out->aux[1]->data, s.data[0], s.data[1], vn_dyn_data(out), nullptr, nullptr,
                                      nullptr, rows, dense->shape[0], out->shape[1], nnz, dense->dtype);
  }
  if (vn_dyn_release_staged(&s) != 0) r = -1;
  // The device kernel reads the indices from device memory; without a
  // gradient to come nothing needs them afterwards.
  if (!keep && out->aux[1]) {
    if (vn_storage_drop(out->aux[1]) != 0) r = -1;
    out->aux[1] = nullptr;
  }
  return r;
}

}  // namespace

VN_API vn_tensor* vn_dyn_tensor_csr_matmul(const vn_tensor* nz_values, const vn_tensor* dense, const int32_t* row_ptr,
                                           const int32_t* col_idx, int64_t rows, int64_t nnz) {
  if (!dense || dense->ndim != 2 || dense->dtype < VN_F16 || dense->dtype > VN_F64) return nullptr;
  if (rows < 1 || rows > kMaxRows || static_cast<uint64_t>(nnz) > static_cast<uint64_t>(kMaxRows) || !row_ptr)
    return nullptr;
  if (nnz > 0 && (!nz_values || !col_idx)) return nullptr;
  const int64_t device = vn_tensor_device_of(dense);
  if (nz_values && (nz_values->ndim != 1 || nz_values->count != nnz || nz_values->dtype != dense->dtype ||
                    vn_tensor_device_of(nz_values) != device))
    return nullptr;
  const int64_t out_dtype = dense->dtype == VN_F64 ? VN_F64 : VN_F32;
  const int64_t shape[2] = {rows, dense->shape[1]};
  const int64_t count = vn_dyn_shape_count(out_dtype, 2, shape);
  if (count < 0 || !indices_ok(row_ptr, col_idx, rows, nnz, dense->shape[0])) return nullptr;

  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(out_dtype, 2, shape, count, nullptr, device);
  int64_t r = out ? 0 : -1;
  if (out && count > 0) {
    if (nnz > 0)
      r = multiply(out, nz_values, dense, row_ptr, col_idx, rows, nnz, device);
    else if (device < 0)
      std::memset(vn_dyn_data(out), 0, static_cast<size_t>(vn_tensor_bytes(count, out_dtype)));
    else
      r = vn_native_vl_gpu_fill_f32(vn_dyn_data(out), vn_tensor_bytes(count, out_dtype) / 4, 0.0);
  }
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}
