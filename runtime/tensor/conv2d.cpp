// Convolution on contiguous f32 and f64 NCHW buffers: forward with an
// optional bias and the three gradients.  Every result is fixed by one order
// of additions (forward: bias, then c, kh, kw; grad-input: ascending oc, oh,
// ow; grad-weight and grad-bias: ascending n, oh, ow), which the vector
// paths keep, so the bits never depend on the path.
#include "tensor/conv2d.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int64_t kMax = INT64_MAX;

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

vn_conv2d_geometry geometry_of(int64_t n, int64_t c, int64_t h, int64_t w, int64_t oc, int64_t kh, int64_t kw,
                               int64_t pad, int64_t stride, int64_t oh, int64_t ow) {
  return {n, c, h, w, oc, kh, kw, pad, stride, oh, ow};
}

// The scalar rule of one output row, in T (f32 or f64).
template <typename T>
void forward_row(const T* tile, const T* w, T* out, T bias, int64_t c, int64_t rows, int64_t width, int64_t kh,
                 int64_t kw, int64_t row_start, int64_t col_off, int64_t stride, int64_t first, int64_t end) {
  for (int64_t t = first; t < end; t++) {
    // The sum starts from the bias instead of adding it last, since another order could round
    // differently.
    T s = bias;
    // Input column under kernel column 0, negative inside the left padding: with stride 2 and
    // col_off 1, output 3 starts at column 5 and output 0 at column -1.
    const int64_t col0 = stride * t - col_off;
    for (int64_t ch = 0; ch < c; ch++)
      for (int64_t i = 0; i < kh; i++) {
        const int64_t r = row_start + i;
        // As unsigned, a negative row becomes huge, so one comparison covers both ends. Outside
        // taps are skipped, not added as zeros: zero times an infinite weight would turn the sum
        // into NaN.
        if (static_cast<uint64_t>(r) >= static_cast<uint64_t>(rows)) continue;
        const T* in = tile + (ch * rows + r) * width;
        const T* wr = w + (ch * kh + i) * kw;
        for (int64_t j = 0; j < kw; j++) {
          const int64_t col = col0 + j;
          if (static_cast<uint64_t>(col) >= static_cast<uint64_t>(width)) continue;
          s += in[col] * wr[j];
        }
      }
    out[t] = s;
  }
}

// Treats the whole input item as the tile. The starting row is oh * stride - pad, so with pad 1
// the first output row starts at -1 and its first kernel row is skipped.
template <typename T>
void forward_scalar(const vn_conv2d_geometry& g, const T* x, const T* w, const T* bias, T* out) {
  const int64_t chw = g.c * g.h * g.w, ckk = g.c * g.kh * g.kw;
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t oc = 0; oc < g.oc; oc++)
      for (int64_t oh = 0; oh < g.oh; oh++)
        forward_row<T>(x + n * chw, w + oc * ckk, out + ((n * g.oc + oc) * g.oh + oh) * g.ow, bias ? bias[oc] : T(0),
                       g.c, g.h, g.w, g.kh, g.kw, oh * g.stride - g.pad, g.pad, g.stride, 0, g.ow);
}

// The direct backward loops: every gradient given is added to.
template <typename T>
void backward_direct(const vn_conv2d_geometry& g, const T* go, const T* x, const T* w, T* gi, T* gw, T* gb) {
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t oc = 0; oc < g.oc; oc++)
      for (int64_t oh = 0; oh < g.oh; oh++)
        for (int64_t ow = 0; ow < g.ow; ow++) {
          const T gv = go[((n * g.oc + oc) * g.oh + oh) * g.ow + ow];
          if (gb) gb[oc] += gv;
          // With only the bias gradient wanted, the tap loops have nothing to do.
          if (!gi && !gw) continue;
          for (int64_t c = 0; c < g.c; c++)
            for (int64_t kh = 0; kh < g.kh; kh++) {
              // The same mapping as the forward pass: each output sends its gradient back to
              // exactly the inputs and weights it was computed from.
              const int64_t ih = oh * g.stride + kh - g.pad;
              if (ih < 0 || ih >= g.h) continue;
              for (int64_t kw = 0; kw < g.kw; kw++) {
                const int64_t iw = ow * g.stride + kw - g.pad;
                if (iw < 0 || iw >= g.w) continue;
                const int64_t xi = ((n * g.c + c) * g.h + ih) * g.w + iw;
                const int64_t wi = ((oc * g.c + c) * g.kh + kh) * g.kw + kw;
                if (gw) gw[wi] += gv * x[xi];
                if (gi) gi[xi] += gv * w[wi];
              }
            }
        }
}

// Fills g only when the sizes pass, with the byte limits taken for elements of type T.
template <typename T>
bool checked_geometry(vn_conv2d_geometry* g, int64_t n, int64_t c, int64_t h, int64_t w, int64_t oc, int64_t kh,
                      int64_t kw, int64_t pad, int64_t stride) {
  int64_t oh = 0, ow = 0;
  if (!vn_conv2d_output_size(n, c, h, w, oc, kh, kw, pad, stride, &oh, &ow, sizeof(T))) return false;
  *g = geometry_of(n, c, h, w, oc, kh, kw, pad, stride, oh, ow);
  return true;
}

template <typename T>
int64_t backward_checked(const T* go, const T* x, const T* w, T* gi, T* gw, T* gb, int64_t n, int64_t c, int64_t h,
                         int64_t wd, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride,
                         int32_t accumulate, bool vector) {
  vn_conv2d_geometry g;
  // The weight gradient needs x and the input gradient needs w; either may be null when its
  // gradient is not asked for.
  if (!go || (gw && !x) || (gi && !w) || !checked_geometry<T>(&g, n, c, h, wd, oc, kh, kw, pad, stride)) return -1;
  // accumulate governs gi alone: gw and gb are added to whatever its value, so their starting
  // contents count. Clearing comes before the choice of path, so both paths add to the same start.
  if (gi && accumulate == 0) std::memset(gi, 0, static_cast<size_t>(g.n * g.c * g.h * g.w) * sizeof(T));
  // Compiled for f32 only, as the vector routine takes float pointers. When it returns false it
  // has written nothing, and the direct loops can still do all the work.
  if constexpr (sizeof(T) == 4)
    if (vector && x && w && g.stride == 1 && g.ow >= 16 && vn_conv2d_backward_avx2_f32(g, go, x, w, gi, gw, gb))
      return 0;
  backward_direct<T>(g, go, x, w, gi, gw, gb);
  return 0;
}

// The weight gradient of three adjacent kernel columns kw, kw + 1, kw + 2 of
// one (oc, c, kh), sharing each grad-output row: lo[i], hi[i] bound the
// output columns that read inside the row for column kw + i.
void grad_weight_cols3(const vn_conv2d_geometry& g, const float* go, const float* x, float* gw3, int64_t oc, int64_t c,
                       int64_t kh, int64_t a, int64_t oh0, int64_t oh1, int64_t kw, const int64_t lo[3],
                       const int64_t hi[3]) {
  // The sums continue from the stored gradients, so that the additions run in the same sequence as
  // in backward_direct.
  float s0 = gw3[0], s1 = gw3[1], s2 = gw3[2];
  // xr[ow + i] is the input under kernel column kw + i. With pad 1 and kw 0 the shift is -1, so xr
  // itself points before the row and is only read from ow + i = 1 on.
  const int64_t shift = kw - g.pad;
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t oh = oh0; oh < oh1; oh++) {
      const float* gr = go + ((n * g.oc + oc) * g.oh + oh) * g.ow;
      // Row 0 of x stands for input row a, hence the subtraction; the caller's oh0 and oh1 keep
      // the index inside the g.h rows.
      const float* xr = x + ((n * g.c + c) * g.h + (oh + kh - g.pad - a)) * g.w + shift;
      // Left: only the later columns read inside the row.
      for (int64_t ow = lo[2]; ow < lo[0]; ow++) {
        if (ow >= lo[1] && ow < hi[1]) s1 += gr[ow] * xr[ow + 1];
        if (ow < hi[2]) s2 += gr[ow] * xr[ow + 2];
      }
      // All three columns are inside here. For input width 5, a 3-wide kernel and pad 1, lo is {1,
      // 0, 0} and hi is {5, 5, 4}: output 0 falls to the left loop, 1 to 3 to this one and 4 to
      // the right. Each sum still sees ow ascending.
      for (int64_t ow = lo[0]; ow < hi[2]; ow++) {
        const float gv = gr[ow];
        s0 += gv * xr[ow];
        s1 += gv * xr[ow + 1];
        s2 += gv * xr[ow + 2];
      }
      // Right: only the earlier columns.
      for (int64_t ow = hi[2]; ow < hi[0]; ow++) {
        if (ow >= lo[0]) s0 += gr[ow] * xr[ow];
        if (ow >= lo[1] && ow < hi[1]) s1 += gr[ow] * xr[ow + 1];
      }
    }
  gw3[0] = s0;
  gw3[1] = s1;
  gw3[2] = s2;
}

// Whole output rows in vector blocks of 16 (the last one overlapping) at
// stride 1.  Only the first and the last block may reach past the input
// row; they read zero-filled copies of the row's ends, made once per output
// row for all output channels, and skip the outside taps lane by lane.
constexpr int64_t kMaxBlockKw = 32;

struct row_blocks {
  int64_t last;                        // start of the last block
  bool edge[2];                        // first, last block reach past the row
  int64_t strip;                       // columns of an edge copy
  int32_t valid[2][16 * kMaxBlockKw];  // per edge block: lanes inside, per kernel column
};

// Whether the 16 outputs from t0 read only real columns. With width 32, pad 1 and a 3-wide kernel,
// the block at 16 reaches column 16 - 1 + 15 + 2 = 32, one past the end.
bool inside_row(const vn_conv2d_geometry& g, int64_t t0) { return t0 >= g.pad && t0 - g.pad + 15 + g.kw - 1 < g.w; }

// Says whether the block form can be used and fills b; on false, b may be partly filled and must
// not be used.
bool plan_blocks(const vn_conv2d_geometry& g, row_blocks* b) {
  if (g.ow < 16 || g.kw > kMaxBlockKw) return false;
  // For 40 outputs the blocks start at 0, 16 and 24. Outputs 24 to 31 are computed twice, which is
  // harmless because each is computed afresh, not added to.
  b->last = g.ow - 16;
  // Sixteen neighbouring outputs with kw taps touch 16 + kw - 1 columns, 18 for a 3-wide kernel.
  b->strip = 15 + g.kw;
  // Both edge copies, each with up to kh rows per channel, must fit the scratch array in
  // forward_blocks.
  if (2 * g.c * g.kh * b->strip > kConvPlaneScratch) return false;
  // Blocks between the first and last read the input directly without a lane mask, so one that
  // reaches outside, as wide padding can cause, rules out this form.
  for (int64_t t0 = 16; t0 < b->last; t0 += 16)
    if (!inside_row(g, t0)) return false;
  const int64_t starts[2] = {0, b->last};
  for (int e = 0; e < 2; e++) {
    b->edge[e] = !inside_row(g, starts[e]);
    for (int64_t q = 0; q < g.kw; q++)
      for (int64_t j = 0; j < 16; j++) {
        // With pad 1, kernel column 0 in lane 0 of the first block reads column -1 and gets 0;
        // lanes that read inside get -1, all bits set.
        const int64_t col = starts[e] - g.pad + q + j;
        b->valid[e][16 * q + j] = col >= 0 && col < g.w ? -1 : 0;
      }
  }
  return true;
}

void forward_blocks(const vn_conv2d_geometry& g, const row_blocks& b, const float* x, const float* w, const float* bias,
                    float* out) {
  float strips[kConvPlaneScratch];
  const int64_t chw = g.c * g.h * g.w, ckk = g.c * g.kh * g.kw, plane = g.oh * g.ow;
  const int64_t starts[2] = {0, b.last};
  for (int64_t n = 0; n < g.n; n++) {
    const float* item = x + n * chw;
    for (int64_t oh = 0; oh < g.oh; oh++) {
      // Clips the kernel's rows to the input. With pad 1 and 3 kernel rows, output row 0 has rs =
      // -1, r0 = 0, r1 = 2 and rows = 2. Padding taller than the kernel can leave no rows, which
      // the clamp turns into 0.
      const int64_t rs = oh - g.pad, r0 = max64(0, rs), r1 = min64(g.h, rs + g.kh), rows = max64(0, r1 - r0);
      for (int e = 0; e < 2; e++) {
        if (!b.edge[e]) continue;
        float* s = strips + e * g.c * g.kh * b.strip;
        for (int64_t c = 0; c < g.c; c++)
          for (int64_t r = r0; r < r1; r++)
            for (int64_t j = 0; j < b.strip; j++) {
              const int64_t col = starts[e] - g.pad + j;
              // Rows are packed by the clipped count, so the block call must get rows, not kh, as
              // the height, and rs - r0 as the starting row. The zeros only fill the lanes; valid
              // is what excludes them.
              s[(c * rows + r - r0) * b.strip + j] = col >= 0 && col < g.w ? item[(c * g.h + r) * g.w + col] : 0.0f;
            }
      }
      for (int64_t oc0 = 0; oc0 < g.oc; oc0 += 4) {
        // The last group may have fewer than four output channels.
        const int64_t m = min64(4, g.oc - oc0);
        float bv[4] = {};
        for (int64_t i = 0; i < m; i++) bv[i] = bias ? bias[oc0 + i] : 0.0f;
        float* o = out + (n * g.oc + oc0) * plane + oh * g.ow;
        for (int64_t t0 = 0;; t0 = min64(t0 + 16, b.last)) {
          // With exactly 16 outputs the first block is also the last: e is 0, and both entries
          // describe the same start, so either would do.
          const int e = t0 == 0 ? 0 : t0 == b.last ? 1 : -1;
          if (e >= 0 && b.edge[e])
            vn_conv2d_forward_block_avx2_f32(strips + e * g.c * g.kh * b.strip, b.valid[e], w + oc0 * ckk, ckk, o + t0,
                                             plane, bv, m, g.c, rows, b.strip, g.kh, g.kw, rs - r0);
          else
            vn_conv2d_forward_block_avx2_f32(item + t0 - g.pad, nullptr, w + oc0 * ckk, ckk, o + t0, plane, bv, m, g.c,
                                             g.h, g.w, g.kh, g.kw, rs);
          // Tested at the end because min64 holds t0 at b.last, so a condition on t0 < g.ow would
          // never end the loop.
          if (t0 == b.last) break;
        }
      }
    }
  }
}

}  // namespace

// Tells whether four sizes multiply to a byte count that fits int64_t. Zero and negative sizes
// fail too, so empty shapes are refused.
bool vn_shape4_bytes_ok(int64_t a, int64_t b, int64_t c, int64_t d, int64_t elem_size) {
  if (elem_size <= 0) return false;
  const int64_t m = kMax / elem_size;
  const int64_t f[4] = {a, b, c, d};
  int64_t p = 1;
  for (int64_t x : f) {
    // p * x <= m, tested by division so that nothing overflows.
    if (x <= 0 || x > m / p) return false;
    // p stays between 1 and m, so the next division is defined and this product cannot overflow.
    p *= x;
  }
  return true;
}

int vn_conv2d_output_size(int64_t n, int64_t c, int64_t h, int64_t w, int64_t oc, int64_t kh, int64_t kw, int64_t pad,
                          int64_t stride, int64_t* oh, int64_t* ow, int64_t elem_size) {
  // The bound on pad comes before h + 2 * pad is formed, so the sum cannot overflow. Height 5,
  // kernel 3, pad 1 and stride 2 give (5 + 2 - 3) / 2 + 1 = 3 rows. *oh may already be written
  // when a later check returns 0.
  if (h <= 0 || kh <= 0 || pad < 0 || stride <= 0 || pad > (kMax - h) / 2 || h + 2 * pad < kh) return 0;
  *oh = (h + 2 * pad - kh) / stride + 1;
  if (w <= 0 || kw <= 0 || pad > (kMax - w) / 2 || w + 2 * pad < kw) return 0;
  *ow = (w + 2 * pad - kw) / stride + 1;
  return vn_shape4_bytes_ok(n, c, h, w, elem_size) && vn_shape4_bytes_ok(oc, c, kh, kw, elem_size) &&
                 vn_shape4_bytes_ok(n, oc, *oh, *ow, elem_size)
             ? 1
             : 0;
}

void vn_conv2d_forward_row_f32(const float* tile, const float* w, float* out, float bias, int64_t c, int64_t rows,
                               int64_t width, int64_t kh, int64_t kw, int64_t row_start, int64_t col_off,
                               int64_t stride, int64_t first, int64_t end) {
  forward_row<float>(tile, w, out, bias, c, rows, width, kh, kw, row_start, col_off, stride, first, end);
}

int64_t vn_conv2d_forward_f32(const float* x, const float* w, const float* bias, float* out, int64_t n, int64_t c,
                              int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride) {
  vn_conv2d_geometry g;
  if (!x || !w || !out || !checked_geometry<float>(&g, n, c, h, wd, oc, kh, kw, pad, stride)) return -1;
  // Vector columns: the outputs whose whole window lies inside the row.
  int64_t v = g.stride == 1 ? g.w - g.kw + 1 : 0;
  // The accepted geometry has already bounded these products, so the byte counts do not overflow.
  const int64_t out_bytes = 4 * g.n * g.oc * g.oh * g.ow;
  // An output sharing memory with an input or the bias goes to the scalar loops, since grouped
  // writes could change values that are still to be read.
  if (v < 16 || !vn_simd_avx2() || vn_tensor_regions_overlap(out, out_bytes, x, 4 * g.n * g.c * g.h * g.w) ||
      vn_tensor_regions_overlap(out, out_bytes, w, 4 * g.oc * g.c * g.kh * g.kw) ||
      (bias && vn_tensor_regions_overlap(out, out_bytes, bias, 4 * g.oc)))
    v = 0;
  // Only whole groups of 16 go to the vector rows: width 40 and a 3-wide kernel give 38 columns,
  // cut to 32.
  v -= v % 16;
  row_blocks blocks;
  // The block form is tried first; if its plan fails, the code below combines vector middles with
  // scalar ends.
  if (v > 0 && plan_blocks(g, &blocks)) {
    forward_blocks(g, blocks, x, w, bias, out);
    return 0;
  }
  if (v == 0) {
    forward_scalar<float>(g, x, w, bias, out);
    return 0;
  }
  const int64_t chw = g.c * g.h * g.w, ckk = g.c * g.kh * g.kw, plane = g.oh * g.ow;
  // Four output channels at a time share each input load.
  constexpr int64_t kBlock = 4;
  for (int64_t in = 0; in < g.n; in++) {
    const float* item = x + in * chw;
    for (int64_t oc0 = 0; oc0 < g.oc; oc0 += kBlock) {
      const int64_t m = min64(kBlock, g.oc - oc0);
      float b[kBlock] = {};
      for (int64_t i = 0; i < m; i++) b[i] = bias ? bias[oc0 + i] : 0.0f;
      float* o0 = out + (in * g.oc + oc0) * plane;
      for (int64_t oh = 0; oh < g.oh; oh++) {
        const int64_t rs = oh - g.pad;
        for (int64_t i = 0; i < m; i++) {
          float* row = o0 + i * plane + oh * g.ow;
          const float* wi = w + (oc0 + i) * ckk;
          // Outputs before pad read left padding, and those from pad + v on are the remainder and
          // right edge. With v = 32, pad 1 and 40 outputs, the scalar rule does 0 and 33 to 39 and
          // the vector rows 1 to 32.
          forward_row<float>(item, wi, row, b[i], g.c, g.h, g.w, g.kh, g.kw, rs, g.pad, 1, 0, g.pad);
          forward_row<float>(item, wi, row, b[i], g.c, g.h, g.w, g.kh, g.kw, rs, g.pad, 1, g.pad + v, g.ow);
        }
        vn_conv2d_forward_rows_avx2_f32(item, w + oc0 * ckk, ckk, o0 + oh * g.ow + g.pad, plane, b, m, g.c, g.h, g.w,
                                        g.kh, g.kw, rs, v);
      }
    }
  }
  return 0;
}

int64_t vn_conv2d_forward_f64(const double* x, const double* w, const double* bias, double* out, int64_t n, int64_t c,
                              int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride) {
  vn_conv2d_geometry g;
  if (!x || !w || !out || !checked_geometry<double>(&g, n, c, h, wd, oc, kh, kw, pad, stride)) return -1;
  // f64 has no vector path here, so overlap needs no test to choose one.
  forward_scalar<double>(g, x, w, bias, out);
  return 0;
}

int64_t vn_conv2d_backward_f32(const float* go, const float* x, const float* w, float* gi, float* gw, float* gb,
                               int64_t n, int64_t c, int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw,
                               int64_t pad, int64_t stride, int32_t accumulate) {
  return backward_checked<float>(go, x, w, gi, gw, gb, n, c, h, wd, oc, kh, kw, pad, stride, accumulate, true);
}

int64_t vn_conv2d_backward_f64(const double* go, const double* x, const double* w, double* gi, double* gw, double* gb,
                               int64_t n, int64_t c, int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw,
                               int64_t pad, int64_t stride, int32_t accumulate) {
  return backward_checked<double>(go, x, w, gi, gw, gb, n, c, h, wd, oc, kh, kw, pad, stride, accumulate, false);
}

// Takes a geometry that must already be valid, checks no pointers and does not clear gi, so the
// caller prepares the buffers.
void vn_conv2d_backward_contig_f32(const vn_conv2d_geometry& g, const float* go, const float* x, const float* w,
                                   float* gi, float* gw) {
  if (g.stride == 1 && g.ow >= 16 && vn_conv2d_backward_avx2_f32(g, go, x, w, gi, gw, nullptr)) return;
  backward_direct<float>(g, go, x, w, gi, gw, nullptr);
}

bool vn_conv2d_buffers_disjoint(const vn_conv2d_geometry& g, const float* go, const float* x, const float* w,
                                const float* gi, const float* gw, const float* gb) {
  struct region {
    const void* p;
    int64_t bytes;
  };
  const int64_t xs = 4 * g.n * g.c * g.h * g.w, ws = 4 * g.oc * g.c * g.kh * g.kw;
  // The order matters: read-only buffers come first, so the loop below compares written ones with
  // them and with each other, but never two read-only ones, which may overlap.
  const region all[6] = {{go, 4 * g.n * g.oc * g.oh * g.ow}, {x, xs}, {w, ws}, {gi, xs}, {gw, ws}, {gb, 4 * g.oc}};
  // Each written buffer (3: gi, 4: gw, 5: gb) against every buffer before it.
  for (int wr = 3; wr < 6; wr++) {
    if (!all[wr].p) continue;
    for (int other = 0; other < wr; other++)
      if (all[other].p && vn_tensor_regions_overlap(all[wr].p, all[wr].bytes, all[other].p, all[other].bytes))
        return false;
  }
  return true;
}

bool vn_conv2d_backward_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* x, const float* w,
                                 float* gi, float* gw, float* gb) {
  // Input columns that every kernel column reaches from a real output. For width 32, a 3-wide
  // kernel, pad 1 and 32 outputs, that is 1 to 30, so count is 30.
  const int64_t first = max64(0, g.kw - 1 - g.pad), end = min64(g.w, g.ow - g.pad), count = end - first;
  // The column count matters only for gi. A call with gb alone returns false and is left to the
  // direct loops.
  const bool applies = gi ? count >= 16 : gw != nullptr;
  // Every refusal happens before the first write, so a caller can fall back without adding
  // anything twice.
  if (!applies || !vn_simd_avx2() || !vn_conv2d_buffers_disjoint(g, go, x, w, gi, gw, gb)) return false;
  // If the block routine declines, the other gets a column range cut to a multiple of 16: from 1
  // to 31 with count 30, the end becomes 31 - 14 = 17.
  if (gi && !vn_conv2d_grad_input_blocks_avx2_f32(g, go, w, gi))
    vn_conv2d_grad_input_avx2_f32(g, go, w, gi, first, end - count % 16, 0);
  if (gw && !vn_conv2d_grad_weight_lanes_avx2_f32(g, go, x, gw)) vn_conv2d_grad_weight_f32(g, go, x, gw, 0);
  if (gb) {
    const int64_t plane = g.oh * g.ow;
    for (int64_t oc = 0; oc < g.oc; oc++) {
      // Starting from gb[oc] and walking each plane in memory order repeats the direct loops'
      // additions; a separate subtotal could round differently.
      float s = gb[oc];
      for (int64_t n = 0; n < g.n; n++) {
        const float* p = go + (n * g.oc + oc) * plane;
        for (int64_t i = 0; i < plane; i++) s += p[i];
      }
      gb[oc] = s;
    }
  }
  return true;
}

void vn_conv2d_grad_weight_f32(const vn_conv2d_geometry& g, const float* go, const float* x, float* gw, int64_t a) {
  for (int64_t oc = 0; oc < g.oc; oc++)
    for (int64_t c = 0; c < g.c; c++)
      for (int64_t kh = 0; kh < g.kh; kh++) {
        // Output rows whose input row oh + kh - pad - a lies in 0 to g.h - 1. With a = 0, pad 1
        // and kernel row 0, output row 0 would read row -1, so oh0 is 1.
        const int64_t oh0 = max64(0, g.pad + a - kh), oh1 = min64(g.oh, g.h + a + g.pad - kh);
        if (oh0 >= oh1) continue;
        float* wrow = gw + ((oc * g.c + c) * g.kh + kh) * g.kw;
        auto lo = [&](int64_t kw) { return max64(0, g.pad - kw); };
        auto hi = [&](int64_t kw) { return min64(g.ow, g.w + g.pad - kw); };
        int64_t kw = 0;
        while (kw < g.kw) {
          // Three columns go together only if some output column serves all of them; the split
          // into left, middle and right relies on that. A 5-wide kernel with wide enough rows does
          // columns 0 to 2 at once, then 3 and 4 singly.
          if (g.kw - kw >= 3 && lo(kw) < hi(kw + 2)) {
            const int64_t l[3] = {lo(kw), lo(kw + 1), lo(kw + 2)}, h[3] = {hi(kw), hi(kw + 1), hi(kw + 2)};
            grad_weight_cols3(g, go, x, wrow + kw, oc, c, kh, a, oh0, oh1, kw, l, h);
            kw += 3;
            continue;
          }
          const int64_t ow0 = lo(kw), ow1 = hi(kw);
          float s = wrow[kw];
          for (int64_t n = 0; n < g.n; n++)
            for (int64_t oh = oh0; oh < oh1; oh++) {
              const float* gr = go + ((n * g.oc + oc) * g.oh + oh) * g.ow;
              const float* xr = x + ((n * g.c + c) * g.h + (oh + kh - g.pad - a)) * g.w + kw - g.pad;
              // If padding leaves this column no inputs, the range is empty and the stored
              // gradient is written back unchanged.
              for (int64_t ow = ow0; ow < ow1; ow++) s += gr[ow] * xr[ow];
            }
          wrow[kw] = s;
          kw++;
        }
      }
}
