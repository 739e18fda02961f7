// Backward execution: runs one backward plan, adding the vector-Jacobian
// products of the op's inputs into the gradient buffers the program passes.
// The routing goes by op, by place and by dtypes, in a fixed order: a few
// ops are done here, the products and losses have their own files, and the
// rest reach the per-op dispatcher once their operands share one dtype.
#include <cstdlib>

#include "tensor/autodiff.h"
#include "tensor/conv2d.h"
#include "tensor/vision.h"

namespace {

// Bounds the elements of one operand converted on the host: 2^28 floats take 1 GiB. conv_staged_ok
// and converted_dispatch both turn down larger counts.
constexpr int64_t kMaxConverted = int64_t{1} << 28;
constexpr int64_t kWidenedFloats = 1024;  // the local buffer of a broadcast's small 16-bit operands

bool is_f64(int64_t dtype) { return dtype == VN_F64; }
// A plan with a negative device runs on the host.
bool on_device(const vn_vjp_plan* p) { return p->device >= 0; }

bool in_range(int64_t op, int64_t first, int64_t last) { return op >= first && op <= last; }

// A transfer to another device: the a gradient lives on a's device, the
// out gradient on out's.
int64_t transfer_backward(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  // With no gradient wanted there is nothing to add, so this succeeds even when the out gradient
  // is missing too. The other handlers here that test ga put the test first for the same reason.
  if (!c.ga) return 0;
  if (!c.g) return -1;
  // For a transfer the plan's inner field holds a's device, and p->device is out's. When a lives
  // on the host (negative), the accumulation runs in the context of out's device instead.
  const int64_t a_device = p->op.inner;
  return vn_in_device(a_device >= 0 ? a_device : p->device, [&] {
    return vn_dyn_grad_accumulate_from_device(static_cast<float*>(c.ga), a_device, static_cast<const float*>(c.g),
                                              p->device, p->op.count);
  });
}

// The inverse square root, y = 1 / sqrt(x): dy/dx = -y^3 / 2.
int64_t rsqrt_backward(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  if (!c.ga) return 0;
  if (!c.y || !c.g) return -1;
  if (on_device(p))
    return vn_in_device(p->device, [&] { return vn_native_vl_gpu_inverse_std_grad_f32(c.y, c.g, c.ga, p->op.count); });
  const auto* y = static_cast<const float*>(c.y);
  const auto* g = static_cast<const float*>(c.g);
  auto* ga = static_cast<float*>(c.ga);
  // Works from the out values alone, so x is not needed. For x = 4, y = 0.5 and g = 1 the term is
  // -0.5 * 0.125 = -0.0625. The product is formed in double and rounded to float once, just before
  // it is added.
  for (int64_t i = 0; i < p->op.count; i++) {
    const double v = y[i];
    ga[i] += static_cast<float>(static_cast<double>(g[i]) * -0.5 * v * v * v);
  }
  return 0;
}

int64_t index_backward(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  // The index, or the mask, is not an argument of the call: the plan holds it in aux. Without it
  // there is no telling where a gradient belongs, so the call fails.
  if (!p->aux || !p->aux->data || !c.g) return -1;
  if (on_device(p)) return vn_native_vl_gpu_index_backward(p->aux->data, c.g, c.ga, c.gb, &p->index);
  return vn_dyn_index_backward_host(p->index, p->aux->data, c.g, c.ga, c.gb);
}

// The transpose on the host: a gradient element i takes the out gradient
// element its value was moved to.
template <typename T>
void transpose_backward(const vn_vjp_plan* p, const T* g, T* ga) {
  const int64_t m = p->op.rows, n = p->op.cols;
  for (int64_t i = 0; i < p->op.count; i++) {
    // Within a block of m * n elements, i % n is the column in a and (i / n) % m the row; out
    // stores that element at row = column, column = row. With m = 2 and n = 3, i = 1 (row 0,
    // column 1) reads j = 1 * 2 + 0 = 2. Further blocks are whole matrices, so i = 7 reads j = (3
    // + 1) * 2 = 8.
    const int64_t j = ((i / (m * n)) * n + i % n) * m + (i / n) % m;
    ga[i] += g[j];
  }
}

// A cast with an f64 side: the out gradient read in out's gradient type
// and added in a's.
int64_t cast_backward(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  if (!c.ga) return 0;
  // Gradients are 8 bytes wide for an f64 side and 4 for any other dtype: a 16-bit tensor has an
  // f32 gradient.
  const int64_t out_width = is_f64(p->op.out_dtype) ? 8 : 4, a_width = is_f64(p->op.in0_dtype) ? 8 : 4;
  if (on_device(p)) return vn_native_vl_gpu_typed_cast_accumulate(c.g, c.ga, p->op.count, out_width, a_width);
  if (!c.g) return -1;
  for (int64_t i = 0; i < p->op.count; i++) {
    // Going through double keeps an f64 to f64 cast exact. Into an f32 gradient the sum is formed
    // in double and rounded when stored.
    const double g = out_width == 8 ? static_cast<const double*>(c.g)[i] : static_cast<const float*>(c.g)[i];
    if (a_width == 8)
      static_cast<double*>(c.ga)[i] += g;
    else
      static_cast<float*>(c.ga)[i] += g;
  }
  return 0;
}

// A convolution over operands the plan walks through their strides.
int64_t conv_strided_backward(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  const vn_conv2d_geometry g = vn_vjp_geometry(*p);
  // One dtype serves all the gradients of the call: f64 when out is f64, else f32, whatever the
  // dtypes of x and w.
  const int64_t d = is_f64(p->op.out_dtype) ? VN_F64 : VN_F32;
  if (on_device(p))
    return vn_native_vl_gpu_typed_vision_strided_backward(d, c.g, c.a, c.b, c.ga, c.gb, c.gc, &g, &p->triple);
  if (!c.a || !c.b || !c.g) return -1;
  // Starts from dense strides and replaces them only when the plan gives this operand a layout.
  // One strided operand is enough to bring a convolution here, so the other may still be dense.
  const auto view = [](const void* data, const vn_strided_layout& l, int64_t dtype, const int64_t dense[4]) {
    vn_conv2d_view v{data, {dense[0], dense[1], dense[2], dense[3]}, dtype};
    if (l.ndim != 0) std::memcpy(v.s, l.strides, sizeof v.s);
    return v;
  };
  // Dense strides in elements, outermost axis first: with c = 3, h = 4 and w = 5 they are 60, 20,
  // 5, 1.
  const int64_t x_dense[4] = {g.c * g.h * g.w, g.h * g.w, g.w, 1};
  const int64_t w_dense[4] = {g.c * g.kh * g.kw, g.kh * g.kw, g.kw, 1};
  const vn_conv2d_view x = view(c.a, p->triple.a, p->op.in0_dtype, x_dense);
  const vn_conv2d_view w = view(c.b, p->triple.b, p->op.in1_dtype, w_dense);
  const vn_conv2d_view go{c.g, {g.oc * g.oh * g.ow, g.oh * g.ow, g.ow, 1}, d};
  // The pairing is crossed on purpose: the gradient of x is computed from w and the out gradient,
  // and the gradient of w from x. Swapping the two views would read the operands with the wrong
  // shapes.
  const struct {
    const vn_conv2d_view& a;
    void* out;
    bool input_grad;
  } grads[] = {{w, c.ga, true}, {x, c.gb, false}};
  for (const auto& gr : grads) {
    if (!gr.out) continue;
    if (d == VN_F64)
      vn_conv2d_backward_strided_f64acc(g, gr.a, go, static_cast<double*>(gr.out), gr.input_grad, true);
    else
      vn_conv2d_backward_strided_f32acc(g, gr.a, go, gr.out, VN_F32, gr.input_grad, true);
  }
  // The bias adds to each position of its channel, so its gradient is the out gradient summed over
  // the batch and the plane. It needs neither x nor w.
  if (c.gc) {
    const int64_t plane = g.oh * g.ow;
    for (int64_t n = 0; n < g.n; n++)
      for (int64_t oc = 0; oc < g.oc; oc++)
        for (int64_t k = 0; k < plane; k++) {
          const int64_t at = (n * g.oc + oc) * plane + k;
          if (d == VN_F64)
            static_cast<double*>(c.gc)[oc] += static_cast<const double*>(c.g)[at];
          else
            static_cast<float*>(c.gc)[oc] += static_cast<const float*>(c.g)[at];
        }
  }
  return 0;
}

// The mixed-dtype dense convolution on the host: no gradient buffer may
// share a byte with a source it is computed from, nor with another gradient.
bool conv_staged_ok(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  const vn_conv2d_geometry g = vn_vjp_geometry(*p);
  const int64_t ad = p->op.in0_dtype, bd = p->op.in1_dtype;
  // The dtype test is a numeric range, so it relies on the order of the dtype codes between VN_F16
  // and VN_F32. A false answer is not an error: host_route then stages the sources to f32 instead.
  if (!c.a || !c.b || !c.g || ad < VN_F16 || ad > VN_F32 || bd < VN_F16 || bd > VN_F32) return false;
  const int64_t xn = g.n * g.c * g.h * g.w, wn = g.oc * g.c * g.kh * g.kw, gn = g.n * g.oc * g.oh * g.ow;
  for (int64_t n : {xn, wn, gn})
    if (n < 1 || n > kMaxConverted) return false;
  struct region {
    const void* p;
    int64_t bytes;
  };
  // x is read only for the gradient of w, and w only for the gradient of x, so each counts as a
  // source only when that gradient is wanted. The gradients and the out gradient are f32 here,
  // hence 4 bytes an element.
  const region a{c.gb ? c.a : nullptr, vn_tensor_bytes(xn, ad)}, b{c.ga ? c.b : nullptr, vn_tensor_bytes(wn, bd)},
      go{c.g, 4 * gn}, ga{c.ga, 4 * xn}, gw{c.gb, 4 * wn}, gc{c.gc, 4 * g.oc};
  const struct {
    region grad;
    std::initializer_list<region> against;
  } checks[] = {{ga, {a, b, go}}, {gw, {a, b, go, ga}}, {gc, {a, b, go, ga, gw}}};
  // Each gradient is checked against the sources and the gradients listed before it, which covers
  // each pair of gradients once. Regions with a null pointer are skipped.
  for (const auto& ch : checks) {
    if (!ch.grad.p) continue;
    for (const region& r : ch.against)
      if (r.p && vn_tensor_regions_overlap(ch.grad.p, ch.grad.bytes, r.p, r.bytes)) return false;
  }
  return true;
}

// Step 18: the float sources widened to f32 on the plan's device, then the
// dispatcher; the staged copies released whatever happens.
int64_t staged_dispatch(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  // Only attention has a third operand to widen; for the other ops c.c reaches the dispatcher as
  // it came.
  const bool third = p->op.op == VN_OP_ATTENTION;
  const void* src[4] = {c.a, c.b, third ? c.c : nullptr, nullptr};
  const int64_t dtypes[4] = {p->op.in0_dtype, p->op.in1_dtype, p->op.in2_dtype, 0};
  const int64_t counts[4] = {p->a_count, p->b_count, p->c_count, 0};
  vn_staged s;
  if (!vn_dyn_stage_backward_f32(&s, src, dtypes, counts, 3, p->device)) return -1;
  // A copy of the call, so that only the sources change: the out gradient and the gradient buffers
  // remain the caller's.
  vn_vjp_call f = c;
  f.a = s.data[0], f.b = s.data[1];
  if (third) f.c = s.data[2];
  int64_t r = vn_dyn_vjp_dispatch(f);
  // The release comes after the dispatch, which reads the staged copies. If it fails the result is
  // -1, although the gradients may already have been added to.
  if (vn_dyn_release_staged(&s) != 0) r = -1;
  return r;
}

// Step 19: 16-bit sources (and out values, except for the products)
// converted into host f32 temporaries for the dispatcher.
int64_t converted_dispatch(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  const int64_t op = p->op.op;
  // The gradient of a product needs its operands but not its out values, so these are not
  // converted for one.
  const bool product = op == VN_OP_MATMUL || op == VN_OP_LINEAR || op == VN_OP_BATCHED_MATMUL;
  const struct {
    const void* src;
    int64_t dtype, count;
  } operands[3] = {{c.a, p->op.in0_dtype, p->a_count},
                   {c.b, p->op.in1_dtype, p->b_count},
                   {product ? nullptr : c.y, p->op.out_dtype, p->op.count}};
  vn_storage* temp[3] = {};
  const void* f32[3] = {c.a, c.b, c.y};
  bool ok = true;
  for (int i = 0; i < 3 && ok; i++) {
    const auto& o = operands[i];
    // A null or f32 source is passed on as it is. Any other must be a 16-bit float of 1 to
    // kMaxConverted elements, and the first that cannot be converted ends the loop and fails the
    // call.
    if (!o.src || o.dtype == VN_F32) continue;
    ok = (o.dtype == VN_F16 || o.dtype == VN_BF16) && o.count >= 1 && o.count <= kMaxConverted;
    if (ok) temp[i] = vn_tensor_storage_new(o.count, 4, false);
    ok = ok && temp[i] && vn_dyn_convert_to_f32(static_cast<float*>(temp[i]->data), o.src, o.dtype, o.count, -1);
    if (ok) f32[i] = temp[i]->data;
  }
  int64_t r = -1;
  if (ok && f32[0]) {
    vn_vjp_call f = c;
    f.a = f32[0], f.b = f32[1];
    if (!product) f.y = f32[2];
    r = vn_dyn_vjp_dispatch(f);
  }
  // The temporaries are dropped on failure as on success, and only once the dispatcher has
  // finished reading them.
  for (vn_storage* s : temp)
    if (vn_storage_drop(s) != 0) r = -1;
  return r;
}

bool is_16bit(int64_t dtype) { return dtype == VN_F16 || dtype == VN_BF16; }

// The mixed-dtype host kernels of the elementwise ops.
int64_t mixed_elementwise(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  // Used as a test: where it answers false, the mixed kernels are passed over and the sources are
  // converted in full to f32 temporaries.
  if (!vn_dyn_vjp_unary_f64(p, c.a, c.b, c.y, static_cast<const float*>(c.ga), static_cast<const float*>(c.gb)))
    return converted_dispatch(c);
  const int64_t op = p->op.op;
  const auto* g = static_cast<const float*>(c.g);
  auto* ga = static_cast<float*>(c.ga);
  auto* gb = static_cast<float*>(c.gb);
  if (in_range(op, VN_OP_ADD, VN_OP_DIV) || op == VN_OP_BROADCAST) {
    const void* src[2] = {c.a, c.b};
    int64_t dtypes[2] = {p->op.in0_dtype, p->op.in1_dtype};
    // A small broadcast operand of a product or quotient is read once per
    // output element: widen it once.
    float widened[kWidenedFloats];
    if (op == VN_OP_BROADCAST && (p->op.sub_op == VN_OP_MUL || p->op.sub_op == VN_OP_DIV)) {
      const int64_t counts[2] = {p->a_count, p->b_count};
      // Both operands share the one buffer, first come first served. With counts of 600 and 500
      // the first is widened and the second stays in 16 bits, since 1100 exceeds 1024.
      int64_t used = 0;
      for (int i = 0; i < 2; i++)
        if (src[i] && is_16bit(dtypes[i]) && counts[i] < p->op.count && used + counts[i] <= kWidenedFloats) {
          vn_dyn_convert_to_f32(widened + used, src[i], dtypes[i], counts[i], -1);
          src[i] = widened + used;
          // Pointer and dtype must change together, or the kernel would read the floats as 16-bit
          // values.
          dtypes[i] = VN_F32;
          used += counts[i];
        }
    }
    return vn_dyn_vjp_binary_mixed(p, src[0], src[1], g, ga, gb, dtypes[0], dtypes[1]);
  }
  // The dtype that decides is that of the value the derivative reads: the input for relu and gelu,
  // the output for sigmoid and softmax.
  const bool bf16_x = (op == VN_OP_RELU || op == VN_OP_GELU) && p->op.in0_dtype == VN_BF16;
  const bool bf16_y = (op == VN_OP_SIGMOID || op == VN_OP_SOFTMAX) && p->op.out_dtype == VN_BF16;
  if (bf16_x || bf16_y)
    return vn_dyn_vjp_unary_f16(p, static_cast<const uint16_t*>(c.a), static_cast<const uint16_t*>(c.y), g, ga);
  return vn_dyn_vjp_unary_mixed(p, c.a, c.y, g, ga);
}

// Step 17.
int64_t typed_route(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  const int64_t op = p->op.op;
  const bool product = op == VN_OP_MATMUL || op == VN_OP_LINEAR || op == VN_OP_BATCHED_MATMUL;
  if (!(in_range(op, VN_OP_ADD, VN_OP_SOFTMAX) || op == VN_OP_BROADCAST || op == VN_OP_BATCHED_MATMUL))
    return vn_dyn_vjp_dispatch(c);
  // These cases need no mixed kernel: the dispatcher takes them as they are. The f64 test makes it
  // the end of the route for all f64 results that come here.
  if ((on_device(p) && product) || is_f64(p->op.out_dtype)) return vn_dyn_vjp_dispatch(c);
  // An op without a second operand passes a null b, whose recorded dtype must not decide the
  // route.
  if (p->op.in0_dtype == VN_F32 && (!c.b || p->op.in1_dtype == VN_F32) && p->op.out_dtype == VN_F32)
    return vn_dyn_vjp_dispatch(c);
  if (on_device(p)) return vn_native_vl_gpu_typed_mixed_backward(c.a, c.b, c.y, c.g, c.ga, c.gb, p);
  if (product) {
    // The direct path is taken only when the out values are present and the buffers pass the
    // check; otherwise the operands are converted to f32 first.
    if (c.y && vn_dyn_vjp_buffers_ok(p, c.a, c.b, static_cast<const float*>(c.g), static_cast<const float*>(c.ga),
                                     static_cast<const float*>(c.gb), static_cast<const float*>(c.gc)))
      return vn_dyn_matmul_backward(c, 1);
    return converted_dispatch(c);
  }
  return mixed_elementwise(c);
}

// The losses and the convolution: where no closer path serves them, their
// float sources are staged to f32 for the dispatcher.
bool staged_in_f32(vn_vjp_entry e) {
  return e == vn_vjp_entry::mse || e == vn_vjp_entry::xent || e == vn_vjp_entry::conv;
}

// Step 16.
int64_t by_place(const vn_vjp_call& c) {
  const int64_t op = c.plan->op.op;
  if (staged_in_f32(vn_op_row_of(op).backward)) return staged_dispatch(c);
  // Only the device needs these staged. On the host the same ops go on to typed_route.
  if (on_device(c.plan) && (in_range(op, VN_OP_RMS_NORM, VN_OP_NORM_BIAS_GRAD) || op == VN_OP_ATTENTION))
    return staged_dispatch(c);
  return typed_route(c);
}

// Step 15: the host with out not f64.
int64_t host_route(const vn_vjp_call& c) {
  const vn_vjp_plan* p = c.plan;
  const int64_t ad = p->op.in0_dtype, bd = p->op.in1_dtype;
  const bool f32_pair = ad == VN_F32 && bd == VN_F32;
  const vn_vjp_entry entry = vn_op_row_of(p->op.op).backward;
  int64_t r;
  switch (entry) {
    case vn_vjp_entry::mse:
    case vn_vjp_entry::xent: {
      if (f32_pair) return vn_dyn_vjp_dispatch(c);
      const bool mse = entry == vn_vjp_entry::mse;
      // The mixed loss kernels return whether they took the call, and r holds a result only if
      // they did. When they decline, by_place stages the operands to f32.
      if (mse ? vn_dyn_mse_backward_mixed(c, &r) : vn_dyn_xent_backward_mixed(c, &r)) return r;
      return by_place(c);
    }
    case vn_vjp_entry::conv: {
      if (f32_pair) return vn_dyn_vjp_dispatch(c);
      if (!conv_staged_ok(c)) return staged_dispatch(c);
      return vn_conv2d_backward_staged(vn_vjp_geometry(*p), c.a, c.b, static_cast<const float*>(c.g),
                                       static_cast<float*>(c.ga), static_cast<float*>(c.gb), static_cast<float*>(c.gc),
                                       ad, bd);
    }
    default: return by_place(c);
  }
}

}  // namespace

int64_t vn_dyn_index_backward_host(const vn_vjp_index_block& ix, const void* index, const void* g, void* ga, void* gb) {
  const bool wide = ix.element_width == 8;
  const auto add = [wide, g](void* dst, int64_t to, int64_t from) {
    if (wide)
      static_cast<double*>(dst)[to] += static_cast<const double*>(g)[from];
    else
      static_cast<float*>(dst)[to] += static_cast<const float*>(g)[from];
  };
  const auto index_at = [&ix, index](int64_t j) {
    // Index values are positions along the axis and must lie in 0 to extent - 1, since they
    // address the buffers directly.
    return ix.index_width == 4 ? int64_t{static_cast<const int32_t*>(index)[j]} : static_cast<const int64_t*>(index)[j];
  };
  const int64_t outer = ix.outer, extent = ix.a_extent, inner = ix.inner, selected = ix.selected;
  if (ix.op == VN_OP_MASK_SELECT) {
    if (!ga) return 0;
    const auto* mask = static_cast<const uint8_t*>(index);
    // Out holds the selected elements packed in order, so i advances only on set mask bytes: with
    // the mask 0, 1, 1 out elements 0 and 1 go to a's elements 1 and 2.
    for (int64_t j = 0, i = 0; j < extent; j++)
      if (mask[j]) add(ga, j, i++);
    return 0;
  }
  if (ix.op == VN_OP_INDEX_SELECT) {
    if (!ga) return 0;
    // A position selected more than once collects the gradient of each of its copies. With inner =
    // 2 and the index 2, 0, out row 0 adds into a's elements 4 and 5.
    for (int64_t o = 0; o < outer; o++)
      for (int64_t j = 0; j < selected; j++)
        for (int64_t k = 0; k < inner; k++)
          add(ga, ((o * extent) + index_at(j)) * inner + k, ((o * selected) + j) * inner + k);
    return 0;
  }
  // An index copy: the last copy into a position wins it, so that position's
  // gradient goes to the copied row and none to a.
  int64_t* source = nullptr;
  if (selected > 0) {
    // At least one element is asked for, because malloc(0) may return null and would pass for a
    // failure.
    source = static_cast<int64_t*>(std::malloc(static_cast<size_t>(extent > 0 ? extent : 1) * sizeof(int64_t)));
    if (!source) return -1;
    for (int64_t j = 0; j < extent; j++) source[j] = -1;
    // Later copies overwrite earlier ones, as in the forward copy. The index 3, 1, 3 leaves
    // source[3] = 2 and source[1] = 1, so copied row 0 gets no gradient. Positions left at -1 kept
    // a's value.
    for (int64_t i = 0; i < selected; i++) source[index_at(i)] = i;
  }
  for (int64_t o = 0; o < outer; o++)
    for (int64_t j = 0; j < extent; j++) {
      // With nothing copied source stays null, and the whole out gradient goes to a.
      const int64_t e = source ? source[j] : -1;
      for (int64_t k = 0; k < inner; k++) {
        const int64_t from = ((o * extent) + j) * inner + k;
        if (e < 0) {
          if (ga) add(ga, from, from);
        } else if (gb) {
          add(gb, ((o * selected) + e) * inner + k, from);
        }
      }
    }
  std::free(source);
  return 0;
}

VN_API int64_t vn_dyn_tensor_vjp_with_third(const vn_vjp_plan* plan, const void* a, const void* b, const void* c,
                                            const void* out_values, const void* out_grad, void* a_grad, void* b_grad,
                                            void* c_grad) {
  if (!plan) return -1;
  const vn_tensor_op& op = plan->op;
  // An empty result has no gradient to pass back, so this succeeds before any pointer is looked
  // at.
  if (op.count == 0) return 0;
  // A scalar result has an element even when a is empty, so the count test above does not catch
  // it.
  if (vn_op_has(op.op, VN_OP_SCALAR) && plan->a_count == 0) return 0;
  vn_vjp_call call{plan, a, b, c, out_values, out_grad, a_grad, b_grad, c_grad};
  // These entries are finished here with the caller's own pointers, before the plan's copies are
  // put in place below.
  switch (vn_op_row_of(op.op).backward) {
    case vn_vjp_entry::transfer: return transfer_backward(call);
    case vn_vjp_entry::rsqrt: return rsqrt_backward(call);
    case vn_vjp_entry::csr: return vn_dyn_csr_backward(call);
    case vn_vjp_entry::nf4: return vn_dyn_nf4_backward(call);
    case vn_vjp_entry::index: return index_backward(call);
    default: break;
  }
  // Where the plan holds its own copy of an operand, the routes below must read that and not the
  // caller's buffer.
  if (plan->a_copy) call.a = plan->a_copy;
  if (plan->b_copy) call.b = plan->b_copy;
  if (op.op == VN_OP_LINEAR && is_f64(op.out_dtype)) return vn_dyn_matmul_backward(call, 0);
  if (op.op == VN_OP_TRANSPOSE && !on_device(plan)) {
    if (!a_grad) return 0;
    if (!out_grad) return -1;
    if (is_f64(op.in0_dtype))
      transpose_backward(plan, static_cast<const double*>(out_grad), static_cast<double*>(a_grad));
    else
      transpose_backward(plan, static_cast<const float*>(out_grad), static_cast<float*>(a_grad));
    return 0;
  }
  // The strided, cast and f64 cases have to be picked out before the split by place, as by_place
  // and host_route choose by op and dtype and do not look at the layouts.
  if (plan->pair.ndim_a != 0 || plan->pair.ndim_b != 0)
    return vn_native_vl_gpu_typed_strided_backward(call.a, call.b, out_values, out_grad, a_grad, b_grad, plan,
                                                   &plan->pair);
  if (op.op == VN_OP_CONV2D && (plan->triple.a.ndim != 0 || plan->triple.b.ndim != 0))
    return conv_strided_backward(call);
  if (op.op == VN_OP_COPY && (is_f64(op.out_dtype) || is_f64(op.in0_dtype))) return cast_backward(call);
  if (is_f64(op.out_dtype)) return typed_route(call);
  if (on_device(plan)) return by_place(call);
  return host_route(call);
}

VN_API int64_t vn_dyn_tensor_vjp(const vn_vjp_plan* plan, const void* a, const void* b, const void* out_values,
                                 const void* out_grad, void* a_grad, void* b_grad, void* c_grad) {
  // The attention handlers of the dispatcher answer -1 to a null third operand, so a backward pass
  // of attention has to enter through vn_dyn_tensor_vjp_with_third.
  return vn_dyn_tensor_vjp_with_third(plan, a, b, nullptr, out_values, out_grad, a_grad, b_grad, c_grad);
}
