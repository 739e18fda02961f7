// QUIC streams: opening and accepting, reads from the receive buffer that
// return credit as they go (or once their taker has processed the bytes),
// writes into the bounded send buffer, the end of either part, and letting
// go of a handle.
#include <cstdlib>
#include <cstring>

#include "quic/quic.h"

namespace {

bool has(const vq_stream* s, uint32_t part) { return (s->type & part) != 0; }

bool receiving_unfinished(const vq_stream* s) {
  return has(s, VQ_STREAM_READ) && !s->read_finished && !s->reset_received && !s->stop_sent;
}

bool sending_unfinished(const vq_stream* s) {
  return has(s, VQ_STREAM_WRITE) && !s->fin_wanted && !s->reset_sent && !s->stop_received;
}

// Room left in the send buffer, whole blocks counted from the oldest kept.
size_t send_room(const vq_stream* s) {
  const uint64_t base = s->acked / kSendBlock * kSendBlock;
  return static_cast<size_t>(base + kQuicSendBuffer - s->written);
}

}  // namespace

vq_stream* vq_stream_new(vq_conn* c, int64_t id) {
  auto* s = static_cast<vq_stream*>(calloc(1, sizeof(vq_stream)));
  if (s == nullptr) return nullptr;
  s->conn = c;
  s->id = id;
  const bool local = ngtcp2_conn_is_local_stream(c->conn, id) != 0;
  s->type = ngtcp2_is_bidi_stream(id) ? VQ_STREAM_READ | VQ_STREAM_WRITE : local ? VQ_STREAM_WRITE : VQ_STREAM_READ;
  s->next = c->streams;
  if (c->streams != nullptr) c->streams->prev = s;
  c->streams = s;
  ngtcp2_conn_set_stream_user_data(c->conn, id, s);
  return s;
}

void vq_stream_destroy(vq_stream* s) {
  vq_conn* c = s->conn;
  (s->prev != nullptr ? s->prev->next : c->streams) = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  // A stream of the peer's that is gone for good makes room for the next.
  if (!ngtcp2_conn_is_local_stream(c->conn, s->id)) {
    if (ngtcp2_is_bidi_stream(s->id)) {
      ngtcp2_conn_extend_max_streams_bidi(c->conn, 1);
      c->peer_bidi_limit++;
    } else {
      ngtcp2_conn_extend_max_streams_uni(c->conn, 1);
    }
  }
  vq_unqueue_send(s);
  free(s->rx);
  for (unsigned char* b : s->blocks) vq_block_free(c, b);
  free(s);
}

void vq_credit(vq_stream* s, uint64_t n) {
  // A closed stream takes no more credit; the connection's still counts.
  if (!s->closed) ngtcp2_conn_extend_max_stream_offset(s->conn->conn, s->id, n);
  ngtcp2_conn_extend_max_offset(s->conn->conn, n);
}

vq_stream* vq_stream_open(vq_conn* c, bool unidirectional) {
  if (c->closed) return nullptr;
  int64_t id = -1;
  int rc = unidirectional ? ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr)
                          : ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
  if (rc != 0) return nullptr;
  vq_stream* s = vq_stream_new(c, id);
  if (s == nullptr) ngtcp2_conn_shutdown_stream(c->conn, 0, id, 0);
  return s;
}

vq_stream* vq_stream_accept(vq_conn* c) {
  vq_stream* s = c->accept_head;
  if (s == nullptr) return nullptr;
  c->accept_head = s->accept_next;
  if (c->accept_head == nullptr) c->accept_tail = nullptr;
  s->accept_next = nullptr;
  return s;
}

int64_t vq_stream_id(const vq_stream* s) { return s->id; }

uint32_t vq_stream_type(const vq_stream* s) { return s->type; }

int64_t vq_stream_take(vq_stream* s, void* buffer, size_t length) {
  if (s->read_finished) return 0;
  if (vq_stream_read_state(s) != VQ_READ_OK) return -1;
  const size_t unread = s->rx_tail - s->rx_head;
  if (unread == 0) {
    if (!s->fin_received) return s->conn->closed ? -1 : -11;
    s->read_finished = true;
    return 0;
  }
  const size_t n = length < unread ? length : unread;
  memcpy(buffer, s->rx + s->rx_head, n);
  s->rx_head += n;
  if (s->rx_head == s->rx_tail) s->rx_head = s->rx_tail = 0;
  return static_cast<int64_t>(n);
}

void vq_stream_consumed(vq_stream* s, uint64_t n) {
  if (n != 0) vq_credit(s, n);
}

int64_t vq_stream_read(vq_stream* s, void* buffer, size_t length) {
  const int64_t n = vq_stream_take(s, buffer, length);
  // Only bytes taken by the application reopen the peer's windows.
  if (n > 0) vq_credit(s, static_cast<uint64_t>(n));
  return n;
}

int32_t vq_stream_read_state(const vq_stream* s) {
  if (!has(s, VQ_STREAM_READ)) return VQ_READ_NONE;
  if (s->reset_received) return VQ_READ_RESET_REMOTE;
  if (s->stop_sent) return VQ_READ_RESET_LOCAL;
  if (s->read_finished) return VQ_READ_FINISHED;
  // Bytes already received stay readable after the connection is gone.
  if (s->conn->closed && s->rx_tail == s->rx_head && !s->fin_received) return VQ_READ_CONN_CLOSED;
  return VQ_READ_OK;
}

bool vq_stream_at_end(const vq_stream* s) {
  return s->read_finished || (s->fin_received && !s->reset_received && !s->stop_sent && s->rx_head == s->rx_tail);
}

int64_t vq_stream_write(vq_stream* s, const void* bytes, size_t length) {
  if (!sending_unfinished(s) || s->closed || s->conn->closed) return -1;
  size_t n = send_room(s);
  if (n == 0) return -11;
  if (n > length) n = length;
  const auto* from = static_cast<const unsigned char*>(bytes);
  for (size_t done = 0; done < n;) {
    const uint64_t at = s->written;
    unsigned char*& block = s->blocks[(at / kSendBlock) % kSendBlocks];
    // A stream with bytes still unacknowledged waits for room in the
    // connection's bound; one without gets its block all the same.
    if (block == nullptr && s->acked != at && s->conn->send_blocks >= kQuicConnectionSendBuffer / kSendBlock) {
      vq_queue_send(s);
      return done != 0 ? static_cast<int64_t>(done) : -11;
    }
    if (block == nullptr && (block = vq_block_new(s->conn)) == nullptr) {
      vq_queue_send(s);
      return done != 0 ? static_cast<int64_t>(done) : -1;
    }
    size_t piece = kSendBlock - at % kSendBlock;
    if (piece > n - done) piece = n - done;
    memcpy(block + at % kSendBlock, from + done, piece);
    s->written += piece;
    done += piece;
  }
  vq_queue_send(s);
  return static_cast<int64_t>(n);
}

bool vq_stream_has_room(const vq_stream* s) {
  if (send_room(s) == 0) return false;
  // The next byte needs a new block only at a block's start.
  const bool new_block = s->written % kSendBlock == 0;
  return !new_block || s->acked == s->written || s->conn->send_blocks < kQuicConnectionSendBuffer / kSendBlock;
}

int32_t vq_stream_conclude(vq_stream* s) {
  if (!has(s, VQ_STREAM_WRITE) || s->reset_sent || s->conn->closed) return -1;
  s->fin_wanted = true;
  vq_queue_send(s);
  return 0;
}

int32_t vq_stream_reset(vq_stream* s, uint64_t code) {
  if (!has(s, VQ_STREAM_WRITE) || s->conn->closed) return -1;
  if (s->reset_sent) return 0;
  s->reset_sent = true;
  if (!s->closed) ngtcp2_conn_shutdown_stream_write(s->conn->conn, 0, s->id, code);
  return 0;
}

int32_t vq_stream_stop(vq_stream* s, uint64_t code) {
  vq_conn* c = s->conn;
  if (!has(s, VQ_STREAM_READ) || c->closed) return -1;
  if (!receiving_unfinished(s) || s->closed) return 0;
  // Nobody reads on: the peer is asked to stop, and what waits unread goes
  // back to the connection's window.
  s->stop_sent = true;
  ngtcp2_conn_shutdown_stream_read(c->conn, 0, s->id, code);
  const size_t unread = s->rx_tail - s->rx_head;
  s->rx_head = s->rx_tail = 0;
  if (unread != 0) vq_credit(s, unread);
  return 0;
}

bool vq_stream_flushed(const vq_stream* s) { return s->fin_sent; }

void vq_stream_free(vq_stream* s) {
  if (s == nullptr) return;
  vq_conn* c = s->conn;
  if (!c->closed && !s->closed) {
    if (receiving_unfinished(s) && !(s->fin_received && s->rx_head == s->rx_tail)) vq_stream_stop(s, 0);
    // A reply nobody finishes must not look complete to the peer.
    if (sending_unfinished(s)) vq_stream_reset(s, 0);
  }
  s->freed = true;
  if (s->closed || c->closed) vq_stream_destroy(s);
}
