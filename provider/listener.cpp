// Listeners: the version entry, the three open functions, start and close.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/quic.h"

namespace {
// The seven open failures, in the order of the steps that produce them.
const char* const kInvalid = "invalid listener protocol, port, timeout or body limit";
const char* const kNoMemory = "cannot allocate listener";
const char* const kNoTls = "cannot load the TLS certificate chain and unencrypted private key";
const char* const kNoPort = "cannot bind the requested TCP or UDP port";
const char* const kNoQuic = "cannot start the OpenSSL QUIC listener";
const char* const kNoWorker = "cannot start the listener worker";

// The protocol values are bits that may be combined: 3 is TLS plus QUIC and 6 is QUIC plus
// cleartext. 5 and 7 are refused because each would ask for HTTP/2 both over TLS and in cleartext.
bool options_valid(const vh_listener_options* o) {
  return o != nullptr && o->protocols >= 1 && o->protocols <= 7 && o->protocols != 5 && o->protocols != 7 &&
         o->port <= 65535 && o->timeout_ms >= 1 && o->timeout_ms <= 300000 && o->body_limit <= kMaxBodyLimit;
}

vh_listener* open_with_mode(const vh_listener_options* options, uint32_t mode, char* message, uint64_t size) {
  const char* failure = nullptr;
  vh_listener* l = vh_start(options, mode, &failure);
  // The text is cut to fit and still terminated. A size of 0 leaves the buffer untouched, as there
  // is no room even for the terminator.
  if (l == nullptr && message != nullptr && size != 0) snprintf(message, size, "%s", failure);
  return l;
}
}  // namespace

// The message is set before each step, so on a null return it names the step that failed. After
// success it still holds the last step's text and means nothing.
vh_listener* vh_start(const vh_listener_options* options, uint32_t mode, const char** message) {
  *message = kInvalid;
  if (!options_valid(options)) return nullptr;
  *message = kNoMemory;
  auto* l = static_cast<vh_listener*>(calloc(1, sizeof(vh_listener)));
  if (l == nullptr) return nullptr;
  // Zero is a valid descriptor, so the zeroed fields must become -1 before any failure path
  // reaches vh_close, which would otherwise close descriptor 0.
  l->tcp_socket = l->udp_socket = l->ready_socket = l->wake_socket = -1;
  // This reference belongs to the opener; vh_close drops it as its last act.
  l->references = 1;
  l->protocols = static_cast<uint32_t>(options->protocols);
  l->mode = mode;
  l->timeout_ms = static_cast<uint32_t>(options->timeout_ms);
  l->body_limit = options->body_limit;
  // Linux needs no socket library start-up: "cannot initialize sockets" never occurs.
  *message = kNoTls;
  bool ok = true;
  if (l->protocols & VH_TLS) {
    l->tls_context = vh_tls(options);
    l->bio_method = l->tls_context != nullptr ? vh_bio_method_new() : nullptr;
    // A failed context leaves bio_method null as well, so this one test covers both steps.
    ok = l->bio_method != nullptr;
  }
  if (ok && (l->protocols & VH_QUIC)) {
    l->quic_credentials = vq_credentials(options->chain_file, options->key_file);
    ok = l->quic_credentials != nullptr;
  }
  if (ok) {
    *message = kNoPort;
    ok = vh_open_ports(l, options) == 1;
  }
  if (ok && l->quic_credentials != nullptr) {
    *message = kNoQuic;
    l->quic = l->udp_socket <= INT32_MAX ? vq_server_new(l->udp_socket, l->quic_credentials, l->timeout_ms) : nullptr;
    ok = l->quic != nullptr;
  }
  if (ok) {
    *message = kNoWorker;
    // Both notification sockets exist before the worker starts, since other threads reach it
    // through them.
    l->ready_socket = vh_notification();
    l->wake_socket = l->ready_socket >= 0 ? vh_notification() : -1;
    ok = l->wake_socket >= 0 && vnp_thread_start(&l->worker, vh_worker, l);
  }
  if (!ok) {
    // A partly built listener goes through the normal close: the steps not reached left null or
    // -1, and worker_started is still 0, so nothing is woken or joined.
    vh_close(l);
    return nullptr;
  }
  l->worker_started = 1;
  return l;
}

void vh_listener_unref(vh_listener* l) {
  vnp_mutex_lock(&l->lock);
  // The count is decided under the lock, but the free waits until after the unlock because the
  // lock lives inside the listener.
  const bool last = --l->references == 0;
  vnp_mutex_unlock(&l->lock);
  if (last) vh_listener_free(l);
}

void vh_listener_free(vh_listener* l) {
  vh_free_spent(l->spent, l->spent_count);
  vh_request_free_spares(l);
  free(l);
}

// Moves blocks from the reply to the spent list; a pointer set to null marks the change of owner.
// Whatever stays in the reply is still the reply's to free. With one slot left, the header text
// takes it and the body stays behind.
void vh_keep_spent_locked(vh_listener* l, vh_reply* reply) {
  if (!kKeepMemory) return;
  if (reply->header_text != nullptr && l->spent_count < kSpentBlocks) {
    l->spent[l->spent_count++] = reply->header_text;
    reply->header_text = nullptr;
  }
  if (reply->memory_body != nullptr && reply->body_length <= kSpentBodyLimit && l->spent_count < kSpentBlocks) {
    l->spent[l->spent_count++] = reply->memory_body;
    reply->memory_body = nullptr;
  }
}

// The caller's array must have room for kSpentBlocks pointers. Taking them under the lock lets the
// caller free them after it.
uint32_t vh_take_spent_locked(vh_listener* l, void** blocks) {
  const uint32_t n = l->spent_count;
  memcpy(blocks, l->spent, n * sizeof(void*));
  l->spent_count = 0;
  return n;
}

void vh_free_spent(void** blocks, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) free(blocks[i]);
}

void vh_wake(vh_listener* l) {
  if (vh_wake_later(l)) vh_wake_send(l);
}

// Returns true just to the caller that sets the flag, and that caller must then send the signal.
// Three calls while the flag stays set give true, false, false: one signal for three changes.
bool vh_wake_later(vh_listener* l) {
  if (l->wake_pending) return false;
  l->wake_pending = 1;
  return true;
}

// A signal that lands after the worker has already seen the change only
// costs it one more turn; the worker drains only what was signalled.
void vh_wake_send(vh_listener* l) { vh_signal(l->wake_socket); }

void vh_signal_ready_locked(vh_listener* l) {
  if (l->ready_signalled) return;
  l->ready_signalled = 1;
  vh_signal(l->ready_socket);
}

// A signal decided under the lock may still be on its way (the worker sends
// the one of its turn after the lock): the flag stays until a drain has
// taken it, so the next accept drains it.
void vh_drain_ready_locked(vh_listener* l) {
  // The flag is cleared only if the drain reports success, so a signal still on its way is not
  // forgotten.
  if (l->ready_signalled && vh_drain(l->ready_socket)) l->ready_signalled = 0;
}

void vh_close(vh_listener* l) {
  if (l == nullptr) return;
  vnp_mutex_lock(&l->lock);
  l->stopping = 1;
  if (l->worker_started) vh_wake(l);
  vnp_mutex_unlock(&l->lock);
  // Joined without the lock, which the worker needs to finish its turn. From here on no worker
  // touches the queue, the sockets or the TLS and QUIC state.
  if (l->worker_started) vnp_thread_join(&l->worker);
  // Requests nobody accepted: unlinked under the lock, released after it,
  // since the release takes the lock itself.
  void* spent[kSpentBlocks];
  vnp_mutex_lock(&l->lock);
  vh_request* left = l->ready_head;
  l->ready_head = l->ready_tail = nullptr;
  const uint32_t spent_count = vh_take_spent_locked(l, spent);
  vnp_mutex_unlock(&l->lock);
  vh_free_spent(spent, spent_count);
  while (left != nullptr) {
    // The link is read first because handing the request back may free it.
    vh_request* next = left->queue_next;
    vh_request_hand_back(left);
    left = next;
  }
  // The QUIC server goes before the credentials and the UDP socket it was created from.
  vq_server_free(l->quic);
  vh_tls_context_free(l->tls_context);
  vq_credentials_free(l->quic_credentials);
  vh_bio_method_free(l->bio_method);
  l->quic = nullptr;
  l->tls_context = nullptr;
  l->quic_credentials = nullptr;
  l->bio_method = nullptr;
  for (int64_t* s : {&l->tcp_socket, &l->udp_socket, &l->ready_socket, &l->wake_socket}) {
    vh_close_socket(*s);
    *s = -1;
  }
  // Requests the application still holds can keep the listener's memory alive past this point,
  // which is why the fields above were reset. This call may free the listener, so nothing may use
  // it afterwards.
  vh_listener_unref(l);
}

// ---- Exports ----------------------------------------------------------------

int64_t vnh_abi_version(void) { return 2; }

vh_listener* vnh_open(const vh_listener_options* options, char* message, uint64_t message_size) {
  return open_with_mode(options, VH_BUFFERED, message, message_size);
}

vh_listener* vnh_open_stream(const vh_listener_options* options, char* message, uint64_t message_size) {
  return open_with_mode(options, VH_STREAMING, message, message_size);
}

vh_listener* vnh_open_websocket(const vh_listener_options* options, char* message, uint64_t message_size) {
  return open_with_mode(options, VH_WEBSOCKET, message, message_size);
}

int64_t vnh_port(vh_listener* listener) { return listener != nullptr ? listener->port : -1; }

int64_t vnh_socket(vh_listener* listener) { return listener != nullptr ? listener->ready_socket : -1; }

void vnh_close(vh_listener* listener) { vh_close(listener); }
