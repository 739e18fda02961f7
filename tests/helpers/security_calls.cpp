// Calls the security functions once each and prints what came back, for a
// run where libcrypto may be out of reach.
#include <cstdio>
#include <cstring>

#include "vnrt.h"

namespace {

void show(const char* what, char* text) {
  if (text)
    std::printf("%s %zu\n", what, std::strlen(text));
  else
    std::printf("%s null\n", what);
  vn_native_free(text);
}

}  // namespace

int main() {
  show("password_hash", vn_security_password_hash("secret"));
  show("token_hash", vn_security_token_hash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  show("otp_hotp", vn_security_otp_hotp("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 0, 6));
  show("random_token", vn_security_random_token());
  show("otp_numeric", vn_security_otp_numeric(6));
  return 0;
}
