// The kernel's random generator, and libcrypto's digests bound by name at
// the first use.
#include "platform/crypto.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <climits>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/dl.h"

// The functions of libcrypto used here.  Each pointer takes its type from
// OpenSSL's own declaration, so a mismatch fails to build instead of at run
// time.
#define VNP_LIBCRYPTO_ENTRIES(X) \
  X(OPENSSL_init_crypto)         \
  X(EVP_sha1)                    \
  X(EVP_sha256)                  \
  X(EVP_Digest)                  \
  X(HMAC)                        \
  X(PKCS5_PBKDF2_HMAC)

namespace {

// Debian's soname: the system's copy, found by the loader's usual search.
constexpr char kLibcrypto[] = "libcrypto.so.3";

struct libcrypto_api {
#define VNP_FIELD(name) decltype(&::name) name;
  VNP_LIBCRYPTO_ENTRIES(VNP_FIELD)
#undef VNP_FIELD
};

constinit vnp_library_once g_library{};
constinit libcrypto_api g_api{};  // filled before the one-time rule reports ready

void* load_libcrypto(void*) {
#define VNP_SLOT(name) VNP_SYMBOL_SLOT(g_api, name)
  const vnp_symbol_slot slots[] = {{kLibcrypto, nullptr}, VNP_LIBCRYPTO_ENTRIES(VNP_SLOT)};
#undef VNP_SLOT
  void* handle[1] = {};
  if (!vnp_library_bind(slots, handle)) return nullptr;
  // Without OPENSSL_INIT_NO_ATEXIT, OpenSSL frees its state from an atexit
  // handler, and exit may run while a worker is still inside OpenSSL.  Only
  // the first initialisation decides, so it happens here, before any other.
  g_api.OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return handle[0];
}

const libcrypto_api* libcrypto() {
  return vnp_library_load_once(&g_library, load_libcrypto, nullptr) ? &g_api : nullptr;
}

// One digest of `size` bytes; `kind` names the algorithm's entry.
bool digest(const EVP_MD* (*libcrypto_api::*kind)(), const void* data, size_t len, uint8_t* out, unsigned int size) {
  const libcrypto_api* c = libcrypto();
  if (!c) return false;
  unsigned int written = 0;
  return c->EVP_Digest(data, len, out, &written, (c->*kind)(), nullptr) == 1 && written == size;
}

}  // namespace

bool vnp_libcrypto_load() { return libcrypto() != nullptr; }

bool vnp_random_bytes(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len > 0) {
    // Large requests come back in parts; a signal may cut one short.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool vnp_sha1(const void* data, size_t len, uint8_t out[kSha1Size]) {
  return digest(&libcrypto_api::EVP_sha1, data, len, out, kSha1Size);
}

bool vnp_sha256(const void* data, size_t len, uint8_t out[kSha256Size]) {
  return digest(&libcrypto_api::EVP_sha256, data, len, out, kSha256Size);
}

bool vnp_hmac_sha1(const void* key, size_t key_len, const void* data, size_t len, uint8_t out[kSha1Size]) {
  const libcrypto_api* c = libcrypto();
  if (!c || key_len > INT_MAX) return false;
  unsigned int written = 0;
  return c->HMAC(c->EVP_sha1(), key, static_cast<int>(key_len), static_cast<const unsigned char*>(data), len, out,
                 &written) != nullptr &&
         written == kSha1Size;
}

bool vnp_pbkdf2_sha256(const void* password, size_t password_len, const void* salt, size_t salt_len,
                       uint32_t iterations, uint8_t* out, size_t out_len) {
  const libcrypto_api* c = libcrypto();
  if (!c || password_len > INT_MAX || salt_len > INT_MAX || iterations == 0 || iterations > INT_MAX ||
      out_len > INT_MAX)
    return false;
  return c->PKCS5_PBKDF2_HMAC(static_cast<const char*>(password), static_cast<int>(password_len),
                              static_cast<const unsigned char*>(salt), static_cast<int>(salt_len),
                              static_cast<int>(iterations), c->EVP_sha256(), static_cast<int>(out_len), out) == 1;
}

void vnp_wipe(void* p, size_t len) { explicit_bzero(p, len); }

bool vnp_equal_constant_time(const void* a, const void* b, size_t len) {
  // Volatile reads: the compiler may neither stop at the first difference
  // nor replace the loop with memcmp.
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < len; i++) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
  return diff == 0;
}
