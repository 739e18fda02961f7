// Arbitrary bytes as a provider request's header block, checked without
// and with an origin and a subprotocol: always 1, -1 or 0, and never 1 with
// options when the block lacks the origin field.
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string block(reinterpret_cast<const char*>(data), size);
  const vn_ws_options options{"https://o", "chat"};
  int64_t plain = vn_ws_check_provider_request(block.c_str(), nullptr);
  int64_t strict = vn_ws_check_provider_request(block.c_str(), &options);
  if (plain < -1 || plain > 1 || strict < -1 || strict > 1) abort();
  if (strict == 1 && block.find("https://o") == std::string::npos) abort();
  return 0;
}
