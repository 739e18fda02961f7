// Password hashes, bearer tokens, one-time codes and the check that keeps a
// requested path below a public root.
//
// Every buffer that held secret material (random bytes, decoded secrets,
// HMAC outputs, derived keys, codes) is wiped before the call returns, on
// the failure paths too.  Texts are counted with bounded scans, so a huge
// input costs no more than the longest one accepted.
#include <cstdlib>
#include <cstring>

#include "net/net.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "vnrt/core.h"

namespace {

// Stored password hashes: "pbkdf2-sha256$600000$" <salt hex> "$" <key hex>.
constexpr char kHashPrefix[] = "pbkdf2-sha256$600000$";
constexpr size_t kHashPrefixLen = sizeof kHashPrefix - 1;
constexpr size_t kHashSaltAt = kHashPrefixLen;
constexpr size_t kHashDollarAt = kHashSaltAt + 2 * kPasswordSaltSize;
constexpr size_t kHashKeyAt = kHashDollarAt + 1;
constexpr size_t kHashTextLen = kHashKeyAt + 2 * kPasswordKeySize;
constexpr uint32_t kIterations = 600000;
constexpr size_t kPasswordMax = 1024;

constexpr size_t kTokenBytes = 32;
constexpr size_t kTokenLen = 2 * kTokenBytes;
constexpr size_t kOtpSecretBytes = 20;  // 32 base32 characters, no padding
constexpr size_t kOtpSecretTextMax = 512;
constexpr int64_t kOtpSecretMinBytes = 16;
constexpr size_t kOtpCodeMax = 8;
constexpr int64_t kOtpWindowMax = 10;
constexpr int64_t kOtpNumericMax = 128;
constexpr size_t kUriFieldMax = 1024;
constexpr size_t kPathTextMax = 4096;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr uint32_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// A buffer that is wiped when it goes out of scope, whichever way the call
// leaves.
template <class T, size_t N>
struct wiped {
  T data[N];
  ~wiped() { vnp_wipe(data, sizeof data); }
};

bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// The length of `text` when it has lo..hi bytes, else 0; reads at most hi + 1.
size_t bounded_length(const char* text, size_t lo, size_t hi) {
  if (!text) return 0;
  size_t n = strnlen(text, hi + 1);
  return n >= lo && n <= hi ? n : 0;
}

char* new_text(size_t bytes) { return static_cast<char*>(vn_native_malloc(static_cast<int64_t>(bytes))); }

// Lower-case digits only: the stored forms are written that way, and a text
// in another case is another text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool hex_decode(const char* in, size_t bytes, uint8_t* out) {
  for (size_t i = 0; i < bytes; i++) {
    int hi = hex_value(in[2 * i]), lo = hex_value(in[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

char* append(char* out, const char* text) {
  size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

}  // namespace

void vn_hex_encode(const uint8_t* in, size_t n, char* out) {
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHexDigits[in[i] >> 4];
    out[2 * i + 1] = kHexDigits[in[i] & 15];
  }
}

size_t vn_base32_encode(const uint8_t* in, size_t n, char* out) {
  char* start = out;
  uint32_t bits = 0;  // the bits not yet written
  int held = 0;
  for (size_t i = 0; i < n; i++) {
    bits = bits << 8 | in[i];
    held += 8;
    for (; held >= 5; held -= 5) *out++ = kBase32Alphabet[bits >> (held - 5) & 31];
    bits &= (1u << held) - 1;
  }
  if (held > 0) *out++ = kBase32Alphabet[bits << (5 - held) & 31];
  return static_cast<size_t>(out - start);
}

// ---- Passwords ----

bool vn_password_hash_parse(const char* text, uint8_t salt[kPasswordSaltSize], uint8_t key[kPasswordKeySize]) {
  if (bounded_length(text, kHashTextLen, kHashTextLen) == 0) return false;
  // The iteration count is part of the prefix: only 600000 verifies.
  if (std::memcmp(text, kHashPrefix, kHashPrefixLen) != 0 || text[kHashDollarAt] != '$') return false;
  return hex_decode(text + kHashSaltAt, kPasswordSaltSize, salt) &&
         hex_decode(text + kHashKeyAt, kPasswordKeySize, key);
}

VN_API char* vn_security_password_hash(const char* password) {
  size_t n = bounded_length(password, 1, kPasswordMax);
  if (n == 0) return nullptr;
  wiped<uint8_t, kPasswordSaltSize> salt;
  wiped<uint8_t, kPasswordKeySize> key;
  if (!vnp_random_bytes(salt.data, sizeof salt.data) ||
      !vnp_pbkdf2_sha256(password, n, salt.data, sizeof salt.data, kIterations, key.data, sizeof key.data))
    return nullptr;
  char* out = new_text(kHashTextLen + 1);
  if (!out) return nullptr;
  std::memcpy(out, kHashPrefix, kHashPrefixLen);
  vn_hex_encode(salt.data, sizeof salt.data, out + kHashSaltAt);
  out[kHashDollarAt] = '$';
  vn_hex_encode(key.data, sizeof key.data, out + kHashKeyAt);
  out[kHashTextLen] = '\0';
  return out;
}

VN_API int64_t vn_security_password_verify(const char* password, const char* hash) {
  size_t n = bounded_length(password, 1, kPasswordMax);
  if (n == 0) return 0;
  wiped<uint8_t, kPasswordSaltSize> salt;
  wiped<uint8_t, kPasswordKeySize> stored, derived;
  if (!vn_password_hash_parse(hash, salt.data, stored.data)) return 0;
  if (!vnp_pbkdf2_sha256(password, n, salt.data, sizeof salt.data, kIterations, derived.data, sizeof derived.data))
    return 0;
  return vnp_equal_constant_time(derived.data, stored.data, sizeof derived.data) ? 1 : 0;
}

// ---- Tokens ----

VN_API char* vn_security_random_token() {
  wiped<uint8_t, kTokenBytes> bytes;
  if (!vnp_random_bytes(bytes.data, sizeof bytes.data)) return nullptr;
  char* out = new_text(kTokenLen + 1);
  if (!out) return nullptr;
  vn_hex_encode(bytes.data, sizeof bytes.data, out);
  out[kTokenLen] = '\0';
  return out;
}

// The digest is taken over the token's text, as stored and as sent.
VN_API char* vn_security_token_hash(const char* token) {
  if (bounded_length(token, kTokenLen, kTokenLen) == 0) return nullptr;
  for (size_t i = 0; i < kTokenLen; i++)
    if (hex_value(token[i]) < 0) return nullptr;
  wiped<uint8_t, kSha256Size> digest;
  if (!vnp_sha256(token, kTokenLen, digest.data)) return nullptr;
  char* out = new_text(2 * kSha256Size + 1);
  if (!out) return nullptr;
  vn_hex_encode(digest.data, sizeof digest.data, out);
  out[2 * kSha256Size] = '\0';
  return out;
}

// ---- One-time codes ----

int64_t vn_base32_decode(const char* text, uint8_t out[kOtpSecretMax]) {
  size_t len = bounded_length(text, 1, kOtpSecretTextMax);
  if (len == 0) return -1;
  size_t data = 0, padding = 0;
  int64_t count = 0;
  uint32_t bits = 0;  // the bits not yet emitted
  int held = 0;
  bool ok = true;
  for (size_t i = 0; i < len; i++) {
    if (text[i] == '=') {
      padding++;
      continue;
    }
    int v = base32_value(text[i]);
    ok = v >= 0 && padding == 0;  // nothing but padding after padding
    if (!ok) break;
    data++;
    bits = bits << 5 | static_cast<uint32_t>(v);
    held += 5;
    if (held >= 8) {
      held -= 8;
      out[count++] = static_cast<uint8_t>(bits >> held);
    }
    bits &= (1u << held) - 1;
  }
  // Lengths no encoder writes, and stray bits in the last character.
  size_t tail = data % 8;
  ok = ok && tail != 1 && tail != 3 && tail != 6 && bits == 0 && count >= kOtpSecretMinBytes;
  if (ok && padding > 0) ok = len % 8 == 0 && padding == (8 - tail) % 8;
  if (ok) return count;
  vnp_wipe(out, static_cast<size_t>(count));
  return -1;
}

int vn_hotp_compute(const uint8_t* key, size_t key_len, uint64_t counter, int digits, char out[9]) {
  if (digits < 1 || digits > static_cast<int>(kOtpCodeMax)) return 0;
  uint8_t message[8];
  for (int i = 0; i < 8; i++) message[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  wiped<uint8_t, kSha1Size> mac;
  if (!vnp_hmac_sha1(key, key_len, message, sizeof message, mac.data)) return 0;
  // Dynamic truncation: 31 bits at the offset the last nibble names.
  const uint8_t* p = mac.data + (mac.data[kSha1Size - 1] & 15);
  uint32_t value = (uint32_t{p[0]} & 0x7f) << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  value %= kPow10[digits];
  for (int i = digits - 1; i >= 0; i--) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out[digits] = '\0';
  return 1;
}

VN_API char* vn_security_otp_secret() {
  wiped<uint8_t, kOtpSecretBytes> bytes;
  if (!vnp_random_bytes(bytes.data, sizeof bytes.data)) return nullptr;
  constexpr size_t kChars = kOtpSecretBytes * 8 / 5;
  char* out = new_text(kChars + 1);
  if (!out) return nullptr;
  vn_base32_encode(bytes.data, sizeof bytes.data, out);
  out[kChars] = '\0';
  return out;
}

VN_API char* vn_security_otp_hotp(const char* secret, int64_t counter, int64_t digits) {
  if (counter < 0 || !in_range(digits, 6, kOtpCodeMax)) return nullptr;
  wiped<uint8_t, kOtpSecretMax> key;
  int64_t n = vn_base32_decode(secret, key.data);
  if (n < 0) return nullptr;
  wiped<char, kOtpCodeMax + 1> code;
  if (!vn_hotp_compute(key.data, static_cast<size_t>(n), static_cast<uint64_t>(counter), static_cast<int>(digits),
                       code.data))
    return nullptr;
  char* out = new_text(static_cast<size_t>(digits) + 1);
  if (out) std::memcpy(out, code.data, static_cast<size_t>(digits) + 1);
  return out;
}

// Every candidate is computed and compared in full, so the time taken does
// not tell where in the window a code matched.
VN_API int64_t vn_security_otp_match(const char* secret, const char* code, int64_t counter, int64_t window,
                                     int64_t digits) {
  if (counter < 0 || !in_range(window, 0, kOtpWindowMax) || !in_range(digits, 6, kOtpCodeMax)) return -1;
  if (bounded_length(code, 1, kOtpCodeMax) != static_cast<size_t>(digits)) return -1;
  wiped<uint8_t, kOtpSecretMax> key;
  int64_t n = vn_base32_decode(secret, key.data);
  if (n < 0) return -1;
  wiped<char, kOtpCodeMax + 1> candidate;
  int64_t found = -1;
  for (int64_t offset = -window; offset <= window; offset++) {
    // The bound is tested before adding, so the sum never overflows.
    if (offset < 0 ? counter < -offset : counter > INT64_MAX - offset) continue;
    int64_t c = counter + offset;
    if (!vn_hotp_compute(key.data, static_cast<size_t>(n), static_cast<uint64_t>(c), static_cast<int>(digits),
                         candidate.data))
      return -1;
    // The highest matching counter wins.
    if (vnp_equal_constant_time(candidate.data, code, static_cast<size_t>(digits))) found = c;
  }
  return found;
}

VN_API char* vn_security_otp_numeric(int64_t digits) {
  if (!in_range(digits, 1, kOtpNumericMax)) return nullptr;
  char* out = new_text(static_cast<size_t>(digits) + 1);
  if (!out) return nullptr;
  wiped<uint8_t, 32> batch;
  int64_t filled = 0;
  while (filled < digits) {
    if (!vnp_random_bytes(batch.data, sizeof batch.data)) {
      vnp_wipe(out, static_cast<size_t>(digits) + 1);
      vn_native_free(out);
      return nullptr;
    }
    // 250 is the largest multiple of ten a byte holds: bytes above it are
    // skipped so that every digit is equally likely.
    for (uint8_t b : batch.data)
      if (b < 250 && filled < digits) out[filled++] = static_cast<char>('0' + b % 10);
  }
  out[digits] = '\0';
  return out;
}

VN_API int64_t vn_security_otp_random_u32() {
  wiped<uint8_t, 4> bytes;
  if (!vnp_random_bytes(bytes.data, sizeof bytes.data)) return -1;
  uint32_t v;
  std::memcpy(&v, bytes.data, sizeof v);
  return v;
}

char* vn_uri_encode_component(char* out, const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    unsigned char c = *p;
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      *out++ = static_cast<char>(c);
    } else {
      *out++ = '%';
      *out++ = "0123456789ABCDEF"[c >> 4];
      *out++ = "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

VN_API char* vn_security_otp_uri(const char* secret, const char* account, const char* issuer) {
  {
    wiped<uint8_t, kOtpSecretMax> key;
    if (vn_base32_decode(secret, key.data) < 0) return nullptr;
  }
  size_t na = bounded_length(account, 1, kUriFieldMax), ni = bounded_length(issuer, 1, kUriFieldMax);
  if (na == 0 || ni == 0) return nullptr;
  size_t ns = std::strlen(secret);  // at most 512: it decoded
  char* out = new_text(3 * (ns + na + 2 * ni) + 128);
  if (!out) return nullptr;
  char* p = append(out, "otpauth://totp/");
  p = vn_uri_encode_component(p, issuer);
  *p++ = ':';
  p = vn_uri_encode_component(p, account);
  p = append(p, "?secret=");
  p = vn_uri_encode_component(p, secret);
  p = append(p, "&issuer=");
  p = vn_uri_encode_component(p, issuer);
  p = append(p, "&algorithm=SHA1&digits=6&period=30");
  *p = '\0';
  return out;
}

// ---- Public path ----

char* vn_final_path(const char* path) {
  char buf[kPathMax];
  if (!vnp_real_path(path, buf)) return nullptr;
  size_t n = std::strlen(buf);
  char* out = new_text(n + 1);
  if (out) std::memcpy(out, buf, n + 1);
  return out;
}

VN_API char* vn_security_public_path(const char* root, const char* relative) {
  size_t nroot = bounded_length(root, 1, kPathTextMax), nrel = bounded_length(relative, 1, kPathTextMax);
  if (nroot == 0 || nrel == 0 || relative[0] == '/' || relative[0] == '\\') return nullptr;
  char* base = vn_final_path(root);
  if (!base) return nullptr;
  if (std::strcmp(relative, ".") == 0) return base;

  size_t nbase = std::strlen(base);
  char* joined = static_cast<char*>(std::malloc(nbase + 1 + nrel + 1));
  char* target = nullptr;
  if (joined) {
    std::memcpy(joined, base, nbase);
    joined[nbase] = '/';
    std::memcpy(joined + nbase + 1, relative, nrel + 1);
    target = vn_final_path(joined);
    std::free(joined);
  }
  // Bytes compare exactly: on a case-sensitive file system a sibling that
  // differs only in case is another directory.  "/" holds every path.
  size_t keep = nbase == 1 ? 0 : nbase;
  bool inside = target && std::strncmp(target, base, keep) == 0 && (target[keep] == '\0' || target[keep] == '/');
  vn_native_free(base);
  // No component below the root may be hidden (".git", ".env").
  for (const char* p = inside ? target + keep : ""; *p;) {
    p++;
    if (*p == '.') {
      inside = false;
      break;
    }
    while (*p && *p != '/') p++;
  }
  if (inside) return target;
  vn_native_free(target);
  return nullptr;
}
