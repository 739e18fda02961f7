// The HTTP/1.1 upgrade heads of both roles: option rules, the accept
// value, and the field-by-field check of a request or a 101 response.
#include <cstring>

#include "core/core.h"
#include "net/ws.h"
#include "platform/crypto.h"

namespace {

// Decides whether an upgrade head is acceptable, for a server reading a request and for a client
// reading the answer. vn_ws_check_handshake tests the first line, then splits the head into fields
// and passes each to on_field, which either refuses at once or records what it saw in the marks of
// a check_ctx. Required fields are judged only after the empty line, since they may come in any
// order. The small text helpers are shared with the connect, accept and deflate code.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kOriginMax = 512;
// Exclusive, unlike kOriginMax: a subprotocol has at most 255 characters, an origin at most 512.
constexpr size_t kSubprotocolLimit = 256;

// strchr also finds the terminating NUL, so that character has to be ruled out first.
bool in_base64(char ch) { return ch != '\0' && strchr(kBase64, ch) != nullptr; }

// A key that encodes exactly 16 bytes: 22 alphabet characters, the last of
// which carries no stray bits, then "==".
bool key_valid(const char* b, const char* e) {
  if (e - b != 24 || b[22] != '=' || b[23] != '=') return false;
  for (int i = 0; i < 22; i++)
    if (!in_base64(b[i])) return false;
  // 16 bytes are 128 bits and 21 characters carry 126 of them. The last one holds 2 bits followed
  // by four zeros, so its value is 0, 16, 32 or 48: A, Q, g or w.
  return strchr("AQgw", b[21]) != nullptr;
}

// What the fields seen so far have marked.
struct head_marks {
  // These record that a requirement was met. The row below records that a field has occurred,
  // which is how a second copy gets refused; Upgrade and Connection may repeat and have no such
  // mark.
  bool upgrade, connection, key_or_accept, subprotocol, host, version, version13, origin;
  bool protocol_field, accept_field, host_field, version_field, key_field, origin_field;
  char key[25];
};

enum field_result { FIELD_OK, FIELD_REFUSED };

// The pointers are borrowed for the length of one check. A null subprotocol or origin means that
// none is demanded, and a null deflate that compression is not available; otherwise *deflate stays
// 0 until an offer is accepted.
struct check_ctx {
  vn_ws_role role;
  const char* subprotocol;
  const char* origin;
  int32_t* deflate;
  const char* expected_accept;
  head_marks m;
};

// The client's view of one Sec-WebSocket-Extensions field.
field_result client_extensions(check_ctx* x, const char* b, const char* e) {
  // An answer is refused when nothing was offered, when an extension was accepted already, or when
  // it lists more than one.
  if (!x->deflate || *x->deflate != 0 || memchr(b, ',', static_cast<size_t>(e - b))) return FIELD_REFUSED;
  int32_t r = vn_ws_deflate_offer(b, e, VN_WS_CLIENT);
  if (r == 0) return FIELD_REFUSED;
  *x->deflate = r;
  return FIELD_OK;
}

// Never refuses: if no offer suits us, *deflate stays 0 and the connection goes on uncompressed.
field_result server_extensions(check_ctx* x, const char* b, const char* e) {
  if (!x->deflate || *x->deflate != 0) return FIELD_OK;
  vn_ws_any_item(b, e, [&](const char* ib, const char* ie) {
    int32_t r = vn_ws_deflate_offer(ib, ie, VN_WS_SERVER);
    if (r != 0) *x->deflate = r;
    return r != 0;
  });
  return FIELD_OK;
}

// Marks a field as seen; false when it was seen already.
bool first(bool* seen) {
  if (*seen) return false;
  *seen = true;
  return true;
}

// Handles one field whose value is already trimmed. Names that do not matter to the role are
// passed over with FIELD_OK, so a client ignores a Host field.
field_result on_field(check_ctx* x, const char* nb, const char* ne, const char* vb, const char* ve) {
  head_marks& m = x->m;
  bool server = x->role == VN_WS_SERVER;
  if (vn_ws_equals_nocase(nb, ne, "upgrade")) {
    // The value is a list, and one matching item is enough, as in "Connection: keep-alive,
    // Upgrade" for the field below.
    if (vn_ws_any_item(vb, ve, [](const char* b, const char* e) { return vn_ws_equals_nocase(b, e, "websocket"); }))
      m.upgrade = true;
  } else if (vn_ws_equals_nocase(nb, ne, "connection")) {
    if (vn_ws_any_item(vb, ve, [](const char* b, const char* e) { return vn_ws_equals_nocase(b, e, "upgrade"); }))
      m.connection = true;
  } else if (vn_ws_equals_nocase(nb, ne, "sec-websocket-extensions")) {
    return server ? server_extensions(x, vb, ve) : client_extensions(x, vb, ve);
  } else if (vn_ws_equals_nocase(nb, ne, "sec-websocket-protocol")) {
    if (!server) {
      // A server may name only the subprotocol we asked for, and only once; naming one when we
      // asked for none is refused too.
      if (!x->subprotocol || !first(&m.protocol_field) || !vn_ws_equals(vb, ve, x->subprotocol)) return FIELD_REFUSED;
      m.subprotocol = true;
    } else if (x->subprotocol && vn_ws_any_item(vb, ve, [&](const char* b, const char* e) {
                 return vn_ws_equals(b, e, x->subprotocol);
               })) {
      m.subprotocol = true;
    }
  } else if (!server && vn_ws_equals_nocase(nb, ne, "sec-websocket-accept")) {
    if (!first(&m.accept_field) || !vn_ws_equals(vb, ve, x->expected_accept)) return FIELD_REFUSED;
    m.key_or_accept = true;
  } else if (server && vn_ws_equals_nocase(nb, ne, "host")) {
    if (!first(&m.host_field) || vb == ve) return FIELD_REFUSED;
    m.host = true;
  } else if (server && vn_ws_equals_nocase(nb, ne, "sec-websocket-version")) {
    if (!first(&m.version_field) || vb == ve) return FIELD_REFUSED;
    m.version = true;
    // Another version is not refused here, so that the check can end in -1 and the server can
    // answer 426 instead of 400.
    m.version13 = vn_ws_equals(vb, ve, "13");
  } else if (server && vn_ws_equals_nocase(nb, ne, "sec-websocket-key")) {
    if (!first(&m.key_field) || !key_valid(vb, ve)) return FIELD_REFUSED;
    memcpy(m.key, vb, 24);
    m.key[24] = '\0';
    m.key_or_accept = true;
  } else if (server && x->origin && vn_ws_equals_nocase(nb, ne, "origin")) {
    if (!first(&m.origin_field) || !vn_ws_equals(vb, ve, x->origin)) return FIELD_REFUSED;
    m.origin = true;
  }
  return FIELD_OK;
}

bool request_line_valid(const char* b, const char* e) {
  size_t n = static_cast<size_t>(e - b);
  // The shortest line has 14 bytes: "GET ", one byte of target and " HTTP/1.1". Testing this first
  // keeps the reads at both ends inside the line.
  if (n < 14 || memcmp(b, "GET ", 4) != 0 || memcmp(e - 9, " HTTP/1.1", 9) != 0) return false;
  // A space inside the target is refused, while bytes from 0x80 up pass.
  for (const char* p = b + 4; p < e - 9; p++)
    if (static_cast<uint8_t>(*p) < 0x21 || *p == 0x7F) return false;
  return true;
}

bool status_line_valid(const char* b, const char* e) {
  size_t n = static_cast<size_t>(e - b);
  // The code must end after three digits, so "HTTP/1.1 1011" fails; the reason phrase may be
  // missing.
  return n >= 12 && memcmp(b, "HTTP/1.1 101", 12) == 0 && (n == 12 || b[12] == ' ');
}

// Refuses a lone CR or LF inside a value, which the search for "\r\n" would not have split on.
bool value_byte_ok(uint8_t ch) { return ch == '\t' || (ch >= 0x20 && ch != 0x7F); }

}  // namespace

void vn_ws_trim(const char** b, const char** e) {
  while (*b < *e && (**b == ' ' || **b == '\t')) ++*b;
  while (*e > *b && ((*e)[-1] == ' ' || (*e)[-1] == '\t')) --*e;
}

bool vn_ws_equals(const char* b, const char* e, const char* text) {
  size_t n = strlen(text);
  return static_cast<size_t>(e - b) == n && memcmp(b, text, n) == 0;
}

// Only the input is folded to lower case, so text must be given in lower case or it can never
// match.
bool vn_ws_equals_nocase(const char* b, const char* e, const char* text) {
  size_t n = strlen(text);
  if (static_cast<size_t>(e - b) != n) return false;
  for (size_t i = 0; i < n; i++) {
    char x = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != text[i]) return false;
  }
  return true;
}

// An empty string counts as not set, here and for the subprotocol, so callers need to test only
// for null.
const char* vn_ws_origin(const vn_ws_options* o) { return o && o->origin && *o->origin ? o->origin : nullptr; }

const char* vn_ws_subprotocol(const vn_ws_options* o) {
  return o && o->subprotocol && *o->subprotocol ? o->subprotocol : nullptr;
}

// Null options are valid and demand nothing. The bounded length scans stop just past the limit,
// however long the string is.
bool vn_ws_options_valid(const vn_ws_options* o) {
  if (const char* origin = vn_ws_origin(o)) {
    size_t n = strnlen(origin, kOriginMax + 1);
    if (n > kOriginMax) return false;
    for (size_t i = 0; i < n; i++)
      if (static_cast<uint8_t>(origin[i]) < 0x21 || static_cast<uint8_t>(origin[i]) > 0x7E) return false;
  }
  if (const char* sub = vn_ws_subprotocol(o)) {
    size_t n = strnlen(sub, kSubprotocolLimit);
    if (n >= kSubprotocolLimit || !vn_http_is_token(sub, static_cast<int64_t>(n))) return false;
  }
  return true;
}

// Writes 4 characters for each started group of 3 bytes, plus a NUL: out needs 25 bytes for 16 of
// input and 29 for 20.
void vn_ws_base64(const uint8_t* in, size_t n, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < n) v |= in[i + 2];
    out[o++] = kBase64[(v >> 18) & 63];
    out[o++] = kBase64[(v >> 12) & 63];
    // The last group of a 16-byte input holds one byte, so both of its last places become '='.
    out[o++] = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? kBase64[v & 63] : '=';
  }
  out[o] = '\0';
}

// Reads exactly 24 characters of key, so the caller must have checked its length. The NUL copied
// along with kGuid is left out of the hash.
bool vn_ws_accept_key(const char* key, char out[29]) {
  char joined[24 + sizeof(kGuid)];
  memcpy(joined, key, 24);
  memcpy(joined + 24, kGuid, sizeof(kGuid));
  uint8_t digest[kSha1Size];
  if (!vnp_sha1(joined, 24 + sizeof(kGuid) - 1, digest)) return false;
  vn_ws_base64(digest, kSha1Size, out);
  return true;
}

// Returns 1 when the head is acceptable, 0 when it is not, and -1, for a server only, when nothing
// but the version is wrong. The head must be NUL-terminated. The key is input for a client and
// output for a server, where it needs 25 bytes.
int64_t vn_ws_check_handshake(const char* head, vn_ws_role role, char* key, const vn_ws_options* options,
                              int32_t* deflate) {
  check_ctx x{};
  x.role = role;
  x.subprotocol = vn_ws_subprotocol(options);
  x.origin = vn_ws_origin(options);
  x.deflate = deflate;
  const char* line_end = strstr(head, "\r\n");
  if (!line_end) return 0;
  if (role == VN_WS_SERVER ? !request_line_valid(head, line_end) : !status_line_valid(head, line_end)) return 0;
  char expected[29];
  if (role == VN_WS_CLIENT) {
    if (!key || strnlen(key, 25) != 24 || !vn_ws_accept_key(key, expected)) return 0;
    x.expected_accept = expected;
  }
  const char* p = line_end + 2;
  for (;;) {
    const char* e = strstr(p, "\r\n");
    if (!e) return 0;
    if (e == p) break;
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(e - p)));
    // The name must be a token right up to the colon, so a space before the colon or a
    // continuation line starting with one is refused.
    if (!colon || !vn_http_is_token(p, colon - p)) return 0;
    const char* vb = colon + 1;
    const char* ve = e;
    for (const char* q = vb; q < ve; q++)
      if (!value_byte_ok(static_cast<uint8_t>(*q))) return 0;
    vn_ws_trim(&vb, &ve);
    if (on_field(&x, p, colon, vb, ve) == FIELD_REFUSED) return 0;
    p = e + 2;
  }
  const head_marks& m = x.m;
  if (!m.upgrade || !m.connection || !m.key_or_accept || (x.subprotocol && !m.subprotocol)) return 0;
  if (role == VN_WS_CLIENT) return 1;
  if (key) memcpy(key, m.key, sizeof(m.key));
  // Tested before the version, so a request without a Host gives 0 even when its version is wrong
  // as well.
  if (!m.host || !m.version || (x.origin && !m.origin)) return 0;
  return m.version13 ? 1 : -1;
}

// With no options and no deflate, a subprotocol, origin or extension in the request has no effect
// on the result. A wrong version is reported as 0, like other refusals.
VN_API int64_t vn_ws_validate_upgrade(const char* head) {
  if (!head || strnlen(head, kWsHeadMax + 1) > kWsHeadMax) return 0;
  return vn_ws_check_handshake(head, VN_WS_SERVER, nullptr, nullptr, nullptr) == 1 ? 1 : 0;
}
