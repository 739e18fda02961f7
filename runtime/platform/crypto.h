// Random bytes, digests, HMAC and password-based key derivation.
//
// Random bytes come from the kernel's generator; the digests from OpenSSL's
// libcrypto, opened by its soname at the first digest, so that a program
// that never hashes never pays for loading it.  Without libcrypto every
// digest call fails; random bytes still work.  A failure is always a
// failure, never a weaker fallback.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSha1Size = 20;
constexpr size_t kSha256Size = 32;

// Loads libcrypto (once per process, with OpenSSL's exit-time cleanup
// turned off); false when it is missing.  libssl binds to this copy.
bool vnp_libcrypto_load();

// Fills `out` from the kernel's generator; false when it cannot.
bool vnp_random_bytes(void* out, size_t len);

bool vnp_sha1(const void* data, size_t len, uint8_t out[kSha1Size]);
bool vnp_sha256(const void* data, size_t len, uint8_t out[kSha256Size]);
bool vnp_hmac_sha1(const void* key, size_t key_len, const void* data, size_t len, uint8_t out[kSha1Size]);
// PBKDF2 with HMAC-SHA256 into out_len bytes.
bool vnp_pbkdf2_sha256(const void* password, size_t password_len, const void* salt, size_t salt_len,
                       uint32_t iterations, uint8_t* out, size_t out_len);

// Overwrites with zeros in a way the compiler cannot drop as a dead store.
void vnp_wipe(void* p, size_t len);
// Whether the two ranges hold the same bytes, in a time that depends only on
// len (no early exit at the first difference).
bool vnp_equal_constant_time(const void* a, const void* b, size_t len);
