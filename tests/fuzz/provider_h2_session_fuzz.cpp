// Raw bytes after the client preface into a server connection with the
// provider's callbacks, over a socket pair: every request that comes out is
// answered (memory, stream or 503) and released, so intake, replies and
// the data sources all run.  The first byte picks the listener mode.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/poll.h"
#include "velthttp.h"

namespace {

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto* l = static_cast<vh_listener*>(calloc(1, sizeof(vh_listener)));
  l->references = 1;
  l->mode = data[0] % 3;
  l->protocols = VH_CLEARTEXT;
  l->timeout_ms = 60000;
  l->body_limit = 4096;
  l->tcp_socket = l->udp_socket = -1;
  l->ready_socket = vh_notification();
  l->wake_socket = vh_notification();
  auto* p = static_cast<vh_peer*>(calloc(1, sizeof(vh_peer)));
  p->listener = l;
  p->socket = sv[0];
  p->protocol = 2;
  l->peers = p;
  l->connections = 1;
  ssize_t w = write(sv[1], kPreface, sizeof kPreface - 1);
  w = write(sv[1], data + 1, size - 1);
  (void)w;
  unsigned char scratch[kChunk];
  char sink[65536];
  for (int turn = 0; turn < 8; turn++) {
    p->ready = VNP_POLL_READ;  // as the worker's wait would report
    const bool keep = vh_h2_step(p, false, scratch) != 0;
    answer_ready(l);
    while (read(sv[1], sink, sizeof sink) > 0) {
    }
    if (!keep) break;
  }
  vh_peer_free(p);
  l->peers = nullptr;
  vh_request* left = l->ready_head;
  l->ready_head = l->ready_tail = nullptr;
  while (left != nullptr) {
    vh_request* next = left->queue_next;
    vh_request_unref(left);
    left = next;
  }
  close(sv[1]);
  vh_close_socket(l->ready_socket);
  vh_close_socket(l->wake_socket);
  vh_listener_unref(l);
  return 0;
}
