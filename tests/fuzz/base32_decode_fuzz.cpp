// Arbitrary texts as one-time-code secrets.  A secret that decodes must be
// what an encoder writes: its bytes encoded again give its data characters
// in upper case, and padding, when present, fills the text to a multiple of
// eight.
#include <cctype>
#include <cstdlib>
#include <string>

#include "net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t out[kOtpSecretMax];
  int64_t n = vn_base32_decode(text.c_str(), out);
  if (n == -1) return 0;
  if (n < 16 || n > static_cast<int64_t>(kOtpSecretMax)) abort();
  std::string chars = text.substr(0, text.find('\0'));
  size_t pad = chars.find('=');
  std::string body = chars.substr(0, pad);
  for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string again(kOtpSecretMax * 8 / 5 + 1, '\0');
  again.resize(vn_base32_encode(out, static_cast<size_t>(n), again.data()));
  if (again != body) abort();
  if (pad != std::string::npos && (chars.size() % 8 != 0 || chars.find_first_not_of('=', pad) != std::string::npos))
    abort();
  return 0;
}
