// The vision front end: convolution forward and gradients, the bias
// gradient, max pooling and its input gradient over NCHW tensors.  It checks
// the operands, derives the geometry, makes the result and routes the work
// to the host kernels or to the backend; the run drivers are shared with the
// backward passes, which add into existing gradients.
#include "tensor/vision.h"

#include <cstdint>
#include <cstring>

#include "tensor/conv2d.h"

namespace {

// Counted in elements. 2^28 values of 4 bytes take 2^30 bytes, and the halved limit for f64 gives
// the same number of bytes.
constexpr int64_t kMaxOutput = int64_t{1} << 28;

// What operands b and c of an op must be.
enum class operand : uint8_t { none, weight, optional_bias, conv_upstream, pool_upstream };
// The shape of an op's result.
enum class shape_of : uint8_t { conv_out, like_x, like_w, per_oc, pool_out };

// The first operand is required by each op, so the row describes just b and c. Convolution
// gradients take the upstream gradient in c, while the pooling gradient takes it in b.
struct vision_row {
  int64_t op;
  operand b, c;
  shape_of result;
};

constexpr vision_row kVisionOps[] = {
    {VN_OP_CONV2D, operand::weight, operand::optional_bias, shape_of::conv_out},
    {VN_OP_CONV2D_GRAD_INPUT, operand::weight, operand::conv_upstream, shape_of::like_x},
    {VN_OP_CONV2D_GRAD_WEIGHT, operand::weight, operand::conv_upstream, shape_of::like_w},
    {VN_OP_CONV2D_GRAD_BIAS, operand::none, operand::none, shape_of::per_oc},
    {VN_OP_MAXPOOL, operand::none, operand::none, shape_of::pool_out},
    {VN_OP_MAXPOOL_GRAD, operand::pool_upstream, operand::none, shape_of::like_x},
};

// An op without a row gives null, which vn_dyn_tensor_vision turns into a refusal.
const vision_row* vision_op(int64_t op) {
  for (const vision_row& r : kVisionOps)
    if (r.op == op) return &r;
  return nullptr;
}

bool is_4d(const vn_tensor* t, int64_t a, int64_t b, int64_t c, int64_t d) {
  return t->ndim == 4 && t->shape[0] == a && t->shape[1] == b && t->shape[2] == c && t->shape[3] == d;
}

// g must already be complete, since the upstream shapes are compared with the derived oh and ow.
bool fits(operand what, const vn_tensor* t, const vn_conv2d_geometry& g) {
  switch (what) {
    case operand::none: return t == nullptr;
    case operand::weight: return t != nullptr;  // checked with the geometry
    // A missing bias is valid; one that is present must be one-dimensional with one value per
    // output channel.
    case operand::optional_bias: return !t || (t->ndim == 1 && t->count == g.oc);
    case operand::conv_upstream: return t && is_4d(t, g.n, g.oc, g.oh, g.ow);
    default: return t && is_4d(t, g.n, g.c, g.oh, g.ow);
  }
}

}  // namespace

// N * OC * OH * OW within the limit, each factor checked against the limit
// divided by the product so far: the product itself could wrap int64 (OH
// and OW reach 2^31 with large padding) and a wrapped value pass.
bool vn_vision_output_fits(const vn_conv2d_geometry& g, bool f64) {
  const int64_t limit = f64 ? kMaxOutput / 2 : kMaxOutput;
  const int64_t factors[4] = {g.n, g.oc, g.oh, g.ow};
  int64_t p = 1;
  // For {1,64,2048,2048}, p reaches 2^17 after three factors and 2^28 / 2^17 = 2048 just admits
  // the last one. With the f64 limit the quotient is 1024 and the shape is refused. Factors below
  // 1 are refused, so p stays at least 1 and is a valid divisor.
  for (int64_t f : factors) {
    if (f <= 0 || f > limit / p) return false;
    p *= f;
  }
  return true;
}

namespace {

// A missing operand counts as dense, so an absent bias does not force the slower typed path.
bool dense(const vn_tensor* t) { return !t || vn_dyn_is_contiguous(t); }
const void* base_of(const vn_tensor* t) { return t ? vn_dyn_element_base(t) : nullptr; }

// Reads four strides, so t must be four-dimensional.
vn_conv2d_view view_of(const vn_tensor* t) {
  return {vn_dyn_element_base(t), {t->strides[0], t->strides[1], t->strides[2], t->strides[3]}, t->dtype};
}

// Folds each nonzero backend code into -1, the failure value used throughout this file.
int64_t ok(int64_t backend_result) { return backend_result == 0 ? 0 : -1; }

// The input and weight gradients on the host: the strided loops, or contiguous copies of the
// operand the op needs and of the upstream gradient fed to the contiguous,
// mixed or 16-bit kernels.
int64_t host_conv_grad(int64_t op, const vn_conv2d_geometry& g, vn_tensor* result, const vn_tensor* x,
                       const vn_tensor* w, const vn_tensor* up) {
  const bool input = op == VN_OP_CONV2D_GRAD_INPUT;
  // The input gradient is computed from the weight and the weight gradient from the input, so one
  // of the two is enough besides the upstream gradient.
  const vn_tensor* other = input ? w : x;
  const int64_t rd = result->dtype;
  void* out = vn_dyn_element_base(result);
  // This path reads the operands where they lie with their strides and needs no staging, hence the
  // early return with nothing to release.
  if (vn_conv2d_prefer_direct(g, other, up, input)) {
    if (rd == VN_F64)
      vn_conv2d_backward_strided_f64acc(g, view_of(other), view_of(up), static_cast<double*>(out), input, false);
    else
      vn_conv2d_backward_strided_f32acc(g, view_of(other), view_of(up), out, rd, input, false);
    return 0;
  }
  // From here to the release there is no early return: each branch leaves its status in r so that
  // the staged copies are given back.
  vn_staged s;
  if (!vn_dyn_stage_operands(&s, other, up, nullptr, nullptr)) return -1;
  const void* a = s.data[0];
  const void* u = s.data[1];
  // The elements of one image for the input gradient, or of one filter for the weight gradient.
  // 16-bit results above kConvPlaneScratch go to the half kernels; smaller ones fall through to
  // the mixed kernel.
  const int64_t per_item = input ? g.c * g.h * g.w : g.c * g.kh * g.kw;
  int64_t r = 0;
  if (rd == VN_F64) {
    // The driver expects input, weight and upstream in this order. The slot of the operand being
    // differentiated stays null, as its values are not needed, and the driver zeroes the result
    // itself.
    const void* operands[3] = {input ? nullptr : a, input ? a : nullptr, u};
    r = vn_dyn_vision_run(op, g, result, operands, out, false, g.n * g.oc * g.oh * g.ow, -1, nullptr);
  } else if (rd != VN_F32 && per_item > kConvPlaneScratch) {
    if (input)
      vn_conv2d_grad_input_half(g, a, u, static_cast<uint16_t*>(out), rd);
    else
      vn_conv2d_grad_weight_half(g, a, u, static_cast<uint16_t*>(out), rd);
  } else if (up->dtype != VN_F32) {
    vn_conv2d_backward_mixed(g, a, u, out, other->dtype, up->dtype, rd, input);
  } else {
    auto* o = static_cast<float*>(out);
    // This branch calls the kernels directly instead of through vn_dyn_vision_run, so the clearing
    // that the driver does for gradient ops has to happen here. The result is f32 in this branch:
    // a 16-bit result implies a 16-bit upstream, which was handled above.
    std::memset(o, 0, static_cast<size_t>(result->count) * 4);
    if (other->dtype == VN_F32)
      vn_conv2d_backward_contig_f32(g, static_cast<const float*>(u), input ? nullptr : static_cast<const float*>(a),
                                    input ? static_cast<const float*>(a) : nullptr, input ? o : nullptr,
                                    input ? nullptr : o);
    else
      vn_conv2d_backward_staged(g, input ? nullptr : a, input ? a : nullptr, static_cast<const float*>(u),
                                input ? o : nullptr, input ? nullptr : o, nullptr, other->dtype, other->dtype);
  }
  // Runs after a kernel failure too, and a failing release makes the whole op fail.
  if (vn_dyn_release_staged(&s) != 0) r = -1;
  return r;
}

int64_t host_route(int64_t op, const vn_conv2d_geometry& g, vn_tensor* result, const vn_tensor* a, const vn_tensor* b,
                   const vn_tensor* c) {
  void* out = vn_dyn_element_base(result);
  const int64_t count = g.n * g.oc * g.oh * g.ow;
  switch (op) {
    case VN_OP_CONV2D: {
      // The shared driver computes in f32 or f64 from bare pointers, so it can be used only when
      // the operands have that one type and are contiguous. Mixed, 16-bit or strided operands go
      // to the typed kernel, which gets the tensors themselves.
      const bool one_type =
          (a->dtype == VN_F32 || a->dtype == VN_F64) && b->dtype == a->dtype && (!c || c->dtype == a->dtype);
      if (one_type && dense(a) && dense(b) && dense(c)) {
        const void* operands[3] = {base_of(a), base_of(b), base_of(c)};
        return vn_dyn_vision_run(op, g, result, operands, out, false, count, -1, nullptr);
      }
      vn_conv2d_forward_typed(g, a, b, c, out, result->dtype);
      return 0;
    }
    case VN_OP_CONV2D_GRAD_INPUT:
    case VN_OP_CONV2D_GRAD_WEIGHT: return host_conv_grad(op, g, result, a, b, c);
    // Here a is the upstream gradient, not the convolution's input.
    case VN_OP_CONV2D_GRAD_BIAS: return vn_conv2d_bias_grad_typed(g, view_of(a), out, result->dtype);
    case VN_OP_MAXPOOL: {
      // The order matters: strided input is sorted out before base_of is passed on, as a bare
      // pointer carries no strides. The later cases may then assume contiguous values.
      if (!dense(a)) return vn_maxpool_forward_strided(g, a, result);
      if (a->dtype == VN_F16 || a->dtype == VN_BF16)
        return vn_maxpool_forward_half(g, base_of(a), result, a->gradient != nullptr);
      const void* operands[3] = {base_of(a), nullptr, nullptr};
      // An input with a gradient makes the driver keep the argmax with the result.
      return vn_dyn_vision_run(op, g, result, operands, out, a->gradient != nullptr, count, -1, nullptr);
    }
    default: {
      // st merely borrows the operands' own pointers, so it is not released. When either operand
      // is strided, null is passed instead and the kernel has to work from the tensors.
      vn_staged st{};
      st.data[0] = base_of(a);
      st.data[1] = base_of(b);
      return vn_maxpool_backward_host(g, dense(a) && dense(b) ? &st : nullptr, result, a, b);
    }
  }
}

// Device operands: strided ones go as they lie with their layout; dense ones
// are staged (and, unless the result is f64, widened to f32).  Results
// other than f32 and f64 are made in f32 and cast.
int64_t device_route(int64_t op, const vn_conv2d_geometry& g, vn_tensor* result, const vn_tensor* a, const vn_tensor* b,
                     const vn_tensor* c, int64_t device) {
  const int64_t rd = result->dtype, count = g.n * g.oc * g.oh * g.ow;
  const bool f64 = rd == VN_F64, has_gradient = a->gradient != nullptr;
  vn_storage* scratch = nullptr;
  int64_t r = 0;
  vn_layout_triple layout;
  // The strided path passes base pointers plus the layout. When vn_dyn_f32_output hands back a
  // scratch storage, the result is computed there and cast at the end.
  if (vn_dyn_layout_triple_fill(&layout, a, b, c)) {
    void* out = f64 ? vn_dyn_data(result) : vn_dyn_f32_output(result, device, &scratch);
    const void* operands[3] = {base_of(a), base_of(b), base_of(c)};
    r = out ? vn_dyn_vision_run(op, g, result, operands, out, has_gradient, count, device, &layout) : -1;
  } else {
    // f starts zeroed because it is released below even when the f64 path has not filled it.
    vn_staged s, f{};
    if (!vn_dyn_stage_operands(&s, a, b, c, nullptr)) return -1;
    const vn_staged* use = &s;
    if (!f64) {
      // On failure r is set instead of returning, so that both staged sets are still released.
      if (vn_dyn_stage_f32(&f, &s, a, b, c, nullptr, device))
        use = &f;
      else
        r = -1;
    }
    void* out = vn_dyn_data(result);
    if (r == 0 && !f64 && rd != VN_F32) {
      // The count is checked here because the result of a gradient op has the shape of the input
      // or the weight, which the limit on the output shape does not cover. At the limit this asks
      // for 2^30 bytes.
      scratch = result->count <= kMaxOutput ? vn_dyn_device_alloc(4 * result->count, device) : nullptr;
      out = scratch ? scratch->data : nullptr;
    }
    if (r == 0) r = out ? vn_dyn_vision_run(op, g, result, use->data, out, has_gradient, count, device, nullptr) : -1;
    // f was staged from s, so it is released first. Both releases run whatever the status so far.
    if (vn_dyn_release_staged(&f) != 0) r = -1;
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  // The cast reads scratch, so it must come before the drop. It is skipped after a failure, when
  // scratch may hold no finished values.
  if (r == 0 && scratch)
    r = ok(vn_native_vl_gpu_typed_cast_f32_family(scratch->data, vn_dyn_data(result), result->count, VN_F32, rd));
  if (vn_storage_drop(scratch) != 0) r = -1;
  return r;
}

// A host storage or device memory of n elements of `size` bytes.
vn_storage* scratch_of(int64_t n, int64_t size, int64_t device) {
  // The product n * size is not checked here; the callers first bound n by kMaxOutput, which keeps
  // it far below the int64 range.
  return device >= 0 ? vn_dyn_device_alloc(n * size, device) : vn_tensor_storage_new(n, size, false);
}

// The pooling gradient on dense or strided operands: the pooling again into scratch
// (values and argmax), then the upstream values added at the argmax.
int64_t pool_grad(const vn_conv2d_geometry& g, int64_t d, const void* x, const void* up, void* out, int64_t count,
                  int64_t device, const vn_layout_triple* layout) {
  // count is the number of pooled values, N * C * OH * OW, not the size of the input gradient in
  // out.
  if (count < 1 || count > kMaxOutput) return -1;
  vn_storage* argmax = scratch_of(count, 4, device);
  vn_storage* pooled = scratch_of(count, vn_tensor_dtype_size(d), device);
  // If just one allocation succeeded, r is -1 and no kernel runs, but control still reaches the
  // drops below.
  int64_t r = argmax && pooled ? 0 : -1;
  if (r == 0 && layout) {
    r = ok(vn_native_vl_gpu_typed_vision_strided(VN_OP_MAXPOOL, d, x, nullptr, nullptr, pooled->data, argmax->data, &g,
                                                 layout));
    // The second kernel reads the argmax written by the first, so it must not run after a failure.
    // The pooled values are a by-product that is thrown away.
    if (r == 0)
      r = ok(
          vn_native_vl_gpu_typed_vision_strided(VN_OP_MAXPOOL_GRAD, d, x, up, nullptr, out, argmax->data, &g, layout));
  } else if (r == 0) {
    const bool on_device = device >= 0;
    auto* am = static_cast<int32_t*>(argmax->data);
    r = vn_dyn_maxpool_forward(g, on_device, d, x, pooled->data, am);
    // This call adds into out, which vn_dyn_vision_run has cleared before calling here.
    if (r == 0) r = vn_dyn_maxpool_grad_accumulate(g, on_device, d, up, am, out);
  }
  if (vn_storage_drop(argmax) != 0) r = -1;
  if (vn_storage_drop(pooled) != 0) r = -1;
  return r;
}

}  // namespace

// Returns 1 with g filled in, or 0 when the operands or parameters do not fit together; g may then
// be partly written and must not be used.
int vn_dyn_vision_geometry(vn_conv2d_geometry* g, int64_t op, const vn_tensor* x, const vn_tensor* w, int64_t p1,
                           int64_t p2, int64_t p3) {
  if (!x || x->ndim != 4 || x->count == 0 || vn_tensor_dtype_size(x->dtype) == 0) return 0;
  *g = {x->shape[0], x->shape[1], x->shape[2], x->shape[3], x->shape[1], p1, p2, 0, p3, 0, 0};
  // The values set so far follow the pooling meaning of the parameters: p1 and p2 are the window,
  // p3 is the stride, there is no padding, and the output channels equal the input channels.
  // Convolution ops overwrite these fields, with p1 as padding and p2 as stride.
  switch (op) {
    case VN_OP_CONV2D:
    case VN_OP_CONV2D_GRAD_INPUT:
    case VN_OP_CONV2D_GRAD_WEIGHT:
      if (!w || w->ndim != 4 || vn_tensor_dtype_size(w->dtype) == 0 || w->shape[1] != g->c) return 0;
      g->oc = w->shape[0];
      g->kh = w->shape[2];
      g->kw = w->shape[3];
      g->pad = p1;
      g->stride = p2;
      break;
    case VN_OP_CONV2D_GRAD_BIAS:
      // x is already the upstream gradient, so its height and width are the output extents. The
      // early return skips the length formula below, which would need a kernel and a stride that
      // this op does not have.
      g->oh = g->h;
      g->ow = g->w;
      return 1;
    case VN_OP_MAXPOOL:
    case VN_OP_MAXPOOL_GRAD: break;
    default: return 0;
  }
  g->oh = vn_tensor_conv_out_len(g->h, g->kh, g->pad, g->stride);
  g->ow = vn_tensor_conv_out_len(g->w, g->kw, g->pad, g->stride);
  // A window that does not fit leaves no positive length and is refused, so later code can rely on
  // oh and ow being at least 1.
  return g->oh > 0 && g->ow > 0 ? 1 : 0;
}

int64_t vn_dyn_conv2d_grad_accumulate(const vn_conv2d_geometry& g, bool on_device, int64_t dtype, const void* go,
                                      const void* x, const void* w, void* gi, void* gw, void* gb) {
  // A null output means that gradient is not wanted. With none wanted, this succeeds without
  // touching a kernel.
  if (!gi && !gw && !gb) return 0;
  if (on_device) {
    // The f64 and f32 entry points share one signature, so the type is chosen once and the call is
    // written once. Any dtype other than VN_F64 is treated as f32, so callers must pass matching
    // buffers.
    auto* fn = dtype == VN_F64 ? vn_native_vl_gpu_conv2d_accumulate_f64 : vn_native_vl_gpu_conv2d_accumulate_f32;
    return ok(fn(go, x, w, gi, gw, gb, g.n, g.c, g.h, g.w, g.oc, g.kh, g.kw, g.pad, g.stride));
  }
  if (dtype == VN_F64)
    return vn_conv2d_backward_f64(static_cast<const double*>(go), static_cast<const double*>(x),
                                  static_cast<const double*>(w), static_cast<double*>(gi), static_cast<double*>(gw),
                                  static_cast<double*>(gb), g.n, g.c, g.h, g.w, g.oc, g.kh, g.kw, g.pad, g.stride, 1);
  return vn_conv2d_backward_f32(static_cast<const float*>(go), static_cast<const float*>(x),
                                static_cast<const float*>(w), static_cast<float*>(gi), static_cast<float*>(gw),
                                static_cast<float*>(gb), g.n, g.c, g.h, g.w, g.oc, g.kh, g.kw, g.pad, g.stride, 1);
}

// The output extents are not passed to the kernels, so out and argmax must already have room for N
// * C * OH * OW values as derived in g. argmax may be null when no gradient is needed.
int64_t vn_dyn_maxpool_forward(const vn_conv2d_geometry& g, bool on_device, int64_t dtype, const void* x, void* out,
                               int32_t* argmax) {
  if (on_device) {
    auto* fn = dtype == VN_F64 ? vn_native_vl_gpu_maxpool2d_f64 : vn_native_vl_gpu_maxpool2d_f32;
    return ok(fn(x, out, argmax, g.n, g.c, g.h, g.w, g.kh, g.kw, g.stride));
  }
  if (dtype == VN_F64)
    return vn_maxpool2d_forward_f64(static_cast<const double*>(x), static_cast<double*>(out), argmax, g.n, g.c, g.h,
                                    g.w, g.kh, g.kw, g.stride);
  return vn_maxpool2d_forward_f32(static_cast<const float*>(x), static_cast<float*>(out), argmax, g.n, g.c, g.h, g.w,
                                  g.kh, g.kw, g.stride);
}

// argmax must come from a forward pass with the same geometry. The upstream values are added at
// those positions, so the caller must clear gi first unless it wants to add to an existing
// gradient.
int64_t vn_dyn_maxpool_grad_accumulate(const vn_conv2d_geometry& g, bool on_device, int64_t dtype, const void* go,
                                       const int32_t* argmax, void* gi) {
  if (!gi) return 0;
  if (on_device) {
    auto* fn = dtype == VN_F64 ? vn_native_vl_gpu_maxpool2d_accumulate_f64 : vn_native_vl_gpu_maxpool2d_accumulate_f32;
    return ok(fn(go, argmax, gi, g.n, g.c, g.h, g.w, g.oh, g.ow));
  }
  if (dtype == VN_F64)
    return vn_maxpool2d_backward_indexed_f64(static_cast<const double*>(go), argmax, static_cast<double*>(gi), g.n, g.c,
                                             g.h, g.w, g.oh, g.ow, 1);
  return vn_maxpool2d_backward_indexed_f32(static_cast<const float*>(go), argmax, static_cast<float*>(gi), g.n, g.c,
                                           g.h, g.w, g.oh, g.ow, 1);
}

int64_t vn_dyn_vision_run(int64_t op, const vn_conv2d_geometry& g, vn_tensor* result, const void* const operands[3],
                          void* out, bool x_has_gradient, int64_t count, int64_t device,
                          const vn_layout_triple* layout) {
  // Anything but f64 is computed in f32, whatever the type of result. For a 16-bit result, out
  // must therefore be an f32 buffer that the caller casts afterwards, as device_route does.
  const int64_t d = result->dtype == VN_F64 ? VN_F64 : VN_F32;
  const bool on_device = device >= 0;
  const void* x = operands[0];
  const void* w = operands[1];
  const void* third = operands[2];
  int32_t* argmax = nullptr;
  if (op == VN_OP_MAXPOOL && x_has_gradient) {
    // Attached before the kernel runs, so that it goes with the result.
    if (count < 1 || count > kMaxOutput) return -1;
    vn_storage* s = scratch_of(count, 4, device);
    if (!s) return -1;
    // From here the result owns the storage, so the error returns below do not drop it; freeing
    // the result is left to vn_dyn_tensor_vision.
    result->aux[0] = s;
    argmax = static_cast<int32_t*>(s->data);
  }
  // The gradient kernels add into their output, so it has to start at zero. The byte size is taken
  // from d and not from result->dtype, because out holds values of type d.
  if (op == VN_OP_CONV2D_GRAD_INPUT || op == VN_OP_CONV2D_GRAD_WEIGHT || op == VN_OP_MAXPOOL_GRAD) {
    if (!on_device)
      std::memset(out, 0, static_cast<size_t>(result->count * vn_tensor_dtype_size(d)));
    else if ((d == VN_F64 ? vn_native_vl_gpu_seed_f64(out, result->count, 0.0, 0)
                          : vn_native_vl_gpu_fill_f32(out, result->count, 0.0)) != 0)
      return -1;
  }
  // This comes before the layout test because the pooling gradient needs two kernel calls with a
  // shared argmax even when strided; pool_grad looks at layout itself.
  if (op == VN_OP_MAXPOOL_GRAD) return pool_grad(g, d, x, w, out, count, device, layout);
  if (layout) return ok(vn_native_vl_gpu_typed_vision_strided(op, d, x, w, third, out, argmax, &g, layout));
  switch (op) {
    case VN_OP_CONV2D_GRAD_BIAS:
      if (!on_device) {
        // The operand arrives as a bare pointer, so its contiguous strides are rebuilt from the
        // extents: an upstream of {2,3,4,5} gets {60,20,5,1}.
        const vn_conv2d_view v{x, {g.c * g.h * g.w, g.h * g.w, g.w, 1}, d};
        return vn_conv2d_bias_grad_typed(g, v, out, d);
      }
      return ok((d == VN_F64 ? vn_native_vl_gpu_conv2d_bias_grad_f64 : vn_native_vl_gpu_conv2d_bias_grad_f32)(
          x, out, g.n, g.c, g.h, g.w));
    case VN_OP_CONV2D:
      if (on_device)
        return ok((d == VN_F64 ? vn_native_vl_gpu_conv2d_f64 : vn_native_vl_gpu_conv2d_f32)(
            x, w, third, out, g.n, g.c, g.h, g.w, g.oc, g.kh, g.kw, g.pad, g.stride));
      if (d == VN_F64)
        return vn_conv2d_forward_f64(static_cast<const double*>(x), static_cast<const double*>(w),
                                     static_cast<const double*>(third), static_cast<double*>(out), g.n, g.c, g.h, g.w,
                                     g.oc, g.kh, g.kw, g.pad, g.stride);
      return vn_conv2d_forward_f32(static_cast<const float*>(x), static_cast<const float*>(w),
                                   static_cast<const float*>(third), static_cast<float*>(out), g.n, g.c, g.h, g.w, g.oc,
                                   g.kh, g.kw, g.pad, g.stride);
    case VN_OP_MAXPOOL: return vn_dyn_maxpool_forward(g, on_device, d, x, out, argmax);
    default:
      // The two convolution gradients remain. The upstream is the third operand but the first
      // argument here, and just one output is non-null, so the kernel is asked for that gradient
      // alone.
      return vn_dyn_conv2d_grad_accumulate(g, on_device, d, third, x, w, op == VN_OP_CONV2D_GRAD_INPUT ? out : nullptr,
                                           op == VN_OP_CONV2D_GRAD_WEIGHT ? out : nullptr, nullptr);
  }
}

VN_API vn_tensor* vn_dyn_tensor_vision(int64_t op, const vn_tensor* a, const vn_tensor* b, const vn_tensor* c,
                                       int64_t p1, int64_t p2, int64_t p3) {
  const vision_row* row = vision_op(op);
  vn_conv2d_geometry g;
  // The geometry is derived before fits is called, which compares the operands with it. A null a
  // is refused here too, before anything below reads it.
  if (!row || !vn_dyn_vision_geometry(&g, op, a, b, p1, p2, p3)) return nullptr;
  const vn_tensor* operands[3] = {a, b, c};
  const int64_t device = vn_tensor_device_of(a);
  bool one_type = true;
  for (const vn_tensor* t : operands) {
    // Whether an operand may be absent is decided by fits, so a null one is passed over here.
    if (!t) continue;
    if (t->dtype < VN_F16 || t->dtype > VN_F64 || vn_tensor_device_of(t) != device) return nullptr;
    // f64 does not mix with other types: either each operand is f64 or none is. The narrower float
    // types may be mixed.
    if ((t->dtype == VN_F64) != (a->dtype == VN_F64)) return nullptr;
    one_type = one_type && t->dtype == a->dtype;
  }
  if (!fits(row->b, b, g) || !fits(row->c, c, g)) return nullptr;
  // Operands of one type keep it, so two f16 operands give f16, while f16 with bf16 or with f32
  // gives f32.
  const int64_t rd = one_type ? a->dtype : int64_t{VN_F32};
  if (!vn_vision_output_fits(g, a->dtype == VN_F64)) return nullptr;
  // The kernels' own size rule, so that they never see extents it refuses.
  int64_t oh, ow;
  // The comparison depends on the numeric order of the op codes: ops up to
  // VN_OP_CONV2D_GRAD_WEIGHT get the convolution size check. Renumbering them would change which
  // ops are checked.
  if (op <= VN_OP_CONV2D_GRAD_WEIGHT &&
      !vn_conv2d_output_size(g.n, g.c, g.h, g.w, g.oc, g.kh, g.kw, g.pad, g.stride, &oh, &ow, rd == VN_F64 ? 8 : 4))
    return nullptr;
  int64_t shape[4];
  int64_t ndim = 4;
  switch (row->result) {
    case shape_of::conv_out: shape[0] = g.n, shape[1] = g.oc, shape[2] = g.oh, shape[3] = g.ow; break;
    case shape_of::pool_out: shape[0] = g.n, shape[1] = g.c, shape[2] = g.oh, shape[3] = g.ow; break;
    // Copying four extents is valid because the geometry step accepted a, and for like_w also b,
    // only with four dimensions.
    case shape_of::like_x: std::memcpy(shape, a->shape, sizeof shape); break;
    case shape_of::like_w: std::memcpy(shape, b->shape, sizeof shape); break;
    case shape_of::per_oc: shape[0] = g.oc, ndim = 1; break;
  }
  const int64_t n = vn_dyn_shape_count(rd, ndim, shape);
  if (n <= 0) return nullptr;

  // The device is entered after the operand and shape checks, so their early returns have no
  // bracket to leave. Allocation and kernels both run inside it.
  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* result = vn_dyn_new_tensor(rd, ndim, shape, n, nullptr, device);
  int64_t r = -1;
  if (result) {
    // The raw parameters stay with the result. Their meaning depends on op: padding and stride for
    // convolution, window and stride for pooling.
    result->vision[0] = p1;
    result->vision[1] = p2;
    result->vision[2] = p3;
    r = device < 0 ? host_route(op, g, result, a, b, c) : device_route(op, g, result, a, b, c, device);
  }
  // Leaving is attempted after a failed allocation or kernel as well, and a failure to leave turns
  // a computed result into an error.
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return result;
  // Each failure after the device was entered ends here. Freeing the result also covers an argmax
  // attached to it by the driver; result is null if its allocation failed.
  vn_dyn_tensor_free(result);
  return nullptr;
}
