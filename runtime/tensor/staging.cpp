// Operand staging for every front end: strided operands made dense on their
// own device, half-precision operands widened to f32 for the kernels that
// take only f32, f32 result buffers, and the product with an empty inner
// extent.  Whatever a helper makes, it also releases when it fails.
#include "tensor/autodiff.h"

namespace {

constexpr int64_t kHostToDevice = 1, kDeviceToDevice = 3;
// Several widened operands share one buffer up to this many floats, each
// slice starting on a 16-float boundary.
constexpr int64_t kPoolFloats = 2097152;
// Keeps a widened buffer at 2^30 bytes or less.
constexpr int64_t kMaxWidened = int64_t{1} << 28;

// The host buffer is not zeroed, so whoever asks for it must write each entry before reading it.
vn_storage* f32_buffer(int64_t n, int64_t device) {
  return device >= 0 ? vn_dyn_device_alloc(4 * n, device) : vn_tensor_storage_new(n, 4, false);
}

const vn_tensor* operand(const vn_tensor* t0, const vn_tensor* t1, const vn_tensor* t2, const vn_tensor* t3, int i) {
  const vn_tensor* ts[4] = {t0, t1, t2, t3};
  return ts[i];
}

}  // namespace

// Slot i belongs to argument i. A dense operand is lent: data points into the tensor itself, which
// must outlive the staging. Only strided operands get a copy in temp, and that is what
// vn_dyn_release_staged gives back.
bool vn_dyn_stage_operands(vn_staged* staged, const vn_tensor* t0, const vn_tensor* t1, const vn_tensor* t2,
                           const vn_tensor* t3) {
  *staged = vn_staged{};
  for (int i = 0; i < 4; i++) {
    const vn_tensor* t = operand(t0, t1, t2, t3, i);
    if (!t) continue;
    if (t->count == 0 || vn_dyn_is_contiguous(t)) {
      staged->data[i] = vn_dyn_element_base(t);
      continue;
    }
    vn_storage* copy = vn_dyn_contiguous_copy(t, vn_tensor_device_of(t));
    if (!copy) {
      vn_dyn_release_staged(staged);
      return false;
    }
    staged->temp[i] = copy;
    staged->data[i] = copy->data;
  }
  return true;
}

// One failed drop does not stop the others. The slots are cleared, so a second release of the same
// staging does nothing.
int64_t vn_dyn_release_staged(vn_staged* staged) {
  int64_t result = 0;
  for (vn_storage*& s : staged->temp) {
    if (vn_storage_drop(s) != 0) result = -1;
    s = nullptr;
  }
  return result;
}

bool vn_dyn_convert_to_f32(float* dst, const void* src, int64_t dtype, int64_t n, int64_t device) {
  if (device >= 0) return vn_native_vl_gpu_typed_cast_f32_family(src, dst, n, dtype, VN_F32) == 0;
  for (int64_t i = 0; i < n; i++) dst[i] = static_cast<float>(vn_tensor_load_f64(src, i, dtype));
  return true;
}

// Works in two passes: the first checks the operands and lays out their slices before anything is
// allocated, so its early return has nothing to release; the second allocates and converts.
// Operands already in f32 are passed through by pointer and must outlive the result.
bool vn_dyn_stage_backward_f32(vn_staged* out, const void* const src[4], const int64_t dtypes[4],
                               const int64_t counts[4], int n, int64_t device) {
  *out = vn_staged{};
  int64_t offsets[4] = {};
  int64_t total = 0;
  int widened = 0;
  for (int i = 0; i < n; i++) {
    if (!src[i] || dtypes[i] == VN_F32) continue;
    // With f32 skipped above, this range admits just the two half-precision dtypes; f64 is
    // refused.
    if (dtypes[i] < VN_F16 || dtypes[i] > VN_F32 || counts[i] < 1 || counts[i] > kMaxWidened) return false;
    offsets[i] = total;
    // Rounds up to whole groups of 16 floats: counts 20 and 5 get offsets 0 and 32, for a total of
    // 48.
    total += (counts[i] + 15) / 16 * 16;
    widened++;
  }
  // One buffer for all when it pays and can be had; else one each.
  vn_storage* pool = widened >= 2 && total <= kPoolFloats ? f32_buffer(total, device) : nullptr;
  // The pool sits in slot 0 so that the ordinary release frees it once. While it exists the loop
  // writes no other temp; without it, slot 0 is free for operand 0's own buffer.
  out->temp[0] = pool;
  for (int i = 0; i < n; i++) {
    if (!src[i]) continue;
    if (dtypes[i] == VN_F32) {
      out->data[i] = src[i];
      continue;
    }
    float* dst;
    if (pool) {
      dst = static_cast<float*>(pool->data) + offsets[i];
    } else {
      out->temp[i] = f32_buffer(counts[i], device);
      // Leaving the loop here keeps data[i] null, which the check below takes as the sign of
      // failure.
      if (!out->temp[i]) break;
      dst = static_cast<float*>(out->temp[i]->data);
    }
    if (!vn_dyn_convert_to_f32(dst, src[i], dtypes[i], counts[i], device)) break;
    out->data[i] = dst;
  }
  for (int i = 0; i < n; i++)
    if (src[i] && !out->data[i]) {
      vn_dyn_release_staged(out);
      *out = vn_staged{};
      return false;
    }
  return true;
}

// Reads through in->data and not the tensors, because the conversion walks consecutive entries and
// needs the dense copies. The staging in `in` must stay alive as long as `out` is used.
bool vn_dyn_stage_f32(vn_staged* out, const vn_staged* in, const vn_tensor* t0, const vn_tensor* t1,
                      const vn_tensor* t2, const vn_tensor* t3, int64_t device) {
  int64_t dtypes[4] = {}, counts[4] = {};
  for (int i = 0; i < 4; i++)
    if (const vn_tensor* t = operand(t0, t1, t2, t3, i); t && in->data[i]) {
      dtypes[i] = t->dtype;
      counts[i] = t->count;
    }
  return vn_dyn_stage_backward_f32(out, in->data, dtypes, counts, 4, device);
}

// For an f32 tensor the result is its own data and scratch stays null. Otherwise the caller owns
// scratch, must cast it back into t, and drops it. Null means no buffer could be had.
void* vn_dyn_f32_output(vn_tensor* t, int64_t device, vn_storage** scratch) {
  *scratch = nullptr;
  if (t->dtype == VN_F32) return vn_dyn_data(t);
  if (t->count < 1 || t->count > kMaxWidened) return nullptr;
  *scratch = f32_buffer(t->count, device);
  return *scratch ? (*scratch)->data : nullptr;
}

// The caller keeps ownership of `staged`; the widened operands and the scratch output are released
// here whether or not the body succeeds. A failed release also makes the result -1.
int64_t vn_dyn_run_in_f32(vn_tensor* t, const vn_staged& staged, const vn_tensor* t0, const vn_tensor* t1,
                          const vn_tensor* t2, int64_t device, vn_f32_body body, const void* context) {
  vn_staged f;
  if (!vn_dyn_stage_f32(&f, &staged, t0, t1, t2, nullptr, device)) return -1;
  vn_storage* scratch;
  void* o = vn_dyn_f32_output(t, device, &scratch);
  int64_t r = o ? body(o, f, context) : -1;
  if (r == 0 && scratch)
    r = vn_native_vl_gpu_typed_cast_f32_family(scratch->data, vn_dyn_data(t), t->count, VN_F32, t->dtype);
  if (vn_storage_drop(scratch) != 0) r = -1;
  if (vn_dyn_release_staged(&f) != 0) r = -1;
  return r;
}

// A sum over no terms is 0, so each output row is the bias, or zeros without one. The bias must
// hold exactly one row.
int64_t vn_dyn_matmul_empty_inner(vn_tensor* t, const vn_tensor* bias, int64_t device) {
  const int64_t size = vn_tensor_dtype_size(t->dtype), total = t->count * size;
  char* data = static_cast<char*>(vn_dyn_data(t));
  int64_t filled;
  int64_t result = 0;
  vn_tensor* converted = nullptr;
  if (bias) {
    if (bias->dtype != t->dtype) {
      // The rows are repeated as raw bytes, so the bias must first have the output's dtype.
      converted = vn_dyn_tensor_apply(VN_OP_COPY, t->dtype, bias, nullptr, nullptr);
      if (!converted) return -1;
      bias = converted;
    }
    result = vn_dyn_gather(data, bias, device) == 0 ? 0 : -1;
    filled = bias->count * size;
  } else if (device < 0) {
    std::memset(data, 0, static_cast<size_t>(total));
    return 0;
  } else {
    const double zero = 0;  // all bits 0 in every dtype
    // On a device a single zero element is the seed, and the doubling below spreads it.
    result = vn_native_vl_cuda_memcpy(data, &zero, size, kHostToDevice) == 0 ? 0 : -1;
    filled = size;
  }
  // The first row repeated by doubling what is already there.
  while (result == 0 && filled < total) {
    // The chunk never exceeds what is filled, so source and destination do not overlap. A 12-byte
    // row in 60 bytes grows 12, 24, 48, and a last chunk of 12 completes it.
    const int64_t chunk = filled < total - filled ? filled : total - filled;
    if (device < 0)
      std::memcpy(data + filled, data, static_cast<size_t>(chunk));
    else if (vn_native_vl_cuda_memcpy(data + filled, data, chunk, kDeviceToDevice) != 0)
      result = -1;
    filled = total - filled < filled ? total : 2 * filled;
  }
  if (vn_dyn_tensor_free(converted) != 0) result = -1;
  return result;
}
