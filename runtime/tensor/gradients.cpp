// Gradient buffers and the exports through which a program's tape meets the
// engine.  The engine keeps no tape: a program tracks tensors, keeps the
// values its backward pass reads, and adds gradients with these calls.
#include <cstdlib>

#include "tensor/autodiff.h"

namespace {

constexpr int64_t kMergeBatch = 262144;  // floats per merge batch and per accumulation chunk
// Counted in floats: 2^28 of them take 1 GiB, the largest buffer f32_buffer hands out.
constexpr int64_t kMaxStaging = int64_t{1} << 28;
// The two direction codes follow the CUDA memcpy kinds, 1 for host to device and 2 for device to
// host.
constexpr int64_t kHostToDevice = 1;
constexpr int64_t kDeviceToHost = 2;

// Bytes per gradient element: f32 for every float dtype but f64.
int64_t gradient_width(const vn_tensor* t) {
  if (!t) return 0;
  // A range test on the dtype codes, so it relies on every code from VN_F16 to VN_F32 being a
  // float type of at most 32 bits. A result of 0 means the tensor cannot carry a gradient, and
  // callers test for it.
  if (t->dtype >= VN_F16 && t->dtype <= VN_F32) return 4;
  return t->dtype == VN_F64 ? 8 : 0;
}

bool is_half_or_f32(const vn_tensor* t) { return t && t->dtype >= VN_F16 && t->dtype <= VN_F32; }

// Dense from element 0: no offset, and every extent above 1 has the stride
// of the extents behind it.
bool dense_from_start(const vn_tensor* t) { return t->offset == 0 && vn_dyn_is_contiguous(t); }

// The gradient is attached only after the fill and the device leave have both succeeded, so a
// failure leaves the tensor untracked and the call can be repeated.
int64_t track_on_device(vn_tensor* t, int64_t width) {
  const int64_t device = vn_tensor_device_of(t);
  vn_device_bracket bracket;
  if (!vn_device_enter(&bracket, device)) return -1;
  vn_storage* g = vn_dyn_device_alloc(t->count * width, device);
  bool ok = g != nullptr;
  // An empty tensor still gets a storage, which marks it as tracked, but there is nothing to fill.
  if (ok && t->count > 0)
    ok = (width == 8 ? vn_native_vl_gpu_seed_f64(g->data, t->count, 0.0, 0)
                     : vn_native_vl_gpu_fill_f32(g->data, t->count, 0.0)) == 0;
  if (!vn_device_leave(&bracket)) ok = false;
  if (!ok) {
    vn_storage_drop(g);
    return -1;
  }
  t->gradient = g;
  return 0;
}

// Valid only where the gradient is a storage of f32 elements. An attached host f64 gradient is a
// bare payload pointer, so callers must rule out f64 first, as merge_pair_ok does.
float* gradient_data(const vn_tensor* t) { return static_cast<float*>(static_cast<vn_storage*>(t->gradient)->data); }

// A merge side: -2 for a null tensor, -1 for one without values storage (the host).
int64_t merge_device(const vn_tensor* t) { return t ? vn_tensor_device_of(t) : -2; }

// Every pair of a merge must have its source on a and its destination on b. Restricting both to
// half or f32 types guarantees 4-byte gradient elements on each side, which the byte counts of the
// copies depend on.
bool merge_pair_ok(const vn_grad_merge_pair& p, int64_t a, int64_t b) {
  const vn_tensor* d = p.destination;
  const vn_tensor* s = p.source;
  return d && s && d->gradient && s->gradient && d->count != 0 && is_half_or_f32(d) && is_half_or_f32(s) &&
         vn_dyn_same_shape(d, s) && merge_device(d) == b && merge_device(s) == a;
}

// The contents are not to be relied on: both users overwrite the whole buffer before reading it.
vn_storage* f32_buffer(int64_t n, int64_t device) {
  if (n < 1 || n > kMaxStaging) return nullptr;
  return device < 0 ? vn_tensor_storage_new(n, 4, false) : vn_dyn_device_alloc(n * 4, device);
}

// The sources of several pairs, one after another in one buffer on A.
vn_storage* stage_sources(const vn_grad_merge_pair* pairs, int64_t n, int64_t total, int64_t a) {
  // The bracket is entered only for a device source and must then be left on every path, also
  // after a failed copy. A host source uses plain memcpy and never touches it.
  vn_device_bracket bracket;
  if (a >= 0 && !vn_device_enter(&bracket, a)) return nullptr;
  vn_storage* staging = f32_buffer(total, a);
  bool ok = staging != nullptr;
  float* at = ok ? static_cast<float*>(staging->data) : nullptr;
  for (int64_t i = 0; ok && i < n; i++) {
    const int64_t count = pairs[i].destination->count;
    if (a < 0)
      std::memcpy(at, gradient_data(pairs[i].source), static_cast<size_t>(count) * 4);
    else
      ok = vn_native_vl_gpu_copy_f32(gradient_data(pairs[i].source), at, count) == 0;
    // Sources are packed without gaps in pair order: counts 100 and 50 land at elements 0 and 100.
    // `total` must equal the sum of the counts, and the add loop of vn_dyn_merge_grads_batch walks
    // the same order.
    at += count;
  }
  if (a >= 0 && !vn_device_leave(&bracket)) ok = false;
  if (!ok) {
    vn_storage_drop(staging);
    return nullptr;
  }
  return staging;
}

}  // namespace

// Pairs [0, n) of total element count `total`, sources on a, destinations on
// b: the sources are gathered on a, moved to b in one copy, then added.
int64_t vn_dyn_merge_grads_batch(const vn_grad_merge_pair* pairs, int64_t n, int64_t total, int64_t a, int64_t b) {
  vn_storage* staging = nullptr;
  const void* staged = nullptr;
  // A single pair is already one contiguous run, so its source gradient is copied directly and no
  // staging buffer is made. With n at 0 the else branch would still read pairs[0], so n must be at
  // least 1.
  if (n > 1) {
    staging = stage_sources(pairs, n, total, a);
    if (!staging) return -1;
    staged = staging->data;
  } else {
    staged = gradient_data(pairs[0].source);
  }
  // Data lands in a buffer of its own on b because the destinations hold sums that must be added
  // to, not overwritten. No destination changes before the whole transfer has succeeded.
  vn_storage* landed = f32_buffer(total, b);
  bool ok = landed != nullptr;
  if (ok) {
    // At most one side is the host here, since vn_dyn_tensor_merge_grads refuses a host-to-host
    // merge; the sign of b alone therefore gives the direction.
    if (a < 0 || b < 0)
      ok = vn_native_vl_cuda_memcpy(landed->data, staged, total * 4, b < 0 ? kDeviceToHost : kHostToDevice) == 0;
    else
      ok = vn_dyn_copy_between_devices(landed->data, b, staged, a, total * 4) == 0;
  }
  const float* from = ok ? static_cast<const float*>(landed->data) : nullptr;
  for (int64_t i = 0; ok && i < n; i++) {
    float* dst = gradient_data(pairs[i].destination);
    const int64_t count = pairs[i].destination->count;
    if (b >= 0) {
      ok = vn_native_vl_gpu_axpy_f32(dst, from, 1.0, count) == 0;
    } else {
      for (int64_t j = 0; j < count; j++) dst[j] += from[j];
    }
    from += count;
  }
  // A failed release turns the result into -1 even when the additions went through, so -1 does not
  // mean that the destinations are unchanged.
  if (vn_storage_drop(landed) != 0) ok = false;
  if (vn_storage_drop(staging) != 0) ok = false;
  return ok ? 0 : -1;
}

// True when the n source elements share no byte with either gradient of n floats; a null gradient
// is skipped. With n = 4 and an f64 source at address 1000, gradients at 984 and 1032 are clear,
// while one at 988 overlaps.
bool vn_dyn_grads_clear_of(const void* src, int64_t src_dtype, int64_t n, const void* g1, const void* g2) {
  const uint64_t s = reinterpret_cast<uintptr_t>(src);
  const uint64_t src_bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(vn_tensor_dtype_size(src_dtype));
  const uint64_t g_bytes = static_cast<uint64_t>(n) * 4;
  for (const void* g : {g1, g2}) {
    if (!g) continue;
    const uint64_t p = reinterpret_cast<uintptr_t>(g);
    // Subtracting the lower address from the higher one keeps the test free of the wraparound that
    // adding a size to an address could cause.
    if (p < s ? s - p < g_bytes : p - s < src_bytes) return false;
  }
  return true;
}

// Tracking twice is harmless: an existing gradient is kept with its accumulated values and 0 is
// returned. The dtype and count checks come first, so an unsuitable tensor gets -1 either way.
VN_API int64_t vn_dyn_tensor_track_buffer(vn_tensor* t) {
  const int64_t width = gradient_width(t);
  if (width == 0) return -1;
  const bool on_device = vn_tensor_device_of(t) >= 0;
  if (width == 8 && !on_device) return -1;  // host f64 gradients come through attach
  if (t->count != 0 && !vn_tensor_count_ok(width == 8 ? VN_F64 : VN_F32, t->count)) return -1;
  if (t->gradient) return 0;
  if (on_device) return track_on_device(t, width);
  vn_storage* g = vn_tensor_storage_new(t->count, 4, true);
  if (!g) return -1;
  t->gradient = g;
  return 0;
}

VN_API int64_t vn_dyn_tensor_track_f32(vn_tensor* t) { return is_half_or_f32(t) ? vn_dyn_tensor_track_buffer(t) : -1; }

// `which` 0 selects the values and anything else the storage behind the gradient. No reference is
// taken here. For a host f64 tensor that storage is the one its gradient block's header keeps
// alive, not the gradient's own memory.
VN_API vn_storage* vn_dyn_tensor_tape_storage(const vn_tensor* t, int64_t which) {
  if (!t) return nullptr;
  if (which == 0) return t->values;
  if (!t->gradient) return nullptr;
  if (vn_gradient_is_storage(t)) return static_cast<vn_storage*>(t->gradient);
  return t->dtype == VN_F64 ? vn_gradient_header(t->gradient)->storage : nullptr;
}

// On success the caller owns one reference to drop, whether it is an extra one on the shared
// values or a fresh dense copy. Sharing needs offset 0, because a bare storage cannot carry the
// tensor's offset or strides.
VN_API vn_storage* vn_dyn_tensor_tape_values(const vn_tensor* t) {
  if (!t || !t->values) return nullptr;
  if (dense_from_start(t)) return vn_storage_try_retain(t->values) ? t->values : nullptr;
  const int64_t device = vn_tensor_device_of(t);
  if (device < 0) return vn_dyn_contiguous_copy(t, -1);
  vn_device_bracket bracket;
  if (!vn_device_enter(&bracket, device)) return nullptr;
  vn_storage* copy = vn_dyn_contiguous_copy(t, device);
  if (!vn_device_leave(&bracket)) {
    vn_storage_drop(copy);
    return nullptr;
  }
  return copy;
}

VN_API int64_t vn_dyn_tensor_tape_width(const vn_tensor* t) { return gradient_width(t); }

// Presents the gradient as a tensor of t's shape over the gradient storage itself. Half tensors
// yield f32, matching gradient_width. An attached host f64 payload has no storage of its own and
// gives null.
VN_API vn_tensor* vn_dyn_tensor_adjoint_buffer(const vn_tensor* t) {
  if (gradient_width(t) == 0 || !t->gradient || !vn_gradient_is_storage(t)) return nullptr;
  auto* g = static_cast<vn_storage*>(t->gradient);
  return vn_dyn_new_tensor(t->dtype == VN_F64 ? VN_F64 : VN_F32, t->ndim, t->shape, t->count, g, g->device);
}

VN_API vn_tensor* vn_dyn_tensor_adjoint_f32(const vn_tensor* t) {
  return is_half_or_f32(t) ? vn_dyn_tensor_adjoint_buffer(t) : nullptr;
}

// Takes its own reference on the payload, so the caller keeps the one it had. Attaching the same
// payload again succeeds without a second retain, which keeps the count balanced; a different
// payload is refused.
VN_API int64_t vn_dyn_tensor_attach(vn_tensor* t, void* payload) {
  if (!t || t->dtype != VN_F64 || vn_tensor_device_of(t) >= 0 || !payload) return -1;
  if (t->gradient) return t->gradient == payload ? 0 : -1;
  vn_tensor_gradient_retain(payload);
  t->gradient = payload;
  return 0;
}

// Null operands are skipped, so operations with fewer than three inputs can use it too.
VN_API int64_t vn_dyn_tensor_require_untracked(const vn_tensor* a, const vn_tensor* b, const vn_tensor* c) {
  for (const vn_tensor* t : {a, b, c})
    if (t && t->gradient) return -1;
  return 0;
}

// Adds the values of source, not its gradient, into the values of destination. Both must be dense
// but may start at an offset, which is why the pointers come from vn_dyn_element_base.
VN_API int64_t vn_dyn_tensor_f32_accumulate(vn_tensor* destination, const vn_tensor* source) {
  if (!destination || !source || !vn_dyn_same_shape(destination, source) || destination->dtype != VN_F32 ||
      source->dtype != VN_F32 || !vn_dyn_is_contiguous(destination) || !vn_dyn_is_contiguous(source))
    return -1;
  const int64_t device = vn_tensor_device_of(destination);
  if (vn_tensor_device_of(source) != device) return -1;
  auto* dst = static_cast<float*>(vn_dyn_element_base(destination));
  auto* src = static_cast<const float*>(vn_dyn_element_base(source));
  if (device < 0) {
    for (int64_t i = 0; i < destination->count; i++) dst[i] = src[i] + dst[i];
    return 0;
  }
  vn_device_bracket bracket;
  if (!vn_device_enter(&bracket, device)) return -1;
  const int64_t r = vn_native_vl_gpu_axpy_f32(dst, src, 1.0, destination->count);
  return vn_device_leave(&bracket) ? r : -1;
}

// Moves gradients across exactly one pair of places: two different devices, or a device and the
// host. The first pair fixes both ends.
VN_API int64_t vn_dyn_tensor_merge_grads(const vn_grad_merge_pair* pairs, int64_t count) {
  if (count == 0) return 0;
  if (count < 0 || !pairs) return -1;
  const int64_t a = merge_device(pairs[0].source);
  const int64_t b = merge_device(pairs[0].destination);
  if (a == b || (a < 0 && b < 0)) return -1;
  // All pairs are checked before any is merged, so an invalid one late in the list cannot leave
  // earlier destinations changed.
  for (int64_t i = 0; i < count; i++)
    if (!merge_pair_ok(pairs[i], a, b)) return -1;
  vn_device_bracket bracket;
  if (!vn_device_enter(&bracket, b >= 0 ? b : a)) return -1;
  int64_t result = 0;
  // Each pass consumes one large pair or a run of small ones. Counts 200000, 50000 and 20000 give
  // a batch of two with total 250000, because the third would make 270000 and exceed 262144; it
  // starts the next batch.
  for (int64_t i = 0; i < count && result == 0;) {
    const int64_t first = pairs[i].destination->count;
    if (first > kMergeBatch) {
      result = vn_dyn_grad_accumulate_from_device(gradient_data(pairs[i].destination), b,
                                                  gradient_data(pairs[i].source), a, first);
      i++;
      continue;
    }
    int64_t end = i + 1, total = first;
    while (end < count && total + pairs[end].destination->count <= kMergeBatch)
      total += pairs[end++].destination->count;
    result = vn_dyn_merge_grads_batch(pairs + i, end - i, total, a, b);
    i = end;
  }
  if (!vn_device_leave(&bracket)) return -1;
  return result == 0 ? 0 : -1;
}
