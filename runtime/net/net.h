// What the files of networking share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/netlink.h"
#include "vnrt/net.h"

// The sample that an interface table gives, with the route's interface
// index (0 for none): what vn_net_interface_sample returns, from its step
// after the argument checks on.  `name` (cap >= 1) is emptied first; the
// record is written last and only on 1.
int64_t vn_interface_sample_rows(const vnp_link* rows, size_t count, uint32_t route_index,
                                 vn_net_interface_stats* stats, char* name, int64_t cap);

// ---- Passwords, tokens and one-time codes ----

constexpr size_t kOtpSecretMax = 320;  // bytes of the longest secret accepted (512 characters)
constexpr size_t kPasswordSaltSize = 16;
constexpr size_t kPasswordKeySize = 32;

// Lower-case hex of n bytes: 2n characters at out, no NUL.
void vn_hex_encode(const uint8_t* in, size_t n, char* out);
// Base32 of n bytes without padding at out, no NUL; the character count.
size_t vn_base32_encode(const uint8_t* in, size_t n, char* out);
// Decodes a one-time-code secret in base32: the byte count (16..320), or -1.
int64_t vn_base32_decode(const char* text, uint8_t out[kOtpSecretMax]);
// The HOTP code of `digits` (6..8) decimal digits with its NUL in out; 1,
// or 0 when the HMAC fails.
int vn_hotp_compute(const uint8_t* key, size_t key_len, uint64_t counter, int digits, char out[9]);
// Appends `text` percent-encoded at out (room for three bytes per byte);
// returns the new end.
char* vn_uri_encode_component(char* out, const char* text);
// The canonical absolute form of an existing path, `\` read as a separator,
// as new memory; null when it does not exist.
char* vn_final_path(const char* path);
// Salt and derived key of a stored password hash; false unless the text has
// exactly the stored form.
bool vn_password_hash_parse(const char* text, uint8_t salt[kPasswordSaltSize], uint8_t key[kPasswordKeySize]);
