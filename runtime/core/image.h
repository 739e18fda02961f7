// Image decoding shared by the export and the fuzz target.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/core.h"

// Largest width or height, and largest pixel count, the decoder accepts:
// larger headers are refused before any pixel memory is reserved for them.
constexpr int32_t kImageMaxSide = 16384;
constexpr int64_t kImageMaxPixels = int64_t{1} << 27;

// Decodes a JPEG or PNG image from an open stream into 8-bit pixels on the
// runtime heap (released with vn_native_free).  `channels` 1 to 4 asks for
// that many per pixel; anything else keeps the file's own count.  Null on
// failure.  The stream is left just past the bytes the image used.
unsigned char* vn_image_decode_stream(std::FILE* stream, int64_t channels, int64_t* width, int64_t* height,
                                      int64_t* channels_out);
