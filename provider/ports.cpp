// Binding a listener's TCP and UDP sockets to one port number.
#include <cstdio>

#include "velthttp.h"

namespace {
constexpr int32_t kMaxAddresses = 16;
constexpr int kTries = 32;  // a system-chosen TCP port may be taken for UDP: choose again
}  // namespace

int32_t vh_open_ports(vh_listener* l, const vh_listener_options* options) {
  const bool want_tcp = (l->protocols & (VH_TLS | VH_CLEARTEXT)) != 0;
  const bool want_udp = (l->protocols & VH_QUIC) != 0;
  const char* host = options->host != nullptr && options->host[0] != '\0' ? options->host : "127.0.0.1";
  char port[8];
  snprintf(port, sizeof port, "%u", static_cast<unsigned>(options->port));
  vh_address addresses[kMaxAddresses];
  const int32_t count = vh_resolve(host, port, addresses, kMaxAddresses);
  for (int32_t i = 0; i < count; i++) {
    for (int attempt = 0; attempt < kTries; attempt++) {
      // When both protocols are wanted, even attempts bind TCP first and odd ones UDP, so a port
      // crowded on one side is not retried from that side alone.
      int32_t first = want_udp && (!want_tcp || (attempt & 1)) ? VH_SOCK_UDP : VH_SOCK_TCP;
      vh_address bound = addresses[i];
      int64_t a = vh_bind(&bound, first);
      int64_t b = -1;
      // The bound address is read back because port 0 becomes a real number only at the bind; the
      // second socket then asks for that same number.
      bool ok = a >= 0 && vh_local_address(a, &bound);
      if (ok && want_tcp && want_udp) {
        b = vh_bind(&bound, first == VH_SOCK_TCP ? VH_SOCK_UDP : VH_SOCK_TCP);
        ok = b >= 0;
      }
      if (ok) {
        // With one protocol wanted, b is still -1, which marks the other socket as absent.
        l->tcp_socket = first == VH_SOCK_TCP ? a : b;
        l->udp_socket = first == VH_SOCK_UDP ? a : b;
        l->port = vh_address_port(&bound);
        return 1;
      }
      vh_close_socket(a);
      vh_close_socket(b);
      // Trying again helps only when the system picks the port for a pair; otherwise the next
      // address is tried.
      if (!(want_tcp && want_udp && options->port == 0)) break;
    }
  }
  return 0;
}
