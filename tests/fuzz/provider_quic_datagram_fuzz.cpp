// Datagrams into the QUIC listener's demultiplexer: each piece of the input
// is one datagram from one of two peer addresses, handed to its connection
// by connection ID or starting a new one (a client's Initial), with the
// room for new connections chosen by the input.  The server's credentials
// are a key and a self-signed certificate made once.
#include <netinet/in.h>

#include <cstdlib>

#include "fuzz_credentials.h"
#include "quic/quic.h"

namespace {

gnutls_certificate_credentials_st* g_credentials = nullptr;
int64_t g_socket = -1;

vh_address peer_address(uint16_t port) {
  vh_address a{};
  auto* in = reinterpret_cast<sockaddr_in*>(a.bytes);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof(sockaddr_in);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vh_address a;
  if (vh_resolve("127.0.0.1", "0", &a, 1) == 1) g_socket = vh_bind(&a, VH_SOCK_UDP);
  const fuzz_credentials::Files& pki = fuzz_credentials::make();
  g_credentials = vq_credentials(pki.chain.c_str(), pki.key.c_str());
  if (g_socket < 0 || g_credentials == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  vq_server* server = vq_server_new(g_socket, g_credentials);
  if (server == nullptr) return 0;
  const int32_t room = data[0] % 3;
  // Replies go to the discard port, on this machine only.
  const vh_address peers[2] = {peer_address(9), peer_address(19)};
  // Pieces: a two-byte length whose top bit picks the peer, then the datagram.
  for (size_t at = 1; at + 2 <= size;) {
    const size_t word = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    size_t length = word & 0x7fff;
    at += 2;
    if (length > size - at) length = size - at;
    vq_server_dispatch(server, data + at, length, &peers[word >> 15], room);
    at += length;
    while (vq_conn* c = vq_server_accept(server)) {
      vq_conn_process(c);
      vq_conn_free(c);
    }
  }
  vq_server_free(server);
  return 0;
}
