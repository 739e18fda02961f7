// Long WebSocket echo runs over HTTP/2 with TLS between our own client and
// our own server on the provider: thousands of small messages each way on
// one and on several connections, every one echoed intact.
// vn-sanitize: address thread
#include <gtest/gtest.h>

#include "net/ws_peers.h"

using namespace vn_ws_test;

namespace {

bool provider_has_client() { return vn_http_provider_has(vn_http_provider_load(), vn_http_feature::websocket_client); }

// Connections open at once, and messages on each of them.
struct EchoRun {
  int conns;
  int64_t count;
};

// Sends count texts one at a time, each awaiting its echo; the first
// failure as text, or "".
std::string talk(int64_t port, int64_t count) {
  // Runs inside a task, where it reports failures as text for the test body to check after the
  // await.
  const auto& pki = vn_test::test_pki();
  vn_ws_connect_config k{"127.0.0.1", "127.0.0.1", "/", nullptr, nullptr, pki.ca.c_str(), port, 2, 60000};
  int64_t ws = vn_ws_connect_versioned(&k);
  if (ws <= 0) return "connect " + std::to_string(ws);
  // 125 bytes is the largest payload that needs no extended length field.
  std::string payload(125, '\0'), failure;
  for (int64_t i = 0; i < count && failure.empty(); i++) {
    // The first letter changes with each message, so an echo that is one late or repeated differs;
    // it comes round again after 26.
    payload[0] = static_cast<char>('a' + i % 26);
    vn_ws_message m{};
    int64_t s = vn_ws_send(ws, 1, payload.data(), static_cast<int64_t>(payload.size()));
    // After a failed send there is no echo to wait for, so the receive is skipped and reported as
    // 0.
    int64_t r = s == 0 ? vn_ws_receive(ws, 1 << 20, &m) : 0;
    if (s != 0 || r != 0)
      failure = "message " + std::to_string(i) + ": send " + std::to_string(s) + " receive " + std::to_string(r);
    else if (take(&m) != payload)
      failure = "message " + std::to_string(i) + " came back changed";
  }
  const char close_body[] = {0x03, static_cast<char>(0xE8)};
  // Sent even after a failure, so that the server's echo loop can end. The results are ignored
  // because the outcome is already in failure.
  vn_ws_send(ws, 8, close_body, 2);
  vn_ws_disconnect(ws);
  return failure;
}

}  // namespace

class WsH2EchoRun : public ::testing::TestWithParam<EchoRun> {};

TEST_P(WsH2EchoRun, EveryMessageComesBack) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  ASSERT_TRUE(provider_has_client());
  const EchoRun run = GetParam();
  vn_http_listener_config lc{nullptr, pki.chain.c_str(), pki.key.c_str(), 0, 1, 60000, 4 << 20};
  char message[256] = "";
  vn_http_listener* l = vn_http_listener_websocket_open(&lc, message, sizeof message);
  ASSERT_NE(l, nullptr) << message;
  const int64_t port = vn_http_listener_port(l);
  // Sized before the threads start; each thread writes only its own elements, so no lock is
  // needed. An echoed count of -1 means that thread never got a connection.
  std::vector<int64_t> echoed(static_cast<size_t>(run.conns), -1), last(static_cast<size_t>(run.conns), 0);
  std::vector<std::thread> servers;
  for (int i = 0; i < run.conns; i++)
    servers.emplace_back([&, i] {
      // Each thread takes whichever request comes next, so server i need not serve client i. The
      // checks still hold because every client sends the same count.
      vn_http_listener_request r{};
      if (vn_http_listener_accept(l, &r, 60000) != 1) return;
      int64_t ws = vn_ws_accept_stream(&r, 60000, nullptr);
      if (ws <= 0) {
        // When the handshake fails, the request is still this thread's to release.
        vn_http_listener_release(&r);
        return;
      }
      echoed[static_cast<size_t>(i)] = echo_until_close(ws, 1 << 20, &last[static_cast<size_t>(i)]);
    });
  // The clients run as tasks, as a program's would.
  struct job {
    int64_t port, count;
    std::string failure;
  };
  // The vector has its final size before tasks take pointers into it, so those stay valid until
  // the awaits.
  std::vector<job> jobs(static_cast<size_t>(run.conns), job{port, run.count, ""});
  std::vector<vn_task*> clients;
  for (job& j : jobs)
    clients.push_back(vn_async_spawn1(
        [](void* a) VN_CALLBACK -> int64_t {
          auto* j = static_cast<job*>(a);
          j->failure = talk(j->port, j->count);
          return 0;
        },
        &j));
  // The order matters: the clients' closes end the server loops, the joins then make echoed and
  // last readable, and the listener closes once no thread uses it.
  for (vn_task* t : clients) vn_async_await(t);
  for (std::thread& t : servers) t.join();
  vn_http_listener_close(l);
  for (int i = 0; i < run.conns; i++) {
    EXPECT_EQ(jobs[static_cast<size_t>(i)].failure, "") << "connection " << i;
    EXPECT_EQ(echoed[static_cast<size_t>(i)], run.count)
        << "connection " << i << ", the server's last receive " << last[static_cast<size_t>(i)];
  }
}

// 20000 messages on one connection, then 16 × 2000 = 32000 spread over sixteen.
INSTANTIATE_TEST_SUITE_P(Runs, WsH2EchoRun, ::testing::Values(EchoRun{1, 20000}, EchoRun{16, 2000}));
