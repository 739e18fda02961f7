// Mel frames to 16 kHz samples: the neural vocoder (a fixed convolutional
// generator whose weights come from a "VNVOC01" file) and the Griffin-Lim
// reconstruction that stands in when no vocoder is loaded or it fails.
//
// The vocoder's weights are one immutable record per load, shared by
// reference count: a forward pass holds its record for its whole length, so
// a load on another thread never frees weights under it (vocoder.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "speech/speech.h"

constexpr int64_t kVnVocoderMaxFrames = 3000;
constexpr int64_t kVnVocoderHop = 160;  // samples per mel frame, at 16 kHz

// ---- Layers ----

// One convolution layer.  Weights are [out][in][kernel] for a convolution and
// [in][out][kernel] for a transposed one; a null bias reads as zeros.
struct vn_vocoder_conv {
  int32_t in;
  int32_t out;
  int32_t kernel;
  int32_t step;  // dilation of a convolution, stride of a transposed one
  int32_t padding;
  int32_t reserved;
  float* weight;
  float* bias;
};

constexpr int kVnVocoderUpsamplers = 4;
constexpr int kVnVocoderResblocks = 2 * kVnVocoderUpsamplers;
constexpr int kVnResblockConvs = 3;

// Blocks 2s and 2s + 1 follow upsampler s; their outputs are averaged.
struct vn_vocoder_block {
  int32_t channels;
  int32_t kernel;
  vn_vocoder_conv convs1[kVnResblockConvs];
  vn_vocoder_conv convs2[kVnResblockConvs];
};

// One set of weights.  Never changed once published; freed with its last
// reference.
struct vn_vocoder_weights {
  std::atomic<int64_t> refs;
  vn_vocoder_conv conv_pre;
  vn_vocoder_conv ups[kVnVocoderUpsamplers];
  vn_vocoder_block resblocks[kVnVocoderResblocks];
  vn_vocoder_conv conv_post;
};

// A record with every shape set and no tensors, one reference; null when out
// of memory.
vn_vocoder_weights* vn_vocoder_weights_new();
// Drops a reference; the last one frees the tensors and the record.
void vn_vocoder_weights_release(vn_vocoder_weights* w);

// ---- The weights file ----

// Weights from a stream positioned at the magic: a record with every weight
// present, or null (bad header or record, missing weight, short read).
vn_vocoder_weights* vn_vocoder_read(FILE* stream);

// ---- The process-wide vocoder ----

// Replaces the loaded weights with those of the file: 0, or -1 with nothing
// loaded.  A file that cannot be opened leaves the current weights in place.
int vn_vocoder_load(const char* path);
bool vn_vocoder_is_loaded();
void vn_vocoder_unload();
// The weights in use with a reference taken, or null; released with
// vn_vocoder_weights_release.
vn_vocoder_weights* vn_vocoder_acquire();

// frames x 160 samples from frames x 80 mel doubles, or -1 (no vocoder, bad
// arguments, out of memory, a NaN reaching the output).  warp is not used;
// gain 0 (or below) acts as 1.
int64_t vn_vocoder_forward(const double* mel, int64_t frames, int64_t* out, int64_t capacity, double warp, double gain);

// ---- Signals between layers ----

// Channel-major activations.  Every channel row has kVnSignalHaloLeft zeros
// before its samples and kVnSignalHaloRight after them, so the kernels read
// padding and the ends of vector blocks from memory instead of testing edges.
constexpr int64_t kVnSignalHaloLeft = 16;  // at least the widest padding (15)
constexpr int64_t kVnSignalHaloRight = 64;
struct vn_vocoder_signal {
  float* data;  // channel 0, sample 0; channel c starts stride floats further
  int64_t channels;
  int64_t length;
  int64_t stride;
};

// Floats a buffer needs for channels x length, and a signal laid over such a
// buffer with its halos zeroed.
int64_t vn_vocoder_signal_floats(int64_t channels, int64_t length);
vn_vocoder_signal vn_vocoder_signal_over(float* buffer, int64_t channels, int64_t length);

// out = leaky ReLU(conv(in) + residual): residual may be null, slope 1 leaves
// the sum as it is.  Each output is its bias, then every input channel's taps
// in order, summed in single precision; out may not overlap in, and may be
// the residual itself.
void vn_vocoder_conv1d(const vn_vocoder_conv& layer, const vn_vocoder_signal& in, const vn_vocoder_signal& out,
                       const vn_vocoder_signal* residual, float slope);
// out (length n x stride) = transposed convolution of in: each output is its
// bias, then for each input channel the input positions in ascending order;
// inputs smaller than 1e-12 in magnitude are left out.
void vn_vocoder_conv_transpose(const vn_vocoder_conv& layer, const vn_vocoder_signal& in, const vn_vocoder_signal& out);
// Negative values times slope; out may be in.
void vn_vocoder_leaky_relu(const vn_vocoder_signal& in, const vn_vocoder_signal& out, float slope);
// y = the residual block of x; t and u are scratch signals of x's shape.
void vn_vocoder_resblock(const vn_vocoder_block& block, const vn_vocoder_signal& x, const vn_vocoder_signal& y,
                         const vn_vocoder_signal& t, const vn_vocoder_signal& u);

// The layer kernels at one processor level.
struct vn_vocoder_kernels {
  void (*conv1d)(const vn_vocoder_conv& layer, const vn_vocoder_signal& in, const vn_vocoder_signal& out,
                 const vn_vocoder_signal* residual, float slope);
  void (*conv_transpose)(const vn_vocoder_conv& layer, const vn_vocoder_signal& in, const vn_vocoder_signal& out);
  void (*leaky_relu)(const vn_vocoder_signal& in, const vn_vocoder_signal& out, float slope);
  // x = leaky ReLU((a + b) x 0.5)
  void (*average)(const vn_vocoder_signal& a, const vn_vocoder_signal& b, const vn_vocoder_signal& x, float slope);
};
extern const vn_vocoder_kernels vn_vocoder_kernels_portable;  // four positions per vector
extern const vn_vocoder_kernels vn_vocoder_kernels_avx2;      // eight, built with -mavx2

// ---- Griffin-Lim ----

constexpr int kVnFftSize = 512;
constexpr int kVnSpectrumBins = kVnFftSize / 2 + 1;
constexpr int kVnAnalysisWindow = 400;
constexpr int64_t kVnGriffinLimTail = kVnAnalysisWindow - kVnVocoderHop;  // 240 samples past the last hop

// frames x 160 + 240 samples rebuilt from frames x 80 mel doubles, or -1 (bad
// arguments, a mel value outside -100..100, a non-finite sample, out of
// memory).  warp in [0.1, 4] stretches the spectrum; gain in [0, 4].
int64_t vn_vocoder_griffin_lim(const double* mel, int64_t frames, int64_t* out, int64_t capacity, double warp,
                               double gain);

// In-place 512-point complex FFT; the inverse scales by 1/512.
void vn_speech_fft512(double* real, double* imag, bool inverse);

// The twiddle factors of every butterfly size, as the recurrence makes them:
// factor j of size b is (cos, sin)(-+2 pi / b) raised to the j-th power by j
// rounded complex products.  Size b's factors start at index b/2 - 1.
struct vn_fft_twiddles {
  double re[2][kVnFftSize - 1];  // [0] forward, [1] inverse
  double im[2][kVnFftSize - 1];
};
void vn_fft_twiddles_init(vn_fft_twiddles* t);

// What the Griffin-Lim iterations work on.  Per frame (frame-major, 257 each):
// the target magnitude, the phase as cosine and sine, the previous analysis.
struct vn_griffin_lim {
  int64_t frames;
  double* magnitude;
  double* phase_cos;
  double* phase_sin;
  double* prev_re;
  double* prev_im;
  double* out;  // frames x 160 + 240 overlap-added samples
  const double* window;
  const vn_fft_twiddles* twiddles;
};

// The frame kernels at one processor level; each takes up to `lanes`
// consecutive frames from f0 at a time.
struct vn_griffin_lim_kernels {
  int lanes;
  // Inverse FFT of the frames' spectra, windowed and added to out in frame order.
  void (*synthesize)(const vn_griffin_lim& g, int64_t f0);
  // Forward FFT of the frames' windowed output; moves their phase with momentum.
  void (*analyse)(const vn_griffin_lim& g, int64_t f0);
};
extern const vn_griffin_lim_kernels vn_griffin_lim_kernels_portable;  // two frames per vector
extern const vn_griffin_lim_kernels vn_griffin_lim_kernels_avx2;      // four, built with -mavx2
const vn_griffin_lim_kernels& vn_griffin_lim_kernels_active();
const vn_vocoder_kernels& vn_vocoder_kernels_active();
