// WebSocket upgrade handshakes: the head check of both roles as a table,
// and our server and client against scripted TCP peers.
// vn-sanitize: address thread
#include <poll.h>

#include <gtest/gtest.h>

#include "core/scheduler.h"
#include "net/ws_peers.h"

using namespace vn_ws_test;

namespace {

// The fields must each bring their own CRLF. The request line goes in front and one more CRLF
// behind, which is the empty line that ends the head, so an empty string would give a head without
// fields.
std::string server_head(const std::string& fields) { return upgrade_request(fields); }

// One row of the server table. The result is 1 for a head that is taken, 0 for one that is
// refused, and -1 for one whose version is not 13 though the rest is in order.
struct CheckCase {
  const char* name;
  std::string head;
  int64_t result;
};

// The buffer holds the 24 base64 characters of a key and a terminator. The server role needs it as
// a place for the key, but these tests look only at the result. The head goes in as a C string, so
// a head with a NUL byte can't be tried here and is sent over a socket in the WsAccept tests
// instead.
int64_t check_server(const std::string& head, const vn_ws_options* o = nullptr, int32_t* deflate = nullptr) {
  char key[25];
  return vn_ws_check_handshake(head.c_str(), VN_WS_SERVER, key, o, deflate);
}

// A std::string, because the rows append literals with +, which two char arrays don't support.
const std::string kGood = kGoodFields;

}  // namespace

// Most rows change one thing about a good request, so a wrong result points at one rule. Keep 0
// and -1 apart: a request like the version 8 row is answered with 426 by vn_ws_accept, while those
// with a missing Host or a bad key get 400.
TEST(WsHandshakeCheck, ServerRoleTable) {
  // A key is 16 bytes, so 22 base64 characters and "==". The 22nd character carries only two bits
  // of data and its low four must be zero: Q is 16 (010000) and w is 48 (110000), which pass,
  // while B is 1 (000001) and is refused. The literal with \x01 is split in two because a hex
  // escape takes every hex digit after it, so "\x01b" would be the single byte 0x1B.
  const CheckCase cases[] = {
      {"a complete request", server_head(kGood), 1},
      {"field names in any case, values trimmed",
       server_head("hOsT:  example \r\nUPGRADE: WebSocket\r\nconnection: keep-alive,  Upgrade\r\n"
                   "sec-websocket-key:\tdGhlIHNhbXBsZSBub25jZQ==\r\nSEC-WEBSOCKET-VERSION: 13\r\n"),
       1},
      {"version 8",
       server_head("Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"),
       -1},
      {"no Host",
       server_head("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"),
       0},
      {"two Host fields", server_head(kGood + "Host: again\r\n"), 0},
      {"empty Host",
       server_head("Host:\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"),
       0},
      {"key whose 22nd character is B",
       server_head("Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZB==\r\nSec-WebSocket-Version: 13\r\n"),
       0},
      {"key of 16 bytes ending in w",
       server_head("Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAw==\r\n"
                   "Sec-WebSocket-Version: 13\r\n"),
       1},
      {"key of 23 characters",
       server_head("Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\nSec-WebSocket-Version: 13\r\n"),
       0},
      {"no Upgrade",
       server_head("Host: h\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n"),
       0},
      {"POST", "POST /chat HTTP/1.1\r\n" + kGood + "\r\n", 0},
      {"HTTP/1.0", "GET /chat HTTP/1.0\r\n" + kGood + "\r\n", 0},
      {"control byte in the target", "GET /c\x7Fh HTTP/1.1\r\n" + kGood + "\r\n", 0},
      {"no empty line", "GET /chat HTTP/1.1\r\n" + kGood, 0},
      {"line without a colon", server_head(kGood + "Broken line\r\n"), 0},
      {"name that is not a token", server_head(kGood + "Bad Name: x\r\n"), 0},
      {"control byte in a value",
       server_head(kGood + "X-A: a\x01"
                           "b\r\n"),
       0},
      {"tab in a value is fine", server_head(kGood + "X-A: a\tb\r\n"), 1},
  };
  for (const CheckCase& c : cases) EXPECT_EQ(check_server(c.head), c.result) << c.name;
}

// Once an option is set, the matching field becomes a condition of the handshake and no longer
// just information.
TEST(WsHandshakeCheck, ServerOptionsRequireOriginAndSubprotocol) {
  vn_ws_options o{"https://example.org", "chat"};
  // The same head passes without options; here it lacks both fields.
  EXPECT_EQ(check_server(server_head(kGood), &o), 0);
  // The wanted subprotocol may stand anywhere in the client's list.
  EXPECT_EQ(check_server(server_head(kGood + "Origin: https://example.org\r\nSec-WebSocket-Protocol: a, chat\r\n"), &o),
            1);
  EXPECT_EQ(check_server(server_head(kGood + "Origin: https://evil.org\r\nSec-WebSocket-Protocol: chat\r\n"), &o), 0);
  // Subprotocol names are compared with case, unlike the field names and the Upgrade value in the
  // table above.
  EXPECT_EQ(check_server(server_head(kGood + "Origin: https://example.org\r\nSec-WebSocket-Protocol: Chat\r\n"), &o),
            0);
  // A repeated Origin is refused even when both values are equal and right.
  EXPECT_EQ(check_server(server_head(kGood + "Origin: https://example.org\r\nOrigin: https://example.org\r\n"
                                             "Sec-WebSocket-Protocol: chat\r\n"),
                         &o),
            0);
}

// The state is 0 when no offer is taken, 1 for a plain agreement and 2 when the taken offer names
// server_max_window_bits=15. Offers are judged one by one from the left: in the second row the
// window of 10 rules out the first offer, and the second one, with 15, gives state 2. An unknown,
// repeated or out-of-range parameter, or a value where none belongs, rules out only its own offer.
TEST(WsHandshakeCheck, ServerPicksTheFirstAcceptableDeflateOffer) {
  struct {
    const char* offer;
    int32_t state;
  } cases[] = {
      {"permessage-deflate; client_max_window_bits", 1},
      {"permessage-deflate; server_max_window_bits=10, permessage-deflate; server_max_window_bits=15", 2},
      {"permessage-deflate; server_max_window_bits=10", 0},
      {"x-webkit-deflate-frame, permessage-deflate", 1},
      {"permessage-deflate; client_max_window_bits=7", 0},
      {"permessage-deflate; client_max_window_bits=15; client_no_context_takeover", 1},
      {"permessage-deflate; client_no_context_takeover; client_no_context_takeover", 0},
      {"permessage-deflate; server_no_context_takeover=1", 0},
      {"permessage-deflate; mystery", 0},
  };
  for (const auto& c : cases) {
    // Set anew for each row, so that an agreement from the row before can't pass for this one.
    int32_t state = 0;
    // The result is 1 in every row: declining compression doesn't fail the handshake, the
    // connection just goes on without it.
    EXPECT_EQ(check_server(server_head(kGood + "Sec-WebSocket-Extensions: " + c.offer + "\r\n"), nullptr, &state), 1)
        << c.offer;
    EXPECT_EQ(state, c.state) << c.offer;
  }
}

// Here the key is an input: the accept value must be the base64 of the SHA-1 over this key and the
// fixed GUID of the WebSocket standard. The rows also show that a server may answer only what was
// asked for, so a subprotocol needs the options and an extension needs the deflate pointer.
TEST(WsHandshakeCheck, ClientRoleTable) {
  const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
  // Ends after its last field, without the empty line, so that a row can add fields and then close
  // the head with its own "\r\n". The rows with another status line cut this one off after its
  // first CRLF and put theirs in front.
  const std::string ok =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  vn_ws_options sub{nullptr, "chat"};
  // Declared before the table because the rows that ask for deflate store its address. All of them
  // share it, hence the reset in the loop.
  int32_t state = 0;
  struct {
    const char* name;
    std::string head;
    const vn_ws_options* options;
    int32_t* deflate;
    int64_t result;
  } cases[] = {
      {"a complete response", ok + "\r\n", nullptr, nullptr, 1},
      {"bare status line", "HTTP/1.1 101\r\n" + ok.substr(ok.find("\r\n") + 2) + "\r\n", nullptr, nullptr, 1},
      {"status 200", "HTTP/1.1 200 OK\r\n" + ok.substr(ok.find("\r\n") + 2) + "\r\n", nullptr, nullptr, 0},
      {"status 1010", "HTTP/1.1 1010\r\n" + ok.substr(ok.find("\r\n") + 2) + "\r\n", nullptr, nullptr, 0},
      {"wrong accept value",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOx=\r\n\r\n",
       nullptr, nullptr, 0},
      {"two accept fields", ok + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", nullptr, nullptr, 0},
      {"protocol when none was offered", ok + "Sec-WebSocket-Protocol: chat\r\n\r\n", nullptr, nullptr, 0},
      {"protocol echoed", ok + "Sec-WebSocket-Protocol: chat\r\n\r\n", &sub, nullptr, 1},
      {"protocol not echoed", ok + "\r\n", &sub, nullptr, 0},
      {"another protocol", ok + "Sec-WebSocket-Protocol: chat2\r\n\r\n", &sub, nullptr, 0},
      {"extension not asked for", ok + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n", nullptr, nullptr, 0},
      {"deflate answered",
       ok + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
            "client_no_context_takeover\r\n\r\n",
       nullptr, &state, 1},
      {"deflate answer without server_no_context_takeover",
       ok + "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover\r\n\r\n", nullptr, &state, 0},
      {"deflate answer with client_max_window_bits",
       ok + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
            "client_max_window_bits=15\r\n\r\n",
       nullptr, &state, 0},
      {"two extensions in the answer",
       ok + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover, x\r\n\r\n", nullptr, &state, 0},
  };
  for (const auto& c : cases) {
    state = 0;
    // The check takes a writable key buffer, since the server role shares the parameter, so each
    // row gets its own copy. sizeof(k) is 25, which takes the terminator along.
    char k[25];
    memcpy(k, key, sizeof(k));
    EXPECT_EQ(vn_ws_check_handshake(c.head.c_str(), VN_WS_CLIENT, k, c.options, c.deflate), c.result) << c.name;
  }
}

// A null pointer and an empty string are plain refusals with 0, not errors of another kind.
TEST(WsHandshakeCheck, ValidateUpgradeTakesHeadsUpTo64KiB) {
  EXPECT_EQ(vn_ws_validate_upgrade(server_head(kGood).c_str()), 1);
  EXPECT_EQ(vn_ws_validate_upgrade(nullptr), 0);
  EXPECT_EQ(vn_ws_validate_upgrade(""), 0);
  // The field is well formed, so only its size can cause the refusal: 7 bytes of name and
  // separator, 65536 of padding and 2 of CRLF make 65545, over 64 KiB before the rest of the head
  // is counted.
  std::string filler = "X-Pad: " + std::string(65536, 'p') + "\r\n";
  EXPECT_EQ(vn_ws_validate_upgrade(server_head(kGood + filler).c_str()), 0);
}

// In this table a result of 0 stands for success, where the call really returns a positive
// connection number; -3 means that the request was read and answered with an error. The row with
// the NUL byte gives std::string a length, since the constructor without one would stop at that
// byte.
TEST(WsAccept, AnswersEachRequestAsItDeserves) {
  struct {
    const char* name;
    std::string request;
    vn_ws_options options;
    int64_t result;
    std::string reply_start;
  } cases[] = {
      {"version 8",
       server_head("Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"),
       {},
       -3,
       "HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"},
      {"missing Host",
       server_head("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"),
       {},
       -3,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"key ending B==",
       server_head("Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZB==\r\nSec-WebSocket-Version: 13\r\n"),
       {},
       -3,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"head with a NUL byte", std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), {}, -3, "HTTP/1.1 400 Bad Request\r\n"},
      {"good",
       server_head(kGood),
       {},
       0,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
      {"subprotocol among others",
       server_head(kGood + "Sec-WebSocket-Protocol: a, chat, b\r\n"),
       {nullptr, "chat"},
       0,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 8);
    // The client connects from its own thread at once. The listener already exists, so the
    // connection waits in its queue if it comes before the accept call.
    RawClient client(vn_net_test::port_of(listener), c.request);
    int64_t ws = vn_ws_accept(listener, 20000, &c.options);
    if (c.result == 0) {
      ASSERT_GT(ws, 0);
      // Has to come before the join: the client reads until its peer closes. After a refusal the
      // accept call must have closed the connection itself, or the join would not return.
      EXPECT_EQ(vn_ws_disconnect(ws), 0);
    } else {
      EXPECT_EQ(ws, c.result);
    }
    client.join();
    // For a refusal only the start of the answer is fixed, and the rest of the head may change
    // freely.
    EXPECT_EQ(client.received.substr(0, c.reply_start.size()), c.reply_start);
    if (c.result == 0) {
      // A success is compared whole, which also shows that the disconnect sends no close frame
      // after the 101.
      EXPECT_EQ(client.received, c.reply_start);
    }
    vn_net_close(listener);
  }
}

// No client ever connects here, so a call that got as far as waiting would end with -2 at its
// deadline and not with -1.
TEST(WsAccept, RefusesBadArgumentsBeforeTakingAConnection) {
  int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 8);
  vn_ws_options long_origin{nullptr, nullptr};
  std::string origin(513, 'o');
  // The options hold only a pointer, so the string has to outlive the calls that use it.
  long_origin.origin = origin.c_str();
  vn_ws_options bad_sub{nullptr, "a b"};
  vn_ws_options space_origin{"a b", nullptr};
  EXPECT_EQ(vn_ws_accept(-1, 1000, nullptr), -1);
  EXPECT_EQ(vn_ws_accept(listener, 0, nullptr), -1);
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds.
  EXPECT_EQ(vn_ws_accept(listener, 2147483648LL, nullptr), -1);
  EXPECT_EQ(vn_ws_accept(listener, 1000, &long_origin), -1);
  EXPECT_EQ(vn_ws_accept(listener, 1000, &bad_sub), -1);
  EXPECT_EQ(vn_ws_accept(listener, 1000, &space_origin), -1);
  // A TLS accept needs a server context, so 0 is refused. The deflate variant takes 0 as a
  // connection without TLS, which is why the next line uses -1 to get a refusal.
  EXPECT_EQ(vn_ws_accept_tls(listener, 1000, nullptr, 0), -1);
  EXPECT_EQ(vn_ws_accept_deflate(listener, 1000, nullptr, -1), -1);
  vn_net_close(listener);
}

TEST(WsAccept, DeadlineWithoutAConnectionIsMinusTwo) {
  int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 8);
  EXPECT_EQ(vn_ws_accept(listener, 1, nullptr), -2);
  vn_net_close(listener);
}

// A task cancelled while it waits for the request head gets -125, and the
// client is sent nothing (not a 400).
TEST(WsAccept, CancelledHeadReadWritesNothing) {
  // Lives on the test's stack and is written by the task, so the test must await the task before
  // it reads the result or returns.
  struct Arg {
    int64_t listener;
    int64_t result;
  } arg{vn_net_tcp_listen("127.0.0.1", 0, 8), 0};
  // The head stops short of its empty line and the client sends nothing more, so the accept call
  // can only wait for the rest.
  RawClient client(vn_net_test::port_of(arg.listener), "GET /chat HTTP/1.1\r\n");
  // The connection is queued before the task starts.
  pollfd p{static_cast<int>(arg.listener), POLLIN, 0};
  // Repeats when a signal interrupts the poll, which then returns -1.
  while (poll(&p, 1, -1) != 1) {
  }
  vn_task* t = vn_async_spawn1(
      [](void* a) VN_CALLBACK -> int64_t {
        auto* arg = static_cast<Arg*>(a);
        return arg->result = vn_ws_accept(arg->listener, 60000, nullptr);
      },
      &arg);
  // Accepted once the listener has nothing queued; then it parks on the head.
  do {
    p.revents = 0;
  } while (poll(&p, 1, 0) == 1);
  vn_net_test::wait_parked(t);
  // The task is known to be parked by now, so the cancel meets it inside the wait for the head; 1
  // says that the cancel took effect.
  EXPECT_EQ(vn_async_cancel(t), 1);
  vn_async_await(t);
  EXPECT_EQ(arg.result, kCancelledResult);
  // Returns only once the server side has closed, so this also shows that a cancelled accept lets
  // go of the connection it had taken.
  client.join();
  EXPECT_EQ(client.received, "");
  vn_net_close(arg.listener);
}

// Each row spoils one argument of an otherwise acceptable call, so its name tells which check
// failed.
TEST(WsConnect, RefusesBadArguments) {
  // Kept in a variable of its own because the table stores only the pointer from c_str().
  std::string long_path = "/" + std::string(64436, 'p');
  struct {
    const char* name;
    const char* host;
    int64_t port;
    const char* host_header;
    const char* path;
    int64_t tls;
    int64_t timeout;
  } cases[] = {
      {"no host", "", 80, "h", "/", 0, 1000},
      {"null host", nullptr, 80, "h", "/", 0, 1000},
      {"port 0", "127.0.0.1", 0, "h", "/", 0, 1000},
      {"port 65536", "127.0.0.1", 65536, "h", "/", 0, 1000},
      {"TLS flag 2", "127.0.0.1", 80, "h", "/", 2, 1000},
      {"timeout 0", "127.0.0.1", 80, "h", "/", 0, 0},
      {"empty Host value", "127.0.0.1", 80, "", "/", 0, 1000},
      {"Host value with @", "127.0.0.1", 80, "user@h", "/", 0, 1000},
      {"Host value with a space", "127.0.0.1", 80, "h h", "/", 0, 1000},
      {"path without /", "127.0.0.1", 80, "h", "chat", 0, 1000},
      {"path with a space", "127.0.0.1", 80, "h", "/a b", 0, 1000},
      {"path too long", "127.0.0.1", 80, "h", long_path.c_str(), 0, 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vn_ws_connect(c.host, c.port, c.host_header, c.path, c.tls, c.timeout, nullptr), -1) << c.name;
}

TEST(WsConnect, SendsTheRequestAndChecksTheAnswer) {
  vn_ws_options o{"https://example.org", "chat"};
  {
    RawServer server("", "Sec-WebSocket-Protocol: chat\r\n");
    int64_t ws = vn_ws_connect("127.0.0.1", server.port(), "example:8080", "/chat?x=1", 0, 20000, &o);
    ASSERT_GT(ws, 0);
    vn_ws_disconnect(ws);
    // The server thread writes the request, so it may be read only after the join. The disconnect
    // above comes first, as the thread runs until the client closes.
    server.join();
    const std::string& r = server.request;
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. It
    // stops before the key, which differs from one connection to the next.
    EXPECT_EQ(r.rfind("GET /chat?x=1 HTTP/1.1\r\nHost: example:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: ",
                      0),
              0u);
    // The closing "\r\n\r\n" is part of the match, so no field can follow the subprotocol.
    EXPECT_NE(
        r.find("\r\nSec-WebSocket-Version: 13\r\nOrigin: https://example.org\r\nSec-WebSocket-Protocol: chat\r\n\r\n"),
        std::string::npos);
    // Our own server takes it, key included.
    EXPECT_EQ(check_server(r, &o), 1);
  }
  // A server that echoes no subprotocol, or one when none was asked for.
  {
    RawServer server("");
    EXPECT_EQ(vn_ws_connect("127.0.0.1", server.port(), "h", "/", 0, 20000, &o), -1);
  }
  {
    RawServer server("", "Sec-WebSocket-Protocol: chat\r\n");
    EXPECT_EQ(vn_ws_connect("127.0.0.1", server.port(), "h", "/", 0, 20000, nullptr), -1);
  }
}

// A number that never named a connection, or names a released one, is
// refused with -1 by every call, without touching memory.
TEST(WsConnect, UnknownAndReleasedConnectionsAreRefused) {
  RawServer server("");
  int64_t released = vn_ws_connect("127.0.0.1", server.port(), "h", "/", 0, 20000, nullptr);
  ASSERT_GT(released, 0);
  EXPECT_EQ(vn_ws_disconnect(released), 0);
  server.join();
  // Besides the released number, these are an arbitrary one, the next one up, the largest
  // possible, and the released number with a single high bit flipped, so a number that is only
  // close to a real one must be refused as well.
  for (int64_t h : {released, int64_t{12345}, released + 1, INT64_MAX, released ^ (int64_t{1} << 57)}) {
    vn_ws_message m{};
    EXPECT_EQ(vn_ws_send(h, 1, "hi", 2), -1) << h;
    EXPECT_EQ(vn_ws_receive(h, 100, &m), -1) << h;
    EXPECT_EQ(vn_ws_disconnect(h), -1) << h;
  }
}

TEST(WsConnect, NothingListeningIsMinusOne) {
  // Opening a listener and closing it again yields a port that was free a moment ago. The port has
  // to be read before the close, while the socket still has it.
  int64_t listener = vn_net_tcp_listen("127.0.0.1", 0, 8);
  int64_t port = vn_net_test::port_of(listener);
  vn_net_close(listener);
  EXPECT_EQ(vn_ws_connect("127.0.0.1", port, "h", "/", 0, 20000, nullptr), -1);
}
