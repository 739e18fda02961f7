// Optimizer steps: SGD with momentum and weight decay (kind 1) and Adam with
// decoupled weight decay and bias correction (kind 2), on a parameter and its
// state where they live, or on a device parameter whose state stays in host
// memory.  Every operation is rounded on its own, never fused.
#include "tensor/optimizer.h"

#include <algorithm>
#include <cfloat>

namespace {

constexpr int64_t kSgd = 1, kAdam = 2;
constexpr int64_t kChunk = 131072;         // elements per item of a parallel Adam step
// The threshold is two full chunks, so a step that spreads always has at least two items. With
// 300000 elements there are three, and the last one holds 37856.
constexpr int64_t kParallelAdam = 262144;  // elements from which Adam spreads over the pool

// A NaN fails both comparisons and is refused, and an infinity is refused as long as hi is finite.
bool in_range(double x, double lo, double hi) { return x >= lo && x <= hi; }

// Bias correction 1 - beta^t without cancellation.
double correction(double beta, int64_t step) {
  // expm1(step * log(beta)) is beta^step - 1, negated here: beta 0.9 at step 2 gives 0.19. A beta
  // of 0 skips the logarithm, and its correction is 1 at any step from 1 on.
  return beta != 0.0 ? -std::expm1(static_cast<double>(step) * std::log(beta)) : 1.0;
}

// The formulas on one element, in T throughout.
template <typename T>
inline void sgd(T& p, T g, T& m, T lr, T wd, T beta1) {
  // Weight decay goes into the momentum together with the gradient, unlike in adam. With p 1, g
  // 0.5, m 2, wd 0.1, beta1 0.9 and lr 0.1, b is 0.1 + 0.5 + 1.8 = 2.4 and p becomes 0.76. The
  // parentheses fix the order of rounding, so regrouping the sum can change the last bits.
  const T b = ((wd * p) + g) + (beta1 * m);
  m = b;
  p = p - b * lr;
}

// The caller passes decay as 1 - wd * lr, which shrinks p apart from the moments. On a first step
// from zero moments the corrections cancel the (1 - beta) factors, so m / bc1 is about g and
// sqrt(v / bc2) about |g|: p moves by roughly lr whatever the size of g, as long as eps is small
// beside it.
template <typename T>
inline void adam(T& p, T g, T& m, T& v, T lr, T decay, T beta1, T beta2, T one_minus_beta1, T one_minus_beta2, T eps,
                 T bc1, T bc2) {
  m = (one_minus_beta1 * g) + (beta1 * m);
  v = ((one_minus_beta2 * g) * g) + (beta2 * v);
  const T kept = p * decay;
  const T d = ((m / bc1) * lr) / (std::sqrt(v / bc2) + eps);
  p = kept - d;
}

// A null tensor counts as having no gradient, so the absent v of an SGD step passes.
bool has_gradient(const vn_tensor* t) { return t && t->gradient != nullptr; }

// m and v take param's shape or one dimension of its count.
bool state_shape_ok(const vn_tensor* s, const vn_tensor* param) {
  // For a 3 by 4 param, the state may be 3 by 4 or a flat 12.
  return vn_dyn_same_shape(s, param) || (s->ndim == 1 && s->count == param->count);
}

// The checks shared by both steps, before any dtype or device rule.
bool operands_ok(int64_t kind, const vn_tensor* param, const vn_tensor* grad, const vn_tensor* m, const vn_tensor* v) {
  // v must be there for Adam and must be null for SGD. Later code relies on this when it takes a
  // non-null v, or the kind alone, as the sign that a second moment exists.
  if ((kind != kSgd && kind != kAdam) || !param || !grad || !m || (kind == kAdam) != (v != nullptr)) return false;
  if (has_gradient(param) || has_gradient(grad) || has_gradient(m) || has_gradient(v)) return false;
  return vn_dyn_same_shape(grad, param) && state_shape_ok(m, param) && (!v || state_shape_ok(v, param));
}

// Element access: dense operands at i, strided ones through their layout.
struct operand {
  char* base;
  const vn_tensor* t;
  bool dense;
  int64_t size;
  // The result counts elements, not bytes; ptr multiplies it by size.
  int64_t at(int64_t i) const { return dense ? i : vn_dyn_index_offset(t, i); }
  template <typename T>
  T* ptr(int64_t i) const {
    return reinterpret_cast<T*>(base + at(i) * size);
  }
};

operand operand_of(const vn_tensor* t) {
  // An absent v reads as dense so that it does not keep SGD off the dense path, which wants all
  // four flags set. Its base is null, so ptr must not be used on it; the element loops touch
  // ops[3] for Adam only.
  if (!t) return {nullptr, nullptr, true, 0};
  return {static_cast<char*>(vn_dyn_element_base(t)), t, vn_dyn_is_contiguous(t) != 0, vn_tensor_dtype_size(t->dtype)};
}

// Half-precision parameters are widened so that the formulas run in f32 throughout.
float load_param(const operand& p, int64_t i, int32_t dtype) {
  switch (dtype) {
    case VN_F16: return vn_f16_to_f32(*p.ptr<uint16_t>(i));
    case VN_BF16: return vn_bf16_to_f32(*p.ptr<uint16_t>(i));
    default: return *p.ptr<float>(i);
  }
}

// A half-precision parameter is rounded back to its own type once per step, after the whole f32
// update. An update smaller than half its spacing can therefore leave it unchanged, while the f32
// state still moves.
void store_param(const operand& p, int64_t i, int32_t dtype, float x) {
  switch (dtype) {
    case VN_F16: *p.ptr<uint16_t>(i) = vn_f32_to_f16(x); break;
    case VN_BF16: *p.ptr<uint16_t>(i) = vn_f32_to_bf16(x); break;
    default: *p.ptr<float>(i) = x; break;
  }
}

// ops holds param, grad, m and v in that order. The references let sgd and adam write straight
// into the tensors.
void element_loop_f64(int64_t kind, const operand ops[4], int64_t count, const vn_optimizer_prepared& c) {
  const double decay = 1.0 - c.wd * c.lr, omb1 = 1.0 - c.beta1, omb2 = 1.0 - c.beta2;
  for (int64_t i = 0; i < count; i++) {
    double& p = *ops[0].ptr<double>(i);
    const double g = *ops[1].ptr<double>(i);
    double& m = *ops[2].ptr<double>(i);
    if (kind == kSgd)
      sgd(p, g, m, c.lr, c.wd, c.beta1);
    else
      adam(p, g, m, *ops[3].ptr<double>(i), c.lr, decay, c.beta1, c.beta2, omb1, omb2, c.eps, c.bc1, c.bc2);
  }
}

// Serves f16 and bf16 parameters, strided operands, short f32 tensors and machines without AVX2.
// The parameter goes through a local copy because a half-precision element cannot be bound to a
// float reference.
void element_loop_f32(int64_t kind, const operand ops[4], int64_t count, int32_t dtype, const vn_optimizer_f32& c) {
  const float decay = 1.0f - c.wd * c.lr;
  for (int64_t i = 0; i < count; i++) {
    float p = load_param(ops[0], i, dtype);
    const float g = *ops[1].ptr<float>(i);
    float& m = *ops[2].ptr<float>(i);
    if (kind == kSgd)
      sgd(p, g, m, c.lr, c.wd, c.beta1);
    else
      adam(p, g, m, *ops[3].ptr<float>(i), c.lr, decay, c.beta1, c.beta2, c.one_minus_beta1, c.one_minus_beta2, c.eps,
           c.bc1, c.bc2);
    store_param(ops[0], i, dtype, p);
  }
}

// One job is shared by all the workers, which only read it and write through its pointers. It
// lives on the stack of optimizer_step_host, so it has to outlast the parallel loop.
struct chunk_job {
  int64_t kind;
  float *p, *m, *v;
  const float* g;
  int64_t count;
  vn_optimizer_f32 c;
};

void update_dense(const chunk_job& j, int64_t first, int64_t end) {
  // The vector routine returns the index where it stopped, and the scalar loop carries on from
  // there to end.
  first = vn_optimizer_update_f32_avx2(j.kind, j.p, j.g, j.m, j.v, first, end, j.c);
  vn_optimizer_update_f32(j.kind, j.p, j.g, j.m, j.v, first, end, j.c);
}

void optimizer_chunk_worker(void* context, int64_t first, int64_t end) {
  const auto& j = *static_cast<const chunk_job*>(context);
  // first and end count chunks here, not elements. The last chunk is clipped to the count: of
  // 300000 elements, item 2 covers 262144 up to 300000.
  update_dense(j, first * kChunk, std::min(j.count, end * kChunk));
}

int64_t optimizer_step_host(int64_t kind, vn_tensor* param, const vn_tensor* grad, vn_tensor* m, vn_tensor* v,
                            const vn_optimizer_hyper* hyper) {
  vn_optimizer_prepared prep;
  if (!vn_tensor_optimizer_params(kind, param->dtype == VN_F64, hyper, &prep)) return -1;
  // Every operand's bytes apart from those of the ones before it; param, m
  // and v must not reach one element twice either.
  const vn_tensor* all[4] = {param, grad, m, v};
  const char* start[4];
  int64_t bytes[4];
  // Only v can be null and it comes last, so stopping at the first null skips no operand.
  for (int i = 0; i < 4 && all[i]; i++) {
    // grad is only read, so it alone may reach one element more than once.
    const int64_t span = vn_dyn_view_span(all[i], all[i] != grad);
    if (span == 0) return -1;
    start[i] = static_cast<const char*>(vn_dyn_element_base(all[i]));
    bytes[i] = span * vn_tensor_dtype_size(all[i]->dtype);
    for (int j = 0; j < i; j++)
      if (vn_tensor_regions_overlap(start[i], bytes[i], start[j], bytes[j])) return -1;
  }
  const operand ops[4] = {operand_of(param), operand_of(grad), operand_of(m), operand_of(v)};
  const int64_t count = param->count;
  if (param->dtype == VN_F64) {
    element_loop_f64(kind, ops, count, prep);
    return 0;
  }
  const vn_optimizer_f32 c = vn_optimizer_constants_f32(prep);
  const bool dense = ops[0].dense && ops[1].dense && ops[2].dense && ops[3].dense;
  // The vector path takes plain float pointers, hence the f32 and dense conditions; everything
  // else falls through to element_loop_f32.
  if (param->dtype == VN_F32 && count >= 16 && dense && vn_simd_avx2()) {
    chunk_job j{kind,
                reinterpret_cast<float*>(ops[0].base),
                reinterpret_cast<float*>(ops[2].base),
                reinterpret_cast<float*>(ops[3].base),
                reinterpret_cast<const float*>(ops[1].base),
                count,
                c};
    // The item count is rounded up so that a partial last chunk gets an item. SGD stays on the
    // calling thread at any size.
    if (kind == kAdam && count >= kParallelAdam)
      vn_tensor_parallel_for((count + kChunk - 1) / kChunk, count * 8, optimizer_chunk_worker, &j);
    else
      update_dense(j, 0, count);
    return 0;
  }
  element_loop_f32(kind, ops, count, param->dtype, c);
  return 0;
}

bool float_param(int32_t dtype) { return dtype == VN_F16 || dtype == VN_BF16 || dtype == VN_F32; }

}  // namespace

bool vn_tensor_optimizer_params(int64_t kind, bool is_f64, const vn_optimizer_hyper* h, vn_optimizer_prepared* out) {
  // The limit keeps lr, wd and eps finite once they are cast: an lr of 1e39 is accepted for f64
  // but refused for the f32 path.
  const double limit = is_f64 ? DBL_MAX : static_cast<double>(FLT_MAX);
  if (!h || (kind != kSgd && kind != kAdam)) return false;
  if (!in_range(h->lr, 0, limit) || !in_range(h->wd, 0, limit) || !(h->beta1 >= 0 && h->beta1 < 1)) return false;
  *out = {h->lr, h->wd, h->beta1, h->beta2, h->eps, 1.0, 1.0};
  // A beta1 of 0.99999999 is below 1 as a double but rounds to 1.0f, which would leave 1 - beta1
  // at zero and keep the gradient out of Adam's first moment.
  if (!is_f64 && !(static_cast<float>(h->beta1) < 1.0f)) return false;
  if (kind == kSgd) return true;
  // Step numbers start at 1, since step 0 would make both corrections 0 and adam divides by them.
  if (!(h->beta2 >= 0 && h->beta2 < 1) || !(h->eps > 0 && h->eps <= limit) || h->step < 1) return false;
  // An eps such as 1e-50 turns into 0.0f, and an element whose gradient and moments are all zero
  // would then compute 0 / 0.
  if (!is_f64 && !(static_cast<float>(h->beta2) < 1.0f && static_cast<float>(h->eps) > 0.0f)) return false;
  out->bc1 = correction(h->beta1, h->step);
  out->bc2 = correction(h->beta2, h->step);
  return true;
}

vn_optimizer_f32 vn_optimizer_constants_f32(const vn_optimizer_prepared& p) {
  vn_optimizer_f32 c{static_cast<float>(p.lr),
                     static_cast<float>(p.wd),
                     static_cast<float>(p.beta1),
                     static_cast<float>(p.beta2),
                     static_cast<float>(p.eps),
                     static_cast<float>(p.bc1),
                     static_cast<float>(p.bc2),
                     0.0f,
                     0.0f};
  // The differences are taken from the rounded betas, not cast from the double result. For beta2
  // 0.999 this gives about 0.00099998713 rather than 0.001, so changing it would change the bits
  // of every Adam step.
  c.one_minus_beta1 = 1.0f - c.beta1;
  c.one_minus_beta2 = 1.0f - c.beta2;
  return c;
}

// Elements are independent of each other, so any split of the range gives the same result. v may
// be null for SGD, as it is indexed in the Adam branch only.
void vn_optimizer_update_f32(int64_t kind, float* p, const float* g, float* m, float* v, int64_t first, int64_t end,
                             const vn_optimizer_f32& c) {
  const float decay = 1.0f - c.wd * c.lr;
  for (int64_t i = first; i < end; i++) {
    if (kind == kSgd)
      sgd(p[i], g[i], m[i], c.lr, c.wd, c.beta1);
    else
      adam(p[i], g[i], m[i], v[i], c.lr, decay, c.beta1, c.beta2, c.one_minus_beta1, c.one_minus_beta2, c.eps, c.bc1,
           c.bc2);
  }
}

VN_API int64_t vn_dyn_tensor_optimizer_step(int64_t kind, vn_tensor* param, const vn_tensor* grad, vn_tensor* m,
                                            vn_tensor* v, const vn_optimizer_hyper* hyper) {
  if (!operands_ok(kind, param, grad, m, v)) return -1;
  const bool f64 = param->dtype == VN_F64;
  if (!f64 && !float_param(param->dtype)) return -1;
  // Gradient and moments are f32 for f16, bf16 and f32 parameters alike; only an f64 parameter
  // takes f64 ones.
  const int32_t state = f64 ? VN_F64 : VN_F32;
  if (grad->dtype != state || m->dtype != state || (v && v->dtype != state)) return -1;
  const int64_t device = vn_tensor_device_of(param);
  if (vn_tensor_device_of(grad) != device || vn_tensor_device_of(m) != device ||
      (v && vn_tensor_device_of(v) != device))
    return -1;
  if (device < 0) return optimizer_step_host(kind, param, grad, m, v, hyper);

  // The backend takes strided operands by their layouts; dense ones stay all zero.
  vn_strided_layout layouts[4] = {};
  const vn_tensor* all[4] = {param, grad, m, v};
  for (int i = 0; i < 4; i++)
    if (all[i] && !vn_dyn_is_contiguous(all[i])) {
      // Entries follow the order param, grad, m, v, so a layout must stay at its operand's index
      // even when v is absent.
      layouts[i].ndim = all[i]->ndim;
      for (int32_t d = 0; d < all[i]->ndim; d++) {
        layouts[i].shape[d] = all[i]->shape[d];
        layouts[i].strides[d] = all[i]->strides[d];
      }
    }
  vn_device_bracket bracket;
  if (!vn_device_enter(&bracket, device)) return -1;
  const int64_t r = vn_native_vl_gpu_typed_optimizer_step(
      kind, param->dtype, vn_dyn_element_base(param), vn_dyn_element_base(grad), vn_dyn_element_base(m),
      v ? vn_dyn_element_base(v) : nullptr, param->count, layouts, hyper);
  if (!vn_device_leave(&bracket)) return -1;
  return r;
}

// Steps a device parameter whose moments are in host memory: each chunk of m and v is copied to
// device scratch, updated there with the matching part of param and grad, and copied back. Every
// chunk gets the same hyper, so the step number and bias correction are the same for the whole
// tensor.
VN_API int64_t vn_dyn_tensor_optimizer_host_pages(int64_t kind, vn_tensor* param, const vn_tensor* grad, vn_tensor* m,
                                                  vn_tensor* v, int64_t chunk, const vn_optimizer_hyper* hyper) {
  if (!operands_ok(kind, param, grad, m, v) || chunk <= 0 || !float_param(param->dtype) || param->count <= 0) return -1;
  const int64_t device = vn_tensor_device_of(param), count = param->count;
  if (device < 0 || grad->dtype != VN_F32 || vn_tensor_device_of(grad) != device) return -1;
  const vn_tensor* all[4] = {param, grad, m, v};
  for (const vn_tensor* t : all)
    if (t && (!vn_dyn_is_contiguous(t) || t->count != count)) return -1;
  for (const vn_tensor* t : {m, v})
    if (t && (t->dtype != VN_F32 || vn_tensor_device_of(t) != -1)) return -1;
  auto* p = static_cast<char*>(vn_dyn_element_base(param));
  const auto* g = static_cast<const char*>(vn_dyn_element_base(grad));
  auto* hm = static_cast<char*>(vn_dyn_element_base(m));
  auto* hv = v ? static_cast<char*>(vn_dyn_element_base(v)) : nullptr;
  const int64_t psize = vn_tensor_dtype_size(param->dtype);
  // Only operands in the same memory are compared: param with grad on the device, m with v on the
  // host.
  if (vn_tensor_regions_overlap(p, count * psize, g, count * 4) ||
      (hv && vn_tensor_regions_overlap(hm, count * 4, hv, count * 4)))
    return -1;
  chunk = std::min(chunk, count);

  vn_device_bracket bracket;
  if (!vn_device_enter(&bracket, device)) return -1;
  // Moments take 4 bytes an element, and Adam keeps two of them side by side: a chunk of 1000
  // needs 8000 bytes, with dv starting at byte 4000.
  vn_storage* scratch = vn_dyn_device_alloc((kind == kAdam ? 8 : 4) * chunk, device);
  int64_t r = scratch ? 0 : -1;
  if (scratch) {
    char* dm = static_cast<char*>(scratch->data);
    char* dv = kind == kAdam ? dm + 4 * chunk : nullptr;
    const vn_strided_layout layouts[4] = {};
    // With count 2500 and chunk 1000 the passes cover 1000, 1000 and 500 elements. param advances
    // by its own element size, the others by 4 bytes: at t = 1000 an f16 param is at byte 2000 and
    // grad at byte 4000.
    for (int64_t t = 0; t < count && r == 0; t += chunk) {
      const int64_t n = std::min(count - t, chunk), bytes = 4 * n;
      r = vn_native_vl_cuda_memcpy(dm, hm + 4 * t, bytes, 1);
      if (r == 0 && dv) r = vn_native_vl_cuda_memcpy(dv, hv + 4 * t, bytes, 1);
      if (r == 0)
        r = vn_native_vl_gpu_typed_optimizer_step(kind, param->dtype, p + psize * t, g + 4 * t, dm, dv, n, layouts,
                                                  hyper);
      // The updated moments must reach the host before the next pass overwrites the scratch.
      if (r == 0) r = vn_native_vl_cuda_memcpy(hm + 4 * t, dm, bytes, 2);
      if (r == 0 && dv) r = vn_native_vl_cuda_memcpy(hv + 4 * t, dv, bytes, 2);
    }
    // The scratch is released inside the bracket and after a failed pass too; a failure here or on
    // leaving the device turns the result into -1.
    if (vn_storage_drop(scratch) != 0) r = -1;
  }
  if (!vn_device_leave(&bracket)) r = -1;
  return r;
}
