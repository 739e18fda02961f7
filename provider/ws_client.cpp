// The WebSocket client's entry points and its HTTP/2 TLS layer: trust, host
// and pin checks, the step protocol and its sticky failures.
#include "ws_client.h"

#include <cstdlib>
#include <cstring>
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

// ALPN wire form: each protocol name follows a byte with its length, here 2 for "h2".
constexpr unsigned char kAlpnH2[] = {2, 'h', '2'};
constexpr unsigned int kPinSize = 32;

bool is_set(const char* text) { return text != nullptr && text[0] != '\0'; }

// ---- Socket BIO: the runtime's socket, never closed here; sends never raise SIGPIPE.

int64_t bio_socket(BIO* b) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// The retry flag is what lets SSL_get_error report a blocked socket as SSL_ERROR_WANT_WRITE. Other
// failures return -1 without it, and tls_failure makes those final.
int bio_write(BIO* b, const char* data, int length) {
  BIO_clear_retry_flags(b);
  int64_t n = vh_send(bio_socket(b), data, static_cast<size_t>(length));
  if (n == -11) BIO_set_retry_write(b);
  return n < 0 ? -1 : static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int length) {
  BIO_clear_retry_flags(b);
  int64_t n = vh_recv(bio_socket(b), data, static_cast<size_t>(length));
  if (n == -11) BIO_set_retry_read(b);
  return n < 0 ? -1 : static_cast<int>(n);
}

// The TLS handshake flushes its BIO and fails unless told 1, although nothing is buffered here.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The caller owns the method table, which must outlive every BIO made from it.
BIO_METHOD* bio_method_new() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velthttp ws client socket");
  if (m == nullptr) return nullptr;
  if (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
      BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1) {
    BIO_meth_free(m);
    return nullptr;
  }
  return m;
}

// ---- Trust

bool store_has_certificates(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  // The store can hold CRLs as well, so a non-empty list alone proves nothing.
  for (int i = 0; i < sk_X509_OBJECT_num(objects); i++)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) return true;
  return false;
}

// A given CA file replaces the system's roots rather than adding to them, and failing to load it
// is an error.
bool load_trust(SSL_CTX* ctx, const char* ca_file) {
  if (is_set(ca_file)) return SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) == 1;
  const char* bundle = vh_ws_system_bundle();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // A missing or partly unreadable bundle shows as an empty store below.
  X509_STORE_load_file(store, bundle);
  // The directory is searched only during verification and puts nothing in the store now, so the
  // check below counts just what the bundle brought.
  SSL_CTX_set_default_verify_dir(ctx);
  ERR_clear_error();
  return store_has_certificates(store);
}

// The pin is the SHA-256 of the whole DER certificate, not of its key alone, so a reissued
// certificate needs a new pin even when the key stays.
bool pin_matches(SSL* tls, const uint8_t* pin) {
  X509* leaf = SSL_get0_peer_certificate(tls);
  if (leaf == nullptr) return false;
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  if (n <= 0) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(n), digest, &size, EVP_sha256(), nullptr) == 1 && size == kPinSize &&
            CRYPTO_memcmp(digest, pin, kPinSize) == 0;
  OPENSSL_free(der);
  return ok;
}

// Each long-lived object goes into the client as soon as it exists, so a false return at any point
// leaves the cleanup to client_free.
bool open_tls(vh_ws_client* c, int64_t socket) {
  const vh_ws_client_options& o = c->options;
  // Options count only at the process's first initialisation, and SSL_CTX_new would otherwise
  // initialise with the defaults, exit handler included.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c->context = ctx;
  if (ctx == nullptr || !load_trust(ctx, o.ca_file)) return false;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(ctx, o.tls_minimum == 13 ? TLS1_3_VERSION : TLS1_2_VERSION) != 1) return false;
  // nghttp2's output stays put between a write that would block and its retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive takes every record the socket holds (each step reads until
  // the TLS layer has nothing left, so nothing stays unseen in its buffer).
  SSL_CTX_set_read_ahead(ctx, 1);
  c->bio = bio_method_new();
  SSL* tls = c->bio != nullptr ? SSL_new(ctx) : nullptr;
  c->connection = tls;
  BIO* bio = tls != nullptr ? BIO_new(c->bio) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  // With the same BIO on both sides SSL_set_bio takes over its single reference, so SSL_free
  // releases it.
  SSL_set_bio(tls, bio, bio);
  SSL_set_connect_state(tls);
  // Unlike its neighbours, this call returns 0 on success.
  if (SSL_set_alpn_protos(tls, kAlpnH2, sizeof(kAlpnH2)) != 0) return false;
  // An address literal is checked as an address and sent as no name.
  X509_VERIFY_PARAM* param = SSL_get0_param(tls);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, o.host) == 1) return true;
  // Two separate jobs: the first makes verification compare the certificate with the host, the
  // second only sends the name to the server.
  return SSL_set1_host(tls, o.host) == 1 && SSL_set_tlsext_host_name(tls, o.host) == 1;
}

// A failed TLS call: 0 at a clean close, -11 with the wanted event
// recorded, else -1.
int64_t tls_failure(vh_ws_client* c, int rc) {
  // SSL_get_error also looks at the thread's error queue, so it must run before the queue is
  // cleared.
  int e = SSL_get_error(c->connection, rc);
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  // Events are added up, since one step may block on both reading and writing.
  if (e == SSL_ERROR_WANT_READ) c->events |= VH_WS_WAIT_READ;
  if (e == SSL_ERROR_WANT_WRITE) c->events |= VH_WS_WAIT_WRITE;
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -11 : -1;
}

// 1 once the TLS handshake is done and its outcome accepted, -11 waiting.
int64_t handshake(vh_ws_client* c) {
  ERR_clear_error();
  int rc = SSL_do_handshake(c->connection);
  // A clean close before the handshake is done counts as a failure too, so 0 becomes -14.
  if (rc != 1) return tls_failure(c, rc) == -11 ? -11 : -14;
  const unsigned char* alpn = nullptr;
  unsigned int alpn_length = 0;
  SSL_get0_alpn_selected(c->connection, &alpn, &alpn_length);
  // A server may complete the handshake without choosing a protocol. The length is then 0 and
  // memcmp is never reached with a null pointer.
  if (alpn_length != 2 || std::memcmp(alpn, "h2", 2) != 0) return -13;
  if (c->options.pin != nullptr && !pin_matches(c->connection, c->options.pin)) return -14;
  if (!vh_ws_h2_open(c)) return -12;
  c->handshake_done = true;
  return 1;
}

// For HTTP/2, io[0] gets the socket events and io[1] becomes 0 when work is left. With no event
// and io[1] still -1 nothing would ever wake the caller, so that is a failure, not a wait.
int64_t wait_for_io(vh_ws_client* c, int32_t* io) {
  if (c->protocol == 3) return vh_ws_h3_wait(c, io);
  io[0] = c->events;
  if (c->again) io[1] = 0;
  return io[0] != 0 || io[1] >= 0 ? -11 : -12;
}

bool transport_step(vh_ws_client* c) { return c->protocol == 3 ? vh_ws_h3_step(c) : vh_ws_h2_step(c); }

bool idle(const vh_ws_client* c) { return c->protocol == 3 ? vh_ws_h3_idle(c) : vh_ws_h2_idle(c); }

int64_t read_bytes(vh_ws_client* c, void* buffer, int64_t length, int32_t* io) {
  const uint64_t available = c->write_at - c->read_at;
  // Buffered bytes are handed out before the end is reported: 0 means ended and drained.
  if (available == 0) return c->ended ? 0 : wait_for_io(c, io);
  const uint64_t n = static_cast<uint64_t>(length) < available ? static_cast<uint64_t>(length) : available;
  std::memcpy(buffer, c->received + c->read_at, n);
  c->read_at += n;
  if (c->read_at == c->write_at) c->read_at = c->write_at = 0;
  if (!c->ended && vh_ws_consume(c, n) != 0) return -12;
  return static_cast<int64_t>(n);
}

// Takes one chunk at a time and waits until the transport has consumed the last one. The result
// counts bytes copied, not sent: 40000 bytes go in as 16384, 16384 and 7232 over three accepted
// calls.
int64_t write_bytes(vh_ws_client* c, const void* buffer, int64_t length, int32_t* io) {
  if (c->consumed != c->length) return wait_for_io(c, io);
  if (c->close_requested) return -12;
  const uint64_t n = static_cast<uint64_t>(length) < kWsSendSize ? static_cast<uint64_t>(length) : kWsSendSize;
  std::memcpy(c->sent, buffer, n);
  c->consumed = 0;
  c->length = n;
  c->upload_handed = false;
  if (!vh_ws_resume(c) || !transport_step(c)) return -12;
  return static_cast<int64_t>(n);
}

int64_t step(vh_ws_client* c, int64_t operation, void* buffer, int64_t length, int32_t* io) {
  if (!c->handshake_done) {
    int64_t r = c->protocol == 3 ? vh_ws_h3_handshake(c) : handshake(c);
    if (r != 1) return r == -11 ? wait_for_io(c, io) : r;
  }
  if (operation == VH_WS_FINISH && !c->close_requested) {
    // The upload is restarted so that the data source can report the end.
    c->close_requested = true;
    if (!vh_ws_resume(c)) return -12;
  }
  if (!transport_step(c)) return -12;
  // The transport step itself can record a failure while returning true.
  if (c->sticky != 0) return c->sticky;
  switch (operation) {
    case VH_WS_HANDSHAKE:
      if (c->established) return 0;
      if (c->ended || c->permission == -1) return -13;
      // A negative stream_id means no request was made yet, which keeps later handshake steps from
      // making a second one.
      if (c->permission == 1 && c->stream_id < 0) {
        if (!vh_ws_request(c)) return -13;
        // The transport has not run since the request was made, so the caller is told to come back
        // at once instead of waiting on the socket.
        io[1] = 0;
        return -11;
      }
      return wait_for_io(c, io);
    case VH_WS_READ: return read_bytes(c, buffer, length, io);
    case VH_WS_WRITE: return write_bytes(c, buffer, length, io);
    // Finished only when the end was sent and the transport is idle; closing sooner could lose
    // output.
    case VH_WS_FINISH: return c->end_sent && idle(c) ? 0 : wait_for_io(c, io);
    default: return wait_for_io(c, io);
  }
}

// Also frees a half-opened client, whose unreached members are still null from calloc. The TLS
// connection goes before the method table its BIO uses. The socket stays open.
void client_free(vh_ws_client* c) {
  vh_ws_h3_free(c);
  nghttp2_session_del(c->session);
  SSL_free(c->connection);
  SSL_CTX_free(c->context);
  BIO_meth_free(c->bio);
  ERR_clear_error();
  free(c);
}

}  // namespace

// The system's roots are the CA bundle, the same file for both transports,
// so that SSL_CERT_FILE moves their trust together.
const char* vh_ws_system_bundle() {
  // secure_getenv ignores the environment in a process running with raised privileges, so the
  // variable cannot move the trust there.
  const char* bundle = secure_getenv(X509_get_default_cert_file_env());
  return is_set(bundle) ? bundle : X509_get_default_cert_file();
}

bool vh_ws_receive(vh_ws_client* c, int64_t stream_id, const uint8_t* data, size_t length) {
  const uint64_t unread = c->write_at - c->read_at;
  if (stream_id != c->stream_id || !c->established || length > kWsReceiveSize - unread) return false;
  // Unread bytes slide to the front when the tail is too short. With read_at 60000, write_at 65000
  // and 1000 new bytes, 66000 exceeds 65536, so 5000 bytes move and write_at ends at 6000.
  if (c->write_at + length > kWsReceiveSize) {
    std::memmove(c->received, c->received + c->read_at, unread);
    c->read_at = 0;
    c->write_at = unread;
  }
  std::memcpy(c->received + c->write_at, data, length);
  c->write_at += length;
  return true;
}

int64_t vh_ws_tls_read(vh_ws_client* c, void* buffer, size_t length) {
  ERR_clear_error();
  size_t n = 0;
  int rc = SSL_read_ex(c->connection, buffer, length, &n);
  if (rc == 1) return static_cast<int64_t>(n);
  return tls_failure(c, rc);
}

int64_t vh_ws_tls_write(vh_ws_client* c, const void* bytes, size_t length) {
  ERR_clear_error();
  size_t n = 0;
  int rc = SSL_write_ex(c->connection, bytes, length, &n);
  if (rc == 1) return static_cast<int64_t>(n);
  // A peer that closed TLS takes no more bytes.
  int64_t r = tls_failure(c, rc);
  return r == 0 ? -1 : r;
}

VNH_API vh_ws_client* vnh_ws_client_open(int64_t socket, const vh_ws_client_options* options) {
  if (options == nullptr || (options->protocol != 2 && options->protocol != 3) || socket < 0 || socket > INT32_MAX ||
      !is_set(options->host) || !is_set(options->authority) || !is_set(options->path))
    return nullptr;
  auto* c = static_cast<vh_ws_client*>(calloc(1, sizeof(vh_ws_client)));
  if (c == nullptr) return nullptr;
  // A shallow copy: the pin is read through its pointer during the handshake, so its bytes must
  // live at least that long.
  c->options = *options;
  c->protocol = options->protocol;
  // The zero from calloc would look like a stream already submitted.
  c->stream_id = -1;
  if (c->protocol == 3 ? !vh_ws_h3_connect(c, socket) : !open_tls(c, socket)) {
    client_free(c);
    return nullptr;
  }
  return c;
}

VNH_API int64_t vnh_ws_client_step(vh_ws_client* c, int64_t operation, void* buffer, int64_t length, int32_t* io) {
  // Reset before any return, so a refused call or an old failure never leaves stale wait hints.
  if (io != nullptr) {
    io[0] = 0;
    io[1] = -1;
  }
  // A caller's slip is refused without touching the client.
  const bool moves_bytes = operation == VH_WS_READ || operation == VH_WS_WRITE;
  if (c == nullptr || io == nullptr || (moves_bytes && (buffer == nullptr || length < 1))) return -12;
  if (c->sticky != 0) return c->sticky;
  // Both describe a single step; left over, they would make wait_for_io report a wait that has
  // passed.
  c->events = 0;
  c->again = false;
  int64_t r = step(c, operation, buffer, length, io);
  // Every failure is final: a failed TLS handshake cannot be run again.
  if (r < 0 && r != -11) c->sticky = static_cast<int32_t>(r);
  return r;
}

VNH_API void vnh_ws_client_close(vh_ws_client* c) {
  if (c != nullptr) client_free(c);
}
