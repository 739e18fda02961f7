// The speech-to-text model reader on arbitrary bytes: it must never crash,
// leak or read out of bounds, and whatever it accepts as a version-2 file it
// writes back byte for byte.  Each input is also tried with its checksums
// repaired, so the checks behind them are reached too.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "speech/speech.h"

namespace {

void try_load(const uint8_t* data, size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!in) return;
  vn_stt_model* m = vn_stt_read(in);
  std::fclose(in);
  if (!m) return;
  if (data[6] == '2') {
    char* out = nullptr;
    size_t out_size = 0;
    FILE* w = open_memstream(&out, &out_size);
    if (vn_stt_write(w, m) != 0) std::abort();
    std::fclose(w);
    if (out_size != size || std::memcmp(out, data, size) != 0) std::abort();
    std::free(out);
  }
  vn_stt_destroy(m);
}

void reseal(std::vector<uint8_t>& b, size_t begin, size_t crc_at) {
  const uint32_t crc = ~vn_speech_crc32(0xFFFFFFFFu, b.data() + begin, crc_at - begin);
  std::memcpy(b.data() + crc_at, &crc, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try_load(data, size);
  if (size < 44) return 0;
  int32_t context, hidden;
  std::memcpy(&context, data + 36, 4);
  std::memcpy(&hidden, data + 40, 4);
  if (context < 0 || context > 10 || hidden < 8 || hidden > 256) return 0;
  const size_t count = static_cast<size_t>(hidden) * ((2 * context + 1) * 80 + 30) + 29;
  const size_t net_end = 44 + 24 + 12 * count;
  if (size < net_end + 4) return 0;
  std::vector<uint8_t> b(data, data + size);
  reseal(b, 44, net_end);
  if (size >= net_end + 4 + 20) reseal(b, net_end + 4, net_end + 4 + 16);
  try_load(b.data(), b.size());
  return 0;
}
