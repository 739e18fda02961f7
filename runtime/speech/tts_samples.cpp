// Samples from text: the model's mel frames through the neural vocoder, or
// through Griffin-Lim when no vocoder can be loaded or the vocoder fails.
#include <cstdlib>

#include "speech/vocoder.h"

namespace {

constexpr int64_t kMinCapacity = kVnAnalysisWindow;
constexpr int64_t kMaxCapacity = 480000;  // 30 s
constexpr int64_t kMinWarp = 100000, kMaxWarp = 4000000;
constexpr int64_t kMaxGain = 4000000;

// Where a vocoder is looked for, in order, while none is loaded.
constexpr const char* kVocoderPaths[] = {
    "tools/vocoder/checkpoints/vocoder_weights.bin",
    "build/speech/vocoder_weights.bin",
    "vocoder_weights.bin",
};

}  // namespace

VN_API int64_t vn_speech_tts_pcm(int64_t handle, const int64_t* symbols, int64_t count, int64_t* samples,
                                 int64_t capacity, int64_t rate, int64_t warp, int64_t gain) {
  // A negative gain is refused: the vocoder would play it at gain 1 and the
  // fallback would fail on it.
  if (!samples || capacity < kMinCapacity || capacity > kMaxCapacity || warp < kMinWarp || warp > kMaxWarp ||
      gain < 0 || gain > kMaxGain)
    return -1;
  // Room for frames x 160 + 240 samples, whichever back end speaks.
  int64_t most = (capacity - kMinCapacity) / kVnVocoderHop + 1;
  most = most < kVnTtsMaxFrames ? most : kVnTtsMaxFrames;
  double* mel = static_cast<double*>(std::malloc(static_cast<size_t>(most * kVnMelBins) * sizeof(double)));
  if (!mel) return -1;
  const int64_t frames = vn_tts_mel(handle, symbols, count, mel, most, rate);
  int64_t n = -1;
  if (frames > 0) {
    for (const char* path : kVocoderPaths) {
      if (vn_vocoder_is_loaded()) break;
      vn_vocoder_load(path);
    }
    const double w = static_cast<double>(warp) / 1e6, g = static_cast<double>(gain) / 1e6;
    if (vn_vocoder_is_loaded()) n = vn_vocoder_forward(mel, frames, samples, capacity, w, g);
    if (n <= 0) n = vn_vocoder_griffin_lim(mel, frames, samples, capacity, w, g);
  }
  std::free(mel);
  return n;
}
