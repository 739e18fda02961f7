// A small HTTP/3 client for the provider's tests: nghttp3's client
// connection over the provider's own QUIC layer in its client role, with
// GnuTLS verifying the test CA.  Request bodies go out piece by piece, and
// everything the server sends is recorded per stream.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <gnutls/gnutls.h>
#include <list>
#include <map>
#include <nghttp3/nghttp3.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "h2_client.h"
#include "platform/clock.h"
#include "quic/quic.h"

namespace h3test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Stream {
  vq_stream* q = nullptr;
  int status = 0;
  std::string headers;  // "name: value\n" lines of the response
  std::string body;
  bool ended = false;             // the response ended cleanly
  bool reset = false;             // the server reset the stream
  uint64_t reset_code = 0;        // with this code
  std::string outbox;             // request body still to send
  std::list<std::string> handed;  // given to nghttp3, which may read them again
  bool last = true;
  bool deferred = false;
};

// A UDP port free on 127.0.0.1 just now.
inline int free_udp_port() {
  vh_address a;
  vh_resolve("127.0.0.1", "0", &a, 1);
  int64_t fd = vh_bind(&a, VH_SOCK_UDP);
  vh_local_address(fd, &a);
  vh_close_socket(fd);
  return vh_address_port(&a);
}

// True once some program has bound the UDP port: a client must not knock
// before a server program is there, since a refusal ends its handshake.
inline bool udp_port_bound(int port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    FILE* f = fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
      unsigned local = 0;
      found = sscanf(line, " %*d: %*[0-9A-Fa-f]:%x", &local) == 1 && static_cast<int>(local) == port;
    }
    fclose(f);
    if (found) return true;
  }
  return false;
}

// Waits for a server program to bind its port (bounded for a broken one).
inline bool wait_udp_bound(int port) {
  for (int i = 0; i < 20000 && !udp_port_bound(port); i++) usleep(1000);
  return udp_port_bound(port);
}

// A non-blocking UDP socket connected to 127.0.0.1:port, or -1.
inline int udp_connect(int port) { return h2test::raw_connect(port, SOCK_DGRAM | SOCK_NONBLOCK); }

// A client TLS session for QUIC that verifies "localhost" against the CA
// file and offers one application protocol; credentials receive the trust
// the session uses (the caller frees them).  Null on failure.
inline gnutls_session_t client_session(gnutls_certificate_credentials_t* credentials, const std::string& ca_file,
                                       const char* alpn = "h3") {
  gnutls_session_t session = nullptr;
  if (gnutls_certificate_allocate_credentials(credentials) != 0 ||
      gnutls_certificate_set_x509_trust_file(*credentials, ca_file.c_str(), GNUTLS_X509_FMT_PEM) <= 0 ||
      gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return nullptr;
  gnutls_datum_t protocol = {reinterpret_cast<unsigned char*>(const_cast<char*>(alpn)),
                             static_cast<unsigned>(strlen(alpn))};
  gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, *credentials);
  gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
  gnutls_session_set_verify_cert(session, "localhost", 0);
  gnutls_alpn_set_protocols(session, &protocol, 1, 0);
  return session;
}

// Reads what a QUIC stream holds now.
inline std::string drain(vq_stream* q) {
  std::string out;
  char buf[16384];
  int64_t n;
  while ((n = vq_stream_read(q, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A QUIC connection of this layer's client role to 127.0.0.1:port with no
// HTTP/3 on top: tests speak raw stream bytes over it.
struct QuicClient {
  QuicClient(int port, const std::string& ca_file) {
    fd = udp_connect(port);
    gnutls_session_t session = fd >= 0 ? client_session(&credentials, ca_file) : nullptr;
    conn = session != nullptr ? vq_client_new(fd, session) : nullptr;
  }
  ~QuicClient() {
    vq_conn_free(conn);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    if (fd >= 0) close(fd);
  }
  QuicClient(const QuicClient&) = delete;
  QuicClient& operator=(const QuicClient&) = delete;

  int fd = -1;
  gnutls_certificate_credentials_t credentials = nullptr;
  vq_conn* conn = nullptr;
};

class Client {
 public:
  Client() = default;
  ~Client() {
    nghttp3_conn_del(h3_);
    vq_conn_free(conn_);
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the QUIC handshake with 127.0.0.1:port; pump() completes it.
  bool connect(int port, const std::string& ca_file, const char* alpn = "h3") {
    fd_ = udp_connect(port);
    gnutls_session_t session = fd_ >= 0 ? client_session(&credentials_, ca_file, alpn) : nullptr;
    if (session == nullptr) return false;
    conn_ = vq_client_new(fd_, session);
    return conn_ != nullptr;
  }

  // Opens a request stream; body follows the fields, and the request ends
  // there when last is set (send() adds more).  -1 when no stream is free.
  int64_t request(const Fields& fields, const std::string& body = "", bool last = true) {
    if (h3_ == nullptr && !pump([&] { return h3_ != nullptr; })) return -1;
    vq_stream* q = vq_stream_open(conn_, false);
    if (q == nullptr) return -1;
    const int64_t id = vq_stream_id(q);
    Stream& s = streams[id];
    s.q = q;
    s.outbox = body;
    s.last = last;
    std::vector<nghttp3_nv> nva;
    for (const auto& f : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.first.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(f.second.data())), f.first.size(), f.second.size(),
                     NGHTTP3_NV_FLAG_NONE});
    nghttp3_data_reader reader = {read_body};
    const bool with_body = !body.empty() || !last;
    if (nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), with_body ? &reader : nullptr, this) != 0)
      return -1;
    return id;
  }

  int64_t get(const std::string& path, const std::string& method = "GET") {
    return request({{":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}});
  }

  void send(int64_t id, const std::string& bytes, bool last) {
    Stream& s = streams[id];
    s.outbox += bytes;
    s.last = last;
    if (s.deferred) {
      s.deferred = false;
      nghttp3_conn_resume_stream(h3_, id);
    }
  }

  // Abandons a request: RESET_STREAM and STOP_SENDING with the code.
  void reset(int64_t id, uint64_t code) {
    Stream& s = streams[id];
    nghttp3_conn_shutdown_stream_write(h3_, id);
    nghttp3_conn_shutdown_stream_read(h3_, id);
    vq_stream_reset(s.q, code);
    vq_stream_free(s.q);
    s.q = nullptr;
  }

  // Drives the connection until done() holds, the connection closes, or
  // limit_ms pass (a bound for a broken test, not a wait for the server).
  bool pump(const std::function<bool()>& done, int64_t limit_ms = 20000) {
    const int64_t end = vnp_tick_ms() + limit_ms;
    for (;;) {
      if (!closed && !turn()) closed = true;
      // done() is asked once a round: it may take what it waits for.
      const bool finished = done();
      if (finished || closed || vnp_tick_ms() >= end) return finished;
      int64_t wait = vq_conn_timeout_ms(conn_);
      if (wait < 0 || wait > 5) wait = 5;
      struct pollfd p = {fd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(wait));
    }
  }

  // The code that closed the connection (0 while it is open).
  uint64_t close_code() const {
    uint64_t code = 0;
    bool application = false;
    vq_conn_close_info(conn_, &code, &application);
    return code;
  }

  std::map<int64_t, Stream> streams;
  std::set<int64_t> paused;  // streams not read for now: their window stays shut
  bool closed = false;
  vq_conn* conn() { return conn_; }

 private:
  static Client* self(void* p) { return static_cast<Client*>(p); }

  static int on_header(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* n, nghttp3_rcbuf* v, uint8_t, void* u,
                       void*) {
    const nghttp3_vec name = nghttp3_rcbuf_get_buf(n), value = nghttp3_rcbuf_get_buf(v);
    Stream& s = self(u)->streams[id];
    std::string nm(reinterpret_cast<const char*>(name.base), name.len);
    std::string val(reinterpret_cast<const char*>(value.base), value.len);
    if (nm == ":status")
      s.status = std::stoi(val);
    else
      s.headers += nm + ": " + val + "\n";
    return 0;
  }
  static int on_data(nghttp3_conn*, int64_t id, const uint8_t* d, size_t n, void* u, void*) {
    self(u)->streams[id].body.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }
  static int on_end(nghttp3_conn*, int64_t id, void* u, void*) {
    self(u)->streams[id].ended = true;
    return 0;
  }
  static nghttp3_ssize read_body(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t, uint32_t* flags, void* u, void*) {
    Stream& s = self(u)->streams[id];
    if (s.outbox.empty() && !s.last) {
      s.deferred = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    s.handed.push_back(std::move(s.outbox));
    s.outbox.clear();
    vec[0].base = reinterpret_cast<uint8_t*>(s.handed.back().data());
    vec[0].len = s.handed.back().size();
    if (s.last) *flags |= NGHTTP3_DATA_FLAG_EOF;
    return vec[0].len != 0 ? 1 : 0;
  }

  bool start() {
    nghttp3_callbacks cb{};
    cb.recv_header = on_header;
    cb.recv_data = on_data;
    cb.end_stream = on_end;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    vq_stream* control = vq_stream_open(conn_, true);
    vq_stream* encoder = vq_stream_open(conn_, true);
    vq_stream* decoder = vq_stream_open(conn_, true);
    if (control == nullptr || encoder == nullptr || decoder == nullptr ||
        nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this) != 0)
      return false;
    for (vq_stream* q : {control, encoder, decoder}) local_[vq_stream_id(q)] = q;
    return nghttp3_conn_bind_control_stream(h3_, vq_stream_id(control)) == 0 &&
           nghttp3_conn_bind_qpack_streams(h3_, vq_stream_id(encoder), vq_stream_id(decoder)) == 0;
  }

  vq_stream* find(int64_t id) {
    auto s = streams.find(id);
    if (s != streams.end()) return s->second.q;
    auto l = local_.find(id);
    return l != local_.end() ? l->second : nullptr;
  }

  // One round: QUIC events, then reading and writing HTTP/3.
  bool turn() {
    if (vq_conn_process(conn_) != 0) return false;
    if (h3_ == nullptr) {
      if (!vq_conn_handshake_done(conn_)) return true;
      if (!start()) return false;
    }
    while (vq_stream* q = vq_stream_accept(conn_)) local_[vq_stream_id(q)] = q;
    std::vector<std::pair<int64_t, vq_stream*>> readable(local_.begin(), local_.end());
    for (auto& [id, s] : streams)
      if (s.q != nullptr && !paused.count(id) && !read_ends_.count(id)) readable.emplace_back(id, s.q);
    for (auto& [id, q] : readable) {
      uint8_t buf[16384];
      for (;;) {
        if (!(vq_stream_type(q) & VQ_STREAM_READ)) break;
        int64_t n = vq_stream_read(q, buf, sizeof buf);
        if (n == -11) break;
        if (n < 0) {
          if (vq_stream_read_state(q) == VQ_READ_RESET_REMOTE && streams.count(id)) {
            streams[id].reset = true;
            streams[id].reset_code = q->reset_code;
          }
          break;
        }
        if (nghttp3_conn_read_stream(h3_, id, buf, static_cast<size_t>(n), n == 0) < 0) return false;
        // nghttp3 hears of a stream's end once.
        if (n == 0) {
          read_ends_.insert(id);
          break;
        }
      }
    }
    for (int round = 0; round < 64; round++) {
      int64_t id = -1;
      int fin = 0;
      nghttp3_vec vec[8];
      nghttp3_ssize count = nghttp3_conn_writev_stream(h3_, &id, &fin, vec, 8);
      if (count < 0) return false;
      if (id < 0) break;
      vq_stream* q = find(id);
      if (q == nullptr) return false;
      size_t total = 0;
      bool all = true;
      for (nghttp3_ssize i = 0; i < count && all; i++) {
        int64_t n = vec[i].len != 0 ? vq_stream_write(q, vec[i].base, vec[i].len) : 0;
        if (n > 0) total += static_cast<size_t>(n);
        all = n == static_cast<int64_t>(vec[i].len);
      }
      if (nghttp3_conn_add_write_offset(h3_, id, total) != 0 || nghttp3_conn_add_ack_offset(h3_, id, total) != 0)
        return false;
      if (!all) {
        nghttp3_conn_block_stream(h3_, id);
        blocked_.push_back(id);
      } else if (fin) {
        vq_stream_conclude(q);
      }
    }
    for (int64_t id : blocked_) nghttp3_conn_unblock_stream(h3_, id);
    blocked_.clear();
    return vq_conn_process(conn_) == 0;
  }

  int fd_ = -1;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  vq_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  std::map<int64_t, vq_stream*> local_;  // control and QPACK streams, both sides
  std::vector<int64_t> blocked_;
  std::set<int64_t> read_ends_;
};

}  // namespace h3test
