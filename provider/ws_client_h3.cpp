// The WebSocket client's HTTP/3 transport: an nghttp3 client connection
// over the QUIC layer's client role on the runtime's connected UDP socket.
// The client tracks its QUIC streams as entries: its own control, QPACK and
// CONNECT streams and the server's unidirectional streams, whose bytes the
// control-stream watcher reads along before nghttp3 does.
#include <cstring>
#include <nghttp3/nghttp3.h>
#include <nghttp3/version.h>

#include "quic/quic.h"
#include "ws_client.h"

namespace {

constexpr int kReadsPerEntry = 8;
constexpr size_t kReadChunk = 16384;
constexpr int kWriteRounds = 32;
constexpr size_t kVecs = 8;
constexpr int64_t kTimerMax = 2147483647;

vh_ws_client* client_of(void* user) { return static_cast<vh_ws_client*>(user); }

// A stream the server opened: the two low bits of its id both set.
bool is_server_unidirectional(int64_t id) { return (id & 3) == 3; }

int on_data(nghttp3_conn*, int64_t id, const uint8_t* data, size_t length, void* user, void*) {
  return vh_ws_receive(client_of(user), id, data, length) ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
}

int on_field(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* user,
             void*) {
  vh_ws_client* c = client_of(user);
  // A refusal is kept as the sticky error; the connection itself goes on.
  if (id == c->stream_id) {
    const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    vh_ws_field(c, n.base, n.len, v.base, v.len);
  }
  return 0;
}

int on_head(nghttp3_conn*, int64_t id, int fin, void* user, void*) {
  vh_ws_client* c = client_of(user);
  if (id == c->stream_id) vh_ws_head(c, fin != 0);
  return 0;
}

int on_end(nghttp3_conn*, int64_t id, void* user, void*) {
  vh_ws_client* c = client_of(user);
  if (id == c->stream_id) c->ended = true;
  return 0;
}

#if NGHTTP3_VERSION_NUM >= 0x010E00
int vh_ws_h3_settings(nghttp3_conn*, const nghttp3_settings* settings, void* user) {
  vh_ws_client* c = client_of(user);
  if (!c->own_reader) c->permission = settings->enable_connect_protocol ? 1 : -1;
  return 0;
}
#endif

vh_ws_h3_entry* add_entry(vh_ws_client* c, vq_stream* s, bool readable) {
  if (c->entry_count == kWsH3Entries) return nullptr;
  vh_ws_h3_entry* e = &c->entries[c->entry_count++];
  *e = {};
  e->stream = s;
  e->id = vq_stream_id(s);
  e->readable = readable;
  return e;
}

vh_ws_h3_entry* entry_of(const vh_ws_client* c, int64_t id) {
  for (uint64_t i = 0; i < c->entry_count; i++)
    if (c->entries[i].id == id) return const_cast<vh_ws_h3_entry*>(&c->entries[i]);
  return nullptr;
}

// The server's new streams: only unidirectional ones are allowed.
bool accept_streams(vh_ws_client* c) {
  while (c->entry_count < kWsH3Entries) {
    vq_stream* s = vq_stream_accept(c->quic);
    if (s == nullptr) return true;
    if (!is_server_unidirectional(vq_stream_id(s))) {
      vq_stream_free(s);
      return false;
    }
    add_entry(c, s, true);
  }
  return true;
}

size_t read_size(const vh_ws_client* c, const vh_ws_h3_entry* e) {
  if (e->id != c->stream_id) return kReadChunk;
  const uint64_t room = kWsReceiveSize - (c->write_at - c->read_at);
  return room < kReadChunk ? static_cast<size_t>(room) : kReadChunk;
}

bool read_entry(vh_ws_client* c, vh_ws_h3_entry* e, uint8_t* chunk) {
  for (int i = 0; i < kReadsPerEntry && e->readable && !e->reader.drop; i++) {
    const size_t size = read_size(c, e);
    if (size == 0) return true;
    const int64_t n = vq_stream_read(e->stream, chunk, size);
    if (n == -11) return true;
    if (n < 0) return false;
    // The end goes with the last bytes, so that nghttp3 sees a frame that
    // ends the stream as doing so.
    if (n == 0 || vq_stream_at_end(e->stream)) e->readable = false;
    const size_t length = static_cast<size_t>(n);
    if (is_server_unidirectional(e->id) && !vh_ws_h3_watch(&e->reader, c->own_reader, chunk, length, &c->permission))
      return false;
    if (!e->reader.drop && nghttp3_conn_read_stream(c->h3, e->id, chunk, length, e->readable ? 0 : 1) < 0) return false;
  }
  return true;
}

// A stream of a type this client does not know is refused and forgotten.
// nghttp3 never saw it, so not finding it there is success.
bool drop_entry(vh_ws_client* c, uint64_t at) {
  vh_ws_h3_entry* e = &c->entries[at];
  const int rc = nghttp3_conn_close_stream(c->h3, e->id, NGHTTP3_H3_NO_ERROR);
  if (rc != 0 && rc != NGHTTP3_ERR_STREAM_NOT_FOUND) return false;
  vq_stream_stop(e->stream, NGHTTP3_H3_STREAM_CREATION_ERROR);
  vq_stream_free(e->stream);
  *e = c->entries[--c->entry_count];
  return true;
}

bool read_streams(vh_ws_client* c) {
  uint8_t chunk[kReadChunk];
  for (uint64_t i = 0; i < c->entry_count; i++)
    if (!read_entry(c, &c->entries[i], chunk)) return false;
  for (uint64_t i = 0; i < c->entry_count;) {
    if (!c->entries[i].reader.drop)
      i++;
    else if (!drop_entry(c, i))
      return false;
  }
  return true;
}

// Reports bytes the QUIC stream took: written and, since the QUIC layer
// keeps its own copy until the peer acknowledges them, acknowledged.
bool report(vh_ws_client* c, int64_t id, size_t n) {
  return nghttp3_conn_add_write_offset(c->h3, id, n) == 0 && nghttp3_conn_add_ack_offset(c->h3, id, n) == 0;
}

// Writes one output of nghttp3 into its stream: 1 whole, 0 blocked, -1 failed.
int write_output(vh_ws_client* c, vh_ws_h3_entry* e, const nghttp3_vec* vec, nghttp3_ssize count, bool fin) {
  size_t total = 0;
  bool blocked = false;
  for (nghttp3_ssize i = 0; i < count && !blocked; i++) {
    if (vec[i].len == 0) continue;
    const int64_t n = vq_stream_write(e->stream, vec[i].base, vec[i].len);
    if (n == -1) return -1;
    if (n > 0) total += static_cast<size_t>(n);
    blocked = n != static_cast<int64_t>(vec[i].len);
  }
  if ((total != 0 || count == 0) && !report(c, e->id, total)) return -1;
  if (blocked) return 0;
  if (fin) {
    if (vq_stream_conclude(e->stream) != 0) return -1;
    if (e->id == c->stream_id) c->end_sent = true;
  }
  return 1;
}

bool write_streams(vh_ws_client* c) {
  int64_t blocked[kWsH3Entries];
  size_t blocked_count = 0;
  bool ok = true;
  for (int round = 0; ok && round < kWriteRounds; round++) {
    int64_t id = -1;
    int fin = 0;
    nghttp3_vec vec[kVecs];
    const nghttp3_ssize count = nghttp3_conn_writev_stream(c->h3, &id, &fin, vec, kVecs);
    if (count < 0) return false;
    if (id < 0) break;
    vh_ws_h3_entry* e = entry_of(c, id);
    if (e == nullptr) return false;
    const int written = write_output(c, e, vec, count, fin != 0);
    if (written < 0) return false;
    if (written == 0) {
      ok = blocked_count < kWsH3Entries;
      if (!ok) break;
      nghttp3_conn_block_stream(c->h3, id);
      blocked[blocked_count++] = id;
    }
  }
  // The QUIC layer takes more once the peer acknowledges: nghttp3 asks
  // again at the next step.
  for (size_t i = 0; i < blocked_count; i++)
    if (nghttp3_conn_unblock_stream(c->h3, blocked[i]) != 0) return false;
  return ok;
}

}  // namespace

bool vh_ws_h3_connect(vh_ws_client* c, int64_t socket) {
  gnutls_session_int* session = vh_ws_h3_session(c);
  // The connection takes the session, also when it fails.
  c->quic = session != nullptr ? vq_client_new(socket, session) : nullptr;
  return c->quic != nullptr;
}

int64_t vh_ws_h3_handshake(vh_ws_client* c) {
  // Every failure before the handshake completes is the TLS handshake's,
  // a refused port included, so that the next address may be tried.
  if (vq_conn_process(c->quic) != 0) return -14;
  if (!vq_conn_handshake_done(c->quic)) return -11;
  if (!vq_session_alpn_h3(c->quic->session)) return -13;
  if (c->options.pin != nullptr && !vh_ws_h3_pin_matches(c)) return -14;
  if (!vh_ws_h3_open(c)) return -12;
  c->handshake_done = true;
  return 1;
}

bool vh_ws_h3_open(vh_ws_client* c) {
  c->own_reader = vh_ws_h3_own_reader();
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = kWsHeaderBytesMax;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = vh_ws_h3_ack;
  cb.recv_data = on_data;
  cb.recv_header = on_field;
  cb.end_headers = on_head;
  cb.end_stream = on_end;
#if NGHTTP3_VERSION_NUM >= 0x010E00
  cb.recv_settings = vh_ws_h3_settings;
#endif
  if (nghttp3_conn_client_new(&c->h3, &cb, &settings, nullptr, c) != 0) return false;
  // Control, QPACK encoder and QPACK decoder, in this order; all three or none.
  int64_t ids[3];
  for (int64_t& id : ids) {
    vq_stream* s = vq_stream_open(c->quic, true);
    if (s == nullptr) return false;
    if (add_entry(c, s, false) == nullptr) {
      vq_stream_free(s);
      return false;
    }
    id = vq_stream_id(s);
  }
  return nghttp3_conn_bind_control_stream(c->h3, ids[0]) == 0 &&
         nghttp3_conn_bind_qpack_streams(c->h3, ids[1], ids[2]) == 0;
}

bool vh_ws_h3_request(vh_ws_client* c) {
  vq_stream* s = vq_stream_open(c->quic, false);
  if (s == nullptr) return false;
  if (add_entry(c, s, true) == nullptr) {
    vq_stream_free(s);
    return false;
  }
  c->stream_id = vq_stream_id(s);
  vh_ws_request_field fields[kWsRequestFields];
  const size_t n = vh_ws_request_fields(c, fields);
  nghttp3_nv nv[kWsRequestFields];
  for (size_t i = 0; i < n; i++)
    nv[i] = {reinterpret_cast<const uint8_t*>(fields[i].name), reinterpret_cast<const uint8_t*>(fields[i].value),
             std::strlen(fields[i].name), std::strlen(fields[i].value), NGHTTP3_NV_FLAG_NONE};
  const nghttp3_data_reader reader = {vh_ws_h3_upload};
  return nghttp3_conn_submit_request(c->h3, c->stream_id, nv, n, &reader, nullptr) == 0;
}

bool vh_ws_h3_resume(vh_ws_client* c) {
  // Before the CONNECT stream exists there is nothing to resume.
  if (c->stream_id < 0) return true;
  return nghttp3_conn_resume_stream(c->h3, c->stream_id) == 0;
}

bool vh_ws_h3_step(vh_ws_client* c) {
  // A closed connection fails here too.
  if (vq_conn_process(c->quic) != 0) return false;
  if (!accept_streams(c) || !read_streams(c) || !write_streams(c)) return false;
  return vq_conn_process(c->quic) == 0;
}

bool vh_ws_h3_idle(const vh_ws_client* c) {
  const vh_ws_h3_entry* e = entry_of(c, c->stream_id);
  return e != nullptr && vq_stream_flushed(e->stream);
}

int64_t vh_ws_h3_wait(vh_ws_client* c, int32_t* io) {
  io[0] = VH_WS_WAIT_READ | (vq_conn_wants_write(c->quic) ? VH_WS_WAIT_WRITE : 0);
  const int64_t timer = vq_conn_timeout_ms(c->quic);
  if (timer >= 0) io[1] = static_cast<int32_t>(timer < kTimerMax ? timer : kTimerMax);
  return -11;
}

void vh_ws_h3_free(vh_ws_client* c) {
  nghttp3_conn_del(c->h3);
  // The connection frees its streams with it; its one CONNECTION_CLOSE
  // ends them at the peer.
  vq_conn_free(c->quic);
  vq_credentials_free(c->trust);
}
