// Arbitrary redirect heads against a download's URL: the first line is the
// URL the download was at, the rest the answer's head.  A redirect that is
// followed names http or https, and the download parses it or refuses it
// with its documented codes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t eol = text.find('\n');
  if (eol == std::string::npos) return 0;
  std::string base_url = text.substr(0, eol), head = text.substr(eol + 1);
  vn_download_url base{};
  if (vn_download_url_parse(base_url.c_str(), &base) != 0) {
    vn_download_url_free(&base);
    return 0;
  }
  char* next = vn_download_redirect(&base, head.c_str());
  if (next != nullptr) {
    if (strncasecmp(next, "http://", 7) != 0 && strncasecmp(next, "https://", 8) != 0) abort();
    vn_download_url u{};
    int64_t rc = vn_download_url_parse(next, &u);
    if (rc != 0 && rc != -1 && rc != -2) abort();
    vn_download_url_free(&u);
    free(next);
  }
  vn_download_url_free(&base);
  return 0;
}
