// What the provider's fuzz targets share: a listener record with its two
// notification sockets and no worker, and an application that answers
// every request it takes (memory, stream or 503) and releases it.
#pragma once

#include <cstdlib>

#include "velthttp.h"

namespace provider_fuzz {

inline vh_listener* listener(uint32_t mode, uint32_t protocols) {
  auto* l = static_cast<vh_listener*>(calloc(1, sizeof(vh_listener)));
  l->references = 1;
  l->mode = mode;
  l->protocols = protocols;
  l->timeout_ms = 60000;
  l->body_limit = 4096;
  l->tcp_socket = l->udp_socket = -1;
  l->ready_socket = vh_notification();
  l->wake_socket = vh_notification();
  return l;
}

inline void answer_ready(vh_listener* l) {
  vn_http_listener_request req;
  int n = 0;
  while (vnh_accept(l, &req) == 1) {
    auto* r = static_cast<vh_request*>(req.request);
    char buf[64];
    if (req.body_length < 0) vnh_input_read(r, buf, sizeof buf);
    switch (n++ % 3) {
      case 0: vnh_respond(r, 200, "x-a: b", "body", 4); break;
      case 1:
        if (vnh_stream_begin(r, 200, nullptr, -1) == 0) {
          vnh_stream_write(r, "chunk", 5);
          vnh_stream_finish(r);
        }
        break;
      default: break;  // 503 at release
    }
    vnh_request_free(r);
  }
}

// Releases what the queue still holds, the sockets and the record.
inline void close_listener(vh_listener* l) {
  l->peers = nullptr;
  vh_request* left = l->ready_head;
  l->ready_head = l->ready_tail = nullptr;
  while (left != nullptr) {
    vh_request* next = left->queue_next;
    vh_request_unref(left);
    left = next;
  }
  vh_close_socket(l->ready_socket);
  vh_close_socket(l->wake_socket);
  vh_listener_unref(l);
}

}  // namespace provider_fuzz
