// HTTP/2 and HTTP/3 client streams: one request whose head, response body
// and request body move piecewise between the program and libcurl.  Each
// direction has one 16 KiB staging buffer; libcurl is paused in the
// direction whose buffer cannot give or take data and resumed when the
// program drains or fills it, so the transfer is flow-controlled by pausing
// instead of by buffering.  libcurl never blocks: every wait parks a task
// on the reactor, or polls (or sleeps pumping messages) outside tasks.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/core.h"
#include "core/scheduler.h"
#include "net/net.h"
#include "platform/clock.h"
#include "platform/poll.h"

namespace {

constexpr int64_t kStagingSize = 16384;
constexpr int64_t kWaitMax = INT_MAX;
static_assert(uint64_t{VN_WAIT_READ} == VNP_POLL_READ && uint64_t{VN_WAIT_WRITE} == VNP_POLL_WRITE,
              "libcurl's requests are poll bits");

// What a pump waits for.
enum class want { head, data, upload_space };

// Paused directions, libcurl's own pause bits.
enum : int32_t { kPausedDownload = kCurlPauseRecv, kPausedUpload = kCurlPauseSend };

struct staging {
  char bytes[kStagingSize];
  int64_t pos, fill;  // empty when equal; refilled only when empty
  bool empty() const { return pos == fill; }
};

}  // namespace

// Begins with the multi driver, as sessions do.
struct vn_http_client_stream : vn_curl_driver {
  vn_http_transfer transfer;
  int64_t version;
  int64_t upload_length;  // -2 no request body, -1 unknown, else exact
  uint64_t uploaded, received;
  int64_t deadline;  // the whole stream's, absolute tick count
  int32_t upload_finished;
  int32_t paused;
  int32_t started, done;
  int32_t result;     // runtime code once ended badly, else 0
  int32_t curl_code;  // libcurl's (or the runtime's) code of the end
  int32_t status;
  int32_t head_complete;
  staging up, down;
};

namespace {

using stream = vn_http_client_stream;

bool on_fiber() { return vn_thread_ctx()->current_fiber != nullptr; }

// One call at a time: false when another holds the stream.
bool take(stream* s) {
  int32_t idle = 0;
  return s->busy.compare_exchange_strong(idle, 1, std::memory_order_acquire);
}
void give_back(stream* s) { s->busy.store(0, std::memory_order_release); }

bool valid_wait(int64_t wait) { return wait >= -1 && wait <= kWaitMax; }

// size x count in n, or false with the buffer's error set when it overflows.
bool byte_count(size_t size, size_t count, vn_growth_buffer* b, size_t* n) {
  if (!__builtin_mul_overflow(size, count, n)) return true;
  b->error = -5;
  return false;
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<stream*>(user);
  return vn_http_stream_header_line(&s->transfer.head, s->version, &s->status, &s->head_complete, data, size, count);
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<stream*>(user);
  vn_growth_buffer* body = &s->transfer.body;
  size_t n = 0;
  if (!byte_count(size, count, body, &n)) return 0;
  if (n == 0) return 0;
  if (!s->head_complete) {
    body->error = -6;
    return 0;
  }
  if (n > static_cast<size_t>(kStagingSize) || n > static_cast<uint64_t>(body->limit) - s->received) {
    body->error = -5;
    return 0;
  }
  if (!s->down.empty()) {
    s->paused |= kPausedDownload;
    return kCurlWriteFuncPause;
  }
  memcpy(s->down.bytes, data, n);
  s->down.pos = 0;
  s->down.fill = static_cast<int64_t>(n);
  s->received += n;
  return n;
}

size_t read_callback(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<stream*>(user);
  if (s->up.empty()) {
    if (s->upload_finished) return 0;  // the end of the request body
    s->paused |= kPausedUpload;
    return kCurlReadFuncPause;
  }
  size_t n = 0;
  if (__builtin_mul_overflow(size, count, &n)) n = SIZE_MAX;
  const size_t staged = static_cast<size_t>(s->up.fill - s->up.pos);
  if (n > staged) n = staged;
  memcpy(data, s->up.bytes + s->up.pos, n);
  s->up.pos += static_cast<int64_t>(n);
  return n;
}

// The end of the transfer with libcurl's code, or the runtime's (-1, -125).
void record_end(stream* s, int64_t code) {
  s->done = 1;
  s->curl_code = static_cast<int32_t>(code);
  if (s->transfer.body.error != 0)
    s->result = s->transfer.body.error;
  else if (s->transfer.head.error != 0)
    s->result = s->transfer.head.error;
  else if (code == 0)
    s->result = s->head_complete ? 0 : -4;
  else
    s->result = code == kCurlErrorTimedOut ? -2 : code == kCancelledResult ? kCancelledResult : -4;
}

int64_t timeout_action(stream* s) {
  int running = 0;
  return s->api->curl_multi_socket_action(s->multi, kCurlSocketTimeout, 0, &running);
}

// Step 4 of open: the stream's own callbacks over the request's, then the
// upload options, then the private multi handle.  false at any failure.
bool attach(stream* s) {
  using callback = size_t (*)(char*, size_t, size_t, void*);
  struct option {
    int option;
    intptr_t value;
  };
  const bool upload = s->upload_length != -2;
  const option options[] = {
      {kCurlOptHeaderFunction, reinterpret_cast<intptr_t>(static_cast<callback>(&header_callback))},
      {kCurlOptHeaderData, reinterpret_cast<intptr_t>(s)},
      {kCurlOptWriteFunction, reinterpret_cast<intptr_t>(static_cast<callback>(&write_callback))},
      {kCurlOptWriteData, reinterpret_cast<intptr_t>(s)},
      {kCurlOptSuppressConnectHeaders, 1},
      {kCurlOptUpload, 1},
      {kCurlOptInFileSizeLarge, static_cast<intptr_t>(s->upload_length)},
      {kCurlOptReadFunction, reinterpret_cast<intptr_t>(static_cast<callback>(&read_callback))},
      {kCurlOptReadData, reinterpret_cast<intptr_t>(s)},
  };
  constexpr size_t kAlways = 5;  // the rest only with an upload
  const vn_curl_api* api = s->api;
  for (size_t i = 0; i < (upload ? std::size(options) : kAlways); i++)
    if (api->curl_easy_setopt(s->transfer.easy, options[i].option, options[i].value) != 0) return false;
  s->multi = api->curl_multi_init();
  if (s->multi == nullptr || vn_curl_multi_install_callbacks(api, s->multi, &s->set) != 0 ||
      api->curl_multi_add_handle(s->multi, s->transfer.easy) != 0)
    return false;
  s->transfer.added = 1;
  return true;
}

void destroy(stream* s) {
  const vn_curl_api* api = s->api;
  if (api != nullptr) {
    vn_curl_socket_set_release(&s->set);
    if (s->transfer.added) api->curl_multi_remove_handle(s->multi, s->transfer.easy);
    if (s->multi != nullptr) api->curl_multi_cleanup(s->multi);
    vn_http_transfer_release(api, &s->transfer);
  }
  free(s);
}

// Moves the transfer on until what is wanted is there: 0, or a code.
int64_t pump(stream* s, want w, int64_t wait) {
  int64_t now = vnp_tick_ms();
  const int64_t call_deadline = wait == -1 || wait > s->deadline - now ? s->deadline : now + wait;
  for (;;) {
    if (on_fiber()) {
      if (vn_task_cancel_requested(vn_thread_ctx()->current_task)) record_end(s, kCancelledResult);
      // A worker must never block in a name lookup.
      else if (!vn_curl_offers(s->api).async_dns)
        return -3;
    }
    vn_curl_message m;
    if (vn_curl_next_message(s->api, s->multi, &m) && m.done && !s->done) record_end(s, m.result);
    if (s->result != 0 && s->result != -5) return s->result;
    if ((w == want::head && s->head_complete) || (w == want::data && !s->down.empty())) return 0;
    if (s->result == -5) return -5;
    if (s->done) return w == want::upload_space ? -10 : 0;
    now = vnp_tick_ms();
    if (now >= s->deadline) {
      record_end(s, kCurlErrorTimedOut);
      continue;
    }
    if (w == want::upload_space && s->up.empty()) return 0;
    const int32_t resumable =
        (s->down.empty() ? kPausedDownload : 0) | (!s->up.empty() || s->upload_finished ? kPausedUpload : 0);
    if ((s->paused & resumable) != 0) {
      s->paused &= ~resumable;
      int rc = s->api->curl_easy_pause(s->transfer.easy, s->paused);
      if (rc != 0) record_end(s, rc);
      continue;
    }
    if (!s->started) {
      s->started = 1;
      if (timeout_action(s) != 0) record_end(s, -1);
      continue;
    }
    // Only the program itself could move the transfer on.
    if (w == want::upload_space ? (s->paused & kPausedDownload) != 0 : (s->paused & kPausedUpload) != 0) return -9;
    if (now >= call_deadline) return -2;  // this call's wait only: the stream goes on
    int64_t rc = vn_http_client_stream_wait(s, now, call_deadline);
    if (rc != 0) record_end(s, rc);
  }
}

}  // namespace

int64_t vn_http_client_stream_wait(vn_http_client_stream* s, int64_t now, int64_t deadline) {
  const vn_curl_socket_set* set = &s->set;
  const int64_t wake = set->deadline != -1 && set->deadline < deadline ? set->deadline : deadline;
  if (now >= wake) return timeout_action(s);
  // The set changes under the actions below: wait on a copy.
  int64_t sockets[kCurlSocketMax], results[kCurlSocketMax] = {};
  uint64_t wanted[kCurlSocketMax];
  const int64_t n = set->count;
  memcpy(sockets, set->sockets, sizeof(int64_t) * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) wanted[i] = static_cast<uint64_t>(set->wanted[i]);
  if (on_fiber()) {
    vn_reactor_waiter w{};
    w.sockets = sockets;
    w.socket_flags = wanted;
    w.socket_results = results;
    w.socket_count = static_cast<uint64_t>(n);
    w.deadline = wake;
    int64_t rc = vn_reactor_wait(&w);
    if (rc < 0) return rc;
  } else if (n == 0) {
    // Nothing to watch but time: keep the thread's windows alive meanwhile.
    vn_sleep_pumping(wake - now);
    return timeout_action(s);
  } else {
    uint32_t interest[kCurlSocketMax] = {}, revents[kCurlSocketMax] = {};
    for (int64_t i = 0; i < n; i++) interest[i] = static_cast<uint32_t>(wanted[i] & (VNP_POLL_READ | VNP_POLL_WRITE));
    if (vnp_poll_once(sockets, interest, revents, static_cast<int>(n), wake - now) < 0) return -1;
    for (int64_t i = 0; i < n; i++) {
      if (revents[i] & VNP_POLL_INVALID) return -1;
      results[i] = vnp_poll_result(interest[i], revents[i]);
    }
  }
  bool acted = false;
  for (int64_t i = 0; i < n; i++) {
    if (results[i] <= 0) continue;
    int64_t at = 0;
    while (at < set->count && set->sockets[at] != sockets[i]) at++;
    if (at == set->count) continue;  // libcurl dropped it meanwhile
    // The readiness bits 1, 2 and 4 are libcurl's CURL_CSELECT_IN, _OUT and _ERR.
    const int mask = static_cast<int>((set->wanted[at] | VN_READY_ERROR) & results[i]);
    if (mask == 0) continue;
    acted = true;
    int running = 0;
    if (s->api->curl_multi_socket_action(s->multi, static_cast<int>(sockets[i]), mask, &running) != 0) return -1;
  }
  return acted ? 0 : timeout_action(s);
}

VN_API int64_t vn_http_client_stream_open(const vn_http_client_request* request, int64_t upload_length,
                                          vn_http_client_stream** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  // Request bodies are written through the stream.
  if (request == nullptr || request->body != nullptr || request->body_length != 0) return -1;
  if (upload_length < -2) return -1;
  if (upload_length != -2 && request->method != nullptr && strcmp(request->method, "HEAD") == 0) return -1;
  auto* s = static_cast<stream*>(calloc(1, sizeof(stream)));
  if (s == nullptr) return -1;
  s->api = vn_curl_load();
  s->version = request->version;
  s->upload_length = upload_length;
  s->transfer.streaming = 1;
  s->upload_finished = upload_length == -2;
  vn_http_client_response unused;
  int64_t rc = vn_http_transfer_setup(s->api, request, &unused, &s->transfer, false);
  if (rc == 0 && !attach(s)) rc = -4;
  if (rc != 0) {
    destroy(s);
    return rc;
  }
  s->deadline = vnp_tick_ms() + request->timeout_ms;
  *out = s;
  return 0;
}

VN_API int64_t vn_http_client_stream_read_head(vn_http_client_stream* s, vn_http_client_response* head,
                                               int64_t wait_ms) {
  if (s == nullptr) return -1;
  if (!take(s)) return -8;
  int64_t rc = -1;
  if (head != nullptr && valid_wait(wait_ms)) {
    *head = {};
    rc = pump(s, want::head, wait_ms);
    head->curl_code = s->curl_code;
    if (rc == 0) {
      const vn_growth_buffer* text = &s->transfer.head;
      head->headers = static_cast<char*>(malloc(static_cast<size_t>(text->length) + 1));
      if (head->headers == nullptr) {
        rc = -1;
      } else {
        memcpy(head->headers, text->data, static_cast<size_t>(text->length) + 1);
        head->status = s->status;
        head->version = s->version;
      }
    }
  }
  give_back(s);
  return rc;
}

VN_API int64_t vn_http_client_stream_read(vn_http_client_stream* s, void* buffer, int64_t capacity, int64_t wait_ms) {
  if (s == nullptr) return -1;
  if (!take(s)) return -8;
  int64_t rc = -1;
  if (buffer != nullptr && capacity > 0 && valid_wait(wait_ms)) {
    rc = pump(s, want::data, wait_ms);
    if (rc == 0 && !s->down.empty()) {
      rc = s->down.fill - s->down.pos;
      if (rc > capacity) rc = capacity;
      memcpy(buffer, s->down.bytes + s->down.pos, static_cast<size_t>(rc));
      s->down.pos += rc;
    }
  }
  give_back(s);
  return rc;
}

VN_API int64_t vn_http_client_stream_write(vn_http_client_stream* s, const void* data, int64_t length,
                                           int64_t wait_ms) {
  if (s == nullptr) return -1;
  if (!take(s)) return -8;
  int64_t rc = -1;
  const bool fits =
      s->upload_length < 0 || static_cast<uint64_t>(s->upload_length) - s->uploaded >= static_cast<uint64_t>(length);
  if (data != nullptr && length > 0 && valid_wait(wait_ms) && !s->upload_finished && fits) {
    rc = pump(s, want::upload_space, wait_ms);
    if (rc == 0) {
      const int64_t n = length < kStagingSize ? length : kStagingSize;
      if (s->uploaded > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(n)) {
        rc = -5;
      } else {
        memcpy(s->up.bytes, data, static_cast<size_t>(n));
        s->up.pos = 0;
        s->up.fill = n;
        s->uploaded += static_cast<uint64_t>(n);
        rc = n;
      }
    }
  }
  give_back(s);
  return rc;
}

VN_API int64_t vn_http_client_stream_finish_upload(vn_http_client_stream* s) {
  if (s == nullptr) return -1;
  if (!take(s)) return -8;
  int64_t rc = s->result;
  if (rc == 0 && s->upload_length >= 0 && s->uploaded != static_cast<uint64_t>(s->upload_length)) rc = -1;
  // The next pump resumes a paused upload, so that libcurl sees the end.
  if (rc == 0) s->upload_finished = 1;
  give_back(s);
  return rc;
}

VN_API int64_t vn_http_client_stream_close(vn_http_client_stream* s) {
  if (s == nullptr) return -1;
  if (!take(s)) return -8;  // taken for good: nothing may use it now
  destroy(s);
  return 0;
}
