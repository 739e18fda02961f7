// QUIC connections over ngtcp2: creation in both roles, ngtcp2's callbacks,
// receiving, timers, sending in batches of datagrams, and the close.
#include <cstdlib>
#include <cstring>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "platform/clock.h"
#include "quic/quic.h"

namespace {

constexpr int kClientReceives = 64;  // datagrams taken per turn in the client role
constexpr size_t kClientDcidLength = 18;
static_assert(kClientDcidLength >= NGTCP2_MIN_INITIAL_DCIDLEN && kClientDcidLength <= NGTCP2_MAX_CIDLEN,
              "a client's first ID is 8 to 20 bytes");
constexpr size_t kRxFirst = 2048;  // most request streams carry a few hundred bytes
// Pieces offered to ngtcp2 in one call, each at most one send block: up to 4 * 16384 = 65536
// bytes.
constexpr int kMaxVecs = 4;
constexpr int kMaxRounds = 4096;  // bounds one flush whatever ngtcp2 answers

vq_conn* conn_of(void* user_data) { return static_cast<vq_conn*>(user_data); }
vq_stream* stream_of(void* stream_user_data) { return static_cast<vq_stream*>(stream_user_data); }

// The crypto helpers know only the GnuTLS session; its pointer leads to the ref, and this function
// leads from the ref to the ngtcp2 connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<vq_conn*>(ref->user_data)->conn; }

// The path points into the connection's own address storage, so it is valid only as long as c is.
ngtcp2_path path_of(vq_conn* c) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(c->local.bytes);
  path.local.addrlen = c->local.length;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(c->remote.bytes);
  path.remote.addrlen = c->remote.length;
  return path;
}

void on_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { vq_random(dest, length); }

// Each ID handed to ngtcp2 is also recorded in cids, so that datagrams carrying it can be matched
// to this connection. A full table fails the callback, and with it the connection; on_remove_cid
// makes room again.
int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user_data) {
  vq_conn* c = conn_of(user_data);
  if (c->cid_count == kMaxCids) return NGTCP2_ERR_CALLBACK_FAILURE;
  uint8_t bytes[NGTCP2_MAX_CIDLEN];
  vq_random(bytes, length);
  ngtcp2_cid_init(cid, bytes, length);
  vq_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->cids[c->cid_count++] = *cid;
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  vq_conn* c = conn_of(user_data);
  for (int i = 0; i < c->cid_count; i++) {
    if (ngtcp2_cid_eq(&c->cids[i], cid)) {
      // The order of the IDs does not matter, so the last entry fills the gap.
      c->cids[i] = c->cids[--c->cid_count];
      break;
    }
  }
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  vq_conn* c = conn_of(user_data);
  // QUIC needs an agreed application protocol; a client that offered none
  // is not served.
  if (c->server != nullptr && !vq_session_alpn_h3(c->session)) return NGTCP2_ERR_CALLBACK_FAILURE;
  c->handshake_done = true;
  return 0;
}

int on_stream_open(ngtcp2_conn*, int64_t id, void* user_data) {
  vq_conn* c = conn_of(user_data);
  vq_stream* s = vq_stream_new(c, id);
  if (s == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Streams join at the tail, so they are accepted in the order ngtcp2 reported them.
  if (c->accept_tail != nullptr)
    c->accept_tail->accept_next = s;
  else
    c->accept_head = s;
  c->accept_tail = s;
  return 0;
}

int on_stream_data(ngtcp2_conn*, uint32_t flags, int64_t, uint64_t, const uint8_t* data, size_t length, void*,
                   void* stream_user_data) {
  vq_stream* s = stream_of(stream_user_data);
  if (s == nullptr) return 0;
  // The end may come in a frame without data, so it is noted before the length is looked at.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  if (length == 0) return 0;
  // Bytes nobody will read go back to the windows at once.
  if (s->freed || s->stop_sent || s->reset_received) {
    vq_credit(s, length);
    return 0;
  }
  // Moving is tried before growing, and only when the free space behind rx_tail is too short; with
  // rx_head at 0 there is nothing to gain.
  if (s->rx_capacity - s->rx_tail < length && s->rx_head != 0) {
    // Unread bytes move to the front; the buffer grows only as far as the
    // window, which the peer cannot pass.
    memmove(s->rx, s->rx + s->rx_head, s->rx_tail - s->rx_head);
    s->rx_tail -= s->rx_head;
    s->rx_head = 0;
  }
  if (s->rx_capacity - s->rx_tail < length) {
    // Doubling until the data fits: with a capacity of 2048, rx_tail at 1500 and 1200 new bytes,
    // 2700 are needed and the buffer becomes 4096.
    size_t capacity = s->rx_capacity == 0 ? kRxFirst : s->rx_capacity * 2;
    while (capacity < s->rx_tail + length) capacity *= 2;
    // The window is 32 times the first size, so doubling lands exactly on it, and only data beyond
    // the window gets past this limit. realloc keeps the old buffer on failure, so s->rx is
    // replaced only after success.
    if (capacity > kQuicStreamWindow) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto* rx = static_cast<unsigned char*>(realloc(s->rx, capacity));
    if (rx == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    s->rx = rx;
    s->rx_capacity = capacity;
  }
  memcpy(s->rx + s->rx_tail, data, length);
  s->rx_tail += length;
  return 0;
}

void free_blocks(vq_stream* s, uint64_t from, uint64_t to) {
  // Only blocks that lie wholly below the new mark are freed. An acknowledgement from 10000 to
  // 40000 frees blocks 0 and 1, which end at 16384 and 32768; block 2 ends at 49152 and stays for
  // the next call. A last, partly filled block stays until the stream closes.
  for (uint64_t b = from / kSendBlock; (b + 1) * kSendBlock <= to; b++) {
    vq_block_free(s->conn, s->blocks[b % kSendBlocks]);
    s->blocks[b % kSendBlocks] = nullptr;
  }
}

int on_acked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t length, void*, void* stream_user_data) {
  vq_stream* s = stream_of(stream_user_data);
  if (s == nullptr) return 0;
  // Acknowledgements come in order and without overlap.
  free_blocks(s, s->acked, offset + length);
  // Moved only after the blocks are freed, since the old mark is where that walk starts.
  s->acked = offset + length;
  return 0;
}

// The record has two holders, the owner's handle and ngtcp2. If the handle was let go first, the
// stream is destroyed here and must not be touched afterwards; otherwise it lives on with closed
// set, and its owner can still read the closing code.
int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t, uint64_t code, void*, void* stream_user_data) {
  vq_stream* s = stream_of(stream_user_data);
  if (s == nullptr) return 0;
  s->closed = true;
  s->close_coded = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
  s->close_code = code;
  // ngtcp2 reads none of the stream's data again.
  for (unsigned char*& b : s->blocks) {
    vq_block_free(s->conn, b);
    b = nullptr;
  }
  if (s->freed) vq_stream_destroy(s);
  return 0;
}

int on_stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void*, void* stream_user_data) {
  vq_stream* s = stream_of(stream_user_data);
  if (s == nullptr) return 0;
  // Unread bytes are dropped with the stream and their credit returned.
  s->reset_received = true;
  s->reset_code = code;
  // The count is taken before the buffer is emptied, because the credit for these bytes is still
  // owed to the peer. Without it the connection's window would shrink with every reset stream.
  const size_t unread = s->rx_tail - s->rx_head;
  s->rx_head = s->rx_tail = 0;
  if (unread != 0) vq_credit(s, unread);
  return 0;
}

int on_stream_credit(ngtcp2_conn*, int64_t, uint64_t, void*, void* stream_user_data) {
  vq_stream* s = stream_of(stream_user_data);
  if (s != nullptr) {
    // While flow_blocked was set the stream was not sendable and dropped out of the line, so it
    // has to be queued again here. The flag is cleared first, or vq_queue_send would turn the
    // stream away.
    s->flow_blocked = false;
    vq_queue_send(s);
  }
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  // Entries left null are callbacks ngtcp2 may do without; those that start the handshake differ
  // by role, and only a client can receive a Retry.
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_stream_data = on_stream_credit;
  return cb;
}

// The same windows in both roles: small stream windows that reopen only as
// the application reads, no migration, no 0-RTT.
void transport_params(ngtcp2_transport_params* p, bool server) {
  ngtcp2_transport_params_default(p);
  p->initial_max_stream_data_bidi_local = kQuicStreamWindow;
  p->initial_max_stream_data_bidi_remote = kQuicStreamWindow;
  p->initial_max_stream_data_uni = kQuicStreamWindow;
  p->initial_max_data = kQuicConnectionWindow;
  p->initial_max_streams_bidi = server ? kQuicBidiStreams : kQuicClientBidiStreams;
  p->initial_max_streams_uni = server ? kQuicUniStreams : kQuicClientUniStreams;
  p->max_idle_timeout = static_cast<ngtcp2_duration>(kIdleMs) * NGTCP2_MILLISECONDS;
  p->disable_active_migration = 1;
}

void settings(ngtcp2_settings* s) {
  ngtcp2_settings_default(s);
  // The same clock as every later timestamp given to ngtcp2, which expects its time never to run
  // backwards.
  s->initial_ts = vq_now();
  s->cc_algo = NGTCP2_CC_ALGO_CUBIC;
}

vq_conn* conn_alloc(int64_t socket) {
  // Zeroed memory is a valid start: empty lists, no IDs, no codes and all flags off. Until
  // ngtcp2's connection exists, a failing caller frees out and then c by hand.
  auto* c = static_cast<vq_conn*>(calloc(1, sizeof(vq_conn)));
  if (c == nullptr) return nullptr;
  c->out = static_cast<unsigned char*>(malloc(kBatch));
  if (c->out == nullptr) {
    free(c);
    return nullptr;
  }
  c->socket = socket;
  c->peer_bidi_limit = kQuicBidiStreams;
  c->ref.get_conn = get_conn;
  c->ref.user_data = c;
  return c;
}

// Needs c->conn, so it runs after ngtcp2 has created the connection. From here on vq_conn_free
// releases the session.
void attach_session(vq_conn* c, gnutls_session_int* session) {
  c->session = session;
  gnutls_session_set_ptr(session, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, session);
}

// ---- Sending ----------------------------------------------------------------

void set_waiting(vq_conn* c, bool waiting) {
  // Only a change of state is counted, so the server's waiting_writes equals the number of its
  // connections holding datagrams, however often this is called.
  if (c->waiting == waiting) return;
  c->waiting = waiting;
  if (c->server != nullptr) c->server->waiting_writes += waiting ? 1 : -1;
}

// Sends the batch: true when nothing waits any more.
bool send_out(vq_conn* c) {
  // A server's connections share the listener's socket and must name the peer; a client's socket
  // is connected and needs no address.
  const vh_address* to = c->server != nullptr ? &c->remote : nullptr;
  int64_t n = vh_datagram_send(c->socket, c->out, c->out_length, c->out_segment, to);
  // Datagrams the system will not take at all are lost, which QUIC repairs.
  if (n == -1) n = static_cast<int64_t>(c->out_length);
  // The system has no room now: nothing was taken and the whole batch is kept.
  if (n == -11) n = 0;
  const size_t left = c->out_length - static_cast<size_t>(n);
  // The rest moves to the front and out_segment stays as it was, so the next call cuts it the same
  // way. With 6000 bytes in segments of 1200 and 3600 taken, 2400 remain, which are two datagrams.
  if (left != 0 && n != 0) memmove(c->out, c->out + n, left);
  c->out_length = left;
  set_waiting(c, left != 0);
  return left == 0;
}

// Describes the unsent bytes as pieces that each stay within one block. With sent at 20000 and
// written at 40000, the first piece is 12768 bytes at 3616 in block 1 and the second 7232 bytes at
// the start of block 2. The slots form a ring: offset 262144 uses slot 0 again.
size_t pending_vecs(const vq_stream* s, ngtcp2_vec* vec) {
  size_t n = 0;
  for (uint64_t at = s->sent; at < s->written && n < kMaxVecs;) {
    const uint64_t in_block = at % kSendBlock;
    uint64_t length = kSendBlock - in_block;
    if (length > s->written - at) length = s->written - at;
    vec[n].base = s->blocks[(at / kSendBlock) % kSendBlocks] + in_block;
    vec[n].len = static_cast<size_t>(length);
    n++;
    at += length;
  }
  return n;
}

// An end still to be sent counts as something to send even when no bytes are left.
bool sendable(const vq_stream* s) {
  return (s->type & VQ_STREAM_WRITE) && !s->reset_sent && !s->stop_received && !s->flow_blocked && !s->closed &&
         (s->sent < s->written || (s->fin_wanted && !s->fin_sent));
}

// The next stream with something to send; streams with nothing leave the line.
vq_stream* next_sendable(vq_conn* c) {
  while (c->send_head != nullptr && !sendable(c->send_head)) vq_unqueue_send(c->send_head);
  return c->send_head;
}

// After a packet, the stream goes to the back of the line: streams take turns.
void rotate(vq_conn* c, vq_stream* s) {
  if (!s->queued || c->send_tail == s) return;
  // Queueing again checks sendable, so a stream that has just sent its last byte and its end
  // leaves the line here.
  vq_unqueue_send(s);
  vq_queue_send(s);
}

void took(vq_stream* s, ngtcp2_ssize accepted, bool fin) {
  s->sent += static_cast<uint64_t>(accepted);
  // ngtcp2 may take fewer bytes than offered, and then the end did not go out either; it counts as
  // sent only once all written bytes have.
  if (fin && s->sent == s->written) s->fin_sent = true;
}

// The packet is built apart from c->out, so datagrams waiting there do not hold it up. It is tried
// once, and a refusal by the socket is not repeated.
void send_close(vq_conn* c, const ngtcp2_ccerr* error) {
  unsigned char packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2];
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(c->conn, nullptr, nullptr, packet, sizeof packet, error, vq_now());
  if (n > 0)
    vh_datagram_send(c->socket, packet, static_cast<size_t>(n), 0, c->server != nullptr ? &c->remote : nullptr);
}

// Marks the connection closed after a library error, telling the peer once
// unless the connection ended quietly (the peer closed it, or it idled out).
void conn_fail(vq_conn* c, int error) {
  // The first failure decides the code; later ones neither change it nor send another close.
  if (c->closed) return;
  c->closed = true;
  if (error == NGTCP2_ERR_DRAINING || error == NGTCP2_ERR_CLOSING) {
    // The connection was already ended, so the code is taken from ngtcp2's record and nothing is
    // sent.
    const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(c->conn);
    c->close_code = e->error_code;
    c->close_application = e->type == NGTCP2_CCERR_TYPE_APPLICATION;
    return;
  }
  // No code is recorded, so close_code keeps the zero it was allocated with.
  if (error == NGTCP2_ERR_IDLE_CLOSE || error == NGTCP2_ERR_DROP_CONN) return;
  ngtcp2_ccerr e;
  if (error == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    ngtcp2_ccerr_default(&e);  // given up, as an idle connection is: no fault of either side
  else if (error == NGTCP2_ERR_CRYPTO)
    ngtcp2_ccerr_set_tls_alert(&e, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
  else
    ngtcp2_ccerr_set_liberr(&e, error, nullptr, 0);
  c->close_code = e.error_code;
  c->close_application = e.type == NGTCP2_CCERR_TYPE_APPLICATION;
  send_close(c, &e);
}

// Writes packets while the congestion window and pacing allow; false when
// the connection failed.
bool flush(vq_conn* c) {
  // Older datagrams go first. If the socket still refuses them, that is no failure: the caller
  // sees it through vq_conn_wants_write and comes back.
  if (c->out_length != 0 && !send_out(c)) return true;
  const uint64_t now = vq_now();
  const size_t size = ngtcp2_conn_get_path_max_tx_udp_payload_size(c->conn);
  // The send quantum is in bytes and becomes a number of packets, at least one so that a small
  // quantum cannot stop sending altogether.
  size_t quantum = ngtcp2_conn_get_send_quantum(c->conn) / size;
  if (quantum == 0) quantum = 1;
  // With packets of 1200 bytes a batch holds 65536 / 1200 = 54 of them.
  const size_t per_batch = kBatch / size;
  size_t packets = 0;
  bool blocked = false;
  // Every round either fills a packet or retires a stream from this call.
  for (int round = 0; packets < quantum && !blocked && round < kMaxRounds; round++) {
    vq_stream* s = next_sendable(c);
    ngtcp2_vec vec[kMaxVecs];
    const size_t nvec = s != nullptr ? pending_vecs(s, vec) : 0;
    size_t offered = 0;
    for (size_t i = 0; i < nvec; i++) offered += vec[i].len;
    // The end is offered only when the pieces reach the last written byte. A stream with more
    // waiting than kMaxVecs pieces cover must not announce its end yet.
    const bool fin = s != nullptr && s->fin_wanted && !s->fin_sent && s->sent + offered == s->written;
    // With the MORE flag ngtcp2 may leave a packet open, so that data of several streams shares
    // it. Without a stream the call finishes an open packet or writes what the connection itself
    // has to send, such as acknowledgements.
    uint32_t flags = s != nullptr ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->conn, nullptr, nullptr, c->out + c->out_length, size, &accepted,
                                               flags, s != nullptr ? s->id : -1, vec, nvec, now);
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      // Makes the stream unsendable, so next_sendable drops it from the line until
      // on_stream_credit clears the flag.
      s->flow_blocked = true;
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // ngtcp2 answered the peer's STOP_SENDING with a reset of its own.
      s->stop_received = true;
      continue;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) {
      // The data is in the packet but the packet is not finished: the next round writes on at the
      // same place in c->out, so out_length must not move.
      took(s, accepted, fin);
      continue;
    }
    if (n < 0) {
      conn_fail(c, static_cast<int>(n));
      return false;
    }
    // A packet may carry no data of the offered stream; accepted is then -1 and must not reach
    // took.
    if (s != nullptr && accepted >= 0) took(s, accepted, fin);
    // Nothing may be sent now, because of congestion control or pacing, or there is nothing to
    // send.
    if (n == 0) break;
    if (s != nullptr) rotate(c, s);
    // Datagrams of one size go out together; a shorter one ends the batch.
    if (c->out_length == 0) c->out_segment = static_cast<size_t>(n);
    const bool last = static_cast<size_t>(n) != c->out_segment;
    c->out_length += static_cast<size_t>(n);
    packets++;
    // The batch also leaves when another full-size packet might not fit, so the write at out +
    // out_length stays within the kBatch bytes of the buffer.
    if (last || c->out_length / c->out_segment >= per_batch || c->out_length + size > kBatch) blocked = !send_out(c);
  }
  if (c->out_length != 0 && !blocked) blocked = !send_out(c);
  // Called once after the whole burst, with the time its packets were written at, so that ngtcp2
  // can pace the next burst.
  ngtcp2_conn_update_pkt_tx_time(c->conn, now);
  return true;
}

void client_receive(vq_conn* c) {
  // Large enough for the biggest UDP datagram, so none is cut short.
  unsigned char datagram[65536];
  // The bound lets timers and sending have their turn under a steady stream of datagrams. closed
  // is checked each time because the datagram just read may have ended the connection.
  for (int i = 0; i < kClientReceives && !c->closed; i++) {
    int64_t n = vh_datagram_recv(c->socket, datagram, sizeof datagram, nullptr);
    if (n == -1) {
      // The peer's port refused a datagram: nobody serves QUIC there.
      c->closed = true;
      c->close_code = NGTCP2_CONNECTION_REFUSED;
      return;
    }
    if (n < 0) return;
    // An empty datagram, which anyone may send, carries no packet.
    if (n > 0) vq_conn_receive(c, datagram, static_cast<size_t>(n));
  }
}

}  // namespace

uint64_t vq_now() { return static_cast<uint64_t>(vnp_monotonic_ns()); }

void vq_queue_send(vq_stream* s) {
  // Calling this for a stream already in line, or one with nothing to send, does nothing, so
  // callers need not check first.
  if (s->queued || !sendable(s)) return;
  vq_conn* c = s->conn;
  s->queued = true;
  s->send_next = nullptr;
  s->send_prev = c->send_tail;
  if (c->send_tail != nullptr)
    c->send_tail->send_next = s;
  else
    c->send_head = s;
  c->send_tail = s;
}

void vq_unqueue_send(vq_stream* s) {
  // Lets callers unqueue without knowing whether the stream is in line; the links are meaningful
  // only while queued is set.
  if (!s->queued) return;
  vq_conn* c = s->conn;
  (s->send_prev != nullptr ? s->send_prev->send_next : c->send_head) = s->send_next;
  (s->send_next != nullptr ? s->send_next->send_prev : c->send_tail) = s->send_prev;
  s->send_prev = s->send_next = nullptr;
  s->queued = false;
}

unsigned char* vq_block_new(vq_conn* c) {
  unsigned char* block =
      c->spare_count > 0 ? c->spare_blocks[--c->spare_count] : static_cast<unsigned char*>(malloc(kSendBlock));
  // Counts blocks held by streams, not the spare ones; vq_block_free takes the count down again
  // even when the block is kept.
  if (block != nullptr) c->send_blocks++;
  return block;
}

// Blocks are kept for the next streams rather than returned to the heap at
// every reply.
void vq_block_free(vq_conn* c, unsigned char* block) {
  // Callers pass whole arrays of slots, and the empty ones must not touch the count.
  if (block == nullptr) return;
  c->send_blocks--;
  // At most 64 * 16384 bytes, 1 MiB, stay with the connection as spares.
  if (c->spare_count < kSpareBlocks)
    c->spare_blocks[c->spare_count++] = block;
  else
    free(block);
}

vq_conn* vq_conn_new(vq_server* server, const ngtcp2_pkt_hd* client_header, const vh_address* remote,
                     const ngtcp2_cid* original_dcid) {
  vq_conn* c = conn_alloc(server->socket);
  if (c == nullptr) return nullptr;
  c->server = server;
  c->local = server->local;
  c->remote = *remote;
  uint8_t id[kCidLength];
  vq_random(id, sizeof id);
  // The first ID is chosen here and given to ngtcp2, which asks on_new_cid only for the later
  // ones; it must be in cids from the start.
  ngtcp2_cid_init(&c->cids[0], id, sizeof id);
  c->cid_count = 1;
  c->client_dcid = client_header->dcid;
  const ngtcp2_callbacks cb = callbacks(true);
  ngtcp2_settings s;
  settings(&s);
  // When this runs out, ngtcp2 reports it from its expiry handling and conn_fail closes the
  // connection.
  s.handshake_timeout = server->handshake_timeout;
  ngtcp2_transport_params p;
  transport_params(&p, true);
  // The client compares this with the destination ID of its very first packet and gives up on a
  // mismatch.
  p.original_dcid = client_header->dcid;
  p.original_dcid_present = 1;
  if (original_dcid != nullptr) {
    // The client came back with the Retry's token: its address is proven,
    // and it tells the client which IDs the Retry used.
    s.token = client_header->token;
    s.tokenlen = client_header->tokenlen;
    s.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    // After a Retry the Initial is addressed to the ID the Retry chose, so that one becomes
    // retry_scid, and the client's real first ID has to come from the caller.
    p.original_dcid = *original_dcid;
    p.retry_scid = client_header->dcid;
    p.retry_scid_present = 1;
  }
  p.stateless_reset_token_present = 1;
  vq_random(p.stateless_reset_token, sizeof p.stateless_reset_token);
  const ngtcp2_path path = path_of(c);
  gnutls_session_int* session = vq_server_session(server->credentials);
  if (session == nullptr || ngtcp2_conn_server_new(&c->conn, &client_header->scid, &c->cids[0], &path,
                                                   client_header->version, &cb, &s, &p, nullptr, c) != 0) {
    // Undone by hand: vq_conn_free would write a close through an ngtcp2 connection that does not
    // exist.
    if (session != nullptr) gnutls_deinit(session);
    free(c->out);
    free(c);
    return nullptr;
  }
  attach_session(c, session);
  return c;
}

// Takes the session in every case: each failing path deinitialises it, so the caller must not use
// it after a null result. The socket is left open.
vq_conn* vq_client_new(int64_t socket, gnutls_session_int* session) {
  vq_conn* c = conn_alloc(socket);
  // The test for null comes first and stops the chain, so the addresses are written only into a
  // connection that exists.
  if (c == nullptr || !vh_local_address(socket, &c->local) || !vh_remote_address(socket, &c->remote) ||
      ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    if (c != nullptr) free(c->out);
    free(c);
    gnutls_deinit(session);
    return nullptr;
  }
  // One draw of 18 + 16 = 34 random bytes serves both IDs: the first 18 name the server until it
  // picks its own, the last 16 are this side's. The latter is not entered in cids, and
  // on_remove_cid passes over an ID it does not find.
  uint8_t ids[kClientDcidLength + kCidLength];
  vq_random(ids, sizeof ids);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, ids, kClientDcidLength);
  ngtcp2_cid_init(&scid, ids + kClientDcidLength, kCidLength);
  const ngtcp2_callbacks cb = callbacks(false);
  ngtcp2_settings s;
  settings(&s);
  ngtcp2_transport_params p;
  transport_params(&p, false);
  const ngtcp2_path path = path_of(c);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c) != 0) {
    free(c->out);
    free(c);
    gnutls_deinit(session);
    return nullptr;
  }
  attach_session(c, session);
  return c;
}

int32_t vq_conn_receive(vq_conn* c, const unsigned char* data, size_t length) {
  if (c->closed) return -1;
  // Built from the stored addresses, not from the datagram's sender, so ngtcp2 sees a single path
  // for the connection's whole life.
  const ngtcp2_path path = path_of(c);
  ngtcp2_pkt_info info{};
  int rc = ngtcp2_conn_read_pkt(c->conn, &path, &info, data, length, vq_now());
  if (rc == 0) return 0;
  conn_fail(c, rc);
  return -1;
}

int32_t vq_conn_process(vq_conn* c) {
  // A server's connections get their datagrams through vq_conn_receive instead, since one socket
  // serves them all. Receiving comes first so that the flush below can already answer what
  // arrived.
  if (c->server == nullptr) client_receive(c);
  if (c->closed) return -1;
  const uint64_t now = vq_now();
  // Timers run before the flush because handling an expiry only marks what is due, such as a
  // retransmission; the packets themselves are written by flush.
  if (ngtcp2_conn_get_expiry(c->conn) <= now) {
    int rc = ngtcp2_conn_handle_expiry(c->conn, now);
    if (rc != 0) {
      conn_fail(c, rc);
      return -1;
    }
  }
  return flush(c) ? 0 : -1;
}

bool vq_conn_handshake_done(const vq_conn* c) { return c->handshake_done; }

bool vq_conn_close_info(const vq_conn* c, uint64_t* code, bool* application) {
  if (!c->closed) return false;
  *code = c->close_code;
  *application = c->close_application;
  return true;
}

int64_t vq_conn_timeout_ms(const vq_conn* c) {
  // With datagrams held back, the next event is room in the socket, not a timer; a due timer would
  // otherwise give 0 again and again and keep the caller spinning.
  if (c->out_length != 0 || c->closed) return -1;
  const uint64_t expiry = ngtcp2_conn_get_expiry(c->conn);
  if (expiry == UINT64_MAX) return -1;
  const uint64_t now = vq_now();
  if (expiry <= now) return 0;
  // Rounded up: 1.5 ms left gives 2. Rounding down would wake the caller before the timer is due,
  // with nothing to do.
  return static_cast<int64_t>((expiry - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS);
}

bool vq_conn_wants_write(const vq_conn* c) { return c->out_length != 0; }

uint64_t vq_conn_peer_bidi_limit(const vq_conn* c) { return c->peer_bidi_limit; }

void vq_conn_close(vq_conn* c, uint64_t code, bool application) {
  // A connection that has already ended keeps its first code and sends no second close.
  if (c->closed) return;
  ngtcp2_ccerr e;
  if (application)
    ngtcp2_ccerr_set_application_error(&e, code, nullptr, 0);
  else
    ngtcp2_ccerr_set_transport_error(&e, code, nullptr, 0);
  send_close(c, &e);
  // From here vq_conn_receive and vq_conn_process return -1, and vq_conn_free sends nothing more.
  c->closed = true;
  c->close_application = application;
  c->close_code = code;
}

// Frees every stream too, so stream handles the owner still holds are invalid afterwards. The
// close is sent first, while the ngtcp2 connection, the session and the socket can still be used.
void vq_conn_free(vq_conn* c) {
  if (c == nullptr) return;
  if (!c->closed) {
    // As closing a TCP socket tells its peer: one CONNECTION_CLOSE.
    ngtcp2_ccerr e;
    ngtcp2_ccerr_default(&e);
    send_close(c, &e);
    c->closed = true;
  }
  while (c->streams != nullptr) {
    vq_stream* s = c->streams;
    c->streams = s->next;
    free(s->rx);
    // Freed directly and not through vq_block_free, which would only move blocks to the spares
    // that are emptied next.
    for (unsigned char* b : s->blocks) free(b);
    free(s);
  }
  while (c->spare_count > 0) free(c->spare_blocks[--c->spare_count]);
  // Done while c->server is still linked, so that its count of waiting connections drops with this
  // one.
  set_waiting(c, false);
  if (c->server != nullptr) vq_server_forget(c->server, c);
  // ngtcp2 holds the session as its TLS handle, so its connection goes before the session.
  ngtcp2_conn_del(c->conn);
  if (c->session != nullptr) gnutls_deinit(c->session);
  free(c->out);
  free(c);
}
