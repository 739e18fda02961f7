// The formant synthesiser on arbitrary codes and settings: never a crash;
// the length query and the rendering agree, and no sample leaves 16 bits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vnrt/speech.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int64_t rate = 100000 + static_cast<int64_t>(data[0]) * 38823;  // up to 10,000,000
  const int64_t pitch = 100000 + static_cast<int64_t>(data[1]) * 38823;
  const int64_t volume = static_cast<int64_t>(data[2]) * 15686;          // up to 4,000,000
  // Two bytes per code: character and stress, sometimes out of range.
  std::vector<int64_t> codes;
  for (size_t i = 3; i + 1 < size && codes.size() < 64; i += 2)
    codes.push_back(static_cast<int64_t>(static_cast<int8_t>(data[i + 1])) * 256 + data[i]);
  if (codes.empty()) return 0;
  const int64_t capacity = 22050 * 4;
  const int64_t n = vn_speech_formant_pcm(codes.data(), static_cast<int64_t>(codes.size()), nullptr, capacity,
                                          rate, pitch, volume);
  if (n < 1) return 0;
  std::vector<int64_t> pcm(static_cast<size_t>(n));
  if (vn_speech_formant_pcm(codes.data(), static_cast<int64_t>(codes.size()), pcm.data(), n, rate, pitch, volume) != n)
    std::abort();
  for (int64_t v : pcm)
    if (v < -32767 || v > 32767) std::abort();
  return 0;
}
