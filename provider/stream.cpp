// Streamed replies: one chunk at a time handed to the worker, at the pace at
// which the peer takes the data.
#include <cstdlib>
#include <cstring>

#include "velthttp.h"

namespace {
// The stream of a request that may still be written, or null.
vh_stream* writable_stream(vh_request* r) {
  if (r == nullptr || r->reply.stream == nullptr || r->gone || r->listener->stopping) return nullptr;
  vh_stream* s = r->reply.stream;
  return s->aborted || s->finished ? nullptr : s;
}
}  // namespace

// A length of -1 leaves the total open; 0 or more declares it, and later writes and the finish are
// held to it. The body itself arrives afterwards through vnh_stream_write.
int64_t vnh_stream_begin(vh_request* request, int64_t status, const char* header_text, int64_t length) {
  // Replies with status 204, 205 or 304, and replies to HEAD, carry no body, so there is nothing
  // to stream.
  if (request == nullptr || status < 200 || status > 599 || status == 204 || status == 205 || status == 304 ||
      length < -1 || strcmp(request->method, "HEAD") == 0)
    return -1;
  auto* s = static_cast<vh_stream*>(calloc(1, sizeof(vh_stream)));
  if (s == nullptr) return -1;
  s->socket = vh_notification();
  if (s->socket < 0) {
    free(s);
    return -1;
  }
  s->declared = length >= 0;
  vh_reply reply{};
  reply.stream = s;
  reply.body_length = length >= 0 ? static_cast<uint64_t>(length) : 0;
  // The stream now belongs to the reply, which vh_send_reply frees when it refuses with -1.
  return vh_send_reply(request, status, header_text, &reply);
}

int64_t vnh_stream_write(vh_request* request, const void* bytes, int64_t length) {
  if (request == nullptr || bytes == nullptr || length < 1 || length > kChunk) return -1;
  vh_listener* l = request->listener;
  bool wake;
  {
    vnp_lock_guard g(&l->lock);
    vh_stream* s = writable_stream(request);
    if (s == nullptr) return -1;
    const uint64_t n = static_cast<uint64_t>(length);
    // The first test keeps total + n from wrapping in the second. With 10 bytes declared and 8
    // written, a chunk of 3 gives -5 and copies nothing.
    if (s->total > static_cast<uint64_t>(INT64_MAX) - n || (s->declared && s->total + n > request->reply.body_length))
      return -5;
    // There is one chunk buffer, and HTTP/3 may still need its bytes until they are acknowledged.
    // Old signals are drained before the wait is noted, so that the next one means a change.
    if (s->pending != 0 || s->awaiting != 0) {
      vh_drain(s->socket);
      s->writer_waiting = 1;
      return -11;
    }
    memcpy(s->chunk, bytes, n);
    s->read_offset = 0;
    s->pending = n;
    s->total += n;
    wake = vh_wake_later(l);
  }
  // The request holds the listener: it outlives the lock.
  if (wake) vh_wake_send(l);
  return length;
}

int64_t vnh_stream_socket(vh_request* request) {
  return request != nullptr && request->reply.stream != nullptr ? request->reply.stream->socket : -1;
}

int64_t vnh_stream_finish(vh_request* request) {
  if (request == nullptr) return -1;
  vh_listener* l = request->listener;
  vnp_lock_guard g(&l->lock);
  vh_stream* s = writable_stream(request);
  if (s == nullptr) return -1;
  // A short body, say 8 of 10 declared bytes, gives -4 and leaves the stream open for the rest.
  if (s->declared && s->total != request->reply.body_length) return -4;
  s->finished = 1;
  vh_wake(l);
  return 0;
}

int64_t vnh_stream_abort(vh_request* request) {
  if (request == nullptr) return -1;
  vh_listener* l = request->listener;
  vnp_lock_guard g(&l->lock);
  // Not writable_stream: a finished stream can still be aborted, and a repeated abort returns 0
  // too.
  vh_stream* s = request->reply.stream;
  if (s == nullptr || request->gone || l->stopping) return -1;
  s->aborted = 1;
  // Wakes a writer waiting after -11; its next write then gets -1.
  vh_signal(s->socket);
  vh_wake(l);
  return 0;
}
