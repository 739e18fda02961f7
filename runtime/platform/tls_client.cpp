// The TLS client engine over libssl, bound by name at the first connect.
#include "platform/tls_client.h"

#include <atomic>
#include <climits>
#include <new>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/crypto.h"
#include "platform/dl.h"
#include "vnrt/net.h"

// The functions used here, each typed by OpenSSL's own declaration.  The
// libcrypto ones resolve through libssl's own dependency, which is the copy
// the crypto layer opened (one soname, one object).
#define VNP_LIBSSL_ENTRIES(X)         \
  X(OPENSSL_init_ssl)                 \
  X(TLS_client_method)                \
  X(SSL_CTX_new)                      \
  X(SSL_CTX_free)                     \
  X(SSL_CTX_ctrl)                     \
  X(SSL_CTX_set_options)              \
  X(SSL_CTX_set_verify)               \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_new)                          \
  X(SSL_free)                         \
  X(SSL_set_bio)                      \
  X(SSL_set_connect_state)            \
  X(SSL_ctrl)                         \
  X(SSL_set1_host)                    \
  X(SSL_get0_param)                   \
  X(SSL_do_handshake)                 \
  X(SSL_read)                         \
  X(SSL_write)                        \
  X(SSL_get_error)                    \
  X(SSL_get_verify_result)            \
  X(SSL_get0_peer_certificate)        \
  X(BIO_s_mem)                        \
  X(BIO_new)                          \
  X(BIO_read)                         \
  X(BIO_write)                        \
  X(BIO_free)                         \
  X(X509_VERIFY_PARAM_set1_ip_asc)    \
  X(X509_digest)                      \
  X(EVP_sha256)                       \
  X(ERR_peek_last_error)              \
  X(ERR_clear_error)

struct vnp_tls_client {
  SSL* ssl;
  BIO* in;   // ciphertext from the peer, owned by ssl
  BIO* out;  // ciphertext to the peer, owned by ssl
};

namespace {

constexpr char kLibssl[] = "libssl.so.3";

struct libssl_api {
#define VNP_FIELD(name) decltype(&::name) name;
  VNP_LIBSSL_ENTRIES(VNP_FIELD)
#undef VNP_FIELD
};

constinit vnp_library_once g_library{};
constinit libssl_api g_api{};
// One context per minimum version (TLS 1.2, TLS 1.3), made at its first
// connect and kept: the trust store is read once, not per connection.
constinit std::atomic<SSL_CTX*> g_ctx[2]{};

void* load_libssl(void*) {
  if (!vnp_libcrypto_load()) return nullptr;
#define VNP_SLOT(name) VNP_SYMBOL_SLOT(g_api, name)
  const vnp_symbol_slot slots[] = {{kLibssl, nullptr}, VNP_LIBSSL_ENTRIES(VNP_SLOT)};
#undef VNP_SLOT
  void* handle[1] = {};
  if (!vnp_library_bind(slots, handle)) return nullptr;
  g_api.OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return handle[0];
}

const libssl_api* libssl() { return vnp_library_load_once(&g_library, load_libssl, nullptr) ? &g_api : nullptr; }

SSL_CTX* make_context(const libssl_api* s, bool tls13_only) {
  SSL_CTX* ctx = s->SSL_CTX_new(s->TLS_client_method());
  if (!ctx) return nullptr;
  bool ok = s->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION,
                            nullptr) == 1 &&
            s->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_3_VERSION, nullptr) == 1;
  s->SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // No client certificate is ever configured: a server's request for one
  // is answered with none.
  s->SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A store that cannot be read leaves nothing trusted: verification fails.
  s->SSL_CTX_set_default_verify_paths(ctx);
  if (!ok) {
    s->SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

SSL_CTX* context(const libssl_api* s, bool tls13_only) {
  std::atomic<SSL_CTX*>& slot = g_ctx[tls13_only ? 1 : 0];
  SSL_CTX* ctx = slot.load(std::memory_order_acquire);
  if (ctx) return ctx;
  SSL_CTX* made = make_context(s, tls13_only);
  if (!made) return nullptr;
  // Racing first connects each make one; the first stored wins.
  if (slot.compare_exchange_strong(ctx, made, std::memory_order_acq_rel)) return made;
  s->SSL_CTX_free(made);
  return ctx;
}

// ---- Outcomes ----

// Where a code comes from: the certificate check, or OpenSSL's SSL library.
enum source : int32_t { VERIFY, SSL_REASON };

struct outcome_row {
  source from;
  int32_t first, last;  // a range of codes
  int64_t status;
};

constexpr int32_t kAlertFirst = SSL_AD_REASON_OFFSET, kAlertLast = SSL_AD_REASON_OFFSET + 255;

// The platform's status for each failure; the first matching row decides.
// A certificate fault not listed is CERT_UNKNOWN; any other failure is
// INTERNAL_ERROR.
constexpr outcome_row kOutcomes[] = {
    {VERIFY, X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_HOSTNAME_MISMATCH, VN_TLS_E_WRONG_PRINCIPAL},
    {VERIFY, X509_V_ERR_IP_ADDRESS_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH, VN_TLS_E_WRONG_PRINCIPAL},
    {VERIFY, X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED, VN_TLS_E_CERT_EXPIRED},
    {VERIFY, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, VN_TLS_E_UNTRUSTED_ROOT},
    {VERIFY, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
     VN_TLS_E_UNTRUSTED_ROOT},
    {VERIFY, X509_V_ERR_CERT_UNTRUSTED, X509_V_ERR_CERT_UNTRUSTED, VN_TLS_E_UNTRUSTED_ROOT},
    {VERIFY, X509_V_ERR_INVALID_PURPOSE, X509_V_ERR_INVALID_PURPOSE, VN_TLS_E_CERT_WRONG_USAGE},
    {VERIFY, INT32_MIN, INT32_MAX, VN_TLS_E_CERT_UNKNOWN},
    {SSL_REASON, SSL_R_NO_PROTOCOLS_AVAILABLE, SSL_R_NO_PROTOCOLS_AVAILABLE, VN_TLS_E_ALGORITHM_MISMATCH},
    {SSL_REASON, SSL_R_UNSUPPORTED_PROTOCOL, SSL_R_UNSUPPORTED_PROTOCOL, VN_TLS_E_ALGORITHM_MISMATCH},
    {SSL_REASON, SSL_R_WRONG_SSL_VERSION, SSL_R_WRONG_SSL_VERSION, VN_TLS_E_ALGORITHM_MISMATCH},
    {SSL_REASON, SSL_R_NO_SHARED_CIPHER, SSL_R_NO_SHARED_CIPHER, VN_TLS_E_ALGORITHM_MISMATCH},
    {SSL_REASON, SSL_R_NO_CIPHERS_AVAILABLE, SSL_R_NO_CIPHERS_AVAILABLE, VN_TLS_E_ALGORITHM_MISMATCH},
    {SSL_REASON, SSL_R_NO_SHARED_GROUPS, SSL_R_NO_SHARED_GROUPS, VN_TLS_E_ALGORITHM_MISMATCH},
    {SSL_REASON, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM,
     VN_TLS_E_ALGORITHM_MISMATCH},
    {SSL_REASON, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, VN_TLS_E_ALGORITHM_MISMATCH},
    {SSL_REASON, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, VN_TLS_E_ALGORITHM_MISMATCH},
    {SSL_REASON, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC,
     VN_TLS_E_DECRYPT_FAILURE},
    {SSL_REASON, SSL_R_DECRYPTION_FAILED, SSL_R_DECRYPTION_FAILED, VN_TLS_E_DECRYPT_FAILURE},
    {SSL_REASON, SSL_R_SSLV3_ALERT_BAD_RECORD_MAC, SSL_R_SSLV3_ALERT_BAD_RECORD_MAC, VN_TLS_E_DECRYPT_FAILURE},
    {SSL_REASON, kAlertFirst, kAlertLast, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_WRONG_VERSION_NUMBER, SSL_R_WRONG_VERSION_NUMBER, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_UNEXPECTED_RECORD, SSL_R_UNEXPECTED_RECORD, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_PACKET_LENGTH_TOO_LONG, SSL_R_PACKET_LENGTH_TOO_LONG, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_RECORD_LENGTH_MISMATCH, SSL_R_RECORD_LENGTH_MISMATCH, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_ENCRYPTED_LENGTH_TOO_LONG, SSL_R_ENCRYPTED_LENGTH_TOO_LONG, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_BAD_PACKET_LENGTH, SSL_R_BAD_PACKET_LENGTH, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_BAD_LENGTH, SSL_R_BAD_LENGTH, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_LENGTH_MISMATCH, SSL_R_LENGTH_MISMATCH, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_LENGTH_TOO_SHORT, SSL_R_LENGTH_TOO_SHORT, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_BAD_RECORD_TYPE, SSL_R_BAD_RECORD_TYPE, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_BAD_EXTENSION, SSL_R_BAD_EXTENSION, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_EXCESSIVE_MESSAGE_SIZE, SSL_R_EXCESSIVE_MESSAGE_SIZE, VN_TLS_E_ILLEGAL_MESSAGE},
    {SSL_REASON, SSL_R_HTTP_REQUEST, SSL_R_HTTPS_PROXY_REQUEST, VN_TLS_E_ILLEGAL_MESSAGE},
};

int64_t lookup(source from, int64_t code) {
  for (const outcome_row& r : kOutcomes)
    if (r.from == from && code >= r.first && code <= r.last) return r.status;
  return VN_TLS_E_INTERNAL_ERROR;
}

// The status of a failed step, from OpenSSL's error queue and, when the
// certificate was refused, the check's own reason.
int64_t failure_status(const libssl_api* s, const SSL* ssl) {
  unsigned long e = s->ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long v = s->SSL_get_verify_result(ssl);
    if (v != X509_V_OK) return lookup(VERIFY, v);
  }
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return VN_TLS_E_INTERNAL_ERROR;
  return lookup(SSL_REASON, ERR_GET_REASON(e));
}

// The outcome of a step that did not return data: WANT_READ or FAILED.
int64_t step_outcome(vnp_tls_client* c, int rc, int64_t* status, bool zero_is_close) {
  const libssl_api* s = &g_api;
  switch (s->SSL_get_error(c->ssl, rc)) {
    case SSL_ERROR_WANT_READ: return VNP_TLS_WANT_READ;
    // The outbound buffer grows as needed, so a write never waits; the
    // step goes on once the caller has drained it.
    case SSL_ERROR_WANT_WRITE: return VNP_TLS_WANT_READ;
    case SSL_ERROR_ZERO_RETURN:
      if (zero_is_close) return VNP_TLS_CLOSED;
      [[fallthrough]];
    default: *status = failure_status(s, c->ssl); return VNP_TLS_FAILED;
  }
}

int clamp_int(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

}  // namespace

vnp_tls_client* vnp_tls_client_new(const char* host, int32_t min_version) {
  const libssl_api* s = libssl();
  if (!s) return nullptr;
  SSL_CTX* ctx = context(s, min_version == 13);
  if (!ctx) return nullptr;
  auto* c = new (std::nothrow) vnp_tls_client{};
  if (!c) return nullptr;
  c->ssl = s->SSL_new(ctx);
  c->in = s->BIO_new(s->BIO_s_mem());
  c->out = s->BIO_new(s->BIO_s_mem());
  if (!c->ssl || !c->in || !c->out) {
    vnp_tls_client_free(c);
    return nullptr;
  }
  s->SSL_set_bio(c->ssl, c->in, c->out);
  s->SSL_set_connect_state(c->ssl);
  if (host && *host) {
    // An address is checked against the certificate's IP entries and is
    // never sent as server name (which must be a DNS name).
    if (s->X509_VERIFY_PARAM_set1_ip_asc(s->SSL_get0_param(c->ssl), host) != 1 &&
        (s->SSL_ctrl(c->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host)) != 1 ||
         s->SSL_set1_host(c->ssl, host) != 1)) {
      vnp_tls_client_free(c);
      return nullptr;
    }
  }
  return c;
}

void vnp_tls_client_free(vnp_tls_client* c) {
  if (!c) return;
  const libssl_api* s = &g_api;
  if (c->ssl && c->in && c->out) {
    s->SSL_free(c->ssl);  // frees the attached buffers too
  } else {
    // A failed allocation: nothing was attached yet.
    if (c->ssl) s->SSL_free(c->ssl);
    if (c->in) s->BIO_free(c->in);
    if (c->out) s->BIO_free(c->out);
  }
  delete c;
}

int64_t vnp_tls_client_handshake(vnp_tls_client* c, int64_t* status) {
  const libssl_api* s = &g_api;
  s->ERR_clear_error();
  int rc = s->SSL_do_handshake(c->ssl);
  if (rc == 1) return VNP_TLS_DONE;
  return step_outcome(c, rc, status, false);
}

int64_t vnp_tls_client_read(vnp_tls_client* c, void* buf, size_t cap, int64_t* status) {
  const libssl_api* s = &g_api;
  s->ERR_clear_error();
  int rc = s->SSL_read(c->ssl, buf, clamp_int(cap));
  if (rc > 0) return rc;
  return step_outcome(c, rc, status, true);
}

int64_t vnp_tls_client_write(vnp_tls_client* c, const void* buf, size_t len, int64_t* status) {
  const libssl_api* s = &g_api;
  s->ERR_clear_error();
  int rc = s->SSL_write(c->ssl, buf, clamp_int(len));
  if (rc > 0) return rc;
  return step_outcome(c, rc, status, false);
}

bool vnp_tls_client_feed(vnp_tls_client* c, const void* data, size_t len) {
  return g_api.BIO_write(c->in, data, clamp_int(len)) == clamp_int(len);
}

size_t vnp_tls_client_drain(vnp_tls_client* c, void* buf, size_t cap) {
  int n = g_api.BIO_read(c->out, buf, clamp_int(cap));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool vnp_tls_client_leaf_sha256(vnp_tls_client* c, uint8_t out[32]) {
  const libssl_api* s = &g_api;
  X509* leaf = s->SSL_get0_peer_certificate(c->ssl);
  unsigned int n = 0;
  return leaf && s->X509_digest(leaf, s->EVP_sha256(), out, &n) == 1 && n == 32;
}
