// Any bytes offered as RTF: the filter never reads past the data, and what
// it lets through the reader always reads whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "window/rtf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  if (!vn_fb_rtf_is_safe(p, size)) return 0;
  vn_rtf_format base = vn_rtf_default_format();
  vn_rtf_doc d;
  int32_t r = vn_rtf_read(p, size, &base, 1 << 20, &d);
  if (r != 0 && r != -2) abort();
  if (r == 0) vn_rtf_doc_free(&d);
  return 0;
}
