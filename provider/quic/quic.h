// The QUIC layer under HTTP/3: connections and streams over ngtcp2 with
// GnuTLS, shaped as stream objects.  A read takes bytes from the stream's
// receive buffer and only then returns flow-control credit to the peer, so
// unread data waits in the peer; a write copies into a bounded send buffer
// that is kept until the peer acknowledges it, also after the handle is
// freed.  Everything runs on the thread that owns the connection.
//
// Server role: a vq_server reads the listener's UDP socket, hands each
// datagram to its connection by connection ID and starts new connections.
// It runs their handshakes itself, within a budget and an allowance of
// their own, and offers a connection to its caller only once the handshake
// has completed, so that half-open handshakes never hold the caller's
// connections.  Above a handful of handshakes at once, a client first
// proves its address with a Retry token, and no state is kept for it until
// then.  Client role: a connection over a connected UDP socket whose TLS
// session its caller set up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "velthttp.h"

struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

enum : uint32_t { VQ_STREAM_READ = 1, VQ_STREAM_WRITE = 2 };  // a stream's type bits

// What a failed read means.
enum : int32_t {
  VQ_READ_NONE = 0,      // the stream has no receiving part
  VQ_READ_OK = 1,        // data may still come
  VQ_READ_FINISHED = 2,  // the peer's data ended and has all been read
  VQ_READ_RESET_REMOTE = 3,
  VQ_READ_RESET_LOCAL = 4,  // this side asked the peer to stop sending
  VQ_READ_CONN_CLOSED = 5,
};

constexpr size_t kQuicSendBuffer = 262144;                          // per stream; full means a partial write
// A connection's streams together hold at most this much unacknowledged,
// beyond one block each: a peer that acknowledges nothing holds no more.
constexpr size_t kQuicConnectionSendBuffer = 1048576;
constexpr uint64_t kQuicStreamWindow = 65536;                       // receive credit of one stream
constexpr uint64_t kQuicConnectionWindow = 64 * kQuicStreamWindow;  // a stalled body never blocks the rest
constexpr uint64_t kQuicBidiStreams = 64;                           // the peer's concurrent request streams
constexpr uint64_t kQuicUniStreams = 8;                             // control, QPACK and a few spare
// A client takes control, QPACK and a few unknown streams from its server,
// and room for one bidirectional stream so that its owner, not the
// transport, refuses a server that opens one.
constexpr uint64_t kQuicClientBidiStreams = 1;
constexpr uint64_t kQuicClientUniStreams = 16;
// The longest a handshake may take (shorter when the caller's allowance is):
// a loopback handshake takes milliseconds, one across the world a few round
// trips and retransmissions.
constexpr uint32_t kQuicHandshakeMs = 10000;

// ---- What a peer may send ---------------------------------------------------

// ngtcp2 asserts (and so ends the process) on a connection ID longer than
// NGTCP2_MAX_CIDLEN, yet a long header of version 0 or of a version it does
// not know carries IDs of up to 255 bytes that it still decodes.  Every ID
// read out of a datagram becomes an ngtcp2_cid here, and a longer one is
// refused.
inline bool vq_cid_from(ngtcp2_cid* cid, const uint8_t* bytes, size_t length) {
  if (length > NGTCP2_MAX_CIDLEN) return false;
  ngtcp2_cid_init(cid, bytes, length);
  return true;
}

// ---- Records ----------------------------------------------------------------

constexpr size_t kSendBlock = 16384;  // the send buffer grows and shrinks in blocks
constexpr size_t kSendBlocks = kQuicSendBuffer / kSendBlock;
constexpr size_t kCidLength = 16;  // of the connection IDs this side issues
static_assert(kCidLength <= NGTCP2_MAX_CIDLEN, "ngtcp2 asserts on longer IDs");
constexpr int kMaxCids = 16;
constexpr size_t kBatch = 65536;  // datagrams of one send (segmented when the system can)
constexpr int kSpareBlocks = 64;

struct vq_stream {
  vq_stream* next;  // the connection's streams
  vq_stream* prev;
  vq_stream* accept_next;  // streams the peer opened, not yet accepted
  vq_stream* send_prev;    // streams that may have something to send, in turn
  vq_stream* send_next;
  bool queued;
  vq_conn* conn;
  int64_t id;
  uint32_t type;
  // Receiving: [rx_head, rx_tail) of rx is unread; the peer can never send
  // more than the window, since credit returns only as bytes are read.
  unsigned char* rx;
  size_t rx_capacity;
  size_t rx_head;
  size_t rx_tail;
  bool fin_received;
  bool read_finished;
  bool reset_received;
  uint64_t reset_code;  // the peer's, with its reset
  bool stop_sent;
  // Sending: stream offsets acked <= sent <= written; the bytes from acked
  // on stay in their blocks, which ngtcp2 reads again for retransmission.
  unsigned char* blocks[kSendBlocks];
  uint64_t acked;
  uint64_t sent;
  uint64_t written;
  bool fin_wanted;
  bool fin_sent;
  bool reset_sent;
  bool stop_received;
  bool flow_blocked;
  // Life: the handle is let go, ngtcp2 has closed the stream.
  bool freed;
  bool closed;
  // The code the stream closed with, when it closed with one: the first
  // either side sent, so on a stream only this side sends on, the code of
  // the peer's STOP_SENDING unless this side reset it first.
  bool close_coded;
  uint64_t close_code;
};

struct vq_conn {
  vq_conn* next;         // the server's connections
  vq_conn* accept_next;  // new connections not yet accepted
  vq_server* server;     // null in the client role
  ngtcp2_conn* conn;
  gnutls_session_int* session;
  ngtcp2_crypto_conn_ref ref;
  int64_t socket;
  vh_address local;
  vh_address remote;
  vq_stream* streams;
  vq_stream* accept_head;
  vq_stream* accept_tail;
  vq_stream* send_head;  // streams that may have something to send, in turn
  vq_stream* send_tail;
  unsigned char* spare_blocks[kSpareBlocks];  // send blocks kept for the next streams
  int32_t spare_count;
  size_t send_blocks;  // held by the streams' send buffers
  ngtcp2_cid cids[kMaxCids];  // issued here: the demultiplexer's keys
  int32_t cid_count;
  ngtcp2_cid client_dcid;  // the client's first choice, until it switches
  uint64_t peer_bidi_limit;
  bool handshaking;  // server role: not yet offered to the caller
  bool accepted;
  bool waiting;  // datagrams wait for room in the socket
  bool handshake_done;
  bool closed;
  bool close_application;
  uint64_t close_code;
  // Datagrams the socket refused for now: sent before anything new.
  unsigned char* out;
  size_t out_length;
  size_t out_segment;
};

struct vq_server {
  int64_t socket;
  gnutls_certificate_credentials_st* credentials;
  vh_address local;
  uint64_t handshake_timeout;  // nanoseconds
  int32_t handshaking;         // connections in their handshake
  uint8_t token_secret[32];    // keys this server's Retry tokens
  vq_conn* conns;
  vq_conn* accept_head;
  vq_conn* accept_tail;
  vq_conn* last_match;     // datagrams come in runs for one connection
  int32_t waiting_writes;  // connections holding refused datagrams
};

// Shared between the layer's files.
// A server connection from a client's Initial; original_dcid is the client's
// first choice when the Initial carried a valid Retry token, else null.
vq_conn* vq_conn_new(vq_server* server, const ngtcp2_pkt_hd* client_header, const vh_address* remote,
                     const ngtcp2_cid* original_dcid);
// Unlinks a connection that is being freed from its server.
void vq_server_forget(vq_server* server, vq_conn* c);
int32_t vq_conn_receive(vq_conn* c, const unsigned char* data, size_t length);
void vq_stream_destroy(vq_stream* s);
vq_stream* vq_stream_new(vq_conn* c, int64_t id);
// Returns consumed receive credit to the peer's windows.
void vq_credit(vq_stream* s, uint64_t n);
// Puts a stream that has something to send in line.
void vq_queue_send(vq_stream* s);
void vq_unqueue_send(vq_stream* s);
unsigned char* vq_block_new(vq_conn* c);
void vq_block_free(vq_conn* c, unsigned char* block);
uint64_t vq_now();

// ---- TLS (quic/tls.cpp) -----------------------------------------------------

// Certificate chain and unencrypted key from PEM files; null when either
// fails to load or they do not match.
gnutls_certificate_credentials_st* vq_credentials(const char* chain_file, const char* key_file);
void vq_credentials_free(gnutls_certificate_credentials_st* credentials);
// A server session for one connection: TLS 1.3 only, ALPN "h3" mandatory.
gnutls_session_int* vq_server_session(gnutls_certificate_credentials_st* credentials);
// Client trust from a PEM bundle; null unless at least one certificate loads.
gnutls_certificate_credentials_st* vq_trust(const char* bundle_file);
// A client session over that trust: TLS 1.3 only, ALPN "h3" mandatory.  Its
// caller adds the name to verify.
gnutls_session_int* vq_client_session(gnutls_certificate_credentials_st* trust);
// True when the session agreed on ALPN "h3".
bool vq_session_alpn_h3(gnutls_session_int* session);
void vq_random(void* bytes, size_t length);

// ---- Server (quic/server.cpp) -----------------------------------------------

// A listener over a bound, non-blocking UDP socket that stays the caller's.
// A handshake not finished within handshake_ms (at most kQuicHandshakeMs)
// is dropped.
vq_server* vq_server_new(int64_t socket, gnutls_certificate_credentials_st* credentials,
                         uint32_t handshake_ms = kQuicHandshakeMs);
// Frees connections not yet accepted; accepted ones are freed by their owner first.
void vq_server_free(vq_server* server);
// Takes every waiting datagram and moves the handshakes on.  room:
// connections the caller may still take; a new connection above it, or a
// handshake that completes when there is none left, is answered
// CONNECTION_REFUSED.
void vq_server_process(vq_server* server, int32_t room);
// One datagram from a peer: to its connection, or a new one from an Initial.
void vq_server_dispatch(vq_server* server, const uint8_t* data, size_t length, const vh_address* from, int32_t room);
// The next new connection, its handshake completed, or null.
vq_conn* vq_server_accept(vq_server* server);
// Datagrams of some connection wait for room in the socket.
bool vq_server_wants_write(const vq_server* server);
// Milliseconds until the next timer of a handshake, -1 for none.
int64_t vq_server_timeout_ms(const vq_server* server);

// ---- Connections (quic/connection.cpp) ---------------------------------------

// Client role over a connected UDP socket (kept by the caller) and a GnuTLS
// client session whose priorities, ALPN and verification its caller set;
// the connection takes the session.  Null on failure.
vq_conn* vq_client_new(int64_t socket, gnutls_session_int* session);
// Receives (client role), runs timers and sends.  0, or -1 when the
// connection has failed or closed (in the client role also when the peer's
// port refused a datagram).
int32_t vq_conn_process(vq_conn* c);
bool vq_conn_handshake_done(const vq_conn* c);
// True once the connection is closed; the error code (transport or
// application, as *application says) that ended it.
bool vq_conn_close_info(const vq_conn* c, uint64_t* code, bool* application);
// Milliseconds until the connection's next timer, -1 for none.
int64_t vq_conn_timeout_ms(const vq_conn* c);
// Datagrams wait for room in the socket.
bool vq_conn_wants_write(const vq_conn* c);
// The cumulative count of bidirectional streams the peer may open.
uint64_t vq_conn_peer_bidi_limit(const vq_conn* c);
// Closes the connection with an error code (an application's, or a
// transport error), telling the peer once; nothing is sent or received on
// it any more.
void vq_conn_close(vq_conn* c, uint64_t code, bool application);
// Sends one CONNECTION_CLOSE when still open, then frees everything.
void vq_conn_free(vq_conn* c);

// ---- Streams (quic/stream.cpp) -----------------------------------------------

// A new local stream, or null (no credit for one yet, or failure).
vq_stream* vq_stream_open(vq_conn* c, bool unidirectional);
// The next stream the peer opened, or null.
vq_stream* vq_stream_accept(vq_conn* c);
int64_t vq_stream_id(const vq_stream* s);
uint32_t vq_stream_type(const vq_stream* s);
// Bytes read, 0 at the end of the peer's data, -11 none yet, -1 failed
// (vq_stream_read_state tells why).  The bytes' credit returns to the peer.
int64_t vq_stream_read(vq_stream* s, void* buffer, size_t length);
// The same read, but the credit stays with the caller, who hands it back
// with vq_stream_consumed once the bytes are processed: the peer then sends
// no more than the caller has dealt with.
int64_t vq_stream_take(vq_stream* s, void* buffer, size_t length);
void vq_stream_consumed(vq_stream* s, uint64_t n);
int32_t vq_stream_read_state(const vq_stream* s);
// True when the peer's data has ended and nothing of it waits unread: the
// next read gives the end.
bool vq_stream_at_end(const vq_stream* s);
// Bytes taken (fewer when the send buffer fills), -11 when it is full, -1
// when the stream cannot send.
int64_t vq_stream_write(vq_stream* s, const void* bytes, size_t length);
// True when a write would take bytes now (room in the stream's buffer and
// within the connection's bound).
bool vq_stream_has_room(const vq_stream* s);
// Ends the sending part after the data written: 0, or -1.
int32_t vq_stream_conclude(vq_stream* s);
// Abandons the sending part with an application error code: 0, or -1.
int32_t vq_stream_reset(vq_stream* s, uint64_t code);
// Asks the peer to stop sending (STOP_SENDING with the code) and drops what
// waits unread: 0, or -1.
int32_t vq_stream_stop(vq_stream* s, uint64_t code);
// True once the sending part's end has gone out in a packet.
bool vq_stream_flushed(const vq_stream* s);
// Lets the handle go; an unfinished receiving part is stopped (STOP_SENDING)
// and an unfinished sending part reset.
void vq_stream_free(vq_stream* s);
