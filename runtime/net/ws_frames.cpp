// WebSocket frames: reading and checking a header, writing one FIN frame
// (masked by a client with a fresh key per frame).
#include <cstring>

#include "net/ws.h"
#include "platform/crypto.h"

namespace {

constexpr size_t kHeaderMax = 14;
// A masked payload goes out in pieces of the provider's chunk: one hand-over
// (or one send) per piece.
constexpr size_t kMaskChunk = kWsProviderChunk;

bool is_control(int opcode) { return opcode >= 8; }

// The header's bytes for a frame of `length`; its size.
size_t put_header(uint8_t* h, int opcode, uint64_t length, bool compressed, const uint8_t* mask) {
  size_t n = 0;
  h[n++] = static_cast<uint8_t>((compressed ? 0xC0 : 0x80) | opcode);
  uint8_t masked = mask ? 0x80 : 0;
  if (length <= 125) {
    h[n++] = static_cast<uint8_t>(masked | length);
  } else if (length <= 65535) {
    h[n++] = masked | 126;
    h[n++] = static_cast<uint8_t>(length >> 8);
    h[n++] = static_cast<uint8_t>(length);
  } else {
    h[n++] = masked | 127;
    for (int i = 7; i >= 0; i--) h[n++] = static_cast<uint8_t>(length >> (8 * i));
  }
  if (mask) {
    memcpy(h + n, mask, 4);
    n += 4;
  }
  return n;
}

// XORs n bytes with the key, the first with key byte offset % 4; out may be
// in.  Eight bytes at a time: the key repeats every four, so two copies of
// it in the same phase cover a word.
void mask_into(uint8_t* out, const uint8_t* in, size_t n, const uint8_t key[4], uint64_t offset) {
  uint8_t pattern[8];
  for (size_t j = 0; j < 8; j++) pattern[j] = key[(offset + j) & 3];
  uint64_t k;
  memcpy(&k, pattern, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, in + i, 8);
    w ^= k;
    memcpy(out + i, &w, 8);
  }
  for (; i < n; i++) out[i] = in[i] ^ pattern[i & 7];
}

}  // namespace

void vn_ws_unmask(uint8_t* data, size_t n, const uint8_t key[4]) { mask_into(data, data, n, key, 0); }

int64_t vn_ws_read_frame_header(vn_ws_connection* c, vn_ws_frame_header* f, int64_t deadline) {
  uint8_t b[8];
  int64_t r = vn_ws_read_exact(c, b, 2, deadline);
  if (r != 0) return r;
  f->fin = (b[0] & 0x80) != 0;
  f->rsv1 = (b[0] & 0x40) != 0;
  f->opcode = b[0] & 0x0F;
  f->masked = (b[1] & 0x80) != 0;
  uint64_t len = b[1] & 0x7F;
  if ((b[0] & 0x30) != 0) return -3;
  if (f->rsv1 && (c->deflate == 0 || (f->opcode != 1 && f->opcode != 2))) return -3;
  // A server requires masked frames, a client unmasked ones.
  if (f->masked == c->is_client) return -3;
  if ((f->opcode >= 3 && f->opcode <= 7) || f->opcode >= 11) return -3;
  if (is_control(f->opcode) && (!f->fin || len > 125)) return -3;
  if (len == 126) {
    if ((r = vn_ws_read_exact(c, b, 2, deadline)) != 0) return r;
    len = (static_cast<uint64_t>(b[0]) << 8) | b[1];
    if (len < 126) return -3;
  } else if (len == 127) {
    if ((r = vn_ws_read_exact(c, b, 8, deadline)) != 0) return r;
    len = 0;
    for (int i = 0; i < 8; i++) len = (len << 8) | b[i];
    if (len <= 65535 || (len >> 63) != 0) return -3;
  }
  f->length = static_cast<int64_t>(len);
  if (f->masked && (r = vn_ws_read_exact(c, f->mask, 4, deadline)) != 0) return r;
  return 0;
}

int64_t vn_ws_write_frame(vn_ws_connection* c, int opcode, const void* payload, int64_t length, int64_t deadline,
                          bool compressed) {
  uint8_t key[4];
  if (c->is_client && !vnp_random_bytes(key, sizeof(key))) return -1;
  const uint8_t* mask = c->is_client ? key : nullptr;
  const auto* data = static_cast<const uint8_t*>(payload);
  uint64_t len = static_cast<uint64_t>(length);
  // Header and payload in one write when they fit: one hand-over to a
  // provider's worker, and no small segment held back by Nagle's rule.
  uint8_t frame[kHeaderMax + kWsProviderChunk];
  size_t h = put_header(frame, opcode, len, compressed, mask);
  int64_t r;
  if (h + len <= kWsProviderChunk) {
    if (mask)
      mask_into(frame + h, data, len, key, 0);
    else if (len)
      memcpy(frame + h, data, len);
    r = vn_ws_write_all(c, frame, static_cast<int64_t>(h + len), deadline);
  } else {
    r = vn_ws_write_all(c, frame, static_cast<int64_t>(h), deadline);
    if (r == 0 && !mask) r = vn_ws_write_all(c, data, length, deadline);
    for (uint64_t off = 0; r == 0 && mask && off < len; off += kMaskChunk) {
      size_t n = len - off < kMaskChunk ? static_cast<size_t>(len - off) : kMaskChunk;
      mask_into(frame, data + off, n, key, off);
      r = vn_ws_write_all(c, frame, static_cast<int64_t>(n), deadline);
    }
  }
  if (r != 0) {
    c->dead = 1;
    return r;
  }
  if (opcode == 8) c->close_sent = 1;
  return 0;
}
