// The backward passes of the two whole-tensor losses, mean squared error
// and softmax cross-entropy with soft targets, and the host f64 exports of
// the cross-entropy and normalisation backward.  Every row of a
// cross-entropy is checked before the first gradient element is touched,
// so a refused call adds nothing.
#include <cfenv>

#include "tensor/autodiff.h"
#include "tensor/norm.h"
#include "tensor/reduce.h"

namespace {

// Both mixed-dtype passes turn away larger counts by returning false, with *result left as it was.
constexpr int64_t kMaxMixed = int64_t{1} << 28;
constexpr int64_t kMaxF64Count = int64_t{1} << 27;
constexpr uint64_t kMaxNormElements = 134217728;
constexpr int64_t kFusedMinCount = 128;

// A range test is enough because bf16's code lies between those of f16 and f32, the order
// kAccumulate in matmul.cpp is also laid out in; f64 falls outside.
bool float16_or_32(int64_t dtype) { return dtype >= VN_F16 && dtype <= VN_F32; }

// Two byte ranges are disjoint when the later starts at or beyond the end
// of the earlier.
bool disjoint(const void* p, int64_t p_bytes, const void* q, int64_t q_bytes) {
  const auto x = reinterpret_cast<uintptr_t>(p), y = reinterpret_cast<uintptr_t>(q);
  // Subtracting the smaller address keeps the unsigned gap from wrapping. With p at 100 and 16
  // bytes long, q at 116 is disjoint (16 >= 16) and q at 112 is not (12 < 16).
  return x < y ? y - x >= static_cast<uint64_t>(p_bytes) : x - y >= static_cast<uint64_t>(q_bytes);
}

// A null buffer counts as apart, so an absent gradient never blocks a path.
bool apart(const void* p, const void* q, int64_t bytes) { return !p || !q || disjoint(p, bytes, q, bytes); }

// The fast cross-entropy kernel keeps row sums in a stack buffer and must
// round as the row path does.
bool xent_fast_ok(void* ga, void* gb, const void* a, const void* b, int64_t count, int64_t n, int64_t dtype) {
  // A call that wants only the target gradient has no ga and so takes the row path.
  if (!ga || std::fegetround() != FE_TONEAREST) return false;
  if (!vn_tensor_xent_buffer_ok(ga, a, b, count, n, dtype, dtype, dtype)) return false;
  return !gb || (vn_tensor_xent_buffer_ok(gb, a, b, count, n, dtype, dtype, dtype) &&
                 apart(ga, gb, count * vn_tensor_dtype_size(dtype)));
}

// Only the verdict is kept; the gradient passes work out the statistics again. The count must be a
// multiple of n, or the last row would run past the end.
bool rows_valid(const void* a, const void* b, int64_t count, int64_t n, int64_t ad, int64_t bd) {
  vn_xent_row_stats s;
  for (int64_t first = 0; first < count; first += n)
    if (!vn_tensor_xent_row_max(&s, a, b, first, n, ad, bd)) return false;
  return true;
}

// The f64 rows one increment at a time, added in f64.
void xent_rows_f64(const double* a, const double* b, double* ga, double* gb, int64_t count, int64_t n, double sigma) {
  for (int64_t first = 0; first < count; first += n) {
    vn_xent_row_stats s;
    // The result can be ignored because the caller has already put every row through rows_valid.
    vn_tensor_xent_row_max(&s, a, b, first, n, VN_F64, VN_F64);
    vn_tensor_xent_row_sums(&s, a, b, first, n, VN_F64, VN_F64);
    const double u = s.max_logit, top = s.max_target, z = s.exp_sum, t = s.target_sum;
    // Softmax less the target's share of its row. Logits 0, 0 and targets 3, 1 give z = 2, top =
    // 3, t = 4/3, so the shares are 0.75 and 0.25 and ga gains -0.25 and +0.25 times sigma.
    if (ga)
      for (int64_t k = first; k < first + n; k++) ga[k] += (std::exp(a[k] - u) / z - (b[k] / top) / t) * sigma;
    if (!gb) continue;
    double w = 0;
    // w becomes the target-weighted mean of u - a. The log of z would add the same amount to each
    // term and to the mean, so it cancels and is left out.
    for (int64_t k = first; k < first + n; k++) w += (b[k] / top) * (u - a[k]);
    w = w / t;
    // Dividing by t and then top divides by the row's plain target sum. Logits 0, 2 with targets
    // 1, 1 give u - a = 2, 0 and w = 1, so gb gains 0.5 and -0.5 times sigma.
    for (int64_t k = first; k < first + n; k++) gb[k] += ((u - a[k]) - w) / t * sigma / top;
  }
}

// d = f32((a - b) s) for elements [first, count), added to ga, taken from gb.
void mse_elements(const void* a, const void* b, float* ga, float* gb, int64_t first, int64_t count, int64_t ad,
                  int64_t bd, double s) {
  for (int64_t i = first; i < count; i++) {
    const double x = static_cast<float>(vn_tensor_load_f64(a, i, ad));
    const double y = static_cast<float>(vn_tensor_load_f64(b, i, bd));
    // Both operands are read and d is rounded before either gradient is written, so a gradient
    // that is its own f32 source still yields the right d.
    const float d = static_cast<float>((x - y) * s);
    if (ga) ga[i] += d;
    if (gb) gb[i] -= d;
  }
}

// The derivative of a mean of squares: with g = 1 and count = 4 the scale is 0.5, and a difference
// of 3 gives d = 1.5. Callers check g and count first.
double mse_scale(const vn_vjp_call& c, int64_t count) {
  return 2.0 * static_cast<double>(*static_cast<const float*>(c.g)) / static_cast<double>(count);
}

}  // namespace

bool vn_dyn_mse_fused_ok(const void* a, const void* b, const float* ga, const float* gb, int64_t count, int64_t a_dtype,
                         int64_t b_dtype) {
  // False here is no error: the caller then runs mse_elements over the whole range.
  if (count < kFusedMinCount || !vn_simd_avx2()) return false;
  const struct {
    const void* p;
    int64_t dtype;
  } sources[] = {{a, a_dtype}, {b, b_dtype}};
  for (const float* g : {ga, gb}) {
    if (!g) continue;
    for (const auto& src : sources) {
      // Adding into the f32 source itself reads each element before writing it.
      if (src.dtype == VN_F32 && static_cast<const void*>(g) == src.p) continue;
      // Gradients are f32 whatever the source is: 128 elements take 512 bytes in ga but 256 in an
      // f16 source.
      if (!disjoint(g, 4 * count, src.p, vn_tensor_bytes(count, src.dtype))) return false;
    }
  }
  return apart(ga, gb, 4 * count);
}

int64_t vn_dyn_mse_backward_f32(const vn_vjp_call& c) {
  const int64_t count = c.plan->op.param_b.i;
  // An empty call succeeds before the pointers are looked at, so they may be null.
  if (count <= 0) return 0;
  if (!c.a || !c.b || !c.g) return -1;
  mse_elements(c.a, c.b, static_cast<float*>(c.ga), static_cast<float*>(c.gb), 0, count, VN_F32, VN_F32,
               mse_scale(c, count));
  return 0;
}

bool vn_dyn_mse_backward_mixed(const vn_vjp_call& c, int64_t* result) {
  const vn_tensor_op& op = c.plan->op;
  const int64_t count = op.param_b.i, ad = op.in0_dtype, bd = op.in1_dtype;
  // False means this pass does not take the call; true means it did, with the outcome in *result.
  if (count < 1 || count > kMaxMixed || !float16_or_32(ad) || !float16_or_32(bd)) return false;
  // An f32 source at the gradient's own address lines up element for element. A narrower one does
  // not: writing ga[i] would cover f16 elements 2i and 2i + 1, which may not have been read yet.
  if ((ad != VN_F32 && !vn_dyn_grads_clear_of(c.a, ad, count, c.ga, c.gb)) ||
      (bd != VN_F32 && !vn_dyn_grads_clear_of(c.b, bd, count, c.ga, c.gb)))
    return false;
  *result = 0;
  if (!c.a || !c.b || !c.g) {
    *result = -1;
    return true;
  }
  if (!c.ga && !c.gb) return true;
  auto* ga = static_cast<float*>(c.ga);
  auto* gb = static_cast<float*>(c.gb);
  const double s = mse_scale(c, count);
  int64_t done = 0;
  if (vn_dyn_mse_fused_ok(c.a, c.b, ga, gb, count, ad, bd))
    done = vn_dyn_vjp_binary_typed(c.a, c.b, ga, gb, count, ad, bd, s);
  // Finishes from where the fused kernel stopped, or does everything when done is still 0.
  mse_elements(c.a, c.b, ga, gb, done, count, ad, bd, s);
  return true;
}

int64_t vn_dyn_xent_backward_f32(const vn_vjp_call& c) {
  const int64_t count = c.plan->op.param_b.i, n = c.plan->op.cols;
  if (!c.a || !c.b || !c.g || count <= 0 || n <= 0 || count % n != 0) return -1;
  // This comes before the test for absent gradients, so a bad row is refused even when nothing
  // would be written.
  if (!rows_valid(c.a, c.b, count, n, VN_F32, VN_F32)) return -1;
  if (!c.ga && !c.gb) return 0;
  if (xent_fast_ok(c.ga, c.gb, c.a, c.b, count, n, VN_F32)) {
    // The loss is a mean over rows, not elements: count 12 with n = 4 is 3 rows, so sigma is g /
    // 3. The mixed routine below is handed g itself.
    const double sigma = static_cast<double>(*static_cast<const float*>(c.g)) / static_cast<double>(count / n);
    vn_dyn_classification_grad_f64(c.a, c.b, c.ga, c.gb, count, n, VN_F32, sigma);
    return 0;
  }
  return vn_dyn_vjp_xent_mixed(c.a, c.b, static_cast<const float*>(c.g), static_cast<float*>(c.ga),
                               static_cast<float*>(c.gb), count, n, VN_F32, VN_F32);
}

bool vn_dyn_xent_backward_mixed(const vn_vjp_call& c, int64_t* result) {
  const vn_tensor_op& op = c.plan->op;
  const int64_t count = op.param_b.i, ad = op.in0_dtype, bd = op.in1_dtype;
  if (count < 1 || count > kMaxMixed || !float16_or_32(ad) || !float16_or_32(bd)) return false;
  // Unlike the squared error, f32 sources get no exemption: each gradient element depends on its
  // whole row, so writing over a source would alter later terms.
  if (!vn_dyn_grads_clear_of(c.a, ad, count, c.ga, c.gb) || !vn_dyn_grads_clear_of(c.b, bd, count, c.ga, c.gb) ||
      !apart(c.ga, c.gb, 4 * count))
    return false;
  *result = vn_dyn_vjp_xent_mixed(c.a, c.b, static_cast<const float*>(c.g), static_cast<float*>(c.ga),
                                  static_cast<float*>(c.gb), count, op.cols, ad, bd);
  return true;
}

VN_API int64_t vn_dyn_tensor_classification_backward_f64(double* a_grad, double* b_grad, const double* logits,
                                                         const double* targets, const double* out_grad, int64_t count,
                                                         int64_t n) {
  if (count < 1 || count > kMaxF64Count || !logits || !targets || !out_grad || n <= 0 || count % n != 0) return -1;
  if (!rows_valid(logits, targets, count, n, VN_F64, VN_F64)) return -1;
  if (!a_grad && !b_grad) return 0;
  const double sigma = *out_grad / static_cast<double>(count / n);
  if (xent_fast_ok(a_grad, b_grad, logits, targets, count, n, VN_F64))
    vn_dyn_classification_grad_f64(logits, targets, a_grad, b_grad, count, n, VN_F64, sigma);
  else
    xent_rows_f64(logits, targets, a_grad, b_grad, count, n, sigma);
  return 0;
}

VN_API int64_t vn_dyn_tensor_norm_backward_f64(double* x_grad, double* weight_grad, double* bias_grad, const double* x,
                                               const double* weight, const double* out_grad, int64_t rows,
                                               int64_t row_length, double epsilon, int64_t centred) {
  // Dividing the limit avoids overflow in rows * row_length, and the sign tests must come first to
  // keep the divisor above zero. A row_length of 1000 allows 134217 rows.
  if (!x || !weight || !out_grad || rows <= 0 || row_length <= 0 ||
      static_cast<uint64_t>(rows) > kMaxNormElements / static_cast<uint64_t>(row_length))
    return -1;
  // A bias gradient is accepted only for the centred form.
  if (!std::isfinite(epsilon) || !(epsilon > 0) || (bias_grad && !centred)) return -1;
  vn_tensor_op op{};
  op.out_dtype = op.in0_dtype = op.in1_dtype = op.in2_dtype = VN_F64;
  op.count = rows * row_length;
  op.cols = row_length;
  return vn_tensor_norm_backward(x_grad, weight_grad, bias_grad, x, weight, out_grad, &op, epsilon, centred != 0);
}
