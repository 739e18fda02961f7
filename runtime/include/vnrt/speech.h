/* vnrt/speech.h — vn_speech_, vn_stt_capture_mic and vn_tts_play_pcm: recognition, synthesis, audio. */
#ifndef VNRT_SPEECH_H
#define VNRT_SPEECH_H

#include "api.h"

VN_BEGIN_DECLS

/* ---- Recognition: network, language model, CTC and the speech-to-text model ---- */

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

VN_END_DECLS

#endif /* VNRT_SPEECH_H */
