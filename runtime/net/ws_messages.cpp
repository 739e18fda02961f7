// WebSocket messages: sending one frame per message, receiving fragmented
// messages with control frames between them, close codes and UTF-8 rules,
// and releasing a connection.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "net/ws.h"

namespace {

constexpr int64_t kControlMax = 125;

// Close codes a peer may send: the rest are reserved or only local.
struct code_range {
  int32_t first, last;
};
constexpr code_range kCloseCodes[] = {{1000, 1003}, {1007, 1014}, {3000, 4999}};

bool close_code_valid(int32_t code) {
  for (const code_range& r : kCloseCodes)
    if (code >= r.first && code <= r.last) return true;
  return false;
}

// A close payload's code and reason: 0, -3 (bad code or a lone byte), -5
// (a reason that is not UTF-8).
int64_t check_close_payload(const uint8_t* p, int64_t len) {
  if (len == 1) return -3;
  if (len >= 2 && !close_code_valid((p[0] << 8) | p[1])) return -3;
  if (len > 2 && !vn_utf8_valid(reinterpret_cast<const char*>(p) + 2, static_cast<size_t>(len - 2))) return -5;
  return 0;
}

// The close code a failed receive tells the peer, by result.
struct failure_close {
  int64_t result;
  uint16_t code;
};
constexpr failure_close kFailureCloses[] = {{-3, 1002}, {-5, 1007}, {-4, 1009}};

void destroy_connection(void* c) { vn_ws_close_connection(static_cast<vn_ws_connection*>(c)); }

// The program's connections: a number that names none gives -1.
constinit vn_handle_table connections{kVnHandleTagWebSocket, destroy_connection};

using connection_use = vn_handle_use<vn_ws_connection>;

// The message being put together from its frames.
struct assembly {
  uint8_t* data = nullptr;
  int64_t len = 0, cap = 0;
  int opcode = 0;  // 0: none in progress
  bool compressed = false;
  ~assembly() { free(data); }
  uint8_t* release() {
    uint8_t* d = data;
    data = nullptr;
    return d;
  }
};

// Room for `extra` more bytes and a NUL: doubling, at most limit + 1.
bool grow(assembly* m, int64_t extra, int64_t limit) {
  int64_t need = m->len + extra + 1;
  if (need <= m->cap) return true;
  int64_t cap = m->cap * 2 > need ? m->cap * 2 : need;
  if (cap > limit + 1) cap = limit + 1;
  auto* d = static_cast<uint8_t*>(realloc(m->data, static_cast<size_t>(cap)));
  if (!d) return false;
  m->data = d;
  m->cap = cap;
  return true;
}

// A close frame answered, a close message handed out.
int64_t on_close(vn_ws_connection* c, const uint8_t* p, int64_t len, int64_t deadline, vn_ws_message* out) {
  int64_t r = check_close_payload(p, len);
  if (r != 0) return r;
  if (!c->close_sent) vn_ws_write_frame(c, 8, p, len, deadline, false);
  c->close_received = 1;
  out->opcode = 8;
  out->close_code = len >= 2 ? (p[0] << 8) | p[1] : 0;
  if (len > 2) {
    auto* reason = static_cast<char*>(malloc(static_cast<size_t>(len - 2 + 1)));
    if (!reason) return -1;
    memcpy(reason, p + 2, static_cast<size_t>(len - 2));
    reason[len - 2] = '\0';
    out->data = reason;
    out->length = len - 2;
  }
  return 0;
}

// The message's last frame arrived: inflate, check, hand out.
int64_t finish(assembly* m, int64_t maximum, vn_ws_message* out) {
  if (m->compressed) {
    uint8_t* plain;
    int64_t plain_len;
    int64_t r = vn_ws_decompress(m->data, m->len, maximum, &plain, &plain_len);
    if (r != 0) return r;
    free(m->data);
    m->data = plain;
    m->len = plain_len;
  }
  if (m->opcode == 1 && !vn_utf8_valid(reinterpret_cast<const char*>(m->data), static_cast<size_t>(m->len))) return -5;
  m->data[m->len] = 0;
  out->opcode = m->opcode;
  out->length = m->len;
  out->data = reinterpret_cast<char*>(m->release());
  return 0;
}

int64_t receive(vn_ws_connection* c, int64_t maximum, vn_ws_message* out) {
  int64_t deadline = vn_ws_deadline(c->timeout_ms);
  int64_t compressed_limit = maximum + maximum / 8 + 1024;
  if (compressed_limit > kWsTimeoutMax) compressed_limit = kWsTimeoutMax;
  assembly m;
  for (;;) {
    vn_ws_frame_header f;
    int64_t r = vn_ws_read_frame_header(c, &f, deadline);
    if (r != 0) return r;
    if (f.opcode >= 8) {
      uint8_t p[kControlMax];
      if ((r = vn_ws_read_exact(c, p, f.length, deadline)) != 0) return r;
      if (f.masked) vn_ws_unmask(p, static_cast<size_t>(f.length), f.mask);
      if (f.opcode == 8) return on_close(c, p, f.length, deadline, out);
      if (f.opcode == 9 && !c->close_sent && (r = vn_ws_write_frame(c, 10, p, f.length, deadline, false)) != 0)
        return r;
      continue;
    }
    if ((f.opcode == 0) != (m.opcode != 0)) return -3;
    if (f.opcode != 0) {
      m.opcode = f.opcode;
      m.compressed = f.rsv1;
      // At least one byte, so that an empty message is an empty text.
      if (!grow(&m, 0, 0)) return -1;
    }
    int64_t limit = m.compressed ? compressed_limit : maximum;
    if (f.length > limit - m.len) return -4;
    if (!grow(&m, f.length, limit)) return -1;
    if ((r = vn_ws_read_exact(c, m.data + m.len, f.length, deadline)) != 0) return r;
    if (f.masked) vn_ws_unmask(m.data + m.len, static_cast<size_t>(f.length), f.mask);
    m.len += f.length;
    if (f.fin) return finish(&m, maximum, out);
  }
}

}  // namespace

VN_API int64_t vn_ws_receive(int64_t connection, int64_t maximum, vn_ws_message* message) {
  if (!message) return -1;
  memset(message, 0, sizeof(*message));
  // A negative maximum is a bad argument like any other: refused before
  // the connection is touched, never a reason to close it.
  if (maximum < 0 || maximum > kWsTimeoutMax) return -1;
  connection_use use(&connections, connection);
  vn_ws_connection* c = use.get();
  if (c == nullptr || c->dead || c->close_received) return -1;
  int64_t r = receive(c, maximum, message);
  if (r == 0) return 0;
  for (const failure_close& fc : kFailureCloses) {
    if (fc.result == r && !c->close_sent) {
      uint8_t code[2] = {static_cast<uint8_t>(fc.code >> 8), static_cast<uint8_t>(fc.code)};
      vn_ws_write_frame(c, 8, code, 2, vn_ws_deadline(c->timeout_ms), false);
    }
  }
  c->dead = 1;
  free(message->data);
  memset(message, 0, sizeof(*message));
  return r;
}

VN_API int64_t vn_ws_send(int64_t connection, int64_t opcode, const void* data, int64_t length) {
  if (length < 0 || length > kWsTimeoutMax || (length > 0 && !data)) return -1;
  connection_use use(&connections, connection);
  vn_ws_connection* c = use.get();
  if (c == nullptr || c->dead || c->close_sent || c->close_received) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  if (opcode == 1) {
    if (!vn_utf8_valid(static_cast<const char*>(data), static_cast<size_t>(length))) return -5;
  } else if (opcode != 2) {
    if ((opcode != 8 && opcode != 9 && opcode != 10) || length > kControlMax) return -3;
    if (opcode == 8) {
      int64_t r = check_close_payload(p, length);
      if (r != 0) return r;
    }
  }
  int64_t deadline = vn_ws_deadline(c->timeout_ms);
  if (c->deflate != 0 && opcode <= 2 && length > 0) {
    uint8_t* packed;
    int64_t packed_len;
    if (vn_ws_compress(p, length, &packed, &packed_len)) {
      int64_t r = packed_len < length
                      ? vn_ws_write_frame(c, static_cast<int>(opcode), packed, packed_len, deadline, true)
                      : vn_ws_write_frame(c, static_cast<int>(opcode), p, length, deadline, false);
      free(packed);
      return r;
    }
  }
  return vn_ws_write_frame(c, static_cast<int>(opcode), p, length, deadline, false);
}

int64_t vn_ws_handle(vn_ws_connection* c) {
  int64_t handle = vn_handle_add(&connections, c);
  if (handle != 0) return handle;
  vn_ws_close_connection(c);
  return -1;
}

VN_API int64_t vn_ws_disconnect(int64_t connection) {
  // A call still working on the connection closes it when it returns.
  return vn_handle_remove(&connections, connection, false) == 0 ? 0 : -1;
}
