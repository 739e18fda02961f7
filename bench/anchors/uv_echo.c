/* A libuv echo server on 127.0.0.1: one loop, every connection read and
 * written back as it arrives.  Prints its port, then serves until killed. */
#include <stdio.h>
#include <stdlib.h>
#include <uv.h>

static uv_loop_t* loop;

typedef struct {
  uv_write_t req;
  uv_buf_t buf;
} write_req;

static void on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  (void)h;
  buf->base = malloc(suggested);
  buf->len = suggested;
}

static void on_close(uv_handle_t* h) { free(h); }

static void on_written(uv_write_t* req, int status) {
  (void)status;
  write_req* w = (write_req*)req;
  free(w->buf.base);
  free(w);
}

static void on_read(uv_stream_t* client, ssize_t n, const uv_buf_t* buf) {
  if (n > 0) {
    write_req* w = malloc(sizeof *w);
    w->buf = uv_buf_init(buf->base, (unsigned)n);
    uv_write(&w->req, client, &w->buf, 1, on_written);
    return;
  }
  free(buf->base);
  if (n < 0) uv_close((uv_handle_t*)client, on_close);
}

static void on_connection(uv_stream_t* server, int status) {
  if (status < 0) return;
  uv_tcp_t* client = malloc(sizeof *client);
  uv_tcp_init(loop, client);
  if (uv_accept(server, (uv_stream_t*)client) == 0) {
    uv_tcp_nodelay(client, 1);
    uv_read_start((uv_stream_t*)client, on_alloc, on_read);
  } else {
    uv_close((uv_handle_t*)client, on_close);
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
  printf("%d\n", ntohs(bound.sin_port));
  fflush(stdout);
  return uv_run(loop, UV_RUN_DEFAULT);
}
