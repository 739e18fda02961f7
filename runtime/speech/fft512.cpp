// The 512-point FFT of the Griffin-Lim reconstruction, and the twiddle
// factors it takes from a table: every group of butterflies of one size
// repeats the same recurrence, so it runs once per size instead of once per
// group, with the same rounded products.
#include "speech/griffin_lim_kernel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

void vn_fft_twiddles_init(vn_fft_twiddles* t) {
  for (int dir = 0; dir < 2; dir++)
    for (int b = 2; b <= kVnFftSize; b <<= 1) {
      const double angle = (dir ? 2.0 : -2.0) * kPi / b;
      const double c = std::cos(angle), s = std::sin(angle);
      double wr = 1.0, wi = 0.0;
      for (int j = 0; j < b / 2; j++) {
        t->re[dir][b / 2 - 1 + j] = wr;
        t->im[dir][b / 2 - 1 + j] = wi;
        const double next_r = wr * c - wi * s;
        wi = wr * s + wi * c;
        wr = next_r;
      }
    }
}

void vn_speech_fft512(double* real, double* imag, bool inverse) {
  vn_fft_twiddles t;
  vn_fft_twiddles_init(&t);
  vn_gl_simd::fft(real, imag, t, inverse);
}
