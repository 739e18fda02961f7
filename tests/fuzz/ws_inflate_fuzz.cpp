// Arbitrary bytes as a compressed message, inflated under a maximum taken
// from the first two bytes: 0 with at most that many bytes and a NUL, or
// -3 or -4.  Needs zlib beside the fuzz programs.
#include <cstdlib>

#include "net/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || !vn_zlib_load()) return 0;
  int64_t maximum = (data[0] << 8 | data[1]) * 16;
  uint8_t* out = nullptr;
  int64_t len = -1;
  int64_t r = vn_ws_decompress(data + 2, static_cast<int64_t>(size - 2), maximum, &out, &len);
  if (r == 0) {
    if (len < 0 || len > maximum || out[len] != 0) abort();
    free(out);
  } else if (r != -3 && r != -4) {
    abort();
  }
  return 0;
}
