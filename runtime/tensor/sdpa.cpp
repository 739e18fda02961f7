// The attention front end: operand checks and descriptors of the attention ops,
// the evaluator's entry for them, the two f64 exports over strided views,
// the host gradients of the backward pass and the backend's device call.
// The numbers themselves come from the kernels in sdpa_kernels.cpp.
#include <cstdlib>

#include "tensor/attention.h"

namespace {

// The largest value causal_of can hand back unchanged. A bigger one would lose its high bits
// there: 4294967297 would be read as 1.
constexpr int64_t kMaxCausal = 2147483647;

// Relies on the four op values being consecutive, forward first, then dq, dk and dv. Code further
// down subtracts from the op to index views and output slots, so reordering them breaks those
// lookups.
bool attention_op(int64_t op) { return op >= VN_OP_ATTENTION && op <= VN_OP_ATTENTION_DV; }

// The causal value as the host reads it: the low 32 bits of word 16.
int64_t causal_of(const vn_tensor_op* op) { return static_cast<int32_t>(op->axes[0].extent); }

// The extents of the four operands from a descriptor's geometry.
struct problem_dims {
  // Each array is batch, heads, length, width. The fourth operand is the result in the forward op
  // and grad_out in a gradient op; both have the same shape.
  int64_t q[4], k[4], v[4], fourth[4];
};

problem_dims dims_of(const vn_tensor_op* op) {
  const int64_t b = op->batch, h = op->param_a.i, hkv = op->param_b.i;
  return {{b, h, op->rows, op->inner},
          {b, hkv, op->cols, op->inner},
          {b, hkv, op->cols, op->param_c},
          {b, h, op->rows, op->param_c}};
}

// Each kv head serves h / hkv query heads, so 8 and 2 give groups of 4. The positive tests come
// first so that the remainder never divides by zero.
bool heads_ok(int64_t h, int64_t hkv) { return h > 0 && hkv > 0 && h % hkv == 0; }

// Dense views of the four operands of a descriptor.
bool dense_views(vn_sdpa_view views[4], const vn_tensor_op* op, const void* const data[4], const int64_t dtypes[4]) {
  // Views are filled in the order q, k, v, fourth, and a null pointer among the four makes the
  // whole call fail.
  const problem_dims d = dims_of(op);
  const int64_t* dims[4] = {d.q, d.k, d.v, d.fourth};
  for (int i = 0; i < 4; i++)
    if (!vn_sdpa_view_init(&views[i], data[i], dtypes[i], dims[i], nullptr, 0)) return false;
  return true;
}

}  // namespace

// Checks one four-axis operand and writes the view only once every axis has passed, so a rejected
// call leaves it untouched. Strides and offset count elements, not bytes; null strides mean dense
// row-major. Dims {2, 3, 4, 5} then give strides {60, 20, 5, 1}, count 120 and span 120.
int vn_sdpa_view_init(vn_sdpa_view* view, const void* data, int64_t dtype, const int64_t dims[4],
                      const int64_t* strides, int64_t offset) {
  const int64_t size = vn_tensor_dtype_size(dtype);
  if (size == 0 || !data || offset < 0) return 0;
  // Bounds are kept in elements, so that an accepted count times the element size still fits in an
  // int64_t.
  const int64_t limit = INT64_MAX / size;
  if (offset > limit) return 0;
  int64_t inner = 1, reach = 0, st[4];
  // Innermost first, so that each check may rely on the ones inside it.
  for (int a = 3; a >= 0; a--) {
    const int64_t e = dims[a];
    if (e <= 0 || e > limit / inner) return 0;
    const int64_t s = strides ? strides[a] : inner;
    if (s < 0) return 0;
    // The division asks whether reach + s * (e - 1) passes the limit without computing a product
    // that could overflow. Stride 0 is refused only on axes of two or more, where elements would
    // coincide; an axis of extent 1 never steps.
    if (e >= 2 && (s == 0 || (limit - offset - reach) / s < e - 1)) return 0;
    st[a] = s;
    reach += s * (e - 1);
    inner *= e;
  }
  view->data = data;
  view->dtype = dtype;
  for (int a = 0; a < 4; a++) {
    view->dims[a] = dims[a];
    view->strides[a] = st[a];
  }
  view->offset = offset;
  view->count = inner;
  // One past the farthest element reached, counted from data. Two columns at stride 1 and three
  // rows at stride 4 with offset 5 reach 9, giving span 15 for a count of 6.
  view->span = offset + reach + 1;
  return 1;
}

// Fills the record's geometry and the forward result's shape, and returns the rank, or 0 when the
// operands do not fit together. q must not be null. For q {2, 8, 10, 64}, k {2, 2, 12, 64} and v
// {2, 2, 12, 32} the shape is {2, 8, 10, 32}.
int64_t vn_dyn_attention_shape(vn_tensor_op* op, int64_t* out_shape, const vn_tensor* q, const vn_tensor* k,
                               const vn_tensor* v, int64_t causal) {
  const int32_t r = q->ndim;
  if (r < 2 || r > 4 || !k || !v || k->ndim != r || v->ndim != r) return 0;
  if (k->shape[r - 1] != q->shape[r - 1] || v->shape[r - 2] != k->shape[r - 2]) return 0;
  if (r >= 3 && (k->shape[0] != q->shape[0] || v->shape[0] != q->shape[0])) return 0;
  if (r == 4 && (k->shape[1] != v->shape[1] || k->shape[1] <= 0 || q->shape[1] % k->shape[1] != 0)) return 0;
  // As unsigned, a negative value becomes huge, so one comparison rejects both ends of the range.
  if (static_cast<uint64_t>(causal) > static_cast<uint64_t>(kMaxCausal)) return 0;
  // Ranks 2 and 3 are run as four axes, with the absent batch and head extents set to 1.
  op->batch = r >= 3 ? q->shape[0] : 1;
  op->param_a.i = r == 4 ? q->shape[1] : 1;
  op->param_b.i = r == 4 ? k->shape[1] : 1;
  op->rows = q->shape[r - 2];
  op->cols = k->shape[r - 2];
  op->inner = q->shape[r - 1];
  op->param_c = v->shape[r - 1];
  op->axes[0].extent = causal;
  for (int32_t a = 0; a < r; a++) out_shape[a] = q->shape[a];
  out_shape[r - 1] = op->param_c;
  return r;
}

// ---- Host evaluation ------------------------------------------------------------

VN_API int64_t vn_tensor_eval_sdpa(void* out, const void* q, const void* k, const void* v, const void* grad_out,
                                   const vn_tensor_op* op) {
  if (!out || !op || !attention_op(op->op) || !heads_ok(op->param_a.i, op->param_b.i)) return -1;
  const int64_t c = causal_of(op);
  // Negative when bit 31 of the stored extent is set, which a record not built by
  // vn_dyn_attention_shape may have.
  if (c < 0) return -1;
  const bool forward = op->op == VN_OP_ATTENTION;
  const void* data[4] = {q, k, v, forward ? out : grad_out};
  // A gradient op carries grad_out's dtype in sub_op, as vn_dyn_tensor_sdpa sets it.
  const int64_t dtypes[4] = {op->in0_dtype, op->in1_dtype, op->in2_dtype, forward ? op->out_dtype : op->sub_op};
  vn_sdpa_view views[4];
  if (!dense_views(views, op, data, dtypes)) return -1;
  for (const vn_sdpa_view& w : views)
    if (!vn_tensor_count_ok(w.dtype, w.count)) return -1;
  // A gradient has the extents of the operand it belongs to, so the same index picks its view here
  // and its slot below.
  const int64_t result = forward ? int64_t{kSdpaFourth} : op->op - VN_OP_ATTENTION_DQ;
  const int64_t count = views[result].count;
  // The clearing and the stores below run over count elements, so the record's own count must
  // agree with its geometry.
  if (count != op->count || !vn_tensor_count_ok(op->out_dtype, count)) return -1;
  if (forward) return vn_sdpa_run(out, op->out_dtype, views, c, nullptr);

  // Gradients are summed in f64 and stored once.
  const bool wide = op->out_dtype == VN_F64;
  // An f64 gradient is summed directly in out, which is cleared before the operands are read, so
  // out must not share memory with them. Narrower results use a temporary and leave out untouched
  // if the kernel fails.
  double* acc = wide ? static_cast<double*>(out) : static_cast<double*>(std::malloc(static_cast<size_t>(count) * 8));
  if (!acc) return -1;
  std::memset(acc, 0, static_cast<size_t>(count) * 8);
  vn_sdpa_grads g{};
  double** slots[3] = {&g.dq, &g.dk, &g.dv};
  *slots[result] = acc;
  const int r = vn_sdpa_run(nullptr, 0, views, c, &g);
  if (r == 0 && !wide)
    for (int64_t x = 0; x < count; x++) vn_tensor_store_f64(out, x, op->out_dtype, acc[x]);
  if (!wide) std::free(acc);
  return r;
}

// Turns f32 grad_out into f32 gradients for whichever of dq, dk and dv are not null. Each slice is
// summed into f64 accumulators and then merged into the outputs. If a later slice fails, those
// already merged stay written.
int vn_sdpa_backward(const void* q, const void* k, const void* v, const float* grad_out, float* dq, float* dk,
                     float* dv, const vn_tensor_op* op) {
  if (!heads_ok(op->param_a.i, op->param_b.i)) return -1;
  const int64_t c = causal_of(op);
  if (c < 0) return -1;
  // The kernels read float elements only.
  for (int64_t dtype : {op->in0_dtype, op->in1_dtype, op->in2_dtype})
    if (dtype < VN_F16 || dtype > VN_F64) return -1;
  const void* data[4] = {q, k, v, grad_out};
  const int64_t dtypes[4] = {op->in0_dtype, op->in1_dtype, op->in2_dtype, VN_F32};
  vn_sdpa_view views[4];
  if (!dense_views(views, op, data, dtypes)) return -1;
  float* outs[3] = {dq, dk, dv};
  // Two gradients may be given the same pointer, as when one tensor serves as both operands, but
  // only if their element counts match.
  if (dq && dk == dq && views[kSdpaQ].count != views[kSdpaK].count) return -1;
  for (int i = 0; i < 2; i++)
    if (dv && dv == outs[i] && views[kSdpaV].count != views[i].count) return -1;
  // Comes after the checks, so bad operands are reported even when no gradient is wanted.
  if (!dq && !dk && !dv) return 0;

  // Independent (batch, kv head) slices keep the accumulators small; they
  // are only cut when no output shares a byte with an input or another output.
  int64_t slices = op->batch * op->param_b.i;
  // With an overlap, merging slice 0 could change data that slice 1 has yet to read. Outputs
  // sharing one pointer overlap too, and so run as a single slice.
  for (int i = 0; i < 3 && slices >= 2; i++) {
    if (!outs[i]) continue;
    const int64_t bytes = 4 * views[i].count;
    for (const vn_sdpa_view& w : views)
      if (vn_tensor_regions_overlap(outs[i], bytes, w.data, vn_tensor_dtype_size(w.dtype) * w.count)) slices = 1;
    for (int j = 0; j < i; j++)
      if (outs[j] && vn_tensor_regions_overlap(outs[i], bytes, outs[j], 4 * views[j].count)) slices = 1;
  }
  if (slices < 2) slices = 1;
  vn_sdpa_view part[4];
  for (int i = 0; i < 4; i++) {
    // For batch 2 with 8 query heads and 2 kv heads there are 4 slices: q and the fourth operand
    // get {1, 4, ...}, k and v get {1, 1, ...}.
    int64_t dims[4] = {1, views[i].dims[1], views[i].dims[2], views[i].dims[3]};
    if (slices == 1)
      dims[0] = views[i].dims[0], dims[1] = views[i].dims[1];
    else if (i == kSdpaQ || i == kSdpaFourth)
      dims[1] = views[i].dims[1] / op->param_b.i;
    else
      dims[1] = 1;
    // The result needs no check: dense_views accepted the same data and dtype with extents at
    // least this large.
    vn_sdpa_view_init(&part[i], data[i], dtypes[i], dims, nullptr, 0);
  }
  int64_t words = 0;
  for (int i = 0; i < 3; i++)
    if (outs[i]) words += part[i].count;
  // One block, sized for a single slice and reused by all of them. At least one output is set
  // here, so words is above 0.
  auto* acc = static_cast<double*>(std::malloc(static_cast<size_t>(words) * 8));
  if (!acc) return -1;
  double* accs[3] = {};
  double* at = acc;
  for (int i = 0; i < 3; i++)
    if (outs[i]) accs[i] = at, at += part[i].count;
  int r = 0;
  for (int64_t s = 0; s < slices && r == 0; s++) {
    vn_sdpa_view sv[4];
    float* so[3] = {};
    for (int i = 0; i < 4; i++) {
      sv[i] = part[i];
      // Batch and heads are the outermost dense axes, so a slice is contiguous. In the example
      // above, slice 3 is batch 1, kv head 1 and query heads 4 to 7.
      sv[i].data = static_cast<const char*>(data[i]) + s * part[i].count * vn_tensor_dtype_size(dtypes[i]);
    }
    for (int i = 0; i < 3; i++)
      if (outs[i]) so[i] = outs[i] + s * part[i].count;
    // Needed on every pass, or a slice would start from the sums of the one before.
    std::memset(acc, 0, static_cast<size_t>(words) * 8);
    vn_sdpa_grads g{accs[0], accs[1], accs[2]};
    r = vn_sdpa_run(nullptr, 0, sv, c, &g);
    if (r == 0) vn_sdpa_merge_partials(sv, so, accs);
  }
  std::free(acc);
  return r;
}

// ---- The f64 exports --------------------------------------------------------------

namespace {

// The three strided operands of a record and the dense fourth.
bool desc_views(vn_sdpa_view views[4], const vn_sdpa_desc* d, const double* q, const double* k, const double* v,
                const double* fourth) {
  if (!heads_ok(d->heads, d->kv_heads)) return false;
  const int64_t dq[4] = {d->batch, d->heads, d->q_len, d->dim}, dk[4] = {d->batch, d->kv_heads, d->kv_len, d->dim};
  const int64_t dv[4] = {d->batch, d->kv_heads, d->kv_len, d->value_dim};
  const int64_t df[4] = {d->batch, d->heads, d->q_len, d->value_dim};
  return vn_sdpa_view_init(&views[kSdpaQ], q, VN_F64, dq, d->q_strides, d->q_offset) &&
         vn_sdpa_view_init(&views[kSdpaK], k, VN_F64, dk, d->k_strides, d->k_offset) &&
         vn_sdpa_view_init(&views[kSdpaV], v, VN_F64, dv, d->v_strides, d->v_offset) &&
         vn_sdpa_view_init(&views[kSdpaFourth], fourth, VN_F64, df, nullptr, 0);
}

}  // namespace

VN_API int64_t vn_tensor_sdpa_f64(double* out, const double* q, const double* k, const double* v,
                                  const vn_sdpa_desc* desc) {
  vn_sdpa_view views[4];
  if (!desc || !desc_views(views, desc, q, k, v, out)) return -1;
  // Any nonzero causal field becomes 1 here, while the op path passes its causal number through as
  // it is.
  return vn_sdpa_run(out, VN_F64, views, desc->causal ? 1 : 0, nullptr);
}

VN_API int64_t vn_tensor_sdpa_grad_f64(double* dq, double* dk, double* dv, const double* q, const double* k,
                                       const double* v, const double* grad_out, const vn_sdpa_desc* desc) {
  vn_sdpa_view views[4];
  if (!desc || (!dq && !dk && !dv) || !desc_views(views, desc, q, k, v, grad_out)) return -1;
  // The caller's f64 arrays go to the kernel directly, with no temporary; a null one marks a
  // gradient that is not wanted.
  vn_sdpa_grads g{dq, dk, dv};
  return vn_sdpa_run(nullptr, 0, views, desc->causal ? 1 : 0, &g);
}

// ---- Devices --------------------------------------------------------------------

int64_t vn_dyn_sdpa_device(const vn_tensor_op* op, const void* q, const void* k, const void* v, void* out,
                           const void* grad_out, void* dq, void* dk, void* dv, int32_t accumulate) {
  const int64_t dims[8] = {op->batch, op->param_a.i, op->param_b.i, op->rows,
                           op->cols,  op->inner,     op->param_c,   op->axes[0].extent};
  // Only the first dtype is looked at, so callers must bring all operands to f64 or all to f32
  // beforehand. After device_in_f32 the record may still say f16, which correctly lands on the f32
  // call.
  if (op->in0_dtype == VN_F64)
    return vn_native_vl_gpu_typed_sdpa_f64(q, k, v, out, grad_out, dq, dk, dv, dims, accumulate);
  return vn_native_vl_gpu_sdpa_f32(q, k, v, out, grad_out, dq, dk, dv, dims, accumulate);
}

namespace {

// The device call with its one output in the slot of the op.
int64_t device_call(const vn_tensor_op* d, const void* const in[4], void* result) {
  void* outs[4] = {};
  // Slot 0 is the forward result and slots 1 to 3 are dq, dk and dv; the other three stay null.
  outs[d->op - VN_OP_ATTENTION] = result;
  return vn_dyn_sdpa_device(d, in[0], in[1], in[2], outs[0], in[3], outs[1], outs[2], outs[3], 0);
}

// Outputs other than f64 on a device: f32 operands and result, then a cast.
int64_t device_in_f32(vn_tensor* t, const vn_staged& s, const vn_tensor* const ts[4], const vn_tensor_op* d,
                      int64_t device) {
  vn_staged f;
  if (!vn_dyn_stage_f32(&f, &s, ts[0], ts[1], ts[2], ts[3], device)) return -1;
  vn_storage* scratch;
  void* o = vn_dyn_f32_output(t, device, &scratch);
  int64_t r = o ? device_call(d, f.data, o) : -1;
  // A scratch buffer means the kernel wrote f32 beside the tensor, and the cast brings it to the
  // tensor's own dtype.
  if (r == 0 && scratch)
    r = vn_native_vl_gpu_typed_cast_f32_family(scratch->data, vn_dyn_data(t), t->count, VN_F32, t->dtype);
  if (vn_storage_drop(scratch) != 0) r = -1;
  if (vn_dyn_release_staged(&f) != 0) r = -1;
  return r;
}

}  // namespace

// Checks the operands, builds the record, then allocates and computes a new tensor on q's device.
// Any failure, including one during cleanup, gives null.
VN_API vn_tensor* vn_dyn_tensor_sdpa(int64_t op, int64_t out_dtype, const vn_tensor* q, const vn_tensor* k,
                                     const vn_tensor* v, const vn_tensor* grad_out, int64_t causal) {
  if (!q || !k || !v || !attention_op(op) || out_dtype < VN_F16 || out_dtype > VN_F64) return nullptr;
  vn_tensor_op d{};
  d.op = op;
  d.out_dtype = out_dtype;
  d.in0_dtype = q->dtype;
  d.in1_dtype = k->dtype;
  d.in2_dtype = v->dtype;
  int64_t shape[kMaxDims];
  const int64_t r = vn_dyn_attention_shape(&d, shape, q, k, v, causal);
  if (r == 0) return nullptr;
  const bool forward = op == VN_OP_ATTENTION;
  // The forward op must come without grad_out and a gradient op must come with it.
  if (forward != (grad_out == nullptr)) return nullptr;
  if (grad_out && (grad_out->ndim != r || std::memcmp(grad_out->shape, shape, static_cast<size_t>(r) * 8) != 0))
    return nullptr;
  const vn_tensor* const ts[4] = {q, k, v, grad_out};
  // A gradient takes the shape of its own operand, so dk is shaped like k, not like the attention
  // result.
  const int64_t* out_shape = forward ? shape : ts[op - VN_OP_ATTENTION_DQ]->shape;
  const int64_t count = vn_dyn_shape_count(out_dtype, r, out_shape);
  if (count <= 0) return nullptr;
  d.count = count;
  d.sub_op = grad_out ? grad_out->dtype : 0;
  const int64_t device = vn_tensor_device_of(q);
  for (const vn_tensor* t : ts) {
    if (!t) continue;
    if (t->count == 0 || vn_tensor_device_of(t) != device) return nullptr;
    // A device computes f64 in f64 and every other output in f32.
    if (device >= 0 && (out_dtype == VN_F64 ? t->dtype != VN_F64 : t->dtype < VN_F16 || t->dtype > VN_F32))
      return nullptr;
  }

  vn_device_bracket bracket;
  // Once the device is entered there is no early return: failures travel in result, so that
  // vn_device_leave is reached.
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(out_dtype, r, out_shape, count, nullptr, device);
  vn_staged s;
  int64_t result = out && vn_dyn_stage_operands(&s, q, k, v, grad_out) ? 0 : -1;
  if (result == 0) {
    // Kept on the tensor so that vn_dyn_tensor_sdpa_causal can report it later.
    out->param_i64 = causal;
    if (device < 0)
      result = vn_tensor_eval_sdpa(vn_dyn_data(out), s.data[0], s.data[1], s.data[2], s.data[3], &d);
    else if (out_dtype == VN_F64)
      result = device_call(&d, s.data, vn_dyn_data(out));
    else
      result = device_in_f32(out, s, ts, &d, device);
    if (vn_dyn_release_staged(&s) != 0) result = -1;
  }
  if (device >= 0 && !vn_device_leave(&bracket)) result = -1;
  if (result == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}

// A null tensor gives 0, the same answer as a stored value of 0.
VN_API int64_t vn_dyn_tensor_sdpa_causal(const vn_tensor* t) { return t ? t->param_i64 : 0; }

// Rotary outputs keep their position offset where attention results keep
// the causal value: one body under both names.
VN_API int64_t vn_dyn_tensor_rope_offset(const vn_tensor* t) __attribute__((alias("vn_dyn_tensor_sdpa_causal")));
