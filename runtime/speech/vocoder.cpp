// The process-wide vocoder and its forward pass: mel frames through the input
// convolution, four upsamplers each followed by two averaged residual blocks,
// and the output convolution with tanh.
//
// The loaded weights are one immutable record.  A forward pass takes a
// reference under the spinlock and runs without it, and a load publishes a
// new record in its place, so loading on one thread while others synthesise
// frees nothing that is still being read.
#include "speech/vocoder.h"

#include <cmath>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/spinlock.h"
#include "speech/fp_mode.h"

namespace {

struct vocoder_state {
  vnp_spinlock lock;
  vn_vocoder_weights* weights;
};
constinit vocoder_state vn_vocoder{};  // nothing loaded

// Puts `next` in place and drops the reference of the record it replaces.
void publish(vn_vocoder_weights* next) {
  vnp_spin_lock(&vn_vocoder.lock);
  vn_vocoder_weights* old = vn_vocoder.weights;
  vn_vocoder.weights = next;
  vnp_spin_unlock(&vn_vocoder.lock);
  vn_vocoder_weights_release(old);
}

constexpr int64_t kMelBins = 80;
constexpr float kSlope = 0.1f;        // every leaky ReLU but the last
constexpr float kFinalSlope = 0.01f;  // before the output convolution
constexpr int kBuffers = 5;

// Floats of the largest signal the pass holds: the input convolution's
// output or one of the four stages (1280 per frame from the second on).
int64_t largest_signal(const vn_vocoder_weights& w, int64_t frames) {
  int64_t most = vn_vocoder_signal_floats(w.conv_pre.out, frames);
  int64_t length = frames;
  for (const vn_vocoder_conv& up : w.ups) {
    length *= up.step;
    const int64_t n = vn_vocoder_signal_floats(up.out, length);
    if (n > most) most = n;
  }
  return most;
}

// The samples of the pass into y's single channel; -1 on allocation failure.
int run(const vn_vocoder_weights& w, const double* mel, int64_t frames, vn_vocoder_signal* y, float** memory) {
  const int64_t per_buffer = largest_signal(w, frames);
  const size_t bytes = static_cast<size_t>(per_buffer * kBuffers) * sizeof(float);
  float* base = static_cast<float*>(std::aligned_alloc(64, bytes));
  if (!base) return -1;
  *memory = base;
  float* buffer[kBuffers];
  for (int i = 0; i < kBuffers; i++) buffer[i] = base + i * per_buffer;

  const vn_vocoder_signal m = vn_vocoder_signal_over(buffer[0], kMelBins, frames);
  for (int64_t c = 0; c < kMelBins; c++)
    for (int64_t t = 0; t < frames; t++) m.data[c * m.stride + t] = static_cast<float>(mel[t * kMelBins + c]);
  // x always holds the activated input of the next layer.
  vn_vocoder_signal x = vn_vocoder_signal_over(buffer[1], w.conv_pre.out, frames);
  vn_vocoder_conv1d(w.conv_pre, m, x, nullptr, kSlope);
  int64_t length = frames;
  for (int s = 0; s < kVnVocoderUpsamplers; s++) {
    const vn_vocoder_conv& up = w.ups[s];
    length *= up.step;
    const vn_vocoder_signal u = vn_vocoder_signal_over(buffer[0], up.out, length);
    vn_vocoder_conv_transpose(up, x, u);
    const vn_vocoder_signal a = vn_vocoder_signal_over(buffer[2], up.out, length);
    const vn_vocoder_signal b = vn_vocoder_signal_over(buffer[3], up.out, length);
    const vn_vocoder_signal t = vn_vocoder_signal_over(buffer[1], up.out, length);
    const vn_vocoder_signal v = vn_vocoder_signal_over(buffer[4], up.out, length);
    vn_vocoder_resblock(w.resblocks[2 * s], u, a, t, v);
    vn_vocoder_resblock(w.resblocks[2 * s + 1], u, b, t, v);
    x = vn_vocoder_signal_over(buffer[1], up.out, length);
    vn_vocoder_kernels_active().average(a, b, x, s + 1 < kVnVocoderUpsamplers ? kSlope : kFinalSlope);
  }
  *y = vn_vocoder_signal_over(buffer[0], w.conv_post.out, length);
  vn_vocoder_conv1d(w.conv_post, x, *y, nullptr, 1.0f);
  return 0;
}

}  // namespace

vn_vocoder_weights* vn_vocoder_acquire() {
  vnp_spin_lock(&vn_vocoder.lock);
  vn_vocoder_weights* w = vn_vocoder.weights;
  if (w) w->refs.fetch_add(1, std::memory_order_relaxed);
  vnp_spin_unlock(&vn_vocoder.lock);
  return w;
}

bool vn_vocoder_is_loaded() {
  vnp_spin_lock(&vn_vocoder.lock);
  const bool loaded = vn_vocoder.weights != nullptr;
  vnp_spin_unlock(&vn_vocoder.lock);
  return loaded;
}

void vn_vocoder_unload() { publish(nullptr); }

int vn_vocoder_load(const char* path) {
  FILE* f = vnp_fopen(path, "rb");
  if (!f) return -1;
  // The old weights go first, so a failed reload leaves nothing loaded and
  // the next synthesis looks for the default files again.
  vn_vocoder_unload();
  vn_vocoder_weights* w = vn_vocoder_read(f);
  std::fclose(f);
  if (!w) return -1;
  publish(w);
  return 0;
}

int64_t vn_vocoder_forward(const double* mel, int64_t frames, int64_t* out, int64_t capacity, double warp,
                           double gain) {
  (void)warp;  // the generator has no frequency warp
  if (!mel || !out || frames < 1 || frames > kVnVocoderMaxFrames || capacity < frames * kVnVocoderHop) return -1;
  const float scale = static_cast<float>((gain > 0 ? gain : 1.0) * 32767.0);
  if (!std::isfinite(scale)) return -1;  // an infinite scale turns a silent sample into NaN
  vn_vocoder_weights* w = vn_vocoder_acquire();
  if (!w) return -1;
  const vn_fp_mode mode(false);
  float* memory = nullptr;
  vn_vocoder_signal y;
  int64_t result = run(*w, mel, frames, &y, &memory) == 0 ? frames * kVnVocoderHop : -1;
  for (int64_t t = 0; result > 0 && t < y.length; t++) {
    const float x = y.data[t];
    // A NaN has no nearest integer: the pass failed, and the caller falls back.
    if (std::isnan(x)) {
      result = -1;
      break;
    }
    float v = std::tanh(x) * scale;
    v = v < -32768.0f ? -32768.0f : v > 32767.0f ? 32767.0f : v;
    out[t] = static_cast<int64_t>(std::nearbyint(v));
  }
  std::free(memory);
  vn_vocoder_weights_release(w);
  return result;
}

VN_API int64_t vn_speech_tts_load_vocoder(const char* path) {
  if (!path || !*path) return -1;
  return vn_vocoder_load(path);
}
