// Arbitrary bytes as an upgrade head, checked in both roles with and
// without options and negotiation.  Every result is one of the check's,
// the server never accepts a head that the exported validator refuses, and
// an accepted request's key is one the accept value can be made from.
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string head(reinterpret_cast<const char*>(data), size);
  const vn_ws_options options{"https://example.org", "chat"};
  for (const vn_ws_options* o : {static_cast<const vn_ws_options*>(nullptr), &options}) {
    char key[25] = "";
    int32_t deflate = 0;
    int64_t server = vn_ws_check_handshake(head.c_str(), VN_WS_SERVER, key, o, &deflate);
    if (server < -1 || server > 1 || deflate < 0 || deflate > 2) abort();
    if (server == 1) {
      char accept[29];
      if (strlen(key) != 24 || !vn_ws_accept_key(key, accept) || strlen(accept) != 28) abort();
    }
    if (o == nullptr && vn_ws_validate_upgrade(head.c_str()) !=
                            (vn_ws_check_handshake(head.c_str(), VN_WS_SERVER, nullptr, nullptr, nullptr) == 1))
      abort();
    char own[25] = "dGhlIHNhbXBsZSBub25jZQ==";
    deflate = 0;
    int64_t client = vn_ws_check_handshake(head.c_str(), VN_WS_CLIENT, own, o, &deflate);
    if (client < 0 || client > 1 || deflate < 0 || deflate > 2) abort();
  }
  return 0;
}
