// WebSocket echo figures beside libwebsockets from the same run: round
// trips per second of 125-byte texts and MB/s of 1 MiB binaries, plain and
// with permessage-deflate, over 1 and 64 connections.  Ours: a client task
// and a server task per connection in one process; libwebsockets: its echo
// server and client (bench/peers/lws_echo.c), one event loop each.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anchor.h"
#include "net/ws.h"
#include "platform/clock.h"
#include "vnrt/core.h"
#include "ws_echo.h"

#ifndef VN_LWS_ECHO
#define VN_LWS_ECHO ""
#endif

extern char** environ;

namespace {

struct shape {
  int64_t size, count;  // per connection
};

// Zeros stand for a run that gave no figures; main then prints a ratio of -1 where the
// libwebsockets side is zero.
struct figures {
  double trips_s = 0, mb_s = 0;
};

// One instance is shared by all tasks of a run. It lives on the stack of the function that spawns
// them, so every task has to be awaited before that function returns.
struct run_args {
  int64_t listener, port, size, count;
  bool deflate;
};

int64_t VN_CALLBACK serve_one(void* a) {
  auto* r = static_cast<run_args*>(a);
  int64_t ws =
      r->deflate ? vn_ws_accept_deflate(r->listener, 60000, nullptr, 0) : vn_ws_accept(r->listener, 60000, nullptr);
  if (ws <= 0) return ws;
  vn_bench::ws_echo(ws);
  return 0;
}

// Keeps one message in flight: the next is sent only after the echo of the last, so count messages
// make count round trips. An echo is checked by its length, not its bytes.
int64_t VN_CALLBACK talk(void* a) {
  auto* r = static_cast<run_args*>(a);
  int64_t ws = r->deflate ? vn_ws_connect_deflate("127.0.0.1", r->port, "127.0.0.1", "/", 0, 60000, nullptr)
                          : vn_ws_connect("127.0.0.1", r->port, "127.0.0.1", "/", 0, 60000, nullptr);
  if (ws <= 0) return -1;
  std::string payload(static_cast<size_t>(r->size), '\0');
  // Lower-case letters (a, h, o, v, c, ...) repeating every 26 bytes: valid UTF-8, as a text
  // message must be, and easy for deflate to shrink.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + (i * 7) % 26);
  // Opcode 1 is text and 2 is binary.
  int64_t opcode = r->size <= 125 ? 1 : 2, failures = 0;
  for (int64_t i = 0; i < r->count; i++) {
    vn_ws_message m;
    if (vn_ws_send(ws, opcode, payload.data(), r->size) != 0 || vn_ws_receive(ws, 2 << 20, &m) != 0 ||
        m.length != r->size)
      failures++;
    vn_native_free(m.data);
  }
  // A close frame (opcode 8) with status 1000, 0x03E8 in network byte order. It ends the loop in
  // ws_echo, which lets the server task finish.
  vn_ws_send(ws, 8, "\x03\xE8", 2);
  vn_ws_disconnect(ws);
  return failures == 0 ? 0 : -1;
}

// The listener is bound to port 0, so the system picks the port and it has to be read back.
int64_t port_of(int64_t s) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

figures from_line(const vn_bench::child_run& r) {
  figures f;
  if (r.ok) sscanf(r.out.c_str(), "%lf %lf", &f.trips_s, &f.mb_s);
  return f;
}

// Ours, in a child: the worker pool's settings are read once per process
// (workers 0: the default, one per processor).
figures ours(int conns, shape s, bool deflate, int workers) {
  std::vector<std::string> env;
  if (workers > 0) env.push_back("VN_ASYNC_THREADS=" + std::to_string(workers));
  return from_line(vn_bench::run_forked(env, [&] {
    // The backlog of 128 covers the largest row's 64 connections.
    run_args args{vn_net_tcp_listen("127.0.0.1", 0, 128), 0, s.size, s.count, deflate};
    args.port = port_of(args.listener);
    std::vector<vn_task*> servers, clients;
    for (int i = 0; i < conns; i++) servers.push_back(vn_async_spawn1(serve_one, &args));
    // The clock covers connecting and closing as well as the echoes, and stops once the last
    // client is done.
    int64_t start = vnp_tick_ms();
    for (int i = 0; i < conns; i++) clients.push_back(vn_async_spawn1(talk, &args));
    int64_t failed = 0;
    for (vn_task* t : clients) failed |= vn_async_await(t);
    double elapsed = (vnp_tick_ms() - start) / 1000.0;
    for (vn_task* t : servers) vn_async_await(t);
    vn_net_close(args.listener);
    double trips = static_cast<double>(conns) * s.count;
    // MB are 10^6 payload bytes, counted one way: 64 connections of 4 messages of 1 MiB in 0.5 s
    // give 512.0 trips/s and 536.87 MB/s. After a failure nothing is printed, which from_line
    // turns into zeros.
    if (failed == 0) printf("%.1f %.2f\n", trips / elapsed, trips * s.size / elapsed / 1e6);
    vn_async_shutdown();
  }));
}

// libwebsockets' server in the background, its client in the foreground.
figures lws(int conns, shape s, bool deflate) {
  if (!*VN_LWS_ECHO) return {};
  int p[2];
  if (pipe(p) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::string d = deflate ? "1" : "0";
  const char* argv[] = {VN_LWS_ECHO, "server", d.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, VN_LWS_ECHO, &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's copy of the write end left open, the read below would never see end of file
  // if the server exited without a line.
  close(p[1]);
  std::string line;
  char c;
  while (pid > 0 && read(p[0], &c, 1) == 1 && c != '\n') line += c;
  figures f;
  // The server's first line, such as "port 40123", gives the client its port.
  if (line.rfind("port ", 0) == 0)
    f = from_line(vn_bench::run_program(
        VN_LWS_ECHO,
        {"client", line.substr(5), std::to_string(conns), std::to_string(s.size), std::to_string(s.count), d}, {}));
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  close(p[0]);
  return f;
}

}  // namespace

int main() {
  // Writing to a closed connection then fails with EPIPE instead of ending the process; children
  // inherit this.
  signal(SIGPIPE, SIG_IGN);
  struct row {
    const char* what;
    int conns;
    shape s;
  } rows[] = {
      {"125-byte text, round trips/s", 1, {125, 20000}},
      {"125-byte text, round trips/s", 64, {125, 1000}},
      {"1 MiB binary, MB/s", 1, {1 << 20, 100}},
      {"1 MiB binary, MB/s", 64, {1 << 20, 4}},
  };
  printf(
      "WebSocket echo: vnrt client and server tasks (1 worker; one per processor) vs libwebsockets 4.1 (one loop\n"
      "each side)\n");
  for (bool deflate : {false, true}) {
    for (const row& r : rows) {
      // The three runs follow one another in this order, so they don't compete for the processors.
      figures a = lws(r.conns, r.s, deflate), one = ours(r.conns, r.s, deflate, 1),
              all = ours(r.conns, r.s, deflate, 0);
      bool trips = r.s.size <= 125;
      auto pick = [&](const figures& f) { return trips ? f.trips_s : f.mb_s; };
      double theirs = pick(a);
      printf("  %-29s %2d conn%s %-7s  vnrt %9.1f (%.2fx)  %9.1f (%.2fx)  |  libwebsockets %9.1f\n", r.what, r.conns,
             r.conns == 1 ? " " : "s", deflate ? "deflate" : "plain", pick(one), theirs > 0 ? pick(one) / theirs : -1,
             pick(all), theirs > 0 ? pick(all) / theirs : -1, theirs);
      fflush(stdout);
    }
  }
  return 0;
}
