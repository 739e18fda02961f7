// Raw stream bytes into an nghttp3 server connection with the provider's
// callbacks and no QUIC underneath: the client's control and QPACK streams
// and two request streams, in pieces the input chooses.  Every request that
// comes out is answered (memory, stream or 503) and released, and nghttp3's
// output is taken and acknowledged, so intake, replies and the read-data and
// acknowledgement callbacks all run.  The first byte picks the listener mode.
#include <cstdlib>
#include <nghttp3/nghttp3.h>

#include "provider_fuzz.h"

namespace {

// Stream ids the pieces go to: control, QPACK encoder, QPACK decoder, and
// two requests.
const int64_t kStreams[] = {2, 6, 10, 0, 4};

// Takes everything nghttp3 has to send, as a QUIC stream that takes it all.
bool drain_output(vh_peer* p) {
  for (int round = 0; round < 64; round++) {
    int64_t id = -1;
    int fin = 0;
    nghttp3_vec vec[8];
    nghttp3_ssize count = nghttp3_conn_writev_stream(p->h3, &id, &fin, vec, 8);
    if (count < 0) return false;
    if (id < 0) return true;
    size_t total = 0;
    for (nghttp3_ssize i = 0; i < count; i++) total += vec[i].len;
    if (nghttp3_conn_add_write_offset(p->h3, id, total) != 0 || nghttp3_conn_add_ack_offset(p->h3, id, total) != 0)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  vh_listener* l = provider_fuzz::listener(data[0] % 3, VH_QUIC);
  auto* p = static_cast<vh_peer*>(calloc(1, sizeof(vh_peer)));
  p->listener = l;
  p->socket = -1;
  p->protocol = 3;
  l->peers = p;
  l->connections = 1;
  bool ok = vh_h3_new(p) && nghttp3_conn_bind_control_stream(p->h3, 3) == 0 &&
            nghttp3_conn_bind_qpack_streams(p->h3, 7, 11) == 0;
  if (ok) nghttp3_conn_set_max_client_streams_bidi(p->h3, 64);
  // Pieces: a selector byte (stream, and 0x80 for the end), a length byte, the bytes.
  for (size_t at = 1; ok && at + 2 <= size;) {
    const uint8_t selector = data[at];
    size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const int64_t id = kStreams[(selector & 0x7f) % 5];
    ok = nghttp3_conn_read_stream(p->h3, id, data + at, length, (selector & 0x80) != 0) >= 0;
    at += length;
    provider_fuzz::answer_ready(l);
    ok = ok && vh_h3_serve(p, false) >= 0 && drain_output(p);
  }
  while (p->requests != nullptr) vh_forget(p, p->requests->stream_id);
  nghttp3_conn_del(p->h3);
  free(p);
  provider_fuzz::close_listener(l);
  return 0;
}
