// TLS for QUIC: server credentials from the listener's PEM files, client
// trust from a PEM bundle, one GnuTLS session per connection, and the random
// bytes of connection IDs.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/quic.h"

namespace {

// QUIC runs TLS 1.3 only.
const char kPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";
const gnutls_datum_t kAlpnH3 = {const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("h3")), 2};

// A reference taken and never released (a count, no memory): GnuTLS's own
// destructor at exit then leaves its state to a worker still running.
bool global_init() { return gnutls_global_init() == GNUTLS_E_SUCCESS; }

// Both roles: TLS 1.3 and nothing but "h3".
bool configure(gnutls_session_t session, gnutls_certificate_credentials_t credentials) {
  return gnutls_priority_set_direct(session, kPriorities, nullptr) == GNUTLS_E_SUCCESS &&
         gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) == GNUTLS_E_SUCCESS &&
         gnutls_alpn_set_protocols(session, &kAlpnH3, 1, GNUTLS_ALPN_MANDATORY) == GNUTLS_E_SUCCESS;
}

}  // namespace

gnutls_certificate_credentials_st* vq_credentials(const char* chain_file, const char* key_file) {
  if (chain_file == nullptr || chain_file[0] == '\0' || key_file == nullptr || key_file[0] == '\0') return nullptr;
  if (!global_init()) return nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS) return nullptr;
  // No password: an encrypted key fails to load, as nobody could type one.
  // GnuTLS also refuses a key that does not match the certificate.
  if (gnutls_certificate_set_x509_key_file2(credentials, chain_file, key_file, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) {
    gnutls_certificate_free_credentials(credentials);
    return nullptr;
  }
  return credentials;
}

void vq_credentials_free(gnutls_certificate_credentials_st* credentials) {
  if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

gnutls_session_int* vq_server_session(gnutls_certificate_credentials_st* credentials) {
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) !=
      GNUTLS_E_SUCCESS)
    return nullptr;
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0 || !configure(session, credentials)) {
    gnutls_deinit(session);
    return nullptr;
  }
  return session;
}

gnutls_certificate_credentials_st* vq_trust(const char* bundle_file) {
  if (bundle_file == nullptr || bundle_file[0] == '\0' || !global_init()) return nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS) return nullptr;
  // The count of certificates loaded: a bundle that yields none trusts nobody.
  if (gnutls_certificate_set_x509_trust_file(credentials, bundle_file, GNUTLS_X509_FMT_PEM) <= 0) {
    gnutls_certificate_free_credentials(credentials);
    return nullptr;
  }
  return credentials;
}

gnutls_session_int* vq_client_session(gnutls_certificate_credentials_st* trust) {
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != GNUTLS_E_SUCCESS) return nullptr;
  if (!configure(session, trust)) {
    gnutls_deinit(session);
    return nullptr;
  }
  return session;
}

bool vq_session_alpn_h3(gnutls_session_int* session) {
  gnutls_datum_t selected{};
  return gnutls_alpn_get_selected_protocol(session, &selected) == GNUTLS_E_SUCCESS && selected.size == 2 &&
         selected.data[0] == 'h' && selected.data[1] == '3';
}

void vq_random(void* bytes, size_t length) { gnutls_rnd(GNUTLS_RND_RANDOM, bytes, length); }
