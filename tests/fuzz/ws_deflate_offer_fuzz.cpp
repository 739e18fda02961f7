// Arbitrary bytes as one extension element, in both roles: the result is
// 0, 1 or 2, a client never takes what a server would refuse, and 2 needs
// the full window written out.
#include <cstdlib>
#include <cstring>

#include "net/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* b = reinterpret_cast<const char*>(data);
  int32_t server = vn_ws_deflate_offer(b, b + size, VN_WS_SERVER);
  int32_t client = vn_ws_deflate_offer(b, b + size, VN_WS_CLIENT);
  if (server < 0 || server > 2 || client < 0 || client > 2) abort();
  if (client != 0 && client != server) abort();
  if (server == 2 && !memmem(b, size, "15", 2)) abort();
  return 0;
}
