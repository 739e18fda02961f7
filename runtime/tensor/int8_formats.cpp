// Int8 weights: the quantisation rule, the canonical and interleaved
// layouts, and the conversions between them, dense f32 and q8 matrices.
#include <algorithm>

#include "platform/cpu.h"
#include "tensor/quant.h"

namespace {

// Block tensors have dtype f32 only as a container, so sizes count 4-byte words: a 4-byte scale
// and 32 values make 9.
constexpr int64_t kBlockWords = 9;   // 36 bytes
// Eight 2-byte scales and eight rows of 32 values: 16 + 256 = 272 bytes.
constexpr int64_t kGroupWords = 68;  // 272 bytes

int64_t blocks_of(int64_t k) { return (k + 31) / 32; }

// K within 1..2^28, N >= 1 and 36 B N within 1 GiB.
bool sizes_ok(int64_t k, int64_t n) {
  // k is checked first so that the divisor below is at least 36. Dividing the limit instead of
  // multiplying n keeps a huge n from overflowing.
  if (k < 1 || k > kQuantMaxInputs || n < 1) return false;
  return n <= kQuantMaxBytes / (36 * blocks_of(k));
}

bool dense_at_zero(const vn_tensor* t) { return t->offset == 0 && vn_dyn_is_contiguous(t); }

// True for infinities and NaN, judged from the bits.
bool exponent_all_ones(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return (b & 0x7F800000u) == 0x7F800000u;
}

vn_int8_block* canonical_blocks(const vn_tensor* t) { return static_cast<vn_int8_block*>(vn_dyn_element_base(t)); }

// Callers check sizes_ok first, which bounds this product. For k = 40 and n = 3 it is 9 x 2 x 3 =
// 54 words.
vn_tensor* new_canonical(int64_t k, int64_t n) {
  const int64_t count = kBlockWords * blocks_of(k) * n;
  return vn_dyn_new_tensor(VN_F32, 1, &count, count, nullptr, -1);
}

// A canonical host copy of an interleaved matrix: each f16 scale widened,
// each row's 32 values gathered from the eight quads.
vn_tensor* canonical_from_interleaved(const vn_tensor* w, int64_t k, int64_t n) {
  vn_tensor* out = new_canonical(k, n);
  if (!out) return nullptr;
  const int64_t nb = blocks_of(k);
  const auto* groups = static_cast<const vn_int8_interleaved_group*>(vn_dyn_element_base(w));
  vn_int8_block* rows = canonical_blocks(out);
  for (int64_t g = 0; g < n / 8; g++)
    for (int64_t b = 0; b < nb; b++) {
      const vn_int8_interleaved_group& rec = groups[g * nb + b];
      for (int64_t r = 0; r < 8; r++) {
        vn_int8_block& dst = rows[(8 * g + r) * nb + b];
        dst.scale = vn_f16_to_f32(rec.scale[r]);
        // Quad t of row r sits at byte 32t + 4r of the group: for row 2, bytes 40 to 43 hold its
        // values 4 to 7. vn_int8_interleave_q8 writes the same layout, so the two must change
        // together.
        for (int t = 0; t < 8; t++) std::memcpy(dst.q + 4 * t, rec.q + 32 * t + 4 * r, 4);
      }
    }
  return out;
}

}  // namespace

// ---- Processor conditions ------------------------------------------------------

int vn_simd_avx_vnni_bit() {
  // Leaf 7 reports its highest subleaf in EAX, so subleaf 1 is read only if it exists; AVX-VNNI is
  // bit 4 of its EAX.
  if (!vn_simd_avx2()) return 0;
  uint32_t r[4];
  vnp_cpuid(7, 0, r);
  if (r[0] < 1) return 0;
  vnp_cpuid(7, 1, r);
  return (r[0] >> 4) & 1;
}

// FMA is bit 12 and F16C bit 29 of ECX in leaf 1.
int vn_simd_fma_f16c() {
  if (!vn_simd_avx2()) return 0;
  uint32_t r[4];
  vnp_cpuid(1, 0, r);
  return ((r[2] >> 12) & 1) && ((r[2] >> 29) & 1);
}

// Stricter than the bit alone. The interleaved layout is produced and accepted only under this
// condition, while the canonical VNNI worker needs just vn_simd_avx_vnni_bit.
int vn_simd_avx_vnni() { return vn_simd_avx_vnni_bit() && vn_simd_fma_f16c(); }

// ---- Blocks ----------------------------------------------------------------------

bool vn_int8_quantize_block(vn_int8_block* out, const float* x, int64_t n, int64_t stride) {
  // The first pass finds the largest magnitude and rejects infinities and NaN before out is
  // touched, so a false return leaves the block as it was.
  float m = 0.0f;
  for (int64_t i = 0; i < n; i++) {
    const float v = x[i * stride];
    if (exponent_all_ones(v)) return false;
    m = std::fmax(m, std::fabs(v));
  }
  float scale = static_cast<float>(static_cast<double>(m) / 127.0);
  // An all-zero block, or one so small that its scale underflows.
  if (scale == 0.0f) scale = 1.0f;
  // With a largest magnitude of 254 the scale is 2 and inv is 0.5: 254 maps to 127, and 5 gives
  // 2.5, which rounds to 3. The clamp is needed because the scale was rounded to f32, so a
  // quotient can land slightly above 127.
  const double inv = 1.0 / static_cast<double>(scale);
  out->scale = scale;
  for (int64_t i = 0; i < n; i++) {
    const double q = std::fmax(-127.0, std::fmin(127.0, static_cast<double>(x[i * stride]) * inv));
    out->q[i] = static_cast<int8_t>(std::round(q));
  }
  // Dot products always run over 32 values, so the tail of a short block must be zero to add
  // nothing.
  for (int64_t i = n; i < 32; i++) out->q[i] = 0;
  return true;
}

// Exact in 32 bits: even 32 products of -128 by -128 sum to only 524288.
int32_t vn_int8_dot32(const int8_t* a, const int8_t* b) {
  int32_t s = 0;
  for (int i = 0; i < 32; i++) s += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
  return s;
}

// Returns 0 for sizes out of range, which callers treat as a refusal; 3 rows of k = 40 take 3 x 36
// x 2 = 216 bytes.
int64_t vn_int8_rows_bytes(int64_t rows, int64_t k) {
  if (rows < 1 || !sizes_ok(k, rows)) return 0;
  return rows * 36 * blocks_of(k);
}

// The tensor does not record k: 33 and 64 both need two blocks per row and pass with the same
// count. The caller must supply the k used when packing.
bool vn_int8_canonical_ok(const vn_tensor* t, int64_t k, int64_t n, int64_t device) {
  if (!t || !sizes_ok(k, n) || t->dtype != VN_F32 || t->ndim != 1) return false;
  return t->count == kBlockWords * blocks_of(k) * n && dense_at_zero(t) && vn_tensor_device_of(t) == device;
}

// Host only, with whole groups of eight rows: k = 64 and n = 16 require shape {2, 136}.
bool vn_int8_interleaved_ok(const vn_tensor* t, int64_t k, int64_t n) {
  if (!t || !sizes_ok(k, n) || n % 8 != 0 || t->dtype != VN_F32 || t->ndim != 2) return false;
  return t->shape[0] == n / 8 && t->shape[1] == kGroupWords * blocks_of(k) && dense_at_zero(t) &&
         vn_tensor_device_of(t) == -1;
}

bool vn_q8_block_to_int8(vn_int8_block* out, const vn_q8_block* in) {
  const float s = vn_f16_to_f32(in->scale);
  if (!std::isfinite(s)) return false;
  int m = 0;
  for (int8_t q : in->q) m = std::max(m, std::abs(static_cast<int>(q)));
  // A largest magnitude of 128 means a -128 is present, which the int8 form excludes, so such a
  // block is requantised below. At exactly 127, negating the values cannot overflow.
  if (m == 127 && s != 0.0f) {
    // Already full range: only a negative scale moves onto the values.
    out->scale = std::fabs(s);
    for (int i = 0; i < 32; i++) out->q[i] = static_cast<int8_t>(s > 0.0f ? in->q[i] : -in->q[i]);
    return true;
  }
  // Blocks that do not use the full range are decoded and quantised again: a largest value of 64
  // with scale 2 becomes 127 with scale 128/127. A zero scale decodes to zeros and ends with scale
  // 1.
  float v[32];
  for (int i = 0; i < 32; i++) {
    v[i] = static_cast<float>(in->q[i]) * s;
    if (!std::isfinite(v[i])) return false;
  }
  return vn_int8_quantize_block(out, v, 32, 1);
}

// Expects q to have passed vn_q8_matrix_ok with k a multiple of 32, since it reads the blocks
// unchecked. Null also means that the data does not fit this layout, and the caller then falls
// back to canonical.
vn_tensor* vn_int8_interleave_q8(const vn_tensor* q, int64_t k, int64_t n) {
  if (n % 8 != 0 || !sizes_ok(k, n)) return nullptr;
  const int64_t nb = blocks_of(k);
  const int64_t shape[2] = {n / 8, kGroupWords * nb};
  vn_tensor* out = vn_dyn_new_tensor(VN_F32, 2, shape, shape[0] * shape[1], nullptr, -1);
  if (!out) return nullptr;
  const auto* src = static_cast<const vn_q8_block*>(vn_dyn_element_base(q));
  auto* groups = static_cast<vn_int8_interleaved_group*>(vn_dyn_element_base(out));
  for (int64_t g = 0; g < n / 8; g++)
    for (int64_t b = 0; b < nb; b++) {
      vn_int8_interleaved_group& rec = groups[g * nb + b];
      for (int64_t r = 0; r < 8; r++) {
        const vn_q8_block& blk = src[(8 * g + r) * nb + b];
        bool full = false, has_min = false;
        for (int8_t v : blk.q) {
          full |= v == 127 || v == -127;
          has_min |= v == -128;
        }
        // A positive finite f16 scale with full-range values is kept as it is.
        const int8_t* values = blk.q;
        uint16_t scale = blk.scale;
        vn_int8_block conv;
        // Bit patterns 0x0001 to 0x7BFF are exactly the positive finite f16 numbers, subnormals
        // included; zero, infinities, NaN and negative scales go through the conversion.
        if (!(scale >= 0x0001 && scale <= 0x7BFF && full && !has_min)) {
          if (!vn_q8_block_to_int8(&conv, &blk) || !std::isfinite(conv.scale)) return vn_dyn_tensor_free(out), nullptr;
          scale = vn_f32_to_f16(conv.scale);
          // The layout stores f16 scales, so a converted scale must survive the round trip
          // exactly. One such as 128/127 does not, and the whole matrix is refused rather than
          // given a rounded scale.
          if (vn_f16_to_f32(scale) != conv.scale) return vn_dyn_tensor_free(out), nullptr;
          values = conv.q;
        }
        rec.scale[r] = scale;
        for (int t = 0; t < 8; t++) std::memcpy(rec.q + 32 * t + 4 * r, values + 4 * t, 4);
      }
    }
  return out;
}

// ---- Exports -----------------------------------------------------------------------

VN_API vn_tensor* vn_dyn_tensor_int8_pack(const vn_tensor* w) {
  if (!w || w->dtype != VN_F32 || w->ndim != 2 || vn_tensor_device_of(w) != -1) return nullptr;
  const int64_t k = w->shape[0], n = w->shape[1];
  if (!sizes_ok(k, n)) return nullptr;
  vn_staged s;
  if (!vn_dyn_stage_operands(&s, w, nullptr, nullptr, nullptr)) return nullptr;
  vn_tensor* out = new_canonical(k, n);
  bool ok = out != nullptr;
  const auto* x = static_cast<const float*>(s.data[0]);
  const int64_t nb = blocks_of(k);
  vn_int8_block* rows = ok ? canonical_blocks(out) : nullptr;
  for (int64_t c = 0; ok && c < n; c++)
    for (int64_t b = 0; ok && b < nb; b++)
      ok = vn_int8_quantize_block(&rows[c * nb + b], x + 32 * b * n + c, std::min<int64_t>(32, k - 32 * b), n);
  // The staged operand is released on success and failure alike, and a failed release discards the
  // result.
  if (vn_dyn_release_staged(&s) != 0) ok = false;
  if (ok) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}

// Either way the caller gets a reference it must free: another one on w itself if already
// canonical, or a new converted copy.
VN_API vn_tensor* vn_dyn_tensor_int8_canonical(const vn_tensor* w, int64_t k, int64_t n) {
  if (vn_int8_canonical_ok(w, k, n, -1)) return vn_dyn_tensor_retain(w);
  if (vn_int8_interleaved_ok(w, k, n)) return canonical_from_interleaved(w, k, n);
  return nullptr;
}

VN_API vn_tensor* vn_dyn_tensor_int8_expand(const vn_tensor* w, int64_t k, int64_t n) {
  // k < 1 is tested before the division, and the quotient test bounds k * n without computing it.
  if (k > kQuantMaxValues || n < 0 || k < 1 || n > kQuantMaxValues / k) return nullptr;
  vn_tensor* canonical = vn_dyn_tensor_int8_canonical(w, k, n);
  if (!canonical) return nullptr;
  const int64_t shape[2] = {k, n};
  vn_tensor* out = vn_dyn_new_tensor(VN_F32, 2, shape, k * n, nullptr, -1);
  if (out) {
    const int64_t nb = blocks_of(k);
    const vn_int8_block* rows = canonical_blocks(canonical);
    auto* y = static_cast<float*>(vn_dyn_element_base(out));
    for (int64_t c = 0; c < n; c++)
      for (int64_t i = 0; i < k; i++) {
        const vn_int8_block& blk = rows[c * nb + i / 32];
        // Undoes the transposition of packing, so output c returns to column c.
        y[i * n + c] = blk.scale * static_cast<float>(blk.q[i % 32]);
      }
  }
  vn_dyn_tensor_free(canonical);
  return out;
}

VN_API vn_tensor* vn_dyn_tensor_int8_pack_q8_profile(const vn_tensor* q, int64_t k, int64_t n, int64_t mode) {
  if ((mode != 0 && mode != 1) || k % 32 != 0 || !vn_q8_matrix_ok(q, n, k, -1)) return nullptr;
  // The interleaved form is only an attempt. If it returns null, for an n not divisible by 8 or an
  // inexact scale, the canonical conversion below still runs.
  if (mode == 1 && vn_simd_avx_vnni())
    if (vn_tensor* t = vn_int8_interleave_q8(q, k, n)) return t;
  if (!sizes_ok(k, n)) return nullptr;
  vn_tensor* out = new_canonical(k, n);
  if (!out) return nullptr;
  const auto* src = static_cast<const vn_q8_block*>(vn_dyn_element_base(q));
  vn_int8_block* dst = canonical_blocks(out);
  // k is a multiple of 32 here, so k / 32 is the exact block count and both layouts match block
  // for block.
  for (int64_t i = 0; i < n * (k / 32); i++)
    if (!vn_q8_block_to_int8(&dst[i], &src[i])) {
      vn_dyn_tensor_free(out);
      return nullptr;
    }
  return out;
}

// Mode 0 always gives the canonical layout, whatever the processor supports.
VN_API vn_tensor* vn_dyn_tensor_int8_pack_q8_rows(const vn_tensor* q, int64_t k, int64_t n) {
  return vn_dyn_tensor_int8_pack_q8_profile(q, k, n, 0);
}
