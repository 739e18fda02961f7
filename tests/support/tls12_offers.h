// TLS 1.2 cipher lists a client offers, and whether a server of ours agrees
// on one: only ECDHE with an AEAD cipher.
#pragma once

namespace vn_test {

struct CipherOffer {
  const char* ciphers;  // OpenSSL's cipher-list syntax, for s_client -cipher
  bool agreed;
};

inline constexpr CipherOffer kTls12CipherOffers[] = {
    {"ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:AES128-SHA", false},  // CBC
    {"AES128-GCM-SHA256", false},                                                                // no forward secrecy
    {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256", true},
    {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305", true},
};

}  // namespace vn_test
