// The vocoder's layers over signals with zero halos: convolutions through the
// kernels of the processor level in force (four positions per SSE vector, or
// eight per AVX register from the AVX2 level up; both give the same bits),
// leaky ReLU and the residual block.
#include "core/core.h"
#include "speech/vocoder_kernel.h"

const vn_vocoder_kernels vn_vocoder_kernels_portable = {vn_vocoder_simd::conv1d<4>, vn_vocoder_simd::conv_transpose<4>,
                                                        vn_vocoder_simd::leaky_relu<4>, vn_vocoder_simd::average<4>};

const vn_vocoder_kernels& vn_vocoder_kernels_active() {
  static constexpr const vn_vocoder_kernels* kByLevel[VN_LEVEL_COUNT] = {
      &vn_vocoder_kernels_portable, &vn_vocoder_kernels_avx2, &vn_vocoder_kernels_avx2};
  return *kByLevel[vn_cpu_level()];
}

namespace {

// Rows start on a 64-byte boundary when the buffer does.
int64_t row_stride(int64_t length) { return (kVnSignalHaloLeft + length + kVnSignalHaloRight + 15) / 16 * 16; }

}  // namespace

int64_t vn_vocoder_signal_floats(int64_t channels, int64_t length) { return channels * row_stride(length); }

vn_vocoder_signal vn_vocoder_signal_over(float* buffer, int64_t channels, int64_t length) {
  vn_vocoder_signal s{buffer + kVnSignalHaloLeft, channels, length, row_stride(length)};
  // Row c spans [c x stride, (c + 1) x stride) of the buffer: its left halo,
  // its samples, then its right halo to the end of the row.
  for (int64_t c = 0; c < channels; c++) {
    float* row = buffer + c * s.stride;
    std::memset(row, 0, kVnSignalHaloLeft * sizeof(float));
    const int64_t end = kVnSignalHaloLeft + length;
    std::memset(row + end, 0, static_cast<size_t>(s.stride - end) * sizeof(float));
  }
  return s;
}

void vn_vocoder_conv1d(const vn_vocoder_conv& layer, const vn_vocoder_signal& in, const vn_vocoder_signal& out,
                       const vn_vocoder_signal* residual, float slope) {
  vn_vocoder_kernels_active().conv1d(layer, in, out, residual, slope);
}

void vn_vocoder_conv_transpose(const vn_vocoder_conv& layer, const vn_vocoder_signal& in,
                               const vn_vocoder_signal& out) {
  vn_vocoder_kernels_active().conv_transpose(layer, in, out);
}

void vn_vocoder_leaky_relu(const vn_vocoder_signal& in, const vn_vocoder_signal& out, float slope) {
  vn_vocoder_kernels_active().leaky_relu(in, out, slope);
}

void vn_vocoder_resblock(const vn_vocoder_block& block, const vn_vocoder_signal& x, const vn_vocoder_signal& y,
                         const vn_vocoder_signal& t, const vn_vocoder_signal& u) {
  constexpr float kSlope = 0.1f;
  const vn_vocoder_kernels& kernels = vn_vocoder_kernels_active();
  const vn_vocoder_signal* r = &x;  // the first residual is the block's input
  for (int j = 0; j < kVnResblockConvs; j++) {
    kernels.leaky_relu(*r, t, kSlope);
    kernels.conv1d(block.convs1[j], t, u, nullptr, kSlope);
    kernels.conv1d(block.convs2[j], u, y, r, 1.0f);
    r = &y;
  }
}
