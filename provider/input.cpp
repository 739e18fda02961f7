// Request bodies read piecewise: the window the worker fills and the
// flow-control credit that reading returns to the peer.
#include <cstring>

#include "velthttp.h"

int64_t vnh_input_socket(vh_request* request) {
  return request != nullptr && request->input != nullptr ? request->input->socket : -1;
}

int64_t vnh_input_read(vh_request* request, void* buffer, int64_t length) {
  if (request == nullptr || buffer == nullptr || length < 1 || length > kChunk || request->input == nullptr) return -1;
  vh_listener* l = request->listener;
  uint64_t n;
  bool wake;
  {
    vnp_lock_guard g(&l->lock);
    vh_input* in = request->input;
    vh_block* w = &request->body;
    if (in->aborted) return -125;
    // A failure outranks bytes still unread: the body is not what was declared.
    if (in->error != 0) return in->error;
    const bool live = !request->gone && !l->stopping;
    if (w->length == in->read_position) {
      if (in->end) return 0;
      if (!live) return -1;
      vh_drain(in->socket);
      in->reader_waiting = 1;
      return -11;
    }
    n = w->length - in->read_position;
    if (n > static_cast<uint64_t>(length)) n = static_cast<uint64_t>(length);
    memcpy(buffer, w->data + in->read_position, n);
    in->read_position += n;
    if (in->read_position == w->length) w->length = in->read_position = 0;
    if (request->protocol == 2 && !in->stream_closed) in->credit_owed += n;
    wake = live && vh_wake_later(l);
  }
  // The request holds the listener: it outlives the lock.
  if (wake) vh_wake_send(l);
  return static_cast<int64_t>(n);
}

int64_t vnh_input_abort(vh_request* request) {
  if (request == nullptr || request->input == nullptr) return -1;
  vh_listener* l = request->listener;
  vnp_lock_guard g(&l->lock);
  if (request->gone || l->stopping) return -1;
  request->input->aborted = 1;
  vh_signal(request->input->socket);
  vh_wake(l);
  return 0;
}
