// Int8 on AVX-VNNI: the canonical worker on the 4-way byte dot product, and
// the workers of the interleaved form, where one broadcast activation quad
// meets the same quad of eight weight rows in one 32-byte load.
#include <immintrin.h>

#include <algorithm>

#include "tensor/quant.h"

namespace {

// Sums four unsigned-by-signed byte products straight into each 32-bit lane, without the 16-bit
// step of the AVX2 form. aw must hold magnitudes.
inline __m256i block_lanes(__m256i aw, __m256i sx) { return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), aw, sx); }

#include "tensor/int8_tiles.inc"

// Outputs [j0, j0 + 32) of `rows` (1 or 2) consecutive input rows from
// `row`, a group of eight outputs at a time.
void interleaved_tile(const vn_int8_linear_job& job, int64_t row, int rows, int64_t j0) {
  const auto* groups = static_cast<const vn_int8_interleaved_group*>(job.w);
  const int64_t end = std::min(j0 + kTileOutputs, job.n);
  // j0 is a multiple of 32 and n of 8, so both divisions are exact. With n = 40 the second tile
  // covers group 4 alone.
  for (int64_t g = j0 / 8; g < end / 8; g++) {
    __m256d acc[2][2];
    for (int r = 0; r < rows; r++) {
      acc[r][0] = _mm256_cvtps_pd(_mm_loadu_ps(job.bias + 8 * g));
      acc[r][1] = _mm256_cvtps_pd(_mm_loadu_ps(job.bias + 8 * g + 4));
    }
    for (int64_t b = 0; b < job.b; b++) {
      const vn_int8_interleaved_group& rec = groups[g * job.b + b];
      __m256i dots[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
      for (int t = 0; t < 8; t++) {
        const __m256i wq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rec.q + 32 * t));
        // The first dot operand is unsigned, so the weight's sign moves onto the activation: w =
        // -3 and x = 5 become 3 times -5, still -15.
        const __m256i aw = _mm256_abs_epi8(wq);
        for (int r = 0; r < rows; r++) {
          int32_t quad;
          std::memcpy(&quad, job.x[(row + r) * job.b + b].q + 4 * t, 4);
          // The broadcast puts the same four activations against each weight row's quad, so lane i
          // gathers the dot product of output 8g + i.
          dots[r] = _mm256_dpbusd_avx_epi32(dots[r], aw, _mm256_sign_epi8(_mm256_set1_epi32(quad), wq));
        }
      }
      float ws[8];
      for (int i = 0; i < 8; i++) ws[i] = vn_f16_to_f32(rec.scale[i]);
      const __m256d w_lo = _mm256_cvtps_pd(_mm_loadu_ps(ws)), w_hi = _mm256_cvtps_pd(_mm_loadu_ps(ws + 4));
      for (int r = 0; r < rows; r++) {
        const __m256d xs = _mm256_set1_pd(job.x[(row + r) * job.b + b].scale);
        const __m256d d_lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(dots[r]));
        const __m256d d_hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(dots[r], 1));
        // Multiply and add stay separate, and blocks are added in order from the bias. A fused
        // operation rounds once instead of twice and could change the last bits, which must agree
        // between workers.
        acc[r][0] = _mm256_add_pd(acc[r][0], _mm256_mul_pd(_mm256_mul_pd(w_lo, xs), d_lo));
        acc[r][1] = _mm256_add_pd(acc[r][1], _mm256_mul_pd(_mm256_mul_pd(w_hi, xs), d_hi));
      }
    }
    for (int r = 0; r < rows; r++) {
      double a[8];
      _mm256_storeu_pd(a, acc[r][0]);
      _mm256_storeu_pd(a + 4, acc[r][1]);
      for (int i = 0; i < 8; i++) job.out[(row + r) * job.n + 8 * g + i] = vn_int8_output(a[i], job.relu);
    }
  }
}

}  // namespace

// Uses the tile code included above, compiled here with the VNNI block_lanes.
void vn_int8_linear_worker_vnni(void* context, int64_t first, int64_t end) {
  canonical_items(*static_cast<const vn_int8_linear_job*>(context), first, end);
}

void vn_int8_linear_worker_interleaved_row(void* context, int64_t first, int64_t end) {
  const auto& job = *static_cast<const vn_int8_linear_job*>(context);
  const int64_t tiles = (job.n + kTileOutputs - 1) / kTileOutputs;
  // Items run tile by tile within a row: with n = 64 there are 2 tiles, and item 5 is row 2,
  // outputs 32 to 63.
  for (int64_t item = first; item < end; item++) interleaved_tile(job, item / tiles, 1, (item % tiles) * kTileOutputs);
}

void vn_int8_linear_worker_interleaved(void* context, int64_t first, int64_t end) {
  const auto& job = *static_cast<const vn_int8_linear_job*>(context);
  const int64_t tiles = (job.n + kTileOutputs - 1) / kTileOutputs;
  for (int64_t item = first; item < end; item++) {
    // An item covers one tile of two rows, so weight loads are shared. For m = 5 the third pair
    // starts at row 4, the last one, and must run with a single row to stay inside x and out.
    const int64_t row = 2 * (item / tiles);
    interleaved_tile(job, row, row + 1 == job.m ? 1 : 2, (item % tiles) * kTileOutputs);
  }
}
