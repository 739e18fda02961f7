// A small HTTP/2 client for the provider's tests, over nghttp2's client
// session: cleartext with prior knowledge or TLS with ALPN, request bodies
// fed piece by piece, and everything the server sends recorded per stream.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace h2test {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t kNoReset = 0xffffffff;

struct Stream {
  int status = 0;
  std::string headers;  // "name: value\n" lines of the response
  std::string body;
  uint32_t reset = kNoReset;  // RST_STREAM error code received
  bool closed = false;
  bool ended = false;  // END_STREAM seen
  // Request body still to send, and whether the request ends after it.
  std::string outbox;
  bool last = false;
  bool deferred = false;
};

// A plain socket of type (TCP by default) connected to 127.0.0.1:port, or -1.
inline int raw_connect(int port, int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

class Client {
 public:
  Client() { signal(SIGPIPE, SIG_IGN); }
  ~Client() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (tls_ != nullptr) SSL_free(tls_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to 127.0.0.1:port; with a CA file the connection is TLS
  // offering "h2".  manual: the client returns window only through consume().
  bool connect(int port, const std::string& ca_file = "", bool manual = false) {
    fd_ = raw_connect(port);
    if (fd_ < 0) return false;
    if (!ca_file.empty()) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      static const unsigned char alpn[] = {2, 'h', '2'};
      SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn);
      SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      tls_ = SSL_new(ctx_);
      SSL_set_fd(tls_, fd_);
      SSL_set_tlsext_host_name(tls_, "localhost");
      if (SSL_connect(tls_) != 1) return false;
    }
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, manual ? 1 : 0);
    int rc = nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) return false;
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    return true;
  }

  // Opens a stream; body is sent after the fields, and the request ends
  // there when last is set (more can follow with send()).
  int32_t request(const Fields& fields, const std::string& body = "", bool last = true) {
    std::vector<nghttp2_nv> nva;
    for (const auto& f : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.first.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(f.second.data())), f.first.size(), f.second.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider source{};
    source.read_callback = read_body;
    const bool with_body = !body.empty() || !last;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_body ? &source : nullptr, this);
    if (id > 0) {
      streams[id].outbox = body;
      streams[id].last = last;
    }
    return id;
  }

  int32_t get(const std::string& path, const std::string& method = "GET") {
    return request(
        {{":method", method}, {":scheme", tls_ ? "https" : "http"}, {":authority", "localhost"}, {":path", path}});
  }

  // More request body for a stream opened with last = false.
  void send(int32_t id, const std::string& bytes, bool last) {
    Stream& s = streams[id];
    s.outbox += bytes;
    s.last = last;
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
  }

  void reset(int32_t id, uint32_t code) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code); }
  void consume(int32_t id, size_t n) { nghttp2_session_consume(session_, id, n); }

  // Drives the connection until done() holds, the connection ends, or
  // limit_ms pass (a bound for a broken test, not a wait for the server).
  bool pump(const std::function<bool()>& done, int64_t limit_ms = 20000) {
    const int64_t end = vnp_tick_ms() + limit_ms;
    while (!done()) {
      // A write that fails means the server has gone, as a read of the end does.
      if (!flush()) eof = true;
      if (eof) return done();
      if (vnp_tick_ms() >= end) return false;
      struct pollfd p = {fd_, POLLIN, 0};
      const bool buffered = tls_ != nullptr && SSL_pending(tls_) > 0;
      if ((buffered || poll(&p, 1, 5) > 0) && !receive()) eof = true;
    }
    return flush();
  }

  int fd() const { return fd_; }
  nghttp2_session* session() { return session_; }

  std::map<int32_t, Stream> streams;
  bool goaway = false;
  uint32_t goaway_error = 0;
  bool eof = false;
  int remote_max_streams = -1;
  int connect_protocol = 0;
  int pings_acked = 0;

 private:
  static Client* self(void* p) { return static_cast<Client*>(p); }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                       size_t vl, uint8_t, void* u) {
    Stream& s = self(u)->streams[f->hd.stream_id];
    std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
    if (name == ":status")
      s.status = std::stoi(value);
    else
      s.headers += name + ": " + value + "\n";
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
    self(u)->streams[id].body.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* u) {
    Client* c = self(u);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      c->goaway = true;
      c->goaway_error = f->goaway.error_code;
    } else if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) {
      c->pings_acked++;
    } else if (f->hd.type == NGHTTP2_RST_STREAM) {
      c->streams[f->hd.stream_id].reset = f->rst_stream.error_code;
    } else if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
      for (size_t i = 0; i < f->settings.niv; i++) {
        if (f->settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)
          c->remote_max_streams = static_cast<int>(f->settings.iv[i].value);
        if (f->settings.iv[i].settings_id == NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL)
          c->connect_protocol = static_cast<int>(f->settings.iv[i].value);
      }
    }
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      c->streams[f->hd.stream_id].ended = true;
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t, void* u) {
    self(u)->streams[id].closed = true;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source*, void* u) {
    Stream& s = self(u)->streams[id];
    size_t n = std::min(len, s.outbox.size());
    memcpy(buf, s.outbox.data(), n);
    s.outbox.erase(0, n);
    if (s.outbox.empty() && s.last)
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    else if (n == 0) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  bool flush() {
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = tls_ ? SSL_write(tls_, data + off, static_cast<int>(n - off))
                         : ::send(fd_, data + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += w;
      }
    }
  }
  bool receive() {
    uint8_t buf[16384];
    ssize_t n = tls_ ? SSL_read(tls_, buf, sizeof buf) : recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    return nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) == n;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* tls_ = nullptr;
  nghttp2_session* session_ = nullptr;
};

}  // namespace h2test
