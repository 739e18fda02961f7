// The scripted HTTP/3 server: its wire pieces against known encodings and
// nghttp3's QPACK decoder, and its scripts played to gtlsclient, an HTTP/3
// client of other hands, which must see them as written.
// vn-sanitize: address thread
#include "provider/support/h3_script_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "support/test_pki.h"

// Checks the scripted server from two sides: its encoders against fixed byte strings and an
// independent decoder, then whole scripts played to a real client process. The wire tests need no
// connection. The server tests start a Server, run the client against its port with all output
// sent to a temporary file, wait for an event, and compare the close code and the log with the
// script. The server must be ready before the client starts, as its port goes on the command line.
// A log is complete only after the client has ended.
extern char** environ;

using namespace h3script;

namespace {

// gtlsclient fetching https://localhost/x from the server, its output kept
// in a file; it ends when its request stream closes or the connection fails.
struct Gtlsclient {
  Gtlsclient(int port, const std::vector<std::string>& options) {
    // mkstemp replaces the X's in this array, so it must be writable, and path is copied only
    // after the call.
    char name[] = "/tmp/vn-gtlsclient-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    std::vector<std::string> args = {"/usr/bin/gtlsclient", "--exit-on-all-streams-close", "--no-quic-dump",
                                     "--timeout=30s"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"127.0.0.1", std::to_string(port), "https://localhost/x"});
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn. The null at the end marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both output streams share one open file and so one offset, which keeps their lines from
    // overwriting each other.
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    // A failure leaves pid at -1, so finish() returns -1 and the destructor has no process to
    // kill.
    if (fd < 0 || posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (fd >= 0) close(fd);
  }
  ~Gtlsclient() {
    // The guard matters: kill() with -1 would signal every process the user may signal. finish()
    // sets pid back to -1, so a process already waited for is not killed here. The wait after the
    // kill reaps the child.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unlink(path.c_str());
  }
  // Its exit status once it ended, and what it printed.
  int finish() {
    // Blocks until the client ends. A client ended by a signal gives -1, like one that never
    // started, so a result of 0 or more means that it exited by itself.
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pid_t pid = -1;
  std::string path;
};

}  // namespace

TEST(H3ScriptWire, VarintsTakeTheirShortestForm) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {37, {0x25}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {15293, {0x7b, 0xbd}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
      {(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
      {1u << 30, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}},
      {151288809941952652, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
  };
  // The cases sit on both sides of each change of length: 63 and 64, 16383 and 16384, 2^30 - 1 and
  // 2^30.
  for (const Case& c : cases) EXPECT_EQ(varint(c.value), c.bytes) << c.value;
}

TEST(H3ScriptWire, FramesAndSettingsAsWritten) {
  // The payload length is 7: two bytes for the first pair, then one for the identifier 0x06 and
  // four for 65536, which is too large for the two-byte form.
  EXPECT_EQ(settings({{kEnableConnectProtocol, 1}, {0x06, 65536}}),
            (Bytes{0x04, 0x07, 0x08, 0x01, 0x06, 0x80, 0x01, 0x00, 0x00}));
  EXPECT_EQ(settings({}), (Bytes{0x04, 0x00}));
  EXPECT_EQ(control().bytes, (Bytes{0x00, 0x04, 0x02, 0x08, 0x01}));
  EXPECT_EQ(data("hi"), (Bytes{0x00, 0x02, 'h', 'i'}));
  // A name of 7 bytes fills its 3-bit prefix: a second byte carries 0.
  EXPECT_EQ(headers({{":status", "200"}}),
            (Bytes{0x01, 0x0f, 0x00, 0x00, 0x27, 0x00, ':', 's', 't', 'a', 't', 'u', 's', 0x03, '2', '0', '0'}));
}

TEST(H3ScriptWire, FieldSectionsDecodeInNghttp3) {
  // Lengths on both sides of the 3-bit name and 7-bit value prefixes (names
  // up to nghttp3's limit of 256 bytes).
  const std::vector<std::vector<Field>> cases = {
      {{":status", "200"}},
      {{":status", "103"}, {"link", "</a>; rel=preload"}},
      {{"abcdef", ""}, {"abcdefg", "v"}, {"abcdefgh", std::string(126, 'x')}},
      {{"x", std::string(127, 'y')}, {"y", std::string(128, 'z')}, {std::string(256, 'n'), std::string(20000, 'w')}},
      {},
  };
  for (const auto& fields : cases) {
    // A fresh vector for each case, because decode_fields() appends. The empty list must decode
    // too: its section is just the two prefix bytes.
    std::vector<Field> decoded;
    EXPECT_TRUE(decode_fields(field_section(fields), &decoded)) << fields.size();
    EXPECT_EQ(decoded, fields);
  }
  std::vector<Field> decoded;
  // 0x27 fills the 3-bit length prefix, so the length should go on in another byte, and there is
  // none.
  EXPECT_FALSE(decode_fields({0x00, 0x00, 0x27}, &decoded)) << "a name cut short";
  EXPECT_FALSE(decode_fields({0x01, 0x00, 0xd1}, &decoded)) << "a table it does not have";
}

TEST(H3ScriptServer, GtlsclientSeesWhatWasScripted) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  const Piece ok200 = {headers({{":status", "200"}, {"x-script", "played"}})};
  const Piece body = {data("hello")};
  // Eight bytes in all: the stream type, the frame type, the length 5, then 08 01 and 06 43 e8, as
  // 1000 takes two bytes. The log must therefore show offsets 0 to 7, each with a length of 1.
  const Piece slow = control({{kEnableConnectProtocol, 1}, {0x06, 1000}}, true);
  std::vector<std::string> bytewise;  // gtlsclient's log of each byte's packet on stream 3
  for (size_t i = 0; i < slow.bytes.size(); i++)
    bytewise.push_back(" id=0x3 fin=0 offset=" + std::to_string(i) + " len=1 ");
  // The settings may be reported only after the last byte's packet, and the reply after that.
  bytewise.insert(bytewise.end(), {"http: remote settings", "[:status: 200]"});
  // The client must grant the server a bidirectional stream, or start() would note a fault and the
  // script would not be played.
  const std::vector<std::string> bidi_allowed = {"--max-streams-bidi=1", "--max-stream-data-bidi-remote=65536"};
  constexpr uint64_t kNoError = 0x100, kStreamCreationError = 0x103, kMissingSettings = 0x10a;
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> options;
    // Any code but kNoError marks a script that the client must reject; the loop below then
    // expects no reply in its log.
    uint64_t close_code;
    std::vector<std::string> seen;  // in gtlsclient's output, in this order
  } cases[] = {
      {"a reply with a body",
       {{control()}, {}, {ok200, body}, true},
       {},
       kNoError,
       {"http: remote settings", "[:status: 200]", "[x-script: played]", "body 5 bytes"}},
      {"an interim reply first",
       {{control()}, {}, {{headers({{":status", "103"}})}, ok200}, true},
       {},
       kNoError,
       {"[:status: 103]", "headers ended", "[:status: 200]"}},
      {"a refusal", {{control()}, {}, {{headers({{":status", "403"}})}}, true}, {}, kNoError, {"[:status: 403]"}},
      {"an empty SETTINGS frame",
       {{control({})}, {}, {ok200}, true},
       {},
       kNoError,
       {"http: remote settings", "[:status: 200]"}},
      {"SETTINGS one byte per packet", {{slow}, {}, {ok200}, true}, {}, kNoError, bytewise},
      {"a reserved stream type",
       {{{{0x21, 'r', 's', 'v'}}, control()}, {}, {ok200}, true},
       {},
       kNoError,
       {"http: remote settings", "[:status: 200]"}},
      {"a first frame that is not SETTINGS",
       {{{join({varint(kControlStream), frame(kGoawayFrame, {0x00})})}}, {}, {ok200}, true},
       {},
       kMissingSettings,
       {}},
      {"a bidirectional stream of the server's",
       {{control()}, headers({{":status", "200"}}), {ok200}, true},
       bidi_allowed,
       kStreamCreationError,
       {}},
  };
  for (const Case& c : cases) {
    Server server(c.script);
    ASSERT_TRUE(server.ok()) << c.name;
    Gtlsclient client(server.port(), c.options);
    // The close is awaited first and the client's exit next, so the code is final and the log
    // whole when they are compared.
    ASSERT_TRUE(server.wait(Event::closed)) << c.name;
    // Only asks that the client exited by itself; which status it gave does not matter.
    EXPECT_GE(client.finish(), 0) << c.name;
    uint64_t code = 0;
    bool application = false;
    ASSERT_TRUE(server.closed(&code, &application));
    EXPECT_TRUE(application) << c.name;
    EXPECT_EQ(code, c.close_code) << c.name;
    EXPECT_EQ(server.fault(), "") << c.name;
    const std::string out = client.output();
    size_t at = 0;
    for (const std::string& s : c.seen) {
      // Each search starts where the one before matched, which is what checks the order. A miss
      // must stop the test, as npos is no place to search on from.
      at = out.find(s, at);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << s << " missing or out of order in\n" << out;
    }
    if (c.close_code != kNoError) {
      EXPECT_EQ(out.find("[:status:"), std::string::npos) << c.name << ": a reply after the failure";
      continue;
    }
    const std::vector<Field> request = server.request();
    // Only these four fields are required; the client may send others, in any order.
    for (const Field& f :
         {Field{":method", "GET"}, Field{":scheme", "https"}, Field{":authority", "localhost"}, Field{":path", "/x"}}) {
      EXPECT_NE(std::find(request.begin(), request.end(), f), request.end()) << c.name << ": " << f.name;
    }
  }
}

TEST(H3ScriptServer, ServesOneConnectionAndRefusesTheNext) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  // The reply does not end its stream, so the first client has no reason to leave and its
  // connection still holds the only place when the second one comes.
  Server server({{control()}, {}, {{headers({{":status", "200"}})}}, false});
  ASSERT_TRUE(server.ok());
  Gtlsclient first(server.port(), {});
  // By now the first connection is accepted and its reply acknowledged, so the second client
  // cannot take its place.
  ASSERT_TRUE(server.wait(Event::written));
  Gtlsclient second(server.port(), {});
  EXPECT_GE(second.finish(), 0);
  EXPECT_NE(second.output().find("CONNECTION_REFUSED"), std::string::npos) << second.output();
  uint64_t code;
  bool application;
  // The first client is still running here; its destructor kills it, and the server, declared
  // before it, is destroyed last.
  EXPECT_FALSE(server.closed(&code, &application)) << "the first goes on";
}
