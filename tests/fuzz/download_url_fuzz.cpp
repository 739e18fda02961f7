// Arbitrary texts as download URLs and as status lines.  A URL that parses
// gives a host and port a request can carry and a target of visible ASCII
// that starts with "/" and holds no fragment.
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  vn_download_url u{};
  int64_t rc = vn_download_url_parse(text.c_str(), &u);
  if (rc == 0) {
    if (u.port < 1 || u.port > 65535 || u.host[0] == '\0' || u.target[0] != '/') abort();
    for (const char* p = u.target; *p; p++)
      if (*p < 0x21 || *p > 0x7E || *p == '#') abort();
    for (const char* p = u.host; *p; p++)
      if (*p < 0x21 || *p > 0x7E) abort();
  } else if (rc != -1 && rc != -2) {
    abort();
  }
  vn_download_url_free(&u);
  vn_http1_framing f{};
  int32_t status = 0;
  if (vn_http1_parse_start_line(text.data(), static_cast<int64_t>(text.size()), true, &f, &status) && !f.is_request &&
      (status < 100 || status > 599))
    abort();
  return 0;
}
