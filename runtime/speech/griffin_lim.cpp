// Mel frames to samples without a vocoder: each frame's 80 mel powers are
// inverted to a 257-bin power spectrum by a projected iteration, optionally
// warped along the frequency axis, and given a phase by 64 Griffin-Lim
// iterations with momentum over 512-point FFTs.  Everything runs in double
// precision in a fixed order, so the same frames give the same samples on
// every processor.
#include <cstdlib>

#include "core/core.h"
#include "speech/fp_mode.h"
#include "speech/griffin_lim_kernel.h"

const vn_griffin_lim_kernels vn_griffin_lim_kernels_portable = {2, vn_gl_simd::synthesize<2>, vn_gl_simd::analyse<2>};

const vn_griffin_lim_kernels& vn_griffin_lim_kernels_active() {
  static constexpr const vn_griffin_lim_kernels* kByLevel[VN_LEVEL_COUNT] = {
      &vn_griffin_lim_kernels_portable, &vn_griffin_lim_kernels_avx2, &vn_griffin_lim_kernels_avx2};
  return *kByLevel[vn_cpu_level()];
}

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMelBins = 80;
constexpr int kInversionSteps = 60;
constexpr int kIterations = 64;
constexpr double kMelLimit = 100.0;

// Each FFT bin feeds at most two mel filters.
struct mel_filterbank {
  int count[kVnSpectrumBins];
  int filter[kVnSpectrumBins][2];
  double weight[kVnSpectrumBins][2];
  double step;  // of the projected iteration: 1 / (largest column sum x largest row sum)
};

void filterbank_init(mel_filterbank* fb) {
  const double m_lo = 2595.0 * std::log10(1.0 + 20.0 / 700.0);
  const double m_hi = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
  double hz[kMelBins + 2];
  for (int i = 0; i < kMelBins + 2; i++) {
    const double m = m_lo + (m_hi - m_lo) * i / (kMelBins + 1);
    hz[i] = 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
  }
  double column[kMelBins] = {};
  double row_max = 0.0;
  for (int k = 0; k < kVnSpectrumBins; k++) {
    const double f = k * 16000.0 / kVnFftSize;
    int n = 0;
    double row = 0.0;
    for (int j = 0; j < kMelBins && n < 2; j++) {
      double w = 0.0;
      if (hz[j] <= f && f <= hz[j + 1])
        w = (f - hz[j]) / (hz[j + 1] - hz[j]);
      else if (hz[j + 1] < f && f <= hz[j + 2])
        w = (hz[j + 2] - f) / (hz[j + 2] - hz[j + 1]);
      if (w > 0.0) {
        fb->filter[k][n] = j;
        fb->weight[k][n] = w;
        column[j] += w;
        row += w;
        n++;
      }
    }
    fb->count[k] = n;
    if (row > row_max) row_max = row;
  }
  double column_max = 0.0;
  for (double c : column)
    if (c > column_max) column_max = c;
  fb->step = 1.0 / (column_max * row_max + 1e-12);
}

// The linear power spectrum whose mel powers come closest to p, by projected
// gradient steps from zero.
void invert_mel(const mel_filterbank& fb, const double* p, double* x) {
  for (int k = 0; k < kVnSpectrumBins; k++) x[k] = 0.0;
  for (int it = 0; it < kInversionSteps; it++) {
    double r[kMelBins] = {};
    for (int k = 0; k < kVnSpectrumBins; k++)
      for (int e = 0; e < fb.count[k]; e++) r[fb.filter[k][e]] += fb.weight[k][e] * x[k];
    for (int j = 0; j < kMelBins; j++) r[j] -= p[j];
    for (int k = 0; k < kVnSpectrumBins; k++) {
      double g = 0.0;
      for (int e = 0; e < fb.count[k]; e++) g += fb.weight[k][e] * r[fb.filter[k][e]];
      x[k] = x[k] - fb.step * g;
      if (x[k] < 0.0) x[k] = 0.0;
    }
  }
}

// Bin k takes the spectrum's value at k / warp, interpolated; nothing above
// the last bin.
double warped(const double* x, int k, double warp) {
  const double s = k / warp;
  const int last = kVnSpectrumBins - 1;
  if (s < last) {
    const double whole = std::floor(s), frac = s - whole;
    const int i = static_cast<int>(whole);
    return (1.0 - frac) * x[i] + frac * x[i + 1];
  }
  return s == last ? x[last] : 0.0;
}

// Target magnitudes and starting phases of every frame; false on a mel value
// that is not finite or lies outside -100..100.
bool frame_spectra(const double* mel, int64_t frames, double warp, const vn_griffin_lim& g) {
  mel_filterbank fb;
  filterbank_init(&fb);
  uint32_t state = 17;  // one generator for the whole call
  for (int64_t f = 0; f < frames; f++) {
    double p[kMelBins], x[kVnSpectrumBins];
    for (int j = 0; j < kMelBins; j++) {
      const double v = mel[f * kMelBins + j];
      if (!(v >= -kMelLimit && v <= kMelLimit)) return false;
      p[j] = std::exp(v < -30.0 ? -30.0 : v > 20.0 ? 20.0 : v);
    }
    invert_mel(fb, p, x);
    for (int k = 0; k < kVnSpectrumBins; k++) {
      const int64_t at = f * kVnSpectrumBins + k;
      g.magnitude[at] = std::sqrt(warped(x, k, warp));
      state = state * 1664525u + 1013904223u;
      const double phase = (state >> 8) * 3.7450702829239286e-07;  // 2 pi / 2^24
      g.phase_cos[at] = std::cos(phase);
      g.phase_sin[at] = std::sin(phase);
    }
  }
  return true;
}

}  // namespace

int64_t vn_vocoder_griffin_lim(const double* mel, int64_t frames, int64_t* out, int64_t capacity, double warp,
                               double gain) {
  if (!mel || !out || frames < 1 || frames > kVnVocoderMaxFrames) return -1;
  if (!(warp >= 0.1 && warp <= 4.0) || !(gain >= 0.0 && gain <= 4.0)) return -1;  // NaN fails too
  const int64_t total = frames * kVnVocoderHop + kVnGriffinLimTail;
  if (capacity < total) return -1;
  const vn_fp_mode mode(false);

  const size_t per_frame = static_cast<size_t>(frames) * kVnSpectrumBins;
  double* memory = static_cast<double*>(std::calloc(5 * per_frame + 2 * static_cast<size_t>(total), sizeof(double)));
  if (!memory) return -1;
  double window[kVnAnalysisWindow];
  vn_fft_twiddles twiddles;
  vn_fft_twiddles_init(&twiddles);
  vn_griffin_lim g{frames,
                   memory,
                   memory + per_frame,
                   memory + 2 * per_frame,
                   memory + 3 * per_frame,
                   memory + 4 * per_frame,
                   memory + 5 * per_frame,
                   window,
                   &twiddles};
  double* power = g.out + total;  // each sample's sum of squared window values
  int64_t result = -1;
  if (frame_spectra(mel, frames, warp, g)) {
    for (int n = 0; n < kVnAnalysisWindow; n++) window[n] = 0.5 * (1.0 - std::cos(2.0 * kPi * n / 399.0));
    for (int64_t f = 0; f < frames; f++)
      for (int n = 0; n < kVnAnalysisWindow; n++) power[f * kVnVocoderHop + n] += window[n] * window[n];
    const vn_griffin_lim_kernels& kernels = vn_griffin_lim_kernels_active();
    for (int it = 0; it < kIterations; it++) {
      for (int64_t i = 0; i < total; i++) g.out[i] = 0.0;
      for (int64_t f = 0; f < frames; f += kernels.lanes) kernels.synthesize(g, f);
      for (int64_t i = 0; i < total; i++) g.out[i] = power[i] > 0.001 ? g.out[i] / power[i] : 0.0;
      if (it + 1 == kIterations) break;
      for (int64_t f = 0; f < frames; f += kernels.lanes) kernels.analyse(g, f);
    }
    double peak = 0.0;
    bool finite = true;
    for (int64_t i = 0; i < total; i++) {
      finite = finite && std::isfinite(g.out[i]);
      if (std::fabs(g.out[i]) > peak) peak = std::fabs(g.out[i]);
    }
    if (finite) {
      const double scale = peak > 0.9 ? 0.9 / peak : 1.0;
      for (int64_t i = 0; i < total; i++) {
        double v = scale * g.out[i] * gain * 32767.0;
        v = v < -32768.0 ? -32768.0 : v > 32767.0 ? 32767.0 : v;
        out[i] = static_cast<int64_t>(std::nearbyint(v));
      }
      result = total;
    }
  }
  std::free(memory);
  return result;
}
