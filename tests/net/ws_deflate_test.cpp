// permessage-deflate: the offer rules of both roles, and compressed
// messages both ways against a scripted peer that negotiated it.
// vn-sanitize: address thread
#include <zlib.h>

#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "net/ws_peers.h"

using namespace vn_ws_test;

namespace {

// Checks permessage-deflate at three levels: the offer parser by tables, the codec by round trips
// and against zlib called directly, and whole client connections against a RawServer. That peer is
// given a script of frames to send and the extension header to answer with; kAnswer is the one
// that turns compression on. The deflated and inflated helpers build the compressed payloads in
// the scripts and unpack what the client sent. What the peer recorded is read after the client has
// disconnected and the peer has been joined.
constexpr char kAnswer[] =
    "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n";

// The codec allocates the output and the caller releases it with free. A failure comes back as a
// marker text, so that the comparison in the calling test fails.
std::string deflated(const std::string& s) {
  uint8_t* out = nullptr;
  int64_t n = 0;
  if (!vn_ws_compress(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int64_t>(s.size()), &out, &n))
    return "(failed)";
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  free(out);
  return r;
}

// Gives an empty string on failure as well as for an empty message, so a caller that must tell
// them apart looks at *result. There is a buffer to copy and free only when the result is 0.
std::string inflated(const std::string& s, int64_t maximum, int64_t* result) {
  uint8_t* out = nullptr;
  int64_t n = 0;
  *result =
      vn_ws_decompress(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int64_t>(s.size()), maximum, &out, &n);
  if (*result != 0) return "";
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  free(out);
  return r;
}

// The message as a fresh stream on zlib's own allocator compresses it.
std::string fresh_deflated(const std::string& s) {
  const vn_zlib_api* z = vn_zlib_load();
  // Zeroed allocator fields make zlib use its own allocator.
  z_stream st{};
  // Negative window bits ask for raw deflate, without zlib's header and checksum, with a window of
  // 2^15 bytes. The version and structure size are what the deflateInit2 macro would add; a call
  // through the function table has to pass them itself.
  if (!z || z->deflateInit2_(&st, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, z->zlibVersion(),
                             static_cast<int>(sizeof(st))) != Z_OK)
    return "(no zlib)";
  // The extra 16 bytes leave room for the sync flush marker, so that one deflate call can finish
  // the message.
  std::string out(z->deflateBound(&st, s.size()) + 16, '\0');
  st.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  st.avail_in = static_cast<uInt>(s.size());
  st.next_out = reinterpret_cast<Bytef*>(out.data());
  st.avail_out = static_cast<uInt>(out.size());
  z->deflate(&st, Z_SYNC_FLUSH);
  // A sync flush ends in 00 00 FF FF, which permessage-deflate leaves off the wire. With a buffer
  // of 40 bytes and 10 unused, 30 were written and 26 are kept.
  out.resize(out.size() - st.avail_out - 4);
  z->deflateEnd(&st);
  return out;
}

int64_t connect_deflate(int64_t port) {
  return vn_ws_connect_deflate("127.0.0.1", port, "example", "/", 0, 20000, nullptr);
}

}  // namespace

// State 0 is an answer the client cannot use, 1 is agreement, and 2 is agreement that also names
// server_max_window_bits=15. The answer must carry server_no_context_takeover exactly once. Blanks
// around names are allowed, but a quoted value, a trailing semicolon or a different letter case is
// not. client_max_window_bits is refused because the client's offer never mentions it.
TEST(WsDeflateOffer, ClientRoleTable) {
  struct {
    const char* answer;
    int32_t state;
  } cases[] = {
      {"permessage-deflate; server_no_context_takeover", 1},
      {" permessage-deflate ;server_no_context_takeover ; client_no_context_takeover ", 1},
      {"permessage-deflate; server_no_context_takeover; server_max_window_bits=15", 2},
      {"permessage-deflate; server_no_context_takeover; server_max_window_bits=\"15\"", 0},
      {"permessage-deflate; server_no_context_takeover; server_max_window_bits", 0},
      {"permessage-deflate; client_no_context_takeover", 0},
      {"permessage-deflate; server_no_context_takeover; client_max_window_bits=15", 0},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", 0},
      {"permessage-deflate; server_no_context_takeover;", 0},
      {"permessage-Deflate; server_no_context_takeover", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vn_ws_deflate_offer(c.answer, c.answer + strlen(c.answer), VN_WS_CLIENT), c.state) << c.answer;
}

// One leading zero is taken in front of a single digit, so 08 counts as 8, but 015 is refused
// although its value is in range. server_max_window_bits limits what the server itself may send,
// and of the two sizes tried 15 is agreed to and 10 is not.
TEST(WsDeflateOffer, ServerRoleTakesWindowBitsOf8To15) {
  struct {
    const char* offer;
    int32_t state;
  } cases[] = {
      {"permessage-deflate", 1},
      {"permessage-deflate; client_max_window_bits", 1},
      {"permessage-deflate; client_max_window_bits=8", 1},
      {"permessage-deflate; client_max_window_bits=08", 1},
      {"permessage-deflate; client_max_window_bits=16", 0},
      {"permessage-deflate; client_max_window_bits=015", 0},
      {"permessage-deflate; client_max_window_bits=", 0},
      {"permessage-deflate; server_max_window_bits=15", 2},
      {"permessage-deflate; server_max_window_bits=10", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vn_ws_deflate_offer(c.offer, c.offer + strlen(c.offer), VN_WS_SERVER), c.state) << c.offer;
}

TEST(WsDeflateCodec, RoundTripsAndRefusesBrokenInput) {
  std::string text(5000, 'a');
  // Breaks up the run of one letter while leaving the text easy to compress: index 0 becomes 'b',
  // 7 becomes 'i' and 14 becomes 'c'.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('b' + i % 13);
  std::string packed = deflated(text);
  ASSERT_LT(packed.size(), text.size());
  int64_t r;
  // The maximum is inclusive: 5000 bytes fit a limit of 5000, and the 4999 row below gives -4.
  EXPECT_EQ(inflated(packed, 5000, &r), text);
  EXPECT_EQ(r, 0);
  // -4 means too long and -3 a broken payload. An empty message still compresses to at least one
  // byte, so its payload passes even with a maximum of 0, while a payload of no bytes is broken.
  // The tail needs its explicit length of 4 because the literal starts with a zero byte.
  struct {
    const char* name;
    std::string input;
    int64_t maximum;
    int64_t result;
  } cases[] = {
      {"one byte short of the maximum", packed, 4999, -4},
      {"empty payload", "", 100, -3},
      {"not ending at the sync flush", packed.substr(0, packed.size() - 1), 5000, -3},
      {"sync-flush tail left on", packed + std::string("\x00\x00\xFF\xFF", 4), 5000, -3},
      {"garbage", "\xFF\xFF\xFF\xFF\xFF", 5000, -3},
      {"the empty message", deflated(""), 0, 0},
  };
  for (const auto& c : cases) {
    inflated(c.input, c.maximum, &r);
    EXPECT_EQ(r, c.result) << c.name;
  }
}

// Stream memory is kept between messages: a message must still compress to
// a fresh stream's bytes, whatever came before it on any thread.
TEST(WsDeflateCodec, EachMessageCompressesAsOnAFreshStream) {
  // 70000 bytes are more than twice the 32 KiB window, so the compressor has to slide it.
  std::string varied(70000, '\0');
  uint32_t x = 1;
  // A fixed seed and wrapping 32-bit arithmetic give the same letters, 'a' to 'g', on every run.
  // The first step makes x 1103527590; shifted right by 16 that is 16838, whose remainder by 7 is
  // 3, giving 'd'.
  for (char& c : varied) c = static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 7);
  // The last message is a piece of the second, so history left over in a reused stream would find
  // matches there and change its bytes.
  const std::vector<std::string> messages = {std::string(125, 'q'), varied, "hello hello hello",
                                             varied.substr(900, 3000)};
  std::vector<std::string> expected;
  for (const std::string& m : messages) expected.push_back(fresh_deflated(m));
  std::vector<std::thread> threads;
  // Each thread counts in its own element and the test reads them after the joins, so no lock is
  // needed.
  std::vector<int> faults(4, 0);
  for (size_t t = 0; t < faults.size(); t++)
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 24; i++) {
        // Threads start at different messages: thread 1 takes 1, 2, 3, 0 and so on. In 24 turns
        // each thread handles every message six times.
        size_t k = (t + i) % messages.size();
        int64_t r;
        if (deflated(messages[k]) != expected[k] || inflated(expected[k], 1 << 20, &r) != messages[k]) faults[t]++;
      }
    });
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < faults.size(); t++) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

TEST(WsDeflateSend, CompressesOnlyWhenItShortensTheMessage) {
  RawServer server("", kAnswer);
  int64_t ws = connect_deflate(server.port());
  ASSERT_GT(ws, 0);
  const std::string incompressible = "q8#Zk!x0@B";  // deflates to 12 bytes
  // Guards the premise: if this text ever compressed to 10 bytes or fewer, the plain frame
  // expected below would prove nothing.
  ASSERT_GT(deflated(incompressible).size(), incompressible.size());
  const std::string repetitive(4000, 'x');
  ASSERT_EQ(vn_ws_send(ws, 2, incompressible.data(), 10), 0);
  ASSERT_EQ(vn_ws_send(ws, 1, repetitive.data(), 4000), 0);
  ASSERT_EQ(vn_ws_send(ws, 2, nullptr, 0), 0);
  ASSERT_EQ(vn_ws_send(ws, 9, repetitive.data(), 100), 0);
  vn_ws_disconnect(ws);
  server.join();
  EXPECT_NE(server.request.find("Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
                                "server_no_context_takeover\r\n"),
            std::string::npos);
  auto frames = parse_frames(server.received);
  ASSERT_EQ(frames.size(), 4u);
  // The first byte is FIN (0x80), RSV1 (0x40) for a compressed message, and the opcode. The long
  // text gives 0x80 + 0x40 + 1 = 0xC1. The short binary and the empty message go plain as 0x82,
  // and the ping stays 0x89 although its 100 equal bytes would shrink, since control frames are
  // not compressed.
  EXPECT_EQ(frames[0].first, 0x82);
  EXPECT_EQ(frames[0].payload, incompressible);
  EXPECT_EQ(frames[1].first, 0xC1);
  int64_t r;
  EXPECT_EQ(inflated(frames[1].payload, 4000, &r), repetitive);
  EXPECT_EQ(frames[2].first, 0x82);
  EXPECT_EQ(frames[3].first, 0x89);
}

TEST(WsDeflateReceive, EachCompressedScriptGivesItsResult) {
  const std::string big(1000, 'a');
  const std::string hello = deflated("hello, hello, hello");
  // The 0x40 is RSV1, which belongs on the first frame of a compressed message and on no
  // continuation or control frame. A ping may come between fragments without disturbing the
  // message. Failures pair with close codes: -3 with 1002, -4 with 1009 and -5 with 1007; a
  // close_sent of -1 means no close frame is expected. The UTF-8 check applies to the inflated
  // text, where C0 AF is an overlong form.
  struct {
    const char* name;
    std::string script;
    int64_t maximum;
    int64_t result;
    std::string data;
    int close_sent;
  } cases[] = {
      {"one compressed frame", frame(1, hello, false, true, 0x40), 100, 0, "hello, hello, hello", -1},
      {"compressed across fragments",
       frame(1, hello.substr(0, 3), false, false, 0x40) + frame(9, "p", false) + frame(0, hello.substr(3), false), 100,
       0, "hello, hello, hello", -1},
      {"plain message on a deflate connection", frame(2, "plain", false), 100, 0, "plain", -1},
      {"inflating past the maximum", frame(2, deflated(big), false, true, 0x40), 999, -4, "", 1009},
      {"not ending at a sync flush", frame(2, hello.substr(0, hello.size() - 1), false, true, 0x40), 100, -3, "", 1002},
      {"empty compressed payload", frame(2, "", false, true, 0x40), 100, -3, "", 1002},
      {"RSV1 on a ping", frame(9, "", false, true, 0x40), 100, -3, "", 1002},
      {"RSV1 on a continuation",
       frame(1, hello.substr(0, 3), false, false, 0x40) + frame(0, hello.substr(3), false, true, 0x40), 100, -3, "",
       1002},
      {"compressed text not UTF-8", frame(1, deflated("\xC0\xAF"), false, true, 0x40), 100, -5, "", 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer and connection per row, since a failed receive has already sent its close
    // frame.
    RawServer server(c.script, kAnswer);
    int64_t ws = connect_deflate(server.port());
    ASSERT_GT(ws, 0);
    vn_ws_message m;
    EXPECT_EQ(vn_ws_receive(ws, c.maximum, &m), c.result);
    if (c.result == 0) {
      EXPECT_EQ(m.length, static_cast<int64_t>(c.data.size()));
      EXPECT_EQ(take(&m), c.data);
    }
    vn_ws_disconnect(ws);
    server.join();
    EXPECT_EQ(close_code_in(parse_frames(server.received)), c.close_sent);
  }
}

TEST(WsDeflateHandshake, ClientRefusesAnAnswerItCannotUse) {
  // The first answer lacks server_no_context_takeover and the second asks for a window of 10 bits;
  // both fail the connect itself, so there is no handle to disconnect.
  const char* answers[] = {
      "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover\r\n",
      "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; server_max_window_bits=10\r\n",
  };
  for (const char* a : answers) {
    RawServer server("", a);
    EXPECT_EQ(connect_deflate(server.port()), -1) << a;
  }
  // The plain client asked for nothing, so any extension is refused.
  RawServer server("", kAnswer);
  EXPECT_EQ(vn_ws_connect("127.0.0.1", server.port(), "example", "/", 0, 20000, nullptr), -1);
}
