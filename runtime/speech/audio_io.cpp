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

bool rate_ok(int64_t rate) { return rate >= kMinRate && rate <= kMaxRate; }

}  // namespace

VN_API int64_t vn_stt_capture_mic(int64_t* out, int64_t count, int64_t rate) {
  if (!out || !rate_ok(rate) || count < 1 || count > kMaxCaptureSeconds * rate) return -1;
  vnp_audio* device = vnp_audio_open(VNP_AUDIO_CAPTURE, static_cast<uint32_t>(rate));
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
  if (!samples || !rate_ok(rate) || count < 1 || count > kMaxPlaybackSeconds * rate) return -1;
  vnp_audio* device = vnp_audio_open(VNP_AUDIO_PLAYBACK, static_cast<uint32_t>(rate));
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
