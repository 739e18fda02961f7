// Our WebSocket client and server against python3-websockets: plain, TLS
// and permessage-deflate, fragments with a ping inside, close codes,
// subprotocols and messages up to 16 MiB.
// vn-sanitize: address thread
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "net/tls_peers.h"
#include "net/ws_peers.h"

using namespace vn_ws_test;

namespace {

constexpr int64_t k16MiB = 16 << 20;

// ws_peer.py's pattern: byte i is (i * 31 + 7) mod 256, a run of 256 that
// repeats, so it compresses.  The run is written once and then copied
// (doubling), since byte-by-byte work on 16 MiB costs the test seconds of
// its own under ThreadSanitizer.
std::string pattern(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < 256 && i < n; i++) s += static_cast<char>((i * 31 + 7) & 0xFF);
  while (s.size() < n) s.append(s, 0, std::min(s.size(), n - s.size()));
  return s;
}

// Sends a text and returns the text that comes back.
std::string round_trip(int64_t ws, const std::string& text) {
  if (vn_ws_send(ws, 1, text.data(), static_cast<int64_t>(text.size())) != 0) return "(send failed)";
  vn_ws_message m;
  int64_t r = vn_ws_receive(ws, k16MiB, &m);
  if (r != 0) return "(receive " + std::to_string(r) + ")";
  return take(&m);
}

using Connect = int64_t (*)(const char*, int64_t, const char*, const char*, int64_t, int64_t, const vn_ws_options*);

// The client conversation every server flavour gets.
void converse(int64_t ws) {
  EXPECT_EQ(round_trip(ws, "hello"), "hello");
  EXPECT_EQ(round_trip(ws, "frag"), "one two three");
  EXPECT_EQ(round_trip(ws, std::string(10, 'q')), std::string(10, 'q'));
  const std::string big = pattern(k16MiB);
  ASSERT_EQ(vn_ws_send(ws, 2, big.data(), k16MiB), 0);
  vn_ws_message m;
  ASSERT_EQ(vn_ws_receive(ws, k16MiB, &m), 0);
  EXPECT_TRUE(take_equals(&m, 2, big));
  EXPECT_EQ(round_trip(ws, "size 70000"), pattern(70000));
  ASSERT_EQ(vn_ws_send(ws, 1, "close 4000 bye", 14), 0);
  ASSERT_EQ(vn_ws_receive(ws, 100, &m), 0);
  EXPECT_EQ(m.opcode, 8);
  EXPECT_EQ(m.close_code, 4000);
  EXPECT_EQ(take(&m), "bye");
  EXPECT_EQ(vn_ws_disconnect(ws), 0);
}

}  // namespace

TEST(WsPeerClient, TalksToAPlainServer) {
  PyServer server;
  ASSERT_GT(server.port, 0);
  int64_t ws = vn_ws_connect("127.0.0.1", server.port, "127.0.0.1", "/", 0, kGuardMs, nullptr);
  ASSERT_GT(ws, 0);
  converse(ws);
}

TEST(WsPeerClient, TalksToATlsServer) {
  vn_tls_test::trust_test_ca();
  PyServer server({"--tls", vn_test::test_pki().chain, vn_test::test_pki().key});
  ASSERT_GT(server.port, 0);
  int64_t ws = vn_ws_connect("localhost", server.port, "localhost", "/", 1, kGuardMs, nullptr);
  ASSERT_GT(ws, 0);
  converse(ws);
}

TEST(WsPeerClient, TalksToADeflateServer) {
  PyServer server({"--deflate"});
  ASSERT_GT(server.port, 0);
  int64_t ws = vn_ws_connect_deflate("127.0.0.1", server.port, "127.0.0.1", "/", 0, kGuardMs, nullptr);
  ASSERT_GT(ws, 0);
  EXPECT_EQ(round_trip(ws, "ext"), "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
  converse(ws);
}

// The full window is the only one the runtime takes from a server.
TEST(WsPeerClient, DeflateServerWindowBitsOtherThan15AreRefused) {
  PyServer full({"--deflate", "--window", "15"});
  int64_t ws = vn_ws_connect_deflate("127.0.0.1", full.port, "127.0.0.1", "/", 0, kGuardMs, nullptr);
  ASSERT_GT(ws, 0);
  EXPECT_EQ(round_trip(ws, "ext"),
            "permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=15");
  EXPECT_EQ(round_trip(ws, std::string(5000, 'r')), std::string(5000, 'r'));
  vn_ws_disconnect(ws);
  PyServer small({"--deflate", "--window", "12"});
  EXPECT_EQ(vn_ws_connect_deflate("127.0.0.1", small.port, "127.0.0.1", "/", 0, kGuardMs, nullptr), -1);
}

TEST(WsPeerClient, SubprotocolMustBeEchoed) {
  PyServer server({"--protocols", "other,chat"});
  ASSERT_GT(server.port, 0);
  vn_ws_options chat{nullptr, "chat"}, absent{nullptr, "nope"};
  int64_t ws = vn_ws_connect("127.0.0.1", server.port, "127.0.0.1", "/", 0, kGuardMs, &chat);
  ASSERT_GT(ws, 0);
  EXPECT_EQ(round_trip(ws, "proto"), "chat");
  vn_ws_disconnect(ws);
  EXPECT_EQ(vn_ws_connect("127.0.0.1", server.port, "127.0.0.1", "/", 0, kGuardMs, &absent), -1);
}

namespace {

struct ServerCase {
  const char* name;
  std::vector<std::string> client_args;
  vn_ws_options options;
  bool tls;
  bool deflate;
  std::string ext;  // what the client saw agreed
};

}  // namespace

TEST(WsPeerServer, ServesPythonClients) {
  vn_tls_test::use_build_openssl();
  const std::string ca = vn_test::test_pki().ca;
  const std::string both = "permessage-deflate; client_no_context_takeover; server_no_context_takeover";
  const ServerCase cases[] = {
      {"plain", {}, {}, false, false, "none"},
      {"subprotocol among others", {"--protocols", "x,chat"}, {nullptr, "chat"}, false, false, "none"},
      {"TLS", {"--ca", ca}, {}, true, false, "none"},
      {"deflate", {"--deflate"}, {}, false, true, both},
      {"deflate over TLS", {"--ca", ca, "--deflate"}, {}, true, true, both},
      {"server_max_window_bits=10 offered", {"--offer", "10"}, {}, false, true, "none"},
      {"server_max_window_bits=15 offered", {"--offer", "15"}, {}, false, true, both + "; server_max_window_bits=15"},
      {"deflate not asked for", {}, {}, false, true, "none"},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t context =
        c.tls ? vn_tls_server_open(vn_test::test_pki().chain.c_str(), vn_test::test_pki().key.c_str()) : 0;
    ASSERT_GE(context, 0);
    EchoServer server;
    vn_ws_options options = c.options;
    bool tls = c.tls, deflate = c.deflate;
    server.start([=](int64_t l) {
      if (deflate) return vn_ws_accept_deflate(l, kGuardMs, &options, context);
      return tls ? vn_ws_accept_tls(l, kGuardMs, &options, context) : vn_ws_accept(l, kGuardMs, &options);
    });
    auto r = py_client(server.port(), "text hello\nbinary 1000000\ntext " + std::string(300, 'w') + "\nclose 1000\n",
                       c.client_args);
    server.thread.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ext " + c.ext + "\nproto " + (c.options.subprotocol ? c.options.subprotocol : "None") +
                         "\ntext hello\nbinary 1000000 1\ntext " + std::string(300, 'w') + "\nclosed 1000 done\n");
    EXPECT_GT(server.accepted, 0);
    EXPECT_EQ(server.messages, 3);
    if (context > 0) vn_tls_server_close(context);
  }
}

namespace {

// A server of acceptor tasks on one blocking listener: each accepts, hands
// the connection to an echo task of its own and accepts again until the
// test stops it.
struct AcceptorServer {
  int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 512);
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::vector<vn_task*> echoes;
  std::vector<vn_task*> acceptors;

  static int64_t echo(void* ws) VN_CALLBACK { return echo_until_close(reinterpret_cast<intptr_t>(ws), 1 << 20); }
  static int64_t accept_loop(void* self) VN_CALLBACK {
    auto* s = static_cast<AcceptorServer*>(self);
    while (!s->stopping.load()) {
      // The timeout is also each echo's: generous, as the close of the
      // listener ends the wait at the end.
      int64_t ws = vn_ws_accept(s->listener, 120000, nullptr);
      if (ws <= 0) continue;
      std::lock_guard<std::mutex> hold(s->lock);
      s->echoes.push_back(vn_async_spawn1(echo, reinterpret_cast<void*>(static_cast<intptr_t>(ws))));
    }
    return 0;
  }
  explicit AcceptorServer(int count) {
    for (int i = 0; i < count; i++) acceptors.push_back(vn_async_spawn1(accept_loop, this));
  }
  // Stops the acceptors (the close ends their waits) and collects every
  // task.
  void stop() {
    stopping = true;
    vn_net_close(listener);
    for (vn_task* t : acceptors) vn_async_await(t);
    for (vn_task* t : echoes) vn_async_await(t);
  }
};

}  // namespace

// Every connection that comes while the acceptors wait wakes them all, and
// all but one lose the race for it.  A loser goes back to waiting: it
// never blocks its worker in the kernel, so the echo tasks parked on that
// worker keep being served.
TEST(WsPeerServer, ManyAcceptorsOnOneBlockingListenerServeEveryClient) {
  AcceptorServer server(16);
  auto r = vn_ws_test::py_swarm(vn_net_test::port_of(server.listener), 200, 20, 5);
  server.stop();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "complete 200 of 200\n") << r.err;
}

// Acceptors parked on one blocking listener all wake for one connection;
// the losers go back to waiting (parked again, their workers free) instead
// of blocking their workers in the kernel.
TEST(WsPeerServer, AcceptorsThatLoseTheRaceGoBackToWaiting) {
  int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 8);
  ASSERT_GE(listener, 0);
  std::vector<vn_task*> acceptors;
  auto accept_one = [](void* l) VN_CALLBACK -> int64_t {
    int64_t ws = vn_ws_accept(reinterpret_cast<intptr_t>(l), 120000, nullptr);
    if (ws > 0) echo_until_close(ws, 1024);
    return ws > 0 ? 1 : ws;
  };
  for (int i = 0; i < 8; i++)
    acceptors.push_back(vn_async_spawn1(accept_one, reinterpret_cast<void*>(static_cast<intptr_t>(listener))));
  for (vn_task* t : acceptors) vn_net_test::wait_parked(t);
  auto r = py_client(vn_net_test::port_of(listener), "");
  EXPECT_EQ(r.out, "ext none\nproto None\n") << r.err;
  // Every acceptor ends up done (the winner) or parked again.  A failure
  // bound: a loser stuck in the kernel is neither.
  const int64_t give_up = vnp_tick_ms() + 60000;
  auto settled = [&] {
    for (vn_task* t : acceptors)
      if (vn_async_status(t) != 2 && !vn_reactor_parked(t)) return false;
    return true;
  };
  while (!settled() && vnp_tick_ms() < give_up) vnp_sleep_ms(1);
  EXPECT_TRUE(settled()) << "an acceptor is stuck outside its wait";
  for (vn_task* t : acceptors) vn_async_cancel(t);
  vn_net_close(listener);
  int winners = 0, cancelled = 0;
  for (vn_task* t : acceptors) {
    int64_t result = vn_async_await(t);
    winners += result == 1;
    cancelled += result == kCancelledResult;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(cancelled, 7);
}
