// The serving program against real peers: curl, nghttp, h2load and openssl
// s_client over TLS and cleartext, python3-h2 as hostile clients, and
// gtlsclient over HTTP/3.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "support/test_pki.h"
#include "support/tls12_offers.h"
#include "support/vn_test.h"

namespace {

// The serving program running beside the test; it prints its port first.
struct Serve : ptest::Background {
  // The program path is put in front by a static function because it runs before the Background
  // base is constructed, when no member function may yet be called on this object.
  explicit Serve(std::vector<std::string> args) : Background(with_program(std::move(args)), true) {}
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), vn_test::helper_path("serve"));
    return args;
  }
};

std::vector<std::string> tls_args() {
  const auto& pki = vn_test::test_pki();
  return {"--tls", pki.chain, pki.key};
}

std::string url(const char* scheme, const char* host, int port, const char* path) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

}  // namespace

TEST(Peers, CurlFetchesOverTlsAndCleartext) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve tls(tls_args());
  ASSERT_GT(tls.port, 0);
  // curl checks the chain against this CA and the certificate's name against the URL's host, which
  // is why the URL says localhost here while the cleartext one can use the bare address.
  auto r = vn_test::run_child({"/usr/bin/curl", "-sS", "--http2", "--cacert", vn_test::test_pki().ca,
                               url("https", "localhost", tls.port, "/")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  Serve clear({});
  ASSERT_GT(clear.port, 0);
  vn_test::ChildOptions o;
  // The body is larger than HTTP/2's default flow-control window of 65,535 bytes, so the upload
  // cannot finish on the default window alone.
  o.input.assign(100000, 'q');
  // Prior knowledge makes curl speak HTTP/2 from the first byte, with no HTTP/1.1 upgrade. The
  // body comes from standard input through --data-binary, which passes it on unaltered, so the
  // echo can be compared byte for byte.
  r = vn_test::run_child({"/usr/bin/curl", "-sS", "--http2-prior-knowledge", "--data-binary", "@-",
                          url("http", "127.0.0.1", clear.port, "/echo")},
                         o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, o.input);
}

TEST(Peers, NghttpSeesTheResponseFields) {
  Serve s({});
  ASSERT_GT(s.port, 0);
  auto r =
      vn_test::run_child({"/usr/bin/nghttp", "-v", "-H", "X-Probe: yes", url("http", "127.0.0.1", s.port, "/headers")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x-probe: yes"), std::string::npos) << "the request's header block came back";
  // This server runs in cleartext and without --protocols, so it has no HTTP/3 endpoint to
  // advertise.
  EXPECT_EQ(r.out.find("alt-svc"), std::string::npos);
}

TEST(Peers, H2loadCompletesEveryRequest) {
  Serve s({});
  ASSERT_GT(s.port, 0);
  // Four connections with up to 8 streams each keep at most 32 of the 2000 requests in flight, so
  // streams are opened and closed many times on each connection.
  auto r = vn_test::run_child(
      {"/usr/bin/h2load", "-n", "2000", "-c", "4", "-m", "8", url("http", "127.0.0.1", s.port, "/")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("2000 succeeded"), std::string::npos) << r.out;
}

// Every mix of connections and streams completes every request: those a
// connection was promised but that find no slot wait for one.
TEST(Peers, H2loadErrorsOnNoRequestAtAnyMixOfConnectionsAndStreams) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  struct Mix {
    const char* connections;
    const char* streams;
  };
  // The counts are strings because they go straight into h2load's argument list. The mixes run
  // from 64 requests in flight (one connection of 64 streams, or 64 of one) to 512 (64 connections
  // of 8).
  const Mix mixes[] = {{"8", "8"}, {"1", "64"}, {"64", "1"}, {"8", "63"}, {"64", "8"}};
  for (bool tls : {false, true}) {
    // One server takes all five mixes in turn, so slots and streams left over from one mix would
    // show up as errors in the next.
    Serve s(tls ? tls_args() : std::vector<std::string>{});
    ASSERT_GT(s.port, 0);
    for (const Mix& m : mixes) {
      auto r = vn_test::run_child({"/usr/bin/h2load", "-n", "20000", "-c", m.connections, "-m", m.streams,
                                   url(tls ? "https" : "http", "127.0.0.1", s.port, "/")},
                                  {"", {}, 300000});
      // All three counts are matched in one string, so a run that reaches its end with even one
      // failed or errored request does not pass.
      EXPECT_NE(r.out.find("20000 succeeded, 0 failed, 0 errored"), std::string::npos)
          << (tls ? "TLS" : "cleartext") << " -c " << m.connections << " -m " << m.streams << "\n" << r.out;
    }
  }
}

// python3-h2 holds 64 POSTs that never end on one connection and 64 GETs
// that take no reply byte on another; curl is served meanwhile.
TEST(Peers, HostileClientsDoNotHoldTheListener) {
  Serve s({});
  ASSERT_GT(s.port, 0);
  // The script gets curl's path because it starts curl itself, while its own connections are still
  // held. Its exit status is the verdict; its output is only shown on failure.
  auto r = vn_test::run_child({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/provider/h2_hostile_peer.py",
                               "hold", std::to_string(s.port), "/usr/bin/curl"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Twice as many silent TCP connections as there are slots, each an
// unfinished TLS handshake: curl still gets a slot and is served.
TEST(Peers, SilentConnectionsDoNotShutOutAClient) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve s(tls_args());
  ASSERT_GT(s.port, 0);
  std::vector<int> silent;
  for (int i = 0; i < 128; i++) {
    // Close-on-exec keeps these descriptors out of the curl child started below, so this process
    // alone decides how long the connections stay open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel can complete a TCP connect from the listen queue before the server accepts it. No
    // byte is sent afterwards, so the TLS handshake never gets its first message.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    silent.push_back(fd);
  }
  // The time limit turns a client that never gets a slot into a failed exit code after 20 seconds
  // instead of a long hang.
  auto r = vn_test::run_child({"/usr/bin/curl", "-sS", "--http2", "--max-time", "20", "--cacert",
                               vn_test::test_pki().ca, url("https", "localhost", s.port, "/")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  // The silent sockets are closed only after curl has finished; closing them earlier would free
  // the slots this test needs under pressure.
  for (int fd : silent) close(fd);
}

// 64 connections winding down after a GOAWAY (half earned one with a bad
// frame, half sent their own) keep their sockets open: curl still finds a
// slot, and each of them is closed by the server soon after.
TEST(Peers, ConnectionsWindingDownDoNotShutOutAClient) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "cleartext");
    Serve s(tls ? tls_args() : std::vector<std::string>{});
    ASSERT_GT(s.port, 0);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(VN_SOURCE_DIR) + "/tests/provider/h2_hostile_peer.py",
                                     "goaway-holders", std::to_string(s.port), "/usr/bin/curl"};
    // Only the TLS run passes the CA, as one more trailing argument; the cleartext run leaves it
    // out.
    if (tls) argv.push_back(vn_test::test_pki().ca);
    auto r = vn_test::run_child(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

// A peer that keeps sending after the server's GOAWAY is closed on: its
// send fails long before the server would have read its 64 MB.
TEST(Peers, ASenderAfterTheGoawayIsClosedOn) {
  Serve s({});
  ASSERT_GT(s.port, 0);
  auto r = vn_test::run_child({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/provider/h2_hostile_peer.py",
                               "post-goaway-flood", std::to_string(s.port)});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(Peers, SettingsFloodIsCutOffWithEnhanceYourCalm) {
  Serve s({});
  ASSERT_GT(s.port, 0);
  // ENHANCE_YOUR_CALM is HTTP/2's error code for a peer that causes excessive load. The script
  // judges how the connection ended and reports it through its exit status.
  auto r = vn_test::run_child({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/provider/h2_hostile_peer.py",
                               "settings-flood", std::to_string(s.port)});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(Peers, TlsOneTwoAgreesOnlyOnAeadSuites) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve s(tls_args());
  ASSERT_GT(s.port, 0);
  for (const vn_test::CipherOffer& c : vn_test::kTls12CipherOffers) {
    // The version is pinned to TLS 1.2 because -cipher does not govern the TLS 1.3 suites: left
    // free, both sides could settle on 1.3 and the offer would decide nothing.
    auto r = vn_test::run_child({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.port),
                                 "-tls1_2", "-alpn", "h2", "-cipher", c.ciphers});
    // Compares in both directions: an offer marked as agreed has to connect, and one marked as not
    // agreed has to fail.
    EXPECT_EQ(r.exit_code == 0, c.agreed) << c.ciphers << "\n" << r.err;
  }
}

TEST(Peers, AlpnOfferWithoutH2FailsTheHandshake) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve s(tls_args());
  ASSERT_GT(s.port, 0);
  auto r = vn_test::run_child(
      {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.port), "-alpn", "http/1.1"});
  EXPECT_NE(r.exit_code, 0);
  // The alert's text tells a refusal over ALPN apart from any other failed handshake, which would
  // also give a nonzero exit code.
  EXPECT_NE(r.err.find("no application protocol"), std::string::npos) << r.err;
}

TEST(Peers, TlsClientWithoutAlpnIsDroppedAfterTheHandshake) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve s(tls_args());
  ASSERT_GT(s.port, 0);
  // -ign_eof keeps s_client on the connection until the server closes it.
  vn_test::ChildOptions o;
  o.input = "\n";
  auto r = vn_test::run_child(
      {"/usr/bin/openssl", "s_client", "-ign_eof", "-connect", "127.0.0.1:" + std::to_string(s.port)}, o);
  // With -ign_eof the client does not leave when its input ends, so finishing without a timeout
  // shows that the connection was ended for it. The exit code is not checked.
  EXPECT_FALSE(r.timed_out);
  // s_client prints this line in its session summary after the handshake, so the drop came later
  // and not as a handshake failure.
  EXPECT_NE(r.out.find("No ALPN negotiated"), std::string::npos) << r.out;
}

TEST(Peers, ExitWhileServingEndsTheProgramCleanly) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  for (bool tls : {false, true}) {
    std::vector<std::string> args = {"--exit-after", "300"};
    // Kept in a named vector so that begin() and end() below belong to the same object; two
    // separate tls_args() calls would give iterators into different vectors.
    const std::vector<std::string> extra = tls ? tls_args() : std::vector<std::string>{};
    args.insert(args.end(), extra.begin(), extra.end());
    Serve s(args);
    ASSERT_GT(s.port, 0);
    // The result is dropped on purpose: the server may leave in the middle of the load, so
    // h2load's own failures say nothing. What counts is the server's exit status below.
    vn_test::run_child({"/usr/bin/h2load", "-n", "100000", "-c", "8", "-m", "8",
                        url(tls ? "https" : "http", "127.0.0.1", s.port, "/")});
    EXPECT_EQ(s.wait(), 0) << (tls ? "TLS" : "cleartext");
  }
}

TEST(Peers, CloseWhileServingEndsTheProgramCleanly) {
  Serve s({"--close-after", "300"});
  ASSERT_GT(s.port, 0);
  vn_test::run_child({"/usr/bin/h2load", "-n", "100000", "-c", "8", "-m", "8", url("http", "127.0.0.1", s.port, "/")});
  EXPECT_EQ(s.wait(), 0);
}

// ---- HTTP/3 -------------------------------------------------------------------

namespace {

// Builds on tls_args(), so the PKI has to be ready. With "2" and {"--exit-after", "300"} the
// result is --tls, chain, key, --protocols 2, --exit-after 300.
std::vector<std::string> quic_args(const char* protocols, std::vector<std::string> more = {}) {
  std::vector<std::string> args = tls_args();
  args.insert(args.end(), {"--protocols", protocols});
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// gtlsclient fetching urls, the bodies saved under dir.
vn_test::ChildResult gtlsclient(int port, const std::vector<std::string>& options, const std::string& url) {
  // Without --exit-on-all-streams-close the client would stay on its idle connection after the
  // last reply. The caller's options go in before the positional address, port and URL.
  std::vector<std::string> argv = {"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), url});
  return vn_test::run_child(argv);
}

// A scratch directory of the build tree, emptied for each use.
std::string scratch_dir(const std::string& name) {
  // The process id keeps test processes running at the same time out of each other's directories;
  // the removal below clears what an earlier run with the same id may have left.
  const std::string dir = std::string(VN_BIN_DIR) + "/../" + name + "-" + std::to_string(getpid());
  vn_test::run_child({"/bin/rm", "-rf", dir});
  vn_test::run_child({"/bin/mkdir", "-p", dir});
  return dir;
}

// Returns void because ASSERT_NE can only be used in a function that does.
void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Counting numbers make lost, repeated or reordered bytes show up in a comparison, which a
// constant fill would hide. pattern(5) grows to "0\n1,2," (6 bytes) and is cut to "0\n1,2". The 16
// spare bytes cover the last number's overshoot, so the string is not reallocated on the way.
std::string pattern(size_t size) {
  std::string s;
  s.reserve(size + 16);
  for (size_t i = 0; s.size() < size; i++) s += std::to_string(i) + (i % 7 == 0 ? "\n" : ",");
  s.resize(size);
  return s;
}

}  // namespace

TEST(Peers, GtlsclientDownloads64MiBOverHttp3) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  const std::string dir = scratch_dir("h3-download");
  const std::string body = pattern(64 << 20);
  write_file(dir + "/source", body);
  Serve s(quic_args("2", {"--file", dir + "/source"}));
  ASSERT_GT(s.port, 0);
  // gtlsclient names the saved file after the URL's path, so the body lands in "big", beside
  // "source" and not over it.
  auto r = gtlsclient(s.port, {"--download", dir}, "https://localhost/big");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 64 MiB strings.
  EXPECT_TRUE(vn_test::read_file(dir + "/big") == body);
  vn_test::run_child({"/bin/rm", "-rf", dir});
}

TEST(Peers, GtlsclientPostsAFileOverHttp3InBothModes) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  const std::string dir = scratch_dir("h3-post");
  const std::string body = pattern(4 << 20);
  write_file(dir + "/upload", body);
  for (const char* mode : {"buffered", "stream"}) {
    SCOPED_TRACE(mode);
    // The limit of 8 MiB is twice the 4 MiB body, so it stays out of the way in both modes.
    Serve s(quic_args("2", {"--mode", mode, "--limit", std::to_string(8 << 20)}));
    ASSERT_GT(s.port, 0);
    // Removes the copy saved in the previous mode; otherwise the second comparison could pass on
    // the old file. In the first round there is nothing to remove, and the failure is ignored.
    unlink((dir + "/echo").c_str());
    auto r = gtlsclient(s.port, {"-d", dir + "/upload", "-m", "POST", "--download", dir}, "https://localhost/echo");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(vn_test::read_file(dir + "/echo") == body);
  }
  vn_test::run_child({"/bin/rm", "-rf", dir});
}

TEST(Peers, Mask6ServesCleartextHttp2AndHttp3OnOneSystemChosenPort) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve s(quic_args("6"));
  ASSERT_GT(s.port, 0);
  // "-D -" writes the response fields to standard output along with the body. That lets alt-svc be
  // looked for, and it is why the body is searched for and not compared whole.
  auto r = vn_test::run_child(
      {"/usr/bin/curl", "-sS", "--http2-prior-knowledge", url("http", "127.0.0.1", s.port, "/"), "-D", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("hello\n"), std::string::npos);
  EXPECT_EQ(r.out.find("alt-svc"), std::string::npos) << "alt-svc only with HTTP/2 over TLS";
  const std::string dir = scratch_dir("h3-mask6");
  // Uses the same port number as curl above: HTTP/2 is reached over TCP and HTTP/3 over UDP.
  r = gtlsclient(s.port, {"--download", dir}, "https://localhost/x");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vn_test::read_file(dir + "/x"), "hello\n");
  vn_test::run_child({"/bin/rm", "-rf", dir});
}

// Ten clients of 100 requests each, more than the listener's slots: every
// request is answered, none rejected.
TEST(Peers, GtlsclientsBeyondTheSlotsAreAllServedOverHttp3) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve s(quic_args("2"));
  ASSERT_GT(s.port, 0);
  std::vector<std::thread> clients;
  // Sized before any thread starts, since each thread keeps a reference to its own element and
  // growing the vector would invalidate it. No two threads share an element, so no lock is needed.
  std::vector<vn_test::ChildResult> results(10);
  for (auto& r : results)
    clients.emplace_back([&r, &s] {
      // Without -q gtlsclient prints each response's fields.
      r = vn_test::run_child({"/usr/bin/gtlsclient", "--exit-on-all-streams-close", "-n", "100", "127.0.0.1",
                              std::to_string(s.port), "https://localhost/"});
    });
  // The results may be read only after every thread has been joined.
  for (auto& t : clients) t.join();
  int answered = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0);
    const std::string log = r.out + r.err;
    // Counts each occurrence by searching again from one past the last match; ten clients with 100
    // replies each have to add up to exactly 1000.
    for (size_t at = log.find(":status: 200"); at != std::string::npos; at = log.find(":status: 200", at + 1))
      answered++;
  }
  EXPECT_EQ(answered, 1000);
}

TEST(Peers, ExitWhileServingHttp3EndsTheProgramCleanly) {
  ASSERT_TRUE(vn_test::test_pki().ok);
  Serve s(quic_args("2", {"--exit-after", "300"}));
  ASSERT_GT(s.port, 0);
  // The one-second idle timeout keeps the client from lingering on a server that has gone. Its
  // result is dropped, since only the server's exit status is judged.
  gtlsclient(s.port, {"-n", "100000", "--timeout", "1s"}, "https://localhost/");
  EXPECT_EQ(s.wait(), 0);
}

// Four connections with a zero stream window ask for 64 replies of 1 MiB
// each and read no byte of them: the server holds a few MiB for each, not
// the 256 MiB of bodies, and curl is served the whole body meanwhile.
TEST(Peers, RepliesNobodyReadsHoldBoundedMemory) {
  const std::string dir = scratch_dir("stalled-replies");
  write_file(dir + "/body", pattern(1 << 20));
  Serve s({"--file", dir + "/body"});
  ASSERT_GT(s.port, 0);
  // 96 << 10 is 98,304 KiB, or 96 MiB: well under the 256 MiB that 4 connections × 64 replies × 1
  // MiB would take if every body were held.
  constexpr int kLimitKib = 96 << 10;
  auto r = vn_test::run_child({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/provider/h2_hostile_peer.py",
                               "stalled-replies", std::to_string(s.port), "/usr/bin/curl", "4",
                               std::to_string(s.pid()), std::to_string(kLimitKib)});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // 1048576 is the full 1 << 20 bytes written to the body file, so a truncated reply to curl does
  // not match.
  EXPECT_NE(r.out.find("curl: 200 1048576"), std::string::npos) << r.out;
  vn_test::run_child({"/bin/rm", "-rf", dir});
}
