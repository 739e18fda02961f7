// Arbitrary bytes of a server's unidirectional stream through the HTTP/3
// WebSocket client's control-stream reader, fed whole, one byte per read
// and in pieces the input chooses: every feeding must reach the same
// verdict, and a finished control stream always leaves a permission.  The
// first byte says whether the reader is on and how to cut the pieces.
#include <cstdlib>

#include "ws_client.h"

namespace {

struct Verdict {
  bool ok;
  int32_t permission;
  bool drop;
  uint32_t state;
};

// Feeds pieces of at most `piece` bytes (0: all at once), stopping at the
// first refusal as the client's step does.
Verdict feed(const uint8_t* data, size_t size, bool own_reader, size_t piece) {
  vh_ws_h3_reader r{};
  int32_t permission = 0;
  for (size_t at = 0; at < size;) {
    const size_t n = piece == 0 || piece > size - at ? size - at : piece;
    if (!vh_ws_h3_watch(&r, own_reader, data + at, n, &permission)) return {false, permission, r.drop, 0};
    at += n;
  }
  return {true, permission, r.drop, r.state};
}

// The stream type, a variable-length integer of 1 to 8 bytes, says control stream.
bool control_stream(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  const size_t n = size_t{1} << (data[0] >> 6);
  if (size < n) return false;
  uint64_t type = data[0] & 0x3f;
  for (size_t i = 1; i < n; i++) type = (type << 8) | data[i];
  return type == 0;
}

bool same(const Verdict& a, const Verdict& b) {
  return a.ok == b.ok && a.permission == b.permission && a.drop == b.drop && a.state == b.state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool own_reader = (data[0] & 1) != 0;
  const size_t piece = 2 + (data[0] >> 1) % 7;
  data++;
  size--;
  const Verdict whole = feed(data, size, own_reader, 0);
  if (!same(feed(data, size, own_reader, 1), whole) || !same(feed(data, size, own_reader, piece), whole)) abort();
  // The permission comes only from a finished SETTINGS frame of a control
  // stream that the own reader read, and is then never left unknown.
  const bool read_control = own_reader && control_stream(data, size);
  if (whole.permission != 0 && !read_control) abort();
  if (whole.ok && whole.state == VH_H3_WATCH_DONE && read_control && whole.permission == 0) abort();
  if (whole.drop && whole.permission != 0) abort();
  return 0;
}
