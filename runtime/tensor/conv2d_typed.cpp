// Convolution forward and bias gradient for operands of any float dtype and
// layout.  16-bit operands are widened exactly into small f32 tiles that the
// contiguous row kernels run on, so the f32 results are those kernels' bits;
// a 16-bit output is narrowed once from the finished f32 value.  Cases whose
// tiles would not fit the scratch take the element-by-element loop, which
// adds in the same order.
#include <cstdint>
#include <cstring>

#include "tensor/conv2d.h"

namespace {

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Tests both conditions because a dense f32 operand is read in place, while another dtype or
// layout has to go through scratch.
bool is_f32_dense(const vn_tensor* t) { return t->dtype == VN_F32 && vn_dyn_is_contiguous(t); }

// The result counts elements, not bytes, and is relative to the tensor's element base.
int64_t at4(const vn_tensor* t, int64_t a, int64_t b, int64_t c, int64_t d) {
  return a * t->strides[0] + b * t->strides[1] + c * t->strides[2] + d * t->strides[3];
}

// The element-by-element forward in T (float, or double for f64 operands).
template <typename T>
void forward_strided(const vn_conv2d_geometry& g, const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias,
                     void* out, int64_t out_dtype) {
  const void* xb = vn_dyn_element_base(x);
  const void* wb = vn_dyn_element_base(w);
  const void* bb = bias ? vn_dyn_element_base(bias) : nullptr;
  int64_t i = 0;
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t oc = 0; oc < g.oc; oc++)
      for (int64_t oh = 0; oh < g.oh; oh++) {
        // The top input row of the window, negative inside the top padding. The kernel rows are
        // then cut to those over the image: with stride 2, pad 1, oh 0, r is -1 and kh0 is 1, so
        // kernel row 0 is skipped. A window wholly in padding leaves an empty range and the output
        // is just the bias.
        const int64_t r = oh * g.stride - g.pad;
        const int64_t kh0 = max64(0, -r), kh1 = min64(g.kh, g.h - r);
        for (int64_t ow = 0; ow < g.ow; ow++, i++) {
          const int64_t q = ow * g.stride - g.pad;
          const int64_t kw0 = max64(0, -q), kw1 = min64(g.kw, g.w - q);
          T s = bb ? static_cast<T>(vn_tensor_load_f64(bb, oc * bias->strides[0], bias->dtype)) : T(0);
          for (int64_t c = 0; c < g.c; c++)
            for (int64_t kh = kh0; kh < kh1; kh++)
              for (int64_t kw = kw0; kw < kw1; kw++)
                s += static_cast<T>(vn_tensor_load_f64(wb, at4(w, oc, c, kh, kw), w->dtype)) *
                     static_cast<T>(vn_tensor_load_f64(xb, at4(x, n, c, r + kh, q + kw), x->dtype));
          // The running index i fills out densely in n, oc, oh, ow order, whatever the layouts of
          // the operands.
          vn_tensor_store_f64(out, i, out_dtype, s);
        }
      }
}

// Where one output channel's f32 weights come from.
struct weights {
  const vn_tensor* w;
  const void* base;
  int64_t per_oc;
  const float* all;  // every channel converted (or used in place), else null
  // Holds one channel at a time when `all` is null, so a pointer from of() may be overwritten by
  // the next call.
  float* scratch;

  const float* of(int64_t oc) const {
    if (all) return all + oc * per_oc;
    if (vn_dyn_is_contiguous(w)) return vn_dyn_widen_row_f32(scratch, base, oc * per_oc, per_oc, w->dtype);
    vn_conv2d_gather_tile_f32(scratch, w, base, oc, 0, 0, w->shape[2], w->shape[3]);
    return scratch;
  }
};

}  // namespace

// Every dtype other than VN_F16 is narrowed as bf16, so the caller must rule out f32 output first.
void vn_f32_row_to_half(uint16_t* dst, const float* src, int64_t n, int64_t dtype) {
  if (dtype == VN_F16)
    for (int64_t i = 0; i < n; i++) dst[i] = vn_f32_to_f16(src[i]);
  else
    for (int64_t i = 0; i < n; i++) dst[i] = vn_f32_to_bf16(src[i]);
}

void vn_dyn_read_strided_f32(float* dst, const void* src, int64_t first, int64_t n, int64_t stride, int64_t dtype) {
  if (stride == 1) {
    const float* p = vn_dyn_widen_row_f32(dst, src, first, n, dtype);
    // For f32 the widening returns a pointer into src and leaves dst untouched, so the row still
    // has to be copied.
    if (p != dst) std::memcpy(dst, p, static_cast<size_t>(n) * 4);
    return;
  }
  for (int64_t i = 0; i < n; i++) dst[i] = static_cast<float>(vn_tensor_load_f64(src, first + i * stride, dtype));
}

// Packs a rows x cols window of every channel of entry n into dst, channel after channel without
// gaps. The window must already be clipped to the tensor, as no bounds are checked here.
void vn_conv2d_gather_tile_f32(float* dst, const vn_tensor* t, const void* base, int64_t n, int64_t row0, int64_t col0,
                               int64_t rows, int64_t cols) {
  const int64_t channels = t->shape[1];
  if (rows == 0 || cols == 0 || channels == 0) return;
  // Rows follow each other without gaps only when the window is as wide as the row stride. With
  // rows 8 apart, a 3 x 8 window is one run of 24, but a 3 x 5 window needs three runs of 5.
  const bool one_run = t->strides[3] == 1 && cols == t->strides[2];
  for (int64_t ch = 0; ch < channels; ch++) {
    const int64_t start = at4(t, n, ch, row0, col0);
    float* d = dst + ch * rows * cols;
    if (one_run) {
      vn_dyn_read_strided_f32(d, base, start, rows * cols, 1, t->dtype);
      continue;
    }
    for (int64_t j = 0; j < rows; j++)
      vn_dyn_read_strided_f32(d + j * cols, base, start + j * t->strides[2], cols, t->strides[3], t->dtype);
  }
}

void vn_conv2d_forward_strided_f64(const vn_conv2d_geometry& g, const vn_tensor* x, const vn_tensor* w,
                                   const vn_tensor* bias, double* out) {
  forward_strided<double>(g, x, w, bias, out, VN_F64);
}

void vn_conv2d_forward_strided_f32acc(const vn_conv2d_geometry& g, const vn_tensor* x, const vn_tensor* w,
                                      const vn_tensor* bias, void* out, int64_t out_dtype) {
  forward_strided<float>(g, x, w, bias, out, out_dtype);
}

void vn_conv2d_forward_typed(const vn_conv2d_geometry& g, const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias,
                             void* out, int64_t out_dtype) {
  // The tiles are f32 and would round f64 operands, so f64 output never reaches them.
  if (out_dtype == VN_F64) {
    vn_conv2d_forward_strided_f64(g, x, w, bias, static_cast<double*>(out));
    return;
  }
  const bool stage = !is_f32_dense(x), convert = !is_f32_dense(w);
  const int64_t per_oc = g.c * g.kh * g.kw;
  // The widest staged tile whose rows all fit the tile scratch.
  const int64_t lw = kConvTileScratch / (g.c * min64(g.h, g.kh));
  // A tile must hold at least one window's width, or the image's width if that is smaller, and the
  // weight scratch one whole output channel. Operands used in place have no such limit.
  if ((stage && min64(g.w, g.kw) > lw) || (convert && per_oc > kConvWeightScratch)) {
    vn_conv2d_forward_strided_f32acc(g, x, w, bias, out, out_dtype);
    return;
  }
  float tile[kConvTileScratch];
  float wbuf[kConvWeightScratch];
  float rowbuf[kConvWeightScratch];
  const void* wbase = vn_dyn_element_base(w);
  weights wt{w, wbase, per_oc, nullptr, wbuf};
  if (!convert) {
    // Once `all` is set, of() only does pointer arithmetic. Left null, it converts a channel again
    // for each batch entry and row block.
    wt.all = static_cast<const float*>(wbase);
  } else if (g.oc * per_oc <= kConvWeightScratch) {
    if (vn_dyn_is_contiguous(w)) {
      wt.all = vn_dyn_widen_row_f32(wbuf, wbase, 0, g.oc * per_oc, w->dtype);
    } else {
      for (int64_t oc = 0; oc < g.oc; oc++)
        vn_conv2d_gather_tile_f32(wbuf + oc * per_oc, w, wbase, oc, 0, 0, g.kh, g.kw);
      wt.all = wbuf;
    }
  }
  const bool f32_out = out_dtype == VN_F32;
  // Half output passes through rowbuf, which bounds the columns per block; f32 rows go straight to
  // out.
  int64_t tc_max = f32_out ? g.ow : min64(g.ow, kConvWeightScratch);
  // Columns whose windows together span at most lw inputs: lw 10, kernel 3, stride 2 gives 4
  // columns, spanning 3 * 2 + 3 = 9.
  if (stage && lw < g.w) tc_max = min64(tc_max, (lw - g.kw) / g.stride + 1);
  const bool vector = g.stride == 1 && vn_simd_avx2();
  const void* xb = vn_dyn_element_base(x);
  const void* bb = bias ? vn_dyn_element_base(bias) : nullptr;
  for (int64_t ow0 = 0; ow0 < g.ow; ow0 += tc_max) {
    const int64_t tc = min64(tc_max, g.ow - ow0);
    int64_t c0 = 0, wd = g.w, rows_per = g.oh;
    if (stage) {
      if (tc < g.ow) {
        // From the first window's left edge to the last one's right edge, clipped to the image.
        c0 = clamp64(ow0 * g.stride - g.pad, 0, g.w);
        wd = clamp64((ow0 + tc - 1) * g.stride + g.kw - g.pad, 0, g.w) - c0;
      }
      // The same count for rows: if 8 input rows fit, kernel 3 and stride 2 give 3 output rows,
      // spanning 7.
      if (wd > 0 && kConvTileScratch / (wd * g.c) < g.h)
        rows_per = (kConvTileScratch / (wd * g.c) - g.kh) / g.stride + 1;
    }
    // Output column i of the block starts at tile column i * stride - co.
    const int64_t co = g.pad - ow0 * g.stride + c0;
    // At stride 1, [a, b) are the columns whose windows lie wholly inside the tile. Width 40,
    // kernel 3, pad 1 gives co 1, a 1, b 39, so nv is 32: the vector kernel takes columns 1 to 32
    // and the scalar one takes 0 and 33 to 39.
    const int64_t a = max64(0, co), b = min64(tc, co - g.kw + 1 + wd);
    const int64_t nv = vector && b - a >= 16 ? (b - a) / 16 * 16 : 0;
    for (int64_t n = 0; n < g.n; n++)
      for (int64_t oh0 = 0; oh0 < g.oh; oh0 += rows_per) {
        const int64_t oh1 = min64(oh0 + rows_per, g.oh);
        const float* t;
        int64_t r0 = 0, rows = g.h;
        if (stage) {
          r0 = clamp64(oh0 * g.stride - g.pad, 0, g.h);
          rows = clamp64((oh1 - 1) * g.stride + g.kh - g.pad, 0, g.h) - r0;
          vn_conv2d_gather_tile_f32(tile, x, xb, n, r0, c0, rows, wd);
          t = tile;
        } else {
          t = static_cast<const float*>(xb) + n * g.c * g.h * g.w;
        }
        for (int64_t oc = 0; oc < g.oc; oc++) {
          const float* wo = wt.of(oc);
          const float bv = bb ? static_cast<float>(vn_tensor_load_f64(bb, oc * bias->strides[0], bias->dtype)) : 0.0f;
          for (int64_t oh = oh0; oh < oh1; oh++) {
            // rs is the window's top row relative to the tile, hence the subtraction of r0; it can
            // be negative in padding.
            const int64_t rs = oh * g.stride - g.pad - r0, at = ((n * g.oc + oc) * g.oh + oh) * g.ow + ow0;
            float* dest = f32_out ? static_cast<float*>(out) + at : rowbuf;
            if (nv == 0) {
              vn_conv2d_forward_row_f32(t, wo, dest, bv, g.c, rows, wd, g.kh, g.kw, rs, co, g.stride, 0, tc);
            } else {
              vn_conv2d_forward_row_f32(t, wo, dest, bv, g.c, rows, wd, g.kh, g.kw, rs, co, 1, 0, a);
              // The vector kernel has no column offset argument, so both the tile and dest are
              // advanced to column a first.
              vn_conv2d_forward_row_avx2_f32(t + (a - co), wo, dest + a, bv, g.c, rows, wd, g.kh, g.kw, rs, nv);
              vn_conv2d_forward_row_f32(t, wo, dest, bv, g.c, rows, wd, g.kh, g.kw, rs, co, 1, a + nv, tc);
            }
            if (!f32_out) vn_f32_row_to_half(static_cast<uint16_t*>(out) + at, rowbuf, tc, out_dtype);
          }
        }
      }
  }
}

// Each channel is summed with Neumaier compensation, which keeps small terms beside large ones:
// 1e16 + 1 - 1e16 gives 1, where a plain f64 sum gives 0. The total is rounded to out_dtype once,
// on store.
int64_t vn_conv2d_bias_grad_typed(const vn_conv2d_geometry& g, const vn_conv2d_view& gy, void* out, int64_t out_dtype) {
  for (int64_t c = 0; c < g.c; c++) {
    vn_neumaier sum{0, 0};
    for (int64_t n = 0; n < g.n; n++)
      for (int64_t h = 0; h < g.h; h++)
        for (int64_t w = 0; w < g.w; w++)
          vn_neumaier_add(&sum,
                          vn_tensor_load_f64(gy.data, n * gy.s[0] + c * gy.s[1] + h * gy.s[2] + w * gy.s[3], gy.dtype));
    vn_tensor_store_f64(out, c, out_dtype, vn_neumaier_sum(&sum));
  }
  return 0;
}
