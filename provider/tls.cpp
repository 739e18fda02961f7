// TLS server contexts, ALPN selection, and TLS objects over our own socket BIO.
#include <cstdlib>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/tls_suites.h"
#include "velthttp.h"

// Encrypted keys are refused: there is nobody to ask for a password.
static int vh_no_password(char*, int, int, void*) { return 0; }

// ALPN wire form: a length byte, then the protocol.
static const unsigned char kAlpnH2[] = {2, 'h', '2'};

static int vh_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                   unsigned int in_length, void* arg) {
  const unsigned char* server = static_cast<const unsigned char*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, server, 1 + server[0], in, in_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

ssl_ctx_st* vh_tls(const vh_listener_options* options) {
  // No exit handler: exit() may run while a worker still uses the library.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_default_passwd_cb(ctx, vh_no_password);
  const char* chain = options->chain_file;
  const char* key = options->key_file;
  bool ok = chain != nullptr && chain[0] != '\0' && key != nullptr && key[0] != '\0';
  // The policy word counts whole: all 64 bits of it.
  const int minimum = options->tls_minimum == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  ok = ok && SSL_CTX_set_min_proto_version(ctx, minimum) == 1;
  ok = ok && SSL_CTX_set_cipher_list(ctx, kVnpTls12ServerCiphers) == 1;
  ok = ok && SSL_CTX_use_certificate_chain_file(ctx, chain) == 1;
  ok = ok && SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1;
  ok = ok && SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  // The output buffer may grow between a write that would block and its retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive takes every record the socket holds, not a header and then
  // its body: small messages cost one system call instead of three.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, vh_alpn, const_cast<unsigned char*>(kAlpnH2));
  return ctx;
}

void vh_tls_context_free(ssl_ctx_st* ctx) { SSL_CTX_free(ctx); }

// ---- Socket BIO -------------------------------------------------------------
// OpenSSL's own socket BIO writes with plain send(), which raises SIGPIPE when
// the peer has gone; ours sends through vh_send.  It also remembers when a
// receive emptied the socket (it would block, or gave less than asked): a
// further receive before the poller reports the socket readable again could
// only answer "would block", so it is answered without the system call.

namespace {
struct bio_socket_state {
  int64_t socket;
  int32_t drained;
};
}  // namespace

static bio_socket_state* bio_state(BIO* b) { return static_cast<bio_socket_state*>(BIO_get_data(b)); }

static int bio_write(BIO* b, const char* data, int length) {
  BIO_clear_retry_flags(b);
  int64_t n = vh_send(bio_state(b)->socket, data, static_cast<size_t>(length));
  if (n == -11) BIO_set_retry_write(b);
  return n < 0 ? -1 : static_cast<int>(n);
}

static int bio_read(BIO* b, char* data, int length) {
  BIO_clear_retry_flags(b);
  bio_socket_state* s = bio_state(b);
  int64_t n = s->drained ? -11 : vh_recv(s->socket, data, static_cast<size_t>(length));
  if (n == -11 || (n > 0 && n < length)) s->drained = 1;
  if (n == -11) BIO_set_retry_read(b);
  return n < 0 ? -1 : static_cast<int>(n);
}

static long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

static int bio_create(BIO* b) {
  auto* s = static_cast<bio_socket_state*>(calloc(1, sizeof(bio_socket_state)));
  if (s == nullptr) return 0;
  s->socket = -1;
  BIO_set_data(b, s);
  BIO_set_init(b, 1);
  return 1;
}

static int bio_destroy(BIO* b) {
  free(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

bio_method_st* vh_bio_method_new() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velthttp socket");
  if (m == nullptr) return nullptr;
  if (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
      BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1 ||
      BIO_meth_set_destroy(m, bio_destroy) != 1) {
    BIO_meth_free(m);
    return nullptr;
  }
  return m;
}

void vh_bio_method_free(bio_method_st* method) { BIO_meth_free(method); }

ssl_st* vh_tls_new(ssl_ctx_st* ctx, bio_method_st* method, int64_t socket) {
  if (socket < 0 || socket > INT32_MAX) return nullptr;
  SSL* tls = SSL_new(ctx);
  BIO* bio = tls != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(tls);
    return nullptr;
  }
  bio_state(bio)->socket = socket;
  SSL_set_bio(tls, bio, bio);
  SSL_set_accept_state(tls);
  return tls;
}

void vh_tls_free(ssl_st* tls) { SSL_free(tls); }

// Maps a failed call to -11 (try again, noting a wish to write) or -1.
static int64_t retry_or_fail(SSL* tls, int rc, int32_t* wants_write) {
  int e = SSL_get_error(tls, rc);
  if (e == SSL_ERROR_WANT_WRITE) *wants_write = 1;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -11;
  ERR_clear_error();
  return -1;
}

int64_t vh_tls_handshake(ssl_st* tls, int32_t* wants_write) {
  ERR_clear_error();
  int rc = SSL_do_handshake(tls);
  return rc == 1 ? 1 : retry_or_fail(tls, rc, wants_write);
}

bool vh_tls_alpn_is(ssl_st* tls, const char* protocol) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(tls, &p, &n);
  return n == 2 && p[0] == protocol[0] && p[1] == protocol[1];
}

void vh_tls_socket_readable(ssl_st* tls) {
  if (BIO* b = SSL_get_rbio(tls)) bio_state(b)->drained = 0;
}

int64_t vh_tls_read(ssl_st* tls, void* buffer, size_t length, int32_t* wants_write) {
  ERR_clear_error();
  size_t n = 0;
  int rc = SSL_read_ex(tls, buffer, length, &n);
  if (rc == 1) return static_cast<int64_t>(n);
  if (SSL_get_error(tls, rc) == SSL_ERROR_ZERO_RETURN) return 0;
  return retry_or_fail(tls, rc, wants_write);
}

int64_t vh_tls_write(ssl_st* tls, const void* bytes, size_t length, int32_t* wants_write) {
  ERR_clear_error();
  size_t n = 0;
  int rc = SSL_write_ex(tls, bytes, length, &n);
  return rc == 1 ? static_cast<int64_t>(n) : retry_or_fail(tls, rc, wants_write);
}

int64_t vh_tls_close_notify(ssl_st* tls) {
  ERR_clear_error();
  int rc = SSL_shutdown(tls);
  if (rc >= 0) return 0;
  int e = SSL_get_error(tls, rc);
  ERR_clear_error();
  return e == SSL_ERROR_WANT_WRITE ? -11 : -1;
}
