// What the files of the speech subsystem share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vnrt/core.h"
#include "vnrt/speech.h"

// ---- Checksums ----

// Updates a CRC-32 state (reflected polynomial 0xEDB88320) over a byte range.
// Blocks start from 0xFFFFFFFF and store the complement, which makes the
// stored value the standard CRC-32 of the covered bytes.
uint32_t vn_speech_crc32(uint32_t state, const void* bytes, size_t length);

// ---- Two-layer network (affine, ReLU, affine) with Adam state ----

constexpr int32_t kVnMlpMaxInputs = 4096;
constexpr int32_t kVnMlpMaxHidden = 512;
constexpr int32_t kVnMlpMaxOutputs = 512;
constexpr uint64_t kVnMlpMaxParameters = 3000000;
constexpr int64_t kVnMlpMaxFrames = 3000;

// Parameters in order W1 (hidden rows of inputs), b1, W2 (outputs rows of
// hidden), b2.  A zeroed record is the empty state.
struct vn_speech_mlp {
  int32_t inputs;
  int32_t hidden;
  int32_t outputs;
  uint64_t parameter_count;
  uint64_t step_count;
  float* parameters;
  float* adam_m;
  float* adam_v;
};

// Offsets of the four parameter groups.
struct vn_speech_mlp_layout {
  uint64_t w1, b1, w2, b2;
};
inline vn_speech_mlp_layout vn_speech_mlp_layout_of(const vn_speech_mlp* m) {
  const uint64_t in = static_cast<uint64_t>(m->inputs), hid = static_cast<uint64_t>(m->hidden),
                 out = static_cast<uint64_t>(m->outputs);
  return {0, hid * in, hid * in + hid, hid * in + hid + out * hid};
}

int vn_speech_mlp_init(vn_speech_mlp* mlp, int64_t inputs, int64_t hidden, int64_t outputs, uint32_t seed);
void vn_speech_mlp_free(vn_speech_mlp* mlp);
// x: frames rows of inputs; h receives the post-ReLU rows, y the raw outputs.
int vn_speech_mlp_forward(const vn_speech_mlp* mlp, const float* x, int64_t frames, float* h, float* y);
// Gradient of the caller's loss with respect to every parameter (summed over
// frames) into grad, which the caller zeroes; -1 on a non-finite dy.
int vn_speech_mlp_gradient(const vn_speech_mlp* mlp, const float* x, const float* h, const float* dy, int64_t frames,
                           float* grad);
// A training step worked out but not yet taken.
struct vn_speech_mlp_step {
  float* gradient;  // parameter count floats, owned
  float clip;       // global-norm factor
  float learning_rate;
};
// Everything of an Adam step that can fail: the checks, the gradient, its
// finiteness and its clip factor.  0 with the step filled, or -1 with nothing
// held; the network is never changed.
int vn_speech_mlp_step_prepare(const vn_speech_mlp* mlp, const float* x, const float* h, const float* dy,
                               int64_t frames, float learning_rate, vn_speech_mlp_step* step);
// Takes a prepared step (it cannot fail) and releases its gradient.
void vn_speech_mlp_step_apply(vn_speech_mlp* mlp, vn_speech_mlp_step* step);
void vn_speech_mlp_step_discard(vn_speech_mlp_step* step);
// One Adam step from the output gradients dy (summed over frames): prepare,
// then apply.
int vn_speech_mlp_train_step(vn_speech_mlp* mlp, const float* x, const float* h, const float* dy, int64_t frames,
                             float learning_rate);
int vn_speech_mlp_write(FILE* stream, const vn_speech_mlp* mlp);
int vn_speech_mlp_read(FILE* stream, vn_speech_mlp* mlp, int64_t inputs, int64_t hidden, int64_t outputs);

// True when at most one value in eight is nonzero (one-hot windows): such
// inputs are walked by their nonzero values.
bool vn_speech_mostly_zero(const float* x, int64_t n);
// out[f][j] = b[j] + sum over k of w[j][k] * in[f][k], summed in k order in
// single precision; -1 when a sum is not finite.  With relu, negatives become 0.
int vn_speech_affine_rows(const float* w, const float* b, int64_t outs, int64_t ins, const float* in,
                          int64_t frames, float* out, bool relu);

// ---- Character 4-gram language model ----

constexpr int kVnLmSymbols = 28;
constexpr int kVnLmRowCells = 29;  // row total, then one count per symbol
constexpr int64_t kVnLmRows = 1 + 29 + 841 + 24389;
constexpr int64_t kVnLmCells = kVnLmRows * kVnLmRowCells;  // 732,540
constexpr uint64_t kVnLmMaxTotal = 1000000000;
constexpr int64_t kVnLmMaxBatch = 512;

struct vn_char_lm {
  uint64_t total;
  uint32_t cells[kVnLmCells];
};

vn_char_lm* vn_char_lm_new();
uint64_t vn_char_lm_total(const vn_char_lm* lm);
int vn_char_lm_train(vn_char_lm* lm, const int64_t* symbols, int64_t count);
// Natural log probability of next after symbols[0..count); minus infinity
// when it cannot be answered.
double vn_char_lm_log_prob(const vn_char_lm* lm, const uint16_t* symbols, int64_t count, int64_t next);
int vn_char_lm_write(FILE* stream, const vn_char_lm* lm);
vn_char_lm* vn_char_lm_read(FILE* stream);

// ---- CTC ----

constexpr int64_t kVnCtcMaxFrames = 3000;
constexpr int64_t kVnCtcMaxLabels = 512;
constexpr int64_t kVnCtcMaxBeam = 128;
constexpr int64_t kVnSpeechClasses = 29;  // blank + 28 symbols

double vn_ctc_log_add(double a, double b);
// Per-frame log-softmax in double precision; -1 on a non-finite score.
int vn_ctc_log_softmax(const float* row, int64_t classes, double* lp);
int vn_ctc_loss_core(const float* logits, int64_t frames, int64_t classes, const int64_t* labels, int64_t label_count,
                     float* gradient, int32_t* alignment, double* loss_out);
int64_t vn_ctc_beam_search(const float* logits, int64_t frames, int64_t classes, int64_t beam, const vn_char_lm* lm,
                           double alpha, double beta, int32_t* out, int64_t capacity, double* score_out);
int64_t vn_ctc_decode_plain(const float* logits, int64_t frames, int64_t classes, int64_t beam, int32_t* out,
                            int64_t capacity);

// ---- Handle tables ----

constexpr int kVnHandleSlots = 16;

struct vn_speech_handle_slot {
  void* model;
  uint32_t generation;
};

// Zero-initialised static instances; the lock byte is taken by exchange and
// never waited for.
struct vn_speech_handle_table {
  vn_speech_handle_slot slots[kVnHandleSlots];
  uint8_t lock;
};

// The model of a live handle with its busy byte taken, or null (bad or dead
// handle, table lock taken, model busy).
void* vn_speech_handle_lookup(vn_speech_handle_table* table, int64_t handle, uint8_t* (*busy_of)(void*));
// A handle for the model in the first free slot, or 0.
int64_t vn_speech_handle_register(vn_speech_handle_table* table, void* model);
// Empties the slot of a handle the caller has looked up; -1 when the table
// lock is taken.
int vn_speech_handle_remove(vn_speech_handle_table* table, int64_t handle);
void vn_speech_busy_release(uint8_t* busy);
// Empties the slot of a live, idle handle and destroys its model: 0, or -1
// (bad, dead or busy handle; table contention, which keeps the model).
int vn_speech_handle_free(vn_speech_handle_table* table, int64_t handle, uint8_t* (*busy_of)(void*),
                          void (*destroy)(void*));

// ---- Speech-to-text model ----

constexpr int64_t kVnMelBins = 80;
constexpr int32_t kVnSttDefaultBeam = 16;

struct vn_stt_model {
  vn_speech_mlp network;
  vn_char_lm* lm;
  int32_t context;
  int32_t beam;
  int32_t alpha;  // millionths
  int32_t beta;   // millionths
  uint8_t busy;
};

// The decoder settings as stored in the model file.
struct vn_stt_decoder_settings {
  uint32_t beam;
  uint32_t alpha;
  uint32_t beta;
  uint32_t lm_flag;
  uint32_t crc;
};

vn_stt_model* vn_stt_lookup(int64_t handle);
int64_t vn_stt_register(vn_stt_model* model);
void vn_stt_release(vn_stt_model* model);  // busy byte
void vn_stt_destroy(vn_stt_model* model);  // network, language model, record
uint32_t vn_stt_decoder_crc(const vn_stt_decoder_settings* record);
// The model file's body on an open stream: write -1 on failure, read null.
int vn_stt_write(FILE* stream, const vn_stt_model* model);
vn_stt_model* vn_stt_read(FILE* stream);
// Decoded symbols as text (no leading, doubled or trailing space); its
// length, or -1 with an empty text when it does not fit in capacity.
int64_t vn_stt_text_from_symbols(const int32_t* symbols, int64_t count, char* text, int64_t capacity);

// ---- Text-to-speech model ----

constexpr int64_t kVnTtsSymbols = 29;  // a window position: no symbol, then 1..28
constexpr int64_t kVnTtsWindow = 5 * kVnTtsSymbols;  // symbols i-2 .. i+2
constexpr int64_t kVnTtsAcousticInputs = kVnTtsWindow + 2;  // and two positions
constexpr int64_t kVnTtsDurationHidden = 32;
constexpr int64_t kVnTtsMaxSymbols = 512;
constexpr int64_t kVnTtsMaxFrames = 3000;
constexpr uint64_t kVnTtsHandleBit = uint64_t{1} << 40;  // tells its handles from speech-to-text ones

struct vn_tts_model {
  vn_speech_mlp acoustic;  // symbol window and positions to one mel frame
  vn_speech_mlp duration;  // symbol window to log frame count / 4
  uint8_t busy;
};

vn_tts_model* vn_tts_lookup(int64_t handle);
int64_t vn_tts_register(vn_tts_model* model);
void vn_tts_release(vn_tts_model* model);  // busy byte
void vn_tts_destroy(vn_tts_model* model);  // both networks and the record
// The one-hot window of symbol i: 145 floats, a one at (o + 2) x 29 + s for
// each neighbour s = symbols[i + o], o = -2..2 (s = 0 past either end).
void vn_tts_symbol_window(const int64_t* symbols, int64_t count, int64_t i, float* window);
// One training step of both networks from their rows, activations and output
// gradients: both move, or neither does.
int vn_tts_step(vn_tts_model* model, const float* ax, const float* ah, const float* ady, int64_t frames,
                const float* dx, const float* dh, const float* ddy, int64_t symbols, float learning_rate);
// Mel frames into out (capacity frames of 80 doubles, stored as their bits
// without alignment), or -1; shared by the mel and sample exports.
int64_t vn_tts_mel(int64_t handle, const int64_t* symbols, int64_t count, void* out, int64_t capacity, int64_t rate);
// The model file's body on an open stream: write -1 on failure, read null.
int vn_tts_write(FILE* stream, const vn_tts_model* model);
vn_tts_model* vn_tts_read(FILE* stream);

// ---- Files by UTF-8 path ----

// A path the speech file functions take: 1 to 4100 bytes of strict UTF-8.
bool vn_speech_path_check(const char* path);
// A model file's path, bytes passed on as they are: 1 byte up to the
// kernel's limit.
bool vn_speech_model_path_ok(const char* path);
// Writes a model file with `write` beside path; it replaces the file there
// only once complete, so a failed save keeps the previous model: 0 or -1.
int vn_speech_model_save(const char* path, const void* model, int (*write)(FILE*, const void*));
// A model read with `read` from the file at path, or null.
void* vn_speech_model_load(const char* path, void* (*read)(FILE*));
