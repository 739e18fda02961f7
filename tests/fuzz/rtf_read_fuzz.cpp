// Any bytes read as RTF: no fault, and every document the reader makes is
// written and read back to the same text and runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "window/rtf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn_rtf_format base = vn_rtf_default_format();
  vn_rtf_doc d;
  if (vn_rtf_read(reinterpret_cast<const char*>(data), size, &base, 1 << 16, &d) != 0) return 0;
  size_t n = 0;
  char* rtf = vn_rtf_write(&d, &n);
  if (rtf == nullptr || !vn_fb_rtf_is_safe(rtf, n)) abort();
  vn_rtf_doc back;
  if (vn_rtf_read(rtf, n, &base, 1 << 16, &back) != 0) abort();
  if (back.length != d.length || back.count != d.count) abort();
  if (d.length > 0 && memcmp(back.text, d.text, static_cast<size_t>(d.length) * sizeof(char16_t)) != 0) abort();
  for (int32_t i = 0; i < d.count; i++)
    if (back.runs[i].length != d.runs[i].length || !vn_rtf_format_equal(&back.runs[i].format, &d.runs[i].format))
      abort();
  vn_rtf_doc_free(&back);
  vn_rtf_doc_free(&d);
  free(rtf);
  return 0;
}
