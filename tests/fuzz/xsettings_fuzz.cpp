// The XSETTINGS reader on any bytes: it stays inside the block and always
// ends what it copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "desktop/settings_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* name : {"Net/ThemeName", "", "Xft/DPI"}) {
    char out[16];
    memset(out, 'z', sizeof out);
    if (vnp_xsettings_string(data, size, name, out, sizeof out) && memchr(out, '\0', sizeof out) == nullptr) abort();
  }
  return 0;
}
