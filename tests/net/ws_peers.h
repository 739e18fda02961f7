// What the WebSocket suites share: the python3-websockets peer, our own
// echo server on a thread, and a raw TCP peer that speaks scripted bytes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback.h"
#include "net/ws.h"
#include "provider/background.h"
#include "support/test_pki.h"
#include "support/vn_test.h"
#include "vnrt/core.h"
#include "vnrt/net.h"

namespace vn_ws_test {

// The bound of every wait in the peer suites: far beyond what any step
// takes on a loaded machine under a sanitizer, so a wait ends on its event
// and this only stops a test that would otherwise hang.  It is also the
// longest listener timeout the provider takes.
constexpr int64_t kGuardMs = 300000;

inline std::string peer_script() { return std::string(VN_SOURCE_DIR) + "/tests/net/ws_peer.py"; }

// ws_peer.py serve, on a free loopback port, killed when the test ends.
struct PyServer : ptest::Background {
  explicit PyServer(std::vector<std::string> extra = {}) : ptest::Background(args(extra), true) {}
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"/usr/bin/python3", peer_script(), "serve"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// ws_peer.py connect PORT with a script on its standard input.
inline vn_test::ChildResult py_client(int64_t port, const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"/usr/bin/python3", peer_script(), "connect", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  vn_test::ChildOptions o;
  o.input = script;
  o.timeout_ms = kGuardMs;
  return vn_test::run_child(args, o);
}

// ws_peer.py swarm PORT: clients with their echoes, one connecting every
// stagger_ms.
inline vn_test::ChildResult py_swarm(int64_t port, int clients, int echoes, int stagger_ms) {
  std::vector<std::string> args = {"/usr/bin/python3", peer_script(), "swarm", std::to_string(port),
                                   "--clients", std::to_string(clients), "--echoes", std::to_string(echoes),
                                   "--stagger", std::to_string(stagger_ms)};
  vn_test::ChildOptions o;
  o.timeout_ms = 300000;
  return vn_test::run_child(args, o);
}

// A received message as a string (for comparisons), freed.
inline std::string take(vn_ws_message* m) {
  std::string s = m->data ? std::string(m->data, static_cast<size_t>(m->length)) : std::string();
  vn_native_free(m->data);
  m->data = nullptr;
  return s;
}

// n bytes that no loss, repetition or reordering of pieces leaves equal: a
// counter mixed word by word.  Written a word at a time, so that a
// sanitizer checks one access per eight bytes: built byte by byte, 16 MiB
// costs seconds of the test's own processor time under ThreadSanitizer.
inline std::string counter_bytes(size_t n) {
  std::string s;
  s.resize(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t z = (i / 8 + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    memcpy(&s[i], &z, n - i < 8 ? n - i : 8);
  }
  return s;
}

// A received message compared where it lies (no copy), then freed.
inline bool take_equals(vn_ws_message* m, int64_t opcode, const std::string& expected) {
  bool same = m->opcode == opcode && m->length == static_cast<int64_t>(expected.size()) &&
              (expected.empty() || memcmp(m->data, expected.data(), expected.size()) == 0);
  vn_native_free(m->data);
  m->data = nullptr;
  return same;
}

// The close handshake from our side with code 1000, then the release.
inline void close_normally(int64_t ws) {
  const char close_body[] = {0x03, static_cast<char>(0xE8)};
  EXPECT_EQ(vn_ws_send(ws, 8, close_body, 2), 0);
  vn_ws_message m{};
  EXPECT_EQ(vn_ws_receive(ws, 1024, &m), 0);
  EXPECT_EQ(m.opcode, 8);
  vn_native_free(m.data);
  EXPECT_EQ(vn_ws_disconnect(ws), 0);
}

// Echoes messages on a connection until a close or a failure, then
// releases it: the count echoed, with the last receive's result in *last.
inline int64_t echo_until_close(int64_t ws, int64_t maximum, int64_t* last = nullptr) {
  int64_t count = 0, r;
  for (;;) {
    vn_ws_message m;
    r = vn_ws_receive(ws, maximum, &m);
    if (r != 0 || m.opcode == 8) {
      vn_native_free(m.data);
      break;
    }
    vn_ws_send(ws, m.opcode, m.data, m.length);
    vn_native_free(m.data);
    count++;
  }
  if (last) *last = r;
  vn_ws_disconnect(ws);
  return count;
}

// Our server: accepts one connection (the accept function chosen by the
// caller) and echoes every message until a close arrives.
struct EchoServer {
  int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 8);
  int64_t accepted = 0;
  int64_t last = 0;
  int64_t messages = 0;
  std::thread thread;

  template <class Accept>
  void start(Accept accept) {
    thread = std::thread([this, accept] {
      accepted = accept(listener);
      if (accepted <= 0) return;
      messages = echo_until_close(accepted, 32 << 20, &last);
    });
  }
  int64_t port() const { return vn_net_test::port_of(listener); }
  ~EchoServer() {
    if (thread.joinable()) thread.join();
    vn_net_close(listener);
  }
};

// ---- Raw bytes ----

inline bool send_all(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Everything until the peer closes.
inline std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Up to and with the empty line of a head.
inline std::string read_head(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
  return got;
}

// One frame's bytes: FIN and opcode, the payload, masked with a fixed key
// when asked; rsv adds bits to the first byte.
inline std::string frame(int opcode, const std::string& payload, bool masked, bool fin = true, uint8_t rsv = 0) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
  uint8_t m = masked ? 0x80 : 0;
  size_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(m | n);
  } else if (n <= 65535) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; i++) f += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  return f;
}

inline std::string close_payload(int code, const std::string& why = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + why;
}

// A frame parsed back from bytes a peer received.
struct Frame {
  int first = -1;  // the first byte (FIN, RSV, opcode)
  std::string payload;
};

// Every whole frame in the bytes, unmasked.
inline std::vector<Frame> parse_frames(const std::string& bytes) {
  std::vector<Frame> out;
  size_t p = 0;
  while (p + 2 <= bytes.size()) {
    Frame f;
    f.first = static_cast<uint8_t>(bytes[p]);
    bool masked = (bytes[p + 1] & 0x80) != 0;
    uint64_t n = bytes[p + 1] & 0x7F;
    p += 2;
    size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (p + extra > bytes.size()) break;
    if (extra) {
      n = 0;
      for (size_t i = 0; i < extra; i++) n = (n << 8) | static_cast<uint8_t>(bytes[p + i]);
      p += extra;
    }
    uint8_t key[4] = {};
    if (masked) {
      if (p + 4 > bytes.size()) break;
      memcpy(key, bytes.data() + p, 4);
      p += 4;
    }
    if (p + n > bytes.size()) break;
    for (uint64_t i = 0; i < n; i++) f.payload += static_cast<char>(bytes[p + i] ^ (masked ? key[i & 3] : 0));
    p += n;
    out.push_back(f);
  }
  return out;
}

// The code of the first close frame among the frames, or -1.
inline int close_code_in(const std::vector<Frame>& frames) {
  for (const Frame& f : frames)
    if ((f.first & 0x0F) == 8)
      return f.payload.size() >= 2 ? (static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]) : 0;
  return -1;
}

// A scripted server for our client: answers the upgrade with a correct
// 101 (plus `extra` header lines), writes `script`, then keeps what the
// client sends until it closes (with hang_up, it ends its side first).
struct RawServer {
  int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 8);
  std::string request, received;
  std::thread thread;

  explicit RawServer(std::string script, std::string extra = "", bool hang_up = false) {
    thread = std::thread([this, script, extra, hang_up] {
      int fd = static_cast<int>(vn_net_accept(listener));
      if (fd < 0) return;
      request = read_head(fd);
      size_t k = request.find("Sec-WebSocket-Key: ");
      char accept[29] = "";
      if (k != std::string::npos) vn_ws_accept_key(request.c_str() + k + 19, accept);
      send_all(fd, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                       "Sec-WebSocket-Accept: " + accept + "\r\n" + extra + "\r\n" + script);
      if (hang_up) ::shutdown(fd, SHUT_WR);
      received = read_to_end(fd);
      ::close(fd);
    });
  }
  int64_t port() const { return vn_net_test::port_of(listener); }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~RawServer() {
    join();
    vn_net_close(listener);
  }
};

// A scripted client for our server: connects, writes `script` (a head and
// frames), then keeps what the server sends until it closes.
struct RawClient {
  std::string received;
  std::thread thread;
  RawClient(int64_t port, std::string script) {
    thread = std::thread([this, port, script] {
      int64_t fd = vn_net_tcp_connect("127.0.0.1", port, 20000);
      if (fd < 0) return;
      send_all(static_cast<int>(fd), script);
      received = read_to_end(static_cast<int>(fd));
      vn_net_close(fd);
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~RawClient() { join(); }
};

inline std::string upgrade_request(const std::string& fields) { return "GET /chat HTTP/1.1\r\n" + fields + "\r\n"; }

constexpr char kGoodFields[] =
    "Host: example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

}  // namespace vn_ws_test
