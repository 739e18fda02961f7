// vn-sanitize: address thread
// The serving program against hostile QUIC and HTTP/3 peers: datagrams
// whose IDs and tokens ngtcp2 cannot take as they are, handshakes opened
// and never finished, a request whose header block waits for a QPACK
// entry that never comes while its body pours in, and protocol violations,
// each of which must close the connection with its HTTP/3 error code.
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "background.h"
#include "h2_client.h"
#include "h3_client.h"
#include "support/test_pki.h"
#include "support/vn_test.h"

namespace {

// The serving program over TLS with the given protocol mask; it prints its
// port first.
struct Serve : ptest::Background {
  explicit Serve(const char* protocols, std::vector<std::string> more = {})
      : Background(args(protocols, std::move(more)), true) {}
  static std::vector<std::string> args(const char* protocols, std::vector<std::string> more) {
    const auto& pki = vn_test::test_pki();
    std::vector<std::string> a = {vn_test::helper_path("serve"), "--tls", pki.chain, pki.key, "--protocols", protocols};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// Resident memory of a process in KiB, 0 when unknown.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// ---- Raw HTTP/3 ---------------------------------------------------------------

std::string varint(uint64_t v) {
  const int length = v < 0x40 ? 1 : v < 0x4000 ? 2 : v < 0x40000000 ? 4 : 8;
  const char prefix = static_cast<char>(length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0);
  std::string out(static_cast<size_t>(length), '\0');
  for (int i = length - 1; i >= 0; i--, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  out[0] = static_cast<char>(out[0] | prefix);
  return out;
}

std::string frame(uint64_t type, const std::string& payload) { return varint(type) + varint(payload.size()) + payload; }

enum : uint64_t { kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kGoaway = 0x7, kWindowUpdate = 0x8 };

// A control stream's start: its type, then SETTINGS, which must come first.
const std::string kControl = std::string(1, '\0') + frame(kSettings, "");
// GET https://localhost/ from QPACK's static table alone: :method GET,
// :scheme https, :path /, and :authority by name with a literal value.
const std::string kGet = frame(kHeaders, std::string("\0\0", 2) + "\xd1\xd7\xc1" + "\x50\x09" + "localhost");

// Twenty "cookie" fields of 4,000 bytes each (by name from QPACK's static
// table, index 5, with a literal value).
const std::string kCookies = [] {
  std::string one = std::string("\x55\x7f\xa1\x1e", 4) + std::string(4000, 'v');
  std::string all;
  for (int i = 0; i < 20; i++) all += one;
  return all;
}();

const std::string kValue(4000, 'v');

// A raw HTTP/3 peer over the QUIC layer's client role: it writes whatever
// bytes a test gives and reads what the server sends, answering nothing.
struct RawPeer : h3test::QuicClient {
  explicit RawPeer(int port) : QuicClient(port, vn_test::test_pki().ca) {}

  // A new stream carrying bytes, once the handshake is done; null when it
  // could not be opened or written.
  vq_stream* open(bool unidirectional, const std::string& bytes) {
    if (!pump([&] { return vq_conn_handshake_done(conn); })) return nullptr;
    vq_stream* q = vq_stream_open(conn, unidirectional);
    if (q == nullptr || bytes.empty()) return q;
    return vq_stream_write(q, bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size()) ? q : nullptr;
  }

  bool closed(uint64_t* code = nullptr, bool* application = nullptr) {
    uint64_t c = 0;
    bool a = false;
    const bool done = vq_conn_close_info(conn, &c, &a);
    if (code != nullptr) *code = c;
    if (application != nullptr) *application = a;
    return done;
  }

  // Turns the connection until done() holds; false when it closes first or
  // the limit (a bound for a broken test) passes.
  bool pump(const std::function<bool()>& done, int64_t limit_ms = 20000) {
    const int64_t end = vnp_tick_ms() + limit_ms;
    for (;;) {
      const bool open = vq_conn_process(conn) == 0;
      while (vq_stream* q = vq_stream_accept(conn)) incoming.push_back(q);
      for (vq_stream* q : incoming) h3test::drain(q);
      if (done()) return true;
      if (!open || vnp_tick_ms() >= end) return false;
      int64_t wait = vq_conn_timeout_ms(conn);
      if (wait < 0 || wait > 5) wait = 5;
      struct pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(wait));
    }
  }

  // GET / on a new stream, its whole reply read: true once "hello" came.
  // The server has then dealt with everything sent before it.
  bool get() {
    vq_stream* q = open(false, kGet);
    if (q == nullptr || vq_stream_conclude(q) != 0) return false;
    std::string reply;
    const bool ended = pump([&] {
      reply += h3test::drain(q);
      return vq_stream_read_state(q) == VQ_READ_FINISHED;
    });
    return ended && reply.find("hello\n") != std::string::npos;
  }

  std::vector<vq_stream*> incoming;
};

// ---- Raw QUIC datagrams ---------------------------------------------------------

// A long-header packet: first byte, version, both IDs, then the rest as given.
std::string long_header(uint8_t first, uint32_t version, const std::string& dcid, const std::string& scid,
                        const std::string& rest = "") {
  std::string out(1, static_cast<char>(first));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((version >> shift) & 0xff);
  out += static_cast<char>(dcid.size());
  out += dcid;
  out += static_cast<char>(scid.size());
  out += scid;
  return out + rest;
}

// An Initial's token and a Length field, the datagram padded to the size a
// client's Initial must have.
std::string initial_rest(const std::string& token) {
  return varint(token.size()) + token + varint(1100) + std::string(1100, '\x5a');
}

std::string padded(std::string datagram) {
  if (datagram.size() < 1200) datagram.resize(1200, '\0');
  return datagram;
}

std::string id_of(const ngtcp2_cid* cid) { return std::string(reinterpret_cast<const char*>(cid->data), cid->datalen); }

}  // namespace

TEST(HostileQuic, DatagramsNgtcp2CannotTakeLeaveBothProtocolsServed) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  Serve s("3");
  ASSERT_GT(s.port, 0);
  // A live connection, so that every datagram's IDs are compared with one.
  h3test::Client live;
  ASSERT_TRUE(live.connect(s.port, pki.ca));
  const int64_t first = live.get("/");
  ASSERT_TRUE(live.pump([&] { return live.streams[first].ended; }));
  // Its IDs at the server: the one the server issued, and the client's first.
  const std::string server_id = id_of(ngtcp2_conn_get_dcid(live.conn()->conn));
  const std::string client_first = id_of(ngtcp2_conn_get_client_initial_dcid(live.conn()->conn));
  const std::string id8(8, '\x08'), id20(20, '\x20'), id21(21, '\x21'), id255(255, '\x7f');
  struct Case {
    const char* name;
    std::string datagram;
  } cases[] = {
      {"version 0 with a 21-byte destination ID", long_header(0xc0, 0, id21, "")},
      {"version 0 with 255-byte IDs", long_header(0xc0, 0, id255, id255)},
      {"version 0 with a 21-byte source ID", long_header(0xc0, 0, id8, id21)},
      {"version 0 to the live connection", long_header(0xc0, 0, server_id, id8, "\0\0\0\x01")},
      {"version 0 to the client's first ID", long_header(0xc0, 0, client_first, id8, "\0\0\0\x01")},
      {"an unknown version with 21-byte IDs", padded(long_header(0xc0, 0x1a2a3a4a, id21, id21))},
      {"an unknown version with 255-byte IDs", padded(long_header(0xc0, 0x5a6a7a8a, id255, id255))},
      {"an Initial with a 21-byte destination ID", long_header(0xc0, 1, id21, id8, initial_rest(""))},
      {"an Initial with a 21-byte source ID", long_header(0xc0, 1, id20, id21, initial_rest(""))},
      {"an Initial with a stranger's token and a 1-byte ID",
       long_header(0xc0, 1, "\x01", id8, initial_rest(std::string(24, '\x33')))},
      {"an Initial with a stranger's token and no ID", long_header(0xc0, 1, "", id8, initial_rest("\x01"))},
      {"an Initial with a Retry token cut short", long_header(0xc0, 1, id20, id20, initial_rest("\xb7\x01\x02"))},
      {"an Initial whose token runs past the datagram",
       long_header(0xc0, 1, id20, id8, varint(1u << 20) + std::string(1100, '\x5a'))},
      {"a short header shorter than an ID", "\x40\x01\x02"},
      {"a short header to the live connection", "\x40" + server_id + std::string(40, '\x5a')},
      {"an empty datagram", ""},
  };
  const int fd = h3test::udp_connect(s.port);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent twice: a first one may start state that a second one meets.
    for (int i = 0; i < 2; i++)
      ASSERT_EQ(send(fd, c.datagram.data(), c.datagram.size(), 0), static_cast<ssize_t>(c.datagram.size()));
  }
  close(fd);
  // Everything below reaches the server's socket after those datagrams.
  const int64_t again = live.get("/");
  EXPECT_TRUE(live.pump([&] { return live.streams[again].ended; }));
  EXPECT_EQ(live.streams[again].body, "hello\n") << "the live connection serves on";
  h3test::Client h3;
  ASSERT_TRUE(h3.connect(s.port, pki.ca));
  const int64_t id3 = h3.get("/");
  EXPECT_TRUE(h3.pump([&] { return h3.streams[id3].ended; }));
  EXPECT_EQ(h3.streams[id3].body, "hello\n") << "HTTP/3 served";
  h2test::Client h2;
  ASSERT_TRUE(h2.connect(s.port, pki.ca));
  const int32_t id2 = h2.get("/");
  EXPECT_TRUE(h2.pump([&] { return h2.streams[id2].closed; }));
  EXPECT_EQ(h2.streams[id2].body, "hello\n") << "HTTP/2 served";
}

TEST(HostileQuic, HandshakesNeverFinishedShutOutNeitherProtocol) {
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  // The script's last 64 Initials are each answered before it ends: the
  // server has seen the whole flood when the requests below start.
  for (const char* count : {"64", "100000"}) {
    SCOPED_TRACE(count);
    Serve s("3");
    ASSERT_GT(s.port, 0);
    vn_test::ChildOptions o;
    o.timeout_ms = 180000;
    auto r = vn_test::run_child({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/provider/quic_initials.py",
                                 std::to_string(s.port), count},
                                o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "answered 64\n");
    h2test::Client h2;
    ASSERT_TRUE(h2.connect(s.port, pki.ca));
    const int32_t id2 = h2.get("/");
    EXPECT_TRUE(h2.pump([&] { return h2.streams[id2].closed; }));
    EXPECT_EQ(h2.streams[id2].body, "hello\n") << "HTTP/2 served";
    h3test::Client h3;
    ASSERT_TRUE(h3.connect(s.port, pki.ca));
    const int64_t id3 = h3.get("/");
    EXPECT_TRUE(h3.pump([&] { return h3.streams[id3].ended; }));
    EXPECT_EQ(h3.streams[id3].body, "hello\n") << "HTTP/3 served";
  }
}

TEST(HostileHttp3, AStreamBlockedOnQpackHoldsNoMoreThanItsWindow) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve s("2");
  ASSERT_GT(s.port, 0);
  RawPeer peer(s.port);
  ASSERT_NE(peer.open(true, kControl), nullptr);
  ASSERT_TRUE(peer.get()) << "a first request is served";
  const long before = resident_kib(s.pid());
  // The header block needs dynamic table entry 0 (Required Insert Count 1,
  // encoded 2), which the peer never inserts; then a DATA frame of 1 GiB.
  const std::string blocked = frame(kHeaders, std::string("\x02\x00\x80", 3)) + varint(kData) + varint(1ull << 30);
  vq_stream* q = peer.open(false, blocked);
  ASSERT_NE(q, nullptr);
  // The peer sends as long as the server lets it, up to a bound far past
  // any window.
  constexpr uint64_t kBound = 16 << 20;
  const std::string chunk(16384, 'b');
  ASSERT_TRUE(peer.pump(
      [&] {
        while (q->written < kBound && vq_stream_write(q, chunk.data(), chunk.size()) > 0) {
        }
        return (q->flow_blocked && q->acked == q->sent) || q->acked >= kBound;
      },
      60000));
  // A request answered after that: whatever credit the server meant to
  // give for the stalled stream has reached the peer by then.
  ASSERT_TRUE(peer.get());
  EXPECT_TRUE(q->flow_blocked);
  EXPECT_LE(q->sent, kQuicStreamWindow) << "the server reopened the window for bytes nobody consumed";
  const long after = resident_kib(s.pid());
  EXPECT_LT(after - before, 4096) << before << " KiB before, " << after << " KiB after";
}

// Two peers ask for 64 replies of 1 MiB each and read nothing past the
// first window of each stream: the server holds a few MiB for each (bodies
// and QUIC send buffers), not the 160 MiB they asked for, and a third
// client is served the whole body meanwhile.
TEST(HostileHttp3, RepliesNobodyReadsHoldBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' quarantine and shadow memory change what is resident";
#endif
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  const std::string body_file = std::string(VN_BIN_DIR) + "/../h3-stalled-" + std::to_string(getpid());
  {
    std::ofstream out(body_file, std::ios::binary);
    out << std::string(1 << 20, 's');
  }
  Serve s("2", {"--file", body_file});
  ASSERT_GT(s.port, 0);
  std::vector<std::unique_ptr<RawPeer>> peers;
  long before = 0;
  for (int i = 0; i < 2; i++) {
    peers.push_back(std::make_unique<RawPeer>(s.port));
    RawPeer& peer = *peers.back();
    ASSERT_NE(peer.open(true, kControl), nullptr);
    if (i == 0) before = resident_kib(s.pid());
    std::vector<vq_stream*> asked;
    for (int k = 0; k < 64; k++) {
      vq_stream* q = peer.open(false, kGet);
      ASSERT_NE(q, nullptr) << k;
      ASSERT_EQ(vq_stream_conclude(q), 0);
      asked.push_back(q);
    }
    // Every stream's window is full, within a packet (the last bytes may
    // wait for the connection's window, which reopens in steps), or its
    // reply ended (a 503 for one the server could not hold): the server has
    // stored each reply and sent what the peer lets it.
    ASSERT_TRUE(peer.pump([&] {
      for (vq_stream* q : asked)
        if (!q->fin_received && q->rx_tail - q->rx_head + 1500 < kQuicStreamWindow) return false;
      return true;
    }));
  }
  const long held = resident_kib(s.pid()) - before;
  h3test::Client fresh;
  ASSERT_TRUE(fresh.connect(s.port, pki.ca));
  const int64_t id = fresh.get("/");
  EXPECT_TRUE(fresh.pump([&] { return fresh.streams[id].ended; }));
  EXPECT_EQ(fresh.streams[id].body.size(), size_t{1} << 20);
  EXPECT_LT(held, 48 << 10) << before << " KiB before, " << held << " KiB more while held";
  unlink(body_file.c_str());
}

TEST(HostileHttp3, ViolationsCloseTheConnectionWithTheirHttp3Codes) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  // What the peer does once its control stream is open (and, when warm, a
  // first request served, so that the server knows the control stream).
  enum Act { kNothing, kRequest, kRequestOpen, kUnidirectional, kControlMore, kControlEnd, kControlReset };
  struct Case {
    const char* name;
    std::string control;  // the control stream's opening bytes
    bool warm;
    Act act;
    std::string bytes;
    uint64_t code;
    const std::string* more = nullptr;  // kRequestOpen: repeated after the bytes
  } cases[] = {
      {"DATA before HEADERS", kControl, true, kRequest, frame(kData, "x"), 0x105},
      {"an HTTP/2 frame type", kControl, true, kRequest, frame(kWindowUpdate, "\x01"), 0x105},
      {"a QPACK index past the static table", kControl, true, kRequest, frame(kHeaders, std::string("\0\0\xff\x64", 4)),
       0x200},
      {"HEADERS cut short by the stream's end", kControl, true, kRequest, std::string("\x01\x0a\x00\x00", 4), 0x106},
      {"the control stream ended", kControl, true, kControlEnd, "", 0x104},
      {"the control stream reset", kControl, true, kControlReset, "", 0x104},
      {"a second control stream", kControl, true, kUnidirectional, kControl, 0x103},
      {"a control stream opening without SETTINGS", std::string(1, '\0') + frame(kGoaway, std::string(1, '\0')), false,
       kNothing, "", 0x10a},
      {"HEADERS on the control stream", kControl, true, kControlMore, frame(kHeaders, std::string("\0\0\xd1", 3)),
       0x105},
      {"a push stream from the client", kControl, true, kUnidirectional, std::string("\x01\x00", 2), 0x103},
      // HEADERS frames of 1 GiB that pass the bound the server set on a
      // field section long before their end: one field's value, or fields
      // without end.
      {"a HEADERS frame of 1 GiB, one value", kControl, true, kRequestOpen,
       varint(kHeaders) + varint(1ull << 30) + std::string("\0\0\xd1\xd7\xc1\x55\x7f\x81\xff\xff\xff\x03", 12) +
           kValue,
       0x107, &kValue},
      {"a HEADERS frame of 1 GiB, many fields", kControl, true, kRequestOpen,
       varint(kHeaders) + varint(1ull << 30) + std::string("\0\0\xd1\xd7\xc1", 5) + kCookies, 0x107, &kCookies},
  };
  Serve s("2");
  ASSERT_GT(s.port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(s.port);
    vq_stream* control = peer.open(true, c.control);
    ASSERT_NE(control, nullptr);
    if (c.warm) {
      ASSERT_TRUE(peer.get());
    }
    vq_stream* q = nullptr;
    switch (c.act) {
      case kNothing: break;
      case kRequest:
        q = peer.open(false, c.bytes);
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(vq_stream_conclude(q), 0);
        break;
      case kRequestOpen:
        q = peer.open(false, c.bytes);
        ASSERT_NE(q, nullptr);
        break;
      case kUnidirectional: ASSERT_NE(peer.open(true, c.bytes), nullptr); break;
      case kControlMore:
        ASSERT_EQ(vq_stream_write(control, c.bytes.data(), c.bytes.size()), static_cast<int64_t>(c.bytes.size()));
        break;
      case kControlEnd: ASSERT_EQ(vq_stream_conclude(control), 0); break;
      case kControlReset: ASSERT_EQ(vq_stream_reset(control, 0x10c), 0); break;
    }
    // An open request goes on with more of its fields, as far as the
    // server takes them.
    ASSERT_TRUE(peer.pump([&] {
      while (c.act == kRequestOpen && q->written < (64u << 20)) {
        const std::string& more = *c.more;
        const size_t at = (q->written - c.bytes.size()) % more.size();
        if (vq_stream_write(q, more.data() + at, more.size() - at) <= 0) break;
      }
      return peer.closed();
    }));
    uint64_t code = 0;
    bool application = false;
    peer.closed(&code, &application);
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(application) << "an HTTP/3 code, not a transport one";
  }
  // The server serves on.
  RawPeer peer(s.port);
  ASSERT_NE(peer.open(true, kControl), nullptr);
  EXPECT_TRUE(peer.get());
}
