// The test leaf's pin: SHA-256 over its DER encoding, read with OpenSSL so
// that the clients' own digest code is not its own oracle.
#pragma once

#include <cstdint>
#include <cstdio>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/test_pki.h"

namespace ptest {

inline bool leaf_digest(uint8_t out[32]) {
  FILE* f = fopen(vn_test::test_pki().chain.c_str(), "r");
  if (f == nullptr) return false;
  X509* leaf = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  unsigned int n = 0;
  bool ok = leaf != nullptr && X509_digest(leaf, EVP_sha256(), out, &n) == 1 && n == 32;
  X509_free(leaf);
  return ok;
}

}  // namespace ptest
