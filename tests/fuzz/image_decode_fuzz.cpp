// Arbitrary bytes through the JPEG and PNG decoder, as a file stream.
#include <stdio.h>

#include <cstddef>
#include <cstdint>

#include "core/core.h"
#include "core/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!stream) return 0;
  int64_t w = 0, h = 0, c = 0;
  // The low bits of the last byte choose the requested channel count.
  unsigned char* pixels = vn_image_decode_stream(stream, data[size - 1] % 6, &w, &h, &c);
  fclose(stream);
  if (pixels) {
    // Touch the last byte the reported size promises.
    volatile unsigned char last = pixels[w * h * c - 1];
    (void)last;
    vn_native_free(pixels);
  }
  return 0;
}
