// Arbitrary bytes as what a peer sends, read by vn_ws_receive over an
// in-memory transport (a provider client whose reads take the input and
// whose writes are swallowed), as client or server, with or without
// deflate.  Every result is one of the receive's codes, a message never
// exceeds the maximum, and text is valid UTF-8.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "net/ws.h"

namespace {

struct memory_peer {
  const uint8_t* p;
  size_t n;
} g_peer;

int64_t step(vh_ws_client*, int64_t operation, void* buffer, int64_t length, int32_t* io) {
  io[0] = 0;
  io[1] = -1;
  if (operation == 2) return length;  // writes: taken whole
  if (operation != 1) return 0;
  size_t take = g_peer.n < static_cast<size_t>(length) ? g_peer.n : static_cast<size_t>(length);
  memcpy(buffer, g_peer.p, take);
  g_peer.p += take;
  g_peer.n -= take;
  return static_cast<int64_t>(take);
}

void close_client(vh_ws_client*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static vn_http_provider fake{};
  fake.ws_client_step = step;
  fake.ws_client_close = close_client;
  static int token;
  auto* c = static_cast<vn_ws_connection*>(calloc(1, sizeof(vn_ws_connection)));
  c->socket = -1;
  c->provider = &fake;
  c->client = reinterpret_cast<vh_ws_client*>(&token);
  c->is_client = data[0] & 1;
  c->deflate = (data[0] >> 1) & 1 && vn_zlib_load() ? 1 : 0;
  int64_t maximum = (data[0] >> 2) * 64;
  g_peer = {data + 1, size - 1};
  int64_t handle = vn_ws_handle(c);
  for (int i = 0; i < 64; i++) {
    vn_ws_message m;
    int64_t r = vn_ws_receive(handle, maximum, &m);
    if (r != 0) {
      if (r != -1 && r != -3 && r != -4 && r != -5) abort();
      if (m.data != nullptr) abort();
      break;
    }
    if (m.opcode != 1 && m.opcode != 2 && m.opcode != 8) abort();
    if (m.opcode != 8 && (m.length > maximum || m.data[m.length] != 0)) abort();
    if (m.opcode == 1 && !vn_utf8_valid(m.data, static_cast<size_t>(m.length))) abort();
    vn_native_free(m.data);
    if (m.opcode == 8) break;
  }
  vn_ws_disconnect(handle);
  return 0;
}
