// A key and a self-signed certificate for localhost, made once per fuzz
// process as PEM files (removed at exit), for the targets that run a TLS
// or QUIC peer.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <string>

namespace fuzz_credentials {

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

// A P-256 key and a certificate for localhost that it signs itself; aborts
// when they cannot be made.
inline const Files& make() {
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
  char dir[] = "/tmp/vn-fuzz-pki-XXXXXX";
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
  return f;
}

}  // namespace fuzz_credentials
