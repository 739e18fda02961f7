// HTTP/2 connections: the server session over TLS or cleartext, its
// callbacks, output buffering, replies, flow-control credit for streamed
// bodies and the graceful close.
#include <cstdlib>
#include <cstring>
#include <nghttp2/nghttp2.h>

#include "platform/poll.h"
#include "velthttp.h"

namespace {

constexpr uint32_t kMaxStreams = 64;
constexpr uint32_t kMaxHeaderList = 65536;
// Streamed bodies return window only as the application reads, so one
// unread body could hold a default-sized connection window and stall every
// other stream: the connection gets room for all of them.
constexpr int32_t kStreamedConnectionWindow = 64 * 65535;
constexpr int kReads = 16;
constexpr int kWriteRounds = 64;
constexpr uint64_t kGather = 65536;  // output gathered before one write
constexpr uint64_t kMaxOutputChunk = 1048576;
constexpr uint64_t kMaxOutput = kGather + kMaxOutputChunk;
// SETTINGS frames a client may send between two requests: a client changes
// its settings a few times, a flood sends them without end.  Well below
// nghttp2's own bound of 1,000 unsent acknowledgements, which would drop
// the connection without a GOAWAY.
constexpr uint32_t kMaxSettingsBetweenRequests = 100;
// After its GOAWAY a connection waits a little for the peer's end, so that
// bytes the peer still had in flight are not answered with a reset that
// could destroy the GOAWAY before the peer read it.  Not for long, and not
// for more than those bytes: a peer that keeps its socket open or keeps
// sending after it is closed on.
constexpr int64_t kLingerMs = 2000;
constexpr uint64_t kLingerMargin = 65536;  // frames beside the DATA a window allowed

vh_peer* peer_of(void* user_data) { return static_cast<vh_peer*>(user_data); }

bool is_head(const vh_request* r) { return r->method != nullptr && strcmp(r->method, "HEAD") == 0; }

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Refused only while stopping or out of memory: one within the stream
  // limit that finds no slot waits for one.
  if (vh_request_new(peer_of(user_data), frame->hd.stream_id) == nullptr)
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
              const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
  const bool trailer = frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST;
  vh_header(vh_find(peer_of(user_data), frame->hd.stream_id), reinterpret_cast<const char*>(name), name_length,
            reinterpret_cast<const char*>(value), value_length, trailer);
  return 0;
}

// Reply bytes taken: on the application's thread the worker moves the deadline later.
void reply_progress(vh_peer* p) {
  if (p->app_writing)
    p->app_progress = 1;
  else
    vh_progress_at(p, p->listener->turn_tick);
}

int on_data(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t length, void* user_data) {
  vh_peer* p = peer_of(user_data);
  if (length != 0) vh_progress(p);
  // Bytes nobody keeps are released at once, or they would shrink the windows for good.
  if (vh_body(vh_find(p, stream_id), data, length) == 0 && p->listener->mode != VH_BUFFERED &&
      nghttp2_session_consume(session, stream_id, length) != 0)
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) &&
      ++peer_of(user_data)->settings_seen > kMaxSettingsBetweenRequests)
    return nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM) == 0 ? 0
                                                                                      : NGHTTP2_ERR_CALLBACK_FAILURE;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  vh_request* r = vh_find(peer_of(user_data), frame->hd.stream_id);
  if (r == nullptr) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    vh_input_end(r);
  } else if (r->error_status != 0 || (frame->hd.type == NGHTTP2_HEADERS && r->input != nullptr)) {
    vh_publish(r);
  }
  return 0;
}

int on_frame_sent(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  vh_request* r = vh_find(peer_of(user_data), frame->hd.stream_id);
  // A reset submitted together with the reply would have overtaken it.
  if (r == nullptr || !r->reset_after_reply) return 0;
  r->reset_after_reply = 0;
  return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR) == 0
             ? 0
             : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t, void* user_data) {
  vh_peer* p = peer_of(user_data);
  vh_request* r = vh_find(p, stream_id);
  uint64_t credit = 0;
  if (r != nullptr && r->input != nullptr) {
    vnp_lock_guard g(&p->listener->lock);
    vh_input* in = r->input;
    // The stream's window is gone with it; what it still holds (unread, or
    // read and not yet returned) goes back to the connection.
    credit = r->body.length + in->credit_owed - in->read_position;
    in->credit_owed = 0;
    in->stream_closed = 1;
  }
  vh_forget(p, stream_id);
  if (credit != 0 && nghttp2_session_consume_connection(session, credit) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// The next piece of a streamed reply, under the lock; *signal when the
// waiting application must hear that the chunk was taken.
ssize_t stream_chunk(vh_request* r, uint8_t* buffer, size_t room, uint32_t* flags, bool* reset, bool* signal) {
  vnp_lock_guard g(&r->listener->lock);
  vh_stream* s = r->reply.stream;
  if (s->aborted) {
    // Aborted before the worker saw it: reset with CANCEL, as an abort
    // promises, not with the internal error of a failed source.
    *reset = !s->reset_sent;
    s->reset_sent = 1;
    return NGHTTP2_ERR_DEFERRED;
  }
  const size_t n = room < s->pending ? room : static_cast<size_t>(s->pending);
  memcpy(buffer, s->chunk + s->read_offset, n);
  s->read_offset += n;
  s->pending -= n;
  if (s->pending != 0) return static_cast<ssize_t>(n);
  // The chunk is empty: the application may write the next (one that was
  // not told to wait will simply find room).
  if (n != 0 && s->writer_waiting) {
    s->writer_waiting = 0;
    *signal = true;
  }
  if (s->finished) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    s->deferred = 1;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// Data source of every reply with a body.
ssize_t vh_h2_body(nghttp2_session* session, int32_t stream_id, uint8_t* buffer, size_t room, uint32_t* flags,
                   nghttp2_data_source* source, void* user_data) {
  auto* r = static_cast<vh_request*>(source->ptr);
  vh_reply* reply = &r->reply;
  if (reply->stream != nullptr) {
    bool reset = false, signal = false;
    ssize_t n = stream_chunk(r, buffer, room, flags, &reset, &signal);
    // Signalled outside the lock: the application takes it as soon as it wakes.
    if (signal) vh_signal(reply->stream->socket);
    if (reset && nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL) != 0)
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (n > 0) reply_progress(peer_of(user_data));
    return n;
  }
  const uint64_t left = reply->body_length - reply->position;
  int64_t n = static_cast<int64_t>(room < left ? room : left);
  if (reply->is_file) {
    n = n != 0 ? vh_file_read(reply->file, buffer, static_cast<size_t>(n)) : 0;
  } else {
    memcpy(buffer, reply->memory_body + reply->position, static_cast<size_t>(n));
  }
  // A file that ends early: the stream is reset rather than left hanging.
  if (left != 0 && n <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  reply->position += static_cast<uint64_t>(n);
  if (n > 0) reply_progress(peer_of(user_data));
  if (reply->position == reply->body_length) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

bool start_session(vh_peer* p) {
  const uint32_t mode = p->listener->mode;
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_sent);
  nghttp2_option* option = nullptr;
  int rc = 0;
  if (mode != VH_BUFFERED) {
    rc = nghttp2_option_new(&option);
    if (rc == 0) nghttp2_option_set_no_auto_window_update(option, 1);
  }
  if (rc == 0) rc = nghttp2_session_server_new2(&p->session, callbacks, p, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rc != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
  };
  rc = nghttp2_submit_settings(p->session, NGHTTP2_FLAG_NONE, settings, mode == VH_WEBSOCKET ? 3 : 2);
  if (rc == 0 && mode != VH_BUFFERED)
    rc = nghttp2_session_set_local_window_size(p->session, NGHTTP2_FLAG_NONE, 0, kStreamedConnectionWindow);
  p->started = 1;
  return rc == 0;
}

// What the last wait reported that a receive must look at.
bool socket_readable(const vh_peer* p) { return (p->ready & (VNP_POLL_READ | VNP_POLL_ERROR | VNP_POLL_HUP)) != 0; }

bool read_input(vh_peer* p, unsigned char* scratch) {
  // A quiet socket would only answer "would block".
  if (!socket_readable(p) && !p->read_more) return true;
  p->read_more = 0;
  for (int i = 0; i < kReads; i++) {
    int64_t n =
        p->tls != nullptr ? vh_tls_read(p->tls, scratch, kChunk, &p->wants_write) : vh_recv(p->socket, scratch, kChunk);
    if (n == -11) return true;
    if (n <= 0) return false;
    if (nghttp2_session_mem_recv(p->session, scratch, static_cast<size_t>(n)) != n) return false;
    // After a GOAWAY either way with no stream left the session takes no
    // more: what follows is read, counted and bounded by the wind-down.
    if (!nghttp2_session_want_read(p->session)) return true;
    // A short receive emptied the socket: asking again would only answer
    // "would block", and the poller reports whatever arrives after it.
    if (p->tls == nullptr && n < kChunk) return true;
  }
  // The TLS layer reads ahead: whole records may wait in it while the socket
  // shows nothing, so the next turn reads on without waiting.
  p->read_more = 1;
  return true;
}

bool reserve(vh_peer* p, uint64_t need) {
  if (need <= p->capacity) return true;
  uint64_t capacity = p->capacity == 0 ? 256 : p->capacity * 2;
  if (capacity < need) capacity = need;
  if (capacity > kMaxOutput) capacity = kMaxOutput;
  if (capacity < need) return false;
  auto* out = static_cast<unsigned char*>(realloc(p->out, capacity));
  if (out == nullptr) return false;
  p->out = out;
  p->capacity = capacity;
  return true;
}

// Writes what the session has to send: true keeps the connection.
bool vh_h2_write(vh_peer* p) {
  for (int round = 0; round < kWriteRounds; round++) {
    if (p->sent == p->filled) {
      p->sent = p->filled = 0;
      // Small frames are gathered so that one write carries many.
      while (p->filled < kGather) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(p->session, &data);
        if (n < 0 || static_cast<uint64_t>(n) > kMaxOutputChunk) return false;
        if (n == 0) break;
        if (!reserve(p, p->filled + static_cast<uint64_t>(n))) return false;
        memcpy(p->out + p->filled, data, static_cast<size_t>(n));
        p->filled += static_cast<uint64_t>(n);
      }
      if (p->filled == 0) return true;
    }
    const size_t length = static_cast<size_t>(p->filled - p->sent);
    int64_t n = p->tls != nullptr ? vh_tls_write(p->tls, p->out + p->sent, length, &p->wants_write)
                                  : vh_send(p->socket, p->out + p->sent, length);
    if (n == -11) return true;
    if (n < 0) return false;
    p->sent += static_cast<uint64_t>(n);
  }
  return true;
}

// What a peer may still have in flight when our GOAWAY reaches it: the
// connection window it was given, and a margin for other frames.
uint64_t linger_allowance(const vh_peer* p) {
  const uint64_t window = p->listener->mode == VH_BUFFERED ? NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE
                                                           : static_cast<uint64_t>(kStreamedConnectionWindow);
  return window + kLingerMargin;
}

// After GOAWAY: flush, close TLS, shut the sending side, then wait for the
// peer's end, reading and dropping at most what it may still have had in
// flight.  1 keeps the connection, 0 drops it.
int32_t vh_h2_finish(vh_peer* p) {
  if (p->shutdown_state == 1) {
    if (!vh_h2_write(p)) return 0;
    if (p->sent != p->filled || nghttp2_session_want_write(p->session)) return 1;
    if (p->tls != nullptr) {
      int64_t rc = vh_tls_close_notify(p->tls);
      if (rc == -11) {
        p->wants_write = 1;
        return 1;
      }
    }
    vh_shutdown_send(p->socket);
    p->shutdown_state = 2;
  }
  const uint64_t allowance = linger_allowance(p);
  unsigned char discard[4096];
  for (int i = 0; i < kReads; i++) {
    int64_t n = vh_recv(p->socket, discard, sizeof discard);
    if (n == -11) return 1;
    if (n <= 0) return 0;
    p->discarded += static_cast<uint64_t>(n);
    // Closed with bytes unread: the peer's next send fails.
    if (p->discarded > allowance) return 0;
  }
  return 1;
}

// The session reads no more (our GOAWAY or the peer's, and no stream
// left): the connection winds down within kLingerMs.
int32_t begin_finish(vh_peer* p) {
  p->shutdown_state = 1;
  const int64_t end = vnp_tick_ms() + kLingerMs;
  if (end < p->deadline) p->deadline = end;
  return vh_h2_finish(p);
}

// Submits the stored reply.  The fields are not copied: their names are
// literals or the reply's own header text (lower-cased when it was
// stored), their values that text or the record's, all of which stay until
// the stream has closed, long after the HEADERS frame went out or was dropped.
bool submit_response(vh_peer* p, vh_request* r) {
  vh_field_entry fields[kMaxReplyFields];
  const int n = vh_reply_fields(r, fields, r->status_text, r->length_text, r->alt_svc_text);
  nghttp2_nv nva[kMaxReplyFields];
  for (int i = 0; i < n; i++) {
    nva[i] = nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(fields[i].name)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(fields[i].value)), fields[i].name_length,
                        fields[i].value_length, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  }
  nghttp2_data_provider source{};
  source.source.ptr = r;
  source.read_callback = vh_h2_body;
  const bool body = (r->reply.body_length != 0 || r->reply.stream != nullptr) && !is_head(r);
  return nghttp2_submit_response(p->session, static_cast<int32_t>(r->stream_id), nva, static_cast<size_t>(n),
                                 body ? &source : nullptr) == 0;
}

// What serve_requests does for one request, decided under the lock.
enum class step_kind : uint8_t { kNothing, kSubmit, kTimeOut, kReset, kResume, kCancelInput };
struct step {
  vh_request* r;
  uint64_t credit;  // streamed body bytes read, returned to the peer's windows
  step_kind kind;
};
// Requests decided in one hold of the lock; a connection carries at most
// kMaxStreams, so one pass is the rule.
constexpr int kStepBatch = 64;

// Decides, lock held, what a request needs from the session.
step decide_locked(vh_request* r, bool stopping, int64_t now) {
  step s{r, 0, step_kind::kNothing};
  if (vh_input* in = r->input) {
    if (in->aborted && !in->reset_sent) {
      in->reset_sent = 1;
      s.kind = step_kind::kCancelInput;
      return s;
    }
    s.credit = in->credit_owed;
    in->credit_owed = 0;
  }
  vh_stream* stream = r->reply.stream;
  if (!r->submitted) {
    if (r->reply.status == 0 && stopping) r->reply.status = 503;
    if (r->reply.status == 0 && now >= r->deadline) {
      r->reply.status = 408;
      s.kind = step_kind::kTimeOut;
    }
    if (r->reply.status != 0) {
      vh_unwait_locked(r);
      r->submitted = 1;
      if (s.kind == step_kind::kNothing) s.kind = step_kind::kSubmit;
    }
  } else if (stream != nullptr && stream->aborted && !stream->reset_sent) {
    stream->reset_sent = 1;
    s.kind = step_kind::kReset;
  } else if (stream != nullptr && stream->deferred && (stream->pending != 0 || stream->finished)) {
    stream->deferred = 0;
    s.kind = step_kind::kResume;
  }
  return s;
}

// Credit, resets, replies and resumed streams of every request: decided
// for all of them in one hold of the lock, carried out on the session after it.
bool serve_requests(vh_peer* p, bool stopping) {
  vh_listener* l = p->listener;
  nghttp2_session* session = p->session;
  const int64_t now = l->turn_tick;  // the turn's: a deadline is met late at most by the turn
  vh_request* next = p->requests;
  while (next != nullptr) {
    step steps[kStepBatch];
    int n = 0;
    {
      vnp_lock_guard g(&l->lock);
      for (; next != nullptr && n < kStepBatch; next = next->connection_next) {
        // A submitted reply from memory or a file needs nothing more here (its
        // stream pointer was fixed before the worker saw the status).
        if (next->submitted && next->reply.stream == nullptr && next->input == nullptr) continue;
        const step s = decide_locked(next, stopping, now);
        if (s.kind != step_kind::kNothing || s.credit != 0) steps[n++] = s;
      }
    }
    for (int i = 0; i < n; i++) {
      vh_request* r = steps[i].r;
      const int32_t id = static_cast<int32_t>(r->stream_id);
      if (steps[i].credit != 0 && nghttp2_session_consume(session, id, steps[i].credit) != 0) return false;
      int rc = 0;
      switch (steps[i].kind) {
        case step_kind::kCancelInput:
          if (nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL) != 0) return false;
          continue;
        case step_kind::kSubmit:
        case step_kind::kTimeOut:
          rc = submit_response(p, r) ? 0 : -1;
          // A request still arriving when it timed out ends with its reply: the
          // stream is reset once the reply has gone out, so the client stops sending.
          if (rc == 0 && steps[i].kind == step_kind::kTimeOut && !nghttp2_session_get_stream_remote_close(session, id))
            r->reset_after_reply = 1;
          break;
        case step_kind::kReset: rc = nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); break;
        case step_kind::kResume: rc = nghttp2_session_resume_data(session, id); break;
        case step_kind::kNothing: break;
      }
      if (rc != 0) return false;
    }
  }
  return true;
}

// A reply small and whole enough for an application thread to write itself.
bool fits_direct_write(const vh_request* r) {
  const vh_reply& reply = r->reply;
  return r->input == nullptr && reply.stream == nullptr && !reply.is_file && reply.body_length <= kGather;
}

// Replies answered on the connection that wait for the worker.
bool waits_for_worker(const vh_request* r) { return r->reply.status != 0 && !r->submitted; }

// Marks the connection's replies that wait for the worker as joined to r's
// write; false, marking none, when one of them is not for this thread to
// write or all would not fit one gathered write.
bool join_waiting_replies(vh_peer* p, const vh_request* r) {
  uint64_t body_bytes = r->reply.body_length;
  for (const vh_request* other = p->requests; other != nullptr; other = other->connection_next) {
    if (other == r || !waits_for_worker(other)) continue;
    body_bytes += other->reply.body_length;
    if (!fits_direct_write(other) || body_bytes > kGather) return false;
  }
  for (vh_request* other = p->requests; other != nullptr; other = other->connection_next) {
    if (other == r || !waits_for_worker(other)) continue;
    vh_unwait_locked(other);
    other->submitted = 1;
    other->joined = 1;
  }
  return true;
}

}  // namespace

vh_peer* vh_h2_take_for_reply(vh_request* r) {
  vh_peer* p = r->peer;
  // While more requests wait in the ready queue the application is amid a
  // batch: the worker gathers its replies into one write per connection,
  // where each written here would cost a send of its own.
  if (r->listener->ready_head != nullptr) return nullptr;
  if (r->protocol != 2 || p == nullptr || !fits_direct_write(r) || p->holder != VH_HELD_BY_NONE) return nullptr;
  if (p->session == nullptr || p->shutdown_state != 0 || p->broken) return nullptr;
  // Over TLS a reply written alone takes a record and a send of its own, and
  // the client, answered in two parts, goes on asking in two parts: the
  // replies of the batch that wait for the worker go out in this write too.
  // In cleartext a write costs only its send, less than this thread holding
  // the connection while it gathers (a tenth fewer requests at -c 8 -m 8
  // when it did).
  if (p->tls != nullptr && !join_waiting_replies(p, r)) return nullptr;
  p->holder = VH_HELD_BY_APP;
  return p;
}

bool vh_h2_give_back_locked(vh_peer* p, bool done) {
  p->holder = VH_HELD_BY_NONE;
  const bool wake = !done || p->passed_over;
  p->passed_over = 0;
  return wake && vh_wake_later(p->listener);
}

bool vh_h2_reply_now(vh_peer* p, vh_request* r) {
  p->app_writing = 1;
  bool ok = true;
  for (vh_request* other = p->requests; other != nullptr; other = other->connection_next) {
    if (!other->joined) continue;
    other->joined = 0;
    ok = submit_response(p, other) && ok;
  }
  ok = ok && submit_response(p, r) && vh_h2_write(p);
  p->app_writing = 0;
  if (!ok) p->broken = 1;
  return ok && p->sent == p->filled && !p->wants_write;
}

int32_t vh_h2_step(vh_peer* p, bool stopping, unsigned char* scratch) {
  if (p->broken) return 0;
  if (p->shutdown_state != 0) return vh_h2_finish(p);
  p->wants_write = 0;
  // The TLS layer asks the socket again, for the handshake and the session alike.
  if (p->tls != nullptr && socket_readable(p)) vh_tls_socket_readable(p->tls);
  if (!p->started) {
    if (stopping) return 0;
    if (p->tls != nullptr) {
      int64_t rc = vh_tls_handshake(p->tls, &p->wants_write);
      if (rc == -11) return 1;
      if (rc < 0 || !vh_tls_alpn_is(p->tls, "h2")) return 0;
    }
    if (!start_session(p)) return 0;
    // A finished handshake counts as progress; pings and settings later do not.
    p->deadline = vnp_tick_ms() + kIdleMs;
    // The handshake's last receive may have read the first requests ahead.
    p->read_more = 1;
  }
  if (!read_input(p, scratch) || !serve_requests(p, stopping) || !vh_h2_write(p)) return 0;
  if (!stopping) {
    // A session that reads no more (after a GOAWAY either way) is over: it
    // writes what it still has and closes as after our own GOAWAY, so that
    // the peer reads it rather than a reset for the bytes it still sends.
    if (nghttp2_session_want_read(p->session)) return 1;
    return begin_finish(p);
  }
  if (p->requests != nullptr || p->sent != p->filled) return 1;
  if (nghttp2_submit_goaway(p->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(p->session),
                            NGHTTP2_NO_ERROR, nullptr, 0) != 0)
    return 0;
  return begin_finish(p);
}

void vh_h2_goaway_now(vh_peer* p) {
  if (p->session == nullptr || p->shutdown_state != 0) return;
  if (nghttp2_submit_goaway(p->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(p->session),
                            NGHTTP2_NO_ERROR, nullptr, 0) == 0)
    vh_h2_write(p);
}

void vh_h2_session_free(vh_peer* p) {
  nghttp2_session_del(p->session);
  p->session = nullptr;
}
