// Handing requests to the application and taking them back: accept and free.
#include <cstring>

#include "velthttp.h"

namespace {
// The trailer block of a streamed request: the worker may still be growing
// the real one while the application reads the record.
const char kNoText[] = "";

const char* text_or_empty(const char* s) { return s != nullptr ? s : kNoText; }
}  // namespace

int64_t vnh_accept(vh_listener* listener, vn_http_listener_request* out) {
  if (listener == nullptr || out == nullptr) return -1;
  vh_request* skipped = nullptr;
  vh_request* taken = nullptr;
  {
    vnp_lock_guard g(&listener->lock);
    // The ready socket is emptied with the queue, and by an accept that
    // finds nothing while a signal is still out: the worker signals after
    // its lock, so a signal may land after the last request was taken, and
    // the socket must not stay readable for an empty queue.
    if (listener->ready_head == nullptr) vh_drain_ready_locked(listener);
    while (taken == nullptr && listener->ready_head != nullptr) {
      vh_request* r = listener->ready_head;
      listener->ready_head = r->queue_next;
      r->queue_next = nullptr;
      if (listener->ready_head == nullptr) {
        listener->ready_tail = nullptr;
        vh_drain_ready_locked(listener);
      }
      if (r->gone || r->reply.status != 0) {
        // Answered while it waited (408) or its stream is gone: released
        // after the lock, which the release takes itself.
        r->queue_next = skipped;
        skipped = r;
      } else {
        taken = r;
      }
    }
  }
  while (skipped != nullptr) {
    vh_request* next = skipped->queue_next;
    vh_request_hand_back(skipped);
    skipped = next;
  }
  if (taken == nullptr) return 0;
  const bool streamed = taken->input != nullptr;
  out->request = taken;
  out->protocol = taken->protocol;
  out->method = taken->method;
  out->path = taken->path;
  out->authority = text_or_empty(taken->authority);
  out->header_block = text_or_empty(taken->headers.data);
  out->trailer_block = streamed ? kNoText : text_or_empty(taken->trailers.data);
  out->body = streamed || taken->body.length == 0 ? nullptr : taken->body.data;
  out->body_length = streamed ? -1 : static_cast<int64_t>(taken->body.length);
  return 1;
}

int64_t vnh_is_websocket(vh_request* request) { return request != nullptr && request->websocket ? 1 : 0; }

void vnh_request_free(vh_request* request) {
  if (request == nullptr) return;
  vh_listener* l = request->listener;
  bool destroy, free_listener, wake = false;
  {
    vnp_lock_guard g(&l->lock);
    const bool live = !request->gone && !l->stopping;
    vh_stream* s = request->reply.stream;
    if (request->reply.status == 0 && live) {
      request->reply.status = 503;
      wake = vh_wake_later(l);
    } else if (s != nullptr && !s->finished && live) {
      s->aborted = 1;
      vh_signal(s->socket);
      wake = vh_wake_later(l);
    }
    vh_input* in = request->input;
    if (in != nullptr && live) {
      in->app_finished = 1;
      // Unread bytes go back to the peer's windows.
      if (request->protocol == 2 && !in->stream_closed) in->credit_owed += request->body.length - in->read_position;
      request->body.length = 0;
      in->read_position = 0;
      wake = vh_wake_later(l) || wake;
    }
    destroy = vh_request_hand_back_locked(request, &free_listener);
  }
  if (wake) vh_wake_send(l);
  if (destroy) vh_request_destroy(request, free_listener);
}
