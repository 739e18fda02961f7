// The process-wide TLS policy: one record under vn_runtime_lock, copied
// whole by each connection as it starts, so a change never reaches a
// connection already under way.
#include <climits>
#include <cstring>

#include "core/core.h"
#include "net/net.h"

namespace {

// Holds the defaults that later TLS connections start from. Setters validate before taking the
// lock, so a refused value returns -1 and changes nothing. Zero-initialized, it sets no minimum
// version, handshake deadline or pin.
constinit vn_tls_policy g_policy{};

bool valid_min(int64_t v) { return v == 0 || v == 12 || v == 13; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes into a local array, so out stays untouched on failure. The limit of 65 is enough to tell
// 64 characters from more. "a3" becomes 10 << 4 | 3 = 163.
bool vn_tls_pin_decode(const char* hex, uint8_t out[32]) {
  if (hex == nullptr || strnlen(hex, 65) != 64) return false;
  uint8_t bytes[32];
  for (int i = 0; i < 32; i++) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(out, bytes, sizeof(bytes));
  return true;
}

vn_tls_policy vn_tls_policy_copy() {
  vnp_lock_guard lock(&vn_runtime_lock);
  return g_policy;
}

// vn_tls_server_open reads this too: 13 sets a TLS 1.3 floor there, 0 and 12 both TLS 1.2.
VN_API int64_t vn_tls_policy_set_min(int64_t version) {
  if (!valid_min(version)) return -1;
  vnp_lock_guard lock(&vn_runtime_lock);
  g_policy.min_version = static_cast<int32_t>(version);
  return 0;
}

VN_API int64_t vn_tls_policy_get_min() {
  vnp_lock_guard lock(&vn_runtime_lock);
  return g_policy.min_version;
}

VN_API int64_t vn_tls_policy_set_handshake_timeout(int64_t timeout_ms) {
  // 0 means no deadline; vn_net_tcp_connect_timed also refuses anything above INT_MAX.
  if (timeout_ms < 0 || timeout_ms > INT_MAX) return -1;
  vnp_lock_guard lock(&vn_runtime_lock);
  g_policy.handshake_timeout_ms = timeout_ms;
  return 0;
}

VN_API int64_t vn_tls_policy_get_handshake_timeout() {
  vnp_lock_guard lock(&vn_runtime_lock);
  return g_policy.handshake_timeout_ms;
}

// Null or empty text clears the pin. Bytes and flag change under one lock, so no copy pairs a new
// flag with old bytes.
VN_API int64_t vn_tls_policy_set_pin_sha256(const char* hex) {
  uint8_t pin[32] = {};
  bool enable = hex != nullptr && *hex != '\0';
  if (enable && !vn_tls_pin_decode(hex, pin)) return -1;
  vnp_lock_guard lock(&vn_runtime_lock);
  std::memcpy(g_policy.pin, pin, sizeof(pin));
  g_policy.pin_enabled = enable ? 1 : 0;
  return 0;
}

VN_API int64_t vn_tls_policy_pin_enabled() {
  vnp_lock_guard lock(&vn_runtime_lock);
  return g_policy.pin_enabled;
}

VN_API int64_t vn_tls_policy_reset() {
  vnp_lock_guard lock(&vn_runtime_lock);
  g_policy = vn_tls_policy{};
  return 0;
}
