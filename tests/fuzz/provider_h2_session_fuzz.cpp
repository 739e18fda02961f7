// Raw bytes after the client preface into a server connection with the
// provider's callbacks, over a socket pair: every request that comes out is
// answered (memory, stream or 503) and released, so intake, replies and
// the data sources all run.  The first byte picks the listener mode.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/poll.h"
#include "provider_fuzz.h"

namespace {

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  vh_listener* l = provider_fuzz::listener(data[0] % 3, VH_CLEARTEXT);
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
    l->turn_tick = vnp_tick_ms();  // and its turn
    const bool keep = vh_h2_step(p, false, scratch) != 0;
    provider_fuzz::answer_ready(l);
    while (read(sv[1], sink, sizeof sink) > 0) {
    }
    if (!keep) break;
  }
  vh_peer_free(p);
  close(sv[1]);
  provider_fuzz::close_listener(l);
  return 0;
}
