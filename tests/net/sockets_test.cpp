// vn-sanitize: address thread
// The vn_net_ family on real loopback sockets, in tasks and on plain
// threads: round trips, refusals, datagrams, listeners, lookups, waits and
// closes from another thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/scheduler.h"
#include "net/loopback.h"
#include "net/net.h"
#include "platform/socket.h"
#include "vnrt/core.h"

namespace {

using vn_net_test::in_task;
using vn_net_test::port_of;
using vn_net_test::wait_parked;

constexpr int64_t kInet = 2, kInet6 = 23, kStream = 1, kDgram = 2;
constexpr int32_t kUntouched = 12345;

std::string take(char* text) {
  std::string s = text != nullptr ? text : "(null)";
  vn_native_free(text);
  return s;
}

// Waits for an event, not for time: until the thread sleeps in the kernel.
void wait_sleeping(pid_t tid) {
  for (;;) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(") ");
    if (end != std::string::npos && text[end + 2] == 'S') return;
    vnp_sleep_ms(1);
  }
}

// A TCP connection over loopback: listener, client and accepted server side.
struct TcpLink {
  int64_t listener = -1, client = -1, server = -1;
  explicit TcpLink(const char* host) {
    listener = vn_net_tcp_listen(host, 0, 8);
    if (listener < 0) return;
    client = vn_net_tcp_connect(host, port_of(listener), 5000);
    server = vn_net_accept(listener);
  }
  ~TcpLink() {
    for (int64_t s : {client, server, listener})
      if (s >= 0) vn_net_close(s);
  }
};

// Sends 100 kB from one side and reads it on the other, with the plain
// calls on blocking sockets or the _ready calls on non-blocking ones.
bool round_trip(int64_t from, int64_t to, bool ready_calls) {
  vn_net_set_blocking(from, !ready_calls);
  vn_net_set_blocking(to, !ready_calls);
  std::string msg(100000, 'x');
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread sender([&] {
    size_t off = 0;
    while (off < msg.size()) {
      int64_t n = ready_calls ? vn_net_send_ready(from, msg.data() + off, static_cast<int64_t>(msg.size() - off), 10000)
                              : vn_net_send(from, msg.data() + off, static_cast<int64_t>(msg.size() - off));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  char buf[8192];
  while (got.size() < msg.size()) {
    int64_t n = ready_calls ? vn_net_recv_ready(to, buf, sizeof buf, 10000) : vn_net_recv(to, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  vn_net_set_blocking(from, 1);
  vn_net_set_blocking(to, 1);
  return got == msg;
}

bool udp_round_trip(const char* host) {
  int64_t a = vn_net_udp_bind(host, 0), b = vn_net_udp_bind(host, 0);
  bool ok = a >= 0 && b >= 0;
  const char msg[] = "datagram";
  ok = ok && vn_net_sendto(a, host, port_of(b), msg, sizeof msg) == static_cast<int64_t>(sizeof msg);
  char buf[64] = {}, from[64] = {};
  int64_t port = -1;
  ok = ok && vn_net_poll(b, 1, 10000) == 1;
  ok = ok && vn_net_recvfrom(b, buf, sizeof buf, from, sizeof from, &port) == static_cast<int64_t>(sizeof msg);
  ok = ok && std::strcmp(buf, msg) == 0 && std::string(from) == host && port == port_of(a);
  if (a >= 0) vn_net_close(a);
  if (b >= 0) vn_net_close(b);
  return ok;
}

}  // namespace

TEST(Sockets, RoundTripsOverTcpAndUdpOnBothFamiliesInTasksAndOnThreads) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    for (bool task : {false, true}) {
      SCOPED_TRACE(std::string(host) + (task ? " in a task" : " on a thread"));
      auto body = [&]() -> int64_t {
        TcpLink link(host);
        if (link.client < 0 || link.server < 0) return -1;
        int64_t r = round_trip(link.client, link.server, task) ? 1 : 0;
        r = r * 10 + (round_trip(link.server, link.client, !task) ? 1 : 0);
        return r * 10 + (udp_round_trip(host) ? 1 : 0);
      };
      EXPECT_EQ(task ? in_task(body) : body(), 111);
    }
  }
}

TEST(Sockets, RefusedArgumentsGiveMinusOneAndLeaveTheLastErrorAlone) {
  int64_t s = vn_net_socket(kInet, kStream, 0);
  ASSERT_GE(s, 0);
  char buf[8];
  int64_t socks[65] = {}, results[65] = {};
  int64_t port = 0;
  struct Case {
    const char* name;
    std::function<int64_t()> call;
  } cases[] = {
      {"poll timeout -2", [&] { return vn_net_poll(s, 1, -2); }},
      {"poll mask 0", [&] { return vn_net_poll(s, 0, 0); }},
      {"poll mask 8", [&] { return vn_net_poll(s, 8, 0); }},
      {"poll_many count 65", [&] { return vn_net_poll_many(socks, 65, 1, 0, results); }},
      {"poll_many count -1", [&] { return vn_net_poll_many(socks, -1, 1, 0, results); }},
      {"recv_ready timeout -2", [&] { return vn_net_recv_ready(s, buf, 1, -2); }},
      {"send_ready timeout 2^31", [&] { return vn_net_send_ready(s, buf, 1, 2147483648); }},
      {"tcp_connect timeout -2", [&] { return vn_net_tcp_connect("127.0.0.1", 80, -2); }},
      {"tcp_connect port 0", [&] { return vn_net_tcp_connect("127.0.0.1", 0, 100); }},
      {"tcp_connect empty host", [&] { return vn_net_tcp_connect("", 80, 100); }},
      {"shutdown 3", [&] { return vn_net_shutdown(s, 3); }},
      {"close -1", [&] { return vn_net_close(-1); }},
      {"send -1", [&] { return vn_net_send(-1, buf, 1); }},
      {"recv null buffer", [&] { return vn_net_recv(s, nullptr, 1); }},
      {"recv length 2^31", [&] { return vn_net_recv(s, buf, 2147483648); }},
      {"bind port 65536", [&] { return vn_net_bind(s, nullptr, 65536); }},
      {"connect null host", [&] { return vn_net_connect(s, nullptr, 80); }},
      {"listen backlog -1", [&] { return vn_net_listen(s, -1); }},
      {"tcp_listen port -1", [&] { return vn_net_tcp_listen(nullptr, -1, 1); }},
      {"sendto port 0", [&] { return vn_net_sendto(s, "127.0.0.1", 0, buf, 1); }},
      {"recvfrom host capacity 0", [&] { return vn_net_recvfrom(s, buf, 1, buf, 0, &port); }},
      {"recvfrom null port", [&] { return vn_net_recvfrom(s, buf, 1, buf, 8, nullptr); }},
      {"set_blocking 2", [&] { return vn_net_set_blocking(s, 2); }},
      {"set_nodelay 2", [&] { return vn_net_set_nodelay(s, 2); }},
      {"set_timeout -1", [&] { return vn_net_set_timeout(s, -1); }},
      {"socket family 2^31", [&] { return vn_net_socket(2147483648, kStream, 0); }},
  };
  for (auto& c : cases) {
    vnp_sock_set_last_error(kUntouched);
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(vn_net_last_error(), kUntouched) << c.name;
  }
  // Length 0 moves nothing and asks the system nothing.
  EXPECT_EQ(vn_net_send(s, nullptr, 0), 0);
  EXPECT_EQ(vn_net_recv(s, nullptr, 0), 0);
  EXPECT_EQ(vn_net_poll_many(nullptr, 0, 1, 1000, nullptr), 0);
  EXPECT_EQ(vn_net_last_error(), kUntouched);
  vn_net_close(s);
}

TEST(Sockets, SystemFailuresLeaveTheirWinsockNumbers) {
  struct Case {
    const char* name;
    std::function<int64_t()> call;
    int64_t error;
  } cases[] = {
      {"unknown family", [] { return vn_net_socket(99, kStream, 0); }, 10047},
      {"family 0", [] { return vn_net_socket(0, kStream, 0); }, 10047},
      {"Linux flag bits in the type", [] { return vn_net_socket(kInet, kStream | 2048, 0); }, 10044},
      {"not a socket", [] { return vn_net_send(987654, "x", 1); }, 10038},
      {"no such host", [] { return vn_net_tcp_connect("no-such-host.invalid", 80, 1000); }, 11001},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(vn_net_last_error(), c.error) << c.name;
  }
  EXPECT_EQ(vn_net_init(), 0);
  EXPECT_EQ(vn_net_cleanup(), 0);
  int64_t s = vn_net_socket(kInet6, kDgram, 0);  // nothing stops after cleanup
  EXPECT_GE(s, 0);
  vn_net_close(s);
  EXPECT_EQ(vn_net_af_inet() * 1000 + vn_net_af_inet6(), 2023);
  EXPECT_EQ(vn_net_sock_stream() * 10 + vn_net_sock_dgram(), 12);
  EXPECT_EQ(vn_net_ipproto_tcp() * 100 + vn_net_ipproto_udp(), 617);
}

TEST(Sockets, ABlockingReceiveThatTimesOutReportsWsaTimedOut) {
  TcpLink link("127.0.0.1");
  ASSERT_GE(link.server, 0);
  ASSERT_EQ(vn_net_set_timeout(link.server, 20), 0);
  char buf[4];
  EXPECT_EQ(vn_net_recv(link.server, buf, sizeof buf), -1);
  EXPECT_EQ(vn_net_last_error(), 10060);
  ASSERT_EQ(vn_net_set_blocking(link.server, 0), 0);
  EXPECT_EQ(vn_net_recv(link.server, buf, sizeof buf), -1);
  EXPECT_EQ(vn_net_last_error(), 10035);
}

// Fills the socket's send path until a send would wait, leaving its mode.
void fill_send_buffer(int64_t s) {
  ASSERT_EQ(vn_net_set_blocking(s, 0), 0);
  std::string chunk(65536, 'f');
  while (vn_net_send(s, chunk.data(), static_cast<int64_t>(chunk.size())) > 0) {
  }
  ASSERT_EQ(vn_net_last_error(), 10035);
  ASSERT_EQ(vn_net_set_blocking(s, 1), 0);
}

// A failure bound, never a synchronisation: if the test has not finished in
// time, the link is shut down so that a call stuck in the kernel returns.
struct Watchdog {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
  Watchdog(int64_t a, int64_t b) {
    thread = std::thread([this, a, b] {
      std::unique_lock<std::mutex> hold(m);
      if (!cv.wait_for(hold, std::chrono::seconds(30), [this] { return done; })) {
        vn_net_shutdown(a, 2);
        vn_net_shutdown(b, 2);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(m);
      done = true;
    }
    cv.notify_one();
    thread.join();
  }
};

// The _ready calls honour their own timeout whatever the socket's mode: a
// blocking socket without timeouts (the accepted side) or with the 5 s
// ones of vn_net_tcp_connect (the client side), on a thread and in a task.
TEST(Sockets, ReadyCallsOnBlockingSocketsKeepTheirOwnTimeout) {
  for (bool send : {false, true}) {
    for (bool client_side : {false, true}) {
      for (bool task : {false, true}) {
        SCOPED_TRACE(std::string(send ? "send" : "recv") + (client_side ? " client" : " accepted") +
                     (task ? " task" : " thread"));
        TcpLink link("127.0.0.1");
        ASSERT_GE(link.server, 0);
        int64_t s = client_side ? link.client : link.server;
        if (send) fill_send_buffer(s);
        Watchdog guard(link.client, link.server);
        std::function<int64_t()> call = [&] {
          char buf[4096] = {};
          return send ? vn_net_send_ready(s, buf, sizeof buf, 50) : vn_net_recv_ready(s, buf, sizeof buf, 50);
        };
        // A full send buffer may still gain room while the kernel moves
        // queued bytes to the peer: a send that finds room is right, and
        // the sends go on until one finds none.
        // Only the last call is timed: filling a buffer that keeps gaining
        // room can take seconds under a sanitizer on a loaded machine.
        int64_t r = 0;
        int64_t rounds = 0;
        auto start = std::chrono::steady_clock::now();
        do {
          start = std::chrono::steady_clock::now();
          r = task ? vn_net_test::in_task(call) : call();
        } while (send && r > 0 && ++rounds < 100000);
        EXPECT_EQ(r, -2);
        // Far below the socket's own 5 s: the call did not wait in the kernel.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
      }
    }
  }
}

TEST(Datagrams, OneLongerThanTheBufferFailsWithMsgSizeAndTheNextArrivesWhole) {
  // Linux would cut it short and report success; Winsock fails it.
  int64_t a = vn_net_udp_bind("127.0.0.1", 0), b = vn_net_udp_bind("127.0.0.1", 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::string big(2000, 'b'), small = "next";
  ASSERT_EQ(vn_net_sendto(a, "127.0.0.1", port_of(b), big.data(), 2000), 2000);
  ASSERT_EQ(vn_net_sendto(a, "127.0.0.1", port_of(b), small.data(), 4), 4);
  char buf[100], host[64];
  int64_t port = 0;
  struct Case {
    const char* name;
    std::function<int64_t()> recv_one;
  } cases[] = {
      {"recv", [&] { return vn_net_recv(b, buf, sizeof buf); }},
      {"recvfrom", [&] { return vn_net_recvfrom(b, buf, sizeof buf, host, sizeof host, &port); }},
      {"recvfrom_ex", [&] { return vn_net_recvfrom_ex(b, buf, sizeof buf, host, sizeof host, &port); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      ASSERT_EQ(vn_net_sendto_ex(a, "127.0.0.1", port_of(b), big.data(), 2000), 2000);
      ASSERT_EQ(vn_net_sendto(a, "127.0.0.1", port_of(b), small.data(), 4), 4);
    }
    ASSERT_EQ(vn_net_poll(b, 1, 10000), 1);
    EXPECT_EQ(c.recv_one(), -1);
    EXPECT_EQ(vn_net_last_error(), 10040);
    ASSERT_EQ(vn_net_poll(b, 1, 10000), 1);
    EXPECT_EQ(c.recv_one(), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
  }
  // A host buffer too small for the sender: -1, and the datagram is gone.
  ASSERT_EQ(vn_net_sendto(a, "127.0.0.1", port_of(b), small.data(), 4), 4);
  ASSERT_EQ(vn_net_poll(b, 1, 10000), 1);
  EXPECT_EQ(vn_net_recvfrom(b, buf, sizeof buf, host, 4, &port), -1);
  EXPECT_EQ(vn_net_poll(b, 1, 0), 0);
  vn_net_close(a);
  vn_net_close(b);
}

TEST(Listeners, AWildcardListenerTakesIpv4AndIpv6Peers) {
  for (const char* host : {static_cast<const char*>(nullptr), ""}) {
    int64_t l = vn_net_tcp_listen(host, 0, 8);
    ASSERT_GE(l, 0);
    for (const char* peer : {"127.0.0.1", "::1"}) {
      int64_t c = vn_net_tcp_connect(peer, port_of(l), 5000);
      EXPECT_GE(c, 0) << peer;
      int64_t a = vn_net_accept(l);
      EXPECT_GE(a, 0) << peer;
      vn_net_close(a);
      vn_net_close(c);
    }
    vn_net_close(l);
  }
}

TEST(Listeners, AnAcceptedSocketKeepsANonBlockingListenersMode) {
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 8);
  ASSERT_GE(l, 0);
  ASSERT_EQ(vn_net_set_blocking(l, 0), 0);
  EXPECT_EQ(vn_net_accept(l), -1);
  EXPECT_EQ(vn_net_last_error(), 10035);
  int64_t c = vn_net_tcp_connect("127.0.0.1", port_of(l), 5000);
  ASSERT_EQ(vn_net_poll(l, 1, 10000), 1);
  int64_t a = vn_net_accept(l);
  ASSERT_GE(a, 0);
  char buf[4];
  EXPECT_EQ(vn_net_recv(a, buf, sizeof buf), -1) << "non-blocking: nothing to read yet";
  EXPECT_EQ(vn_net_last_error(), 10035);
  vn_net_close(a);
  vn_net_close(c);
  vn_net_close(l);
}

TEST(Lookups, ResolveListsEachAddressOnce) {
  std::string text = take(vn_net_resolve("localhost", 80));
  std::istringstream lines(text);
  std::multiset<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen.count("127.0.0.1"), 1u) << text;
  for (const auto& a : seen) EXPECT_EQ(seen.count(a), 1u) << text;
  EXPECT_EQ(take(vn_net_resolve(nullptr, 0)), "127.0.0.1");
  EXPECT_EQ(take(vn_net_resolve("::1", 443)), "::1");
  EXPECT_EQ(take(vn_net_resolve("127.0.0.1", 65536)), "");
  EXPECT_EQ(take(vn_net_resolve("no-such-host.invalid", 80)), "");
}

TEST(Waits, PollManyReportsAnErrorOnlySocketAsReady) {
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 1);
  ASSERT_GE(l, 0);
  int64_t port = port_of(l);
  vn_net_close(l);
  // A non-blocking connect to a closed port fails: error only, mask 4.
  int64_t s = vn_net_socket(kInet, kStream, 0);
  ASSERT_EQ(vn_net_set_blocking(s, 0), 0);
  EXPECT_EQ(vn_net_connect(s, "127.0.0.1", port), -1);
  // Mask 4 asks for neither reading nor writing: the error alone counts.
  int64_t results[2] = {-7, -7};
  int64_t socks[2] = {s, s};
  EXPECT_EQ(vn_net_poll_many(socks, 2, 4, 10000, results), 2);
  EXPECT_EQ(results[0] * 10 + results[1], 44);
  EXPECT_EQ(in_task([&] { return vn_net_poll_many(socks, 1, 4, 10000, results) * 10 + results[0]; }), 14);
  EXPECT_EQ(vn_net_wait_deadline(s, 4, vnp_tick_ms() + 10000), 0);
  char buf[4];
  EXPECT_EQ(vn_net_recv_ready(s, buf, sizeof buf, 10000), -1);
  vn_net_close(s);
}

TEST(Waits, ASocketWhoseConnectNeverBeganIsWritableButNotConnected) {
  // Linux reports it writable with no pending error: only a peer address
  // tells a connection apart.
  int64_t s = vn_net_socket(kInet, kStream, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(vn_net_poll(s, 2, 0) & 2, 2);
  EXPECT_EQ(vnp_sock_connected(s), -1);
  EXPECT_EQ(vn_net_last_error(), 10057);
  vn_net_close(s);
}

TEST(Waits, AZeroTimeoutInATaskDoesNotPark) {
  setenv("VN_ASYNC_THREADS", "1", 1);
  TcpLink link("127.0.0.1");
  ASSERT_GE(link.server, 0);
  EXPECT_EQ(in_task([&] { return vn_net_poll(link.server, 1, 0) * 10 + vn_net_poll(link.server, 2, 0); }), 2);
  EXPECT_EQ(vn_net_wait_deadline(link.server, 1, 0), -2) << "a deadline already passed";
}

// Receives in a task whose data has only come after they began wait before
// they try; one with no time left must still try, and one with a little
// time must still end at its deadline.
TEST(Waits, AReceiveThatWaitsFirstStillTriesWithNoTimeLeftAndEndsAtItsDeadline) {
  TcpLink link("127.0.0.1");
  ASSERT_GE(link.server, 0);
  ASSERT_EQ(vn_net_set_blocking(link.server, 0), 0);
  static int64_t server;
  static std::atomic<int> got;
  static std::atomic<bool> in;
  server = link.server;
  got = 0;
  in = false;
  constexpr int kWaited = 3;
  vn_task* t = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    char buf[8];
    for (int i = 0; i < kWaited; i++) {
      if (vn_net_recv_ready(server, buf, sizeof buf, 10000) != 1) return -1;
      got = i + 1;
    }
    while (!in) vn_async_yield();
    const int64_t now = vn_net_recv_ready(server, buf, sizeof buf, 0);
    const int64_t later = vn_net_recv_ready(server, buf, sizeof buf, 20);
    return now * 10 + later;  // 1 and -2
  });
  for (int i = 0; i < kWaited; i++) {
    while (got != i) vnp_sleep_ms(1);
    wait_parked(t);
    ASSERT_EQ(vn_net_send(link.client, "x", 1), 1);
  }
  while (got != kWaited) vnp_sleep_ms(1);
  ASSERT_EQ(vn_net_send(link.client, "y", 1), 1);
  ASSERT_EQ(vn_net_poll(link.server, 1, 10000), 1);
  in = true;
  EXPECT_EQ(vn_async_await(t), 1 * 10 - 2);
}

TEST(Waits, AnyPollableDescriptorCanBeWaitedFor) {
  int64_t r = -1, w = -1;
  ASSERT_EQ(vn_io_pipe_create(&r, &w), 0);
  ASSERT_EQ(vn_io_fd_write(w, "x", 1), 1);
  EXPECT_EQ(vn_net_poll(r, 1, 10000), 1);
  EXPECT_EQ(in_task([&] { return vn_net_poll(r, 1, 10000); }), 1);
  vn_io_fd_close(r);
  vn_io_fd_close(w);
}

TEST(Closes, ACloseFromAnotherThreadWakesABlockedAcceptAndAParkedReceive) {
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 8);
  ASSERT_GE(l, 0);
  std::atomic<int64_t> accepted{7};
  std::atomic<pid_t> tid{0};
  std::thread acceptor([&] {
    tid = gettid();
    accepted = vn_net_accept(l);
  });
  while (tid.load() == 0) std::this_thread::yield();
  wait_sleeping(tid.load());
  EXPECT_EQ(vn_net_close(l), 0);
  acceptor.join();
  EXPECT_EQ(accepted.load(), -1);

  TcpLink link("127.0.0.1");
  ASSERT_GE(link.server, 0);
  ASSERT_EQ(vn_net_set_blocking(link.server, 0), 0);
  struct Arg {
    int64_t s;
  } arg{link.server};
  vn_task* t = vn_async_spawn1(
      [](void* a) VN_CALLBACK -> int64_t {
        char buf[8];
        return vn_net_recv_ready(static_cast<Arg*>(a)->s, buf, sizeof buf, -1);
      },
      &arg);
  wait_parked(t);
  EXPECT_EQ(vn_net_close(link.server), 0);
  link.server = -1;
  EXPECT_EQ(vn_async_await(t), -1);
}

TEST(Closes, ACancelledReceiveGivesMinusOneTwentyFive) {
  TcpLink link("127.0.0.1");
  ASSERT_GE(link.server, 0);
  ASSERT_EQ(vn_net_set_blocking(link.server, 0), 0);
  vn_task* t = vn_async_spawn1(
      [](void* a) VN_CALLBACK -> int64_t {
        char buf[8];
        return vn_net_recv_ready(*static_cast<int64_t*>(a), buf, sizeof buf, -1);
      },
      &link.server);
  wait_parked(t);
  EXPECT_EQ(vn_async_cancel(t), 1);
  EXPECT_EQ(vn_async_await(t), kCancelledResult);
  // A peer that closed gives 0, a deadline that passes -2.
  vn_net_close(link.client);
  link.client = -1;
  char buf[8];
  EXPECT_EQ(vn_net_recv_ready(link.server, buf, sizeof buf, 10000), 0);
  TcpLink quiet("127.0.0.1");
  ASSERT_EQ(vn_net_set_blocking(quiet.server, 0), 0);
  EXPECT_EQ(vn_net_recv_ready(quiet.server, buf, sizeof buf, 20), -2);
}
