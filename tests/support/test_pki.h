// Certificates for TLS tests, made with the openssl command-line tool the
// first time a test asks and kept in the build tree for the next ones.
#pragma once

#include <string>

namespace vn_test {

struct TestPki {
  bool ok = false;
  std::string ca;             // the test CA's certificate, to trust
  std::string chain;          // leaf then CA; the leaf names localhost, 127.0.0.1 and ::1
  std::string key;            // the leaf's unencrypted private key
  std::string other_key;      // a key that belongs to no certificate here
  std::string encrypted_key;  // the leaf's key under the password "secret"
  // Further leaves for localhost, 127.0.0.1 and ::1 (each chain is leaf then
  // CA, all with the leaf's key) that a client must refuse, each for one reason:
  std::string wrong_name_chain;   // names only wrong.invalid
  std::string expired_chain;      // its validity ended a day ago
  std::string self_signed;        // signed by its own key
  std::string client_auth_chain;  // for client authentication only
};

// Made once per build tree; concurrent test processes share one copy.
const TestPki& test_pki();

}  // namespace vn_test
