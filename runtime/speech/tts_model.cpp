// Text-to-speech models: a duration network that gives each symbol its
// frame count and an acoustic network that gives each frame its mel values,
// trained together from mel frames with a frame-to-symbol alignment.
//
// Handles come from a table of their own and carry bit 40, so a handle of
// one model family never names a model of the other.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "speech/speech.h"

namespace {

vn_speech_handle_table g_tts_table;  // zero-initialised: no constructor runs

constexpr int64_t kMinHidden = 8, kMaxHidden = 256;
constexpr int64_t kMaxTrainRate = 100000;                  // millionths
constexpr int64_t kMinRate = 100000, kMaxRate = 10000000;  // speaking rate, millionths
constexpr double kMaxMel = 100.0;                          // magnitude of a training target

uint8_t* busy_of(void* model) { return &static_cast<vn_tts_model*>(model)->busy; }

// The handle as the shared table knows it, without the family's bit; 0 (which
// names no model) for a handle below 1 or without the bit.
int64_t plain_handle(int64_t handle) {
  if (handle < 1 || !(static_cast<uint64_t>(handle) & kVnTtsHandleBit)) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(handle) & ~kVnTtsHandleBit);
}

bool symbols_ok(const int64_t* symbols, int64_t count) {
  if (!symbols || count < 1 || count > kVnTtsMaxSymbols) return false;
  for (int64_t i = 0; i < count; i++)
    if (symbols[i] < 1 || symbols[i] >= kVnTtsSymbols) return false;
  return true;
}

// (k + 0.5) / n in single precision, correctly rounded.
float position(int64_t k, int64_t n) { return (static_cast<float>(k) + 0.5f) / static_cast<float>(n); }

// Inputs, activations and outputs of both networks for one text: a window
// and a duration output per symbol, a row and 80 outputs per frame.
struct Pass {
  int64_t count = 0, frames = 0;
  float* window = nullptr;
  float* duration_h = nullptr;
  float* duration_y = nullptr;
  float* row = nullptr;
  float* acoustic_h = nullptr;
  float* acoustic_y = nullptr;
  ~Pass() {
    std::free(window);
    std::free(duration_h);
    std::free(duration_y);
    std::free(row);
    std::free(acoustic_h);
    std::free(acoustic_y);
  }

  static float* floats(int64_t n) { return static_cast<float*>(std::malloc(static_cast<size_t>(n) * sizeof(float))); }

  // The symbol windows and the duration network over them.
  int durations(const vn_tts_model* m, const int64_t* symbols, int64_t n) {
    count = n;
    window = floats(n * kVnTtsWindow);
    duration_h = floats(n * kVnTtsDurationHidden);
    duration_y = floats(n);
    if (!window || !duration_h || !duration_y) return -1;
    for (int64_t i = 0; i < n; i++) vn_tts_symbol_window(symbols, n, i, window + i * kVnTtsWindow);
    return vn_speech_mlp_forward(&m->duration, window, n, duration_h, duration_y);
  }

  // One row per frame, symbol a lasting lengths[a] frames, and the acoustic
  // network over them.
  int acoustic(const vn_tts_model* m, const int64_t* lengths, int64_t total) {
    frames = total;
    row = floats(total * kVnTtsAcousticInputs);
    acoustic_h = floats(total * m->acoustic.hidden);
    acoustic_y = floats(total * kVnMelBins);
    if (!row || !acoustic_h || !acoustic_y) return -1;
    float* r = row;
    for (int64_t a = 0; a < count; a++)
      for (int64_t k = 0; k < lengths[a]; k++, r += kVnTtsAcousticInputs) {
        std::memcpy(r, window + a * kVnTtsWindow, kVnTtsWindow * sizeof(float));
        r[kVnTtsWindow] = position(k, lengths[a]);
        r[kVnTtsWindow + 1] = position(a, count);
      }
    return vn_speech_mlp_forward(&m->acoustic, row, total, acoustic_h, acoustic_y);
  }
};

// Frames per symbol from an alignment that never goes back and leaves no
// symbol without a frame, with every target finite and within +-100; false
// otherwise.
bool frame_counts(const int64_t* mel, int64_t frames, const int64_t* alignment, int64_t count, int64_t* lengths) {
  for (int64_t a = 0; a < count; a++) lengths[a] = 0;
  int64_t previous = 0;
  for (int64_t i = 0; i < frames; i++) {
    const int64_t a = alignment[i];
    if (a < previous || a >= count) return false;
    previous = a;
    lengths[a]++;
    for (int64_t b = 0; b < kVnMelBins; b++) {
      double v;
      std::memcpy(&v, &mel[i * kVnMelBins + b], sizeof v);
      if (!(std::fabs(v) <= kMaxMel)) return false;  // NaN fails too
    }
  }
  for (int64_t a = 0; a < count; a++)
    if (lengths[a] == 0) return false;
  return true;
}

// Shared body of train (rate > 0) and loss (rate 0).  Everything the caller
// passes is checked before the model is taken.
int64_t vn_tts_run(int64_t handle, const int64_t* mel, int64_t frames, const int64_t* symbols, int64_t count,
                   const int64_t* alignment, int64_t rate, double* loss_out) {
  if (!symbols_ok(symbols, count) || !mel || !alignment || !loss_out || frames < count || frames > kVnTtsMaxFrames ||
      rate < 0 || rate > kMaxTrainRate)
    return -1;
  int64_t lengths[kVnTtsMaxSymbols];
  if (!frame_counts(mel, frames, alignment, count, lengths)) return -1;
  vn_tts_model* m = vn_tts_lookup(handle);
  if (!m) return -1;
  int64_t rc = -1;
  Pass pass;
  const int64_t n = frames * kVnMelBins;
  float* acoustic_dy = Pass::floats(n);
  float* duration_dy = Pass::floats(count);
  if (acoustic_dy && duration_dy && pass.durations(m, symbols, count) == 0 && pass.acoustic(m, lengths, frames) == 0) {
    // Mean squared error over every mel value of every frame, frame-major.
    double loss = 0.0;
    for (int64_t i = 0; i < n; i++) {
      double v;
      std::memcpy(&v, &mel[i], sizeof v);
      const double d = static_cast<double>(pass.acoustic_y[i]) - (v + 10.0) * 0.1;
      loss += d * d / static_cast<double>(n);
      acoustic_dy[i] = static_cast<float>(2.0 * d / static_cast<double>(n));
    }
    // The gradient of 0.01 x the mean of (predicted - true frame count)^2;
    // that term is not part of the reported loss.
    for (int64_t j = 0; j < count; j++) {
      double y4 = 4.0 * static_cast<double>(pass.duration_y[j]);
      y4 = y4 < -10.0 ? -10.0 : (y4 > 10.0 ? 10.0 : y4);
      const double p = std::exp(y4);
      duration_dy[j] =
          static_cast<float>((p - static_cast<double>(lengths[j])) * 0.08 * p / static_cast<double>(count));
    }
    *loss_out = loss;
    rc = 0;
    if (rate > 0) {
      const float lr = static_cast<float>(rate) * static_cast<float>(1e-6);
      rc = vn_tts_step(m, pass.row, pass.acoustic_h, acoustic_dy, frames, pass.window, pass.duration_h, duration_dy,
                       count, lr);
    }
  }
  std::free(acoustic_dy);
  std::free(duration_dy);
  vn_tts_release(m);
  return rc;
}

}  // namespace

vn_tts_model* vn_tts_lookup(int64_t handle) {
  return static_cast<vn_tts_model*>(vn_speech_handle_lookup(&g_tts_table, plain_handle(handle), busy_of));
}

int64_t vn_tts_register(vn_tts_model* model) {
  const int64_t plain = vn_speech_handle_register(&g_tts_table, model);
  return plain ? static_cast<int64_t>(static_cast<uint64_t>(plain) | kVnTtsHandleBit) : 0;
}

void vn_tts_release(vn_tts_model* model) { vn_speech_busy_release(&model->busy); }

void vn_tts_destroy(vn_tts_model* model) {
  if (!model) return;
  vn_speech_mlp_free(&model->acoustic);
  vn_speech_mlp_free(&model->duration);
  std::free(model);
}

void vn_tts_symbol_window(const int64_t* symbols, int64_t count, int64_t i, float* window) {
  std::memset(window, 0, kVnTtsWindow * sizeof(float));
  for (int64_t o = -2; o <= 2; o++) {
    const int64_t at = i + o;
    const int64_t s = at >= 0 && at < count ? symbols[at] : 0;
    window[(o + 2) * kVnTtsSymbols + s] = 1.0f;
  }
}

// Both steps are prepared before either is applied: a failure of the second
// must not leave the first network a step ahead, which would make the model
// one that no file can hold.
int vn_tts_step(vn_tts_model* model, const float* ax, const float* ah, const float* ady, int64_t frames,
                const float* dx, const float* dh, const float* ddy, int64_t symbols, float learning_rate) {
  vn_speech_mlp_step acoustic, duration;
  if (vn_speech_mlp_step_prepare(&model->acoustic, ax, ah, ady, frames, learning_rate, &acoustic) != 0) return -1;
  if (vn_speech_mlp_step_prepare(&model->duration, dx, dh, ddy, symbols, learning_rate, &duration) != 0) {
    vn_speech_mlp_step_discard(&acoustic);
    return -1;
  }
  vn_speech_mlp_step_apply(&model->acoustic, &acoustic);
  vn_speech_mlp_step_apply(&model->duration, &duration);
  return 0;
}

int64_t vn_tts_mel(int64_t handle, const int64_t* symbols, int64_t count, void* out, int64_t capacity, int64_t rate) {
  if (!symbols_ok(symbols, count) || !out || capacity < 1 || capacity > kVnTtsMaxFrames || rate < kMinRate ||
      rate > kMaxRate)
    return -1;
  vn_tts_model* m = vn_tts_lookup(handle);
  if (!m) return -1;
  int64_t rc = -1;
  Pass pass;
  int64_t lengths[kVnTtsMaxSymbols];
  int64_t total = 0;
  if (m->acoustic.step_count == 0 || m->duration.step_count == 0 || pass.durations(m, symbols, count) != 0) goto done;
  for (int64_t j = 0; j < count; j++) {
    double y4 = 4.0 * static_cast<double>(pass.duration_y[j]);
    const double most = std::log(static_cast<double>(kVnTtsMaxFrames));
    y4 = y4 < 0.0 ? 0.0 : (y4 > most ? most : y4);
    // At most 3000 x 10 frames, so the conversion cannot overflow.
    const int64_t n = static_cast<int64_t>(std::exp(y4) * 1000000.0 / static_cast<double>(rate) + 0.5);
    lengths[j] = n < 1 ? 1 : n;
    total += lengths[j];
    if (total > capacity) goto done;
  }
  if (pass.acoustic(m, lengths, total) != 0) goto done;
  for (int64_t i = 0; i < total * kVnMelBins; i++) {
    double v = 10.0 * static_cast<double>(pass.acoustic_y[i]) - 10.0;
    v = v < -30.0 ? -30.0 : (v > 20.0 ? 20.0 : v);
    std::memcpy(static_cast<char*>(out) + i * static_cast<int64_t>(sizeof v), &v, sizeof v);
  }
  rc = total;
done:
  vn_tts_release(m);
  return rc;
}

VN_API int64_t vn_speech_tts_create(int64_t hidden, int64_t seed) {
  if (hidden < kMinHidden || hidden > kMaxHidden) return 0;
  vn_tts_model* m = static_cast<vn_tts_model*>(std::calloc(1, sizeof(vn_tts_model)));
  if (!m) return 0;
  const uint32_t s = static_cast<uint32_t>(seed);
  if (vn_speech_mlp_init(&m->acoustic, kVnTtsAcousticInputs, hidden, kVnMelBins, s) != 0 ||
      vn_speech_mlp_init(&m->duration, kVnTtsWindow, kVnTtsDurationHidden, 1, s + 1) != 0) {
    vn_tts_destroy(m);
    return 0;
  }
  const int64_t handle = vn_tts_register(m);
  if (!handle) vn_tts_destroy(m);
  return handle;
}

VN_API int64_t vn_speech_tts_free(int64_t handle) {
  return vn_speech_handle_free(&g_tts_table, plain_handle(handle), busy_of,
                               [](void* m) { vn_tts_destroy(static_cast<vn_tts_model*>(m)); });
}

VN_API int64_t vn_speech_tts_train(int64_t handle, const int64_t* mel, int64_t frames, const int64_t* symbols,
                                   int64_t count, const int64_t* alignment, int64_t learning_rate, double* loss_out) {
  // A rate of 0 would report a step that never happened, a negative one
  // would fail after the loss was written.
  if (learning_rate < 1) return -1;
  return vn_tts_run(handle, mel, frames, symbols, count, alignment, learning_rate, loss_out);
}

VN_API int64_t vn_speech_tts_loss(int64_t handle, const int64_t* mel, int64_t frames, const int64_t* symbols,
                                  int64_t count, const int64_t* alignment, double* loss_out) {
  return vn_tts_run(handle, mel, frames, symbols, count, alignment, 0, loss_out);
}

VN_API int64_t vn_speech_tts_mel(int64_t handle, const int64_t* symbols, int64_t count, int64_t* mel, int64_t capacity,
                                 int64_t rate) {
  return vn_tts_mel(handle, symbols, count, mel, capacity, rate);
}

VN_API int64_t vn_speech_tts_steps(int64_t handle) {
  vn_tts_model* m = vn_tts_lookup(handle);
  if (!m) return -1;
  const int64_t steps = static_cast<int64_t>(m->acoustic.step_count);
  vn_tts_release(m);
  return steps;
}
