/* vnrt/net.h — vn_net_, vn_tls_, vn_http1_stream_, vn_http_, vn_ws_ and vn_security_: sockets, TLS, HTTP, WebSocket. */
#ifndef VNRT_NET_H
#define VNRT_NET_H

#include "api.h"

VN_BEGIN_DECLS

/* ---- Interface sampling ---------------------------------------------------- */

/* One sample of the interface that carries the default route. */
typedef struct vn_net_interface_stats {
  uint64_t identity;        /* stays the same while it is the same interface; never 0 */
  uint64_t received_octets; /* cumulative */
  uint64_t sent_octets;     /* cumulative */
} vn_net_interface_stats;

/* Samples the interface that carries the default route (without one: the
 * up, non-loopback hardware interface with the lowest index) and writes its
 * name (alias, else kernel name) as UTF-8 into name.  1 with the record and
 * name written; 0 when no interface qualifies (name empty, record untouched);
 * -1 for a null record or buffer or a capacity outside 1..2147483647 (nothing
 * written), or when the table cannot be read, a counter is above INT64_MAX
 * or the name does not fit (name empty, record untouched). */
VN_API int64_t vn_net_interface_sample(vn_net_interface_stats *stats, char *name, int64_t capacity);

/* ---- Passwords, tokens and one-time codes ---------------------------------- */

/* Every text returned is new memory, released with vn_native_free.  Nothing
 * says why a call failed. */

/* "pbkdf2-sha256$600000$" + 32 hex digits of random salt + "$" + 64 hex
 * digits of key (PBKDF2-HMAC-SHA256, 600,000 iterations), lower case, 118
 * characters.  Null for a null or empty password or one above 1024 bytes. */
VN_API char *vn_security_password_hash(const char *password);
/* 1 when the hash text has exactly that form and the password derives its
 * key; otherwise 0. */
VN_API int64_t vn_security_password_verify(const char *password, const char *hash);
/* 32 random bytes as 64 lower-case hex digits. */
VN_API char *vn_security_random_token(void);
/* SHA-256 of the token's 64 characters, as 64 lower-case hex digits; null
 * unless the token is exactly 64 lower-case hex digits. */
VN_API char *vn_security_token_hash(const char *token);
/* 20 random bytes in base32 (32 characters, no padding). */
VN_API char *vn_security_otp_secret(void);
/* The HOTP code (RFC 4226, HMAC-SHA1) of a base32 secret (16 to 320 bytes,
 * either case, at most 512 characters) for counter >= 0 with 6 to 8 digits;
 * for a time-based code the counter is Unix time / 30. */
VN_API char *vn_security_otp_hotp(const char *secret, int64_t counter, int64_t digits);
/* The counter within counter - window .. counter + window (window 0 to 10;
 * counters below 0 or above INT64_MAX are skipped) whose code equals `code`,
 * the highest when several do; -1 for none or a bad argument.  Refusing a
 * counter already used is the caller's duty. */
VN_API int64_t vn_security_otp_match(const char *secret, const char *code, int64_t counter, int64_t window,
                                     int64_t digits);
/* `digits` (1 to 128) uniformly random decimal digits. */
VN_API char *vn_security_otp_numeric(int64_t digits);
/* A random value 0 to 4294967295, or -1. */
VN_API int64_t vn_security_otp_random_u32(void);
/* "otpauth://totp/ISSUER:ACCOUNT?secret=SECRET&issuer=ISSUER&algorithm=SHA1&digits=6&period=30",
 * each value percent-encoded; account and issuer have 1 to 1024 bytes. */
VN_API char *vn_security_otp_uri(const char *secret, const char *account, const char *issuer);
/* The canonical path of root/relative when it exists and lies below the
 * canonical root with no component there that begins with "." (links, "."
 * and ".." resolved; `\` is a separator); the root itself for ".".  Null
 * otherwise, for a relative path that begins with a separator, and for texts
 * of 0 or more than 4096 bytes.
 * The check holds when it is made: the program opens the file later, by
 * name, so a link swapped in between is not caught.  Keep the public tree
 * out of reach of anyone who should not serve files from it. */
VN_API char *vn_security_public_path(const char *root, const char *relative);

/* ---- Constant stubs ------------------------------------------------------- */

/* 1, whatever the arguments (a caller may pass any). */
VN_API int64_t vn_net_sock_stream(void);

VN_END_DECLS

#endif /* VNRT_NET_H */
