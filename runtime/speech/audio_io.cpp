// Recording from the default microphone and playing samples on the default
// output, synchronously, as signed 64-bit samples holding 16-bit values.
// Samples go to and from the device through a chunk on the stack: a whole
// 16-bit copy of five minutes at 192 kHz would be 115 MB.
#include "platform/audio.h"
#include "speech/speech.h"

namespace {

constexpr int64_t kMinRate = 8000, kMaxRate = 192000;
constexpr int64_t kMaxCaptureSeconds = 30, kMaxPlaybackSeconds = 300;
constexpr int64_t kChunk = 4096;

// The device for count samples at rate, or null when the arguments are out
// of their limits or there is no device.
vnp_audio* open_for(const int64_t* buffer, int64_t count, int64_t rate, int64_t max_seconds,
                    vnp_audio_direction direction) {
  if (!buffer || rate < kMinRate || rate > kMaxRate || count < 1 || count > max_seconds * rate) return nullptr;
  return vnp_audio_open(direction, static_cast<uint32_t>(rate));
}

}  // namespace

VN_API int64_t vn_stt_capture_mic(int64_t* out, int64_t count, int64_t rate) {
  vnp_audio* device = open_for(out, count, rate, kMaxCaptureSeconds, VNP_AUDIO_CAPTURE);
  if (!device) return -1;
  int16_t chunk[kChunk];
  bool ok = true;
  for (int64_t done = 0; ok && done < count; done += kChunk) {
    const int64_t n = count - done < kChunk ? count - done : kChunk;
    ok = vnp_audio_read(device, chunk, static_cast<size_t>(n)) == 0;
    for (int64_t i = 0; ok && i < n; i++) out[done + i] = chunk[i];
  }
  vnp_audio_close(device, false);
  return ok ? count : -1;
}

VN_API int64_t vn_tts_play_pcm(const int64_t* samples, int64_t count, int64_t rate) {
  vnp_audio* device = open_for(samples, count, rate, kMaxPlaybackSeconds, VNP_AUDIO_PLAYBACK);
  if (!device) return -1;
  int16_t chunk[kChunk];
  bool ok = true;
  for (int64_t done = 0; ok && done < count; done += kChunk) {
    const int64_t n = count - done < kChunk ? count - done : kChunk;
    for (int64_t i = 0; i < n; i++) {
      const int64_t s = samples[done + i];
      chunk[i] = static_cast<int16_t>(s < -32768 ? -32768 : s > 32767 ? 32767 : s);
    }
    ok = vnp_audio_write(device, chunk, static_cast<size_t>(n)) == 0;
  }
  // Returns once the device has played everything.
  return vnp_audio_close(device, ok) == 0 && ok ? 0 : -1;
}
