// Letter-to-sound on arbitrary bytes: never a crash or a write past the
// capacity; a success holds phone codes with at most one primary accent.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "speech/formant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the capacity, so the capacity check is exercised too.
  const int64_t capacity = 1 + data[0] % 64;
  std::vector<int64_t> out(static_cast<size_t>(capacity));
  const int64_t n = vn_speech_word_phones(reinterpret_cast<const char*>(data + 1), static_cast<int64_t>(size - 1),
                                          out.data(), capacity);
  if (n < -1 || n > capacity) std::abort();
  int accents = 0;
  for (int64_t i = 0; i < n; i++) {
    if (vn_phone(out[i] & 0xFF).kind == VN_PHONE_NONE) std::abort();
    if (out[i] & 0x200) accents++;
  }
  if (accents > 1) std::abort();
  return 0;
}
