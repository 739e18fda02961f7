// What the benchmarks of WebSocket over the provider's transports share: our
// echo server on a WebSocket-mode listener, our client's echo loop through
// vn_ws_connect_versioned, and libwebsockets' echo server beside the run.
// Each measurement runs in a child of its own (anchor.h): the runtime's
// settings are read once per process and its shutdown is final.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "anchor.h"
#include "platform/clock.h"
#include "provider/background.h"
#include "support/test_pki.h"
#include "vnrt/core.h"
#include "vnrt/net.h"
#include "ws_echo.h"

#ifndef VN_LWS_ECHO
#define VN_LWS_ECHO ""
#endif

namespace provider_ws_bench {

struct shape {
  int64_t size, count;  // per connection: texts up to 125 bytes, else binaries
};

struct figures {
  double trips_s = 0, mb_s = 0;
};

// Ours: a WebSocket-mode listener with the test leaf (protocols as in
// vn_http_listener_config) that serves conns connections, each echoing on
// a thread of its own.
class OurServer {
 public:
  OurServer(int64_t protocols, int conns) {
    const auto& pki = vn_test::test_pki();
    vn_http_listener_config c{nullptr, pki.chain.c_str(), pki.key.c_str(), 0, protocols, 60000, 4 << 20};
    char message[256] = "";
    listener_ = vn_http_listener_websocket_open(&c, message, sizeof message);
    if (!listener_) {
      fprintf(stderr, "listener: %s\n", message);
      return;
    }
    port = vn_http_listener_port(listener_);
    acceptor_ = std::thread([this, conns] {
      for (int i = 0; i < conns; i++) {
        vn_http_listener_request r{};
        if (vn_http_listener_accept(listener_, &r, 60000) != 1) return;
        int64_t ws = vn_ws_accept_stream(&r, 60000, nullptr);
        if (ws <= 0) {
          vn_http_listener_release(&r);
          return;
        }
        echoers_.emplace_back(vn_bench::ws_echo, ws);
      }
    });
  }
  ~OurServer() {
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : echoers_) t.join();
    if (listener_) vn_http_listener_close(listener_);
  }
  OurServer(const OurServer&) = delete;
  OurServer& operator=(const OurServer&) = delete;

  int64_t port = -1;

 private:
  vn_http_listener* listener_ = nullptr;
  std::thread acceptor_;
  std::vector<std::thread> echoers_;
};

// Our client: conns tasks each connect (through connect) and send count
// messages one at a time, each awaiting its echo; connecting is timed too,
// as the anchor's client does.  Prints the figures; nothing on a failure.
inline void run_clients(const std::function<int64_t()>& connect, int conns, shape s) {
  struct job {
    const std::function<int64_t()>* connect;
    shape s;
  } j{&connect, s};
  auto talk = [](void* a) VN_CALLBACK -> int64_t {
    auto* j = static_cast<job*>(a);
    int64_t ws = (*j->connect)();
    if (ws <= 0) return -1;
    std::string payload(static_cast<size_t>(j->s.size), '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + (i * 7) % 26);
    int64_t opcode = j->s.size <= 125 ? 1 : 2, failures = 0;
    for (int64_t i = 0; i < j->s.count; i++) {
      vn_ws_message m{};
      if (vn_ws_send(ws, opcode, payload.data(), j->s.size) != 0 || vn_ws_receive(ws, 2 << 20, &m) != 0 ||
          m.length != j->s.size)
        failures++;
      vn_native_free(m.data);
    }
    vn_ws_send(ws, 8, "\x03\xE8", 2);
    vn_ws_disconnect(ws);
    return failures == 0 ? 0 : -1;
  };
  int64_t start = vnp_tick_ms();
  std::vector<vn_task*> clients;
  for (int i = 0; i < conns; i++) clients.push_back(vn_async_spawn1(talk, &j));
  int64_t failed = 0;
  for (vn_task* t : clients) failed |= vn_async_await(t);
  double elapsed = static_cast<double>(vnp_tick_ms() - start) / 1000.0;
  double trips = static_cast<double>(conns) * static_cast<double>(s.count);
  if (failed == 0 && elapsed > 0)
    printf("%.1f %.2f\n", trips / elapsed, trips * static_cast<double>(s.size) / elapsed / 1e6);
  else
    fprintf(stderr, "a client failed\n");
}

// The settings of our client against 127.0.0.1:port, trusting the test CA.
inline vn_ws_connect_config client_config(int64_t version, int64_t port) {
  return vn_ws_connect_config{"127.0.0.1", "127.0.0.1", "/",  nullptr, nullptr, vn_test::test_pki().ca.c_str(),
                              port,        version,     60000};
}

inline figures parse(const vn_bench::child_run& r) {
  figures f;
  if (r.ok && sscanf(r.out.c_str(), "%lf %lf", &f.trips_s, &f.mb_s) != 2) f = {};
  return f;
}

// Our client of version against our server on a listener of protocols.
inline figures ours_against_ours(int64_t version, int64_t protocols, int conns, shape s) {
  return parse(vn_bench::run_forked({}, [&] {
    {
      OurServer server(protocols, conns);
      if (server.port > 0) {
        vn_ws_connect_config k = client_config(version, server.port);
        run_clients([&] { return vn_ws_connect_versioned(&k); }, conns, s);
      }
    }
    vn_async_shutdown();
  }));
}

// Our client of version against a server already listening on port.
inline figures ours_against(int64_t version, int64_t port, int conns, shape s) {
  return parse(vn_bench::run_forked({}, [&] {
    vn_ws_connect_config k = client_config(version, port);
    run_clients([&] { return vn_ws_connect_versioned(&k); }, conns, s);
    vn_async_shutdown();
  }));
}

// libwebsockets' echo server (bench/peers/lws_echo.c), with TLS on the
// test leaf or plain; port 0 when it is not built or did not start.
struct LwsServer : ptest::Background {
  explicit LwsServer(bool tls) : ptest::Background(args(tls), *VN_LWS_ECHO != 0) {}
  static std::vector<std::string> args(bool tls) {
    std::vector<std::string> a{VN_LWS_ECHO, "server", "0"};
    if (tls) a.insert(a.end(), {vn_test::test_pki().chain, vn_test::test_pki().key});
    return a;
  }
};

// libwebsockets' own client against its server on port, with TLS or plain.
inline figures lws_client(int64_t port, bool tls, int conns, shape s) {
  std::vector<std::string> a{
      "client", std::to_string(port), std::to_string(conns), std::to_string(s.size), std::to_string(s.count), "0"};
  if (tls) a.push_back(vn_test::test_pki().ca);
  return parse(vn_bench::run_program(VN_LWS_ECHO, a, {}));
}

}  // namespace provider_ws_bench
