// Convolution input and weight gradients for operands of any float dtype
// and layout.  Every path adds a grad-input element's terms over ascending
// (oc, oh, ow) and a grad-weight element's over ascending (n, oh, ow), in f32
// (f64 for f64 operands), and narrows a 16-bit result once; the many paths
// only keep the working set inside fixed scratch (1,024 widened weights,
// 8,192 widened grad-output values, 8,192 accumulators).
#include <cstdint>
#include <cstring>

#include "tensor/conv2d.h"

namespace {

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// ceil(a / b) for b > 0, and 0 when a is not positive.
int64_t ceil_pos(int64_t a, int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

// Byte address of element i of dtype.
const void* at(const void* p, int64_t i, int64_t dtype) {
  return static_cast<const char*>(p) + i * vn_tensor_dtype_size(dtype);
}

// Dense size of the strided operands, in bytes, above which vn_conv2d_prefer_direct returns 1
// however much work there is.
constexpr int64_t kDirectBytes = 524288;
// Multiply-add bound for small cases: a strided operand with at most this much work also takes the
// direct path.
constexpr double kDirectWork = 512;

// Size t would have as a dense copy. Null, empty and already contiguous tensors give 0, so a zero
// sum in the caller means no operand is strided.
int64_t strided_bytes(const vn_tensor* t) {
  if (!t || t->count == 0 || vn_dyn_is_contiguous(t)) return 0;
  return t->count * vn_tensor_dtype_size(t->dtype);
}

template <typename T>
T read(const vn_conv2d_view& v, int64_t a, int64_t b, int64_t c, int64_t d) {
  // The view's strides count elements, not bytes, since the sum is passed as an element index.
  // Loading through f64 loses nothing before the cast to T.
  return static_cast<T>(vn_tensor_load_f64(v.data, a * v.s[0] + b * v.s[1] + c * v.s[2] + d * v.s[3], v.dtype));
}

// Gathers one output element at a time, so it needs no scratch and works for arbitrary strides in
// a and go. The output itself is dense: i simply advances in row-major order with the loops. With
// add set, the sum starts from the stored value.
template <typename T>
void backward_strided(const vn_conv2d_geometry& g, const vn_conv2d_view& a, const vn_conv2d_view& go, void* out,
                      int64_t out_dtype, bool input_grad, bool add) {
  int64_t i = 0;
  if (input_grad) {
    for (int64_t n = 0; n < g.n; n++)
      for (int64_t c = 0; c < g.c; c++)
        for (int64_t ih = 0; ih < g.h; ih++) {
          // An output row oh touches ih when kh = ih + pad - oh * stride lies in [0, g.kh);
          // solving for oh gives this half-open range. With ih 3, pad 1, a kernel of 3 and stride
          // 2 it is [1, 3), where oh 1 uses kernel row 2 and oh 2 uses kernel row 0.
          const int64_t o0 = min64(g.oh, ceil_pos(ih + g.pad - g.kh + 1, g.stride));
          const int64_t o1 = min64(g.oh, ceil_pos(ih + g.pad + 1, g.stride));
          for (int64_t iw = 0; iw < g.w; iw++, i++) {
            const int64_t q0 = min64(g.ow, ceil_pos(iw + g.pad - g.kw + 1, g.stride));
            const int64_t q1 = min64(g.ow, ceil_pos(iw + g.pad + 1, g.stride));
            T s = add ? static_cast<T>(vn_tensor_load_f64(out, i, out_dtype)) : T(0);
            for (int64_t oc = 0; oc < g.oc; oc++)
              for (int64_t oh = o0; oh < o1; oh++)
                for (int64_t ow = q0; ow < q1; ow++)
                  s += read<T>(go, n, oc, oh, ow) *
                       read<T>(a, oc, c, ih + g.pad - oh * g.stride, iw + g.pad - ow * g.stride);
            vn_tensor_store_f64(out, i, out_dtype, s);
          }
        }
    return;
  }
  for (int64_t oc = 0; oc < g.oc; oc++)
    for (int64_t c = 0; c < g.c; c++)
      for (int64_t kh = 0; kh < g.kh; kh++) {
        // Here the input row oh * stride + kh - pad must lie in [0, g.h). With h 5, pad 1, stride
        // 2 and kh 0 the range is [1, 3), reading input rows 1 and 3; oh 0 would read row -1.
        const int64_t o0 = min64(g.oh, ceil_pos(g.pad - kh, g.stride));
        const int64_t o1 = min64(g.oh, ceil_pos(g.h + g.pad - kh, g.stride));
        for (int64_t kw = 0; kw < g.kw; kw++, i++) {
          const int64_t q0 = min64(g.ow, ceil_pos(g.pad - kw, g.stride));
          const int64_t q1 = min64(g.ow, ceil_pos(g.w + g.pad - kw, g.stride));
          T s = add ? static_cast<T>(vn_tensor_load_f64(out, i, out_dtype)) : T(0);
          for (int64_t n = 0; n < g.n; n++)
            for (int64_t oh = o0; oh < o1; oh++)
              for (int64_t ow = q0; ow < q1; ow++)
                s += read<T>(go, n, oc, oh, ow) *
                     read<T>(a, n, c, oh * g.stride + kh - g.pad, ow * g.stride + kw - g.pad);
          vn_tensor_store_f64(out, i, out_dtype, s);
        }
      }
}

// Widened grad-output planes [first, first + planes) of an [N][OC][OH][OW] buffer.
const float* widen_planes(float* scratch, const void* go, int64_t first, int64_t planes, const vn_conv2d_geometry& g,
                          int64_t dtype) {
  return vn_dyn_widen_row_f32(scratch, go, first * g.oh * g.ow, planes * g.oh * g.ow, dtype);
}

}  // namespace

// Returns 1 to choose the strided path over the contiguous ones, and 0 at once when both operands
// are already contiguous. A null operand counts as not strided.
int vn_conv2d_prefer_direct(const vn_conv2d_geometry& g, const vn_tensor* a, const vn_tensor* go, bool input_grad) {
  const int64_t sum = strided_bytes(a) + strided_bytes(go);
  if (sum == 0) return 0;
  if (sum > kDirectBytes) return 1;
  if (input_grad && a->dtype == VN_F64 && go && go->count > 0 && !vn_dyn_is_contiguous(go)) return 1;
  // The first cast makes the whole product a double, so large shapes cannot overflow int64. One
  // 4x4 output plane with a 3x3 kernel costs 144 and goes direct; four output channels cost 576
  // and do not.
  const double work = static_cast<double>(g.n) * g.c * g.oc * g.oh * g.ow * g.kh * g.kw;
  return work <= kDirectWork ? 1 : 0;
}

void vn_conv2d_backward_strided_f32acc(const vn_conv2d_geometry& g, const vn_conv2d_view& a, const vn_conv2d_view& go,
                                       void* out, int64_t out_dtype, bool input_grad, bool add) {
  backward_strided<float>(g, a, go, out, out_dtype, input_grad, add);
}

void vn_conv2d_backward_strided_f64acc(const vn_conv2d_geometry& g, const vn_conv2d_view& a, const vn_conv2d_view& go,
                                       double* out, bool input_grad, bool add) {
  backward_strided<double>(g, a, go, out, VN_F64, input_grad, add);
}

// Scatters one grad-output plane into one accumulator plane: a is the kernel plane for an input
// gradient and the input plane for a weight gradient. acc is added to, so the caller clears it.
// Since (oh, ow) are the outer loops and each pair hits a given accumulator at most once, terms
// arrive in ascending order.
void vn_conv2d_plane_grad_f32acc(const vn_conv2d_geometry& g, const void* a, const void* go, float* acc,
                                 int64_t a_dtype, int64_t go_dtype, bool input_grad) {
  for (int64_t oh = 0; oh < g.oh; oh++) {
    const int64_t r = oh * g.stride - g.pad;
    // Clips the kernel rows so that r + kh stays in [0, g.h). With pad 1, output row 0 has r = -1
    // and starts at kernel row 1.
    const int64_t kh0 = max64(0, -r), kh1 = min64(g.kh, g.h - r);
    for (int64_t ow = 0; ow < g.ow; ow++) {
      const int64_t q = ow * g.stride - g.pad;
      const int64_t kw0 = max64(0, -q), kw1 = min64(g.kw, g.w - q);
      const float gv = static_cast<float>(vn_tensor_load_f64(go, oh * g.ow + ow, go_dtype));
      for (int64_t kh = kh0; kh < kh1; kh++)
        for (int64_t kw = kw0; kw < kw1; kw++) {
          const int64_t xi = (r + kh) * g.w + q + kw, wi = kh * g.kw + kw;
          if (input_grad)
            acc[xi] += static_cast<float>(vn_tensor_load_f64(a, wi, a_dtype)) * gv;
          else
            acc[wi] += static_cast<float>(vn_tensor_load_f64(a, xi, a_dtype)) * gv;
        }
    }
  }
}

// Overwrites out with one gradient, working through blocks of t output channels. For a 16-bit out,
// the caller must keep c * h * w (input gradient) or c * kh * kw (weight gradient) within
// kConvPlaneScratch, because acc_buf has to hold a whole batch item or output channel.
int64_t vn_conv2d_backward_mixed(const vn_conv2d_geometry& g, const void* a, const void* go, void* out, int64_t a_dtype,
                                 int64_t go_dtype, int64_t out_dtype, bool input_grad) {
  float acc_buf[kConvPlaneScratch];
  float gbuf[kConvPlaneScratch];
  const int64_t plane = g.oh * g.ow, xplane = g.h * g.w, kplane = g.kh * g.kw;
  const bool f32_out = out_dtype == VN_F32;
  // As many grad-output planes as gbuf can hold: planes of 100 values allow 81 channels at a time.
  // An oversized plane is never widened, so it goes through one channel at a time.
  int64_t t = plane > kConvPlaneScratch ? 1 : min64(g.oc, kConvPlaneScratch / plane);
  // Weight accumulators for the whole block share acc_buf when out is 16-bit, so t must respect
  // that limit too.
  if (!input_grad && !f32_out) t = min64(t, max64(1, kConvPlaneScratch / (g.c * kplane)));
  // Adds the block [oc0, oc0 + tt) of batch item n into acc.
  auto add_block = [&](float* acc, int64_t n, int64_t oc0, int64_t tt) {
    // A block that fits gbuf is widened once and handed over as a smaller convolution with one
    // batch item and tt output channels. For weight gradients acc therefore begins at channel oc0,
    // not at channel 0.
    if (plane <= kConvPlaneScratch) {
      const float* gp = widen_planes(gbuf, go, n * g.oc + oc0, tt, g, go_dtype);
      vn_conv2d_geometry b = g;
      b.n = 1;
      b.oc = tt;
      const void* wb = input_grad ? at(a, oc0 * g.c * kplane, a_dtype) : nullptr;
      const void* xb = input_grad ? nullptr : at(a, n * g.c * xplane, a_dtype);
      if (a_dtype == VN_F32)
        vn_conv2d_backward_contig_f32(b, gp, static_cast<const float*>(xb), static_cast<const float*>(wb),
                                      input_grad ? acc : nullptr, input_grad ? nullptr : acc);
      else
        vn_conv2d_backward_staged(b, xb, wb, gp, input_grad ? acc : nullptr, input_grad ? nullptr : acc, nullptr,
                                  a_dtype, a_dtype);
      return;
    }
    // The plane is too large for gbuf, so each grad-output value is converted on use. Channels
    // still ascend, which keeps the order of additions the same as in the widened case.
    for (int64_t oc = oc0; oc < oc0 + tt; oc++)
      for (int64_t c = 0; c < g.c; c++) {
        const void* gp = at(go, (n * g.oc + oc) * plane, go_dtype);
        if (input_grad)
          vn_conv2d_plane_grad_f32acc(g, at(a, (oc * g.c + c) * kplane, a_dtype), gp, acc + c * xplane, a_dtype,
                                      go_dtype, true);
        else
          vn_conv2d_plane_grad_f32acc(g, at(a, (n * g.c + c) * xplane, a_dtype), gp,
                                      acc + ((oc - oc0) * g.c + c) * kplane, a_dtype, go_dtype, false);
      }
  };
  if (input_grad) {
    const int64_t item = g.c * xplane;
    for (int64_t n = 0; n < g.n; n++) {
      // An f32 result accumulates in place; a 16-bit one needs f32 accumulators, because rounding
      // between blocks would change the sum.
      float* acc = f32_out ? static_cast<float*>(out) + n * item : acc_buf;
      std::memset(acc, 0, static_cast<size_t>(item) * 4);
      for (int64_t oc0 = 0; oc0 < g.oc; oc0 += t) add_block(acc, n, oc0, min64(t, g.oc - oc0));
      if (!f32_out) vn_f32_row_to_half(static_cast<uint16_t*>(out) + n * item, acc, item, out_dtype);
    }
    return 0;
  }
  const int64_t per_oc = g.c * kplane;
  for (int64_t oc0 = 0; oc0 < g.oc; oc0 += t) {
    const int64_t tt = min64(t, g.oc - oc0);
    float* acc = f32_out ? static_cast<float*>(out) + oc0 * per_oc : acc_buf;
    std::memset(acc, 0, static_cast<size_t>(tt * per_oc) * 4);
    // Batch items run inside the channel block so that each weight receives all its terms, in
    // ascending n, before it is narrowed.
    for (int64_t n = 0; n < g.n; n++) add_block(acc, n, oc0, tt);
    if (!f32_out) vn_f32_row_to_half(static_cast<uint16_t*>(out) + oc0 * per_oc, acc, tt * per_oc, out_dtype);
  }
  return 0;
}

// Adds one kernel's contribution to input rows [r0, r0 + rows) and columns [x0, x0 + cols), stored
// densely in tile with row length cols. The tile is not cleared here, so callers can sum several
// output channels into it.
void vn_conv2d_grad_input_tile_f32acc(const vn_conv2d_geometry& g, const void* kernel, const void* go, float* tile,
                                      int64_t r0, int64_t x0, int64_t rows, int64_t cols, int64_t dtype) {
  // Output rows whose kernel overlaps the tile. For r0 4, two rows, pad 1, a kernel of 3 and
  // stride 1 the range is [3, 7): row 3 reaches the tile with its last kernel row, row 6 with its
  // first.
  const int64_t oh0 = clamp64(ceil_pos(r0 + g.pad - g.kh + 1, g.stride), 0, g.oh);
  const int64_t oh1 = clamp64(ceil_pos(r0 + rows + g.pad, g.stride), 0, g.oh);
  const int64_t ow0 = clamp64(ceil_pos(x0 + g.pad - g.kw + 1, g.stride), 0, g.ow);
  const int64_t ow1 = clamp64(ceil_pos(x0 + cols + g.pad, g.stride), 0, g.ow);
  for (int64_t oh = oh0; oh < oh1; oh++) {
    // Kernel rows whose input row falls inside the tile.
    const int64_t r = oh * g.stride - g.pad - r0;
    const int64_t kh0 = max64(0, -r), kh1 = min64(g.kh, rows - r);
    for (int64_t ow = ow0; ow < ow1; ow++) {
      const int64_t q = ow * g.stride - g.pad - x0;
      const int64_t kw0 = max64(0, -q), kw1 = min64(g.kw, cols - q);
      const float gv = static_cast<float>(vn_tensor_load_f64(go, oh * g.ow + ow, dtype));
      for (int64_t kh = kh0; kh < kh1; kh++)
        for (int64_t kw = kw0; kw < kw1; kw++)
          tile[(r + kh) * cols + q + kw] += gv * static_cast<float>(vn_tensor_load_f64(kernel, kh * g.kw + kw, dtype));
    }
  }
}

// Computes the input gradient tile by tile, so that accumulators, widened weights and widened
// grad-output each stay within their buffers. A tile takes the terms of every output channel
// before it is narrowed, which is why oc0 is the innermost block loop.
void vn_conv2d_grad_input_half(const vn_conv2d_geometry& g, const void* w, const void* go, uint16_t* gi,
                               int64_t dtype) {
  float wbuf[kConvWeightScratch];
  float acc[kConvPlaneScratch];
  float gbuf[kConvPlaneScratch];
  const int64_t kk = g.kh * g.kw, plane = g.oh * g.ow;
  // Tiles are full rows unless a row exceeds the accumulator buffer; rh is how many rows of width
  // tw then fit.
  const int64_t tw = min64(g.w, kConvPlaneScratch), rh = kConvPlaneScratch / tw;
  const bool whole = plane <= kConvPlaneScratch && kk <= kConvWeightScratch;
  // Interior columns at stride 1, where every kernel column meets a real output column. With w and
  // ow 64, a kernel of 3 and pad 1 this is [1, 63), so count is 62.
  const int64_t first = max64(0, g.kw - 1 - g.pad), end = min64(g.w, g.ow - g.pad), count = end - first;
  // The bound on g.kh ensures gbuf can hold the g.kh output rows that even a single input row may
  // need, so rt below cannot drop under 1.
  const bool vector = g.stride == 1 && g.w <= kConvPlaneScratch && count >= 16 && g.kh <= kConvPlaneScratch / g.ow &&
                      kk <= kConvWeightScratch && vn_simd_avx2();
  int64_t ct = 1, ot = 1, rt = rh;
  if (vector) {
    const int64_t rows_of_ow = kConvPlaneScratch / g.ow;
    ct = min64(min64(kConvWeightScratch / kk, rh), g.c);
    // At most four output channels share a pass. Dividing by g.kh + 7 leaves each one enough
    // grad-output rows for a tile of eight input rows, where the buffer allows.
    ot = min64(min64(kConvWeightScratch / (ct * kk), 4), min64(g.oc, max64(1, rows_of_ow / (g.kh + 7))));
    // A tile of rt rows needs rt + kh - 1 grad-output rows for each of the ot channels, and ct *
    // rt rows of accumulators. With w and ow 64, a 3x3 kernel, 16 input and 32 output channels: ct
    // 16, ot 4, rt 8, which fills acc exactly.
    rt = min64(rows_of_ow / ot - g.kh + 1, rh / ct);
  }
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t c0 = 0; c0 < g.c; c0 += ct)
      for (int64_t r0 = 0; r0 < g.h; r0 += rt)
        for (int64_t x0 = 0; x0 < g.w; x0 += tw) {
          const int64_t cc = min64(ct, g.c - c0), rr = min64(rt, g.h - r0), cw = min64(tw, g.w - x0);
          std::memset(acc, 0, static_cast<size_t>(cc * rr * cw) * 4);
          for (int64_t oc0 = 0; oc0 < g.oc; oc0 += ot) {
            const int64_t oo = min64(ot, g.oc - oc0);
            if (vector) {
              const int64_t oh0 = clamp64(r0 + g.pad - g.kh + 1, 0, g.oh), oh1 = clamp64(r0 + rr + g.pad, 0, g.oh);
              // No output row reaches this tile, so its accumulators keep their zeros.
              if (oh0 >= oh1) continue;
              for (int64_t o = 0; o < oo; o++) {
                // Packs the weights as [oo][cc][kk] and the needed grad-output rows as [oo][oh1 -
                // oh0][ow], matching the reduced geometry b.
                for (int64_t ch = 0; ch < cc; ch++)
                  vn_dyn_widen_row_f32(wbuf + (o * cc + ch) * kk, w, ((oc0 + o) * g.c + c0 + ch) * kk, kk, dtype);
                vn_dyn_widen_row_f32(gbuf + o * (oh1 - oh0) * g.ow, go, ((n * g.oc + oc0 + o) * g.oh + oh0) * g.ow,
                                     (oh1 - oh0) * g.ow, dtype);
              }
              vn_conv2d_geometry b = g;
              b.n = 1;
              b.c = cc;
              b.h = rr;
              b.oc = oo;
              b.oh = oh1 - oh0;
              // The end is trimmed so the interior span is a multiple of 16: [1, 63) becomes [1,
              // 49). The last argument is the distance from the first widened output row to the
              // tile's first input row, since both buffers start at row 0.
              vn_conv2d_grad_input_avx2_f32(b, gbuf, wbuf, acc, first, end - count % 16, r0 - oh0);
            } else if (whole) {
              // Widening here costs one conversion per value for each tile; the branch below
              // converts at every use instead, as a plane or kernel would not fit.
              const float* kp = vn_dyn_widen_row_f32(wbuf, w, (oc0 * g.c + c0) * kk, kk, dtype);
              const float* gp = vn_dyn_widen_row_f32(gbuf, go, (n * g.oc + oc0) * plane, plane, dtype);
              vn_conv2d_grad_input_tile_f32acc(g, kp, gp, acc, r0, x0, rr, cw, VN_F32);
            } else {
              vn_conv2d_grad_input_tile_f32acc(g, at(w, (oc0 * g.c + c0) * kk, dtype),
                                               at(go, (n * g.oc + oc0) * plane, dtype), acc, r0, x0, rr, cw, dtype);
            }
          }
          for (int64_t ch = 0; ch < cc; ch++)
            for (int64_t row = 0; row < rr; row++)
              vn_f32_row_to_half(gi + ((n * g.c + c0 + ch) * g.h + r0 + row) * g.w + x0, acc + (ch * rr + row) * cw, cw,
                                 dtype);
        }
}

// Sums each block of ct kernels over all batch items in f32, then narrows it. ct is at least 1
// because larger kernels have already gone to vn_conv2d_grad_weight_wide_kernel.
void vn_conv2d_grad_weight_half(const vn_conv2d_geometry& g, const void* x, const void* go, uint16_t* gw,
                                int64_t dtype) {
  const int64_t kk = g.kh * g.kw;
  if (kk > kConvPlaneScratch) {
    vn_conv2d_grad_weight_wide_kernel(g, x, go, gw, dtype);
    return;
  }
  float acc[kConvPlaneScratch];
  float gbuf[kConvPlaneScratch];
  const int64_t plane = g.oh * g.ow, xplane = g.h * g.w, ct = kConvPlaneScratch / kk;
  for (int64_t oc = 0; oc < g.oc; oc++)
    for (int64_t c0 = 0; c0 < g.c; c0 += ct) {
      const int64_t cc = min64(ct, g.c - c0);
      std::memset(acc, 0, static_cast<size_t>(cc * kk) * 4);
      for (int64_t n = 0; n < g.n; n++) {
        // The accumulators carry over between batch items, so both branches add to acc and neither
        // clears it.
        if (plane > kConvPlaneScratch) {
          for (int64_t ch = 0; ch < cc; ch++)
            vn_conv2d_plane_grad_f32acc(g, at(x, (n * g.c + c0 + ch) * xplane, dtype),
                                        at(go, (n * g.oc + oc) * plane, dtype), acc + ch * kk, dtype, dtype, false);
          continue;
        }
        const float* gp = vn_dyn_widen_row_f32(gbuf, go, (n * g.oc + oc) * plane, plane, dtype);
        vn_conv2d_geometry b = g;
        b.n = 1;
        b.c = cc;
        b.oc = 1;
        vn_conv2d_backward_staged(b, at(x, (n * g.c + c0) * xplane, dtype), nullptr, gp, nullptr, acc, nullptr, dtype,
                                  dtype);
      }
      vn_f32_row_to_half(gw + (oc * g.c + c0) * kk, acc, cc * kk, dtype);
    }
}

// Handles a kernel plane larger than the accumulator buffer by computing one kernel row at a time,
// in pieces of up to kConvPlaneScratch columns. Both operands are converted on use.
void vn_conv2d_grad_weight_wide_kernel(const vn_conv2d_geometry& g, const void* x, const void* go, uint16_t* gw,
                                       int64_t dtype) {
  float acc[kConvPlaneScratch];
  for (int64_t oc = 0; oc < g.oc; oc++)
    for (int64_t c = 0; c < g.c; c++)
      for (int64_t kh = 0; kh < g.kh; kh++) {
        const int64_t o0 = min64(g.oh, ceil_pos(g.pad - kh, g.stride));
        const int64_t o1 = min64(g.oh, ceil_pos(g.h + g.pad - kh, g.stride));
        for (int64_t k0 = 0; k0 < g.kw; k0 += kConvPlaneScratch) {
          const int64_t len = min64(kConvPlaneScratch, g.kw - k0);
          std::memset(acc, 0, static_cast<size_t>(len) * 4);
          const int64_t lead = g.pad - k0 - len;
          // First output column at which some weight of the piece reaches input column 0 or
          // beyond, which needs ow * stride > lead. With lead 4 and stride 3 it is 2, as 6 exceeds
          // 4 but 3 does not.
          const int64_t q0 = lead < 0 ? 0 : min64(g.ow, lead / g.stride + 1);
          const int64_t q1 = min64(g.ow, ceil_pos(g.w + g.pad - k0, g.stride));
          for (int64_t n = 0; n < g.n; n++)
            for (int64_t oh = o0; oh < o1; oh++) {
              const int64_t row = ((n * g.c + c) * g.h + oh * g.stride + kh - g.pad) * g.w;
              for (int64_t ow = q0; ow < q1; ow++) {
                const float gv =
                    static_cast<float>(vn_tensor_load_f64(go, ((n * g.oc + oc) * g.oh + oh) * g.ow + ow, dtype));
                const int64_t l = ow * g.stride + k0;
                // Weight k0 + j reads input column l + j - pad, so j is limited to where that
                // column lies in [0, g.w). With pad 2 and l 0, j starts at 2 and reads column 0.
                const int64_t j1 = min64(len, g.w + g.pad - l);
                for (int64_t j = max64(0, g.pad - l); j < j1; j++)
                  acc[j] += gv * static_cast<float>(vn_tensor_load_f64(x, row + l + j - g.pad, dtype));
              }
            }
          vn_f32_row_to_half(gw + ((oc * g.c + c) * g.kh + kh) * g.kw + k0, acc, len, dtype);
        }
      }
}
