/* The client that the socket echo benchmark runs against each server: one
 * thread, epoll, `conns` TCP connections to 127.0.0.1:port, each sending
 * `size`-byte messages and waiting for each to come back before the next,
 * `rounds` times.  Prints the throughput (MB/s, both directions) and the
 * 99th percentile round trip in microseconds.
 *   echo_client PORT CONNS ROUNDS SIZE */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Each connection is a small state machine that main advances whenever epoll reports its socket.
   Bytes sent and received are counted separately, so a message may leave and return in pieces.
   When both counts reach the message size, the round trip is stored and the next round starts at
   once. The run ends when every connection has used up its rounds, and the stored times are then
   sorted for the percentile. */
struct conn {
  int fd;
  long sent, got, rounds_left;
  double started;
};

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  int port = atoi(argv[1]), n = atoi(argv[2]);
  long rounds = atol(argv[3]), size = atol(argv[4]);
  char* out = calloc(1, (size_t)size);
  char* in = malloc((size_t)size);
  struct conn* cs = calloc((size_t)n, sizeof *cs);
  double* lat = malloc(sizeof(double) * (size_t)(n * rounds));
  long nlat = 0;
  int ep = epoll_create1(0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    cs[i].fd = fd;
    cs[i].rounds_left = rounds;
    /* EPOLLOUT makes a freshly connected socket report ready, and that first event starts its
       first send. */
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.u32 = (unsigned)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  double start = now_us();
  int active = n;
  for (int i = 0; i < n; i++) cs[i].started = now_us();
  struct epoll_event evs[256];
  while (active > 0) {
    /* Ten seconds without an event ends the run as failed, so a stalled server cannot hang it. */
    int k = epoll_wait(ep, evs, 256, 10000);
    if (k <= 0) return 1;
    for (int e = 0; e < k; e++) {
      struct conn* c = &cs[evs[e].data.u32];
      /* Edge triggering reports only changes, so the loop goes on until neither send nor recv
         moves a byte. */
      for (int progress = 1; progress && c->rounds_left > 0;) {
        progress = 0;
        if (c->sent < size) {
          ssize_t w = send(c->fd, out + c->sent, (size_t)(size - c->sent), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (w > 0) c->sent += w, progress = 1;
          else if (w < 0 && errno != EAGAIN) return 1;
        }
        /* Reading before the whole message is out keeps a large echo from filling the buffers and
           blocking both sides. */
        ssize_t r = recv(c->fd, in, (size_t)size, MSG_DONTWAIT);
        if (r > 0) c->got += r, progress = 1;
        else if (r == 0 || (r < 0 && errno != EAGAIN)) return 1;
        if (c->got >= size && c->sent >= size) {
          double t = now_us();
          lat[nlat++] = t - c->started;
          c->started = t;
          c->sent = 0;
          c->got -= size;
          if (--c->rounds_left == 0) active--;
        }
      }
    }
  }
  double secs = (now_us() - start) / 1e6;
  qsort(lat, (size_t)nlat, sizeof(double), cmp);
  /* With 1000 samples the index is 990, the 991st smallest time. */
  printf("%.1f %.1f\n", (double)n * rounds * size * 2 / secs / 1e6, lat[(long)(nlat * 0.99)]);
  return 0;
}
