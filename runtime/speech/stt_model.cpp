// Speech-to-text models: the two-layer network applied to each mel frame with
// a window of neighbours, trained under the CTC loss and decoded with the
// prefix beam search.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "speech/speech.h"

namespace {

// Runs every operation on a speech-to-text model through one table of handles. A call checks its
// plain arguments, looks up the handle, which takes the model's busy byte, works on the model and
// releases the byte on each way out. Mel frames become windowed feature rows, the network turns
// those into logits, and the logits go either to the CTC loss, with an optional training step or
// alignment, or to the beam search and then to text. The language model is optional and is created
// by the first text training; a positive alpha is accepted only while it has counts.
vn_speech_handle_table g_stt_table;  // zero-initialised: no constructor runs

constexpr int32_t kMaxContext = 10;
constexpr int64_t kMinHidden = 8, kMaxHidden = 256;
constexpr int64_t kMaxRate = 100000;  // millionths
constexpr int64_t kMaxTextCapacity = 65536;
constexpr int64_t kMaxAlpha = 2000000, kMaxBeta = 5000000;

// Lets the shared table, which sees models as void pointers, find the byte it has to take.
uint8_t* busy_of(void* model) { return &static_cast<vn_stt_model*>(model)->busy; }

// Input rows: frames i - context .. i + context (clamped), each value mapped
// to clamp((v + 10) / 10, -5, 5).  Null on a non-finite value or no memory.
float* feature_rows(const vn_stt_model* m, const int64_t* mel, int64_t frames) {
  const int64_t width = 2 * m->context + 1;
  // Each frame is scaled once here and then copied into up to 2 x context + 1 rows.
  float* scaled = static_cast<float*>(std::malloc(static_cast<size_t>(frames * kVnMelBins) * sizeof(float)));
  float* rows = static_cast<float*>(std::malloc(static_cast<size_t>(frames * width * kVnMelBins) * sizeof(float)));
  if (!scaled || !rows) {
    std::free(scaled);
    std::free(rows);
    return nullptr;
  }
  for (int64_t i = 0; i < frames * kVnMelBins; i++) {
    double v;
    // The mel values arrive as the bit patterns of doubles in 64-bit integers, so they are copied,
    // not converted.
    std::memcpy(&v, &mel[i], sizeof v);
    if (!std::isfinite(v)) {
      std::free(scaled);
      std::free(rows);
      return nullptr;
    }
    // For example -10 maps to 0, 0 to 1 and 20 to 3; anything below -60 or above 40 is clamped.
    double s = (v + 10.0) * 0.1;
    s = s < -5.0 ? -5.0 : (s > 5.0 ? 5.0 : s);
    scaled[i] = static_cast<float>(s);
  }
  for (int64_t i = 0; i < frames; i++) {
    float* row = rows + i * width * kVnMelBins;
    for (int64_t d = -m->context; d <= m->context; d++) {
      int64_t src = i + d;
      // Past either end the edge frame repeats: with context 2, the row of frame 0 holds frames 0,
      // 0, 0, 1, 2.
      src = src < 0 ? 0 : (src >= frames ? frames - 1 : src);
      std::memcpy(row + (d + m->context) * kVnMelBins, scaled + src * kVnMelBins, kVnMelBins * sizeof(float));
    }
  }
  std::free(scaled);
  return rows;
}

// Feature rows and the forward pass: 29 logits per frame, plus the rows and
// hidden activations a training step needs.
struct Pass {
  // Null from the start, so the destructor can run after a failure at any point.
  float* x = nullptr;
  float* h = nullptr;
  float* y = nullptr;
  ~Pass() {
    std::free(x);
    std::free(h);
    std::free(y);
  }
  // Call it once per Pass: it assigns the buffers without freeing earlier ones. They stay valid
  // until the Pass goes out of scope, and the training step reads x and h again after the loss.
  int run(const vn_stt_model* m, const int64_t* mel, int64_t frames) {
    x = feature_rows(m, mel, frames);
    h = static_cast<float*>(std::malloc(static_cast<size_t>(frames * m->network.hidden) * sizeof(float)));
    y = static_cast<float*>(std::malloc(static_cast<size_t>(frames * kVnSpeechClasses) * sizeof(float)));
    if (!x || !h || !y) return -1;
    return vn_speech_mlp_forward(&m->network, x, frames, h, y);
  }
};

// Shared body of train (rate > 0), loss and align (alignment not null).
int64_t vn_stt_run(int64_t handle, const int64_t* mel, int64_t frames, const int64_t* labels, int64_t label_count,
                   int64_t rate, double* loss_out, int64_t* alignment_out, bool align) {
  if (!loss_out || frames < 1 || frames > kVnCtcMaxFrames || label_count < 1 || label_count > kVnCtcMaxLabels ||
      !labels || rate < 0 || rate > kMaxRate || (align && !alignment_out))
    return -1;
  // From here on every exit must pass through done, or the model would stay busy and later lookups
  // would fail.
  vn_stt_model* m = vn_stt_lookup(handle);
  if (!m) return -1;
  int64_t rc = -1;
  Pass pass;
  float* gradient = nullptr;
  int32_t* alignment = nullptr;
  double loss = 0.0;
  if (!mel || pass.run(m, mel, frames) != 0) goto done;
  if (rate > 0) {
    // Left null at rate 0, which is also what skips the training step below.
    gradient = static_cast<float*>(std::malloc(static_cast<size_t>(frames * kVnSpeechClasses) * sizeof(float)));
    if (!gradient) goto done;
  }
  if (align) {
    alignment = static_cast<int32_t*>(std::malloc(static_cast<size_t>(frames) * sizeof(int32_t)));
    if (!alignment) goto done;
  }
  if (vn_ctc_loss_core(pass.y, frames, kVnSpeechClasses, labels, label_count, gradient, alignment, &loss) != 0)
    goto done;
  *loss_out = loss / static_cast<double>(label_count);
  if (gradient) {
    const float per_label = static_cast<float>(label_count);
    // The gradient is divided like the reported loss: a loss of 12 over 4 labels is reported as 3,
    // and each gradient value is divided by 4.
    for (int64_t i = 0; i < frames * kVnSpeechClasses; i++) gradient[i] = gradient[i] / per_label;
    const float lr = static_cast<float>(rate) * static_cast<float>(1e-6);
    // The reported loss is the one before this step. If the step fails, the call returns -1
    // although loss_out is already written.
    if (vn_speech_mlp_train_step(&m->network, pass.x, pass.h, gradient, frames, lr) != 0) goto done;
  }
  // Copied only after everything else succeeded, so a failed call leaves the caller's array
  // untouched.
  if (alignment)
    for (int64_t t = 0; t < frames; t++) alignment_out[t] = alignment[t];
  rc = 0;
done:
  std::free(gradient);
  std::free(alignment);
  vn_stt_release(m);
  return rc;
}

}  // namespace

// A space is written only once a letter follows it, so the text never starts,
// ends or doubles a space, and a space that would be dropped anyway never
// makes the text too long.
int64_t vn_stt_text_from_symbols(const int32_t* symbols, int64_t count, char* text, int64_t capacity) {
  // Symbols must be 1..28: 1 is the space, 2 the apostrophe, 3..28 the letters a to z. The
  // sequence 1, 10, 11, 1, 1, 2, 1 gives "hi '": the first space has no text before it, the
  // doubled one is written once and the last is never followed by a character. That text has
  // length 4 and needs capacity 5.
  int64_t length = 0;
  bool space = false;
  text[0] = '\0';
  for (int64_t i = 0; i < count; i++) {
    const int32_t s = symbols[i];
    if (s == 1) {
      space = length > 0;
      continue;
    }
    const char c = s == 2 ? '\'' : static_cast<char>('a' + (s - 3));
    const int64_t need = length + (space ? 1 : 0) + 1 + 1;  // with the NUL
    if (need > capacity) {
      text[0] = '\0';
      return -1;
    }
    if (space) text[length++] = ' ';
    text[length++] = c;
    space = false;
  }
  text[length] = '\0';
  return length;
}

// A non-null result comes with the busy byte taken, so each one must be paired with
// vn_stt_release. Null can also mean that the model is in use, not only that the handle is dead.
vn_stt_model* vn_stt_lookup(int64_t handle) {
  return static_cast<vn_stt_model*>(vn_speech_handle_lookup(&g_stt_table, handle, busy_of));
}

int64_t vn_stt_register(vn_stt_model* model) { return vn_speech_handle_register(&g_stt_table, model); }

void vn_stt_release(vn_stt_model* model) { vn_speech_busy_release(&model->busy); }

// Does not touch the handle table, so it may only be given a model that no handle names any more
// or yet.
void vn_stt_destroy(vn_stt_model* model) {
  if (!model) return;
  vn_speech_mlp_free(&model->network);
  vn_native_free(model->lm);
  std::free(model);
}

VN_API int64_t vn_speech_stt_create(int64_t hidden, int64_t context, int64_t seed) {
  if (hidden < kMinHidden || hidden > kMaxHidden || context < 0 || context > kMaxContext) return 0;
  vn_stt_model* m = static_cast<vn_stt_model*>(std::calloc(1, sizeof(vn_stt_model)));
  if (!m) return 0;
  m->context = static_cast<int32_t>(context);
  m->beam = kVnSttDefaultBeam;
  // The same count as the model file's reader expects: context 3 gives 480 + 80 = 560. Only the
  // low 32 bits of the seed are used.
  if (vn_speech_mlp_init(&m->network, context * 2 * kVnMelBins + kVnMelBins, hidden, kVnSpeechClasses,
                         static_cast<uint32_t>(seed)) != 0) {
    vn_stt_destroy(m);
    return 0;
  }
  const int64_t handle = vn_stt_register(m);
  if (!handle) vn_stt_destroy(m);
  return handle;
}

VN_API int64_t vn_speech_stt_free(int64_t handle) {
  return vn_speech_handle_free(&g_stt_table, handle, busy_of,
                               [](void* m) { vn_stt_destroy(static_cast<vn_stt_model*>(m)); });
}

VN_API int64_t vn_speech_stt_train(int64_t handle, const int64_t* mel, int64_t frames, const int64_t* labels,
                                   int64_t label_count, int64_t learning_rate, double* loss_out) {
  // A rate of 0 or below would make the step fail after the loss was taken.
  if (learning_rate < 1) return -1;
  return vn_stt_run(handle, mel, frames, labels, label_count, learning_rate, loss_out, nullptr, false);
}

VN_API int64_t vn_speech_stt_loss(int64_t handle, const int64_t* mel, int64_t frames, const int64_t* labels,
                                  int64_t label_count, double* loss_out) {
  return vn_stt_run(handle, mel, frames, labels, label_count, 0, loss_out, nullptr, false);
}

VN_API int64_t vn_speech_stt_align(int64_t handle, const int64_t* mel, int64_t frames, const int64_t* labels,
                                   int64_t label_count, int64_t* alignment, double* loss_out) {
  return vn_stt_run(handle, mel, frames, labels, label_count, 0, loss_out, alignment, true);
}

VN_API int64_t vn_speech_stt_predict(int64_t handle, const int64_t* mel, int64_t frames, char* text, int64_t capacity) {
  if (!text || capacity < 1 || capacity > kMaxTextCapacity || frames < 1 || frames > kVnCtcMaxFrames) return -1;
  // Emptied before the lookup, so the failures after this point leave an empty text.
  text[0] = '\0';
  vn_stt_model* m = vn_stt_lookup(handle);
  if (!m) return -1;
  int64_t rc = -1;
  Pass pass;
  int32_t* symbols = nullptr;
  if (m->network.step_count == 0 || !mel || pass.run(m, mel, frames) != 0) goto done;
  // One entry per frame is enough, as a CTC path emits at most one symbol per frame.
  symbols = static_cast<int32_t*>(std::malloc(static_cast<size_t>(frames) * sizeof(int32_t)));
  if (!symbols) goto done;
  {
    // The weights are stored in millionths: an alpha of 500000 reaches the search as 0.5. The
    // inner block keeps n out of the scope that the gotos jump into.
    const int64_t n = vn_ctc_beam_search(pass.y, frames, kVnSpeechClasses, m->beam, m->lm, m->alpha * 1e-6,
                                         m->beta * 1e-6, symbols, frames, nullptr);
    if (n >= 0) rc = vn_stt_text_from_symbols(symbols, n, text, capacity);
  }
done:
  std::free(symbols);
  vn_stt_release(m);
  return rc;
}

VN_API int64_t vn_speech_stt_decoder(int64_t handle, int64_t beam, int64_t alpha, int64_t beta) {
  // Negative weights are refused too: they would make every later predict
  // fail and could not be stored in a model file.
  if (beam < 1 || beam > kVnCtcMaxBeam || alpha < 0 || alpha > kMaxAlpha || beta < 0 || beta > kMaxBeta) return -1;
  vn_stt_model* m = vn_stt_lookup(handle);
  if (!m) return -1;
  int64_t rc = -1;
  // Tested before anything is assigned, so a refused call keeps the previous settings. Beta alone
  // needs no language model.
  if (alpha == 0 || vn_char_lm_total(m->lm) > 0) {
    m->beam = static_cast<int32_t>(beam);
    m->alpha = static_cast<int32_t>(alpha);
    m->beta = static_cast<int32_t>(beta);
    rc = 0;
  }
  vn_stt_release(m);
  return rc;
}

VN_API int64_t vn_speech_stt_text_train(int64_t handle, const int64_t* symbols, int64_t count) {
  if (!symbols || count < 1 || count > kVnLmMaxBatch) return -1;
  vn_stt_model* m = vn_stt_lookup(handle);
  if (!m) return -1;
  // A language model created here stays attached even when the training below fails, which is why
  // other code tests its total and not just the pointer.
  if (!m->lm) m->lm = vn_char_lm_new();
  const int64_t rc = m->lm ? vn_char_lm_train(m->lm, symbols, count) : -1;
  vn_stt_release(m);
  return rc;
}

VN_API int64_t vn_speech_stt_text_reset(int64_t handle) {
  vn_stt_model* m = vn_stt_lookup(handle);
  if (!m) return -1;
  vn_native_free(m->lm);
  m->lm = nullptr;
  // Alpha has to go with the language model, since a positive one without counts is a state the
  // decoder call and the file reader both refuse. The beam is kept.
  m->alpha = 0;
  m->beta = 0;
  vn_stt_release(m);
  return 0;
}

VN_API int64_t vn_speech_stt_steps(int64_t handle) {
  // Even this read takes the busy byte, so it returns -1 while another call is using the model.
  vn_stt_model* m = vn_stt_lookup(handle);
  if (!m) return -1;
  const int64_t steps = static_cast<int64_t>(m->network.step_count);
  vn_stt_release(m);
  return steps;
}
