// One HTTP/1.1 exchange over a byte transport.  Busy and broken live in one
// atomic word per stream, so streams never contend with each other for a
// lock.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace {

// Carries one request and its answer over a plain socket, a TLS client session or a server-side
// TLS object. The calls that read, write or finish turn their timeout into a deadline, claim the
// stream with enter and give it back with leave, which can mark it broken for good. In each
// direction the head has to come first: it stores the framing in in or out, and the body calls
// then count that down. role and head_exchange tie the directions together, since an answer is
// only accepted after its request and is framed according to it.
constexpr uint32_t kBusy = 1;
// Nothing clears this once it is set: enter turns the stream away with -1, and only close still
// takes it.
constexpr uint32_t kBroken = 2;
constexpr int64_t kBufferSize = 4096;
constexpr int64_t kBodyIoMax = 65536;
// "%llx\r\n" of the largest chunk, and the CRLF after its data.
constexpr int64_t kChunkFrameMax = 16 + 2 + 2;

}  // namespace

// Owns its transport once a caller has it: close ends the TLS session or object, closes the socket
// and frees the chunk buffer. Apart from state the fields are plain, so they may be touched only
// between enter and leave.
struct vn_http1_stream {
  int64_t socket = -1;         // unused with a client session, which owns its own
  int64_t client_tls = 0;      // a vn_tls_ handle, or 0
  void* server_tls = nullptr;  // the server's SSL object, or null
  std::atomic<uint32_t> state{0};
  // Applies to heads that are read; vn_http1_stream_write_head refuses HTTP/1.0 regardless.
  bool accept_http10 = false;
  uint8_t buffer[kBufferSize];
  // The bytes from pos up to fill are received but not yet consumed; when the two are equal the
  // buffer is empty.
  int64_t pos = 0;
  int64_t fill = 0;
  // In mode 1 the length is what remains of the current chunk, not of the body, and 0 means that
  // the next size line is due.
  vn_http1_framing in{};
  vn_http1_framing out{};
  // Body bytes the reader will still accept, counted over all chunks together.
  int64_t budget = 0;
  int32_t role = 0;  // 1 client, -1 server
  int32_t head_exchange = 0;
  bool head_read = false;
  bool head_written = false;
  bool in_finished = false;
  bool out_finished = false;
  // The CRLF after a chunk is read only on the next call, so finished data is handed out without
  // waiting for two more bytes.
  bool chunk_end_pending = false;
  char* chunk_frame = nullptr;  // size line, data and CRLF of one chunked write
};

namespace {

// -1 means no deadline.
bool bad_timeout(int64_t ms) { return ms < -1 || ms > INT_MAX; }

bool cancelled() { return vn_task_cancel_requested(vn_thread_ctx()->current_task); }

int64_t deadline_of(int64_t timeout_ms) { return timeout_ms < 0 ? -1 : vnp_tick_ms() + timeout_ms; }

int64_t enter(vn_http1_stream* s) {
  if (s == nullptr) return -1;
  if (cancelled()) return kCancelledResult;
  uint32_t cur = s->state.load(std::memory_order_acquire);
  for (;;) {
    if (cur & kBusy) return -8;
    if (cur & kBroken) return -1;
    // A failed exchange, which the weak form allows even without a rival, reloads cur, so both
    // flags are tested again. The acquire pairs with the release in leave and makes the previous
    // holder's plain writes visible.
    if (s->state.compare_exchange_weak(cur, cur | kBusy, std::memory_order_acquire)) return 0;
  }
}

// Clears busy; a failure that left the byte stream out of step breaks it.
int64_t leave(vn_http1_stream* s, int64_t result, bool broken) {
  // A plain store is enough because enter and close change the word only while busy is clear, so
  // the holder is its only writer.
  s->state.store(broken ? kBroken : 0, std::memory_order_release);
  return result;
}

// For calls where any negative result, a timeout or cancel included, may have consumed part of the
// stream.
int64_t leave_io(vn_http1_stream* s, int64_t result) { return leave(s, result, result < 0); }

bool over_tls(const vn_http1_stream* s) { return s->client_tls != 0 || s->server_tls != nullptr; }

// A client session's failure: its deadline and cancel codes pass, the rest
// is a transport failure.
int64_t client_tls_failure() {
  int64_t e = *vn_tls_last_error_slot();
  return e == -2 || e == kCancelledResult ? e : -1;
}

int64_t transport_io(vn_http1_stream* s, void* buf, int64_t len, int64_t deadline, int write) {
  if (cancelled()) return kCancelledResult;
  // The cast to 32 bits relies on callers keeping lengths small: body calls stop at kBodyIoMax,
  // plus the chunk frame.
  if (s->server_tls != nullptr)
    return vn_tls_server_io(s->server_tls, s->socket, buf, static_cast<int32_t>(len), deadline, write);
  if (s->client_tls != 0) {
    int64_t n = vn_tls_io_deadline(s->client_tls, buf, len, write, deadline);
    return n < 0 ? client_tls_failure() : n;
  }
  return vn_net_io_deadline(s->socket, buf, len, deadline, write);
}

int64_t write_all(vn_http1_stream* s, const void* data, int64_t len, int64_t deadline) {
  if (s->client_tls != 0) {
    // The whole rest at once: records as large as the engine makes them.
    if (cancelled()) return kCancelledResult;
    if (len == 0) return 0;
    if (vn_tls_io_deadline(s->client_tls, const_cast<void*>(data), len, 1, deadline) < 0) return client_tls_failure();
    return 0;
  }
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    int64_t n = transport_io(s, const_cast<char*>(p), len, deadline, 1);
    if (n < 0) return n;
    // Without this a transport that takes nothing would keep the loop running forever.
    if (n == 0) return -1;
    p += n;
    len -= n;
  }
  return 0;
}

struct byte_source {
  vn_http1_stream* s;
  int64_t deadline;
};

// The buffer is unsigned, so a byte comes back as 0 to 255 and cannot be mistaken for a negative
// code. The end of the transport is -4 here, because a head or chunk line is still incomplete.
int64_t read_byte(void* ctx) {
  auto* b = static_cast<byte_source*>(ctx);
  vn_http1_stream* s = b->s;
  if (s->pos == s->fill) {
    int64_t n = transport_io(s, s->buffer, kBufferSize, b->deadline, 0);
    if (n < 0) return n;
    if (n == 0) return -4;
    s->pos = 0;
    s->fill = n;
  }
  return s->buffer[s->pos++];
}

// Body bytes from the buffer first, then straight from the transport.
int64_t read_some(vn_http1_stream* s, void* buf, int64_t want, int64_t deadline) {
  // Returns what is buffered even when that is less than wanted, rather than waiting for the
  // transport to fill the rest.
  if (s->pos < s->fill) {
    int64_t n = s->fill - s->pos < want ? s->fill - s->pos : want;
    memcpy(buf, s->buffer + s->pos, static_cast<size_t>(n));
    s->pos += n;
    return n;
  }
  return transport_io(s, buf, want, deadline, 0);
}

// Moves to the data of the next chunk; 0 with in_finished set after the
// last chunk and its trailers.
int64_t next_chunk(vn_http1_stream* s, int64_t deadline) {
  byte_source src{s, deadline};
  vn_http1_reader r{read_byte, &src};
  if (s->chunk_end_pending) {
    int64_t cr = read_byte(&src);
    if (cr < 0) return cr;
    int64_t lf = read_byte(&src);
    if (lf < 0) return lf;
    if (cr != '\r' || lf != '\n') return -3;
    s->chunk_end_pending = false;
  }
  char line[kHttp1LineMax];
  int64_t n = vn_http1_read_line(&r, line);
  if (n < 0) return n;
  int64_t size = vn_http1_chunk_size(line, n);
  if (size < 0) return size;
  // Checked before any of the chunk's data is read. With a limit of 10, a chunk of 6 leaves a
  // budget of 4, and a following size line of "5" gives -5.
  if (size > s->budget) return -5;
  if (size == 0) {
    int64_t t = vn_http1_read_trailers(&r);
    if (t < 0) return t;
    s->in_finished = true;
    return 0;
  }
  s->in.length = size;
  return 0;
}

int64_t read_body(vn_http1_stream* s, void* buf, int64_t cap, int64_t deadline) {
  vn_http1_framing& f = s->in;
  if (s->in_finished || (f.mode == 0 && f.length == 0)) return 0;
  if (f.mode == 1 && f.length == 0) {
    int64_t rc = next_chunk(s, deadline);
    if (rc < 0 || s->in_finished) return rc;
  }
  // With the budget spent, one more byte decides: if the transport ends, the body fitted exactly;
  // if a byte comes, it was too long.
  if (f.mode == 2 && s->budget == 0) {
    uint8_t scratch;
    int64_t n = read_some(s, &scratch, 1, deadline);
    if (n < 0) return n;
    if (n > 0) return -5;
    s->in_finished = true;
    return 0;
  }
  // For modes 0 and 1 the length is already known to fit the budget, from read_head and
  // next_chunk.
  int64_t limit = f.mode == 2 ? s->budget : f.length;
  int64_t want = cap < limit ? cap : limit;
  int64_t n = read_some(s, buf, want, deadline);
  if (n < 0) return n;
  if (n == 0) {
    // Modes 0 and 1 still owe bytes here, so the end of the transport means a truncated body.
    if (f.mode != 2) return -4;
    s->in_finished = true;
    return 0;
  }
  s->budget -= n;
  if (f.mode != 2) {
    f.length -= n;
    if (f.mode == 1 && f.length == 0) s->chunk_end_pending = true;
  }
  return n;
}

}  // namespace

void vn_http1_stream_accept_http10(vn_http1_stream* s) { s->accept_http10 = true; }

VN_API vn_http1_stream* vn_http1_stream_open(int64_t socket) {
  int32_t type = 0, protocol = 0;
  if (socket < 0 || vnp_sock_kind(socket, &type, &protocol) != 0 || type != VNP_SOCK_STREAM) return nullptr;
  int family = vnp_sock_peer_family(socket);
  if (family != 2 && family != 23) return nullptr;
  auto* s = new (std::nothrow) vn_http1_stream;
  if (s == nullptr) return nullptr;
  // On a null return the socket stays the caller's; after success it belongs to the stream.
  if (vnp_sock_set_blocking(socket, false) != 0) {
    delete s;
    return nullptr;
  }
  s->socket = socket;
  return s;
}

vn_http1_stream* vn_http1_stream_over_tls(int64_t session) {
  auto* s = new (std::nothrow) vn_http1_stream;
  if (s == nullptr) {
    // The session is taken over even on failure, so it is closed here. The error slot is set
    // afterwards, replacing whatever the close may leave in it.
    vn_tls_close(session);
    *vn_tls_last_error_slot() = -1;
    return nullptr;
  }
  s->client_tls = session;
  return s;
}

VN_API vn_http1_stream* vn_http1_stream_connect_tls(const char* host, int64_t port, int64_t min_version,
                                                    int64_t timeout_ms, const char* pin_sha256) {
  int64_t session = vn_tls_connect_ex(host, port, min_version, timeout_ms, pin_sha256);
  return session > 0 ? vn_http1_stream_over_tls(session) : nullptr;
}

VN_API vn_http1_stream* vn_http1_stream_accept_tls(int64_t socket, int64_t context, int64_t timeout_ms) {
  *vn_tls_last_error_slot() = -1;
  if (context <= 0 || bad_timeout(timeout_ms)) return nullptr;
  vn_http1_stream* s = vn_http1_stream_open(socket);
  if (s == nullptr) return nullptr;
  void* ssl = nullptr;
  // The slot was preset to -1 for the earlier returns and now takes the handshake's own code, 0 on
  // success.
  int64_t rc = vn_tls_server_accept(context, socket, deadline_of(timeout_ms), &ssl);
  *vn_tls_last_error_slot() = rc;
  if (rc != 0) {
    delete s;  // the socket stays the caller's
    return nullptr;
  }
  s->server_tls = ssl;
  return s;
}

VN_API int64_t vn_http1_stream_read_head(vn_http1_stream* s, char* buf, int64_t cap, int64_t body_limit,
                                         int64_t timeout_ms) {
  if (s == nullptr || buf == nullptr || cap < 5 || cap > kHttp1HeadTextMax + 1 || body_limit < 0 ||
      bad_timeout(timeout_ms))
    return -1;
  int64_t deadline = deadline_of(timeout_ms);
  int64_t rc = enter(s);
  if (rc != 0) return rc;
  // A misplaced call consumes nothing, so the stream stays usable; failures after this point have
  // taken bytes and break it.
  if (s->head_read) return leave(s, -1, false);
  byte_source src{s, deadline};
  vn_http1_reader r{read_byte, &src};
  int64_t n = vn_http1_read_head_bytes(&r, buf, cap);
  if (n < 0) return leave(s, n, true);
  vn_http1_framing f{};
  if (!vn_http1_parse_head(buf, s->head_exchange, s->accept_http10, &f, nullptr)) return leave(s, -3, true);
  // A request is accepted only while no role is set, a response only on a stream that has sent a
  // request.
  if (f.is_request ? s->role != 0 : s->role != 1) return leave(s, -3, true);
  if (f.is_request) {
    s->head_exchange = f.head_request;
    s->role = -1;
  }
  // The framing's length, not the field's: a HEAD answer or a 304 carries
  // the size of a body it does not have.
  if (f.mode == 0 && f.length > body_limit) return leave(s, -5, true);
  // A 1xx head leaves head_read unset, so the caller reads again until the final head arrives.
  if (!f.interim) {
    s->in = f;
    if (f.mode == 1) s->in.length = 0;
    s->budget = body_limit;
    s->head_read = true;
  }
  return leave(s, n, false);
}

VN_API int64_t vn_http1_stream_read(vn_http1_stream* s, void* buf, int64_t cap, int64_t timeout_ms) {
  if (s == nullptr || buf == nullptr || cap < 1 || cap > kBodyIoMax || bad_timeout(timeout_ms)) return -1;
  int64_t deadline = deadline_of(timeout_ms);
  int64_t rc = enter(s);
  if (rc != 0) return rc;
  if (!s->head_read) return leave(s, -1, false);
  return leave_io(s, read_body(s, buf, cap, deadline));
}

VN_API int64_t vn_http1_stream_write_head(vn_http1_stream* s, const char* head, int64_t timeout_ms) {
  if (head == nullptr || bad_timeout(timeout_ms)) return -1;
  if (strnlen(head, kHttp1HeadTextMax + 1) > static_cast<size_t>(kHttp1HeadTextMax)) return -5;
  int64_t deadline = deadline_of(timeout_ms);
  int64_t rc = enter(s);
  if (rc != 0) return rc;
  if (s->head_written) return leave(s, -1, false);
  vn_http1_framing f{};
  // The caller's head passes the same parser as a received one. Up to the write below nothing has
  // been sent, so a refusal does not break the stream.
  if (!vn_http1_parse_head(head, s->head_exchange, false, &f, nullptr)) return leave(s, -3, false);
  // A body that ends with the connection cannot be told from a truncated
  // one once TLS closes without notice.
  if (f.mode == 2 && over_tls(s)) return leave(s, -3, false);
  // The mirror of the check in read_head: a response may be written only after a request was read.
  if (f.is_request ? s->role != 0 : s->role != -1) return leave(s, -3, false);
  if (f.is_request) {
    s->head_exchange = f.head_request;
    s->role = 1;
  }
  rc = write_all(s, head, static_cast<int64_t>(strlen(head)), deadline);
  if (rc < 0) return leave(s, rc, true);
  if (!f.interim) {
    s->out = f;
    s->head_written = true;
  }
  return leave(s, 0, false);
}

VN_API int64_t vn_http1_stream_write(vn_http1_stream* s, const void* data, int64_t len, int64_t timeout_ms) {
  // A length of 0 is refused; sent as a chunk it would mark the end of the body.
  if (s == nullptr || data == nullptr || len < 1 || len > kBodyIoMax || bad_timeout(timeout_ms)) return -1;
  int64_t deadline = deadline_of(timeout_ms);
  int64_t rc = enter(s);
  if (rc != 0) return rc;
  if (!s->head_written || s->out_finished) return leave(s, -1, false);
  vn_http1_framing& f = s->out;
  // Nothing is sent when the data exceeds the remaining length. After a head whose framing has
  // length 0, such as a HEAD answer, any body write ends here.
  if (f.mode == 0 && len > f.length) return leave(s, -5, false);
  if (f.mode == 1) {
    // Size line, data and CRLF in one transport write: one system call,
    // one TLS record.
    if (s->chunk_frame == nullptr) s->chunk_frame = static_cast<char*>(malloc(kBodyIoMax + kChunkFrameMax));
    if (s->chunk_frame == nullptr) return leave(s, -1, false);
    // For 4096 bytes this writes "1000\r\n", so head is 6 and the frame is 6 + 4096 + 2 = 4104
    // bytes. The data then overwrites the terminating zero.
    int head = snprintf(s->chunk_frame, kChunkFrameMax, "%llx\r\n", static_cast<unsigned long long>(len));
    memcpy(s->chunk_frame + head, data, static_cast<size_t>(len));
    memcpy(s->chunk_frame + head + len, "\r\n", 2);
    rc = write_all(s, s->chunk_frame, head + len + 2, deadline);
  } else {
    rc = write_all(s, data, len, deadline);
  }
  if (rc < 0) return leave(s, rc, true);
  if (f.mode == 0) f.length -= len;
  return leave(s, len, false);
}

VN_API int64_t vn_http1_stream_finish(vn_http1_stream* s, int64_t timeout_ms) {
  if (bad_timeout(timeout_ms)) return -1;
  int64_t deadline = deadline_of(timeout_ms);
  int64_t rc = enter(s);
  if (rc != 0) return rc;
  if (!s->head_written || s->out_finished) return leave(s, -1, false);
  // The stream is not broken, so the caller can still write the missing bytes and finish again.
  if (s->out.mode == 0 && s->out.length > 0) return leave(s, -4, false);
  if (s->out.mode == 1) rc = write_all(s, "0\r\n\r\n", 5, deadline);
  // Acting on the bare socket is enough, since write_head refuses mode 2 over TLS. Only the
  // sending side closes; the peer can still be read.
  if (s->out.mode == 2) rc = vnp_sock_shutdown(s->socket, 1) == 0 ? 0 : -1;
  if (rc < 0) return leave(s, rc, true);
  s->out_finished = true;
  return leave(s, 0, false);
}

VN_API int64_t vn_http1_stream_close(vn_http1_stream* s) {
  if (s == nullptr) return -1;
  uint32_t cur = s->state.load(std::memory_order_acquire);
  do {
    // Unlike enter, this ignores the broken flag and cancellation, so a failed stream can still be
    // freed. Busy stays set, and the pointer is dead after a result other than -8.
    if (cur & kBusy) return -8;
  } while (!s->state.compare_exchange_weak(cur, cur | kBusy, std::memory_order_acquire));
  int64_t rc;
  if (s->server_tls != nullptr) {
    const vn_openssl_api* api = vn_tls_openssl_load();
    // OpenSSL keeps its error queue per thread, so entries left by other work are dropped first.
    // All of this precedes closing the socket, which the close notification still needs.
    api->ERR_clear_error();
    api->SSL_shutdown(s->server_tls);  // a close notification, not awaited
    api->SSL_free(s->server_tls);
  }
  if (s->client_tls != 0)
    rc = vn_tls_close(s->client_tls);  // closes its socket too
  else
    rc = s->socket == -1 ? -1 : vn_net_close_socket(s->socket);
  free(s->chunk_frame);
  delete s;
  return rc;
}
