// The WebSocket client's HTTP/2 transport: an nghttp2 client session over
// the client's TLS object, with the CONNECT stream's bytes held in the
// client's receive and send buffers.
#include <cstring>
#include <nghttp2/nghttp2.h>

#include "ws_client.h"

namespace {

// These caps bound the work of one step: reaching one sets again unless nothing more waits to be
// sent, and the next step goes on from the saved state.
constexpr int kSendRounds = 16;
constexpr int kReadRounds = 8;
constexpr size_t kReadChunk = 16384;

vh_ws_client* client_of(void* user) { return static_cast<vh_ws_client*>(user); }

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
              const uint8_t* value, size_t value_length, uint8_t, void* user) {
  vh_ws_client* c = client_of(user);
  // A refusal is kept as the sticky error; the session itself goes on.
  if (frame->hd.stream_id == c->stream_id) vh_ws_field(c, name, name_length, value, value_length);
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  vh_ws_client* c = client_of(user);
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // An ACK only confirms the client's own SETTINGS and carries none of the server's.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) break;
      for (size_t i = 0; i < frame->settings.niv; i++) {
        const nghttp2_settings_entry& e = frame->settings.iv[i];
        if (e.settings_id == NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL && e.value != 0) c->permission = 1;
      }
      break;
    case NGHTTP2_HEADERS:
      // nghttp2 calls this after the last on_header of the block, so the status and the echo are
      // complete when they are judged.
      if (frame->hd.stream_id == c->stream_id) vh_ws_head(c, end);
      break;
    case NGHTTP2_DATA:
      if (frame->hd.stream_id == c->stream_id && end) c->ended = true;
      break;
    default: break;
  }
  return 0;
}

// A refused chunk makes nghttp2_session_mem_recv return an error, which fails read_rounds and with
// it the step.
int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length, void* user) {
  return vh_ws_receive(client_of(user), stream_id, data, length) ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_closed(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  vh_ws_client* c = client_of(user);
  if (stream_id != c->stream_id) return 0;
  c->ended = true;
  // The first error stays: a reset that follows a refused response does not replace its code.
  if (error_code != NGHTTP2_NO_ERROR && c->sticky == 0) c->sticky = -12;
  return 0;
}

// Copies out of the send buffer, so consumed moves as soon as nghttp2 has the bytes. With length
// 20000 and room 16384, the first call takes 16384 and the next 3616.
ssize_t upload(nghttp2_session*, int32_t, uint8_t* buffer, size_t room, uint32_t* flags, nghttp2_data_source*,
               void* user) {
  vh_ws_client* c = client_of(user);
  size_t n = c->length - c->consumed;
  if (n > room) n = room;
  std::memcpy(buffer, c->sent + c->consumed, n);
  c->consumed += n;
  // The end goes with the last bytes, or alone with n = 0 when all of them went earlier.
  if (c->close_requested && c->consumed == c->length) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    c->end_sent = true;
    return static_cast<ssize_t>(n);
  }
  if (n > 0) return static_cast<ssize_t>(n);
  // After a deferral nghttp2 does not call upload again until vh_ws_resume, which relies on this
  // flag.
  c->upload_deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

bool output_written(const vh_ws_client* c) { return c->output_at == c->output_length; }

// Writes the session's output; false on a failure other than waiting.
bool send_rounds(vh_ws_client* c) {
  for (int round = 0; round < kSendRounds; round++) {
    if (output_written(c)) {
      const uint8_t* data = nullptr;
      // The memory belongs to the session and is valid only until the next call, so new output is
      // fetched only once the old is wholly written.
      ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      c->output = data;
      c->output_at = 0;
      c->output_length = static_cast<uint64_t>(n);
    }
    while (!output_written(c)) {
      int64_t n = vh_ws_tls_write(c, c->output + c->output_at, c->output_length - c->output_at);
      // The TLS layer would block: output_at keeps the place, and the next step continues from
      // that byte.
      if (n == -11) return true;
      if (n < 0) return false;
      c->output_at += static_cast<uint64_t>(n);
    }
  }
  // More may be waiting than the rounds took.
  if (nghttp2_session_want_write(c->session) != 0) c->again = true;
  return true;
}

bool read_rounds(vh_ws_client* c) {
  uint8_t chunk[kReadChunk];
  for (int round = 0; round < kReadRounds; round++) {
    // DATA payload is never longer than the bytes read, so limiting the read to the free room
    // keeps a chunk from overrunning the receive buffer.
    const uint64_t room = kWsReceiveSize - (c->write_at - c->read_at);
    if (c->ended || room == 0) return true;
    int64_t n = vh_ws_tls_read(c, chunk, room < kReadChunk ? room : kReadChunk);
    if (n == -11) return true;
    if (n < 0) return false;
    if (n == 0) {
      c->ended = true;
      return true;
    }
    if (nghttp2_session_mem_recv(c->session, chunk, static_cast<size_t>(n)) != n) return false;
  }
  // The TLS layer may hold records the socket no longer shows.
  c->again = true;
  return true;
}

}  // namespace

bool vh_ws_h2_open(vh_ws_client* c) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  bool ok = nghttp2_session_callbacks_new(&callbacks) == 0 && nghttp2_option_new(&option) == 0;
  if (ok) {
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_closed);
    // Windows reopen only as the runtime reads, so a slow reader holds the server back.
    nghttp2_option_set_no_auto_window_update(option, 1);
    ok = nghttp2_session_client_new2(&c->session, callbacks, c, option) == 0;
  }
  // The session has copied both objects, and deleting a null one does nothing, so this serves
  // success and failure alike.
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(option);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kWsHeaderBytesMax)},
  };
  // This only queues the SETTINGS; the first send_rounds writes them.
  return ok && nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 2) == 0;
}

bool vh_ws_h2_step(vh_ws_client* c) {
  if (!send_rounds(c)) return false;
  // Both checks are needed: nghttp2 counts output it has handed over as sent, even while part of
  // it still waits here.
  if (!output_written(c) || nghttp2_session_want_write(c->session) != 0) c->events |= VH_WS_WAIT_WRITE;
  if (!read_rounds(c)) return false;
  // Reading can queue replies, such as a SETTINGS or PING acknowledgement, after the sending above
  // is over.
  if (nghttp2_session_want_write(c->session) != 0) c->events |= VH_WS_WAIT_WRITE;
  return true;
}

bool vh_ws_h2_idle(const vh_ws_client* c) { return output_written(c); }

bool vh_ws_request(vh_ws_client* c) {
  if (c->protocol == 3) return vh_ws_h3_request(c);
  vh_ws_request_field fields[kWsRequestFields];
  const size_t n = vh_ws_request_fields(c, fields);
  nghttp2_nv nv[kWsRequestFields];
  // Without the no-copy flags nghttp2 copies names and values, so the option texts need not
  // outlive the submit.
  for (size_t i = 0; i < n; i++)
    nv[i] = {reinterpret_cast<uint8_t*>(const_cast<char*>(fields[i].name)),
             reinterpret_cast<uint8_t*>(const_cast<char*>(fields[i].value)), std::strlen(fields[i].name),
             std::strlen(fields[i].value), NGHTTP2_NV_FLAG_NONE};
  nghttp2_data_provider source{};
  source.read_callback = upload;
  int32_t id = nghttp2_submit_request(c->session, nullptr, nv, n, &source, c);
  if (id <= 0) return false;
  c->stream_id = id;
  return true;
}

bool vh_ws_resume(vh_ws_client* c) {
  if (c->protocol == 3) return vh_ws_h3_resume(c);
  // nghttp2 rejects resuming a stream that is not deferred, so without a deferral there is nothing
  // to do.
  if (!c->upload_deferred) return true;
  c->upload_deferred = false;
  return nghttp2_session_resume_data(c->session, static_cast<int32_t>(c->stream_id)) == 0;
}

int vh_ws_consume(vh_ws_client* c, size_t n) {
  // QUIC streams return their credit as the transport reads them.
  if (c->protocol == 3) return 0;
  // With automatic updates off, this returns n bytes of credit to both the stream and the
  // connection window; without it the server would run out and stop sending.
  return nghttp2_session_consume(c->session, static_cast<int32_t>(c->stream_id), n);
}
