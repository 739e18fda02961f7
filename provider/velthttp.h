// The provider's internal header: the listener, connection, request and reply
// records and the functions its files share.  Everything hangs off a
// listener; the library keeps no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "vnh.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_method_st;
struct nghttp2_session;
struct nghttp3_conn;
struct gnutls_certificate_credentials_st;
struct vq_server;
struct vq_conn;
struct vq_stream;

enum : uint32_t { VH_TLS = 1, VH_QUIC = 2, VH_CLEARTEXT = 4 };
enum : uint32_t { VH_BUFFERED = 0, VH_STREAMING = 1, VH_WEBSOCKET = 2 };

constexpr uint32_t kMaxLiveRequests = 64;  // handed to the application (queued or taken) at once
// One connection may hold at most half of them, so that a client that keeps
// its requests open leaves room for the next one.
constexpr uint32_t kMaxConnectionRequests = kMaxLiveRequests / 2;
constexpr uint32_t kMaxConnections = 64;
constexpr int64_t kHandshakeMs = 10000;  // a TLS or QUIC handshake unfinished for this long is evicted first
constexpr uint64_t kMaxBodyLimit = 67108864;
constexpr size_t kBlockLimit = 65536;  // header and trailer blocks, streamed-body window
constexpr int64_t kChunk = 16384;      // one read, one streamed chunk, one input read
constexpr int64_t kIdleMs = 60000;     // a connection that makes no progress for this long is dropped
constexpr int64_t kDrainMs = 1000;     // longest wind-down after close
// Reply memory the worker is done with goes back to the application thread
// that allocated it, to be freed there: freed by the worker, every block
// would cross between the threads' allocator caches and arenas, and both
// threads would take the allocator's locks for each reply.  Large bodies
// are freed at once rather than held until the next reply.
constexpr uint32_t kSpentBlocks = 128;
constexpr uint64_t kSpentBodyLimit = 16384;
// Reply bodies held for peers.  A peer that reads nothing keeps every reply
// it was given, so what a connection and the listener hold is bounded:
// bodies of at most kSmallReply bytes always stay in memory (a connection
// carries at most 64 streams, so they hold at most 4 MiB), larger ones while
// the connection's stay within kConnectionReplyMemory and the listener's
// within kListenerReplyMemory.  A larger body that does not fit is written
// to an unlinked temporary file and sent from there as a file reply is,
// within kConnectionSpill bytes per connection and kListenerSpill bytes and
// kListenerSpillFiles files per listener, each connection with no more than
// its even part of the files, so that connections holding theirs leave room
// for a new one; a body that fits neither is refused.
constexpr uint64_t kSmallReply = 65536;
constexpr uint64_t kConnectionReplyMemory = 4u << 20;
constexpr uint64_t kListenerReplyMemory = 64u << 20;
constexpr uint64_t kConnectionSpill = 64u << 20;
constexpr uint64_t kListenerSpill = 1u << 30;
constexpr uint32_t kListenerSpillFiles = 256;  // each a descriptor
constexpr uint32_t kConnectionSpillFiles = kListenerSpillFiles / kMaxConnections;
// Request records of plain requests are kept for the next ones rather than
// freed, with their header block, so that a request costs no allocation of
// its own: as many as may be in flight on a few busy connections.
constexpr uint32_t kSpareRequests = 128;
constexpr size_t kSpareHeaderBlock = 4096;  // a larger header block is freed with its record
// Room in the record for the pseudo-fields of most requests (method, path,
// authority); longer ones get an allocation each.
constexpr size_t kFieldText = 192;
// Under AddressSanitizer request records and reply memory go back to the
// allocator at once, so that a use after free is still seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepMemory = false;
#else
constexpr bool kKeepMemory = true;
#endif

// ---- Records ----------------------------------------------------------------

struct vh_request;
struct vh_peer;

struct vh_listener {
  vnp_mutex lock;
  vnp_thread worker;
  int32_t stopping;  // (L)
  int32_t worker_started;
  int32_t references;  // (L) the caller's handle plus one per live request
  int32_t port;
  uint32_t protocols;
  uint32_t mode;
  uint32_t live_requests;  // (L) slots: requests in the ready queue or held by the application
  uint32_t waiting;        // (L) requests complete enough to hand over, waiting for a slot
  uint32_t waiting_peers;  // (L) connections with requests among them
  uint32_t connections;    // worker only
  uint32_t timeout_ms;
  uint64_t body_limit;
  int64_t tcp_socket;
  int64_t udp_socket;
  int64_t ready_socket;   // readable while the ready queue is not empty
  int32_t ready_signalled;  // (L) a signal of the ready socket was sent, or is about to be, and not yet drained
  int64_t wake_socket;    // wakes the worker
  int32_t wake_pending;   // (L) signalled and not yet drained
  int32_t in_turn;        // (L) the worker is visiting its connections
  int32_t ready_pending;  // (L) requests were queued during that visit, not yet signalled
  ssl_ctx_st* tls_context;
  gnutls_certificate_credentials_st* quic_credentials;
  vq_server* quic;            // the QUIC listener over the UDP socket
  bio_method_st* bio_method;  // our socket BIO, shared by the listener's TLS objects
  vh_peer* peers;             // worker only, newest first
  vh_request* ready_head;     // (L)
  vh_request* ready_tail;     // (L)
  vh_request* wait_head;      // (L) requests waiting for a slot, in arrival order
  vh_request* wait_tail;      // (L)
  uint32_t spent_count;       // (L)
  void* spent[kSpentBlocks];  // (L) reply memory for the application thread to free
  int64_t turn_tick;          // worker only: the clock when its turn began
  vh_request* spare;          // (L) records kept for new requests, through queue_next
  uint32_t spare_count;       // (L)
  uint64_t reply_memory;      // (L) large reply bodies held in memory
  uint64_t spilled;           // (L) reply bytes held in temporary files
  uint32_t spill_files;       // (L)
  int32_t trim_due;           // worker only: memory went back since the last trim
};

// A growable text or byte block that keeps a zero byte after its data.
struct vh_block {
  char* data;
  size_t length;
  size_t capacity;
};

// A streamed reply: one chunk handed from the application to the worker.
struct vh_stream {
  int64_t socket;  // signalled when the chunk was taken or the request went away
  int32_t writer_waiting;  // the application was told to wait: taking the chunk signals
  uint64_t read_offset;
  uint64_t pending;
  uint64_t total;
  int32_t declared;
  int32_t finished;
  int32_t deferred;
  int32_t aborted;
  int32_t reset_sent;
  uint64_t awaiting;  // HTTP/3: handed to nghttp3, not yet acknowledged
  unsigned char chunk[kChunk];
};

struct vh_reply {
  int32_t status;  // 0: unanswered
  int32_t is_file;
  char* header_text;
  unsigned char* memory_body;
  int64_t file;
  uint64_t body_length;
  uint64_t position;
  unsigned char* file_chunk;  // HTTP/3: one chunk of the file at a time
  uint64_t file_awaiting;     // HTTP/3: the chunk's bytes not yet acknowledged
  int32_t resume;             // HTTP/3: the chunk was acknowledged; the worker resumes the stream
  int32_t spilled;            // the file is a temporary one holding a body from memory
  uint64_t held;              // (L) bytes counted against the connection's and listener's bounds
  vh_stream* stream;
};

// A request body read piecewise (streaming and WebSocket listeners).
struct vh_input {
  int64_t socket;  // signalled when bytes, the end or an error arrive
  int32_t reader_waiting;  // the application was told to wait: new bytes signal
  uint64_t received;
  uint64_t credit_owed;  // read by the application, not yet returned to the peer's windows
  uint64_t read_position;
  int32_t end;
  int32_t error;  // 0, -1, -3 or -5
  int32_t app_finished;
  int32_t aborted;
  int32_t reset_sent;
  int32_t stream_closed;
};

struct vh_request {
  vh_request* connection_next;
  vh_request* queue_next;
  vh_request* wait_next;  // (L)
  vh_listener* listener;
  vh_peer* peer;  // (L) the connection that carries it; null once its stream is gone
  int32_t slot;     // (L) counted in the listener's live requests and its connection's slots
  int32_t waiting;  // (L) published, waiting for a slot
  int32_t reset_after_reply;  // timed out while still arriving: reset once the reply's end went out
  int32_t references;  // (L)
  int32_t published;
  int32_t gone;  // (L)
  int32_t submitted;
  int32_t joined;  // (H) answered, and submitted by an application thread writing another reply
  int32_t error_status;
  int32_t secure;
  int32_t websocket;
  int64_t stream_id;
  int64_t protocol;
  int64_t deadline;
  int64_t content_length;  // -1 when none was declared
  char* method;
  char* path;
  char* authority;
  char* protocol_field;
  char* scheme;
  vh_block headers;
  vh_block trailers;
  vh_block body;   // buffered: the whole body; streamed: the window
  vh_reply reply;  // (L)
  vh_input* input;
  // The texts of the reply's :status, content-length and alt-svc fields:
  // HTTP/2 takes the field list without copies, so they stay until the
  // stream has closed.
  char status_text[8];
  char length_text[32];
  char alt_svc_text[48];
  uint64_t field_section;  // HTTP/3: the size of its field section so far, as the protocol counts it
  size_t field_text_used;
  char field_text[kFieldText];  // the pseudo-fields that fit
};

// One QUIC stream of an HTTP/3 connection.
struct vh_quic_stream {
  vh_quic_stream* next;
  vq_stream* stream;
  int64_t id;
  int32_t readable;   // a receiving part not yet finished
  int32_t writable;   // a sending part not yet finished
  int32_t blocked;    // nghttp3 was told the stream cannot take more now
  int32_t h3_closed;  // nghttp3 was told the stream is closed (only ever once)
};

// One connection, run by the worker.  Its holder (under the listener's
// lock) alone touches the session, the TLS object, the output and the
// request list: the worker holds every connection for its turn over them,
// and between turns an application thread may take one to write a small
// reply itself (vh_h2_reply_now), so that the worker need not wake for it.
enum : int32_t { VH_HELD_BY_NONE = 0, VH_HELD_BY_WORKER = 1, VH_HELD_BY_APP = 2 };
struct vh_peer {
  vh_peer* next;
  vh_listener* listener;
  vh_request* requests;  // newest first
  vh_request* found;     // the request vh_find found last
  int64_t socket;
  ssl_st* tls;  // none for cleartext
  vq_conn* quic;
  vh_quic_stream* quic_streams;  // newest first
  nghttp2_session* session;
  nghttp3_conn* h3;
  uint64_t h3_bidi_limit;  // request streams nghttp3 was told the client may open
  int32_t h3_resumes;      // file chunks acknowledged while writing this round
  int32_t protocol;
  int32_t started;
  int32_t shutdown_state;  // 0 running, 1 GOAWAY submitted (reads nothing), 2 sending side shut
  uint64_t discarded;      // bytes read and dropped after the sending side was shut
  int32_t wants_write;     // the TLS layer asked to write
  uint32_t ready;          // VNP_POLL_ events of the last wait: a socket with none is not read
  int32_t read_more;       // reading stopped early: records may wait where the poller cannot see them
  int64_t deadline;
  int64_t accepted_at;
  int64_t last_progress;  // the last request, body bytes or reply bytes taken
  int32_t requests_seen;  // any request ever: a connection that never sent one is evicted before one that did
  uint32_t slots;         // (L) its requests that hold a slot
  uint32_t waiting_requests;  // (L) its requests waiting for one
  uint32_t settings_seen;  // SETTINGS frames since the last request
  int32_t holder;          // (L) VH_HELD_BY_
  int32_t turn_held;       // worker only: held by the worker for this turn
  int32_t passed_over;     // (L) the worker's turn found it held by the application
  int32_t app_writing;     // (H) an application thread is writing a reply
  int32_t app_progress;    // (H) it moved reply bytes: the worker moves the idle deadline
  int32_t broken;          // (H) its write failed: the worker drops the connection
  uint64_t reply_memory;  // (L) large reply bodies held in memory
  uint64_t spilled;       // (L) reply bytes held in temporary files
  uint32_t spill_files;   // (L)
  unsigned char* out;
  uint64_t filled;
  uint64_t capacity;
  uint64_t sent;
};

// One entry of a response's field list.
struct vh_field_entry {
  const char* name;
  const char* value;
  size_t name_length;
  size_t value_length;
};
constexpr int kMaxReplyFields = 131;  // ":status", "content-length", "alt-svc" and 128 lines

// ---- Listener (listener.cpp, ports.cpp) -------------------------------------

vh_listener* vh_start(const vh_listener_options* options, uint32_t mode, const char** message);
int32_t vh_open_ports(vh_listener* l, const vh_listener_options* options);
void vh_close(vh_listener* l);
// Drops one listener reference; the last frees the record.
void vh_listener_unref(vh_listener* l);
// Frees the record with the reply memory it still holds.
void vh_listener_free(vh_listener* l);
// Keeps the memory of a reply the connection is done with for the
// application thread, lock held, as far as there is room; the rest stays
// in the reply for vh_reply_free.
void vh_keep_spent_locked(vh_listener* l, vh_reply* reply);
// Takes the kept reply memory, lock held, into blocks (kSpentBlocks
// entries): the count, for vh_free_spent after the lock.
uint32_t vh_take_spent_locked(vh_listener* l, void** blocks);
void vh_free_spent(void** blocks, uint32_t count);
// Wakes the worker, lock held: one signal until the worker drains it.
void vh_wake(vh_listener* l);
// The same decided under the lock and sent after it (true: call vh_wake_send
// once unlocked), so that no thread waits on the lock behind the system call.
bool vh_wake_later(vh_listener* l);
void vh_wake_send(vh_listener* l);
// Makes the ready socket readable, lock held, unless a signal is already
// out; vh_drain_ready_locked takes that one back.  A thread that asks for
// nothing to wait on thus costs no read.
void vh_signal_ready_locked(vh_listener* l);
void vh_drain_ready_locked(vh_listener* l);

// ---- Slots (slots.cpp): live requests and connections ------------------------

// Hands a published request to the application when a slot is free and the
// policy allows, lock held; otherwise it waits for vh_admit.
void vh_slot_publish_locked(vh_request* r);
// Hands waiting requests to the application while slots are free, in
// arrival order, passing over those of connections that hold their half.
void vh_admit(vh_listener* l);
// The request no longer waits (answered or gone), lock held.
void vh_unwait_locked(vh_request* r);
// The application's (or the ready queue's) reference goes, and the slot
// with it: straight to a request that waits for one.
void vh_request_hand_back(vh_request* r);
bool vh_request_hand_back_locked(vh_request* r, bool* free_listener);
// The request's connection lets it go: it no longer counts against it.
void vh_detach_locked(vh_request* r);
// A request, body bytes or reply bytes taken: the idle deadline moves.
void vh_progress(vh_peer* p);
// The same at a time read already.  The worker's turn gives reply bytes the
// time it began: a minute's idle deadline need not read the clock per reply.
void vh_progress_at(vh_peer* p, int64_t now);
// Room for one new connection: true when a slot is free, after evicting one
// when all are taken (a connection winding down after a GOAWAY first, then
// the unfinished handshake past its allowance, then the connection that
// never sent a request, then the one idle longest).  The caller then takes the slot with vh_connection_add.
bool vh_connection_admit(vh_listener* l);
// New connections the QUIC listener may start in one pass: free slots, or
// one when a connection could be evicted for it.
int32_t vh_connection_room(const vh_listener* l);
void vh_connection_add(vh_listener* l, vh_peer* p);

// ---- Worker and HTTP/2 (worker.cpp, h2_connection.cpp) ----------------------

void* vh_worker(void* arg);
// One turn of an HTTP/2 connection: 1 keep, 0 drop.
int32_t vh_h2_step(vh_peer* peer, bool stopping, unsigned char* scratch);
void vh_h2_session_free(vh_peer* peer);
// Tells the peer with GOAWAY that the connection ends, as far as its socket takes it now.
void vh_h2_goaway_now(vh_peer* peer);
// The connection taken (held by the application) for this thread to write
// the stored reply itself, or null: only a small reply from memory to a
// buffered HTTP/2 request on a running connection that the worker is not
// serving right now, when no more requests wait in the ready queue.  The
// connection's replies that wait for the worker are taken along (joined).
// Listener lock held.
vh_peer* vh_h2_take_for_reply(vh_request* r);
// Submits the joined replies and that reply and writes them, the connection
// held: false when the worker must still be woken (output left over, or the
// connection failed and must go).
bool vh_h2_reply_now(vh_peer* peer, vh_request* r);
// Gives the connection back, listener lock held: true when the worker must
// be woken for it.
bool vh_h2_give_back_locked(vh_peer* peer, bool done);
// Frees a connection the worker holds.
void vh_peer_free(vh_peer* peer);
// The worker takes one connection, waiting out an application thread that
// writes on it.
void vh_hold(vh_peer* peer);

// ---- Requests (request.cpp, handoff.cpp) ------------------------------------

vh_request* vh_request_new(vh_peer* peer, int64_t stream_id);
vh_request* vh_find(vh_peer* peer, int64_t stream_id);
void vh_header(vh_request* r, const char* name, size_t name_length, const char* value, size_t value_length,
               bool trailer);
int32_t vh_body(vh_request* r, const unsigned char* bytes, size_t length);
void vh_input_end(vh_request* r);
void vh_publish(vh_request* r);
void vh_forget(vh_peer* peer, int64_t stream_id);
void vh_request_unref(vh_request* r);
// Drops one reference, lock held: true when the request must be destroyed,
// after the lock, together with the listener when free_listener is set.
bool vh_request_drop_locked(vh_request* r, bool* free_listener);
void vh_request_destroy(vh_request* r, bool free_listener);
// Keeps a record the last reference let go of for a new request, lock held,
// when it owns nothing but its header block and there is room: true when kept.
bool vh_request_keep_locked(vh_request* r);
// Frees the kept records (the listener goes).
void vh_request_free_spares(vh_listener* l);
// A field name or value against a known one; the known length is fixed
// when it is compiled, so most names are turned away on their length.
inline bool vh_field(const char* bytes, size_t length, std::string_view known) {
  return known.size() == length && memcmp(bytes, known.data(), length) == 0;
}
int32_t vh_append(vh_block* block, const void* bytes, size_t length, size_t limit);

// ---- Replies (reply.cpp, reply_fields.cpp, stream.cpp) ----------------------

// Stores the reply, or refuses it (-1, the reply freed).  -2: a large body
// from memory does not fit the bounds; the reply is left to the caller,
// who may send it from a temporary file instead.
int64_t vh_send_reply(vh_request* r, int64_t status, const char* header_text, vh_reply* reply);
// The request's stream is gone, lock held: what its reply held goes back.
void vh_reply_release_locked(vh_request* r);
// Normalised copy of an application's header text, or null when refused.
char* vh_response_headers(const char* text, bool* refused);
int vh_reply_fields(const vh_request* r, vh_field_entry* fields, char status_text[8], char length_text[32],
                    char alt_svc_text[48]);
void vh_reply_free(vh_reply* reply);

// ---- HTTP/3 (h3_connection.cpp) ----------------------------------------------

// One turn of an HTTP/3 connection: 1 keep, 0 drop.
int32_t vh_h3_step(vh_peer* peer, bool stopping, unsigned char* scratch);
// The HTTP/3 connection, the stream nodes and the QUIC connection.
void vh_h3_free(vh_peer* peer);
// The nghttp3 server connection with the provider's settings and callbacks.
bool vh_h3_new(vh_peer* peer);
// Resets, replies and resumed streams of the connection's requests: the
// number of streams resumed, -1 when the connection must drop.
int32_t vh_h3_serve(vh_peer* peer, bool stopping);

// ---- TLS (tls.cpp) ----------------------------------------------------------

// The TCP TLS server context (QUIC's credentials are the QUIC layer's).
ssl_ctx_st* vh_tls(const vh_listener_options* options);
void vh_tls_context_free(ssl_ctx_st* ctx);
bio_method_st* vh_bio_method_new();
void vh_bio_method_free(bio_method_st* method);
ssl_st* vh_tls_new(ssl_ctx_st* ctx, bio_method_st* method, int64_t socket);
void vh_tls_free(ssl_st* tls);
// 1 finished, -11 not yet (wants_write set when it must write), -1 failed.
int64_t vh_tls_handshake(ssl_st* tls, int32_t* wants_write);
bool vh_tls_alpn_is(ssl_st* tls, const char* protocol);
// The poller reported the socket readable (or failed): the next read asks
// the socket again even if an earlier one emptied it.
void vh_tls_socket_readable(ssl_st* tls);
// Bytes moved, 0 at the peer's end (reads), -11 would block, -1 failed.
int64_t vh_tls_read(ssl_st* tls, void* buffer, size_t length, int32_t* wants_write);
int64_t vh_tls_write(ssl_st* tls, const void* bytes, size_t length, int32_t* wants_write);
// 0 sent, -11 wants to write again, -1 failed.
int64_t vh_tls_close_notify(ssl_st* tls);

// ---- Sockets and files (sockets.cpp): the provider's system calls ----------

enum : int32_t { VH_SOCK_TCP = 1, VH_SOCK_UDP = 2 };
struct vh_address {
  unsigned char bytes[128];
  uint32_t length;
};
// Resolved addresses of host and port, in order; the count, 0 on failure.
int32_t vh_resolve(const char* host, const char* port, vh_address* out, int32_t max);
int64_t vh_bind(const vh_address* address, int32_t type);
bool vh_local_address(int64_t socket, vh_address* out);
int32_t vh_address_port(const vh_address* address);
int64_t vh_notification();
void vh_signal(int64_t socket);
// True when it took a signal.
bool vh_drain(int64_t socket);
void vh_close_socket(int64_t socket);
// An accepted, non-blocking socket; -11 when none is pending (or accepting
// must pause), -1 when this attempt failed.
int64_t vh_accept_socket(int64_t listening);
int64_t vh_recv(int64_t socket, void* buffer, size_t length);       // bytes, 0 end, -11 would block, -1 failed
int64_t vh_send(int64_t socket, const void* bytes, size_t length);  // bytes, -11 would block, -1 failed
void vh_shutdown_send(int64_t socket);
bool vh_file_is_regular(int64_t fd);
// An unlinked temporary file holding the bytes, positioned at its start; -1 on failure.
int64_t vh_spill_file(const void* bytes, size_t length);
// Gives the allocator's free memory back to the system.
void vh_memory_trim();
int64_t vh_file_read(int64_t fd, void* buffer, size_t length);  // bytes, 0 at the end, -1 failed
bool vh_remote_address(int64_t socket, vh_address* out);
// One datagram: bytes, -11 would block, -1 failed (on a connected socket,
// also when the peer refused an earlier one); from is null on a connected
// socket.
int64_t vh_datagram_recv(int64_t socket, void* buffer, size_t length, vh_address* from);
// Datagrams of segment bytes each (the last may be shorter; 0: one
// datagram) to the address, or to the connected peer when to is null.
// The bytes sent, whole datagrams only; -11 when none could go, -1 failed.
int64_t vh_datagram_send(int64_t socket, const void* bytes, size_t length, size_t segment, const vh_address* to);
