// Raw stream bytes into an nghttp3 server connection with the provider's
// callbacks and no QUIC underneath: the client's control and QPACK streams
// and two request streams, in pieces the input chooses.  Every request that
// comes out is answered (memory, stream or 503) and released, and nghttp3's
// output is taken and acknowledged, so intake, replies and the read-data and
// acknowledgement callbacks all run.  The first byte picks the listener mode.
#include <cstdlib>
#include <nghttp3/nghttp3.h>

#include "velthttp.h"

namespace {

// Stream ids the pieces go to: control, QPACK encoder, QPACK decoder, and
// two requests.
const int64_t kStreams[] = {2, 6, 10, 0, 4};

void answer_ready(vh_listener* l) {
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

// Takes everything nghttp3 has to send, as a QUIC stream that takes it all.
bool drain_output(vh_peer* p) {
  for (int round = 0; round < 64; round++) {
    int64_t id = -1;
    int fin = 0;
    nghttp3_vec vec[8];
    nghttp3_ssize count = nghttp3_conn_writev_stream(p->h3, &id, &fin, vec, 8);
    if (count < 0) return false;
    if (id < 0) return true;
    size_t total = 0;
    for (nghttp3_ssize i = 0; i < count; i++) total += vec[i].len;
    if (nghttp3_conn_add_write_offset(p->h3, id, total) != 0 || nghttp3_conn_add_ack_offset(p->h3, id, total) != 0)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  auto* l = static_cast<vh_listener*>(calloc(1, sizeof(vh_listener)));
  l->references = 1;
  l->mode = data[0] % 3;
  l->protocols = VH_QUIC;
  l->timeout_ms = 60000;
  l->body_limit = 4096;
  l->tcp_socket = l->udp_socket = -1;
  l->ready_socket = vh_notification();
  l->wake_socket = vh_notification();
  auto* p = static_cast<vh_peer*>(calloc(1, sizeof(vh_peer)));
  p->listener = l;
  p->socket = -1;
  p->protocol = 3;
  l->peers = p;
  l->connections = 1;
  bool ok = vh_h3_new(p) && nghttp3_conn_bind_control_stream(p->h3, 3) == 0 &&
            nghttp3_conn_bind_qpack_streams(p->h3, 7, 11) == 0;
  if (ok) nghttp3_conn_set_max_client_streams_bidi(p->h3, 64);
  // Pieces: a selector byte (stream, and 0x80 for the end), a length byte, the bytes.
  for (size_t at = 1; ok && at + 2 <= size;) {
    const uint8_t selector = data[at];
    size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const int64_t id = kStreams[(selector & 0x7f) % 5];
    ok = nghttp3_conn_read_stream(p->h3, id, data + at, length, (selector & 0x80) != 0) >= 0;
    at += length;
    answer_ready(l);
    ok = ok && vh_h3_serve(p, false) >= 0 && drain_output(p);
  }
  while (p->requests != nullptr) vh_forget(p, p->requests->stream_id);
  nghttp3_conn_del(p->h3);
  free(p);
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
  return 0;
}
