// What the TLS suites share: openssl s_server beside a test, our own TLS
// server on a thread, and the certificate fixture's pin.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback.h"
#include "net/net.h"
#include "platform/crypto.h"
#include "support/test_pki.h"
#include "support/vn_test.h"
#include "vnrt/net.h"

extern char** environ;

namespace vn_tls_test {

// openssl s_server on a free loopback port, killed when the test ends.  Its
// standard input is what it sends to the client, line by line.
class SServer {
 public:
  explicit SServer(std::vector<std::string> extra) {
    std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = out[0];
    // "ACCEPT [::]:PORT" once it listens.
    std::string line;
    char c;
    while (pid_ > 0 && read(out_, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("ACCEPT", 0) == 0) {
        port = std::stoi(line.substr(line.rfind(':') + 1));
        break;
      }
      line.clear();
    }
    // What it reports of each connection is read and dropped, so that it
    // never blocks on a full pipe.
    drain_ = std::thread([fd = out_] {
      char buf[4096];
      while (read(fd, buf, sizeof(buf)) > 0) {
      }
    });
  }
  ~SServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) close(out_);
  }
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  // Sends a line (longer than two characters: shorter ones are commands).
  void say(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(stdin_, l.data(), l.size());
  }

  int port = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, out_ = -1;
  std::thread drain_;
};

// Receives on a client session until a line is whole: the text, or what
// came before a failure.
inline std::string read_line(int64_t session) {
  std::string got;
  char buf[64];
  while (got.find('\n') == std::string::npos) {
    int64_t n = vn_tls_recv(session, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// s_server's arguments for a certificate chain file and the fixture's key.
inline std::vector<std::string> serving(const std::string& chain, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"-cert", chain, "-key", vn_test::test_pki().key};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Trusts the fixture's CA alone, as a program's SSL_CERT_FILE would.
inline void trust_test_ca() { setenv("SSL_CERT_FILE", vn_test::test_pki().ca.c_str(), 1); }

// The pin of a certificate file's first certificate: SHA-256 of its DER
// form in 64 hex digits.
inline std::string pin_of(const std::string& pem) {
  auto r = vn_test::run_child({"/usr/bin/openssl", "x509", "-in", pem, "-outform", "DER"});
  uint8_t digest[32];
  if (r.exit_code != 0 || !vnp_sha256(r.out.data(), r.out.size(), digest)) return "";
  char hex[65] = {};
  vn_hex_encode(digest, 32, hex);
  return hex;
}

// Our TLS server on one loopback connection: accepts on a thread; the
// test then drives the session directly.
struct OurServer {
  int64_t listener = -1, context = -1, socket = -1;
  void* ssl = nullptr;
  std::thread accepter;
  int64_t accepted = 1;

  explicit OurServer(const std::string& chain = vn_test::test_pki().chain,
                     const std::string& key = vn_test::test_pki().key) {
    context = vn_tls_server_open(chain.c_str(), key.c_str());
    listener = vn_net_tcp_listen("127.0.0.1", 0, 8);
  }
  int64_t port() const { return vn_net_test::port_of(listener); }
  // Accepts one TCP connection and runs the handshake on a thread.
  void start(int64_t deadline_ms = 20000) {
    accepter = std::thread([this, deadline_ms] {
      socket = vn_net_accept(listener);
      vn_net_set_blocking(socket, 0);
      accepted = vn_tls_server_accept(context, socket, vnp_tick_ms() + deadline_ms, &ssl);
    });
  }
  int64_t join() {
    if (accepter.joinable()) accepter.join();
    return accepted;
  }
  int64_t io(void* data, int32_t len, int write) {
    return vn_tls_server_io(ssl, socket, data, len, vnp_tick_ms() + 20000, write);
  }
  // Ends the session the way its owners do: close notification, then close.
  void close_notify() {
    const vn_openssl_api* api = vn_tls_openssl_load();
    api->ERR_clear_error();
    api->SSL_shutdown(ssl);
  }
  ~OurServer() {
    join();
    if (ssl) vn_tls_openssl_load()->SSL_free(ssl);
    if (socket >= 0) vn_net_close(socket);
    if (listener >= 0) vn_net_close(listener);
    if (context > 0) vn_tls_server_close(context);
  }
};

// Where the fixture's OpenSSL pair is: the build's own links.
inline void use_build_openssl() { setenv("VN_OPENSSL_DIR", VN_BIN_DIR, 1); }

}  // namespace vn_tls_test
