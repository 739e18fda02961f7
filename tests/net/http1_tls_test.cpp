// vn-sanitize: address thread
// HTTP/1.1 streams over TLS on both sides: our server with curl as its
// client, our client against our server, the download over https, and a
// server stream's close that leaves no descriptor behind.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "net/tls_peers.h"
#include "vnrt/net.h"

namespace {

const vn_test::TestPki& pki() { return vn_test::test_pki(); }

// The count includes "." and ".." and the descriptor opendir itself uses, so it means something
// only when compared with another call.
int64_t open_descriptors() {
  int64_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

// Serves one exchange per connection over TLS: a chunked echo of the
// request's target and body, or, for /to-http, a redirect to plain http.
struct TlsHttpServer {
  int64_t context = -1, listener = -1;
  std::thread worker;
  std::string redirect;
  // The count must match the connections the test makes. The destructor waits for the worker, and
  // a connection that never comes would leave it in accept.
  explicit TlsHttpServer(int connections, std::string to = "") : redirect(std::move(to)) {
    vn_tls_test::use_build_openssl();
    context = vn_tls_server_open(pki().chain.c_str(), pki().key.c_str());
    listener = vn_net_tcp_listen("127.0.0.1", 0, 8);
    // Started last, because the worker uses the context and the listener at once. It also keeps a
    // pointer to this object, which therefore must not move.
    worker = std::thread([this, connections] {
      for (int i = 0; i < connections; i++) serve_one();
    });
  }
  void serve_one() {
    int64_t sock = vn_net_accept(listener);
    vn_http1_stream* s = vn_http1_stream_accept_tls(sock, context, 20000);
    if (s == nullptr) {
      // A failed handshake leaves the socket with the caller. After a successful one the stream
      // owns it, and the close at the end of this function covers both.
      vn_net_close(sock);
      return;
    }
    char head[4096], body[4096];
    std::string got;
    // Request bodies may have at most 4096 bytes, the size of the buffer; a larger one ends the
    // exchange or the echo early.
    if (vn_http1_stream_read_head(s, head, sizeof(head), sizeof(body), 20000) > 0) {
      // Keeps the request line up to its CR, and the body is then added directly behind it.
      got = std::string(head, strchr(head, '\r'));
      for (int64_t n; (n = vn_http1_stream_read(s, body, sizeof(body), 20000)) > 0;) got.append(body, n);
      // Looks through the request line and the body alike.
      if (got.find("/to-http") != std::string::npos) {
        vn_http1_stream_write_head(
            s, ("HTTP/1.1 302 Found\r\nLocation: " + redirect + "\r\nContent-Length: 5\r\n\r\n").c_str(), 20000);
        vn_http1_stream_write(s, "moved", 5, 20000);
      } else {
        // A response over TLS needs a length or chunked coding, because a body that runs until
        // close is refused there.
        vn_http1_stream_write_head(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 20000);
        vn_http1_stream_write(s, got.data(), static_cast<int64_t>(got.size()), 20000);
      }
      vn_http1_stream_finish(s, 20000);
    }
    vn_http1_stream_close(s);
  }
  int64_t port() const { return vn_net_test::port_of(listener); }
  ~TlsHttpServer() {
    // The worker has to be done before the listener and the context it uses are closed.
    if (worker.joinable()) worker.join();
    vn_net_close(listener);
    vn_tls_server_close(context);
  }
};

TEST(Http1Tls, CurlTalksToOurServer) {
  ASSERT_TRUE(pki().ok);
  TlsHttpServer server(1);
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/hello?x=1";
  // curl checks the certificate against the test's own CA. The empty "Content-Type:" takes out the
  // header it would add by itself, and the data turns the request into a POST.
  auto r = vn_test::run_child({"/usr/bin/curl", "-sS", "--http1.1", "--cacert", pki().ca, "--data-binary", "payload",
                               "-H", "Content-Type:", url});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The request line and the body stand side by side because the echo puts nothing between them.
  EXPECT_EQ(r.out, "POST /hello?x=1 HTTP/1.1payload");
}

TEST(Http1Tls, OurClientTalksToOurServer) {
  ASSERT_TRUE(pki().ok);
  vn_tls_test::trust_test_ca();
  TlsHttpServer server(1);
  vn_http1_stream* c = vn_http1_stream_connect_tls("127.0.0.1", server.port(), 0, 20000, nullptr);
  ASSERT_NE(c, nullptr) << vn_tls_last_error();
  // The connecting side cannot send a response. The -3 leaves the stream usable, as the request
  // after it shows.
  EXPECT_EQ(vn_http1_stream_write_head(c, "HTTP/1.1 200 OK\r\n\r\n", 20000), -3);
  EXPECT_EQ(vn_http1_stream_write_head(c, "PUT /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 20000),
            0);
  std::string part(1500, 'b');
  // Two writes make two chunks, and the server must join their contents.
  EXPECT_EQ(vn_http1_stream_write(c, part.data(), 1500, 20000), 1500);
  EXPECT_EQ(vn_http1_stream_write(c, part.data(), 1500, 20000), 1500);
  EXPECT_EQ(vn_http1_stream_finish(c, 20000), 0);
  char head[4096], buf[1000];
  ASSERT_GT(vn_http1_stream_read_head(c, head, sizeof(head), 1 << 20, 20000), 0);
  std::string body;
  // The echo has 15 + 3000 = 3015 bytes and the buffer 1000, so the body takes several reads. Only
  // a last result of 0 means that it came whole.
  int64_t n;
  while ((n = vn_http1_stream_read(c, buf, sizeof(buf), 20000)) > 0) body.append(buf, n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(body, "PUT /t HTTP/1.1" + part + part);
  vn_http1_stream_close(c);
}

TEST(Http1Tls, UntilCloseHeadIsRefusedOverTls) {
  ASSERT_TRUE(pki().ok);
  vn_tls_test::use_build_openssl();
  int64_t context = vn_tls_server_open(pki().chain.c_str(), pki().key.c_str());
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 1);
  vn_tls_test::trust_test_ca();
  // A handshake needs both sides to answer each other, so the client runs in a thread of its own.
  std::thread client([port = vn_net_test::port_of(l)] {
    vn_http1_stream* c = vn_http1_stream_connect_tls("127.0.0.1", port, 0, 20000, nullptr);
    if (c == nullptr) return;
    vn_http1_stream_write_head(c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 20000);
    char head[256];
    vn_http1_stream_read_head(c, head, sizeof(head), 0, 20000);
    vn_http1_stream_close(c);
  });
  int64_t sock = vn_net_accept(l);
  // Taken after the accept, so the count already includes the server's socket and the client's.
  int64_t before = open_descriptors();
  vn_http1_stream* s = vn_http1_stream_accept_tls(sock, context, 20000);
  ASSERT_NE(s, nullptr) << vn_tls_last_error();
  EXPECT_EQ(vn_tls_last_error(), 0);
  char head[256];
  ASSERT_GT(vn_http1_stream_read_head(s, head, sizeof(head), 0, 20000), 0);
  // Without a length or chunked coding the body would run until close. Plain TCP streams accept
  // this head, TLS streams refuse it, and the stream can still send a framed response.
  EXPECT_EQ(vn_http1_stream_write_head(s, "HTTP/1.1 200 OK\r\n\r\n", 20000), -3);
  EXPECT_EQ(vn_http1_stream_write_head(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 20000), 0);
  EXPECT_EQ(vn_http1_stream_close(s), 0);
  // The client thread must have closed its socket before descriptors are counted again, or the
  // comparison would depend on timing.
  client.join();
  // Nothing else opens descriptors now: the server's socket went with its
  // stream.
  EXPECT_EQ(fcntl(static_cast<int>(sock), F_GETFD), -1);
  // Both ends of the connection are gone, so the count must be lower and not just equal.
  EXPECT_LT(open_descriptors(), before);
  vn_net_close(l);
  vn_tls_server_close(context);
}

TEST(Http1Tls, AcceptFailureLeavesTheSocketToTheCaller) {
  ASSERT_TRUE(pki().ok);
  vn_tls_test::use_build_openssl();
  int64_t context = vn_tls_server_open(pki().chain.c_str(), pki().key.c_str());
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 1);
  int64_t c = vn_net_tcp_connect("127.0.0.1", vn_net_test::port_of(l), 5000);
  int64_t sock = vn_net_accept(l);
  // These 19 bytes are no TLS record, so the handshake fails at once and does not wait for its 20
  // seconds.
  vn_net_send(c, "not a handshake\r\n\r\n", 19);
  EXPECT_EQ(vn_http1_stream_accept_tls(sock, context, 20000), nullptr);
  EXPECT_EQ(vn_tls_last_error(), -1);
  // A context of 0 is refused as well, and this too leaves the socket open.
  EXPECT_EQ(vn_http1_stream_accept_tls(sock, 0, 20000), nullptr);
  EXPECT_EQ(vn_net_close(sock), 0) << "still open and the caller's";
  vn_net_close(c);
  vn_net_close(l);
  vn_tls_server_close(context);
}

TEST(Http1Tls, DownloadOverHttpsNeverFollowsARedirectToHttp) {
  ASSERT_TRUE(pki().ok);
  vn_tls_test::trust_test_ca();
  // Two connections for two downloads. The redirect leads to a plain http address, and following
  // it would make the second download fail instead of saving the 302 body.
  TlsHttpServer server(2, "http://127.0.0.1:1/never");
  std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  char tmpl[] = "/tmp/vn_https_XXXXXX";
  // mkstemp creates the file only to reserve a name. The download opens it again by path.
  int fd = mkstemp(tmpl);
  close(fd);
  EXPECT_EQ(vn_http_download((base + "/file?q=1#frag").c_str(), tmpl), 0);
  // The server echoes the request line it received, which shows that the query is sent and the
  // fragment is not.
  EXPECT_EQ(vn_test::read_file(tmpl), "GET /file?q=1 HTTP/1.1");
  EXPECT_EQ(vn_http_download((base + "/to-http").c_str(), tmpl), 0);
  EXPECT_EQ(vn_test::read_file(tmpl), "moved") << "the 3xx answer is the result";
  unlink(tmpl);
}

TEST(Http1Tls, DownloadFromOpensslWww) {
  ASSERT_TRUE(pki().ok);
  vn_tls_test::trust_test_ca();
  // s_server -WWW serves files below its working directory: this test's.
  std::string name = "vn_www_" + std::to_string(getpid()) + ".txt";
  // A TLS record holds at most 16384 bytes of data, so 50000 bytes need at least four and the
  // download has to put them together.
  std::string data(50000, 'w');
  FILE* f = fopen(name.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  vn_tls_test::SServer peer(vn_tls_test::serving(pki().chain, {"-WWW"}));
  ASSERT_GT(peer.port, 0);
  char tmpl[] = "/tmp/vn_www_out_XXXXXX";
  close(mkstemp(tmpl));
  EXPECT_EQ(vn_http_download(("https://127.0.0.1:" + std::to_string(peer.port) + "/" + name).c_str(), tmpl), 0);
  EXPECT_EQ(vn_test::read_file(tmpl), data);
  unlink(tmpl);
  // The served file lies in the working directory and not in /tmp, so it has to be removed
  // separately.
  unlink(name.c_str());
}

}  // namespace
