/* The plain C anchors of reactor_bench: the same socket patterns with epoll
 * and threads, no runtime.  Each mode prints one figure.
 *
 *   epoll_anchor echo THREADS CONNECTIONS ROUNDS SIZE
 *       CONNECTIONS loopback TCP connections; on each, a client sends SIZE
 *       bytes and waits for them to come back, ROUNDS times, while the server
 *       end echoes.  Both ends of every connection are served by THREADS
 *       threads, each with an epoll set of its own over a share of them.
 *       Prints the megabytes per second moved (both directions).
 *   epoll_anchor pingpong ROUNDS
 *       One thread bounces a byte between the two ends of a socket pair,
 *       waiting in epoll for each end in turn.  Prints microseconds per round
 *       trip.
 *   epoll_anchor pingpong2 ROUNDS
 *       The same with one thread per end, each waiting in an epoll set of
 *       its own.  Prints microseconds per round trip.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

/* ---- echo ---- */

struct end {
  int fd;
  int client;      /* 1: the sending end, 0: the echoing end */
  int rounds_left; /* client: rounds still to send */
  size_t sent, got;
  char* buf; /* client: the message; server: bytes read and not yet written back */
  size_t pending, pending_off;
};

static size_t g_size;

struct shard {
  struct end* ends;
  int count;
  int clients_left;
};

static void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

/* Moves as much as the socket takes now; returns 0 when the end is done. */
static int serve(struct end* e) {
  char tmp[65536];
  if (e->client) {
    for (;;) {
      if (e->sent < g_size) {
        ssize_t n = write(e->fd, e->buf + e->sent, g_size - e->sent);
        if (n < 0 && errno == EAGAIN) return 1;
        if (n <= 0) die("client write");
        e->sent += (size_t)n;
        continue;
      }
      ssize_t n = read(e->fd, tmp, sizeof tmp);
      if (n < 0 && errno == EAGAIN) return 1;
      if (n <= 0) die("client read");
      e->got += (size_t)n;
      if (e->got < g_size) continue;
      e->sent = e->got = 0;
      if (--e->rounds_left == 0) return 0;
    }
  }
  for (;;) {
    while (e->pending_off < e->pending) {
      ssize_t n = write(e->fd, e->buf + e->pending_off, e->pending - e->pending_off);
      if (n < 0 && errno == EAGAIN) return 1;
      if (n <= 0) die("server write");
      e->pending_off += (size_t)n;
    }
    ssize_t n = read(e->fd, e->buf, g_size);
    if (n < 0 && errno == EAGAIN) return 1;
    if (n == 0) return 0;
    if (n < 0) die("server read");
    e->pending = (size_t)n;
    e->pending_off = 0;
  }
}

static void* echo_thread(void* arg) {
  struct shard* s = arg;
  int ep = epoll_create1(0);
  if (ep < 0) die("epoll_create1");
  for (int i = 0; i < s->count; i++) {
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = &s->ends[i]};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, s->ends[i].fd, &ev) != 0) die("epoll_ctl");
  }
  struct epoll_event evs[256];
  while (s->clients_left > 0) {
    int n = epoll_wait(ep, evs, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("epoll_wait");
    for (int i = 0; i < n; i++) {
      struct end* e = evs[i].data.ptr;
      if (e->fd < 0) continue;
      if (!serve(e)) {
        if (e->client) {
          s->clients_left--;
          shutdown(e->fd, SHUT_WR);
        }
        e->fd = -e->fd - 1; /* done: later events are ignored */
      }
    }
  }
  close(ep);
  return NULL;
}

static int echo(int threads, int conns, int rounds, size_t size) {
  g_size = size;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof addr;
  if (bind(l, (struct sockaddr*)&addr, sizeof addr) || listen(l, conns) ||
      getsockname(l, (struct sockaddr*)&addr, &len))
    die("listen");
  struct shard* shards = calloc((size_t)threads, sizeof *shards);
  for (int t = 0; t < threads; t++) shards[t].ends = calloc((size_t)(2 * conns / threads + 2), sizeof(struct end));
  for (int i = 0; i < conns; i++) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, (struct sockaddr*)&addr, sizeof addr)) die("connect");
    int s = accept(l, NULL, NULL);
    if (s < 0) die("accept");
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_nonblocking(c);
    set_nonblocking(s);
    struct shard* sh = &shards[i % threads];
    struct end* ce = &sh->ends[sh->count++];
    ce->fd = c;
    ce->client = 1;
    ce->rounds_left = rounds;
    ce->buf = calloc(1, size);
    struct end* se = &sh->ends[sh->count++];
    se->fd = s;
    se->buf = malloc(size);
    sh->clients_left++;
  }
  pthread_t* tids = calloc((size_t)threads, sizeof *tids);
  double start = now_s();
  for (int t = 0; t < threads; t++) pthread_create(&tids[t], NULL, echo_thread, &shards[t]);
  for (int t = 0; t < threads; t++) pthread_join(tids[t], NULL);
  double secs = now_s() - start;
  printf("%.1f MB/s\n", (double)conns * rounds * (double)size * 2 / secs / 1e6);
  return 0;
}

/* ---- ping-pong ---- */

static void wait_readable(int ep) {
  struct epoll_event ev;
  while (epoll_wait(ep, &ev, 1, -1) != 1) {
    if (errno != EINTR) die("epoll_wait");
  }
}

static int pingpong(int rounds) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) die("socketpair");
  int ep[2];
  for (int i = 0; i < 2; i++) {
    ep[i] = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = sv[i]};
    if (epoll_ctl(ep[i], EPOLL_CTL_ADD, sv[i], &ev)) die("epoll_ctl");
  }
  char c = 'x';
  double start = now_s();
  for (int r = 0; r < rounds; r++) {
    if (write(sv[0], &c, 1) != 1) die("write");
    wait_readable(ep[1]);
    if (read(sv[1], &c, 1) != 1 || write(sv[1], &c, 1) != 1) die("pong");
    wait_readable(ep[0]);
    if (read(sv[0], &c, 1) != 1) die("read");
  }
  printf("%.2f us\n", (now_s() - start) / rounds * 1e6);
  return 0;
}

struct pong_arg {
  int fd, rounds;
};

static void* ponger(void* arg) {
  struct pong_arg* a = arg;
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = a->fd};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, a->fd, &ev)) die("epoll_ctl");
  char c;
  for (int r = 0; r < a->rounds; r++) {
    wait_readable(ep);
    if (read(a->fd, &c, 1) != 1 || write(a->fd, &c, 1) != 1) die("pong");
  }
  close(ep);
  return NULL;
}

static int pingpong2(int rounds) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) die("socketpair");
  struct pong_arg a = {sv[1], rounds};
  pthread_t t;
  pthread_create(&t, NULL, ponger, &a);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = sv[0]};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, sv[0], &ev)) die("epoll_ctl");
  char c = 'x';
  double start = now_s();
  for (int r = 0; r < rounds; r++) {
    if (write(sv[0], &c, 1) != 1) die("write");
    wait_readable(ep);
    if (read(sv[0], &c, 1) != 1) die("read");
  }
  printf("%.2f us\n", (now_s() - start) / rounds * 1e6);
  pthread_join(t, NULL);
  return 0;
}

int main(int argc, char** argv) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (argc == 6 && strcmp(argv[1], "echo") == 0)
    return echo(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), (size_t)atol(argv[5]));
  if (argc == 3 && strcmp(argv[1], "pingpong") == 0) return pingpong(atoi(argv[2]));
  if (argc == 3 && strcmp(argv[1], "pingpong2") == 0) return pingpong2(atoi(argv[2]));
  fprintf(stderr, "usage: epoll_anchor echo THREADS CONNECTIONS ROUNDS SIZE | pingpong ROUNDS | pingpong2 ROUNDS\n");
  return 2;
}
