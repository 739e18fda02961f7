// The generic op front end: one operation on one to three tensors of one
// device, giving a new tensor.  It checks devices and dtypes, lets the
// shape inference fill the descriptor, makes the output, and runs the op on
// the host evaluator or through the device dispatch tables.  Once the
// output exists every exit goes through one place that releases what the
// call made and restores the backend's current device.
#include <bit>
#include <utility>

#include "tensor/tensor.h"

namespace {

constexpr int64_t kHostToDevice = 1;
// The sign-bit quiet NaN that an empty mean gives.
constexpr uint64_t kEmptyMeanBits = 0xfff8000000000000ull;

bool is_float(int64_t dtype) { return vn_tensor_count_ok(dtype, 1); }

// The dtype classes the device rules speak of; absent operands count as 0.
struct dtype_class {
  bool all_f32, all_f64, f64_cast, half_family;
};

dtype_class classify(int64_t op, int64_t out, int64_t a, int64_t b, int64_t c) {
  auto all = [&](auto pred) { return pred(out) && pred(a) && (b == 0 || pred(b)) && (c == 0 || pred(c)); };
  return {all([](int64_t d) { return d == VN_F32; }), all([](int64_t d) { return d == VN_F64; }),
          op == VN_OP_COPY && (a == VN_F64 || out == VN_F64),
          all([](int64_t d) { return d >= VN_F16 && d <= VN_F32; })};
}

// The scalar reductions: the evaluator op each becomes on the host, and
// what an empty input gives.
struct scalar_row {
  int64_t op, eval_op;
  uint64_t empty_bits;  // the result's f64 bits
  bool empty_refused;   // no rows: no loss to speak of
};

constexpr scalar_row kScalarRows[] = {
    {VN_OP_TENSOR_SUM, VN_OP_SUM, 0, false},
    {VN_OP_TENSOR_MEAN, VN_OP_MEAN, kEmptyMeanBits, false},
    {VN_OP_TENSOR_MSE, VN_OP_MSE, kEmptyMeanBits, false},
    {VN_OP_TENSOR_XENT, VN_OP_XENT, 0, true},
};

const scalar_row* scalar_of(int64_t op) {
  for (const scalar_row& r : kScalarRows)
    if (r.op == op) return &r;
  return nullptr;
}

// An empty input's scalar result written into the output's one element.
int64_t store_empty_result(vn_tensor* t, const scalar_row& r, int64_t device) {
  if (r.empty_refused) return -1;
  const double v = std::bit_cast<double>(r.empty_bits);
  if (device < 0) {
    vn_tensor_store_f64(vn_dyn_data(t), 0, t->dtype, v);
    return 0;
  }
  unsigned char bytes[8];
  vn_tensor_store_f64(bytes, 0, t->dtype, v);
  return vn_native_vl_cuda_memcpy(vn_dyn_data(t), bytes, vn_tensor_dtype_size(t->dtype), kHostToDevice);
}

// The transpose: a view of a with its last two axes exchanged,
// gathered densely into the output.
int64_t transpose_copy(vn_tensor* t, const vn_tensor* a, int64_t device) {
  vn_tensor view = *a;
  const int32_t i = a->ndim - 2, j = a->ndim - 1;
  std::swap(view.shape[i], view.shape[j]);
  std::swap(view.strides[i], view.strides[j]);
  return vn_dyn_gather(vn_dyn_data(t), &view, device);
}

// Host scalar reductions: the evaluator gives an f64, stored as the output's f32.
int64_t eval_scalar(vn_tensor* t, const void* pa, const void* pb, vn_tensor_op* d, const scalar_row& r) {
  d->op = r.eval_op;
  d->count = d->param_b.i;
  if (t->dtype == VN_F64) return vn_tensor_eval(vn_dyn_data(t), pa, pb, nullptr, d);
  if (t->dtype != VN_F32) return -1;
  d->out_dtype = VN_F64;
  double v;
  const int64_t r0 = vn_tensor_eval(&v, pa, pb, nullptr, d);
  if (r0 == 0) static_cast<float*>(vn_dyn_data(t))[0] = static_cast<float>(v);
  return r0;
}

// The ops the mixed kernel does not serve run in f32 on widened operands.
struct f32_call {
  const void* scalar;
  const vn_tensor_op* d;
};

int64_t apply_in_f32(void* out, const vn_staged& f, const void* context) {
  const auto* k = static_cast<const f32_call*>(context);
  return vn_dyn_apply_device_f32(out, f.data[0], f.data[1], k->scalar, k->d);
}

// Device operands used where they lie: strided products through the
// strided kernel, strided elementwise ops through the strided apply.
// False when neither applies and the operands must be staged.
bool device_strided(int64_t op, vn_tensor* t, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c,
                    const vn_tensor_op* d, const dtype_class& cls, int64_t* result) {
  if (op == VN_OP_MATMUL || op == VN_OP_LINEAR) {
    if (!(op == VN_OP_LINEAR && a->ndim > 2 && !vn_dyn_is_contiguous(a))) {
      vn_layout_triple layout;
      if (!vn_dyn_layout_triple_fill(&layout, a, b, c)) return false;
      *result = vn_dyn_apply_device_matmul(vn_dyn_element_base(t), vn_dyn_element_base(a), vn_dyn_element_base(b),
                                           c ? vn_dyn_element_base(c) : nullptr, d, &layout);
      return true;
    }
  }
  const bool elementwise = (op >= VN_OP_ADD && op <= VN_OP_DIV) || (op >= VN_OP_RELU && op <= VN_OP_SOFTMAX);
  if (!(cls.half_family || cls.all_f64) || !elementwise) return false;
  if (vn_dyn_is_contiguous(a) && (!b || vn_dyn_is_contiguous(b))) return false;
  vn_layout_pair pair;
  vn_dyn_layout_pair_fill(&pair, a, b);
  *result = vn_native_vl_gpu_typed_strided_apply(vn_dyn_element_base(a), b ? vn_dyn_element_base(b) : nullptr,
                                                 vn_dyn_data(t), d, &pair);
  return true;
}

// The op on its staged operands: the evaluator on the host, the dispatch
// tables on a device.
int64_t run_staged(int64_t op, vn_tensor* t, const vn_tensor* a, const vn_tensor* b, const vn_staged& s, const void* pc,
                   vn_tensor_op* d, const dtype_class& cls, int64_t device) {
  if (device < 0) {
    if (const scalar_row* r = scalar_of(op)) return eval_scalar(t, s.data[0], s.data[1], d, *r);
    return vn_tensor_eval(vn_dyn_data(t), s.data[0], s.data[1], pc, d);
  }
  if (cls.f64_cast || cls.all_f64) return vn_dyn_apply_device_f64(vn_dyn_data(t), s.data[0], s.data[1], pc, d);
  if (cls.all_f32 || op == VN_OP_COPY || op == VN_OP_MATMUL || op == VN_OP_LINEAR)
    return vn_dyn_apply_device_f32(vn_dyn_data(t), s.data[0], s.data[1], pc, d);
  if (!vn_op_has(op, VN_OP_DEVICE_VIA_F32))
    return vn_native_vl_gpu_typed_mixed_apply(s.data[0], s.data[1], vn_dyn_data(t), d);
  const f32_call k{pc, d};
  return vn_dyn_run_in_f32(t, s, a, b, nullptr, device, apply_in_f32, &k);
}

// Everything after the output exists: 0 or a failure.
int64_t compute(int64_t op, vn_tensor* t, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c,
                const void* scalar, vn_tensor_op* d, const dtype_class& cls, int64_t device) {
  if (t->count == 0) return 0;
  if (op == VN_OP_TRANSPOSE) return transpose_copy(t, a, device);
  if ((op == VN_OP_MATMUL || op == VN_OP_LINEAR) && d->inner == 0) return vn_dyn_matmul_empty_inner(t, c, device);
  if (a->count == 0) {
    const scalar_row* r = scalar_of(op);
    if (r) return store_empty_result(t, *r, device);
  }
  int64_t result;
  if (device >= 0 && device_strided(op, t, a, b, c, d, cls, &result)) return result;
  vn_staged staged;
  if (!vn_dyn_stage_operands(&staged, a, b, c, nullptr)) return -1;
  result = run_staged(op, t, a, b, staged, op == VN_OP_SCALED_STEP ? scalar : staged.data[2], d, cls, device);
  if (vn_dyn_release_staged(&staged) != 0) result = -1;
  return result;
}

}  // namespace

vn_tensor_op vn_dyn_op_record(int64_t op, int64_t out_dtype, const vn_tensor* a, const vn_tensor* b,
                              const vn_tensor* c) {
  vn_tensor_op d{};
  d.op = op;
  d.out_dtype = out_dtype;
  d.in0_dtype = a->dtype;
  d.in1_dtype = b ? b->dtype : 0;
  d.in2_dtype = c ? c->dtype : 0;
  d.count = a->count;
  d.cols = a->ndim > 0 ? a->shape[a->ndim - 1] : 1;
  return d;
}

VN_API vn_tensor* vn_dyn_tensor_apply(int64_t op, int64_t out_dtype, const vn_tensor* a, const vn_tensor* b,
                                      const void* c_arg) {
  if (!a) return nullptr;
  // A scaled step's third argument is the host pointer to its step, not a tensor.
  const void* scalar = op == VN_OP_SCALED_STEP ? c_arg : nullptr;
  const vn_tensor* c = op == VN_OP_SCALED_STEP ? nullptr : static_cast<const vn_tensor*>(c_arg);
  const int64_t device = vn_tensor_device_of(a);
  if ((b && vn_tensor_device_of(b) != device) || (c && vn_tensor_device_of(c) != device)) return nullptr;
  if (op == VN_OP_SWAP_AXES) {
    if (a->ndim < 2 || out_dtype != a->dtype || b || c) return nullptr;
    return vn_dyn_tensor_swap_axes(a, a->ndim - 2, a->ndim - 1);
  }
  if (op == VN_OP_MATMUL && c) return nullptr;
  if (op == VN_OP_TRANSPOSE) {
    if (out_dtype != a->dtype || b || c) return nullptr;
  } else if (!is_float(out_dtype) || !is_float(a->dtype) || (b && !is_float(b->dtype)) || (c && !is_float(c->dtype))) {
    return nullptr;
  }
  const dtype_class cls = classify(op, out_dtype, a->dtype, b ? b->dtype : 0, c ? c->dtype : 0);
  if (device >= 0 && !(cls.all_f64 || cls.f64_cast || cls.all_f32 || op == VN_OP_TRANSPOSE) &&
      !(cls.half_family && vn_op_has(op, VN_OP_HALF_DEVICE)))
    return nullptr;

  vn_tensor_op d = vn_dyn_op_record(op, out_dtype, a, b, c);
  int64_t shape[kMaxDims];
  const int64_t ndim = vn_dyn_infer_shape(op, a, b, c, shape, &d);
  const int64_t n = ndim < 0 ? -1 : vn_dyn_shape_count(out_dtype, ndim, shape);
  if (n < 0) return nullptr;
  d.count = n;
  if ((op == VN_OP_MATMUL || op == VN_OP_LINEAR) && n > 0 && d.inner > 0) {
    d.batch = n / d.rows / d.cols;
    d.shared_rhs = b->ndim == 2 ? 1 : 0;
  }

  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* t = vn_dyn_new_tensor(out_dtype, ndim, shape, n, nullptr, device);
  int64_t result = t ? compute(op, t, a, b, c, scalar, &d, cls, device) : -1;
  if (device >= 0 && !vn_device_leave(&bracket)) result = -1;
  if (result == 0) return t;
  vn_dyn_tensor_free(t);
  return nullptr;
}
