/* A libuv echo server on 127.0.0.1 in its plain best form: one loop, every
 * connection read into a buffer of its own (no allocation per read) and
 * written back at once with uv_try_write; only a write that the socket does
 * not take whole is queued, and reading on that connection pauses until it
 * is out, since the buffer is reused.  Prints its port and how it runs on
 * one line, then serves until killed. */
#include <stdio.h>
#include <stdlib.h>
#include <uv.h>

#define CONN_BUF 65536

static uv_loop_t* loop;

typedef struct {
  uv_tcp_t tcp; /* first: the handle's address is the connection's */
  uv_write_t req;
  char buf[CONN_BUF];
} conn;

static void on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  (void)suggested;
  conn* c = (conn*)h;
  *buf = uv_buf_init(c->buf, CONN_BUF);
}

static void on_close(uv_handle_t* h) { free(h); }

static void on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t* buf);

static void on_written(uv_write_t* req, int status) {
  conn* c = (conn*)req->handle;
  if (status < 0) {
    uv_close((uv_handle_t*)c, on_close);
    return;
  }
  uv_read_start((uv_stream_t*)c, on_alloc, on_read);
}

static void on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t* buf) {
  conn* c = (conn*)stream;
  if (n < 0) {
    uv_close((uv_handle_t*)c, on_close);
    return;
  }
  if (n == 0) return;
  uv_buf_t out = uv_buf_init(buf->base, (unsigned)n);
  int w = uv_try_write(stream, &out, 1);
  if (w == n) return;
  if (w < 0 && w != UV_EAGAIN) {
    uv_close((uv_handle_t*)c, on_close);
    return;
  }
  if (w > 0) out = uv_buf_init(buf->base + w, (unsigned)(n - w));
  uv_read_stop(stream);
  uv_write(&c->req, stream, &out, 1, on_written);
}

static void on_connection(uv_stream_t* server, int status) {
  if (status < 0) return;
  conn* c = malloc(sizeof *c);
  uv_tcp_init(loop, &c->tcp);
  if (uv_accept(server, (uv_stream_t*)c) == 0) {
    uv_tcp_nodelay(&c->tcp, 1);
    uv_read_start((uv_stream_t*)c, on_alloc, on_read);
  } else {
    uv_close((uv_handle_t*)c, on_close);
  }
}

int main(void) {
  loop = uv_default_loop();
  uv_tcp_t server;
  uv_tcp_init(loop, &server);
  struct sockaddr_in addr;
  uv_ip4_addr("127.0.0.1", 0, &addr);
  if (uv_tcp_bind(&server, (const struct sockaddr*)&addr, 0) != 0) return 1;
  if (uv_listen((uv_stream_t*)&server, 1024, on_connection) != 0) return 1;
  struct sockaddr_in bound;
  int len = sizeof bound;
  uv_tcp_getsockname(&server, (struct sockaddr*)&bound, &len);
  printf("%d libuv %s, one loop, a %d-byte buffer per connection, uv_try_write at once, TCP_NODELAY\n",
         ntohs(bound.sin_port), uv_version_string(), CONN_BUF);
  fflush(stdout);
  return uv_run(loop, UV_RUN_DEFAULT);
}
