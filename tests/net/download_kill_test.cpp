// A download killed anywhere in its body leaves the old file or the new
// one, whole, and nothing beside it.  The server is the test itself: it
// answers the helper's request with a head and as much of the body as the
// kill point asks, and the helper is killed once it has written that much
// (less what may still sit in its read buffer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/files_fixture.h"
#include "support/kill_fixture.h"

namespace {

constexpr long long kOld = 300000, kBody = 4 << 20;
constexpr long long kUnwrittenMax = 65536;  // what the download may hold between a read and its write
constexpr int kGenerousMs = 60000;

// A listening socket on a loopback port of its own.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }

  // The next connection once its request head has arrived, or -1.
  int take_request() const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kGenerousMs) != 1) return -1;
    const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buf[4096];
    while (c >= 0 && head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      const ssize_t n = poll(&q, 1, kGenerousMs) == 1 ? read(c, buf, sizeof buf) : -1;
      if (n <= 0) {
        close(c);
        return -1;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    return c;
  }
};

bool send_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

TEST(DownloadKill, AKilledDownloadLeavesTheOldFileOrTheNewOneAndNothingElse) {
  vn_test::TempDir t;
  const std::string path = t / "data.bin";
  const std::string old_content(kOld, 'o'), body(kBody, 'n');
  Listener server;
  ASSERT_GT(server.port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/data.bin";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  vn_test::KillTally tally(old_content, body);
  for (int k = 1; k <= 20; k++) {
    SCOPED_TRACE("kill " + std::to_string(k));
    ASSERT_EQ(vn_write_file(path.c_str(), old_content.data(), kOld), kOld);
    vn_test::Writer w({vn_test::helper_path("file_writer"), "download", url, path});
    ASSERT_TRUE(w.began()) << "the helper never began";
    const int c = server.take_request();
    ASSERT_GE(c, 0) << "no request came";
    // Kill 20 comes once the whole body went out: the download may be
    // finishing then.
    const long long sent = kBody * k / 20;
    ASSERT_TRUE(send_all(c, head.data(), head.size()) && send_all(c, body.data(), static_cast<size_t>(sent)));
    w.wait_written(sent - kUnwrittenMax);
    w.kill_now();
    close(c);
    tally.check(path, t.path(), 1);
  }
  tally.report("downloads");
}

}  // namespace
