// The TLS client engine: OpenSSL's libssl, opened by its soname at the
// first connect, driving one connection whose ciphertext goes in and out
// through memory buffers.  The caller moves those bytes over its own
// socket, so waits, deadlines and cancellation stay the caller's.
//
// Failures carry the platform's security status for the outcome (the
// VN_TLS_E_ values of vnrt/net.h), or -1 for a local failure.
#pragma once

#include <cstddef>
#include <cstdint>

struct vnp_tls_client;

// What a step needs next.  Values above 0 from a read or write are bytes.
enum : int64_t {
  VNP_TLS_DONE = 0,        // handshake complete
  VNP_TLS_WANT_READ = -1,  // more ciphertext must be fed in first
  VNP_TLS_CLOSED = -2,     // the peer sent its close notification
  VNP_TLS_FAILED = -3,     // the connection is unusable; *status says why
};

// A client for `host` (a DNS name is sent as server name and checked
// against the certificate; an IP literal is checked as an address and not
// sent), with TLS 1.3 only when min_version is 13, else TLS 1.2 and 1.3.
// Null when libssl is missing or out of memory.
vnp_tls_client* vnp_tls_client_new(const char* host, int32_t min_version);
void vnp_tls_client_free(vnp_tls_client* c);

// One handshake step: DONE, WANT_READ or FAILED.
int64_t vnp_tls_client_handshake(vnp_tls_client* c, int64_t* status);
// Plaintext: bytes (> 0), or WANT_READ, CLOSED, FAILED.  Handshake
// messages that follow it (session tickets, key updates) are neither data
// nor failure: they are taken in and the read goes on.
int64_t vnp_tls_client_read(vnp_tls_client* c, void* buf, size_t cap, int64_t* status);
// Encrypts all of len (at most one record's 16 KiB keeps the outbound
// buffer small): len, or WANT_READ, FAILED.
int64_t vnp_tls_client_write(vnp_tls_client* c, const void* buf, size_t len, int64_t* status);

// Ciphertext received from the peer; false when out of memory.
bool vnp_tls_client_feed(vnp_tls_client* c, const void* data, size_t len);
// Ciphertext to send: up to cap bytes moved out, 0 when none waits.
size_t vnp_tls_client_drain(vnp_tls_client* c, void* buf, size_t cap);

// SHA-256 of the server's leaf certificate (DER); false without one.
bool vnp_tls_client_leaf_sha256(vnp_tls_client* c, uint8_t out[32]);
