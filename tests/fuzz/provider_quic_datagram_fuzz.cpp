// Datagrams into the QUIC listener's demultiplexer: each piece of the input
// is one datagram from one of two peer addresses, handed to its connection
// by connection ID or starting a new one (a client's Initial), with the
// room for new connections chosen by the input.  The server's credentials
// are a key and a self-signed certificate made once.
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <string>

#include "quic/quic.h"

namespace {

gnutls_certificate_credentials_st* g_credentials = nullptr;
int64_t g_socket = -1;

bool write_datum(const char* path, const gnutls_datum_t& d) {
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(d.data, 1, d.size, f) == d.size;
  return fclose(f) == 0 && ok;
}

// A P-256 key and a certificate for localhost that it signs itself.
bool make_credentials() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_datum_t key_pem{}, crt_pem{};
  bool ok =
      gnutls_x509_privkey_init(&key) == 0 && gnutls_x509_crt_init(&crt) == 0 &&
      gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) == 0 &&
      gnutls_x509_crt_set_key(crt, key) == 0 && gnutls_x509_crt_set_version(crt, 3) == 0 &&
      gnutls_x509_crt_set_serial(crt, "\x01", 1) == 0 &&
      gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600) == 0 &&
      gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 86400 * 365) == 0 &&
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9) == 0 &&
      gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) == 0 &&
      gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem) == 0 &&
      gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &crt_pem) == 0;
  char dir[] = "/tmp/vn-quic-fuzz-XXXXXX";
  ok = ok && mkdtemp(dir) != nullptr;
  const std::string chain = std::string(dir) + "/chain.pem", private_key = std::string(dir) + "/key.pem";
  ok = ok && write_datum(chain.c_str(), crt_pem) && write_datum(private_key.c_str(), key_pem);
  if (ok) g_credentials = vq_credentials(chain.c_str(), private_key.c_str());
  unlink(chain.c_str());
  unlink(private_key.c_str());
  rmdir(dir);
  gnutls_free(key_pem.data);
  gnutls_free(crt_pem.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return g_credentials != nullptr;
}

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
  if (g_socket < 0 || !make_credentials()) abort();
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
