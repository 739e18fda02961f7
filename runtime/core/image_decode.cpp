// JPEG and PNG files to 8-bit pixels, through stb_image.  Only those two
// decoders are compiled in, and every allocation goes through the runtime's
// heap so that the pixels can be released with vn_native_free.
#include <cstring>

#include "core/core.h"
#include "core/image.h"
#include "platform/fs.h"

namespace {

void* image_alloc(size_t size) { return vn_native_malloc(static_cast<int64_t>(size ? size : 1)); }

void* image_realloc(void* block, size_t old_size, size_t new_size) {
  void* grown = image_alloc(new_size);
  if (grown && block) std::memcpy(grown, block, old_size < new_size ? old_size : new_size);
  if (grown) vn_native_free(block);
  return grown;
}

// The vendored decoder may copy zero bytes from a null pointer, which C
// leaves undefined: its copies go through this instead.
inline void* copy_bytes(void* to, const void* from, size_t n) { return n != 0 ? std::memcpy(to, from, n) : to; }

}  // namespace

#define memcpy copy_bytes
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_NO_FAILURE_STRINGS
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS kImageMaxSide
#define STBI_MALLOC(size) image_alloc(size)
#define STBI_REALLOC_SIZED(block, old_size, new_size) image_realloc(block, old_size, new_size)
#define STBI_FREE(block) vn_native_free(block)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// stb_image.h with fixes applied at configure time (image_decode.cmake).
#include "vn_stb_image.h"
#undef memcpy

namespace {

// A PNG chunk's declared length is reserved before its bytes are read, so a
// few bytes claiming a chunk of gigabytes would cost that much memory.  Every
// chunk up to the end marker must fit in what the stream holds.
bool png_chunks_fit(std::FILE* stream) {
  long start = std::ftell(stream);
  if (start < 0 || std::fseek(stream, 0, SEEK_END) != 0) return false;
  long end = std::ftell(stream);
  bool fit = true;
  unsigned char head[8];
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::fseek(stream, start, SEEK_SET) == 0 && std::fread(head, 1, 8, stream) == 8 &&
      std::memcmp(head, signature, 8) == 0) {
    while (std::fread(head, 1, 8, stream) == 8) {
      uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
      if (std::memcmp(head + 4, "IEND", 4) == 0) break;
      long here = std::ftell(stream);
      // The chunk's data and its 4-byte checksum.
      if (here < 0 || uint64_t{length} + 4 > static_cast<uint64_t>(end - here)) {
        fit = false;
        break;
      }
      if (std::fseek(stream, static_cast<long>(length) + 4, SEEK_CUR) != 0) break;
    }
  }
  return std::fseek(stream, start, SEEK_SET) == 0 && fit;
}

// Every 8x8 block of a JPEG's full-resolution component takes at least one
// bit of coded data, so a file smaller than that cannot hold the image its
// header declares: refused before anything that size is reserved or
// decoded.  (A scan that runs out of data later fails in the decoder.)
bool jpeg_data_fits(std::FILE* stream, int w, int h) {
  unsigned char magic[2];
  long start = std::ftell(stream);
  if (start < 0) return false;
  bool jpeg = std::fread(magic, 1, 2, stream) == 2 && magic[0] == 0xFF && magic[1] == 0xD8;
  if (std::fseek(stream, 0, SEEK_END) != 0) return false;
  long end = std::ftell(stream);
  if (std::fseek(stream, start, SEEK_SET) != 0 || end < start) return false;
  const uint64_t blocks = (uint64_t(w) + 7) / 8 * ((uint64_t(h) + 7) / 8);
  return !jpeg || uint64_t(end - start) >= blocks / 8;
}

}  // namespace

unsigned char* vn_image_decode_stream(std::FILE* stream, int64_t channels, int64_t* width, int64_t* height,
                                      int64_t* channels_out) {
  int wanted = channels >= 1 && channels <= 4 ? static_cast<int>(channels) : 0;
  int w = 0, h = 0, own = 0;
  if (!png_chunks_fit(stream)) return nullptr;
  // The header alone tells the size; both calls leave the stream where they found it.
  if (!stbi_info_from_file(stream, &w, &h, &own) || int64_t{w} * h > kImageMaxPixels) return nullptr;
  if (!jpeg_data_fits(stream, w, h)) return nullptr;
  // stbi_load_from_file seeks the stream back over what it read ahead.
  unsigned char* pixels = stbi_load_from_file(stream, &w, &h, &own, wanted);
  if (!pixels) return nullptr;
  if (w <= 0 || h <= 0) {
    vn_native_free(pixels);
    return nullptr;
  }
  *width = w;
  *height = h;
  *channels_out = wanted ? wanted : own;
  return pixels;
}

VN_API unsigned char* vn_vlimage_decode_file(const char* path, int64_t channels, int64_t* width, int64_t* height,
                                             int64_t* channels_out) {
  int64_t w = 0, h = 0, c = 0;
  if (width) *width = 0;
  if (height) *height = 0;
  if (channels_out) *channels_out = 0;
  if (!path || !*path) return nullptr;
  std::FILE* stream = vnp_fopen(path, "rb");
  if (!stream) return nullptr;
  unsigned char* pixels = vn_image_decode_stream(stream, channels, &w, &h, &c);
  std::fclose(stream);
  if (!pixels) return nullptr;
  if (width) *width = w;
  if (height) *height = h;
  if (channels_out) *channels_out = c;
  return pixels;
}

VN_API int64_t vn_vlimage_free(void* pixels) {
  vn_native_free(pixels);
  return 0;
}
