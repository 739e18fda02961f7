// vn-sanitize: address thread
// The timed connect: the time shared among a name's addresses, a listener
// that drops connection requests, refusals, cancellation in the wait and in
// the name lookup.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

#include "core/scheduler.h"
#include "net/loopback.h"
#include "net/net.h"
#include "platform/socket.h"
#include "vnrt/core.h"

namespace {

using vn_net_test::port_of;
using vn_net_test::wait_parked;

// A loopback listener whose accept queue is full: it drops every further
// connection request, so a connect to it can only time out.
struct FullListener {
  int64_t listener = -1, queued = -1, pending = -1;
  int64_t port = 0;
  FullListener() {
    listener = vn_net_tcp_listen("127.0.0.1", 0, 0);
    port = port_of(listener);
    queued = vn_net_tcp_connect("127.0.0.1", port, 10000);
    vn_net_poll(listener, 1, 10000);  // it sits in the queue now
    pending = vn_net_socket(2, 1, 0);
    vn_net_set_blocking(pending, 0);
    vn_net_connect(pending, "127.0.0.1", port);
  }
  ~FullListener() {
    for (int64_t s : {pending, queued, listener})
      if (s >= 0) vn_net_close(s);
  }
};

int64_t connect_task(void* port) {
  int64_t s = vn_net_tcp_connect("127.0.0.1", *static_cast<int64_t*>(port), -1);
  if (s >= 0) vn_net_close(s);
  return s >= 0 ? 0 : s;
}

}  // namespace

TEST(TimedConnect, EachAddressGetsItsShareOfTheTimeLeft) {
  struct Case {
    int64_t timeout, elapsed, left, wait;
  } cases[] = {
      {3000, 0, 3, 1000},                  // three addresses: the first waits a third
      {3000, 0, 2, 1500},                  // two: half
      {3000, 100, 1, 2900},                // the first refused after 100 ms: the last gets all the rest
      {3000, 3000, 1, 0},                  // nothing left: a zero-length look
      {3000, 3500, 2, 0},   {2, 0, 3, 1},  // a share that comes out 0 is raised to 1
      {-1, 500, 2, -1},                    // no limit
      {0, 0, 2, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vn_net_attempt_wait(c.timeout, c.elapsed, c.left), c.wait)
        << c.timeout << " " << c.elapsed << " " << c.left;
}

TEST(TimedConnect, AListenerThatDropsRequestsTimesOutWithinTheTimeout) {
  FullListener full;
  ASSERT_GE(full.queued, 0);
  for (bool task : {false, true}) {
    SCOPED_TRACE(task ? "in a task" : "on a thread");
    std::function<int64_t()> body = [&] { return vn_net_tcp_connect("127.0.0.1", full.port, 300); };
    int64_t start = vnp_tick_ms();
    int64_t r = task ? vn_test::in_task(body) : body();
    int64_t elapsed = vnp_tick_ms() - start;
    EXPECT_EQ(r, -2);
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 20000) << "bounded by the timeout, not the system's retries";
  }
  // A zero timeout looks once without waiting.
  EXPECT_EQ(vn_net_tcp_connect("127.0.0.1", full.port, 0), -2);
}

TEST(TimedConnect, RefusalsGiveMinusOneAndASuccessCarriesTheTimeout) {
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 8);
  ASSERT_GE(l, 0);
  int64_t port = port_of(l);
  int64_t s = vn_net_tcp_connect("127.0.0.1", port, 200);
  ASSERT_GE(s, 0);
  char buf[4];
  EXPECT_EQ(vn_net_recv(s, buf, sizeof buf), -1) << "the timeout applies to the receive";
  EXPECT_EQ(vn_net_last_error(), 10060);
  vn_net_close(s);
  vn_net_close(l);
  for (int64_t timeout : {int64_t{-1}, int64_t{0}, int64_t{5000}}) {
    EXPECT_EQ(vn_net_tcp_connect("127.0.0.1", port, timeout), -1) << timeout;
    EXPECT_EQ(vn_net_last_error(), 10061) << timeout;
  }
}

namespace {

// "localhost" as a system that lists ::1 first would give it.
int32_t localhost_both(const char* host, const char* service, const vnp_addrinfo_hints* hints, vnp_addrinfo** out) {
  return vn_net_test::localhost_as("::1", "127.0.0.1", host, service, hints, out);
}

std::atomic<bool> g_release{false};
std::atomic<int> g_started{0};

int32_t held_lookup(const char*, const char*, const vnp_addrinfo_hints*, vnp_addrinfo** out) {
  g_started++;
  while (!g_release.load()) vnp_sleep_ms(1);
  *out = nullptr;
  return 11001;
}

}  // namespace

TEST(TimedConnect, LocalhostWhoseIpv6AddressRefusesConnectsOverIpv4) {
  vn_resolver_lookup = localhost_both;
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 8);
  ASSERT_GE(l, 0);
  int64_t port = port_of(l);
  int64_t r = vn_async_await(vn_async_spawn1(
      [](void* p) VN_CALLBACK -> int64_t {
        int64_t s = vn_net_tcp_connect("localhost", *static_cast<int64_t*>(p), 3000);
        if (s < 0) return s;
        vn_net_close(s);
        return 1;
      },
      &port));
  EXPECT_EQ(r, 1);
  vn_net_close(l);
  vn_resolver_lookup = vnp_getaddrinfo;
}

TEST(TimedConnect, ACancelInTheConnectWaitGivesMinusOneTwentyFive) {
  FullListener full;
  ASSERT_GE(full.queued, 0);
  vn_task* t = vn_async_spawn1([](void* p) VN_CALLBACK -> int64_t { return connect_task(p); }, &full.port);
  wait_parked(t);
  EXPECT_EQ(vn_async_cancel(t), 1);
  EXPECT_EQ(vn_async_await(t), kCancelledResult);
}

TEST(TimedConnect, ACancelInTheLookupGivesMinusOneAndTheResolverFreesTheRequest) {
  // The request is left to the resolver thread, which frees it once the
  // lookup ends (LeakSanitizer checks that it does).
  vn_resolver_lookup = held_lookup;
  static std::atomic<int64_t> seen{0};
  vn_task* t = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    int64_t r = vn_net_tcp_connect("name.example", 80, -1);
    seen = r * 100000 + vn_net_last_error();
    return 0;
  });
  wait_parked(t);
  while (g_started.load() == 0) vnp_sleep_ms(1);
  EXPECT_EQ(vn_async_cancel(t), 1);
  vn_async_await(t);
  EXPECT_EQ(seen.load(), -1 * 100000 + 11002) << "-1, not -125; the lookup gave up with WSATRY_AGAIN";
  g_release = true;
  EXPECT_EQ(vn_async_shutdown(), 0);
  vn_resolver_lookup = vnp_getaddrinfo;
}
