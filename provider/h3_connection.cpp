// HTTP/3 connections: the glue between the QUIC layer and nghttp3 that the
// worker runs once per pass for every QUIC connection.  It sets up the
// control and QPACK streams, accepts and reads the client's streams (with
// back-pressure for streamed bodies), submits replies, resets aborted
// streams, moves nghttp3's output into QUIC streams and retires finished
// streams.
//
// Receive credit goes back to the client only for bytes nghttp3 has dealt
// with: what it reports consumed as it reads, the DATA payload it hands
// over, and what a stream blocked on QPACK consumes later.  A blocked
// stream therefore holds no more than its window.  A connection that fails
// is closed with the HTTP/3 error code of what went wrong.
#include <cstdlib>
#include <cstring>
#include <nghttp3/nghttp3.h>

#include "quic/quic.h"

namespace {

constexpr int kStreamAccepts = 64;
constexpr int kReadsPerStream = 8;
constexpr int kWriteRounds = 64;
constexpr int kServeRounds = 8;
constexpr int kVecs = 8;
constexpr uint64_t kMaxFieldSection = 65536;

vh_peer* peer_of(void* user_data) { return static_cast<vh_peer*>(user_data); }

bool is_head(const vh_request* r) { return r->method != nullptr && strcmp(r->method, "HEAD") == 0; }

vh_quic_stream* node_of(vh_peer* p, int64_t id) {
  for (vh_quic_stream* n = p->quic_streams; n != nullptr; n = n->next)
    if (n->id == id) return n;
  return nullptr;
}

vh_quic_stream* add_node(vh_peer* p, vq_stream* q) {
  auto* n = static_cast<vh_quic_stream*>(calloc(1, sizeof(vh_quic_stream)));
  if (n == nullptr) return nullptr;
  n->stream = q;
  n->id = vq_stream_id(q);
  const uint32_t type = vq_stream_type(q);
  n->readable = (type & VQ_STREAM_READ) != 0;
  n->writable = (type & VQ_STREAM_WRITE) != 0;
  n->next = p->quic_streams;
  p->quic_streams = n;
  return n;
}

// The HTTP/3 code of an nghttp3 failure.  nghttp3 answers a field longer
// than its decoder takes as its own internal error; the peer asked for more
// than this side takes.
uint64_t h3_code(int64_t rc) {
  if (rc == NGHTTP3_ERR_QPACK_HEADER_TOO_LARGE) return NGHTTP3_H3_EXCESSIVE_LOAD;
  return nghttp3_err_infer_quic_app_error_code(static_cast<int>(rc));
}

// Ends the connection over an nghttp3 failure, telling the client the
// HTTP/3 code of it (a violation of the protocol, mostly).  Returns false,
// for the caller to pass on.
bool fail(vh_peer* p, int64_t rc) {
  if (p->quic != nullptr) vq_conn_close(p->quic, h3_code(rc), true);
  return false;
}

// Tells nghttp3 a stream is closed, once per stream.  A stream nghttp3 never
// saw (or already let go) is done; any other failure ends the connection,
// as a closed control or QPACK stream must.
bool close_in_h3(vh_peer* p, vh_quic_stream* n, uint64_t code) {
  if (n->h3_closed) return true;
  n->h3_closed = 1;
  int rc = nghttp3_conn_close_stream(p->h3, n->id, code);
  return rc == 0 || rc == NGHTTP3_ERR_STREAM_NOT_FOUND || fail(p, rc);
}

// Returns receive credit for bytes of a stream that nghttp3 has dealt with.
void consumed(vh_peer* p, int64_t id, size_t length) {
  vh_quic_stream* n = node_of(p, id);
  if (n != nullptr) vq_stream_consumed(n->stream, length);
}

// Resets a stream's sending part; nothing more goes out on it.
void reset_node(vh_quic_stream* n, uint64_t code) {
  if (n == nullptr) return;
  vq_stream_reset(n->stream, code);
  n->writable = 0;
}

// ---- nghttp3 callbacks ------------------------------------------------------

int vh_h3_begin(nghttp3_conn*, int64_t id, void* user_data, void*) {
  vh_peer* p = peer_of(user_data);
  // Refused only while stopping or out of memory: one within the stream
  // credit that finds no slot waits for one.
  if (vh_request_new(p, id) == nullptr) reset_node(node_of(p, id), NGHTTP3_H3_REQUEST_REJECTED);
  return 0;
}

// One field of a request.  nghttp3 does not hold the peer to the field
// section bound this side announced, and a HEADERS frame may run on
// without end: past the bound the connection closes with
// H3_EXCESSIVE_LOAD rather than reading on.
int field(vh_peer* p, int64_t id, nghttp3_rcbuf* name, nghttp3_rcbuf* value, bool trailer) {
  const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  vh_request* r = vh_find(p, id);
  if (r != nullptr && (r->field_section += n.len + v.len + 32) > kMaxFieldSection) {
    vq_conn_close(p->quic, NGHTTP3_H3_EXCESSIVE_LOAD, true);
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  vh_header(r, reinterpret_cast<const char*>(n.base), n.len, reinterpret_cast<const char*>(v.base), v.len, trailer);
  return 0;
}

int vh_h3_header(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                 void* user_data, void*) {
  return field(peer_of(user_data), id, name, value, false);
}

int vh_h3_trailer(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                  void* user_data, void*) {
  return field(peer_of(user_data), id, name, value, true);
}

int vh_h3_end_headers(nghttp3_conn*, int64_t id, int, void* user_data, void*) {
  vh_request* r = vh_find(peer_of(user_data), id);
  if (r != nullptr) r->field_section = 0;  // trailers are a section of their own
  if (r != nullptr && (r->error_status != 0 || r->input != nullptr)) vh_publish(r);
  return 0;
}

int vh_h3_data(nghttp3_conn*, int64_t id, const uint8_t* data, size_t length, void* user_data, void*) {
  vh_peer* p = peer_of(user_data);
  // The body is taken here: a buffered one is bounded by the body limit, a
  // streamed one by the window its stream is read into.
  consumed(p, id, length);
  vh_request* r = vh_find(p, id);
  if (length != 0) vh_progress(p);
  vh_body(r, data, length);
  // The error reply goes out at once.
  if (r != nullptr && r->error_status != 0) vh_publish(r);
  return 0;
}

// Bytes of a stream that waited for the QPACK encoder stream, now decoded
// (or dropped with their stream).
int vh_h3_deferred(nghttp3_conn*, int64_t id, size_t length, void* user_data, void*) {
  consumed(peer_of(user_data), id, length);
  return 0;
}

int vh_h3_end(nghttp3_conn*, int64_t id, void* user_data, void*) {
  vh_input_end(vh_find(peer_of(user_data), id));
  return 0;
}

int vh_h3_reset(nghttp3_conn*, int64_t id, uint64_t code, void* user_data, void*) {
  reset_node(node_of(peer_of(user_data), id), code);
  return 0;
}

int vh_h3_ack(nghttp3_conn*, int64_t id, uint64_t length, void* user_data, void*) {
  vh_request* r = vh_find(peer_of(user_data), id);
  if (r == nullptr) return 0;
  // Reply bytes taken by the client.
  if (length != 0) vh_progress(peer_of(user_data));
  vh_reply* reply = &r->reply;
  vnp_lock_guard g(&r->listener->lock);
  if (reply->stream != nullptr) {
    vh_stream* s = reply->stream;
    if (length > s->awaiting) return NGHTTP3_ERR_CALLBACK_FAILURE;
    s->awaiting -= length;
    // The application may write its next chunk (one that was not told to
    // wait will simply find room).
    if (s->awaiting == 0 && s->writer_waiting) {
      s->writer_waiting = 0;
      vh_signal(s->socket);
    }
  } else if (reply->is_file) {
    if (length > reply->file_awaiting) return NGHTTP3_ERR_CALLBACK_FAILURE;
    reply->file_awaiting -= length;
    if (reply->file_awaiting == 0 && reply->position < reply->body_length) {
      reply->resume = 1;
      peer_of(user_data)->h3_resumes++;
    }
  }
  return 0;
}

// The next piece of a streamed reply: the whole pending chunk, once the
// previous one is acknowledged.
nghttp3_ssize stream_chunk(vh_request* r, nghttp3_vec* vec, uint32_t* flags) {
  vnp_lock_guard g(&r->listener->lock);
  vh_stream* s = r->reply.stream;
  if (!s->aborted && s->awaiting == 0) {
    if (s->pending != 0) {
      vec[0].base = s->chunk;
      vec[0].len = static_cast<size_t>(s->pending);
      s->awaiting = s->pending;
      s->pending = 0;
      if (s->finished) *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 1;
    }
    if (s->finished) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
  }
  s->deferred = 1;
  return NGHTTP3_ERR_WOULDBLOCK;
}

// Read-data callback of every reply with a body.
nghttp3_ssize vh_h3_body(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t count, uint32_t* flags, void* user_data,
                         void*) {
  vh_request* r = vh_find(peer_of(user_data), id);
  if (r == nullptr || count == 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  vh_reply* reply = &r->reply;
  if (reply->stream != nullptr) return stream_chunk(r, vec, flags);
  if (reply->position == reply->body_length) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  uint64_t n = reply->body_length - reply->position;
  if (reply->is_file) {
    // One chunk at a time, each read once the previous is acknowledged.
    if (reply->file_awaiting != 0) return NGHTTP3_ERR_WOULDBLOCK;
    if (reply->file_chunk == nullptr && (reply->file_chunk = static_cast<unsigned char*>(malloc(kChunk))) == nullptr)
      return NGHTTP3_ERR_CALLBACK_FAILURE;
    if (n > static_cast<uint64_t>(kChunk)) n = kChunk;
    const int64_t got = vh_file_read(reply->file, reply->file_chunk, static_cast<size_t>(n));
    // A file that ends early cannot be completed: the connection drops.
    if (got <= 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    n = static_cast<uint64_t>(got);
    vec[0].base = reply->file_chunk;
    vnp_lock_guard g(&r->listener->lock);
    reply->file_awaiting = n;
  } else {
    vec[0].base = reply->memory_body + reply->position;
  }
  vec[0].len = static_cast<size_t>(n);
  reply->position += n;
  if (reply->position == reply->body_length) *flags |= NGHTTP3_DATA_FLAG_EOF;
  return 1;
}

// ---- The step ----------------------------------------------------------------

}  // namespace

bool vh_h3_new(vh_peer* p) {
  const uint32_t mode = p->listener->mode;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = kMaxFieldSection;
  // A small table, and a few streams that may wait for its entries: each
  // waits with no more than its window, which only consumed bytes reopen.
  settings.qpack_max_dtable_capacity = mode == VH_BUFFERED ? 4096 : 0;
  settings.qpack_blocked_streams = mode == VH_BUFFERED ? 16 : 0;
  settings.enable_connect_protocol = mode == VH_WEBSOCKET ? 1 : 0;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = vh_h3_ack;
  cb.recv_data = vh_h3_data;
  cb.begin_headers = vh_h3_begin;
  cb.recv_header = vh_h3_header;
  cb.end_headers = vh_h3_end_headers;
  cb.recv_trailer = vh_h3_trailer;
  cb.end_stream = vh_h3_end;
  cb.reset_stream = vh_h3_reset;
  cb.deferred_consume = vh_h3_deferred;
  return nghttp3_conn_server_new(&p->h3, &cb, &settings, nullptr, p) == 0;
}

namespace {

bool start(vh_peer* p) {
  if (!vh_h3_new(p)) return false;
  p->h3_bidi_limit = vq_conn_peer_bidi_limit(p->quic);
  nghttp3_conn_set_max_client_streams_bidi(p->h3, p->h3_bidi_limit);
  // Control, QPACK encoder and QPACK decoder, in this order; all three or none.
  vh_quic_stream* local[3];
  for (vh_quic_stream*& n : local) {
    vq_stream* q = vq_stream_open(p->quic, true);
    n = q != nullptr ? add_node(p, q) : nullptr;
    if (n == nullptr) {
      vq_stream_free(q);
      return false;
    }
  }
  int rc = nghttp3_conn_bind_control_stream(p->h3, local[0]->id);
  if (rc == 0) rc = nghttp3_conn_bind_qpack_streams(p->h3, local[1]->id, local[2]->id);
  if (rc != 0) return fail(p, rc);
  p->started = 1;
  return true;
}

// The most a streamed body's stream may read now: what its window has room
// for, so that the peer sends no faster than the application reads.
size_t read_size(vh_peer* p, int64_t id) {
  vh_request* r = vh_find(p, id);
  if (r == nullptr || r->input == nullptr) return kChunk;
  vnp_lock_guard g(&r->listener->lock);
  const vh_input* in = r->input;
  if (in->app_finished || in->aborted || in->error != 0) return kChunk;
  const uint64_t room = in->read_position + kBlockLimit - r->body.length;
  return room < static_cast<uint64_t>(kChunk) ? static_cast<size_t>(room) : kChunk;
}

bool read_streams(vh_peer* p, unsigned char* scratch) {
  for (vh_quic_stream* n = p->quic_streams; n != nullptr; n = n->next) {
    for (int i = 0; i < kReadsPerStream && n->readable; i++) {
      const size_t size = read_size(p, n->id);
      if (size == 0) break;
      // The credit of these bytes stays here until nghttp3 has dealt with them.
      const int64_t got = vq_stream_take(n->stream, scratch, size);
      if (got == -11) break;
      if (got < 0) {
        // Reset by the peer, or the connection went: this stream only.
        n->readable = 0;
        if (!close_in_h3(p, n, NGHTTP3_H3_REQUEST_CANCELLED)) return false;
        vh_forget(p, n->id);
        n->writable = 0;
        break;
      }
      if (got == 0) n->readable = 0;
      const nghttp3_ssize used =
          nghttp3_conn_read_stream(p->h3, n->id, scratch, static_cast<size_t>(got), !n->readable);
      if (used < 0) return fail(p, used);
      vq_stream_consumed(n->stream, static_cast<uint64_t>(used));
    }
  }
  // Every blocked stream whose send buffer has room again may take more,
  // also one no longer read; the others would only be blocked again.
  for (vh_quic_stream* n = p->quic_streams; n != nullptr; n = n->next) {
    if (!n->blocked || !vq_stream_has_room(n->stream)) continue;
    n->blocked = 0;
    const int rc = nghttp3_conn_unblock_stream(p->h3, n->id);
    if (rc != 0) return fail(p, rc);
  }
  return true;
}

bool submit_response(vh_peer* p, vh_request* r) {
  vh_field_entry fields[kMaxReplyFields];
  char status_text[8], length_text[32], alt_svc_text[48];
  const int n = vh_reply_fields(r, fields, status_text, length_text, alt_svc_text);
  nghttp3_nv nva[kMaxReplyFields];
  for (int i = 0; i < n; i++) {
    nva[i] = nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(fields[i].name)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(fields[i].value)), fields[i].name_length,
                        fields[i].value_length, NGHTTP3_NV_FLAG_NONE};
  }
  const nghttp3_data_reader reader = {vh_h3_body};
  const bool body = (r->reply.body_length != 0 || r->reply.stream != nullptr) && !is_head(r);
  const int rc =
      nghttp3_conn_submit_response(p->h3, r->stream_id, nva, static_cast<size_t>(n), body ? &reader : nullptr);
  return rc == 0 || fail(p, rc);
}

}  // namespace

int32_t vh_h3_serve(vh_peer* p, bool stopping) {
  enum kind { kAbortInput, kSubmit, kTimeOut, kReset, kResume };
  struct action {
    vh_request* r;
    kind what;
  } todo[kMaxLiveRequests];
  int n = 0;
  const int64_t now = vnp_tick_ms();
  {
    // What every request needs, decided under one hold of the lock; the
    // nghttp3 calls follow outside it.
    vnp_lock_guard g(&p->listener->lock);
    for (vh_request* r = p->requests; r != nullptr && n < static_cast<int>(kMaxLiveRequests); r = r->connection_next) {
      // A submitted reply from memory or a file needs nothing more here
      // until a chunk is acknowledged.
      if (r->submitted && r->reply.stream == nullptr && r->input == nullptr && !r->reply.resume) continue;
      vh_input* in = r->input;
      vh_stream* s = r->reply.stream;
      if (in != nullptr && in->aborted && !in->reset_sent) {
        in->reset_sent = 1;
        todo[n++] = {r, kAbortInput};
      } else if (!r->submitted) {
        kind what = kSubmit;
        if (r->reply.status == 0 && stopping) r->reply.status = 503;
        if (r->reply.status == 0 && now >= r->deadline) {
          r->reply.status = 408;
          what = kTimeOut;
        }
        if (r->reply.status != 0) {
          vh_unwait_locked(r);
          r->submitted = 1;
          todo[n++] = {r, what};
        }
      } else if (r->reply.resume) {
        r->reply.resume = 0;
        todo[n++] = {r, kResume};
      } else if (s != nullptr && s->aborted && !s->reset_sent) {
        s->reset_sent = 1;
        todo[n++] = {r, kReset};
      } else if (s != nullptr && s->deferred && s->awaiting == 0 && (s->pending != 0 || s->finished)) {
        s->deferred = 0;
        todo[n++] = {r, kResume};
      }
    }
  }
  int32_t resumed = 0;
  for (int i = 0; i < n; i++) {
    const int64_t id = todo[i].r->stream_id;
    vh_quic_stream* node = todo[i].what != kSubmit && todo[i].what != kResume ? node_of(p, id) : nullptr;
    switch (todo[i].what) {
      case kAbortInput:
        // The application gave up on the body: no more of it, no reply.
        reset_node(node, NGHTTP3_H3_REQUEST_CANCELLED);
        if (const int rc = nghttp3_conn_shutdown_stream_read(p->h3, id); rc != 0) {
          fail(p, rc);
          return -1;
        }
        nghttp3_conn_shutdown_stream_write(p->h3, id);
        if (node != nullptr) node->readable = 0;
        break;
      case kSubmit:
        if (!submit_response(p, todo[i].r)) return -1;
        break;
      case kTimeOut:
        if (!submit_response(p, todo[i].r)) return -1;
        // A request still arriving ends with its reply: the client is
        // asked to stop sending, and the stream retires once it went out.
        if (node != nullptr && node->readable) {
          if (nghttp3_conn_shutdown_stream_read(p->h3, id) != 0) return -1;
          vq_stream_stop(node->stream, NGHTTP3_H3_NO_ERROR);
          node->readable = 0;
        }
        break;
      case kResume:
        if (const int rc = nghttp3_conn_resume_stream(p->h3, id); rc != 0) {
          fail(p, rc);
          return -1;
        }
        resumed++;
        break;
      case kReset:
        reset_node(node, NGHTTP3_H3_REQUEST_CANCELLED);
        nghttp3_conn_shutdown_stream_write(p->h3, id);
        break;
    }
  }
  return resumed;
}

namespace {

// Reports bytes the QUIC stream took: written and, since the QUIC layer
// keeps its own copy until the peer acknowledges them, acknowledged.
bool report(vh_peer* p, int64_t id, size_t n) {
  int rc = nghttp3_conn_add_write_offset(p->h3, id, n);
  if (rc == 0) rc = nghttp3_conn_add_ack_offset(p->h3, id, n);
  return rc == 0 || fail(p, rc);
}

bool write_streams(vh_peer* p) {
  for (int round = 0; round < kWriteRounds; round++) {
    int64_t id = -1;
    int fin = 0;
    nghttp3_vec vec[kVecs];
    const nghttp3_ssize count = nghttp3_conn_writev_stream(p->h3, &id, &fin, vec, kVecs);
    if (count < 0) return fail(p, count);
    if (id < 0) break;
    vh_quic_stream* n = node_of(p, id);
    if (n == nullptr) return false;
    if (count == 0 && !fin) continue;
    size_t total = 0;
    int64_t rc = 0;
    for (nghttp3_ssize i = 0; i < count; i++) {
      if (vec[i].len == 0) continue;
      rc = vq_stream_write(n->stream, vec[i].base, vec[i].len);
      if (rc > 0) total += static_cast<size_t>(rc);
      if (rc != static_cast<int64_t>(vec[i].len)) break;
      rc = 0;
    }
    if (rc == -1) {
      nghttp3_conn_shutdown_stream_write(p->h3, id);
      n->writable = 0;
      if (total != 0 && !report(p, id, total)) return false;
      continue;
    }
    if (total != 0 && !report(p, id, total)) return false;
    if (rc != 0) {
      // The send buffer is full: nghttp3 waits until the next pass.
      nghttp3_conn_block_stream(p->h3, id);
      n->blocked = 1;
      continue;
    }
    if (count == 0 && !report(p, id, 0)) return false;
    if (fin && n->writable) {
      if (vq_stream_conclude(n->stream) != 0) return false;
      n->writable = 0;
    }
  }
  return true;
}

// Frees every node whose stream is finished both ways.
bool retire_streams(vh_peer* p) {
  vh_quic_stream** link = &p->quic_streams;
  while (*link != nullptr) {
    vh_quic_stream* n = *link;
    if (n->readable || n->writable) {
      link = &n->next;
      continue;
    }
    if (!close_in_h3(p, n, NGHTTP3_H3_NO_ERROR)) return false;
    vh_forget(p, n->id);
    *link = n->next;
    vq_stream_free(n->stream);
    free(n);
  }
  return true;
}

// Drops the connection over a failure of this side's: unless a more precise
// code has closed it already, the client hears H3_INTERNAL_ERROR.
int32_t drop(vh_peer* p) {
  vq_conn_close(p->quic, NGHTTP3_H3_INTERNAL_ERROR, true);
  return 0;
}

}  // namespace

int32_t vh_h3_step(vh_peer* p, bool stopping, unsigned char* scratch) {
  if (vq_conn_process(p->quic) != 0) return 0;
  if (!p->started) {
    if (stopping) return 0;
    if (!vq_conn_handshake_done(p->quic)) return 1;
    if (!start(p)) return drop(p);
    // A finished handshake counts as progress; pings later do not.
    p->deadline = vnp_tick_ms() + kIdleMs;
  }
  // Request streams that closed make room for new ones: nghttp3 follows.
  const uint64_t limit = vq_conn_peer_bidi_limit(p->quic);
  if (limit != p->h3_bidi_limit) {
    p->h3_bidi_limit = limit;
    nghttp3_conn_set_max_client_streams_bidi(p->h3, limit);
  }
  for (int i = 0; i < kStreamAccepts; i++) {
    vq_stream* q = vq_stream_accept(p->quic);
    if (q == nullptr) break;
    if (add_node(p, q) == nullptr) {
      vq_stream_free(q);
      return drop(p);
    }
  }
  if (!read_streams(p, scratch)) return drop(p);
  // A chunk acknowledged while writing resumes its stream: a few more rounds
  // keep a file reply moving within this pass.
  for (int round = 0; round < kServeRounds; round++) {
    p->h3_resumes = 0;
    if (vh_h3_serve(p, stopping) < 0 || !write_streams(p)) return drop(p);
    if (p->h3_resumes == 0) break;
  }
  if (!retire_streams(p)) return drop(p);
  if (stopping && p->shutdown_state == 0) {
    if (const int rc = nghttp3_conn_submit_shutdown_notice(p->h3); rc != 0) {
      fail(p, rc);
      return 0;
    }
    p->shutdown_state = 1;
  }
  // What this turn wrote goes out now rather than a pass later.
  return vq_conn_process(p->quic) == 0;
}

void vh_h3_free(vh_peer* p) {
  nghttp3_conn_del(p->h3);
  p->h3 = nullptr;
  while (p->quic_streams != nullptr) {
    vh_quic_stream* n = p->quic_streams;
    p->quic_streams = n->next;
    vq_stream_free(n->stream);
    free(n);
  }
  vq_conn_free(p->quic);
  p->quic = nullptr;
}
