// vn-sanitize: address thread
// The plain download against real HTTP servers: Python's file server
// (HTTP/1.0, bodies until close) and an HTTP/1.1 handler with chunked
// bodies, redirects and broken answers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "net/loopback.h"
#include "support/vn_test.h"
#include "vnrt/core.h"
#include "vnrt/net.h"

namespace {

// One download_peer.py process, stopped at the end of the test.
struct Peer {
  // Above zero only once fork has made a child. If pipe or fork fails it stays -1, and the
  // destructor then signals nobody.
  pid_t pid = -1;
  // Zero means that no port was read from the script, so tests check for a port above 0 before
  // they build a URL.
  int port = 0;
  explicit Peer(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    args.insert(args.begin(), {"/usr/bin/python3", VN_SOURCE_DIR "/tests/net/download_peer.py"});
    // The argument list is built before the fork, so the child only has to redirect its output and
    // exec. Allocating after a fork could hang if another thread held the heap lock at that
    // moment.
    const vn_test::ExecArgs exec(args);
    pid = fork();
    if (pid == 0) {
      // The script's standard output becomes the pipe, which is how its port number reaches the
      // parent.
      dup2(fds[1], 1);
      exec.exec();
    }
    // With the parent's write end left open, a script that dies early would never give end of
    // file, and the fscanf below would wait forever.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    // Blocks until the script prints its number. End of file or other text leaves 0.
    if (fscanf(out, "%d", &port) != 1) port = 0;
    fclose(out);
  }
  ~Peer() {
    // The guard matters: kill with -1 would signal every process this user may signal. The wait
    // reaps the child after SIGTERM.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vn_download_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { vn_test::run_child({"/bin/rm", "-rf", path}); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

TEST(Download, SavesAnHttp10BodyThatRunsUntilClose) {
  // Declared before the peer and so destroyed after it: the file server stops before its directory
  // is removed.
  TempDir dir;
  std::string data(300000, 'q');
  // Every seventh byte takes the low byte of its index. As 7 and 256 share no factor, all 256
  // values occur, among them zero, CR and LF, so a body handled as text would not compare equal.
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i);
  write_file(dir.file("served.bin"), data);
  Peer peer({"static", dir.path});
  ASSERT_GT(peer.port, 0);
  std::string out = dir.file("out.bin");
  write_file(out, "old contents that must go");
  EXPECT_EQ(vn_http_download(peer.url("/served.bin").c_str(), out.c_str()), 0);
  EXPECT_EQ(vn_test::read_file(out), data);
}

TEST(Download, FollowsTheHttp11Answers) {
  Peer peer({"app"});
  ASSERT_GT(peer.port, 0);
  TempDir dir;
  std::string out = dir.file("out");
  // The port differs from run to run, so the expected echoes are put together here. They also show
  // that Host carries a port other than the default.
  std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port) + "\n";
  struct {
    const char* path;
    std::string body;  // "" : only the checks below
  } cases[] = {
      {"/chunked", "hello chunked world"},
      {"/missing", "no such page"},
      {"/echo?a=1&b=%20#frag",
       "GET /echo?a=1&b=%20 HTTP/1.1\n" + host + "User-Agent: VeltNative/1.0\nConnection: close\n"},
      {"/r301", "GET /echo?from=r301 HTTP/1.1\n" + host + "User-Agent: VeltNative/1.0\nConnection: close\n"},
      {"/r302", "GET /echo?from=r302 HTTP/1.1\n" + host + "User-Agent: VeltNative/1.0\nConnection: close\n"},
      {"/r307", "GET /echo?from=r307 HTTP/1.1\n" + host + "User-Agent: VeltNative/1.0\nConnection: close\n"},
      {"/relative", "GET /echo?rel=1 HTTP/1.1\n" + host + "User-Agent: VeltNative/1.0\nConnection: close\n"},
      {"/loop", "again"},
      // Another scheme is not followed (nor taken for a relative path).
      {"/other-scheme", "elsewhere"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vn_http_download(peer.url(c.path).c_str(), out.c_str()), 0) << c.path;
    EXPECT_EQ(vn_test::read_file(out), c.body) << c.path;
  }
  // Asked last, after the redirect cases, because its answer is searched for what they made the
  // client request.
  ASSERT_EQ(vn_http_download(peer.url("/seen").c_str(), out.c_str()), 0);
  EXPECT_EQ(vn_test::read_file(out).find("passwd"), std::string::npos) << "the file: redirect was requested";
}

TEST(Download, FailuresAfterTheHeadAreReported) {
  Peer peer({"app"});
  ASSERT_GT(peer.port, 0);
  TempDir dir;
  std::string out = dir.file("out");
  // Puts known text in the output file, which the truncated download below must leave alone.
  ASSERT_EQ(vn_http_download(peer.url("/missing").c_str(), out.c_str()), 0);
  EXPECT_EQ(vn_http_download(peer.url("/truncated").c_str(), out.c_str()), -6);
  EXPECT_EQ(vn_test::read_file(out), "no such page") << "a failed download keeps the old file";
  // Every write to /dev/full fails for lack of space. A small body waits in a buffer until the
  // close, while a million bytes overflow it earlier; both give -7.
  EXPECT_EQ(vn_http_download(peer.url("/big?100").c_str(), "/dev/full"), -7) << "fails at close";
  EXPECT_EQ(vn_http_download(peer.url("/big?1000000").c_str(), "/dev/full"), -7) << "fails in a write";
  EXPECT_EQ(vn_http_download(peer.url("/echo?missing-dir").c_str(), dir.file("no/such/dir").c_str()), -7);
  ASSERT_EQ(vn_http_download(peer.url("/seen").c_str(), out.c_str()), 0);
  EXPECT_NE(vn_test::read_file(out).find("/echo?missing-dir"), std::string::npos) << "sent before the file opened";
}

TEST(Download, RefusesBadArgumentsBeforeConnecting) {
  EXPECT_EQ(vn_http_download(nullptr, "/tmp/x"), -1);
  EXPECT_EQ(vn_http_download("http://127.0.0.1/", nullptr), -1);
  // 0xC3 starts a two-byte UTF-8 sequence and "(" cannot continue it, so this is a bad argument
  // (-1) and not a bad URL (-2).
  EXPECT_EQ(vn_http_download("http://127.0.0.1/\xc3(", "/tmp/x"), -1);
  EXPECT_EQ(vn_http_download("ftp://127.0.0.1/", "/tmp/x"), -2);
  EXPECT_EQ(vn_http_download("http://127.0.0.1:0/", "/tmp/x"), -2);
  // Port 0 lets the system pick a free port. Closing the listener leaves a port number where a
  // connection is refused.
  int64_t l = vn_net_tcp_listen("127.0.0.1", 0, 1);
  std::string url = "http://127.0.0.1:" + std::to_string(vn_net_test::port_of(l)) + "/";
  vn_net_close(l);
  EXPECT_EQ(vn_http_download(url.c_str(), "/tmp/x"), -4) << "nobody listens";
}

TEST(Download, CancelInsideATaskEndsTheTransfer) {
  Peer peer({"app"});
  ASSERT_GT(peer.port, 0);
  TempDir dir;
  // The task gets one pointer, so its input and result travel together. The struct is on the
  // test's stack and must outlive the task, which the await below ensures. The URL's query names
  // the marker file for the peer to create, and result starts at 1, which no check here expects.
  struct Ctx {
    std::string url, out;
    int64_t result = 1;
  } ctx{peer.url("/stall?" + dir.file("sent")), dir.file("out")};
  vn_task* t = vn_async_spawn1(
      [](void* a) VN_CALLBACK -> int64_t {
        auto* c = static_cast<Ctx*>(a);
        c->result = vn_http_download(c->url.c_str(), c->out.c_str());
        return c->result;
      },
      &ctx);
  // The peer marks when it has the request and sent part of the body: the
  // connection stands, so wherever the task parks next, -6 ends it.
  while (access(dir.file("sent").c_str(), F_OK) != 0) vnp_sleep_ms(1);
  vn_net_test::wait_parked(t);
  vn_async_cancel(t);
  // The result is read only after the await, when the task can no longer write it.
  vn_async_await(t);
  EXPECT_EQ(ctx.result, -6) << "after the connection";
}

}  // namespace
