// The outside servers the HTTP client is tested against: nghttpd (HTTP/2,
// with and without TLS), caddy in front of a python3 echo backend (HTTP/2
// and HTTP/3), gtlsserver (HTTP/3) and openssl s_server.  Each runs for the
// life of its object, on a free loopback port, ready once the constructor
// returns.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback.h"
#include "provider/background.h"
#include "support/test_pki.h"
#include "support/vn_test.h"
#include "vnrt/net.h"

extern char** environ;

namespace vn_http_test {

// A port the system just gave out and took back.
inline int free_port(int type) {
  const int64_t s = type == SOCK_STREAM ? vn_net_tcp_listen("127.0.0.1", 0, 1) : vn_net_udp_bind("127.0.0.1", 0);
  const auto port = static_cast<int>(vn_net_test::port_of(s));
  vn_net_close(s);
  return port;
}

// The inodes of the sockets that listen on (TCP) or are bound to (UDP) the
// port, from the kernel's socket tables.
inline std::set<std::string> bound_sockets(int port, bool udp) {
  char want[16];
  snprintf(want, sizeof want, ":%04X ", port);
  std::set<std::string> inodes;
  for (const char* table : {udp ? "/proc/net/udp" : "/proc/net/tcp", udp ? "/proc/net/udp6" : "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if ((local + " ").find(want) != std::string::npos && (udp || state == "0A")) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether process pid holds one of the sockets.
inline bool holds_socket(pid_t pid, const std::set<std::string>& inodes) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    char target[64] = {};
    if (readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
    const std::string t = target;
    found = t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9)) != 0;
  }
  closedir(d);
  return found;
}

class Peer {
 public:
  enum Binds { tcp = 1, udp = 2, both = 3 };
  // Runs the server that args_for names for a port the system just gave
  // out, with standard output and error into log (in dir, when given);
  // ready once it holds the port as `binds` says. The number may be taken by
  // another process before the server binds it; a server that then exits is
  // started again on a new number.
  using ArgsFor = std::function<std::vector<std::string>(int port)>;
  Peer(const ArgsFor& args_for, Binds binds, const std::string& log = "/dev/null", const std::string& dir = "") {
    for (int attempt = 0; attempt < kStarts && !ready; attempt++) {
      port = free_port(binds == udp ? SOCK_DGRAM : SOCK_STREAM);
      start(args_for(port), binds, log, dir);
      if (!ready && !exited_) break;  // still running but never bound: no new number helps
    }
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Holds the server still (it answers nothing meanwhile) or lets it go on.
  void pause(bool on) {
    if (pid_ > 0) kill(pid_, on ? SIGSTOP : SIGCONT);
  }

  bool ready = false;
  int port = 0;

 private:
  static constexpr int kStarts = 8;  // each a fresh number: all taken is no chance
  // Ends the running server, if any, and runs args instead.
  void start(std::vector<std::string> args, Binds binds, const std::string& log, const std::string& dir) {
    stop();
    exited_ = false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Starting up is the event waited for; the limit only ends a broken run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end && !alive_and_bound(binds))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ready = pid_ > 0 && alive_and_bound(binds);
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    ready = false;
  }
  // Ready means bound by the server itself: the port is only the number a
  // probe was given, and another process may hold it meanwhile (a server
  // that then fails to bind it exits, a moment too late for a bare look at
  // the socket tables).
  bool alive_and_bound(Binds binds) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      exited_ = true;
      return false;
    }
    return (!(binds & tcp) || holds_socket(pid_, bound_sockets(port, false))) &&
           (!(binds & udp) || holds_socket(pid_, bound_sockets(port, true)));
  }
  pid_t pid_ = -1;
  bool exited_ = false;  // the server ended before it was ready
};

inline std::string scratch_dir(const std::string& what) {
  std::string dir = std::string(VN_BIN_DIR) + "/../http-client-" + what + "-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  return dir;
}

inline void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// openssl s_server serving its working directory (-WWW), with more options.
inline std::vector<std::string> s_server(int port, std::vector<std::string> more) {
  const auto& pki = vn_test::test_pki();
  std::vector<std::string> a = {
      "/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
      pki.chain,          "-key",     pki.key,  "-WWW"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// nghttpd serving a directory of files, over TLS or cleartext (prior
// knowledge); its -v log tells the connections.
class Nghttpd {
 public:
  // `more` adds options, such as --early-response.
  explicit Nghttpd(bool tls, const std::string& root, std::vector<std::string> more = {})
      : log(root + "/nghttpd.log"),
        peer([&](int p) { return args(tls, root, more, p); }, Peer::tcp, log),
        port(peer.port) {}
  // How many connections it served: its log tags each line "[id=N]".
  size_t connections() const {
    std::string text = vn_test::read_file(log);
    std::set<std::string> ids;
    for (size_t at = text.find("[id="); at != std::string::npos; at = text.find("[id=", at + 1))
      ids.insert(text.substr(at, text.find(']', at) - at));
    return ids.size();
  }
  std::string log;
  Peer peer;
  int port;

 private:
  static std::vector<std::string> args(bool tls, const std::string& root, const std::vector<std::string>& more,
                                       int port) {
    const auto& pki = vn_test::test_pki();
    std::vector<std::string> a = {"/usr/sbin/nghttpd", "-v", "-d", root, "-a", "127.0.0.1"};
    a.insert(a.end(), more.begin(), more.end());
    if (!tls) a.push_back("--no-tls");
    a.push_back(std::to_string(port));
    if (tls) {
      a.push_back(pki.key);
      a.push_back(pki.chain);
    }
    return a;
  }
};

// caddy (unpacked from its Debian package by tools/install-deps) proxying
// to the python3 echo backend, over h2 and h3 on one port.
class Caddy {
 public:
  // caddy binds the port itself, TCP and UDP under one number.
  explicit Caddy(const std::string& dir)
      : echo_({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/net/http_client_echo.py"}, true),
        peer([&](int p) { return args(dir, p); }, Peer::both, dir + "/caddy.log"),
        port(peer.port) {}
  static std::string binary() { return std::string(VN_FETCH_DIR) + "/caddy/usr/bin/caddy"; }
  static bool available() { return access(binary().c_str(), X_OK) == 0; }

 private:
  ptest::Background echo_;  // prints "port N" first

 public:
  Peer peer;
  int port;

 private:
  std::vector<std::string> args(const std::string& dir, int port) {
    const auto& pki = vn_test::test_pki();
    const std::string p = std::to_string(port);
    write_file(dir + "/Caddyfile", "{\n  admin off\n  auto_https off\n  storage file_system " + dir +
                                       "/data\n  servers {\n    protocols h1 h2 h3\n  }\n}\n"
                                       "https://127.0.0.1:" +
                                       p + " {\n  bind 127.0.0.1\n  tls " + pki.chain + " " + pki.key +
                                       "\n  reverse_proxy 127.0.0.1:" + std::to_string(echo_.port) + "\n}\n");
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    return {binary(), "run", "--config", dir + "/Caddyfile", "--adapter", "caddyfile"};
  }
};

}  // namespace vn_http_test
