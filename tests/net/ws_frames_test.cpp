// WebSocket frames and messages against a scripted TCP peer: what a receive
// returns for each kind of frame, and which close code goes back.
// vn-sanitize: address thread
#include <gtest/gtest.h>

#include "net/ws_peers.h"

using namespace vn_ws_test;

namespace {

// Returns whatever vn_ws_connect gives, so each test asserts a positive handle before using it.
int64_t connect_to(int64_t port, const vn_ws_options* options = nullptr) {
  return vn_ws_connect("127.0.0.1", port, "example", "/chat", 0, 20000, options);
}

// One row of the table below. The two outcomes are checked separately: result is what the caller
// of vn_ws_receive sees, close_sent is what the peer finds on the wire.
struct ReceiveCase {
  const char* name;
  std::string script;  // frames the server sends after the 101
  int64_t maximum;
  int64_t result;  // of the one receive
  int close_sent;  // the close code our client sent back, -1 none
};

}  // namespace

TEST(WsReceive, EachFrameScriptGivesItsResultAndCloseCode) {
  // C0 AF spells "/" (2F) in two bytes although one is enough, and UTF-8 forbids such overlong
  // forms.
  const std::string overlong = std::string("a\xC0\xAF", 3);
  // Three pairs recur: -3 with 1002 for broken framing, -5 with 1007 for bad UTF-8, -4 with 1009
  // for too much data. The first two rows spell their lengths in a longer form than needed: 0x0064
  // is 100, which fits the 7-bit field, and 0xC8 is 200, which fits 16 bits. Their strings contain
  // NULs, hence the explicit sizes 4 and 10. In the last row each fragment fits the maximum of 10,
  // but 6 + 5 = 11 does not, so the limit must hold for the whole message.
  const ReceiveCase cases[] = {
      {"126-length carrying 100", std::string("\x81\x7E\x00\x64", 4) + std::string(100, 'x'), 1000, -3, 1002},
      {"127-length carrying 200", std::string("\x82\x7F\0\0\0\0\0\0\0\xC8", 10) + std::string(200, 'x'), 1000, -3,
       1002},
      {"masked frame to a client", frame(1, "hi", true), 1000, -3, 1002},
      {"RSV1 without deflate", frame(1, "hi", false, true, 0x40), 1000, -3, 1002},
      {"RSV2", frame(1, "hi", false, true, 0x20), 1000, -3, 1002},
      {"reserved opcode 3", frame(3, "hi", false), 1000, -3, 1002},
      {"reserved opcode 11", frame(11, "", false), 1000, -3, 1002},
      {"fragmented ping", frame(9, "p", false, false), 1000, -3, 1002},
      {"continuation without a message", frame(0, "x", false), 1000, -3, 1002},
      {"new message inside a message", frame(1, "a", false, false) + frame(1, "b", false), 1000, -3, 1002},
      {"close code 1005", frame(8, close_payload(1005), false), 1000, -3, 1002},
      {"close code 1006", frame(8, close_payload(1006), false), 1000, -3, 1002},
      {"close with one byte", frame(8, "\x03", false), 1000, -3, 1002},
      {"close reason not UTF-8", frame(8, close_payload(1000, "\xFF"), false), 1000, -5, 1007},
      {"overlong UTF-8 text", frame(1, overlong, false), 1000, -5, 1007},
      {"11 bytes for a maximum of 10", frame(2, "01234567890", false), 10, -4, 1009},
      {"fragments past the maximum", frame(1, "012345", false, false) + frame(0, "67890", false), 10, -4, 1009},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh server and connection, because the failure it provokes ends the
    // connection.
    RawServer server(c.script);
    int64_t ws = connect_to(server.port());
    ASSERT_GT(ws, 0);
    vn_ws_message m;
    EXPECT_EQ(vn_ws_receive(ws, c.maximum, &m), c.result);
    // A failed receive hands out no buffer, so the caller has nothing to free.
    EXPECT_EQ(m.data, nullptr);
    // A failed connection is dead: nothing more is received.
    EXPECT_EQ(vn_ws_receive(ws, c.maximum, &m), -1);
    // The handle outlives the failure and still has to be disconnected, which succeeds.
    EXPECT_EQ(vn_ws_disconnect(ws), 0);
    server.join();
    // Read only after join, when the peer has finished collecting bytes.
    EXPECT_EQ(close_code_in(parse_frames(server.received)), c.close_sent);
  }
}

TEST(WsReceive, PingInsideFragmentsIsAnsweredAndTheMessageCompletes) {
  RawServer server(frame(1, "one ", false, false) + frame(9, "mid", false) + frame(0, "two ", false, false) +
                   frame(10, "unasked", false) + frame(0, "three", false));
  int64_t ws = connect_to(server.port());
  ASSERT_GT(ws, 0);
  vn_ws_message m;
  // One receive works through all five frames: it answers the ping, drops the unasked pong and
  // joins the three text parts, 4 + 4 + 5 = 13 bytes.
  ASSERT_EQ(vn_ws_receive(ws, 100, &m), 0);
  EXPECT_EQ(m.opcode, 1);
  EXPECT_EQ(m.length, 13);
  // A NUL follows the payload and is not counted in length.
  EXPECT_EQ(m.data[13], '\0');
  EXPECT_EQ(take(&m), "one two three");
  vn_ws_disconnect(ws);
  server.join();
  auto frames = parse_frames(server.received);
  ASSERT_EQ(frames.size(), 1u);
  // 0x8A is the FIN bit 0x80 plus opcode 10, a pong, and it must repeat the ping's payload. Being
  // the only frame, it also shows that the unasked pong got no reply and that vn_ws_disconnect
  // sends no close of its own here.
  EXPECT_EQ(frames[0].first, 0x8A);
  EXPECT_EQ(frames[0].payload, "mid");
}

TEST(WsReceive, CloseWithCodeAndReasonIsHandedOutAndEchoed) {
  RawServer server(frame(8, close_payload(4000, "bye"), false));
  int64_t ws = connect_to(server.port());
  ASSERT_GT(ws, 0);
  vn_ws_message m;
  ASSERT_EQ(vn_ws_receive(ws, 100, &m), 0);
  EXPECT_EQ(m.opcode, 8);
  EXPECT_EQ(m.close_code, 4000);
  // Only the reason is counted; the two bytes of the code go to close_code instead.
  EXPECT_EQ(m.length, 3);
  EXPECT_EQ(take(&m), "bye");
  // Once a close has come, receives and sends are refused.
  EXPECT_EQ(vn_ws_receive(ws, 100, &m), -1);
  EXPECT_EQ(vn_ws_send(ws, 1, "x", 1), -1);
  vn_ws_disconnect(ws);
  server.join();
  auto frames = parse_frames(server.received);
  // Just the echoed close: the refused send above must put nothing on the wire.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x88);
  EXPECT_EQ(frames[0].payload, close_payload(4000, "bye"));
}

TEST(WsReceive, EmptyCloseHasNoCodeAndNoReason) {
  RawServer server(frame(8, "", false));
  int64_t ws = connect_to(server.port());
  ASSERT_GT(ws, 0);
  vn_ws_message m;
  ASSERT_EQ(vn_ws_receive(ws, 100, &m), 0);
  EXPECT_EQ(m.opcode, 8);
  // Zero stands for a close without a code. Its data is null, unlike an empty data message, which
  // has a buffer of length 0.
  EXPECT_EQ(m.close_code, 0);
  EXPECT_EQ(m.data, nullptr);
  vn_ws_disconnect(ws);
}

TEST(WsReceive, EmptyAndLongMessagesArriveWhole) {
  // 70000 is above 65535, so this frame needs the 64-bit length field.
  std::string big(70000, 'z');
  RawServer server(frame(2, "", false) + frame(2, big, false));
  int64_t ws = connect_to(server.port());
  ASSERT_GT(ws, 0);
  vn_ws_message m;
  // A maximum of 0 still admits an empty message. The limit is inclusive, as the next receive
  // shows with exactly 70000 bytes.
  ASSERT_EQ(vn_ws_receive(ws, 0, &m), 0);
  ASSERT_NE(m.data, nullptr);
  EXPECT_EQ(m.length, 0);
  EXPECT_EQ(take(&m), "");
  ASSERT_EQ(vn_ws_receive(ws, 70000, &m), 0);
  EXPECT_EQ(take(&m), big);
  vn_ws_disconnect(ws);
}

TEST(WsReceive, PeerGoneMidFrameFailsWithoutCloseCode) {
  // The whole frame would be 2 header bytes and 3 of payload; the cut leaves the header and "a",
  // so the client is still waiting for two bytes when the peer goes.
  RawServer server(frame(1, "abc", false).substr(0, 3), "", true);
  int64_t ws = connect_to(server.port());
  ASSERT_GT(ws, 0);
  vn_ws_message m;
  EXPECT_EQ(vn_ws_receive(ws, 100, &m), -1);
  vn_ws_disconnect(ws);
  server.join();
  EXPECT_EQ(server.received, "");
}

TEST(WsSend, RefusesBadArgumentsWithoutHarmingTheConnection) {
  RawServer server("");
  int64_t ws = connect_to(server.port());
  ASSERT_GT(ws, 0);
  const char bad_text[] = "\xC0\xAF";
  std::string ping126(126, 'p');
  // Every row must be refused before anything is written. 126 is one past the largest control
  // payload, 03 ED is 1005, a code that may not be sent, and 03 E8 is 1000, which is valid, so
  // that row fails on its reason alone. Opcode 0 is refused because a caller cannot send a bare
  // continuation.
  struct {
    const char* name;
    int64_t opcode;
    const void* data;
    int64_t length;
    int64_t result;
  } cases[] = {
      {"text not UTF-8", 1, bad_text, 2, -5},
      {"ping of 126 bytes", 9, ping126.data(), 126, -3},
      {"close of one byte", 8, "\x03", 1, -3},
      {"close with code 1005", 8, "\x03\xED", 2, -3},
      {"close reason not UTF-8", 8, "\x03\xE8\xFF", 3, -5},
      {"opcode 3", 3, "x", 1, -3},
      {"opcode 0", 0, "x", 1, -3},
      {"negative length", 2, "x", -1, -1},
      {"most negative length", 2, "x", INT64_MIN, -1},
      {"length above 2^31-1", 2, "x", 2147483648LL, -1},
      {"length without data", 2, nullptr, 5, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vn_ws_send(ws, c.opcode, c.data, c.length), c.result);
  }
  vn_ws_message m;
  // A negative maximum is a bad argument: no close goes out for it.
  EXPECT_EQ(vn_ws_receive(ws, -1, &m), -1);
  EXPECT_EQ(vn_ws_receive(ws, INT64_MIN, &m), -1);
  EXPECT_EQ(vn_ws_receive(ws, 2147483648LL, &m), -1);
  EXPECT_EQ(vn_ws_receive(ws, 10, nullptr), -1);
  EXPECT_EQ(vn_ws_send(0, 2, "x", 1), -1);
  EXPECT_EQ(vn_ws_receive(-5, 10, &m), -1);
  EXPECT_EQ(vn_ws_disconnect(0), -1);
  // The connection is still whole.
  EXPECT_EQ(vn_ws_send(ws, 2, nullptr, 0), 0);
  EXPECT_EQ(vn_ws_send(ws, 1, "fine", 4), 0);
  // The escape \xE8 ends at "o", which is no hex digit, so the payload is code 1000 and the reason
  // "ok". After this close the next send is refused.
  EXPECT_EQ(vn_ws_send(ws, 8, "\x03\xE8ok", 4), 0);
  EXPECT_EQ(vn_ws_send(ws, 1, "late", 4), -1);
  vn_ws_disconnect(ws);
  server.join();
  auto frames = parse_frames(server.received);
  // Exactly the three accepted sends: none of the refused calls left a byte behind. The first had
  // null data, which is allowed with length 0.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].first, 0x82);
  EXPECT_EQ(frames[0].payload, "");
  EXPECT_EQ(frames[1].payload, "fine");
  EXPECT_EQ(frames[2].first, 0x88);
  EXPECT_EQ(frames[2].payload, "\x03\xE8ok");
}

TEST(WsSend, ClientFramesAreMaskedAtEveryLengthEncoding) {
  RawServer server("");
  int64_t ws = connect_to(server.port());
  ASSERT_GT(ws, 0);
  // Every byte unlike its neighbours, so a key byte out of phase shows; odd
  // lengths end in a tail shorter than a word; 16387 spans two pieces.
  auto pattern = [](size_t n) {
    std::string s(n, '\0');
    // The pattern repeats every 23 bytes, which shares no factor with the 4-byte mask key.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7) % 23);
    return s;
  };
  // The sizes sit on both sides of each change of length field: 125 and 126, then 65535 and 65536.
  std::vector<std::string> sent = {"",          "x",           pattern(7),     pattern(9),      pattern(125),
                                   pattern(126), pattern(16387), pattern(65535), pattern(65536), pattern(100000)};
  for (auto& s : sent) ASSERT_EQ(vn_ws_send(ws, 2, s.data(), static_cast<int64_t>(s.size())), 0);
  vn_ws_disconnect(ws);
  server.join();
  auto frames = parse_frames(server.received);
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(frames[i].payload, sent[i]) << i;
  // Every frame carries the mask bit.
  size_t p = 0;
  for (size_t i = 0; i < sent.size(); i++) {
    ASSERT_NE(server.received[p + 1] & 0x80, 0) << i;
    size_t n = sent[i].size();
    // Steps over one frame: 2 header bytes, the extended length, 4 key bytes and the payload. For
    // 126 bytes that is 2 + 2 + 4 + 126 = 134.
    p += 2 + (n > 65535 ? 8 : n > 125 ? 2 : 0) + 4 + n;
  }
}
