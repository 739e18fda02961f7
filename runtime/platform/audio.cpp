// The default sound device over ALSA, loaded with dlopen at each call: the
// runtime links no sound library, and a system without one only loses its
// audio calls.
#include "platform/audio.h"

#include <errno.h>

#include <alsa/asoundlib.h>
#include <cstdlib>

#include "platform/dl.h"

namespace {

// Every function of libasound the layer calls.
#define VNP_ALSA_ENTRIES(X)    \
  X(snd_lib_error_set_handler) \
  X(snd_pcm_open)              \
  X(snd_pcm_set_params)        \
  X(snd_pcm_get_params)        \
  X(snd_pcm_readi)             \
  X(snd_pcm_writei)            \
  X(snd_pcm_recover)           \
  X(snd_pcm_drain)             \
  X(snd_pcm_close)

struct alsa_api {
#define VNP_ALSA_FIELD(name) decltype(&::name) name;
  VNP_ALSA_ENTRIES(VNP_ALSA_FIELD)
#undef VNP_ALSA_FIELD
};

constexpr unsigned kLatencyUs = 100000;

// Without a card ALSA explains itself on standard error; the runtime reports
// failures by its results alone.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// The library's functions, or false when it or one of them is missing.
bool load(alsa_api* api) {
#define VNP_ALSA_SLOT(name) VNP_SYMBOL_SLOT(*api, name)
  const vnp_symbol_slot slots[] = {{"libasound.so.2", nullptr}, VNP_ALSA_ENTRIES(VNP_ALSA_SLOT)};
#undef VNP_ALSA_SLOT
  void* handle[1] = {};
  return vnp_library_bind(slots, handle);
}

}  // namespace

struct vnp_audio {
  alsa_api api;
  snd_pcm_t* pcm;
  snd_pcm_uframes_t period;
};

namespace {

// Moves count frames through the device in pieces of at most a period (the
// file plugin answers a longer read with silence).
template <typename Buffer, typename Transfer>
int transfer(vnp_audio* a, Buffer samples, size_t count, Transfer move) {
  size_t done = 0;
  while (done < count) {
    const size_t want = count - done < a->period ? count - done : a->period;
    const snd_pcm_sframes_t n = move(a->pcm, samples + done, want);
    if (n == -EPIPE || n == -ESTRPIPE || n == -EINTR) {
      // An overrun, an underrun or a suspension: prepare again and go on.
      if (a->api.snd_pcm_recover(a->pcm, static_cast<int>(n), 1) < 0) return -1;
      continue;
    }
    if (n <= 0) return -1;  // a blocking transfer moves at least one frame
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

vnp_audio* vnp_audio_open(vnp_audio_direction direction, uint32_t rate) {
  vnp_audio* a = static_cast<vnp_audio*>(std::calloc(1, sizeof(vnp_audio)));
  if (!a) return nullptr;
  if (!load(&a->api)) {
    std::free(a);
    return nullptr;
  }
  a->api.snd_lib_error_set_handler(quiet);
  const snd_pcm_stream_t stream = direction == VNP_AUDIO_CAPTURE ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  if (a->api.snd_pcm_open(&a->pcm, "default", stream, 0) < 0) {
    std::free(a);
    return nullptr;
  }
  snd_pcm_uframes_t buffer = 0;
  if (a->api.snd_pcm_set_params(a->pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate, 1, kLatencyUs) <
          0 ||
      a->api.snd_pcm_get_params(a->pcm, &buffer, &a->period) < 0 || a->period == 0) {
    a->api.snd_pcm_close(a->pcm);
    std::free(a);
    return nullptr;
  }
  return a;
}

int vnp_audio_read(vnp_audio* a, int16_t* samples, size_t count) {
  return transfer(a, samples, count,
                  [a](snd_pcm_t* pcm, int16_t* at, size_t n) { return a->api.snd_pcm_readi(pcm, at, n); });
}

int vnp_audio_write(vnp_audio* a, const int16_t* samples, size_t count) {
  return transfer(a, samples, count,
                  [a](snd_pcm_t* pcm, const int16_t* at, size_t n) { return a->api.snd_pcm_writei(pcm, at, n); });
}

int vnp_audio_close(vnp_audio* a, bool drain) {
  const int rc = drain && a->api.snd_pcm_drain(a->pcm) < 0 ? -1 : 0;
  a->api.snd_pcm_close(a->pcm);
  std::free(a);
  return rc;
}
