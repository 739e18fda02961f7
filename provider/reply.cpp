// Replies: a body from memory or from a file, stored in the request for the
// worker to submit.
#include <cstdlib>
#include <cstring>

#include "velthttp.h"

namespace {
bool status_valid(int64_t status) { return status >= 200 && status <= 599; }
bool status_without_body(int64_t status) { return status == 204 || status == 205 || status == 304; }

// Counts the reply's body against its connection's and listener's bounds,
// lock held: false when it does not fit.  Small bodies from memory and the
// application's own files are not counted.
bool hold_locked(vh_request* r, vh_reply* reply) {
  vh_listener* l = r->listener;
  vh_peer* p = r->peer;
  const uint64_t n = reply->body_length;
  if (reply->spilled) {
    if (p == nullptr || p->spilled + n > kConnectionSpill || p->spill_files >= kConnectionSpillFiles ||
        l->spilled + n > kListenerSpill || l->spill_files >= kListenerSpillFiles)
      return false;
    p->spilled += n;
    p->spill_files++;
    l->spilled += n;
    l->spill_files++;
  } else if (reply->memory_body != nullptr && n > kSmallReply) {
    if (p == nullptr || p->reply_memory + n > kConnectionReplyMemory || l->reply_memory + n > kListenerReplyMemory)
      return false;
    p->reply_memory += n;
    l->reply_memory += n;
  } else {
    return true;
  }
  reply->held = n;
  return true;
}
}  // namespace

void vh_reply_release_locked(vh_request* r) {
  vh_reply* reply = &r->reply;
  if (reply->held == 0) return;
  vh_listener* l = r->listener;
  vh_peer* p = r->peer;
  if (reply->spilled) {
    l->spilled -= reply->held;
    l->spill_files--;
    if (p != nullptr) {
      p->spilled -= reply->held;
      p->spill_files--;
    }
  } else {
    l->reply_memory -= reply->held;
    if (p != nullptr) p->reply_memory -= reply->held;
  }
  reply->held = 0;
}

int64_t vh_send_reply(vh_request* r, int64_t status, const char* header_text, vh_reply* reply) {
  bool refused = r == nullptr || !status_valid(status) || (status_without_body(status) && reply->body_length != 0);
  char* headers = refused ? nullptr : vh_response_headers(header_text, &refused);
  if (!refused) {
    vh_listener* l = r->listener;
    bool taken = false, wake = false, no_room = false;
    vh_peer* direct = nullptr;
    void* spent[kSpentBlocks];
    uint32_t spent_count;
    {
      vnp_lock_guard g(&l->lock);
      spent_count = vh_take_spent_locked(l, spent);
      if (!r->gone && r->reply.status == 0 && !l->stopping && !hold_locked(r, reply)) {
        no_room = true;
      } else if (!r->gone && r->reply.status == 0 && !l->stopping) {
        r->reply = *reply;
        r->reply.status = static_cast<int32_t>(status);
        r->reply.header_text = headers;
        taken = true;
        // A connection the worker is not serving right now takes the reply
        // from this thread: the worker sleeps on.  Holding the connection
        // keeps it: the worker frees one only once it holds it.
        direct = vh_h2_take_for_reply(r);
        if (direct != nullptr)
          r->submitted = 1;
        else
          wake = vh_wake_later(l);
      }
    }
    if (direct != nullptr) {
      const bool done = vh_h2_reply_now(direct, r);
      vnp_lock_guard g(&l->lock);
      wake = vh_h2_give_back_locked(direct, done);
    }
    // Woken after the lock, which the worker takes first thing.
    if (wake) vh_wake_send(l);
    vh_free_spent(spent, spent_count);
    if (taken) return 0;
    // A body from memory that did not fit goes back to the caller.
    if (no_room && !reply->spilled) {
      free(headers);
      return -2;
    }
  }
  free(headers);
  vh_reply_free(reply);
  return -1;
}

void vh_reply_free(vh_reply* reply) {
  if (reply->is_file) vh_close_socket(reply->file);
  if (reply->stream != nullptr) vh_close_socket(reply->stream->socket);
  free(reply->stream);
  free(reply->header_text);
  free(reply->memory_body);
  free(reply->file_chunk);
  *reply = vh_reply{};
}

int64_t vnh_respond(vh_request* request, int64_t status, const char* header_text, const void* body, int64_t length) {
  if (length < 0 || static_cast<uint64_t>(length) > kMaxBodyLimit || (length > 0 && body == nullptr)) return -1;
  vh_reply reply{};
  if (length > 0) {
    reply.memory_body = static_cast<unsigned char*>(malloc(static_cast<size_t>(length)));
    if (reply.memory_body == nullptr) return -1;
    memcpy(reply.memory_body, body, static_cast<size_t>(length));
  }
  reply.body_length = static_cast<uint64_t>(length);
  int64_t rc = vh_send_reply(request, status, header_text, &reply);
  if (rc != -2) return rc;
  // Beyond what memory may hold for the connection: the body waits in a
  // temporary file, as the application's own file would.
  const int64_t fd = vh_spill_file(reply.memory_body, reply.body_length);
  free(reply.memory_body);
  if (fd < 0) return -1;
  vh_reply spill{};
  spill.is_file = 1;
  spill.spilled = 1;
  spill.file = fd;
  spill.body_length = static_cast<uint64_t>(length);
  rc = vh_send_reply(request, status, header_text, &spill);
  return rc == 0 ? 0 : -1;
}

int64_t vnh_respond_file(vh_request* request, int64_t status, const char* header_text, int64_t fd, int64_t length) {
  // Only a regular file: the one worker would stall on a pipe or socket.
  if (length < 0 || !vh_file_is_regular(fd)) {
    vh_close_socket(fd);
    return -1;
  }
  vh_reply reply{};
  reply.is_file = 1;
  reply.file = fd;
  reply.body_length = static_cast<uint64_t>(length);
  return vh_send_reply(request, status, header_text, &reply);
}
