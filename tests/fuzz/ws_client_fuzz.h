// What the provider WebSocket client's targets share: a key and a
// self-signed certificate for localhost made once (PEM files the client
// trusts and the server loads, removed at exit), the input cut into
// length-prefixed pieces, and the client's step checked against its
// contract.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <string>

#include "ws_client.h"

namespace ws_client_fuzz {

struct Files {
  std::string dir, chain, key;
};

inline Files& files() {
  static Files f;
  return f;
}

inline void remove_files() {
  unlink(files().chain.c_str());
  unlink(files().key.c_str());
  rmdir(files().dir.c_str());
}

inline bool write_datum(const std::string& path, const gnutls_datum_t& d) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(d.data, 1, d.size, f) == d.size;
  return fclose(f) == 0 && ok;
}

// A P-256 key and a certificate for localhost that it signs itself.
inline void make_credentials() {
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
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET) == 0 &&
      gnutls_x509_crt_set_basic_constraints(crt, 1, -1) == 0 &&
      gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) == 0 &&
      gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem) == 0 &&
      gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &crt_pem) == 0;
  char dir[] = "/tmp/vn-ws-fuzz-XXXXXX";
  ok = ok && mkdtemp(dir) != nullptr;
  Files& f = files();
  f.dir = dir;
  f.chain = f.dir + "/chain.pem";
  f.key = f.dir + "/key.pem";
  ok = ok && write_datum(f.chain, crt_pem) && write_datum(f.key, key_pem);
  gnutls_free(key_pem.data);
  gnutls_free(crt_pem.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  atexit(remove_files);
  if (!ok) abort();
}

// The client's options: a subprotocol offered or not, the certificate trusted.
inline vh_ws_client_options options(int32_t protocol, bool subprotocol) {
  vh_ws_client_options o{};
  o.host = "localhost";
  o.authority = "localhost";
  o.path = "/chat";
  o.origin = "https://localhost";
  o.subprotocol = subprotocol ? "chat" : nullptr;
  o.ca_file = files().chain.c_str();
  o.protocol = protocol;
  return o;
}

// The input as pieces: a two-byte length, then that many bytes (fewer at the end).
struct Pieces {
  const uint8_t* data;
  size_t size;
  bool next(const uint8_t** piece, size_t* length) {
    if (size < 2) return false;
    size_t n = (size_t{data[0]} << 8) | data[1];
    data += 2;
    size -= 2;
    if (n > size) n = size;
    *piece = data;
    *length = n;
    data += n;
    size -= n;
    return true;
  }
};

// A client and its step, checked: every result is one of the step's, a
// read fills no more than asked, and a failure is final.
struct Client {
  vh_ws_client* c = nullptr;
  int64_t failed = 0;
  bool established = false, ended = false;

  int64_t step(int64_t operation) {
    static char buffer[4096];
    int32_t io[2];
    const bool moves = operation == VH_WS_READ || operation == VH_WS_WRITE;
    const int64_t length = operation == VH_WS_WRITE ? 7 : sizeof buffer;
    const int64_t r = vnh_ws_client_step(c, operation, moves ? buffer : nullptr, moves ? length : 0, io);
    if (failed != 0 && r != failed) abort();
    if (r == -11) {
      if (io[0] < 0 || io[0] > 3 || io[1] < -1) abort();
    } else if (r < 0) {
      if (r != -12 && r != -13 && r != -14) abort();
      failed = r;
    } else if (r > 0 && (!moves || r > length)) {
      abort();
    }
    if (operation == VH_WS_HANDSHAKE && r == 0) established = true;
    if (operation == VH_WS_READ && r == 0) ended = true;
    return r;
  }

  // The next thing a program would do: finish the handshake, then read
  // until the end, and say goodbye once.
  int64_t turn(bool* wrote) {
    if (failed != 0) return failed;
    if (!established) return step(VH_WS_HANDSHAKE);
    if (!*wrote) {
      *wrote = true;
      return step(VH_WS_WRITE);
    }
    if (!ended) return step(VH_WS_READ);
    return step(VH_WS_FINISH);
  }
};

}  // namespace ws_client_fuzz
