// AVX2 paths of the convolution kernels (this file alone is built with
// -mavx2).  Sixteen outputs per step in two eight-lane accumulators, each
// product a separate multiply and add in the scalar loops' order, so the
// bits are the scalar loops' bits.  Nothing here is inline in a header.
#include <immintrin.h>

#include <cstdint>

#include "tensor/conv2d.h"

namespace {

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

// The multiply and the add each round on their own; a fused multiply-add rounds once and could
// change the last bit against the scalar loops. The load is unaligned because p moves by single
// columns.
inline __m256 madd(__m256 acc, __m256 w, const float* p) {
  return _mm256_add_ps(acc, _mm256_mul_ps(w, _mm256_loadu_ps(p)));
}

// One block of 16 outputs of M output channels: each input load serves all
// of them.  Masked, a tap outside the row leaves a lane's sum as it is.
template <int M, bool Masked>
void block_m(const float* in, const int32_t* valid, const float* w, int64_t w_step, float* out, int64_t out_step,
             const float* bias, int64_t c, int64_t rows, int64_t width, int64_t kh, int64_t kw, int64_t row_start) {
  // The bias is the starting value of each sum and out is written only at the end, so the block
  // overwrites its outputs instead of adding to them.
  __m256 lo[M], hi[M];
  for (int i = 0; i < M; i++) lo[i] = hi[i] = _mm256_set1_ps(bias[i]);
  for (int64_t ch = 0; ch < c; ch++)
    for (int64_t r = 0; r < kh; r++) {
      const int64_t tr = row_start + r;
      // The unsigned cast turns a negative row into a huge number, so one comparison drops taps
      // above and below the tile. With row_start -1 and r 0, tr is -1 and the kernel row is
      // skipped.
      if (static_cast<uint64_t>(tr) >= static_cast<uint64_t>(rows)) continue;
      const float* p = in + (ch * rows + tr) * width;
      const float* wr = w + (ch * kh + r) * kw;
      for (int64_t q = 0; q < kw; q++) {
        __m256 keep_lo = _mm256_setzero_ps(), keep_hi = keep_lo;
        if constexpr (Masked) {
          // valid holds sixteen 32-bit lanes per kernel column. It is read only in the masked
          // instantiation, which is why the unmasked one can be handed null.
          keep_lo = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(valid + 16 * q)));
          keep_hi = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(valid + 16 * q + 8)));
        }
        for (int i = 0; i < M; i++) {
          const __m256 wv = _mm256_broadcast_ss(wr + i * w_step + q);
          const __m256 l = madd(lo[i], wv, p + q), h = madd(hi[i], wv, p + q + 8);
          // The blend picks by each mask lane's sign bit, so -1 takes the new sum and 0 keeps the
          // old one. Adding a zero product instead could turn -0 into +0, or give NaN for an
          // infinite weight. The load itself is not masked: columns q to q + 15 must be readable
          // even where the lanes are dropped.
          lo[i] = Masked ? _mm256_blendv_ps(lo[i], l, keep_lo) : l;
          hi[i] = Masked ? _mm256_blendv_ps(hi[i], h, keep_hi) : h;
        }
      }
    }
  for (int i = 0; i < M; i++) {
    _mm256_storeu_ps(out + i * out_step, lo[i]);
    _mm256_storeu_ps(out + i * out_step + 8, hi[i]);
  }
}

using block_fn = void (*)(const float*, const int32_t*, const float*, int64_t, float*, int64_t, const float*, int64_t,
                          int64_t, int64_t, int64_t, int64_t, int64_t);
// Indexed by [masked][m - 1], so m must be 1 to 4; another value would read outside the table.
constexpr block_fn kBlocks[2][4] = {{block_m<1, false>, block_m<2, false>, block_m<3, false>, block_m<4, false>},
                                    {block_m<1, true>, block_m<2, true>, block_m<3, true>, block_m<4, true>}};

// M kernel columns' running sums over the output columns [a, b) of one
// row, every term valid: the sums of eight output channels per vector.
template <int M>
void weight_run(__m256* acc, const float* gt, const float* xr, int64_t a, int64_t b) {
  __m256 s[M];
  for (int i = 0; i < M; i++) s[i] = acc[i];
  for (int64_t ow = a; ow < b; ow++) {
    const __m256 gv = _mm256_loadu_ps(gt + 8 * ow);
    for (int i = 0; i < M; i++) s[i] = _mm256_add_ps(s[i], _mm256_mul_ps(gv, _mm256_broadcast_ss(xr + ow + i)));
  }
  for (int i = 0; i < M; i++) acc[i] = s[i];
}

}  // namespace

bool vn_conv2d_grad_weight_lanes_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* x, float* gw) {
  const int64_t kk = g.kh * g.kw, per_oc = g.c * kk;
  // Both limits are tested before gw is touched, so the caller can fall back after false. At eight
  // floats per entry they allow c*kh*kw up to 1024 and ow up to 128.
  if (g.stride != 1 || 8 * per_oc > kConvPlaneScratch || 8 * g.ow > kConvWeightScratch) return false;
  alignas(32) float acc[kConvPlaneScratch];  // [c][kh][kw][8 output channels]
  alignas(32) float gt[kConvWeightScratch];  // one grad-output row, [ow][8 output channels]
  // lo and hi bound the output columns whose input column ow + kw - pad lies inside the row. With
  // pad 1, w 5, kw 3 and ow 5, kernel columns 0, 1 and 2 get [1, 5), [0, 5) and [0, 4).
  auto lo = [&](int64_t kw) { return max64(0, g.pad - kw); };
  auto hi = [&](int64_t kw) { return min64(g.ow, g.w + g.pad - kw); };
  using run_fn = void (*)(__m256*, const float*, const float*, int64_t, int64_t);
  static constexpr run_fn kRuns[4] = {weight_run<1>, weight_run<2>, weight_run<3>, weight_run<4>};
  for (int64_t oc0 = 0; oc0 < g.oc; oc0 += 8) {
    const int64_t m = min64(8, g.oc - oc0);
    // The sums start from what gw already holds, so each new term is added to it in turn, as a
    // scalar running sum would; adding a finished total afterwards would round differently. Lanes
    // from m up are zero padding for a last block of fewer than eight channels.
    for (int64_t i = 0; i < per_oc; i++)
      for (int64_t l = 0; l < 8; l++) acc[8 * i + l] = l < m ? gw[(oc0 + l) * per_oc + i] : 0.0f;
    for (int64_t n = 0; n < g.n; n++)
      for (int64_t oh = 0; oh < g.oh; oh++) {
        // Transposes one grad-output row so that the eight channels of a column lie side by side
        // and load as one vector.
        for (int64_t ow = 0; ow < g.ow; ow++)
          for (int64_t l = 0; l < 8; l++)
            gt[8 * ow + l] = l < m ? go[((n * g.oc + oc0 + l) * g.oh + oh) * g.ow + ow] : 0.0f;
        for (int64_t c = 0; c < g.c; c++)
          for (int64_t kh = 0; kh < g.kh; kh++) {
            const int64_t ih = oh + kh - g.pad;
            if (ih < 0 || ih >= g.h) continue;
            // Biased by -pad, so that xr + ow + kw is the wanted input column; the lo and hi
            // ranges keep the reads inside the row.
            const float* xr = x + ((n * g.c + c) * g.h + ih) * g.w - g.pad;
            auto* a = reinterpret_cast<__m256*>(acc + 8 * ((c * g.kh + kh) * g.kw));
            for (int64_t k0 = 0; k0 < g.kw; k0 += 4) {
              const int64_t mk = min64(4, g.kw - k0);
              // Columns where all mk kernel columns read inside the row, and
              // before and after it each column alone, in ascending ow.
              const int64_t mid0 = lo(k0), mid1 = hi(k0 + mk - 1);
              // On rows too narrow for a shared range, each kernel column runs its whole range
              // alone, still in ascending ow.
              if (mid0 >= mid1) {
                for (int64_t i = 0; i < mk; i++) kRuns[0](a + k0 + i, gt, xr + k0 + i, lo(k0 + i), hi(k0 + i));
                continue;
              }
              for (int64_t i = 0; i < mk; i++) kRuns[0](a + k0 + i, gt, xr + k0 + i, lo(k0 + i), mid0);
              // The left parts are done; a column whose left part reached
              // into the middle cannot exist (lo falls as kw grows).
              kRuns[mk - 1](a + k0, gt, xr + k0, mid0, mid1);
              for (int64_t i = 0; i < mk; i++) kRuns[0](a + k0 + i, gt, xr + k0 + i, mid1, hi(k0 + i));
            }
          }
      }
    // Only the m real lanes go back; the padding lanes have no place in gw.
    for (int64_t i = 0; i < per_oc; i++)
      for (int64_t l = 0; l < m; l++) gw[(oc0 + l) * per_oc + i] = acc[8 * i + l];
  }
  return true;
}

void vn_conv2d_forward_block_avx2_f32(const float* in, const int32_t* valid, const float* w, int64_t w_step, float* out,
                                      int64_t out_step, const float* bias, int64_t m, int64_t c, int64_t rows,
                                      int64_t width, int64_t kh, int64_t kw, int64_t row_start) {
  // A null valid selects the unmasked kernels, which treat every tap as inside the row.
  kBlocks[valid ? 1 : 0][m - 1](in, valid, w, w_step, out, out_step, bias, c, rows, width, kh, kw, row_start);
}

void vn_conv2d_forward_rows_avx2_f32(const float* in, const float* w, int64_t w_step, float* out, int64_t out_step,
                                     const float* bias, int64_t m, int64_t c, int64_t rows, int64_t width, int64_t kh,
                                     int64_t kw, int64_t row_start, int64_t count) {
  // Each step stores a full 16 outputs, hence the multiple-of-16 rule: a count of 20 would run j =
  // 0 and 16 and write 32 outputs.
  for (int64_t j = 0; j < count; j += 16)
    kBlocks[0][m - 1](in + j, nullptr, w, w_step, out + j, out_step, bias, c, rows, width, kh, kw, row_start);
}

// The vector loop has no column checks. The caller must pick v0 and v1 a multiple of 16 apart,
// with iw + pad - (kw - 1) >= 0 and iw + pad < ow for each iw between them. The index formulas
// hold for stride 1.
void vn_conv2d_grad_input_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* w, float* gi, int64_t v0,
                                   int64_t v1, int64_t a) {
  const int64_t kk = g.kh * g.kw;
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t c = 0; c < g.c; c++)
      for (int64_t ih = 0; ih < g.h; ih++) {
        const int64_t k0 = ih + g.pad + a;
        // Grad-output row oh meets this input row through kernel row k0 - oh, which must lie in
        // [0, kh). With kh 3, pad 1, a 0 and ih 0, k0 is 1 and rows 0 and 1 contribute through
        // kernel rows 1 and 0.
        const int64_t oh0 = max64(0, k0 - g.kh + 1), oh1 = min64(g.oh, k0 + 1);
        float* row = gi + ((n * g.c + c) * g.h + ih) * g.w;
        // One column at a time: ascending oc, oh, ow (ow = iw + pad - kw).
        auto scalar = [&](int64_t iw) {
          float s = row[iw];
          for (int64_t oc = 0; oc < g.oc; oc++)
            for (int64_t oh = oh0; oh < oh1; oh++) {
              const float* gr = go + ((n * g.oc + oc) * g.oh + oh) * g.ow;
              const float* wr = w + (oc * g.c + c) * kk + (k0 - oh) * g.kw;
              // Descending kw is ascending ow, and the vector loop below walks the same way, so a
              // column's bits do not depend on which loop handled it.
              for (int64_t kw = g.kw - 1; kw >= 0; kw--) {
                const int64_t ow = iw + g.pad - kw;
                if (ow >= 0 && ow < g.ow) s += wr[kw] * gr[ow];
              }
            }
          row[iw] = s;
        };
        for (int64_t iw = 0; iw < v0; iw++) scalar(iw);
        for (int64_t iw = v0; iw < v1; iw += 16) {
          __m256 lo = _mm256_loadu_ps(row + iw), hi = _mm256_loadu_ps(row + iw + 8);
          for (int64_t oc = 0; oc < g.oc; oc++)
            for (int64_t oh = oh0; oh < oh1; oh++) {
              // Already shifted by iw + pad, so gr - kw is the grad-output column for lane 0 and
              // the next 15 serve the other lanes.
              const float* gr = go + ((n * g.oc + oc) * g.oh + oh) * g.ow + iw + g.pad;
              const float* wr = w + (oc * g.c + c) * kk + (k0 - oh) * g.kw;
              for (int64_t kw = g.kw - 1; kw >= 0; kw--) {
                const __m256 wv = _mm256_broadcast_ss(wr + kw);
                lo = madd(lo, wv, gr - kw);
                hi = madd(hi, wv, gr - kw + 8);
              }
            }
          _mm256_storeu_ps(row + iw, lo);
          _mm256_storeu_ps(row + iw + 8, hi);
        }
        for (int64_t iw = v1; iw < g.w; iw++) scalar(iw);
      }
}

bool vn_conv2d_grad_input_blocks_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* w, float* gi) {
  constexpr int64_t kMaxKw = 32;
  // Sixteen lanes with kw taps each touch 16 + kw - 1 distinct columns, the width of a strip. Two
  // edge blocks need oc*kh strips each: with a 3x3 kernel a strip is 18 wide and up to 75 output
  // channels fit.
  const int64_t strip = 15 + g.kw, last = g.w - 16, kk = g.kh * g.kw;
  if (g.w < 16 || g.kw > kMaxKw || 2 * g.oc * g.kh * strip > kConvPlaneScratch) return false;
  // A block is interior when every term of every lane reads inside the rows.
  auto interior = [&](int64_t t0) { return t0 + g.pad - (g.kw - 1) >= 0 && t0 + 15 + g.pad < g.ow; };
  // Blocks between the first and the last read go directly and have no edge copy, so one that is
  // not interior rules out the whole method, before anything is written.
  for (int64_t t0 = 16; t0 < last; t0 += 16)
    if (!interior(t0)) return false;
  // The edge blocks: the first, and the last (which may overlap the one
  // before it; lanes already done keep their sums).
  const int64_t starts[2] = {0, last};
  // First column that the earlier blocks leave undone. For w 40 the blocks start at 0, 16 and 24,
  // so this is 32, and the last block may add only to columns 32 to 39.
  const int64_t done_before_last = last % 16 == 0 ? last : (last / 16 + 1) * 16;
  bool edge[2];
  int32_t valid[2][16 * kMaxKw];
  for (int e = 0; e < 2; e++) {
    // An overlapping last block needs the mask even when all its reads are inside, or columns 24
    // to 31 in that example would receive their terms twice.
    edge[e] = !interior(starts[e]) || (e == 1 && done_before_last > last);
    for (int64_t q = 0; q < g.kw; q++)
      for (int64_t j = 0; j < 16; j++) {
        const int64_t ow = starts[e] + j + g.pad - q;
        const bool fresh = e == 0 || starts[e] + j >= done_before_last || last == 0;
        valid[e][16 * q + j] = ow >= 0 && ow < g.ow && fresh ? -1 : 0;
      }
  }
  float strips[kConvPlaneScratch];
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t ih = 0; ih < g.h; ih++) {
      const int64_t k0 = ih + g.pad;
      const int64_t oh0 = max64(0, k0 - g.kh + 1), oh1 = min64(g.oh, k0 + 1);
      // The strips do not depend on the input channel, so they are filled once per batch item and
      // input row and reused for every c below.
      for (int e = 0; e < 2; e++) {
        if (!edge[e]) continue;
        float* s = strips + e * g.oc * g.kh * strip;
        for (int64_t oc = 0; oc < g.oc; oc++)
          for (int64_t oh = oh0; oh < oh1; oh++)
            for (int64_t j = 0; j < strip; j++) {
              const int64_t ow = starts[e] + g.pad - (g.kw - 1) + j;
              // The zeros only make the full-width loads possible; the mask keeps their products
              // out of the sums.
              s[(oc * g.kh + oh - oh0) * strip + j] =
                  ow >= 0 && ow < g.ow ? go[((n * g.oc + oc) * g.oh + oh) * g.ow + ow] : 0.0f;
            }
      }
      for (int64_t c = 0; c < g.c; c++) {
        float* row = gi + ((n * g.c + c) * g.h + ih) * g.w;
        // Steps by 16 and clamps to the last start, leaving through the break once that block is
        // stored. With w 16 the first block is also the last and runs once, as edge 0.
        for (int64_t t0 = 0;; t0 = min64(t0 + 16, last)) {
          const int e = t0 == 0 ? 0 : t0 == last ? 1 : -1;
          const bool masked = e >= 0 && edge[e];
          const float* s = masked ? strips + e * g.oc * g.kh * strip : nullptr;
          // Loaded after the previous block's store, so overlapped lanes start from their finished
          // sums and the mask hands them back unchanged.
          __m256 lo = _mm256_loadu_ps(row + t0), hi = _mm256_loadu_ps(row + t0 + 8);
          for (int64_t oc = 0; oc < g.oc; oc++)
            for (int64_t oh = oh0; oh < oh1; oh++) {
              const float* wr = w + (oc * g.c + c) * kk + (k0 - oh) * g.kw;
              // Strip index kw - 1 is column t0 + pad, so gr - q means the same column whether it
              // points into the copy or into go.
              const float* gr = masked ? s + (oc * g.kh + oh - oh0) * strip + (g.kw - 1)
                                       : go + ((n * g.oc + oc) * g.oh + oh) * g.ow + t0 + g.pad;
              for (int64_t q = g.kw - 1; q >= 0; q--) {
                const __m256 wv = _mm256_broadcast_ss(wr + q);
                if (!masked) {
                  lo = madd(lo, wv, gr - q);
                  hi = madd(hi, wv, gr - q + 8);
                  continue;
                }
                const __m256 keep_lo =
                    _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(valid[e] + 16 * q)));
                const __m256 keep_hi =
                    _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(valid[e] + 16 * q + 8)));
                lo = _mm256_blendv_ps(lo, madd(lo, wv, gr - q), keep_lo);
                hi = _mm256_blendv_ps(hi, madd(hi, wv, gr - q + 8), keep_hi);
              }
            }
          _mm256_storeu_ps(row + t0, lo);
          _mm256_storeu_ps(row + t0 + 8, hi);
          if (t0 == last) break;
        }
      }
    }
  return true;
}
