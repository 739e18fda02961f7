/* vnrt/speech.h — vn_speech_, vn_stt_capture_mic and vn_tts_play_pcm: recognition, synthesis, audio. */
#ifndef VNRT_SPEECH_H
#define VNRT_SPEECH_H

#include "api.h"

VN_BEGIN_DECLS

/* ---- Recognition: network, language model, CTC and the speech-to-text model ---- */

/* ---- Synthesis by rule: letter-to-sound, formant plan and synthesiser ------ */

VN_END_DECLS

#endif /* VNRT_SPEECH_H */
