// The resource database's Xft.dpi on any text: 0 or a DPI from 1 to 9999,
// and nothing read beyond the length given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "desktop/settings_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the given size: reading past it is caught.
  char* text = static_cast<char*>(malloc(size == 0 ? 1 : size));
  if (size != 0) memcpy(text, data, size);
  const int32_t dpi = vnp_xft_dpi_parse(text, size);
  free(text);
  if (dpi < 0 || dpi > 9999) abort();
  return 0;
}
