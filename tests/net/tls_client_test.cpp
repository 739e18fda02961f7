// vn-sanitize: address thread
// The TLS client against openssl s_server and our own server: how each
// kind of certificate and version fault comes back, and the data path
// (session tickets, optional client certificates, close notification,
// deadlines, cancellation and per-task outcomes).
#include <stdlib.h>

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "net/loopback.h"
#include "net/tls_peers.h"
#include "vnrt/core.h"
#include "vnrt/net.h"

namespace {

using vn_net_test::in_task;
using vn_net_test::wait_parked;
using vn_tls_test::OurServer;
using vn_tls_test::serving;
using vn_tls_test::SServer;

const vn_test::TestPki& pki() { return vn_test::test_pki(); }

// Each row gives one server set-up, the arguments of one vn_tls_connect_ex call and its expected
// outcome. A nonzero last_error also means that the call itself must return -1, so the status is
// read through vn_tls_last_error and never from the return value.
struct ConnectCase {
  const char* name;
  std::string chain;
  std::vector<std::string> server_flags;
  const char* host;
  int64_t min_version;
  std::string pin;
  int64_t last_error;  // 0: connected
};

// Runs the table against a fresh SServer per row, because the chain and the flags are fixed when
// the server starts. A new kind of fault needs only a new row.
TEST(TlsClient, ConnectOutcomesCarryTheStatusOfTheirFault) {
  ASSERT_TRUE(pki().ok);
  vn_tls_test::trust_test_ca();
  const std::string pin = vn_tls_test::pin_of(pki().chain);
  ASSERT_EQ(pin.size(), 64u);
  std::string other_pin = pin;
  // Changes a single digit, so the pin keeps its 64 characters and is refused for not matching,
  // not for its form. A pin starting "0a" becomes "1a", and one starting "7a" becomes "0a"; the
  // test for '0' keeps the replacement from equaling the original.
  other_pin[0] = other_pin[0] == '0' ? '1' : '0';
  const ConnectCase cases[] = {
      {"valid", pki().chain, {}, "localhost", 0, "", 0},
      {"tls 1.3 only", pki().chain, {}, "localhost", 13, "", 0},
      {"IPv4 literal", pki().chain, {}, "127.0.0.1", 12, "", 0},
      {"IPv6 literal", pki().chain, {}, "::1", 0, "", 0},
      {"wrong name", pki().wrong_name_chain, {}, "localhost", 0, "", VN_TLS_E_WRONG_PRINCIPAL},
      {"wrong address", pki().wrong_name_chain, {}, "127.0.0.1", 0, "", VN_TLS_E_WRONG_PRINCIPAL},
      {"expired", pki().expired_chain, {}, "localhost", 0, "", VN_TLS_E_CERT_EXPIRED},
      {"self-signed", pki().self_signed, {}, "localhost", 0, "", VN_TLS_E_UNTRUSTED_ROOT},
      {"client use only", pki().client_auth_chain, {}, "localhost", 0, "", VN_TLS_E_CERT_WRONG_USAGE},
      {"min 13 vs TLS 1.2 only", pki().chain, {"-tls1_2"}, "localhost", 13, "", VN_TLS_E_ALGORITHM_MISMATCH},
      {"pin matches", pki().chain, {}, "localhost", 0, pin, 0},
      {"pin differs", pki().chain, {}, "localhost", 0, other_pin, -1},
  };
  for (const ConnectCase& c : cases) {
    SServer server(serving(c.chain, c.server_flags));
    ASSERT_GT(server.port, 0) << c.name;
    int64_t s = vn_tls_connect_ex(c.host, server.port, c.min_version, 20000, c.pin.c_str());
    // Read before the close below, which is a session call too and could put its own outcome in
    // the slot.
    EXPECT_EQ(vn_tls_last_error(), c.last_error) << c.name;
    if (c.last_error == 0) {
      EXPECT_GT(s, 0) << c.name;
      EXPECT_EQ(vn_tls_close(s), 0);
    } else {
      EXPECT_EQ(s, -1) << c.name;
    }
  }
}

TEST(TlsClient, PolicyPinAppliesToPlainConnects) {
  vn_tls_test::trust_test_ca();
  std::string pin = vn_tls_test::pin_of(pki().chain);
  // Upper case here, while the table test passes the pin as pin_of returns it: the policy has to
  // accept hex digits in either case.
  for (char& ch : pin) ch = static_cast<char>(toupper(ch));
  ASSERT_EQ(vn_tls_policy_set_pin_sha256(pin.c_str()), 0);
  {
    // The block ends this server before the policy changes and the second one starts.
    SServer server(serving(pki().chain));
    int64_t s = vn_tls_connect("localhost", server.port);
    EXPECT_GT(s, 0);
    EXPECT_EQ(vn_tls_last_error(), 0);
    vn_tls_close(s);
  }
  // Replaces the first pin with one of valid length that is not this certificate's. The chain is
  // still good, so the refusal below comes from the pin alone and gives -1, like the "pin differs"
  // row.
  ASSERT_EQ(vn_tls_policy_set_pin_sha256(std::string(64, '0').c_str()), 0);
  SServer server(serving(pki().chain));
  EXPECT_EQ(vn_tls_connect("localhost", server.port), -1);
  EXPECT_EQ(vn_tls_last_error(), -1);
}

TEST(TlsClient, SystemStoreDoesNotTrustTheTestCa) {
  // OpenSSL looks in these two variables before its default certificate locations. With both gone,
  // an earlier setting in this process can't make the test CA trusted here.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  SServer server(serving(pki().chain));
  EXPECT_EQ(vn_tls_connect_timeout("localhost", server.port, 20000), -1);
  EXPECT_EQ(vn_tls_last_error(), VN_TLS_E_UNTRUSTED_ROOT);
}

// The calls run while the array is being filled, in row order, so the loop only compares results
// already stored. Rows stay independent because no call needs a session from another.
TEST(TlsClient, BadArgumentsAreRefusedWithMinusOne) {
  struct Case {
    const char* name;
    int64_t result;
  } cases[] = {
      {"null host", vn_tls_connect(nullptr, 443)},
      {"empty host", vn_tls_connect("", 443)},
      {"port 0", vn_tls_connect("localhost", 0)},
      {"port 65536", vn_tls_connect("localhost", 65536)},
      {"timeout 0", vn_tls_connect_timeout("localhost", 443, 0)},
      {"version 11", vn_tls_connect_ex("localhost", 443, 11, 0, nullptr)},
      {"timeout -1", vn_tls_connect_ex("localhost", 443, 0, -1, nullptr)},
      {"pin of 63", vn_tls_connect_ex("localhost", 443, 0, 0, std::string(63, 'a').c_str())},
      {"close 0", vn_tls_close(0)},
      {"send on 0", vn_tls_send(0, "x", 1)},
      {"recv on -1", vn_tls_recv(-1, nullptr, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, -1) << c.name;
  }
  // Covers only the last row, the receive on -1, since the slot holds one outcome at a time.
  EXPECT_EQ(vn_tls_last_error(), -1);
}

// A number that never named a session, or names a closed one, is refused
// with -1 by every call; a later session is never reached through it.
TEST(TlsClient, UnknownAndClosedSessionsAreRefused) {
  vn_tls_test::use_build_openssl();
  vn_tls_test::trust_test_ca();
  OurServer server;
  ASSERT_GT(server.context, 0);
  server.start();
  // A handshake needs both ends at work, so the server is started before this call and joined only
  // after it; joining first would wait for a client that has not come.
  int64_t closed = vn_tls_connect_ex("localhost", server.port(), 0, 20000, nullptr);
  ASSERT_GT(closed, 0) << vn_tls_last_error();
  ASSERT_EQ(server.join(), 0);
  EXPECT_EQ(vn_tls_close(closed), 0);
  char buf[16] = "x";
  // The numbers are near misses as well as plain strangers: closed + 1 is a neighbor, and the
  // exclusive or flips bit 57 alone, so closed = 5 becomes 2^57 + 5 with the same low bits. A
  // lookup that compared only the low part would take that one for the old session.
  for (int64_t h : {closed, int64_t{12345}, closed + 1, INT64_MAX, closed ^ (int64_t{1} << 57)}) {
    EXPECT_EQ(vn_tls_send(h, buf, 1), -1) << h;
    EXPECT_EQ(vn_tls_recv(h, buf, sizeof buf), -1) << h;
    EXPECT_EQ(vn_tls_close(h), -1) << h;
    EXPECT_EQ(vn_tls_last_error(), -1) << h;
  }
}

// A TLS 1.3 server sends session tickets after the handshake and here also
// asks for an optional client certificate: neither is data or a failure.
TEST(TlsClient, FirstReceiveGetsDataAfterTicketsAndCertificateRequest) {
  vn_tls_test::trust_test_ca();
  SServer server(serving(pki().chain, {"-verify", "1"}));
  // The minimum of 13 rules out TLS 1.2, so the session is sure to be of the kind that gets
  // tickets after the handshake.
  int64_t s = vn_tls_connect_ex("localhost", server.port, 13, 20000, nullptr);
  ASSERT_GT(s, 0) << vn_tls_last_error();
  server.say("hello from the server");
  EXPECT_EQ(vn_tls_test::read_line(s), "hello from the server\n") << vn_tls_last_error();
  EXPECT_EQ(vn_tls_last_error(), 0);
  char empty;
  // A receive with no room returns 0 on an open session, so 0 means the peer has ended the session
  // only when the length was above zero.
  EXPECT_EQ(vn_tls_recv(s, &empty, 0), 0);
  vn_tls_close(s);
}

// The version argument is a floor, not an exact choice: 12 connects to a server held to TLS 1.2,
// where the table's 13 fails with VN_TLS_E_ALGORITHM_MISMATCH.
TEST(TlsClient, TwelveAlsoSpeaksTlsOneTwo) {
  vn_tls_test::trust_test_ca();
  SServer server(serving(pki().chain, {"-tls1_2"}));
  int64_t s = vn_tls_connect_ex("localhost", server.port, 12, 20000, nullptr);
  ASSERT_GT(s, 0) << vn_tls_last_error();
  server.say("over TLS 1.2");
  char buf[64];
  // Asks only for some bytes, as one receive may return less than the whole line.
  EXPECT_GT(vn_tls_recv(s, buf, sizeof(buf)), 0);
  vn_tls_close(s);
}

// How a session ends: the peer's close notification is 0 with outcome 0,
// a bare TCP close is -1 with outcome -1.
TEST(TlsClient, EndOfSessionTellsCloseNotifyFromBareClose) {
  vn_tls_test::use_build_openssl();
  vn_tls_test::trust_test_ca();
  for (bool notify : {true, false}) {
    OurServer server;
    ASSERT_GT(server.context, 0);
    server.start();
    int64_t s = vn_tls_connect_ex("localhost", server.port(), 0, 20000, nullptr);
    ASSERT_GT(s, 0) << vn_tls_last_error();
    ASSERT_EQ(server.join(), 0);
    // Must come before the TCP close, or the notification could no longer be sent. Without it the
    // client can't tell a finished stream from a cut one, hence -1.
    if (notify) server.close_notify();
    vn_net_close(server.socket);
    server.socket = -1;
    char buf[16];
    EXPECT_EQ(vn_tls_recv(s, buf, sizeof(buf)), notify ? 0 : -1);
    EXPECT_EQ(vn_tls_last_error(), notify ? 0 : -1);
    vn_tls_close(s);
  }
}

TEST(TlsClient, SilentPeersRunIntoTheDeadline) {
  vn_tls_test::trust_test_ca();
  // A listener that never answers the client's hello.
  int64_t mute = vn_net_tcp_listen("127.0.0.1", 0, 8);
  // The system completes the TCP connection from the listen queue though nobody accepts it, so the
  // 200 ms run out in the TLS handshake, not in the connect.
  EXPECT_EQ(vn_tls_connect_timeout("127.0.0.1", vn_net_test::port_of(mute), 200), -1);
  EXPECT_EQ(vn_tls_last_error(), -2);
  vn_net_close(mute);
  // A server that completes the handshake and then sends nothing: the
  // receive meets its deadline and the session still works afterwards.
  SServer server(serving(pki().chain));
  int64_t s = vn_tls_connect_timeout("localhost", server.port, 20000);
  ASSERT_GT(s, 0) << vn_tls_last_error();
  char buf[64];
  // The last argument is a point on the vnp_tick_ms clock, not a length: at tick 5000 the receive
  // gives up at 5200. The call returns -1 and the -2 shows only in the outcome.
  EXPECT_EQ(vn_tls_io_deadline(s, buf, sizeof(buf), 0, vnp_tick_ms() + 200), -1);
  EXPECT_EQ(vn_tls_last_error(), -2);
  server.say("late but whole");
  EXPECT_EQ(vn_tls_test::read_line(s), "late but whole\n") << vn_tls_last_error();
  vn_tls_close(s);
}

TEST(TlsClient, CancelledReceiveLeavesTheSessionUsable) {
  vn_tls_test::trust_test_ca();
  SServer server(serving(pki().chain));
  int64_t s = vn_tls_connect("localhost", server.port);
  ASSERT_GT(s, 0) << vn_tls_last_error();
  // The task copies its outcome here because the slot is per task: the test's own thread would
  // read a different one. Both results start at 0, which neither expectation accepts, so a task
  // that never stored them fails the test.
  struct Run {
    int64_t session, result = 0, last_error = 0;
  } run{s};
  vn_task* t = vn_async_spawn1(
      [](void* a) VN_CALLBACK -> int64_t {
        auto* r = static_cast<Run*>(a);
        char buf[64];
        r->result = vn_tls_recv(r->session, buf, sizeof(buf));
        r->last_error = vn_tls_last_error();
        return 0;
      },
      &run);
  // Makes the cancel land in the receive's wait; sent earlier, it could reach the task before it
  // had begun to receive.
  wait_parked(t);
  vn_async_cancel(t);
  // Has to precede the reads of run, which the task writes until it ends.
  vn_async_await(t);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.last_error, -125);
  server.say("after the cancel");
  EXPECT_EQ(vn_tls_test::read_line(s), "after the cancel\n") << vn_tls_last_error();
  vn_tls_close(s);
}

// Two tasks on one worker: the outcome each reads is its own.
TEST(TlsClient, TasksOnOneWorkerKeepTheirOwnOutcome) {
  // With a single worker the two tasks must share a thread, so an outcome kept per thread would be
  // overwritten. The worker count checked at the end confirms the setting took hold.
  setenv("VN_ASYNC_THREADS", "1", 1);
  vn_tls_test::trust_test_ca();
  SServer good(serving(pki().chain));
  SServer expired(serving(pki().expired_chain));
  // stage passes the turn: 0 while the failing connect runs, 1 once it has failed, 2 once the
  // other task has connected and closed. good_sees starts at 1 so that a value never stored can't
  // pass for success.
  struct Shared {
    int port_good, port_expired;
    std::atomic<int> stage{0};
    int64_t failed_sees = 1, good_sees = 1;
  } sh{good.port, expired.port};
  vn_task* failing = vn_async_spawn1(
      [](void* a) VN_CALLBACK -> int64_t {
        auto* sh = static_cast<Shared*>(a);
        vn_tls_connect("localhost", sh->port_expired);
        // Lets the other task go on. The wait that follows has to give up the only worker, or that
        // task could never run and set 2.
        sh->stage = 1;
        while (sh->stage != 2) vn_sleep_ms(1);  // the other task connects meanwhile
        // Read only now, after a successful connect on the same worker: a shared slot would hold
        // that later outcome instead of the expired certificate's.
        sh->failed_sees = vn_tls_last_error();
        return 0;
      },
      &sh);
  vn_task* succeeding = vn_async_spawn1(
      [](void* a) VN_CALLBACK -> int64_t {
        auto* sh = static_cast<Shared*>(a);
        while (sh->stage != 1) vn_sleep_ms(1);
        int64_t s = vn_tls_connect("localhost", sh->port_good);
        sh->good_sees = vn_tls_last_error();
        vn_tls_close(s);
        sh->stage = 2;
        return 0;
      },
      &sh);
  vn_async_await(failing);
  vn_async_await(succeeding);
  EXPECT_EQ(vn_async_workers(), 1);
  EXPECT_EQ(sh.failed_sees, VN_TLS_E_CERT_EXPIRED);
  EXPECT_EQ(sh.good_sees, 0);
  EXPECT_EQ(vn_tls_last_error(), 0);  // the thread's own slot, untouched
}

}  // namespace
