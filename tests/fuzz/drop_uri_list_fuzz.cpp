// Any bytes as a text/uri-list from a drag source: every path that comes
// out is a non-empty absolute path without a NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vnp_drop* d = vnp_drop_from_uri_list(reinterpret_cast<const char*>(data), size, "host");
  for (int32_t i = 0; i < vnp_drop_count(d); i++) {
    int32_t n = 0;
    const char16_t* p = vnp_drop_path(d, i, &n);
    if (p == nullptr || n < 1 || p[0] != u'/') abort();
    for (int32_t k = 0; k < n; k++)
      if (p[k] == 0) abort();
  }
  vnp_drop_finish(d);
  return 0;
}
