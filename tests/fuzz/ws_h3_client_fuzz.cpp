// vn-wrap: ngtcp2_crypto_client_initial_cb ngtcp2_crypto_recv_client_initial_cb ngtcp2_crypto_recv_crypto_data_cb gnutls_alpn_get_selected_protocol gnutls_certificate_set_x509_trust_file
// The provider's WebSocket client over HTTP/3 taking arbitrary server
// packets' contents: a real client (QUIC, nghttp3 and the control-stream
// watcher) on a connected UDP socket, and the QUIC layer's server role on
// another, which after the handshake acts out the input's pieces on its
// streams, each once the client has taken what came before and had its
// turn: bytes on its control stream, on the client's CONNECT stream or on a
// new unidirectional stream, the CONNECT stream ended, reset or stopped, a
// bidirectional stream opened, the connection closed.  The client does what
// a program does (handshake, one message, reads to the end, finish), and
// every step must keep the step's contract; nothing may crash, leak or hang.
//
// TLS is what the input never reaches, and its handshake (key exchange,
// signature, certificate check) cost more than everything else together,
// so the QUIC layer runs over a stand-in here: both ends' real sessions
// and connections, with fixed packet keys per level and a three-message
// handshake that carries the transport parameters (below).  Each input
// still gets a client and a server of its own.
//
// Input: a byte of options (bit 0: a subprotocol is offered), then pieces,
// each a two-byte length, an action byte and the action's bytes.
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "quic/quic.h"
#include "ws_client_fuzz.h"

namespace {

// ---- A stand-in for TLS under QUIC ----------------------------------------------
// The client sends its transport parameters in an Initial; the server
// answers with a byte in an Initial and its parameters in a Handshake
// packet; the client ends with a byte in a Handshake packet.  Every level
// and direction has keys of its own, fixed, for AES-128-GCM as ngtcp2's
// GnuTLS backend runs it.

enum Direction { kToServer, kToClient };

ngtcp2_crypto_ctx aes_128_gcm() {
  ngtcp2_crypto_ctx ctx{};
  ctx.aead.native_handle = reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_GCM);
  ctx.aead.max_overhead = 16;
  ctx.md.native_handle = reinterpret_cast<void*>(GNUTLS_DIG_SHA256);
  ctx.hp.native_handle = reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_CBC);
  ctx.max_encryption = 1ull << 23;
  ctx.max_decryption_failure = 1ull << 52;
  return ctx;
}

struct Keys {
  ngtcp2_crypto_aead_ctx aead{};
  ngtcp2_crypto_cipher_ctx hp{};
  uint8_t iv[12];
  uint8_t secret[32];
};

// The keys of one level and direction, to encrypt with or to decrypt.
Keys keys(const ngtcp2_crypto_ctx& ctx, ngtcp2_encryption_level level, Direction direction, bool encrypt) {
  Keys k;
  const auto tag = static_cast<uint8_t>(level * 2 + direction + 1);
  uint8_t key[16], hp_key[16];
  memset(key, tag, sizeof key);
  memset(hp_key, tag ^ 0x80, sizeof hp_key);
  memset(k.iv, tag ^ 0x40, sizeof k.iv);
  memset(k.secret, tag ^ 0x20, sizeof k.secret);
  const int rc = encrypt ? ngtcp2_crypto_aead_ctx_encrypt_init(&k.aead, &ctx.aead, key, sizeof k.iv)
                         : ngtcp2_crypto_aead_ctx_decrypt_init(&k.aead, &ctx.aead, key, sizeof k.iv);
  gnutls_cipher_hd_t hp = nullptr;
  gnutls_datum_t datum = {hp_key, sizeof hp_key};
  if (rc != 0 || gnutls_cipher_init(&hp, GNUTLS_CIPHER_AES_128_CBC, &datum, nullptr) != 0) abort();
  k.hp.native_handle = hp;
  return k;
}

// Installs a level's keys, both directions; the connection takes them.
bool install(ngtcp2_conn* conn, ngtcp2_encryption_level level) {
  const bool server = ngtcp2_conn_is_server(conn) != 0;
  const ngtcp2_crypto_ctx ctx = aes_128_gcm();
  Keys rx = keys(ctx, level, server ? kToServer : kToClient, false);
  Keys tx = keys(ctx, level, server ? kToClient : kToServer, true);
  const size_t n = sizeof rx.iv;
  switch (level) {
    case NGTCP2_ENCRYPTION_LEVEL_INITIAL:
      ngtcp2_conn_set_initial_crypto_ctx(conn, &ctx);
      return ngtcp2_conn_install_initial_key(conn, &rx.aead, rx.iv, &rx.hp, &tx.aead, tx.iv, &tx.hp, n) == 0;
    case NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE:
      ngtcp2_conn_set_crypto_ctx(conn, &ctx);
      return ngtcp2_conn_install_rx_handshake_key(conn, &rx.aead, rx.iv, n, &rx.hp) == 0 &&
             ngtcp2_conn_install_tx_handshake_key(conn, &tx.aead, tx.iv, n, &tx.hp) == 0;
    default:
      return ngtcp2_conn_install_rx_key(conn, rx.secret, sizeof rx.secret, &rx.aead, rx.iv, n, &rx.hp) == 0 &&
             ngtcp2_conn_install_tx_key(conn, tx.secret, sizeof tx.secret, &tx.aead, tx.iv, n, &tx.hp) == 0;
  }
}

bool send_parameters(ngtcp2_conn* conn, ngtcp2_encryption_level level) {
  uint8_t parameters[512];
  const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, parameters, sizeof parameters);
  return n > 0 && ngtcp2_conn_submit_crypto_data(conn, level, parameters, static_cast<size_t>(n)) == 0;
}

bool send_byte(ngtcp2_conn* conn, ngtcp2_encryption_level level) {
  static const uint8_t kByte = 1;
  return ngtcp2_conn_submit_crypto_data(conn, level, &kByte, 1) == 0;
}

}  // namespace

extern "C" int __wrap_ngtcp2_crypto_client_initial_cb(ngtcp2_conn* conn, void*) {
  return install(conn, NGTCP2_ENCRYPTION_LEVEL_INITIAL) && send_parameters(conn, NGTCP2_ENCRYPTION_LEVEL_INITIAL)
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

extern "C" int __wrap_ngtcp2_crypto_recv_client_initial_cb(ngtcp2_conn* conn, const ngtcp2_cid*, void*) {
  return install(conn, NGTCP2_ENCRYPTION_LEVEL_INITIAL) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

extern "C" int __wrap_ngtcp2_crypto_recv_crypto_data_cb(ngtcp2_conn* conn, ngtcp2_encryption_level level, uint64_t,
                                                        const uint8_t* data, size_t length, void*) {
  const bool server = ngtcp2_conn_is_server(conn) != 0;
  bool ok = true;
  if (level == NGTCP2_ENCRYPTION_LEVEL_INITIAL && server) {
    ok = ngtcp2_conn_decode_and_set_remote_transport_params(conn, data, length) == 0 &&
         install(conn, NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE) && install(conn, NGTCP2_ENCRYPTION_LEVEL_1RTT) &&
         send_byte(conn, NGTCP2_ENCRYPTION_LEVEL_INITIAL) && send_parameters(conn, NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE);
  } else if (level == NGTCP2_ENCRYPTION_LEVEL_INITIAL) {
    ok = install(conn, NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE);
  } else if (level == NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE && server) {
    ngtcp2_conn_tls_handshake_completed(conn);
  } else if (level == NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE) {
    ok = ngtcp2_conn_decode_and_set_remote_transport_params(conn, data, length) == 0 &&
         install(conn, NGTCP2_ENCRYPTION_LEVEL_1RTT) && send_byte(conn, NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE);
    if (ok) ngtcp2_conn_tls_handshake_completed(conn);
  }
  return ok ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Nothing is verified, so the client's trust file is not read.
extern "C" int __wrap_gnutls_certificate_set_x509_trust_file(gnutls_certificate_credentials_t, const char*,
                                                             gnutls_x509_crt_fmt_t) {
  return 1;
}

// Both ends agreed on h3.
extern "C" int __wrap_gnutls_alpn_get_selected_protocol(gnutls_session_t, gnutls_datum_t* protocol) {
  protocol->data = reinterpret_cast<unsigned char*>(const_cast<char*>("h3"));
  protocol->size = 2;
  return GNUTLS_E_SUCCESS;
}

namespace {

constexpr size_t kServerStreams = 16;

enum Action : uint8_t { kControl, kConnect, kUnidirectional, kEndConnect, kBidirectional, kClose, kActions };

gnutls_certificate_credentials_st* g_credentials = nullptr;

struct Server {
  vq_server* quic = nullptr;
  vq_conn* conn = nullptr;
  vq_stream* control = nullptr;
  vq_stream* connect = nullptr;  // the client's CONNECT stream
  vq_stream* streams[kServerStreams] = {};  // every stream this side holds
  size_t count = 0;
  bool closed = false;

  void hold(vq_stream* s) {
    if (s != nullptr && count < kServerStreams) streams[count++] = s;
    else if (s != nullptr) vq_stream_free(s);
  }

  // Takes the client's datagrams and streams and drops what they bring:
  // true when something moved.
  bool turn() {
    vq_server_process(quic, conn == nullptr ? 1 : 0);
    bool moved = false;
    if (conn == nullptr) {
      conn = vq_server_accept(quic);
      if (conn == nullptr) return false;
      moved = true;
    }
    if (closed) return moved;
    while (vq_stream* s = vq_stream_accept(conn)) {
      if ((vq_stream_id(s) & 3) == 0 && connect == nullptr) connect = s;
      hold(s);
      moved = true;
    }
    char sink[16384];
    for (size_t i = 0; i < count; i++)
      while ((vq_stream_type(streams[i]) & VQ_STREAM_READ) != 0 && vq_stream_read(streams[i], sink, sizeof sink) > 0)
        moved = true;
    if (vq_conn_process(conn) != 0) closed = true;
    return moved;
  }

  void write(vq_stream* s, const uint8_t* bytes, size_t length) {
    for (size_t at = 0; s != nullptr && at < length;) {
      const int64_t n = vq_stream_write(s, bytes + at, length - at);
      if (n <= 0) return;  // a full buffer: the rest is dropped
      at += static_cast<size_t>(n);
    }
  }

  // The client sees a closed connection out to its end.
  bool done() const { return false; }

  void act(const uint8_t* piece, size_t length, ws_client_fuzz::Client*, bool*) {
    if (conn == nullptr || closed || length == 0) return;
    const uint8_t* bytes = piece + 1;
    const size_t n = length - 1;
    const uint64_t code = n > 0 ? bytes[0] : 0x100;
    switch (piece[0] % kActions) {
      case kControl:
        if (control == nullptr) hold(control = vq_stream_open(conn, true));
        write(control, bytes, n);
        break;
      case kConnect: write(connect, bytes, n); break;
      case kUnidirectional: {
        vq_stream* s = vq_stream_open(conn, true);
        write(s, bytes, n);
        if (s != nullptr) vq_stream_conclude(s);
        hold(s);
        break;
      }
      case kEndConnect:
        if (connect == nullptr) break;
        if (n == 0) vq_stream_conclude(connect);
        else if (bytes[0] & 1) vq_stream_reset(connect, code);
        else vq_stream_stop(connect, code);
        break;
      case kBidirectional: {
        vq_stream* s = vq_stream_open(conn, false);
        write(s, bytes, n);
        hold(s);
        break;
      }
      default: vq_conn_close(conn, code, true); break;
    }
    vq_conn_process(conn);
  }

  void free_all() {
    for (size_t i = 0; i < count; i++) vq_stream_free(streams[i]);
    if (conn != nullptr) vq_conn_free(conn);
    vq_server_free(quic);
  }
};

// The server's socket on a port of its own, and the client's connected to it.
bool sockets(int64_t* server, int* client) {
  vh_address a;
  if (vh_resolve("127.0.0.1", "0", &a, 1) != 1) return false;
  *server = vh_bind(&a, VH_SOCK_UDP);
  vh_address bound;
  if (*server < 0 || !vh_local_address(*server, &bound)) return false;
  *client = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return *client >= 0 && connect(*client, reinterpret_cast<const sockaddr*>(bound.bytes), bound.length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fuzz_credentials::Files& pki = fuzz_credentials::make();
  g_credentials = vq_credentials(pki.chain.c_str(), pki.key.c_str());
  if (g_credentials == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int64_t server_socket = -1;
  int client_socket = -1;
  if (!sockets(&server_socket, &client_socket)) abort();
  const vh_ws_client_options o = ws_client_fuzz::options(3, (data[0] & 1) != 0);
  ws_client_fuzz::Client client;
  client.c = vnh_ws_client_open(client_socket, &o);
  Server server;
  server.quic = vq_server_new(server_socket, g_credentials);
  if (client.c == nullptr || server.quic == nullptr) abort();
  bool wrote = false;
  int rounds = 0;
  // The QUIC handshake, which never fails between these two.
  while (server.conn == nullptr && client.failed == 0 && rounds++ < ws_client_fuzz::kRoundsMax) {
    client.turn(&wrote);
    server.turn();
  }
  if (server.conn == nullptr || client.failed != 0) abort();
  ws_client_fuzz::exchange(client, server, {data + 1, size - 1}, &wrote, &rounds);
  vnh_ws_client_close(client.c);
  server.free_all();
  close(client_socket);
  vh_close_socket(server_socket);
  return 0;
}
