// Arbitrary texts as stored password hashes.  A text is accepted only in
// the exact stored form, so writing its salt and key back gives it again.
#include <cstdlib>
#include <string>

#include "net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));  // what a C text holds
  uint8_t salt[kPasswordSaltSize], key[kPasswordKeySize];
  if (!vn_password_hash_parse(text.c_str(), salt, key)) return 0;
  char salt_hex[2 * sizeof salt], key_hex[2 * sizeof key];
  vn_hex_encode(salt, sizeof salt, salt_hex);
  vn_hex_encode(key, sizeof key, key_hex);
  std::string again =
      "pbkdf2-sha256$600000$" + std::string(salt_hex, sizeof salt_hex) + "$" + std::string(key_hex, sizeof key_hex);
  if (again != text) abort();
  return 0;
}
