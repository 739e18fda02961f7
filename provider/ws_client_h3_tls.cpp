// The HTTP/3 client's TLS: the GnuTLS session the QUIC connection runs,
// trusting the CA file or the system's bundle, checking the host as a name
// (also sent as SNI) or as an address literal, and the leaf certificate's
// pin once the handshake is done.
#include <cstring>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include "quic/quic.h"
#include "ws_client.h"

namespace {

constexpr unsigned int kPinSize = 32;

// An address literal is checked as the certificate's address and sent as no
// name; the parse is the one the HTTP/2 transport's check uses.
bool set_address(vh_ws_client* c, const char* host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host);
  if (address == nullptr) return false;
  const int length = ASN1_STRING_length(address);
  const bool ok = length == 4 || length == 16;
  if (ok) {
    std::memcpy(c->verify_address, ASN1_STRING_get0_data(address), static_cast<size_t>(length));
    c->verify_name = {GNUTLS_DT_IP_ADDRESS, c->verify_address, static_cast<unsigned int>(length)};
  }
  ASN1_OCTET_STRING_free(address);
  return ok;
}

}  // namespace

gnutls_session_int* vh_ws_h3_session(vh_ws_client* c) {
  const vh_ws_client_options& o = c->options;
  const bool has_ca_file = o.ca_file != nullptr && o.ca_file[0] != '\0';
  c->trust = vq_trust(has_ca_file ? o.ca_file : vh_ws_system_bundle());
  gnutls_session_t session = c->trust != nullptr ? vq_client_session(c->trust) : nullptr;
  if (session == nullptr) return nullptr;
  bool ok = set_address(c, o.host);
  if (!ok) {
    c->verify_name = {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(const_cast<char*>(o.host)), 0};
    ok = gnutls_server_name_set(session, GNUTLS_NAME_DNS, o.host, std::strlen(o.host)) == GNUTLS_E_SUCCESS;
  }
  if (!ok) {
    gnutls_deinit(session);
    return nullptr;
  }
  // GnuTLS keeps the pointer: the record holds what it points to.
  gnutls_session_set_verify_cert2(session, &c->verify_name, 1, 0);
  return session;
}

bool vh_ws_h3_pin_matches(vh_ws_client* c) {
  unsigned int count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(c->quic->session, &count);
  if (chain == nullptr || count == 0) return false;
  unsigned char digest[kPinSize];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, chain[0].data, chain[0].size, digest) != 0) return false;
  return CRYPTO_memcmp(digest, c->options.pin, kPinSize) == 0;
}
