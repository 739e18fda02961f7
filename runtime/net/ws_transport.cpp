// The byte transports under a WebSocket connection, chosen by which of its
// fields are set: the provider's client, a provider request stream, the
// OpenSSL server, the TLS client, or the plain non-blocking socket.  Every
// wait parks a task on the reactor.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/ws.h"

namespace {

// The wait of a provider stream call for what is left of the deadline:
// -1 without one, -2 once it has passed.
int64_t wait_left(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - vnp_tick_ms();
  if (left <= 0) return -2;
  return left > kWsTimeoutMax ? kWsTimeoutMax : left;
}

int64_t stream_io(vn_ws_connection* c, void* data, int64_t len, int64_t deadline, int write) {
  int64_t wait = wait_left(deadline);
  if (wait == -2) return -2;
  // One call moves at most a chunk, so the count may fall short of len; vn_ws_read_exact and
  // vn_ws_write_all loop for the rest.
  int64_t n = len > static_cast<int64_t>(kWsProviderChunk) ? static_cast<int64_t>(kWsProviderChunk) : len;
  return write ? vn_http_listener_stream_write(&c->request, data, n, wait)
               : vn_http_listener_stream_read(&c->request, data, n, wait);
}

int64_t tls_client_io(vn_ws_connection* c, void* data, int64_t len, int64_t deadline, int write) {
  int64_t r = vn_tls_io_deadline(c->socket, data, len, write, deadline);
  if (r >= 0) return r;
  // The call's own result does not tell the reason. A timeout and a cancellation are passed on as
  // they are, any other failure becomes -1.
  int64_t why = vn_tls_last_error();
  return why == -2 || why == kCancelledResult ? why : -1;
}

}  // namespace

// A timeout of 0 means no deadline, written as -1; the waits test for a negative value.
int64_t vn_ws_deadline(int64_t timeout_ms) { return timeout_ms == 0 ? -1 : vnp_tick_ms() + timeout_ms; }

// Moves up to len bytes and may move fewer. The order of the tests matters: the provider's client
// and both TLS kinds also use c->socket, so the plain socket must come last.
int64_t vn_ws_transport_io(vn_ws_connection* c, void* data, int64_t len, int64_t deadline, int write) {
  // The TLS server call takes a 32-bit length, so the cast below must not cut it.
  if (len > INT_MAX) len = INT_MAX;
  if (c->client != nullptr) {
    if (write && len > static_cast<int64_t>(kWsProviderChunk)) len = kWsProviderChunk;
    return vn_ws_provider_step(c, write ? 2 : 1, data, len, deadline);
  }
  if (c->request.request != nullptr) return stream_io(c, data, len, deadline, write);
  if (c->tls_server != nullptr)
    return vn_tls_server_io(c->tls_server, c->socket, data, static_cast<int32_t>(len), deadline, write);
  if (c->client_tls) return tls_client_io(c, data, len, deadline, write);
  return vn_net_io_deadline(c->socket, data, len, deadline, write);
}

// Empties the buffer before asking the transport, which keeps the bytes in order. With n at 0 it
// returns at once without any transport call.
int64_t vn_ws_read_exact(vn_ws_connection* c, void* dest, int64_t n, int64_t deadline) {
  auto* out = static_cast<uint8_t*>(dest);
  for (;;) {
    int64_t have = c->read_fill - c->read_pos;
    int64_t take = have < n ? have : n;
    if (take > 0) {
      memcpy(out, c->read_buf + c->read_pos, static_cast<size_t>(take));
      c->read_pos += take;
      out += take;
      n -= take;
    }
    if (n == 0) return 0;
    // Small reads (frame headers, short payloads) go through the buffer, so
    // a frame costs one transport read rather than three; large payloads
    // are read straight into place.
    int64_t r;
    if (n < static_cast<int64_t>(kWsReadBuffer)) {
      // Reached only with the buffer used up, since otherwise n would be 0 by now; resetting both
      // positions loses nothing.
      c->read_pos = c->read_fill = 0;
      // May bring more than n bytes; the next pass copies what is needed and the surplus waits for
      // later calls.
      r = vn_ws_transport_io(c, c->read_buf, kWsReadBuffer, deadline, 0);
      if (r > 0) c->read_fill = r;
    } else {
      r = vn_ws_transport_io(c, out, n, deadline, 0);
      if (r > 0) {
        out += r;
        // Once the rest is smaller than kWsReadBuffer, the next pass reads it through the buffer.
        n -= r;
      }
    }
    // The stream ended before all n bytes came, which is a failure here.
    if (r == 0) return -1;
    if (r < 0) return r;
    if (n == 0) return 0;
  }
}

int64_t vn_ws_write_all(vn_ws_connection* c, const void* data, int64_t n, int64_t deadline) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    int64_t r = vn_ws_transport_io(c, const_cast<uint8_t*>(p), n, deadline, 1);
    if (r == 0) return -1;
    if (r < 0) return r;
    p += r;
    n -= r;
  }
  return 0;
}

// Takes the head byte by byte from the read buffer, so that whatever follows the blank line stays
// there for vn_ws_read_exact. On success the caller owns the text; on failure *out is null.
int64_t vn_ws_read_head(vn_ws_connection* c, int64_t deadline, char** out) {
  *out = nullptr;
  size_t cap = 1024, len = 0;
  char* head = static_cast<char*>(malloc(cap));
  if (!head) return -1;
  for (;;) {
    if (c->read_pos == c->read_fill) {
      c->read_pos = c->read_fill = 0;
      int64_t r = vn_ws_transport_io(c, c->read_buf, kWsReadBuffer, deadline, 0);
      if (r <= 0) {
        free(head);
        return r == 0 ? -1 : r;
      }
      c->read_fill = r;
    }
    uint8_t b = c->read_buf[c->read_pos++];
    // A NUL would end the text early for string functions, so it is refused, as is a head longer
    // than kWsHeadMax.
    if (b == 0 || len + 1 > kWsHeadMax) {
      free(head);
      return -3;
    }
    // Keeps room for this byte and the final NUL: with len at 1022 the first 1024 bytes suffice,
    // at 1023 they double to 2048.
    if (len + 2 > cap) {
      char* grown = static_cast<char*>(realloc(head, cap * 2));
      if (!grown) {
        free(head);
        return -1;
      }
      head = grown;
      cap *= 2;
    }
    head[len++] = static_cast<char>(b);
    if (len >= 4 && memcmp(head + len - 4, "\r\n\r\n", 4) == 0) {
      head[len] = '\0';
      *out = head;
      return 0;
    }
  }
}

void vn_ws_close_connection(vn_ws_connection* c) {
  // A connection made by vn_ws_accept_stream has no provider stored, so it is looked up here.
  const vn_http_provider* p = c->provider ? c->provider : vn_http_provider_load();
  if (c->request.request != nullptr && p != nullptr) {
    if (vn_http_provider_has(p, vn_http_feature::streamed_reply)) {
      auto* r = static_cast<vh_request*>(c->request.request);
      // The stream ends normally only if a close frame was sent; otherwise it is aborted, so the
      // peer can tell the difference.
      if (c->close_sent)
        p->stream_finish(r);
      else
        p->stream_abort(r);
    }
    p->request_free(static_cast<vh_request*>(c->request.request));
    memset(&c->request, 0, sizeof(c->request));
  }
  if (c->tls_server != nullptr) {
    const vn_openssl_api* api = vn_tls_openssl_load();
    // OpenSSL's error queue belongs to the thread, so entries from earlier work are dropped before
    // the shutdown.
    api->ERR_clear_error();
    api->SSL_shutdown(c->tls_server);
    api->SSL_free(c->tls_server);
  }
  if (c->client != nullptr) {
    // Only an orderly close gets this last step. It may wait on the socket, so it runs before the
    // socket is closed; its result changes nothing, as the connection goes either way.
    if (c->close_sent && !c->dead) {
      int64_t deadline = vn_ws_deadline(c->timeout_ms);
      vn_ws_provider_step(c, 3, nullptr, 0, deadline);
    }
    c->provider->ws_client_close(c->client);
  }
  if (c->client_tls) {
    // vn_tls_close is given the socket, so a TLS client skips the plain close below.
    if (c->socket > 0) vn_tls_close(c->socket);
  } else if (c->socket != -1) {
    vn_net_close_socket(c->socket);
  }
  free(c);
}
