// The TLS client's handshake fed arbitrary server bytes over a socket
// pair, then the end of the stream: it must fail cleanly, never crash,
// hang or leak.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  for (size_t off = 0; off < size;) {
    ssize_t n = write(sv[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  vn_tls_policy policy{};
  policy.handshake_timeout_ms = 5000;
  vn_tls_session* s = vn_tls_session_start(sv[0], "localhost", &policy);
  if (s) {
    char buf[256];
    vn_tls_io(reinterpret_cast<intptr_t>(s), buf, sizeof(buf), 0);
    vn_tls_session_free(s);
  }
  close(sv[1]);
  return 0;
}
