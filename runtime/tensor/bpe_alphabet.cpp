// The byte-level alphabet (the GPT-2 byte-to-unicode table): printable bytes
// stand for themselves, the others for code points from U+0100 on, and the
// decoding of byte-level text back to raw bytes.
#include "tensor/bpe.h"

namespace {

bool self_byte(uint32_t v) { return (v >= 33 && v <= 126) || (v >= 161 && v <= 172) || (v >= 174 && v <= 255); }

}  // namespace

uint32_t vn_bpe_byte_to_char(uint8_t b) {
  if (self_byte(b)) return b;
  if (b <= 32) return 256 + b;
  if (b >= 127 && b <= 160) return 289 + (b - 127);
  return 323;  // byte 173, the soft hyphen
}

int32_t vn_bpe_char_to_byte(uint32_t cp) {
  if (self_byte(cp)) return int32_t(cp);
  if (cp >= 256 && cp <= 288) return int32_t(cp - 256);
  if (cp >= 289 && cp <= 322) return int32_t(cp - 289 + 127);
  if (cp == 323) return 173;
  return -1;
}

VN_API int64_t vn_bpe_decode(const char* text, int64_t length, uint8_t* out, int64_t capacity) {
  if (!text || !out || capacity < 0 || length < 0 || length > kBpeMaxText) return -1;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  int64_t written = 0;
  for (int64_t at = 0; at < length;) {
    uint32_t cp;
    int n = vn_utf8_next(s + at, size_t(length - at), &cp);
    int32_t b = n ? vn_bpe_char_to_byte(cp) : -1;
    if (b < 0 || written == capacity) return -1;
    out[written++] = uint8_t(b);
    at += n;
  }
  return written;
}

VN_API int64_t vn_bpe_base_byte(const char* text, int64_t length) {
  if (!text || (length != 1 && length != 2)) return -1;
  uint32_t cp;
  if (vn_utf8_next(reinterpret_cast<const uint8_t*>(text), size_t(length), &cp) != length) return -1;
  return vn_bpe_char_to_byte(cp);
}
