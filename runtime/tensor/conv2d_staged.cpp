// Convolution gradients with f32 grad-output and gradients from f16, bf16
// or f32 operands: widened copies small enough for fixed scratch feed the
// contiguous f32 kernels; where a piece would not fit, input rows are
// widened in bands or pieces, or each weight on use.  Every path adds in
// the contiguous kernels' order, so the path never shows in the bits.
#include <cstdint>

#include "tensor/conv2d.h"

namespace {

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// ceil(a / b) for b > 0, 0 when a is not positive.
int64_t ceil_pos(int64_t a, int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

// Keeps the spatial sizes, stride and padding but reduces the batch and channels to one, so a
// kernel can run on a single input, weight and output plane.
vn_conv2d_geometry one_plane(const vn_conv2d_geometry& g) {
  vn_conv2d_geometry p = g;
  p.n = p.c = p.oc = 1;
  return p;
}

}  // namespace

// Adds into whichever of gi, gw and gb are non-null; existing contents are kept, so the caller
// clears them if needed. Each special case below finishes one gradient and nulls its pointer,
// which stops the later steps from adding it twice.
int64_t vn_conv2d_backward_staged(const vn_conv2d_geometry& g, const void* x, const void* w, const float* go, float* gi,
                                  float* gw, float* gb, int64_t x_dtype, int64_t w_dtype) {
  const int64_t plane = g.oh * g.ow, xplane = g.h * g.w, kplane = g.kh * g.kw;
  if (gb)
    for (int64_t n = 0; n < g.n; n++)
      for (int64_t oc = 0; oc < g.oc; oc++) {
        const float* p = go + (n * g.oc + oc) * plane;
        float s = gb[oc];
        for (int64_t i = 0; i < plane; i++) s += p[i];
        gb[oc] = s;
      }
  if (!gi && !gw) return 0;
  float wbuf[kConvWeightScratch];
  float xbuf[kConvTileScratch];
  const int64_t all_w = g.oc * g.c * kplane;
  // Computes the whole input gradient in one call when the weights are f32 or fit wbuf. f32
  // weights may exceed wbuf, so this relies on the widening call handing them back without
  // copying. At larger strides with gw also wanted, gi can wait for the plane loop, where one call
  // produces both.
  if (gi && (g.stride == 1 || !gw) && (w_dtype == VN_F32 || all_w <= kConvWeightScratch)) {
    vn_conv2d_backward_contig_f32(g, go, nullptr, vn_dyn_widen_row_f32(wbuf, w, 0, all_w, w_dtype), gi, nullptr);
    gi = nullptr;
  }
  if (gw && x_dtype != VN_F32 && xplane > kConvTileScratch) {
    // Bands of whole rows need at least one row to fit in xbuf; wider rows, and strides above 1,
    // are cut into pieces of a row.
    if (g.stride == 1 && g.w <= kConvTileScratch)
      vn_conv2d_grad_weight_row_chunks(g, x, go, gw, x_dtype, xbuf, kConvTileScratch);
    else
      vn_conv2d_grad_weight_strided_chunks(g, x, go, gw, x_dtype, xbuf, kConvTileScratch);
    gw = nullptr;
  }
  if (gi && w_dtype != VN_F32 && kplane > kConvWeightScratch) {
    vn_conv2d_grad_input_widen_each(g, w, go, gi, w_dtype);
    gi = nullptr;
  }
  if (!gi && !gw) return 0;
  const vn_conv2d_geometry p = one_plane(g);
  // What remains fits one plane at a time or is already f32. For a fixed input plane oc ascends,
  // and for a fixed kernel n ascends, so the order of additions holds for both gradients.
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t c = 0; c < g.c; c++) {
      const float* xp = gw ? vn_dyn_widen_row_f32(xbuf, x, (n * g.c + c) * xplane, xplane, x_dtype) : nullptr;
      for (int64_t oc = 0; oc < g.oc; oc++) {
        const float* wp = gi ? vn_dyn_widen_row_f32(wbuf, w, (oc * g.c + c) * kplane, kplane, w_dtype) : nullptr;
        vn_conv2d_backward_contig_f32(p, go + (n * g.oc + oc) * plane, xp, wp,
                                      gi ? gi + (n * g.c + c) * xplane : nullptr,
                                      gw ? gw + (oc * g.c + c) * kplane : nullptr);
      }
    }
  return 0;
}

// Used when a kernel plane exceeds the weight buffer: no weight is stored widened, at the cost of
// converting it again for each output position.
void vn_conv2d_grad_input_widen_each(const vn_conv2d_geometry& g, const void* w, const float* go, float* gi,
                                     int64_t w_dtype) {
  const int64_t kplane = g.kh * g.kw, size = vn_tensor_dtype_size(w_dtype);
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t c = 0; c < g.c; c++)
      for (int64_t oc = 0; oc < g.oc; oc++)
        vn_conv2d_plane_grad_f32acc(g, static_cast<const char*>(w) + (oc * g.c + c) * kplane * size,
                                    go + (n * g.oc + oc) * g.oh * g.ow, gi + (n * g.c + c) * g.h * g.w, w_dtype, VN_F32,
                                    true);
}

// Requires g.w <= chunk, otherwise rows_per is 0 and the band loop would not advance. A chunk of
// 1000 with rows of 300 gives bands of 3 rows, so a height of 8 splits into 3, 3 and 2.
void vn_conv2d_grad_weight_row_chunks(const vn_conv2d_geometry& g, const void* x, const float* go, float* gw,
                                      int64_t x_dtype, float* scratch, int64_t chunk) {
  const int64_t rows_per = chunk / g.w;
  vn_conv2d_geometry band = one_plane(g);
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t c = 0; c < g.c; c++)
      for (int64_t t = 0; t < g.h; t += rows_per) {
        band.h = min64(rows_per, g.h - t);
        const float* rows = vn_dyn_widen_row_f32(scratch, x, ((n * g.c + c) * g.h + t) * g.w, band.h * g.w, x_dtype);
        // The band keeps the full output height, and t tells the kernel where its rows sit in the
        // plane. At stride 1, ascending bands mean ascending oh for each weight.
        for (int64_t oc = 0; oc < g.oc; oc++)
          vn_conv2d_grad_weight_f32(band, go + (n * g.oc + oc) * g.oh * g.ow, rows, gw + (oc * g.c + c) * g.kh * g.kw,
                                    t);
      }
}

// Widens up to chunk values of one input row and uses them for every output channel before moving
// on. Looping oh outside x0 keeps each weight's terms in ascending (oh, ow).
void vn_conv2d_grad_weight_strided_chunks(const vn_conv2d_geometry& g, const void* x, const float* go, float* gw,
                                          int64_t x_dtype, float* scratch, int64_t chunk) {
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t c = 0; c < g.c; c++)
      for (int64_t kh = 0; kh < g.kh; kh++)
        for (int64_t oh = 0; oh < g.oh; oh++) {
          const int64_t ih = oh * g.stride + kh - g.pad;
          if (ih < 0 || ih >= g.h) continue;
          for (int64_t x0 = 0; x0 < g.w; x0 += chunk) {
            const int64_t len = min64(chunk, g.w - x0);
            const float* piece = vn_dyn_widen_row_f32(scratch, x, ((n * g.c + c) * g.h + ih) * g.w + x0, len, x_dtype);
            for (int64_t oc = 0; oc < g.oc; oc++) {
              const float* gr = go + ((n * g.oc + oc) * g.oh + oh) * g.ow;
              float* wr = gw + ((oc * g.c + c) * g.kh + kh) * g.kw;
              for (int64_t kw = 0; kw < g.kw; kw++) {
                // Column ow * stride + kw - pad falls in the piece when ow * stride - lead is in
                // [0, len). With stride 2, pad 1, x0 8, kw 0 and len 8, lead is 9 and ow runs over
                // [5, 9), reading piece elements 1, 3, 5 and 7.
                const int64_t lead = g.pad + x0 - kw;
                const int64_t m0 = min64(g.ow, ceil_pos(lead, g.stride)),
                              m1 = min64(g.ow, ceil_pos(lead + len, g.stride));
                // Resuming from the stored sum makes the pieces add up as one unbroken sequence.
                float s = wr[kw];
                for (int64_t ow = m0; ow < m1; ow++) s += gr[ow] * piece[ow * g.stride - lead];
                wr[kw] = s;
              }
            }
          }
        }
}
