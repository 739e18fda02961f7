// WebSocket over HTTP/2 with TLS, echo figures from one run: round trips per
// second of 125-byte texts and MB/s of 1 MiB binaries.  Our client
// (vn_ws_connect_versioned) against our server (vn_ws_accept_stream) and
// against libwebsockets' server; the goal is our pair at 0.8x or more of the
// same client against libwebsockets.  libwebsockets' own client has no
// WebSocket over HTTP/2, so its own pair runs over TLS on HTTP/1.1, beside
// both pairs on plain HTTP/1.1 for reference.
#include "provider_ws_bench.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

using namespace provider_ws_bench;

namespace {

int64_t port_of(int64_t s) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Our plain HTTP/1.1 pair (vn_ws_connect against vn_ws_accept).
figures ours_http1(int conns, shape s) {
  return parse(vn_bench::run_forked({}, [&] {
    int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 128), port = port_of(listener);
    std::vector<std::thread> servers;
    for (int i = 0; i < conns; i++)
      servers.emplace_back([listener] {
        int64_t ws = vn_ws_accept(listener, 60000, nullptr);
        if (ws > 0) vn_bench::ws_echo(ws);
      });
    run_clients([&] { return vn_ws_connect("127.0.0.1", port, "127.0.0.1", "/", 0, 60000, nullptr); }, conns, s);
    for (std::thread& t : servers) t.join();
    vn_net_close(listener);
    vn_async_shutdown();
  }));
}

}  // namespace

// An argument picks the rows whose description contains it ("text", "binary").
int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* only = argc > 1 ? argv[1] : "";
  if (!vn_test::test_pki().ok) {
    fprintf(stderr, "no test certificates\n");
    return 1;
  }
  // libwebsockets 4.1's HTTP/2 server grants window back in pieces of about
  // 1 KiB once a first large message has gone through, so a second 1 MiB
  // message crawls at ~0.1 MB/s: the MB/s rows take libwebsockets' own pair
  // over TLS on HTTP/1.1 as their anchor instead, and skip that server.
  struct row {
    const char* what;
    int conns;
    shape s;
    bool lws_h2;  // the anchor is our client against libwebsockets over HTTP/2
  } rows[] = {
      {"125-byte text, round trips/s", 1, {125, 20000}, true},
      {"125-byte text, round trips/s", 16, {125, 2000}, true},
      {"1 MiB binary, MB/s", 1, {1 << 20, 100}, false},
      {"1 MiB binary, MB/s", 16, {1 << 20, 8}, false},
  };
  LwsServer lws_tls(true), lws_plain(false);
  printf(
      "WebSocket echo over HTTP/2 with TLS: vnrt client against vnrt's server (the pair) and against\n"
      "libwebsockets 4.1's; goal: the pair >= 0.8x the anchor (round trips: vnrt client against libwebsockets\n"
      "over HTTP/2; MB/s: libwebsockets' own pair over TLS on HTTP/1.1); both pairs on plain HTTP/1.1 for reference\n");
  for (const row& r : rows) {
    if (strstr(r.what, only) == nullptr) continue;
    figures pair = ours_against_ours(2, 1, r.conns, r.s);
    figures vs_lws = r.lws_h2 && lws_tls.port > 0 ? ours_against(2, lws_tls.port, r.conns, r.s) : figures{};
    figures lws_pair = lws_tls.port > 0 ? lws_client(lws_tls.port, true, r.conns, r.s) : figures{};
    figures ours1 = ours_http1(r.conns, r.s);
    figures lws1 = lws_plain.port > 0 ? lws_client(lws_plain.port, false, r.conns, r.s) : figures{};
    auto pick = [&](const figures& f) { return r.s.size <= 125 ? f.trips_s : f.mb_s; };
    double anchor = pick(r.lws_h2 ? vs_lws : lws_pair);
    printf(
        "  %-29s %2d conn%s  h2: vnrt pair %9.1f (%.2fx)  vnrt->lws %9.1f  |  h1 TLS: lws pair %9.1f  |  h1: vnrt %9.1f"
        "  lws %9.1f\n",
        r.what, r.conns, r.conns == 1 ? " " : "s", pick(pair), anchor > 0 ? pick(pair) / anchor : -1, pick(vs_lws),
        pick(lws_pair), pick(ours1), pick(lws1));
    fflush(stdout);
  }
  return 0;
}
