// Records and plays a tenth of a second at 8000 Hz through the default
// device and prints both results ("capture play"), for tests that watch what
// the calls write on standard error.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "vnrt.h"

int main() {
  std::vector<int64_t> samples(800, 1000);
  const int64_t captured = vn_stt_capture_mic(samples.data(), 800, 8000);
  const int64_t played = vn_tts_play_pcm(samples.data(), 800, 8000);
  std::printf("%lld %lld\n", static_cast<long long>(captured), static_cast<long long>(played));
  return 0;
}
