// The text-to-speech model reader on arbitrary bytes: it must never crash,
// leak or read out of bounds, and whatever it accepts it writes back byte for
// byte.  Each input is also tried with both blocks' checksums repaired, so
// the checks behind them are reached too.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "speech/speech.h"

namespace {

constexpr size_t kAcousticAt = 40;

void try_load(const uint8_t* data, size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!in) return;
  vn_tts_model* m = vn_tts_read(in);
  std::fclose(in);
  if (!m) return;
  char* out = nullptr;
  size_t out_size = 0;
  FILE* w = open_memstream(&out, &out_size);
  if (vn_tts_write(w, m) != 0) std::abort();
  std::fclose(w);
  if (out_size != size || std::memcmp(out, data, size) != 0) std::abort();
  std::free(out);
  vn_tts_destroy(m);
}

// Rewrites the CRC closing the block of `count` parameters at `at`; the end
// of the block, or 0 when the input is shorter.
size_t reseal(std::vector<uint8_t>& b, size_t at, size_t count) {
  const size_t crc_at = at + 24 + 12 * count;
  if (b.size() < crc_at + 4) return 0;
  const uint32_t crc = ~vn_speech_crc32(0xFFFFFFFFu, b.data() + at, crc_at - at);
  std::memcpy(b.data() + crc_at, &crc, 4);
  return crc_at + 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try_load(data, size);
  if (size < kAcousticAt) return 0;
  int32_t hidden;
  std::memcpy(&hidden, data + 36, 4);
  if (hidden < 8 || hidden > 256) return 0;
  std::vector<uint8_t> b(data, data + size);
  const size_t acoustic = static_cast<size_t>(hidden) * (kVnTtsAcousticInputs + kVnMelBins + 1) + kVnMelBins;
  const size_t duration = kVnTtsDurationHidden * (kVnTtsWindow + 2) + 1;
  const size_t duration_at = reseal(b, kAcousticAt, acoustic);
  if (duration_at == 0) return 0;
  reseal(b, duration_at, duration);
  try_load(b.data(), b.size());
  return 0;
}
