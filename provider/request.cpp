// Request intake: creation, fields and their checks, body bytes, publishing
// into the ready queue, and the references that let the connection, the
// application and the listener let go in any order.
#include <cstdlib>
#include <cstring>

#include "velthttp.h"

namespace {

constexpr size_t kMaxPseudoField = 65536;

// Stores a copy of a pseudo-field, in the record's own room when it fits;
// refuses a second value, an over-long one or one holding NUL.
bool vh_copy(vh_request* r, char** slot, const char* value, size_t length) {
  if (length > kMaxPseudoField || *slot != nullptr || memchr(value, 0, length) != nullptr) return false;
  char* copy;
  if (length < kFieldText - r->field_text_used) {
    copy = r->field_text + r->field_text_used;
    r->field_text_used += length + 1;
  } else {
    copy = static_cast<char*>(malloc(length + 1));
  }
  if (copy == nullptr) return false;
  memcpy(copy, value, length);
  copy[length] = '\0';
  *slot = copy;
  return true;
}

// The pseudo-fields a request keeps; the others are ignored.  ":protocol"
// and ":scheme" matter only to WebSocket listeners.
struct pseudo_field {
  std::string_view name;
  char* vh_request::*slot;
  bool websocket_only;
};
constexpr pseudo_field kPseudoFields[] = {
    {":method", &vh_request::method, false},       {":path", &vh_request::path, false},
    {":authority", &vh_request::authority, false}, {":protocol", &vh_request::protocol_field, true},
    {":scheme", &vh_request::scheme, true},
};

// True when a value holds CR, LF or NUL.  Every field of every request
// passes here, so eight bytes are looked at a time: a byte equal to c makes
// the word XOR c hold a zero byte, and (x - 0x01..) & ~x & 0x80.. is nonzero
// exactly when x holds one.
bool breaks_line(const char* value, size_t length) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    memcpy(&w, value + i, 8);
    if (has_zero(w) | has_zero(w ^ (kOnes * '\r')) | has_zero(w ^ (kOnes * '\n'))) return true;
  }
  for (; i < length; i++)
    if (value[i] == '\r' || value[i] == '\n' || value[i] == '\0') return true;
  return false;
}

void set_error(vh_request* r, int32_t status) {
  if (r->error_status == 0) r->error_status = status;
}

// Declared length: digits only, checked against the body limit as it is read.
void content_length(vh_request* r, const char* value, size_t length) {
  if (length == 0) return set_error(r, 400);
  uint64_t n = 0;
  for (size_t i = 0; i < length; i++) {
    if (value[i] < '0' || value[i] > '9') return set_error(r, 400);
    n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    if (n > r->listener->body_limit) return set_error(r, 413);
  }
  if (r->content_length >= 0 && static_cast<uint64_t>(r->content_length) != n) return set_error(r, 400);
  r->content_length = static_cast<int64_t>(n);
}

bool append_line(vh_block* block, const char* name, size_t name_length, const char* value, size_t value_length) {
  const size_t old = block->length;
  if (vh_append(block, name, name_length, kBlockLimit) && vh_append(block, ": ", 2, kBlockLimit) &&
      vh_append(block, value, value_length, kBlockLimit) && vh_append(block, "\n", 1, kBlockLimit))
    return true;
  // Leave no half line behind.
  block->length = old;
  if (block->data != nullptr) block->data[old] = '\0';
  return false;
}

// Marks a streamed body failed (the first failure stays) and wakes its reader.
void fail_input(vh_input* in, int32_t error) {
  if (in->error == 0) in->error = error;
  vh_signal(in->socket);
}

// The pseudo-fields, each either in the record's room or allocated.
constexpr char* vh_request::*kFieldSlots[] = {&vh_request::method, &vh_request::path, &vh_request::authority,
                                              &vh_request::protocol_field, &vh_request::scheme};

bool in_record(const vh_request* r, const char* text) {
  return text >= r->field_text && text < r->field_text + kFieldText;
}

// A record from the kept ones, cleared but for its header block, or a new
// one (null: no memory, the listener reference taken all the same); none
// while stopping.
vh_request* new_record(vh_listener* l, bool* stopping) {
  vh_request* r;
  {
    vnp_lock_guard g(&l->lock);
    *stopping = l->stopping != 0;
    if (*stopping) return nullptr;
    l->references++;
    r = l->spare;
    if (r != nullptr) {
      l->spare = r->queue_next;
      l->spare_count--;
    }
  }
  if (r == nullptr) return static_cast<vh_request*>(calloc(1, sizeof(vh_request)));
  const vh_block headers = r->headers;
  // Only the fields before the room are cleared: the room is read no
  // further than field_text_used.
  memset(r, 0, offsetof(vh_request, field_text));
  r->headers = vh_block{headers.data, 0, headers.capacity};
  headers.data[0] = '\0';
  return r;
}

}  // namespace

bool vh_request_keep_locked(vh_request* r) {
  vh_listener* l = r->listener;
  const vh_reply& reply = r->reply;
  if (!kKeepMemory || l->spare_count >= kSpareRequests || r->input != nullptr || r->body.data != nullptr ||
      r->trailers.data != nullptr || r->headers.data == nullptr || r->headers.capacity > kSpareHeaderBlock ||
      reply.header_text != nullptr || reply.memory_body != nullptr || reply.is_file || reply.file_chunk != nullptr ||
      reply.stream != nullptr)
    return false;
  for (char* vh_request::*slot : kFieldSlots)
    if (r->*slot != nullptr && !in_record(r, r->*slot)) return false;
  r->queue_next = l->spare;
  l->spare = r;
  l->spare_count++;
  return true;
}

void vh_request_free_spares(vh_listener* l) {
  while (l->spare != nullptr) {
    vh_request* r = l->spare;
    l->spare = r->queue_next;
    free(r->headers.data);
    free(r);
  }
  l->spare_count = 0;
}

void vh_request_destroy(vh_request* r, bool free_listener) {
  for (char* vh_request::*slot : kFieldSlots)
    if (!in_record(r, r->*slot)) free(r->*slot);
  free(r->headers.data);
  free(r->trailers.data);
  free(r->body.data);
  if (r->input != nullptr) vh_close_socket(r->input->socket);
  free(r->input);
  vh_reply_free(&r->reply);
  vh_listener* l = r->listener;
  free(r);
  if (free_listener) vh_listener_free(l);
}

bool vh_request_drop_locked(vh_request* r, bool* free_listener) {
  *free_listener = false;
  if (--r->references != 0) return false;
  *free_listener = --r->listener->references == 0;
  return true;
}

int32_t vh_append(vh_block* block, const void* bytes, size_t length, size_t limit) {
  if (length > limit || block->length > limit - length) return 0;
  const size_t need = block->length + length + 1;
  if (need > block->capacity) {
    size_t capacity = block->capacity == 0 ? 256 : block->capacity * 2;
    if (capacity < need) capacity = need;
    if (capacity > limit + 1) capacity = limit + 1;
    char* data = static_cast<char*>(realloc(block->data, capacity));
    if (data == nullptr) return 0;
    block->data = data;
    block->capacity = capacity;
  }
  if (length != 0) memcpy(block->data + block->length, bytes, length);
  block->length += length;
  block->data[block->length] = '\0';
  return 1;
}

vh_request* vh_request_new(vh_peer* peer, int64_t stream_id) {
  vh_listener* l = peer->listener;
  // A request within the connection's stream limit is never refused for
  // want of a slot: it waits for one once published.
  bool stopping = false;
  vh_request* r = new_record(l, &stopping);
  if (stopping) return nullptr;
  if (r == nullptr) {
    vnp_lock_guard g(&l->lock);
    l->references--;  // never the last: the caller's handle is still held
    return nullptr;
  }
  peer->requests_seen = 1;
  peer->settings_seen = 0;
  const int64_t now = vnp_tick_ms();
  vh_progress_at(peer, now);
  r->references = 1;
  r->listener = l;
  r->peer = peer;
  r->stream_id = stream_id;
  r->protocol = peer->protocol;
  r->secure = peer->tls != nullptr || peer->quic != nullptr;
  r->deadline = now + l->timeout_ms;
  r->content_length = -1;
  if (l->mode != VH_BUFFERED) {
    r->input = static_cast<vh_input*>(calloc(1, sizeof(vh_input)));
    if (r->input != nullptr) r->input->socket = vh_notification();
    if (r->input == nullptr || r->input->socket < 0) {
      vh_request_unref(r);
      return nullptr;
    }
  }
  r->connection_next = peer->requests;
  peer->requests = r;
  return r;
}

vh_request* vh_find(vh_peer* peer, int64_t stream_id) {
  // A stream's callbacks come in runs: the last one found is asked first.
  if (peer->found != nullptr && peer->found->stream_id == stream_id) return peer->found;
  for (vh_request* r = peer->requests; r != nullptr; r = r->connection_next) {
    if (r->stream_id == stream_id) {
      peer->found = r;
      return r;
    }
  }
  return nullptr;
}

void vh_header(vh_request* r, const char* name, size_t name_length, const char* value, size_t value_length,
               bool trailer) {
  if (r == nullptr || r->error_status != 0) return;
  if (r->published && !(trailer && r->input != nullptr)) return;
  if (breaks_line(value, value_length)) return set_error(r, 400);
  if (name_length > 0 && name[0] == ':') {
    for (const pseudo_field& p : kPseudoFields) {
      if (!vh_field(name, name_length, p.name)) continue;
      if (p.websocket_only && r->listener->mode != VH_WEBSOCKET) return;
      if (!vh_copy(r, &(r->*p.slot), value, value_length)) set_error(r, 400);
      return;
    }
    return;
  }
  if (trailer) {
    if (!append_line(&r->trailers, name, name_length, value, value_length)) set_error(r, 431);
    return;
  }
  if (vh_field(name, name_length, "content-length")) {
    content_length(r, value, value_length);
  } else if (vh_field(name, name_length, "host") && r->authority == nullptr) {
    if (!vh_copy(r, &r->authority, value, value_length)) set_error(r, 400);
  }
  // A failing append overrides what this field set: the block is full.
  if (!append_line(&r->headers, name, name_length, value, value_length)) r->error_status = 431;
}

// Streamed bytes into the request's window, under the lock; *signal when
// the waiting application must hear of them.
static int32_t take_streamed(vh_request* r, const unsigned char* bytes, size_t length, bool* signal) {
  vh_listener* l = r->listener;
  vnp_lock_guard g(&l->lock);
  vh_input* in = r->input;
  if (in->error != 0) {
    vh_signal(in->socket);
    return 0;
  }
  if (in->aborted) return 0;
  if (!r->websocket && (length > l->body_limit || in->received > l->body_limit - length)) {
    fail_input(in, -5);
    return 0;
  }
  if (r->content_length >= 0 && static_cast<uint64_t>(r->content_length) < in->received + length) {
    fail_input(in, -3);
    return 0;
  }
  if (!r->websocket) in->received += length;
  if (in->app_finished) return 0;
  vh_block* w = &r->body;
  if (kBlockLimit - w->length < length && in->read_position > 0) {
    // Make room at the tail by moving the unread bytes to the front.
    memmove(w->data, w->data + in->read_position, w->length - in->read_position);
    w->length -= in->read_position;
    in->read_position = 0;
  }
  if (!vh_append(w, bytes, length, kBlockLimit)) {
    fail_input(in, -1);
    return 0;
  }
  // A reader that was not told to wait finds the bytes on its next read.
  if (in->reader_waiting) {
    in->reader_waiting = 0;
    *signal = true;
  }
  return 1;
}

int32_t vh_body(vh_request* r, const unsigned char* bytes, size_t length) {
  if (r == nullptr || r->error_status != 0) return 0;
  if (r->input == nullptr) {
    if (!r->published && !vh_append(&r->body, bytes, length, r->listener->body_limit)) set_error(r, 413);
    return 0;
  }
  bool signal = false;
  const int32_t kept = take_streamed(r, bytes, length, &signal);
  // Outside the lock: the woken reader takes it at once.  The worker owns
  // the request while it delivers its bytes.
  if (signal) vh_signal(r->input->socket);
  return kept;
}

void vh_input_end(vh_request* r) {
  if (r == nullptr) return;
  if (r->input != nullptr) {
    vnp_lock_guard g(&r->listener->lock);
    vh_input* in = r->input;
    if (in->error == 0 &&
        (r->error_status != 0 || (r->content_length >= 0 && static_cast<uint64_t>(r->content_length) != in->received)))
      in->error = -3;
    in->end = 1;
    vh_signal(in->socket);
  }
  vh_publish(r);
}

// The request line checks that need the whole header section.
static int32_t publish_status(const vh_request* r) {
  if (r->error_status != 0) return r->error_status;
  if (r->method == nullptr || r->path == nullptr) return 400;
  const bool connect = strcmp(r->method, "CONNECT") == 0;
  if (!connect) {
    if (r->input == nullptr && r->content_length >= 0 && static_cast<uint64_t>(r->content_length) != r->body.length)
      return 400;
    return 0;
  }
  if (r->listener->mode != VH_WEBSOCKET || r->protocol_field == nullptr || strcmp(r->protocol_field, "websocket") != 0)
    return 405;
  const char* scheme = r->secure ? "https" : "http";
  if (r->authority == nullptr || r->authority[0] == '\0' || r->scheme == nullptr || strcmp(r->scheme, scheme) != 0 ||
      r->content_length >= 0)
    return 400;
  return 0;
}

void vh_publish(vh_request* r) {
  if (r == nullptr || r->published) return;
  r->error_status = publish_status(r);
  if (r->error_status == 0 && strcmp(r->method, "CONNECT") == 0) r->websocket = 1;
  vh_listener* l = r->listener;
  vnp_lock_guard g(&l->lock);
  r->published = 1;
  if (r->reply.status != 0) return;
  if (r->error_status != 0 || l->stopping) {
    // Answered at once; the worker sends it.
    r->reply.status = r->error_status != 0 ? r->error_status : 503;
    return;
  }
  vh_slot_publish_locked(r);
}

void vh_forget(vh_peer* peer, int64_t stream_id) {
  vh_request** link = &peer->requests;
  while (*link != nullptr && (*link)->stream_id != stream_id) link = &(*link)->connection_next;
  vh_request* r = *link;
  if (r == nullptr) return;
  *link = r->connection_next;
  if (peer->found == r) peer->found = nullptr;
  r->connection_next = nullptr;
  bool destroy, free_listener;
  {
    vnp_lock_guard g(&r->listener->lock);
    r->gone = 1;
    vh_reply_release_locked(r);
    vh_detach_locked(r);
    if (r->reply.stream != nullptr) vh_signal(r->reply.stream->socket);
    if (r->input != nullptr) {
      if (!r->input->end && r->input->error == 0) r->input->error = -1;
      vh_signal(r->input->socket);
    }
    destroy = vh_request_drop_locked(r, &free_listener);
    if (destroy && !free_listener) {
      vh_keep_spent_locked(r->listener, &r->reply);
      destroy = !vh_request_keep_locked(r);
    }
  }
  if (destroy) vh_request_destroy(r, free_listener);
}

void vh_request_unref(vh_request* r) {
  if (r == nullptr) return;
  bool destroy, free_listener;
  {
    vnp_lock_guard g(&r->listener->lock);
    destroy = vh_request_drop_locked(r, &free_listener);
  }
  if (destroy) vh_request_destroy(r, free_listener);
}
