// Dense gathers of strided views, fills, and copies between the host and
// GPU devices.
#include "tensor/tensor.h"

namespace {

// Makes strided views dense, fills views in place and moves tensor data between the host and
// devices. On the host, elements are found one at a time through vn_dyn_index_offset; on a device,
// the backend gets the extents and strides as a 16-word layout. A transfer first makes a strided
// source dense where it lies, then copies it in one block, or through host memory in steps when
// two devices have no direct path. Many backend calls name no device, so the entry points switch
// the current device around them and switch back afterwards.
constexpr int64_t kHostToDevice = 1, kDeviceToHost = 2, kDeviceToDevice = 3;
constexpr int64_t kStagingBytes = int64_t{1} << 20;  // device-to-device steps through the host
constexpr int64_t kGradientChunk = 262144;           // floats per step of a gradient transfer

// Carries the double unchanged through the backend's integer parameter; f32 fills on a device pass
// their value this way too.
int64_t f64_bits(double v) {
  int64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

int64_t vn_dyn_index_offset(const vn_tensor* t, int64_t i) {
  // Peels the index from the last axis outwards. For shape {2, 3} with strides {1, 2}, i = 4 gives
  // 1 * 2 from the last axis, then 1 * 1 from the first, so offset 3.
  int64_t at = 0;
  for (int32_t k = t->ndim - 1; k >= 0; k--) {
    int64_t e = t->shape[k];
    // Stops before a zero extent would be used as a divisor.
    if (e <= 0) break;
    at += (i % e) * t->strides[k];
    i /= e;
  }
  return at;
}

int64_t vn_dyn_view_span(const vn_tensor* t, int check) {
  if (t->count == 0) return 0;
  if (vn_dyn_is_contiguous(t)) return t->count;
  // The unchecked span is the distance to the last element plus one: shape {2, 3} with strides {8,
  // 2} gives 1 + 8 + 4 = 13.
  if (!check) {
    int64_t span = 1;
    for (int32_t k = 0; k < t->ndim; k++) span += (t->shape[k] - 1) * t->strides[k];
    return span;
  }
  // Axes in increasing stride order (ties: the earlier axis first); each must
  // step over everything the smaller ones reach, or two elements coincide.
  int32_t order[kMaxDims];
  int32_t m = 0;
  // An axis of extent 1 is never stepped along, so its stride cannot make elements coincide.
  for (int32_t k = 0; k < t->ndim; k++)
    if (t->shape[k] > 1) order[m++] = k;
  for (int32_t a = 1; a < m; a++)
    for (int32_t b = a; b > 0 && t->strides[order[b]] < t->strides[order[b - 1]]; b--) std::swap(order[b], order[b - 1]);
  int64_t span = 1;
  for (int32_t a = 0; a < m; a++) {
    int32_t k = order[a];
    // Shape {2, 3} with strides {4, 2} fails here: the inner axis spans 5 elements, and positions
    // (0, 2) and (1, 0) both lie at 4. A repeated axis with stride 0 fails as well. The result 0
    // thus means either an empty or an overlapping view.
    if (t->strides[k] < span) return 0;
    span += t->strides[k] * (t->shape[k] - 1);
  }
  return span;
}

void vn_dyn_copy_element(void* dst, int64_t i, const vn_tensor* t, int64_t j) {
  int64_t size = vn_tensor_dtype_size(t->dtype);
  if (size == 0) return;
  // j counts positions of the view in row-major order, while i is a plain dense index into dst.
  const char* src = static_cast<const char*>(vn_dyn_element_base(t)) + vn_dyn_index_offset(t, j) * size;
  std::memcpy(static_cast<char*>(dst) + i * size, src, static_cast<size_t>(size));
}

void vn_dyn_gather_host(void* dst, const vn_tensor* t) {
  const int64_t size = vn_tensor_dtype_size(t->dtype);
  if (t->count == 0) return;
  if (vn_dyn_is_contiguous(t)) {
    std::memcpy(dst, vn_dyn_element_base(t), static_cast<size_t>(t->count * size));
    return;
  }
  for (int64_t j = 0; j < t->count; j++) vn_dyn_copy_element(dst, j, t, j);
}

void vn_dyn_layout_words(const vn_tensor* t, int64_t words[16]) {
  // Extents fill words 0 to 7 and strides words 8 to 15, with the words of absent axes left at 0.
  for (int k = 0; k < 16; k++) words[k] = 0;
  for (int32_t k = 0; k < t->ndim; k++) {
    words[k] = t->shape[k];
    words[8 + k] = t->strides[k];
  }
}

int64_t vn_dyn_gather(void* dst, const vn_tensor* t, int64_t device) {
  if (t->count == 0) return 0;
  // Source and destination both lie on `device`. No bracket is opened here, so the callers in this
  // file make the device current first.
  if (device < 0) {
    vn_dyn_gather_host(dst, t);
    return 0;
  }
  int64_t size = vn_tensor_dtype_size(t->dtype);
  if (vn_dyn_is_contiguous(t))
    return vn_native_vl_cuda_memcpy(dst, vn_dyn_element_base(t), t->count * size, kDeviceToDevice);
  int64_t layout[16];
  vn_dyn_layout_words(t, layout);
  return vn_native_vl_gpu_typed_gather(vn_dyn_element_base(t), dst, t->ndim, t->count, size, layout);
}

vn_storage* vn_dyn_contiguous_copy(const vn_tensor* t, int64_t device) {
  int64_t size = vn_tensor_dtype_size(t->dtype);
  vn_storage* s = device >= 0 ? vn_dyn_device_alloc(size * t->count, device)
                              : vn_tensor_storage_new(t->count, size, false);
  if (!s) return nullptr;
  // On success the caller owns the new storage and must drop it.
  if (vn_dyn_gather(s->data, t, device) != 0) {
    vn_storage_drop(s);
    return nullptr;
  }
  return s;
}

namespace {

int64_t fill_device(vn_tensor* t, int64_t value_bits, bool f64) {
  vn_device_bracket bracket;
  if (!vn_device_enter(&bracket, vn_tensor_device_of(t))) return -1;
  int64_t layout[16];
  vn_dyn_layout_words(t, layout);
  void* base = vn_dyn_element_base(t);
  int64_t r = f64 ? vn_native_vl_gpu_typed_layout_fill_f64(base, t->ndim, t->count, layout, value_bits)
                  : vn_native_vl_gpu_typed_layout_fill_f32(base, t->ndim, t->count, layout, value_bits);
  // The fill's result waits in r so that the previous device is restored even when the fill
  // failed.
  if (!vn_device_leave(&bracket)) return -1;
  return r;
}

}  // namespace

VN_API int64_t vn_dyn_tensor_f32_fill_view(vn_tensor* t, double value) {
  if (!t || t->dtype != VN_F32) return -1;
  if (vn_tensor_device_of(t) >= 0) return fill_device(t, f64_bits(value), false);
  float v = static_cast<float>(value);
  float* base = static_cast<float*>(vn_dyn_element_base(t));
  // Writes only the view's own positions; elements skipped by its strides keep their values.
  for (int64_t j = 0; j < t->count; j++) base[vn_dyn_index_offset(t, j)] = v;
  return 0;
}

VN_API int64_t vn_dyn_tensor_f64_fill_device_view(vn_tensor* t, double value) {
  if (!t || t->dtype != VN_F64 || vn_tensor_device_of(t) < 0) return -1;
  return fill_device(t, f64_bits(value), true);
}

VN_API vn_tensor* vn_dyn_tensor_transfer(const vn_tensor* t, int64_t to_device, int64_t device) {
  if (!t) return nullptr;
  const int64_t s = vn_tensor_device_of(t);
  int64_t target = -1;
  // Without to_device the target is the host and `device` is ignored; with it, -1 picks the
  // backend's current device.
  if (to_device) {
    if (device < -1) return nullptr;
    target = device == -1 ? vn_native_vl_cuda_current_device() : device;
    if (target < 0) return nullptr;
  }
  // Tested before the gradient, so a tensor with a gradient can still be shared where it already
  // is.
  if (target == s) return vn_dyn_tensor_retain(t);
  if (t->gradient) return nullptr;  // vn_dyn_tensor_device_copy detaches first

  vn_device_bracket outer;
  // The current device is the target, or the source when copying to the host: from device 1 to
  // device 0 it is 0, from device 1 to the host it is 1.
  if (!vn_device_enter(&outer, target < 0 ? s : target)) {
    vn_device_leave(&outer);
    return nullptr;
  }
  vn_tensor* r = vn_dyn_new_tensor(t->dtype, t->ndim, t->shape, t->count, nullptr, target);
  bool ok = r != nullptr;
  const int64_t bytes = t->count * vn_tensor_dtype_size(t->dtype);
  if (ok && t->count != 0) {
    const bool contiguous = vn_dyn_is_contiguous(t);
    vn_storage* staged = nullptr;
    const void* source = vn_dyn_element_base(t);
    if (s < 0 || target < 0) {
      if (!contiguous) {
        // The dense copy is made on the source's side; when that is a device, the outer bracket
        // has already made it current.
        staged = vn_dyn_contiguous_copy(t, s);
        source = staged ? staged->data : nullptr;
      }
      ok = source && vn_native_vl_cuda_memcpy(r->values->data, source, bytes,
                                              target >= 0 ? kHostToDevice : kDeviceToHost) == 0;
    } else {
      // Between devices: the strided source is made dense on its own device.
      if (!contiguous) {
        // The outer bracket is on the target here, so the gather needs the source current for a
        // while. It must be left before the copy, which expects the target again.
        vn_device_bracket on_source;
        if (vn_device_enter(&on_source, s)) {
          staged = vn_dyn_contiguous_copy(t, s);
          source = staged ? staged->data : nullptr;
        } else {
          source = nullptr;
        }
        // A null source skips the copy but still lets the staged storage be dropped below.
        if (!vn_device_leave(&on_source)) source = nullptr;
      }
      ok = source && vn_dyn_copy_between_devices(r->values->data, target, source, s, bytes) == 0;
    }
    if (staged && vn_storage_drop(staged) != 0) ok = false;
  }
  if (!vn_device_leave(&outer)) ok = false;
  if (!ok) {
    vn_dyn_tensor_free(r);
    return nullptr;
  }
  return r;
}

VN_API vn_tensor* vn_dyn_tensor_device_copy(const vn_tensor* t, int64_t device) {
  if (!t || t->dtype < VN_F16 || t->dtype > VN_F32 || device < -1) return nullptr;
  if (vn_tensor_device_of(t) == device) return vn_dyn_tensor_retain(t);
  vn_tensor* detached = vn_dyn_tensor_detach(t);
  if (!detached) return nullptr;
  // Device -1 means the host here, so to_device is false for it and the transfer does not read it
  // as the current device.
  vn_tensor* r = vn_dyn_tensor_transfer(detached, device >= 0, device);
  vn_dyn_tensor_free(detached);
  return r;
}

int64_t vn_dyn_copy_between_devices(void* dst, int64_t dst_device, const void* src, int64_t src_device,
                                    int64_t bytes) {
  if (bytes == 0) return 0;
  int64_t peer = vn_native_vl_cuda_memcpy_peer(dst, dst_device, src, src_device, bytes);
  if (peer == 0) return 0;
  // Code 1 alone means that no direct path exists; other nonzero codes are failures and are not
  // retried through the host.
  if (peer != 1) return 1;
  // No direct path: through host memory, one step at a time.
  int64_t step = bytes < kStagingBytes ? bytes : kStagingBytes;
  // Rounds up to whole 4-byte elements: 10 bytes need 3 elements, 12 bytes.
  vn_storage* host = vn_tensor_storage_new((step + 3) / 4, 4, false);
  if (!host) return -1;
  int64_t result = 0;
  for (int64_t done = 0; done < bytes; done += step) {
    int64_t chunk = bytes - done < step ? bytes - done : step;
    // The read names its device, but the write does not and relies on dst_device being current.
    if (vn_native_vl_cuda_memcpy_on(host->data, static_cast<const char*>(src) + done, chunk, kDeviceToHost,
                                    src_device) != 0 ||
        vn_native_vl_cuda_memcpy(static_cast<char*>(dst) + done, host->data, chunk, kHostToDevice) != 0) {
      result = -1;
      break;
    }
  }
  if (vn_storage_drop(host) != 0) result = -1;
  return result;
}

int64_t vn_dyn_grad_accumulate_from_device(float* dst, int64_t dst_device, const float* src, int64_t src_device,
                                           int64_t count) {
  if (count == 0) return 0;
  if (count < 0) return -1;
  // A host destination takes its source from a device; a device destination takes it from the host
  // or another device.
  const bool host_dst = dst_device < 0;
  // The staging buffer holds one chunk, so memory stays at 1 MiB at most: 600000 floats go in
  // steps of 262144, 262144 and 75712.
  const int64_t chunk = count < kGradientChunk ? count : kGradientChunk;
  vn_storage* staging = host_dst ? vn_tensor_storage_new(chunk, 4, false) : vn_dyn_device_alloc(chunk * 4, dst_device);
  if (!staging) return -1;
  float* buf = static_cast<float*>(staging->data);
  int64_t result = 0;
  for (int64_t done = 0; done < count && result == 0; done += chunk) {
    int64_t n = count - done < chunk ? count - done : chunk;
    int64_t r;
    if (host_dst)
      r = vn_native_vl_cuda_memcpy(buf, src + done, n * 4, kDeviceToHost);
    else if (src_device < 0)
      r = vn_native_vl_cuda_memcpy(buf, src + done, n * 4, kHostToDevice);
    else
      r = vn_dyn_copy_between_devices(buf, dst_device, src + done, src_device, n * 4);
    if (r != 0) {
      result = -1;
      break;
    }
    // Each chunk is added to dst before the next one overwrites the buffer. After a failure, the
    // chunks already added stay in dst.
    if (host_dst) {
      for (int64_t i = 0; i < n; i++) dst[done + i] += buf[i];
    } else if (vn_native_vl_gpu_axpy_f32(dst + done, buf, 1.0, n) != 0) {
      result = -1;
    }
  }
  if (vn_storage_drop(staging) != 0) result = -1;
  return result;
}
