/* vnrt/speech.h — vn_speech_, vn_stt_capture_mic and vn_tts_play_pcm: recognition, synthesis, audio. */
#ifndef VNRT_SPEECH_H
#define VNRT_SPEECH_H

#include "api.h"

VN_BEGIN_DECLS

/* ---- Recognition: network, language model, CTC and the speech-to-text model ---- */

/* Symbols: 1 space, 2 apostrophe, 3..28 the letters a..z; class 0 is the CTC
 * blank.  Real-valued settings travel in millionths (1000000 = 1.0).  Mel
 * frames are 80 doubles per frame, frame-major, passed as their 64-bit
 * patterns.  Results: -1 on failure (handles: 0). */

/* CTC over T frames of C unnormalised scores (C 2..29).  Writes the negative
 * log probability of the L labels (1..C-1) and, when gradient is not null,
 * T x C floats of its gradient with respect to the scores. */
VN_API int64_t vn_speech_ctc_loss_f32(const float *logits, uint64_t frames, uint64_t classes,
                                      const int64_t *labels, uint64_t label_count, float *gradient,
                                      double *loss_out);
/* Prefix beam search without a language model; the number of labels written. */
VN_API int64_t vn_speech_ctc_decode_f32(const float *logits, int64_t frames, int64_t classes, int64_t beam,
                                        int64_t *out, int64_t capacity);

/* Speech-to-text models, reached through handles; one call at a time per
 * model (a concurrent call fails with -1). */
VN_API int64_t vn_speech_stt_create(int64_t hidden, int64_t context, int64_t seed);
VN_API int64_t vn_speech_stt_free(int64_t handle);
/* learning_rate in millionths, 1..100000; loss_out receives the loss per label. */
VN_API int64_t vn_speech_stt_train(int64_t handle, const int64_t *mel, int64_t frames, const int64_t *labels,
                                   int64_t label_count, int64_t learning_rate, double *loss_out);
VN_API int64_t vn_speech_stt_loss(int64_t handle, const int64_t *mel, int64_t frames, const int64_t *labels,
                                  int64_t label_count, double *loss_out);
/* alignment receives, per frame, the index of the current or last label. */
VN_API int64_t vn_speech_stt_align(int64_t handle, const int64_t *mel, int64_t frames, const int64_t *labels,
                                   int64_t label_count, int64_t *alignment, double *loss_out);
/* Writes the NUL-terminated transcript into text; its length. */
VN_API int64_t vn_speech_stt_predict(int64_t handle, const int64_t *mel, int64_t frames, char *text,
                                     int64_t capacity);
/* beam 1..128, alpha 0..2000000 (language-model weight), beta 0..5000000 (per-symbol bonus). */
VN_API int64_t vn_speech_stt_decoder(int64_t handle, int64_t beam, int64_t alpha, int64_t beta);
VN_API int64_t vn_speech_stt_text_train(int64_t handle, const int64_t *symbols, int64_t count);
VN_API int64_t vn_speech_stt_text_reset(int64_t handle);
VN_API int64_t vn_speech_stt_steps(int64_t handle);
VN_API int64_t vn_speech_stt_save(int64_t handle, const char *path);
VN_API int64_t vn_speech_stt_load(const char *path);

/* ---- Synthesis by rule: letter-to-sound, formant plan and synthesiser ------ */

/* One English word (letters and apostrophes, 1..8192 bytes) to phone codes:
 * the phone character, 0x100 on every vowel, 0x200 instead on the vowel with
 * primary stress.  Returns the number of codes written to out (capacity
 * 1..65,536), or -1. */
VN_API int64_t vn_speech_word_phones(const char *word, int64_t length, int64_t *out, int64_t capacity);

/* Speaks count (1..65,536) phone codes, pauses " :,.!?" included, as 22,050 Hz
 * 16-bit samples held in 64-bit integers.  rate and pitch in millionths
 * (100,000..10,000,000), volume in millionths (0..4,000,000).  out may be null
 * to ask for the length; the utterance must fit in min(capacity, 6,615,000)
 * samples.  Returns the number of samples, or -1. */
VN_API int64_t vn_speech_formant_pcm(const int64_t *codes, int64_t count, int64_t *out, int64_t capacity,
                                     int64_t rate, int64_t pitch, int64_t volume);

/* ---- Synthesis through mel frames: text-to-speech models and the vocoder -- */

/* Text-to-speech models, reached through handles of their own (bit 40 set);
 * one call at a time per model (a concurrent call fails with -1).  A model
 * gives each symbol a duration and each frame of it one mel frame. */
VN_API int64_t vn_speech_tts_create(int64_t hidden, int64_t seed);
VN_API int64_t vn_speech_tts_free(int64_t handle);
/* Trains on frames mel frames whose alignment gives, per frame, the index of
 * its symbol (never going back, every symbol with at least one frame);
 * learning_rate in millionths, 1..100000; loss_out receives the mean squared
 * error of the mel frames. */
VN_API int64_t vn_speech_tts_train(int64_t handle, const int64_t *mel, int64_t frames, const int64_t *symbols,
                                   int64_t symbol_count, const int64_t *alignment, int64_t learning_rate,
                                   double *loss_out);
VN_API int64_t vn_speech_tts_loss(int64_t handle, const int64_t *mel, int64_t frames, const int64_t *symbols,
                                  int64_t symbol_count, const int64_t *alignment, double *loss_out);
/* Mel frames of symbol_count (1..512) symbols into mel, capacity (1..3000)
 * frames; rate in millionths (100000..10000000, 2000000 speaks twice as
 * fast).  Returns the number of frames.  Needs a trained model. */
VN_API int64_t vn_speech_tts_mel(int64_t handle, const int64_t *symbols, int64_t symbol_count, int64_t *mel,
                                 int64_t capacity, int64_t rate);
/* 16 kHz samples of the symbols into samples (capacity 400..480000), through
 * the neural vocoder (frames x 160 samples) or, without one, Griffin-Lim
 * (frames x 160 + 240).  warp (100000..4000000) stretches the fallback's
 * spectrum; gain 0..4000000 (the vocoder plays 0 as 1).  Returns the number
 * of samples. */
VN_API int64_t vn_speech_tts_pcm(int64_t handle, const int64_t *symbols, int64_t symbol_count, int64_t *samples,
                                 int64_t capacity, int64_t rate, int64_t warp, int64_t gain);
VN_API int64_t vn_speech_tts_steps(int64_t handle);
VN_API int64_t vn_speech_tts_save(int64_t handle, const char *path);
VN_API int64_t vn_speech_tts_load(const char *path);

/* Loads the neural vocoder's weights ("VNVOC01" file) for every later
 * synthesis in the process, replacing those loaded before: 0, or -1 with no
 * vocoder loaded (a file that cannot be opened keeps the current one). */
VN_API int64_t vn_speech_tts_load_vocoder(const char *path);

/* ---- Files and sound devices ------------------------------------------------ */

/* Paths are UTF-8, 1..4100 bytes.  Mode 0 opens an existing file for
 * reading, mode 1 creates a new file for writing and fails when the path
 * exists; the stream is used with vn_fread, vn_fwrite and vn_fclose.  Null on
 * failure. */
VN_API void *vn_speech_file_open(const char *path, int64_t mode);
/* Deletes a file (never a directory): 0 or -1. */
VN_API int64_t vn_speech_file_remove(const char *path);
/* Moves existing over replaced, durably; never over a directory: 0 or -1. */
VN_API int64_t vn_speech_file_replace(const char *existing, const char *replaced);

/* Records count (1..30 x rate) mono samples at rate (8000..192000 Hz) from
 * the default input device into out: count, or -1 when the device fails. */
VN_API int64_t vn_stt_capture_mic(int64_t *out, int64_t count, int64_t rate);
/* Plays count (1..300 x rate) samples, clamped to 16 bits, on the default
 * output device and returns when they have been played: 0 or -1. */
VN_API int64_t vn_tts_play_pcm(const int64_t *samples, int64_t count, int64_t rate);

VN_END_DECLS

#endif /* VNRT_SPEECH_H */
