/* The plain C anchors of reactor_bench: the same socket patterns with epoll
 * and threads, no runtime.  Each mode prints one figure and how it ran.
 *
 *   epoll_anchor echo et|lt THREADS CONNECTIONS ROUNDS SIZE
 *       CONNECTIONS loopback TCP connections; on each, a client sends SIZE
 *       bytes and waits for them to come back, ROUNDS times, while the server
 *       end echoes.  Both ends of every connection are served by THREADS
 *       threads, each with an epoll set of its own over a share of them,
 *       edge- (et) or level-triggered (lt).  Prints the megabytes per second
 *       moved (both directions).
 *   epoll_anchor pingpong ROUNDS
 *       One thread bounces a byte between the two ends of a socket pair,
 *       waiting in epoll for each end in turn.  Prints microseconds per round
 *       trip, the best of three runs.
 *   epoll_anchor pingpong2 ROUNDS
 *       The same with one thread per end, each waiting in an epoll set of
 *       its own.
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

/* The plain best form of an epoll echo: every socket registered once for
 * reading only (no epoll_ctl per message); on an event, read until a read
 * comes back short or with EAGAIN (a short read of a stream socket has
 * drained it, so no read is made only to see EAGAIN); every message written
 * back, or the next one sent, at once.  A write that the socket does not
 * take whole leaves the rest pending and asks for writability once, until
 * it is out.  Edge- or level-triggered as asked ("et" or "lt"). */
#define READ_BUF 65536

struct end {
  int fd;
  int client;      /* 1: the sending end, 0: the echoing end */
  int rounds_left; /* client: rounds still to send */
  size_t got;      /* client: bytes of this round back so far */
  char* out;       /* bytes still to write, and how many */
  size_t out_len, out_off;
  int want_out; /* registered for writability too */
};

static size_t g_size;
static uint32_t g_trigger; /* EPOLLET or 0 */
static char* g_message;

struct shard {
  struct end* ends;
  int count;
  int clients_left;
  int ep;
};

static void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

static void want_writable(struct shard* s, struct end* e, int want) {
  if (e->want_out == want) return;
  struct epoll_event ev = {.events = EPOLLIN | g_trigger | (want ? EPOLLOUT : 0), .data.ptr = e};
  if (epoll_ctl(s->ep, EPOLL_CTL_MOD, e->fd, &ev) != 0) die("epoll_ctl");
  e->want_out = want;
}

/* Writes what is pending; 0 when the socket took it all. */
static int flush(struct shard* s, struct end* e) {
  while (e->out_off < e->out_len) {
    ssize_t n = write(e->fd, e->out + e->out_off, e->out_len - e->out_off);
    if (n < 0 && errno == EAGAIN) {
      want_writable(s, e, 1);
      return 1;
    }
    if (n <= 0) die("write");
    e->out_off += (size_t)n;
  }
  want_writable(s, e, 0);
  return 0;
}

static void send_message(struct shard* s, struct end* e) {
  e->out = g_message;
  e->out_len = g_size;
  e->out_off = 0;
  flush(s, e);
}

/* Serves an event; returns 0 when the end is done. */
static int serve(struct shard* s, struct end* e, uint32_t events) {
  static __thread char buf[READ_BUF];
  if ((events & EPOLLOUT) && flush(s, e)) return 1;
  if (e->out_off < e->out_len) return 1; /* the echo waits until the last one is out */
  for (;;) {
    ssize_t n = read(e->fd, e->client ? buf : e->out, e->client ? sizeof buf : READ_BUF);
    if (n < 0 && errno == EAGAIN) return 1;
    if (n < 0) die("read");
    if (n == 0) {
      if (e->client) die("client read: end of stream");
      return 0;
    }
    if (e->client) {
      e->got += (size_t)n;
      if (e->got >= g_size) {
        e->got -= g_size;
        if (--e->rounds_left == 0) return 0;
        send_message(s, e);
      }
    } else {
      e->out_len = (size_t)n;
      e->out_off = 0;
      if (flush(s, e)) return 1; /* reading resumes once the echo is out */
    }
    if ((size_t)n < READ_BUF) return 1; /* short: drained */
  }
}

static void* echo_thread(void* arg) {
  struct shard* s = arg;
  s->ep = epoll_create1(0);
  if (s->ep < 0) die("epoll_create1");
  for (int i = 0; i < s->count; i++) {
    struct epoll_event ev = {.events = EPOLLIN | g_trigger, .data.ptr = &s->ends[i]};
    if (epoll_ctl(s->ep, EPOLL_CTL_ADD, s->ends[i].fd, &ev) != 0) die("epoll_ctl");
  }
  for (int i = 0; i < s->count; i++)
    if (s->ends[i].client) send_message(s, &s->ends[i]);
  struct epoll_event evs[256];
  while (s->clients_left > 0) {
    int n = epoll_wait(s->ep, evs, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("epoll_wait");
    for (int i = 0; i < n; i++) {
      struct end* e = evs[i].data.ptr;
      if (e->fd < 0) continue;
      if (!serve(s, e, evs[i].events)) {
        if (e->client) {
          s->clients_left--;
          shutdown(e->fd, SHUT_WR);
        }
        epoll_ctl(s->ep, EPOLL_CTL_DEL, e->fd, NULL);
        e->fd = -e->fd - 1; /* done: later events are ignored */
      }
    }
  }
  close(s->ep);
  return NULL;
}

static int echo(const char* trigger, int threads, int conns, int rounds, size_t size) {
  if (strcmp(trigger, "et") != 0 && strcmp(trigger, "lt") != 0) {
    fprintf(stderr, "trigger: et or lt\n");
    return 2;
  }
  g_trigger = strcmp(trigger, "et") == 0 ? EPOLLET : 0;
  g_size = size;
  g_message = calloc(1, size);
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
    struct end* se = &sh->ends[sh->count++];
    se->fd = s;
    se->out = malloc(READ_BUF);
    sh->clients_left++;
  }
  pthread_t* tids = calloc((size_t)threads, sizeof *tids);
  double start = now_s();
  for (int t = 0; t < threads; t++) pthread_create(&tids[t], NULL, echo_thread, &shards[t]);
  for (int t = 0; t < threads; t++) pthread_join(tids[t], NULL);
  double secs = now_s() - start;
  printf("%.1f MB/s (%s-triggered epoll, reads of %d bytes until short or EAGAIN, echo written at once, "
         "TCP_NODELAY, %d thread(s) with an epoll set each)\n",
         (double)conns * rounds * (double)size * 2 / secs / 1e6, g_trigger ? "edge" : "level", READ_BUF, threads);
  return 0;
}

/* ---- ping-pong ---- */

static void wait_readable(int ep) {
  struct epoll_event ev;
  while (epoll_wait(ep, &ev, 1, -1) != 1) {
    if (errno != EINTR) die("epoll_wait");
  }
}

/* Each ping-pong runs three times over in one process, as reactor_bench
 * runs its own, and prints the best. */
#define PINGPONG_RUNS 3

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
  double best = 1e9;
  for (int run = 0; run < PINGPONG_RUNS; run++) {
    double start = now_s();
    for (int r = 0; r < rounds; r++) {
      if (write(sv[0], &c, 1) != 1) die("write");
      wait_readable(ep[1]);
      if (read(sv[1], &c, 1) != 1 || write(sv[1], &c, 1) != 1) die("pong");
      wait_readable(ep[0]);
      if (read(sv[0], &c, 1) != 1) die("read");
    }
    double us = (now_s() - start) / rounds * 1e6;
    if (us < best) best = us;
  }
  printf("%.2f us (best of %d)\n", best, PINGPONG_RUNS);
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
  for (int r = 0; r < a->rounds * PINGPONG_RUNS; r++) {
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
  double best = 1e9;
  for (int run = 0; run < PINGPONG_RUNS; run++) {
    double start = now_s();
    for (int r = 0; r < rounds; r++) {
      if (write(sv[0], &c, 1) != 1) die("write");
      wait_readable(ep);
      if (read(sv[0], &c, 1) != 1) die("read");
    }
    double us = (now_s() - start) / rounds * 1e6;
    if (us < best) best = us;
  }
  printf("%.2f us (best of %d)\n", best, PINGPONG_RUNS);
  pthread_join(t, NULL);
  return 0;
}

int main(int argc, char** argv) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (argc == 7 && strcmp(argv[1], "echo") == 0)
    return echo(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), (size_t)atol(argv[6]));
  if (argc == 3 && strcmp(argv[1], "pingpong") == 0) return pingpong(atoi(argv[2]));
  if (argc == 3 && strcmp(argv[1], "pingpong2") == 0) return pingpong2(atoi(argv[2]));
  fprintf(stderr, "usage: epoll_anchor echo et|lt THREADS CONNECTIONS ROUNDS SIZE | pingpong ROUNDS | pingpong2 ROUNDS\n");
  return 2;
}
