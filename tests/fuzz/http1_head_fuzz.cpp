// Arbitrary bytes as an incoming head, read the way the stream reads one and
// parsed with each HEAD flag and version rule.  A head that parses must end
// in its empty line, and its framing must be one the rules can give.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "http1_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_source src{data, size};
  vn_http1_reader r = src.reader();
  static char head[kHttp1HeadTextMax + 1];
  int64_t n = vn_http1_read_head_bytes(&r, head, sizeof(head));
  if (n < 0) return 0;
  if (n < 4 || strlen(head) != static_cast<size_t>(n) || memcmp(head + n - 4, "\r\n\r\n", 4) != 0) abort();
  for (int32_t head_exchange = 0; head_exchange < 2; head_exchange++) {
    for (bool http10 : {false, true}) {
      vn_http1_framing f{};
      int32_t status = 0;
      if (!vn_http1_parse_head(head, head_exchange, http10, &f, &status)) continue;
      if (f.mode < 0 || f.mode > 2 || f.length < 0) abort();
      if (f.is_request && (f.mode == 2 || f.interim)) abort();
      if (!f.is_request && (status < 100 || status > 599 || status == 101)) abort();
      if (!f.is_request && head_exchange && f.mode != 0) abort();
      if (!f.is_request && head_exchange && f.length != 0) abort();
    }
  }
  return 0;
}
