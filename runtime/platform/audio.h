// Mono signed 16-bit sound through the system's default ALSA device.
//
// ALSA is opened by name at every call and never closed: a missing library
// is looked for again next time, and its plugins (PulseAudio, PipeWire) may
// own threads, while freeing its global configuration is not thread-safe.
// ALSA's own messages on standard error are silenced.
#pragma once

#include <cstddef>
#include <cstdint>

struct vnp_audio;

enum vnp_audio_direction { VNP_AUDIO_CAPTURE, VNP_AUDIO_PLAYBACK };

// The default device for one channel at `rate` samples a second (resampled
// by ALSA when the device has another rate), with 100 ms of latency; null
// when ALSA or the device is missing.
vnp_audio* vnp_audio_open(vnp_audio_direction direction, uint32_t rate);
// Exactly `count` samples, or -1 when the device fails.  An overrun or a
// suspension is recovered from and the transfer goes on.
int vnp_audio_read(vnp_audio* audio, int16_t* samples, size_t count);
int vnp_audio_write(vnp_audio* audio, const int16_t* samples, size_t count);
// Closes the device; with drain, once everything written has been played
// (-1 when that fails).
int vnp_audio_close(vnp_audio* audio, bool drain);
